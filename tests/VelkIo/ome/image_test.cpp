// Images: binding, the pixel grid, planes, times, physical sizes and new images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using test_support::error_of;
using Tuple = OME::Image::ZCT_Tuple;
using Seconds = OME::Image::Duration;
using Type = OME::Image::Modulo::Type;

using ome_test::nan;
using ome_test::inf;

// The text of an image with the pixel attributes `pixels` and the pixel children `inside`.
std::string image_xml(const std::string& pixels, const std::string& inside = "",
                  const std::string& outside = "") {
  // `pixels` lands inside the Pixels start tag, `inside` between its tags, and `outside` after it
  // within the image. BigEndian is always given because pixels without it are turned into
  // metadata-only ones on loading, which would drop TiffData children.
  return R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false" )" + pixels + ">" +
         inside + "</Pixels>" + outside + "</Image>";
}

// `order` only names the storage order, fastest axis first. The numbers are always passed as x, y,
// z, c, t, whatever `order` says.
std::string sizes(const char* order, int x, int y, int z, int c, int t) {
  return std::string("DimensionOrder=\"") + order + "\" Type=\"uint16\" SizeX=\"" +
         std::to_string(x) + "\" SizeY=\"" + std::to_string(y) + "\" SizeZ=\"" +
         std::to_string(z) + "\" SizeC=\"" + std::to_string(c) + "\" SizeT=\"" +
         std::to_string(t) + "\"";
}

// The planes' (TheZ, TheT) in list order.
std::vector<std::pair<long long, long long>> z_and_t(const OME::Image& image) {
  // The attributes are dereferenced unchecked, so each plane in the list must carry TheZ and TheT.
  std::vector<std::pair<long long, long long>> result;
  for (const auto& plane : image.planes()) result.emplace_back(*plane.the_z(), *plane.the_t());
  return result;
}

// The XML text of the image element of a one-image document.
std::string image_text(const OME::Root& root) {
  // Runs from the first image's start to the last closing tag, so with several images it returns
  // all of them and whatever lies between. 8 is the length of the closing tag.
  const std::string xml = root.XML();
  const auto from = xml.find("<Image ");
  return xml.substr(from, xml.rfind("</Image>") + 8 - from);
}

// The map of the first image's pixels, to change behind the views.
JSON::Object& pixels_map(OME::Root& root) {
  // In the tree, elements of one name form an array under that name, and an element's children sit
  // in an object under the empty key. The way down is therefore OME, first entry, children, Image,
  // first entry, children, Pixels, first entry. A tree of another shape makes std::get throw.
  auto member = [](Value& v, const char* key) -> Value& { return std::get<JSON::Object>(v)[key]; };
  auto first = [](Value& v) -> Value& { return std::get<JSON::Array>(v).front(); };
  Value& document = static_cast<JSON::Proxy&>(root).get_value();
  Value& image = first(member(member(first(member(document, "OME")), ""), "Image"));
  // Writing through this reference leaves the image's computed grid as it was; a test has to call
  // adjust_shape() before the image takes up a changed size.
  return std::get<JSON::Object>(first(member(member(image, ""), "Pixels")));
}

// Runs with the time zone `tz` and restores the previous one.
class Time_Zone {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive setenv.
  // tzset makes the C library take up the new zone at once. The environment belongs to the whole
  // process, so no other thread should be using it meanwhile.
  explicit Time_Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Time_Zone() {
    // A TZ that was not set is remembered as an empty text and is unset again here. Objects can be
    // nested: the inner one puts back the zone of the outer one when its scope ends.
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

TEST(OmeImage, NewImageWritesOnlyItsIdsAndMetadataOnlyPixels) {
  OME::Root root;
  auto& images = root.ome().images();
  // The reference is used after another image is added, so the image list must keep its elements
  // at their addresses when it grows.
  auto& first = *images.emplace_back();
  auto& second = *images.emplace_back();
  EXPECT_EQ(image_text(root),
            R"(<Image ID="Image:1"><Pixels BigEndian="false" ID="Pixels:1"><MetadataOnly/>)"
            R"(</Pixels></Image><Image ID="Image:2"><Pixels BigEndian="false" ID="Pixels:2">)"
            R"(<MetadataOnly/></Pixels></Image>)");
  EXPECT_EQ(first.number_of_channels(), 0u);
  EXPECT_EQ(first.channel(0), nullptr);
  first.provide_first_channel();
  // A second call returns the channel already there and adds none.
  EXPECT_EQ(first.provide_first_channel(), first.channel(0));
  EXPECT_EQ(first.number_of_channels(), 1u);
  EXPECT_EQ(first.channel(1), nullptr);

  // Image, pixels and channels get the next free number of their kind, in this order.
  second.provide_first_channel();
  // The first image holds Channel:1 and the second Channel:2, so the fresh channel ID is
  // Channel:3. Image and pixels likewise go to 3, because the numbers 1 and 2 are still taken when
  // the new ones are chosen.
  first.reset_ID();
  EXPECT_NE(root.XML().find(R"(<Channel ID="Channel:3" SamplesPerPixel="1"/>)"),
            std::string::npos);
  EXPECT_NE(root.XML().find(R"(<Image ID="Image:3"><Pixels BigEndian="false" ID="Pixels:3">)"),
            std::string::npos);
}

TEST(OmeImage, PixelsWithoutByteOrderBecomeMetadataOnly) {
  const std::string tiff = R"(<TiffData IFD="0" PlaneCount="2"/>)";
  OME::Root without(document(R"(<Image ID="Image:1"><Pixels ID="Pixels:1">)" + tiff +
                             "</Pixels></Image>"));
  // Without BigEndian the TiffData child is replaced by MetadataOnly and the byte order is written
  // as "false".
  EXPECT_EQ(image_text(without),
            R"(<Image ID="Image:1"><Pixels BigEndian="false" ID="Pixels:1"><MetadataOnly/>)"
            R"(</Pixels></Image>)");
  const std::string kept = R"(<Image ID="Image:1"><Pixels BigEndian="true" ID="Pixels:1">)" +
                           tiff + "</Pixels></Image>";
  OME::Root with(document(kept));
  EXPECT_EQ(image_text(with), kept);
  auto& image = with.ome().images().front();
  // Switching to metadata only discards the old TiffData, so switching back gives a bare element
  // without its IFD and PlaneCount. The byte order is untouched by both calls.
  image.set_metadata_only();
  image.set_TIFF_data();
  EXPECT_NE(with.XML().find(R"(<Pixels BigEndian="true" ID="Pixels:1"><TiffData/></Pixels>)"),
            std::string::npos);
}

TEST(OmeImage, AttributeTextBecomesNumbersOrRefusesTheDocument) {
  OME::Root root(document(image_xml(sizes("XYZCT", 512, 4, 1, 1, 1))));
  // The numbers and empty keys follow the same path as pixels_map: an index picks the element, the
  // empty key leads to its children.
  const auto& pixels = (*root.value()).get<Value>("OME", 0, "", "Image", 0, "", "Pixels", 0);
  EXPECT_EQ(pixels["SizeX"], Value(512));
  // Each text must be a value of its attribute's type in full: a trailing space, "inf" and "yes"
  // are refused. The exception comes from the constructor, so no document is made.
  for (const char* bad : {R"(SizeX="abc")", R"(SizeX="5 ")", R"(PhysicalSizeX="inf")",
                          R"(BigEndian="yes" )"})
    EXPECT_THROW(OME::Root(document(R"(<Image><Pixels )" + std::string(bad) + "/></Image>")),
                 std::bad_variant_access)
        << bad;
}

TEST(OmeImage, GridOfModuloAlongZInStorageOrder) {
  const std::string modulo =
      R"(<XMLAnnotation ID="Annotation:1" Namespace="openmicroscopy.org/omero/dimension/modulo">)"
      R"(<Value><Modulo><ModuloAlongZ Type="lifetime" Start="0" End="2"/></Modulo></Value>)"
      R"(</XMLAnnotation>)";
  OME::Root root(document(image_xml(sizes("XYCTZ", 64, 32, 12, 2, 5), "",
                                R"(<AnnotationRef ID="Annotation:1"/>)") +
                          "<StructuredAnnotations>" + modulo + "</StructuredAnnotations>"));
  const auto& image = root.ome().images().front();
  // The shape follows the storage order X, Y, C, T, Z and keeps Z whole at 12, with the modulo not
  // split off.
  EXPECT_EQ(image.storage_shape(), (std::vector<std::size_t>{64, 32, 2, 5, 12}));
  EXPECT_EQ(image.size(), 245760u);
  // The modulo index varies faster than the OME index. One lifetime step passes a whole XYCT
  // block, 64 * 32 * 2 * 5 = 20480 voxels, and one OME Z step passes three of them, 61440. Axes
  // not in use have stride 0.
  EXPECT_EQ(image.stride(), (std::array<std::uint64_t, 14>{1, 64, 61440, 2048, 4096, 0, 2048,
                                                           4096, 0, 0, 0, 20480, 0, 0}));
  EXPECT_EQ(image.tile_shape_in_voxels(), (std::array<std::uint64_t, 3>{64, 32, 4}));
  const auto d = image.dimensions();
  // Start 0 and End 2 without a Step give the three values 0, 1 and 2, so the 12 stored Z split
  // into 12 / 3 = 4 OME positions of 3 lifetimes each.
  EXPECT_EQ(d.z, 4u);
  EXPECT_EQ(d.modulo_z, 3u);
  EXPECT_EQ(d.modulo_type_z, Type::lifetime);
}

TEST(OmeImage, GridWithoutModulo) {
  OME::Root root(document(image_xml(sizes("XYZCT", 8, 4, 3, 2, 5))));
  const auto& image = root.ome().images().front();
  EXPECT_EQ(image.storage_shape(), (std::vector<std::size_t>{8, 4, 3, 2, 5}));
  // Each stride is the product of the faster sizes: 8, 8 * 4 = 32, 32 * 3 = 96 and 96 * 2 = 192.
  EXPECT_EQ(image.stride(),
            (std::array<std::uint64_t, 14>{1, 8, 32, 96, 192, 32, 96, 192, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(image.data_type(), OME::Image::Data_Type::uint16);
}

TEST(OmeImage, ModuloTypesMapToComponents) {
  EXPECT_EQ(OME::Image::dimension_at(Type::tile), 8u);
  EXPECT_EQ(OME::Image::dimension_at(Type::other), 11u);
  // The types on either side of the supported range, 0 and 7, are refused with their number in the
  // message.
  EXPECT_EQ(error_of([] { OME::Image::dimension_at(Type(0)); }), "Unsupported modulo type 0.");
  EXPECT_EQ(error_of([] { OME::Image::dimension_at(Type(7)); }), "Unsupported modulo type 7.");
}

TEST(OmeImage, SizesMustBeNonNegativeIntegersThatMultiplyWithin64Bits) {
  OME::Root root(document(image_xml(sizes("XYZCT", 1, 1, 1, 1, 1))));
  auto& image = root.ome().images().front();
  // The size is changed directly in the tree because a document with such values might already
  // fail on loading. The grid follows only when adjust_shape() is called; an integral double such
  // as 3.0 is accepted.
  Value& size_z = pixels_map(root)["SizeZ"];
  size_z = Value(3.0);
  image.adjust_shape();
  EXPECT_EQ(image.dimensions().z, 3u);
  for (const Value& bad : {Value(3.5), Value(-1), Value("3")}) {
    size_z = bad;
    EXPECT_THROW(image.adjust_shape(), std::bad_variant_access) << JSON::dump(bad);
  }
  EXPECT_EQ(image.dimensions().z, 3u);  // a failing step leaves the grid as it was

  // Sizes near 2^63 would wrap the plane count.
  const std::string huge = R"(DimensionOrder="XYZCT" SizeX="1" SizeY="1" SizeZ="4611686018427387904")"
                           R"( SizeC="4" SizeT="1")";
  // SizeZ is 2^62, and times 4 channels this is 2^64, which wraps to 0 in 64 bits and would pass
  // for an image without planes.
  EXPECT_EQ(error_of([&] { OME::Root(document(image_xml(huge))); }), "Image size overflows 64 bits.");
  const std::string wide = R"(DimensionOrder="XYZCT" SizeX="4294967296" SizeY="4294967296")"
                           R"( SizeZ="1" SizeC="1" SizeT="1")";
  // Here the plane count is just 1, but a single plane has 2^32 * 2^32 = 2^64 voxels, so the voxel
  // product needs the same check.
  EXPECT_THROW(OME::Root(document(image_xml(wide))), OME::Invalid_Data);
  // Missing sizes describe an empty image.
  OME::Root bare(document("<Image/>"));
  EXPECT_EQ(bare.ome().images().front().size(), 0u);
}

TEST(OmeImage, AddTimePointInsertsPlanesInStorageOrder) {
  const std::string planes = R"(<Plane TheZ="0" TheT="0" TheC="0"/><Plane TheZ="1" TheT="0" TheC="0"/>)";
  OME::Root zct(document(image_xml(sizes("XYZCT", 4, 2, 2, 1, 1), planes)));
  auto& a = zct.ome().images().front();
  // The result counts voxels, not bytes: 4 * 2 * 2 = 16 for one time point, although uint16 takes
  // two bytes each.
  EXPECT_EQ(a.add_t(), 16u);
  // T is the slowest axis in XYZCT, so the planes of the new time point all go to the end.
  EXPECT_EQ(z_and_t(a), (std::vector<std::pair<long long, long long>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  EXPECT_NE(zct.XML().find(R"(SizeT="2")"), std::string::npos);

  OME::Root tzc(document(image_xml(sizes("XYTZC", 4, 2, 2, 1, 1), planes)));
  auto& b = tzc.ome().images().front();
  b.add_t();
  // In XYTZC the T index varies faster than Z, so each new plane belongs directly behind the old
  // plane of its Z. Appending them would break the lookup below, which depends on storage order.
  EXPECT_EQ(z_and_t(b), (std::vector<std::pair<long long, long long>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  // Each plane is found at its address.
  Tuple address{};
  address[OME::Image::z_component] = 1;
  address[OME::Image::t_component] = 0;
  EXPECT_EQ(*b.plane(address)->the_z(), 1);
  EXPECT_EQ(*b.plane(address)->the_t(), 0);

  // A plane list that does not hold every plane cannot grow.
  OME::Root short_list(document(image_xml(sizes("XYZCT", 4, 2, 2, 1, 1), planes.substr(0, 35))));
  auto& c = short_list.ome().images().front();
  const std::string before = short_list.XML();
  EXPECT_EQ(error_of([&] { c.add_t(); }), "The image has 1 planes where its sizes give 2.");
  // The count is checked before anything is changed, so the refused call leaves neither a larger
  // SizeT nor extra planes.
  EXPECT_EQ(short_list.XML(), before);
}

TEST(OmeImage, InsertPlaneBeyondTheListIsRefused) {
  OME::Root root(document(image_xml(sizes("XYZCT", 1, 1, 3, 1, 1))));
  auto& image = root.ome().images().front();
  Tuple address{};
  // With no planes listed, Z 1 would be position 1 and leave a gap at position 0. Planes must be
  // inserted so that the list stays contiguous; Z 0 is accepted further down because it is the end
  // of the empty list.
  address[OME::Image::z_component] = 1;
  const std::string before = root.XML();
  EXPECT_EQ(error_of([&] { image.insert_plane(address); }),
            "Cannot insert a plane beyond the 0 planes of the image.");
  EXPECT_EQ(root.XML(), before);
  address[OME::Image::z_component] = 0;
  EXPECT_EQ(image.plane(address), nullptr);
  OME::Plane* plane = image.insert_plane(address);
  EXPECT_EQ(image.plane(address), plane);
  // Addresses far beyond the grid neither wrap nor name a plane.
  Tuple far{};
  far[OME::Image::c_component] = std::numeric_limits<std::uint64_t>::max();
  // Looking up such an address gives null, while inserting at it throws.
  EXPECT_EQ(image.plane(far), nullptr);
  EXPECT_THROW(image.insert_plane(far), OME::Invalid_Argument);
}

TEST(OmeImage, ModuloIndexVariesFastestInsideTheOmeIndex) {
  OME::Image::Dimensions d;
  d.t = 2;
  d.modulo_t = 4;
  d.modulo_type_t = Type::lifetime;
  OME::Root root;
  auto& image = *root.ome().images().emplace_back(d);
  Tuple address{};
  address[OME::Image::t_component] = 1;
  address[OME::Image::dimension_at(Type::lifetime)] = 3;
  // The stored index is the OME index times the modulo count plus the modulo index: 1 * 4 + 3 = 7.
  // The same factors give 2 * 4 = 8 planes in all.
  EXPECT_EQ(*image.plane(address)->the_t(), 7);
  EXPECT_EQ(image.planes().size(), 8u);
}

TEST(OmeImage, VisitsSkipPlanesAShortListLacks) {
  OME::Root root(document(image_xml(sizes("XYZCT", 1, 1, 4, 1, 1),
                                R"(<Plane TheZ="0" TheT="0" TheC="0"/><Plane TheZ="1" TheT="0" TheC="0"/>)")));
  auto& image = root.ome().images().front();
  int visited = 0;
  // The visitor's parameter type decides what is visited: one taking a Plane sees only planes in
  // the list, here two of the four the sizes call for, and one taking a Tuple, as below, sees
  // addresses.
  image.for_each_plane([&](OME::Plane& plane) {
    ++visited;
    plane.set_exposure_time(Seconds(0.5));
  });
  EXPECT_EQ(visited, 2);
  image.set_plane_exposure_time(Seconds(2));
  EXPECT_EQ(image.first_plane_exposure_time(), Seconds(2));
  image.set_delta_t(3, 0, Seconds(1));  // the plane of Z 3 is missing: nothing happens
  image.set_delta_t(7, 0, Seconds(1));  // beyond the grid: nothing either
  EXPECT_EQ(root.XML().find("DeltaT"), std::string::npos);

  // Addresses over a T size of 0: none.
  OME::Root empty(document(image_xml(sizes("XYZCT", 1, 1, 4, 1, 0))));
  int addresses = 0;
  empty.ome().images().front().for_each_plane([&](Tuple&) { ++addresses; });
  EXPECT_EQ(addresses, 0);
}

TEST(OmeImage, PlaneTimesAndStartTimes) {
  OME::Image::Dimensions d;
  d.z = 2;
  d.t = 3;
  OME::Root root;
  auto& image = *root.ome().images().emplace_back(d);
  // The first argument is the time index, the second the tile. The time is set on the planes of
  // both Z positions, as the check of the second Z below shows.
  image.set_delta_t(1, 0, Seconds(1.5));
  EXPECT_EQ(image.delta_t(1, 0), Seconds(1.5));
  EXPECT_EQ(image.delta_t(1, 5), Seconds(1.5));  // without a tile modulo the tile is ignored
  EXPECT_FALSE(image.delta_t(0, 0));
  EXPECT_FALSE(image.start_t(1, 0));  // no acquisition date
  const OME::Image::Time_Point date{std::chrono::seconds(1'700'000'000)};
  image.set_acquisition_date(date);
  // A start time is not stored itself: it is the acquisition date plus the plane's DeltaT, here
  // 1.5 s. Without a date there is nothing to add to, so it reads as empty.
  EXPECT_EQ(image.start_t(1, 0), date + std::chrono::nanoseconds(1'500'000'000));
  // The setter works the other way round and stores the distance from the acquisition date, 250 ms
  // as 0.25 s. An empty start time removes the stored DeltaT.
  image.set_start_t(2, 0, date + std::chrono::milliseconds(250));
  EXPECT_EQ(image.delta_t(2, 0), Seconds(0.25));
  image.set_start_t(1, 0, std::nullopt);
  EXPECT_FALSE(image.delta_t(1, 0));
  // Both planes of a time point; a non-finite time changes no plane.
  Tuple second_z{};
  second_z[OME::Image::z_component] = 1;
  second_z[OME::Image::t_component] = 2;
  EXPECT_EQ(image.plane(second_z)->delta_t(), Seconds(0.25));
  const std::string before = root.XML();
  // The value is refused before the first plane is written, so no plane is left with a new time
  // beside others with the old one.
  EXPECT_THROW(image.set_plane_exposure_time(Seconds(inf)), std::bad_variant_access);
  EXPECT_THROW(image.set_delta_t(0, 0, Seconds(nan)), std::bad_variant_access);
  EXPECT_EQ(root.XML(), before);
}

TEST(OmeImage, AcquisitionDatesInLocalTimeWithTheirOffset) {
  // The sign in a POSIX zone text is reversed: it counts hours to be added to local time to reach
  // UTC, so -1 lies east and is written as +01:00.
  Time_Zone zone("XST-1");  // one hour east of UTC, no daylight saving
  OME::Root root;
  auto& image = *root.ome().images().emplace_back();
  const std::string empty = root.XML();
  image.set_acquisition_date(std::nullopt);
  EXPECT_EQ(root.XML(), empty);
  // Five nanoseconds after the epoch show that the fraction is written with all nine digits,
  // leading zeros included.
  const OME::Image::Time_Point date{std::chrono::nanoseconds(5)};
  image.set_acquisition_date(date);
  EXPECT_NE(root.XML().find("<AcquisitionDate>1970-01-01T01:00:00.000000005+01:00</AcquisitionDate>"),
            std::string::npos);
  EXPECT_EQ(image.acquisition_date(), date);
  // Before 1970 the seconds round down and the fraction stays positive.
  image.set_acquisition_date(OME::Image::Time_Point{std::chrono::nanoseconds(-1)});
  EXPECT_NE(root.XML().find("1970-01-01T00:59:59.999999999+01:00"), std::string::npos);
  {
    // This zone lies 5:30 west, so the epoch falls at 18:30 on the day before. At the end of the
    // block the outer zone is restored.
    Time_Zone west("XST+5:30");
    image.set_acquisition_date(date);
    EXPECT_NE(root.XML().find("1969-12-31T18:30:00.000000005-05:30"), std::string::npos);
  }
  image.set_acquisition_date(std::nullopt);
  EXPECT_EQ(root.XML(), empty);
}

TEST(OmeImage, PhysicalSizesInMetresAndSeconds) {
  // x and t are the expected metres and seconds, with NaN for no value. Without a unit attribute
  // the size is in micrometres and the increment in seconds, so 0.5 becomes 5e-7 and 2 stays 2.
  // Units with no fixed length, such as pixel, and unknown ones give NaN, except that a size of 0
  // stays 0 in pixels.
  struct Case {
    const char* attributes;
    double x;
    double t;
  } cases[] = {
      {R"(PhysicalSizeX="0.5" TimeIncrement="2")", 5e-7, 2},
      {R"(PhysicalSizeX="500" PhysicalSizeXUnit="nm" TimeIncrement="2" TimeIncrementUnit="min")", 5e-7, 120},
      {R"(PhysicalSizeX="500" PhysicalSizeXUnit="mm" TimeIncrement="2" TimeIncrementUnit="ms")", 0.5, 0.002},
      {R"(PhysicalSizeX="500" PhysicalSizeXUnit="m")", 500, nan},
      {R"(PhysicalSizeX="3" PhysicalSizeXUnit="pixel")", nan, nan},
      {R"(PhysicalSizeX="3" PhysicalSizeXUnit="reference frame")", nan, nan},
      {R"(PhysicalSizeX="0" PhysicalSizeXUnit="pixel")", 0, nan},
      {R"(PhysicalSizeX="3" PhysicalSizeXUnit="furlong")", nan, nan},
  };
  for (const auto& c : cases) {
    OME::Root root(document(image_xml(c.attributes)));
    const auto& image = root.ome().images().front();
    // NaN compares unequal even to itself, so these cases need their own test.
    if (std::isnan(c.x))
      EXPECT_TRUE(std::isnan(image.voxel_size_x_in_meters())) << c.attributes;
    else
      EXPECT_DOUBLE_EQ(image.voxel_size_x_in_meters(), c.x) << c.attributes;
    if (std::isnan(c.t))
      EXPECT_TRUE(std::isnan(image.time_increment_in_seconds())) << c.attributes;
    else
      EXPECT_DOUBLE_EQ(image.time_increment_in_seconds(), c.t) << c.attributes;
  }
}

TEST(OmeImage, VoxelShapeIsCachedAndWrittenInMetres) {
  OME::Root root;
  auto& image = *root.ome().images().emplace_back();
  EXPECT_TRUE(std::isnan(image.voxel_shape_in_meters().x));
  // Each component that is not finite, NaN or infinite, is replaced by 0.
  EXPECT_EQ(image.finite_voxel_shape_in_meters(), (QB::XYZ<double>{0, 0, 0}));
  image.set_voxel_shape_in_meters({1e-6, 1e-6, inf});
  EXPECT_NE(root.XML().find(R"(PhysicalSizeX="1e-06" PhysicalSizeXUnit="m")"), std::string::npos);
  EXPECT_EQ(root.XML().find("PhysicalSizeZ"), std::string::npos);
  // An infinite size is not written, so reading it from the document gives NaN, while the cached
  // shape below still holds the infinity.
  EXPECT_TRUE(std::isnan(image.voxel_size_z_in_meters()));
  EXPECT_EQ(image.voxel_shape_in_meters(), (QB::XYZ<double>{1e-6, 1e-6, inf}));
  EXPECT_EQ(image.finite_voxel_shape_in_meters(), (QB::XYZ<double>{1e-6, 1e-6, 0}));
  // The setter for a single axis changes the document only. The axis getter then reads 2e-7, while
  // the cached shape still has the earlier 1e-6.
  image.set_voxel_size_x_in_meters(2e-7);  // the cache keeps what it holds
  EXPECT_EQ(image.voxel_size_x_in_meters(), 2e-7);
  EXPECT_EQ(image.voxel_shape_in_meters().x, 1e-6);
  // A size that is not finite removes the attribute written earlier rather than leaving the old
  // value.
  image.set_voxel_size_y_in_meters(-inf);
  EXPECT_EQ(root.XML().find("PhysicalSizeY"), std::string::npos);
  image.set_time_increment_in_seconds(0.1);
  EXPECT_NE(root.XML().find(R"(TimeIncrement="0.1" TimeIncrementUnit="s")"), std::string::npos);
}

TEST(OmeImage, LifetimeIncrementIsTheStepOfTheLifetimeAxis) {
  // SizeT is 4, so each axis passed in must describe a count that fits it: 0 to 37.5 in steps of
  // 12.5 is four values, as is 0 to 3 in steps of 1.
  auto with_axis = [](const std::string& axis) {
    return document(
        image_xml(sizes("XYZCT", 1, 1, 1, 1, 4), "", R"(<AnnotationRef ID="Annotation:1"/>)") +
        R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" )"
        R"(Namespace="openmicroscopy.org/omero/dimension/modulo"><Value><Modulo>)" +
        axis + "</Modulo></Value></XMLAnnotation></StructuredAnnotations>");
  };
  OME::Root ps(with_axis(R"(<ModuloAlongT Type="lifetime" Start="0" Step="12.5" End="37.5" Unit="ps"/>)"));
  EXPECT_DOUBLE_EQ(ps.ome().images().front().lifetime_increment_in_seconds(), 1.25e-11);
  OME::Root unitless(with_axis(R"(<ModuloAlongT Type="lifetime" Start="0" Step="12.5" End="37.5"/>)"));
  // The modulo step has no default unit, so without one it cannot be turned into seconds.
  EXPECT_TRUE(std::isnan(unitless.ome().images().front().lifetime_increment_in_seconds()));

  OME::Root root(with_axis(
      R"(<ModuloAlongT Type="lifetime" TypeDescription="d" Start="0" Step="1" End="3" Unit="ns"/>)"));
  auto& image = root.ome().images().front();
  // The number of lifetimes is kept, so End has to move with the step: three steps of 2e-9 from 0
  // give about 6e-9, with the rounding seen in the text below. The unit becomes "s", and Start and
  // TypeDescription stay.
  image.set_lifetime_increment_in_seconds(2e-9);
  EXPECT_DOUBLE_EQ(image.lifetime_increment_in_seconds(), 2e-9);
  const auto xml = root.XML();
  EXPECT_NE(xml.find(R"(End="6.000000000000001e-09" Start="0" Step="2e-09" Type="lifetime" TypeDescription="d")"
                     R"( Unit="s")"),
            std::string::npos)
      << xml;
  OME::Root none;
  auto& plain = *none.ome().images().emplace_back();
  EXPECT_TRUE(std::isnan(plain.lifetime_increment_in_seconds()));
  // Without a lifetime axis reading gives NaN but writing throws, and it does so without leaving
  // an annotation behind.
  EXPECT_EQ(error_of([&] { plain.set_lifetime_increment_in_seconds(1); }),
            "No modulo of type lifetime.");
  EXPECT_EQ(none.XML().find("XMLAnnotation"), std::string::npos);
}

TEST(OmeImage, NewImageFromDimensions) {
  OME::Image::Dimensions d;
  d.dimension_order = OME::Image::Dimension_Order::XYZTC;
  d.data_type = OME::Image::Data_Type::uint16;
  d.x = 512;
  d.y = 512;
  d.t = 10;
  d.c = 2;
  OME::Root root;
  auto& image = *root.ome().images().emplace_back(d);
  // One plane for each Z, C and T: 1 * 2 * 10 = 20.
  EXPECT_EQ(image.planes().size(), 20u);
  EXPECT_EQ(image.storage_shape(), (std::vector<std::size_t>{512, 512, 1, 10, 2}));
  EXPECT_EQ(image.data_type(), OME::Image::Data_Type::uint16);
  const std::string xml = root.XML();
  // In XYZTC the T index varies faster than C, so after T 0 comes T 1 of the same channel. The
  // planes are listed although the pixels are metadata only.
  EXPECT_NE(xml.find(R"(<Pixels BigEndian="false" DimensionOrder="XYZTC" ID="Pixels:1" SizeC="2")"
                     R"( SizeT="10" SizeX="512" SizeY="512" SizeZ="1" Type="uint16"><MetadataOnly/>)"
                     R"(<Plane TheC="0" TheT="0" TheZ="0"/><Plane TheC="0" TheT="1" TheZ="0"/>)"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("TiffData"), std::string::npos);
  EXPECT_EQ(xml.find("AcquisitionDate"), std::string::npos);
  EXPECT_EQ(xml.find("XMLAnnotation"), std::string::npos);
  EXPECT_TRUE(image.dimensions() == d);
  // The document reads back to the same grid.
  OME::Root again(xml);
  EXPECT_TRUE(again.ome().images().front().dimensions() == d);
}

TEST(OmeImage, NewImageWithModuloAlongT) {
  OME::Image::Dimensions d;
  d.t = 3;
  d.modulo_t = 4;
  d.modulo_type_t = Type::lifetime;
  d.modulo_step_t = 0.5;
  d.modulo_unit_t = Value("ns");
  d.time_increment_in_seconds = 2;
  OME::Root root;
  auto& image = *root.ome().images().emplace_back(d);
  const std::string xml = root.XML();
  // SizeT counts stored positions, 3 time points * 4 lifetimes = 12.
  EXPECT_NE(xml.find(R"(SizeT="12")"), std::string::npos);
  // End is the last value and not the one past it: (4 - 1) * 0.5 = 1.5.
  EXPECT_NE(xml.find(R"(<ModuloAlongT End="1.5" Start="0" Step="0.5" Type="lifetime" Unit="ns"/>)"),
            std::string::npos)
      << xml;
  const auto back = image.dimensions();
  // Reading the dimensions divides the stored 12 by the modulo count again, so they equal those
  // given.
  EXPECT_EQ(back.t, 3u);
  EXPECT_EQ(back.modulo_t, 4u);
  EXPECT_TRUE(back == d);
  OME::Root again(xml);
  EXPECT_TRUE(again.ome().images().front().dimensions() == d);

  OME::Image::Dimensions untyped;
  untyped.modulo_z = 2;
  // A modulo count above 1 needs a type to write; the default type 0 is refused.
  EXPECT_EQ(error_of([&] { root.ome().images().emplace_back(untyped); }),
            "Unsupported modulo type 0.");
  untyped.modulo_z = 1;
  untyped.modulo_type_z = Type::phase;  // a count of 1 writes no modulo
  auto& plain = *root.ome().images().emplace_back(untyped);
  EXPECT_FALSE(plain.modulo().referent());
  OME::Image::Dimensions huge;
  huge.z = 1ULL << 62;
  huge.modulo_z = 2;
  huge.modulo_type_z = Type::phase;
  // 2^62 * 2 = 2^63 is one more than the largest signed 64-bit integer, so SizeZ could not be
  // stored.
  EXPECT_THROW(root.ome().images().emplace_back(huge), std::bad_variant_access);
}

TEST(OmeImage, DimensionsCompareWithinTolerance) {
  OME::Image::Dimensions a, b;
  EXPECT_TRUE(a == b);  // NaN voxel sizes and time increments are equal
  // The tolerance is a few units in the last place: a difference of 4e-16 near 1 still counts as
  // equal and 2e-15 does not. NaN equals NaN but no number.
  struct Case {
    double a, b;
    bool equal;
  } cases[] = {{nan, nan, true}, {nan, 1.0, false}, {1.0, 1.0000000000000004, true},
               {1.0, 1.000000000000002, false}};
  for (const auto& c : cases) {
    a.time_increment_in_seconds = c.a;
    b.time_increment_in_seconds = c.b;
    EXPECT_EQ(a == b, c.equal) << c.a << " " << c.b;
  }
  // Copying `a` back before each change makes the field changed next the only difference.
  b = a;
  b.modulo_unit_c = Value("s");
  EXPECT_FALSE(a == b);
  b = a;
  b.voxel_shape_in_meters.y = 1;
  EXPECT_FALSE(a == b);
  // An infinite time increment is not kept.
  a.time_increment_in_seconds = inf;
  OME::Root root;
  EXPECT_TRUE(std::isnan(root.ome().images().emplace_back(a)->dimensions().time_increment_in_seconds));
}

TEST(OmeImage, ReferencesAndObjectiveSettings) {
  const std::string instrument =
      R"(<Instrument ID="Instrument:1"><Objective ID="Objective:1" Immersion="Oil"/></Instrument>)";
  OME::Root root(document(instrument + image_xml(sizes("XYZCT", 1, 1, 1, 1, 1), "",
                                             R"(<InstrumentRef ID="Instrument:1"/>)")));
  auto& image = root.ome().images().front();
  EXPECT_EQ(image.instrument(), &root.ome().instruments().front());
  // The ID is looked up first, so an unknown objective leaves no ObjectiveSettings element behind.
  EXPECT_EQ(error_of([&] { image.set_objective(Value("Objective:2")); }),
            R"(Unknown objective '"Objective:2"'.)");
  EXPECT_EQ(root.XML().find("ObjectiveSettings"), std::string::npos);
  image.set_objective(Value("Objective:1"));
  auto& settings = image.objective_settings().child();
  EXPECT_EQ(settings.referent(), &root.ome().objectives()->front());
  settings.medium.set(Value("Water"));
  // "Silicone" is not among the accepted media, and the refused call keeps the earlier "Water".
  EXPECT_THROW(settings.medium.set(Value("Silicone")), std::bad_variant_access);
  EXPECT_EQ(*settings.medium.value(), Value("Water"));
  EXPECT_NE(root.XML().find(R"(<ObjectiveSettings ID="Objective:1" Medium="Water")"),
            std::string::npos);
  // The document gave only the immersion "Oil" and no index, so 1.518 was filled in on the way.
  // Changing the medium to "Water" did not alter it.
  EXPECT_NE(root.XML().find(R"(RefractiveIndex="1.518")"), std::string::npos);

  EXPECT_EQ(error_of([&] {
              OME::Root(document(image_xml(sizes("XYZCT", 1, 1, 1, 1, 1), "",
                                       R"(<InstrumentRef ID="Instrument:7"/>)")));
            }),
            R"(Incomplete data: missing "Instrument:7".)");
}

}  // namespace
