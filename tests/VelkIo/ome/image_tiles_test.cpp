// Stage geometry of images: tile positions from the planes, the rotation angle in every
// unit, the tile grid with its step, range, grid places, covered region and stencils,
// modulo entries added along T, and new images made with positions or after a pattern.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::document;
using test_support::error_of;
using XYZ = QB::XYZ<double>;
using Box = QB::Box;
using Index = OME::Image::Grid_Index;
using Seconds = OME::Image::Duration;
using Type = OME::Image::Modulo::Type;

using ome_test::nan;

// Goes through the coordinates by member pointer, so one loop serves x, y and z. The tolerance is
// absolute and in metres; its default of 1e-18 lies far below the micrometre values compared here.
void expect_xyz(const XYZ& actual, const XYZ& expected, double tolerance = 1e-18) {
  for (auto member : XYZ::members) {
    // NaN equals nothing, itself included, so EXPECT_NEAR would fail on an expected NaN. Here it
    // means that the coordinate must be undefined.
    if (std::isnan(expected.*member))
      EXPECT_TRUE(std::isnan(actual.*member)) << actual.*member;
    else
      EXPECT_NEAR(actual.*member, expected.*member, tolerance);
  }
}

// Compares the lists index by index, so the order of the boxes counts as well as their corners.
void expect_boxes(const std::vector<Box>& actual, const std::vector<Box>& expected,
                  double tolerance = 1e-18) {
  // A fatal assertion leaves only this helper: it keeps the loop from indexing past the shorter
  // list, while the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    expect_xyz(actual[i].lower, expected[i].lower, tolerance);
    expect_xyz(actual[i].upper, expected[i].upper, tolerance);
  }
}

// A new image with one tile per position (a tile modulo along T when there are several)
// of 100 x 100 voxels and `z` planes, voxels of 1 µm on every axis, taken at `positions`.
OME::Image& tiled(OME::Root& root, const std::vector<XYZ>& positions, double angle = 0,
                  std::uint64_t z = 1) {
  // With a single position the modulo fields keep their defaults, so the image has no modulo along
  // T at all. The returned reference belongs to the collection in `root`, which must outlive it.
  OME::Image::Dimensions d;
  d.x = d.y = 100;
  d.z = z;
  d.voxel_shape_in_meters = {1e-6, 1e-6, 1e-6};
  if (positions.size() > 1) {
    d.modulo_t = positions.size();
    d.modulo_type_t = Type::tile;
  }
  OME::Image::Positions p;
  // One row for the single time point, with an empty time for each tile. The record must have this
  // shape even when no times are known, or making the image fails with "Positions do not match
  // dimensions."
  p.delta_t.assign(1, std::vector<std::optional<Seconds>>(positions.size()));
  p.positions_in_meters = positions;
  p.rotation_angle_in_radians = angle;
  return *root.ome().images().emplace_back(d, &p);
}

TEST(OmeTileGrid, OneTile) {
  OME::Root root;
  const auto& image = tiled(root, {{0, 0, 0}});
  // A lone tile has no neighbour to measure a step from, so the step is its own extent: 100 voxels
  // of 1e-6 m give 1e-4 in x and y, one plane gives 1e-6 in z.
  expect_xyz(image.tile_grid_step_in_meters(), {1e-4, 1e-4, 1e-6});
  EXPECT_EQ(image.tile_grid_range_in_meters(), (Box{{0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(image.positions_in_tile_grid(), std::vector<Index>{Index{}});
  // A position is the centre of its tile, so the region reaches half an extent to either side:
  // 1e-4 / 2 = 5e-5 in x and y, 1e-6 / 2 = 5e-7 in z.
  expect_boxes(image.paraxial_region(), {{{-5e-5, -5e-5, -5e-7}, {5e-5, 5e-5, 5e-7}}});
  ASSERT_EQ(image.normalized_stencils().size(), 1u);
  // Stencils are in fractions of the tile, so the box from 0 to 1 means that the whole tile
  // counts.
  expect_boxes(image.normalized_stencils().front(), {{{0, 0, 0}, {1, 1, 1}}});
  expect_xyz(image.shape_in_meters(), {1e-4, 1e-4, 1e-6});
  expect_xyz(image.position_in_meters(), {0, 0, 0});
}

TEST(OmeTileGrid, TilesSideBySideAndASecondVisit) {
  OME::Root root;
  const auto& image = tiled(root, {{0, 0, 0}, {9e-5, 0, 0}, {0, 0, 0}});
  // Only x has a displacement, which gives the step of 9e-5. Along y and z the tiles coincide and
  // the step falls back to the tile extent.
  expect_xyz(image.tile_grid_step_in_meters(), {9e-5, 1e-4, 1e-6});
  EXPECT_EQ(image.tile_grid_range_in_meters(), (Box{{0, 0, 0}, {9e-5, 0, 0}}));
  // Tiles at the same place share a grid index, so an index does not identify a tile.
  EXPECT_EQ(image.positions_in_tile_grid(), (std::vector<Index>{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}));
  // The two footprints make one box; the second visit covers nothing new.
  expect_boxes(image.paraxial_region(), {{{-5e-5, -5e-5, -5e-7}, {1.4e-4, 5e-5, 5e-7}}});
  const auto& stencils = image.normalized_stencils();
  ASSERT_EQ(stencils.size(), 3u);
  // Tile 0 ends at x = 5e-5 and tile 1 starts at 9e-5 - 5e-5 = 4e-5. The 1e-5 they share is a
  // tenth of the width, already covered by tile 0, so the stencil of tile 1 starts at 0.1. The
  // tolerance is wider because these are fractions, not metres.
  expect_boxes(stencils[1], {{{0.1, 0, 0}, {1, 1, 1}}}, 1e-12);
  EXPECT_TRUE(stencils[2].empty());
  // The region runs from -5e-5 to 1.4e-4 in x: its width is 1.9e-4 and its middle 4.5e-5. Both
  // describe the whole grid, not one tile.
  expect_xyz(image.shape_in_meters(), {1.9e-4, 1e-4, 1e-6}, 1e-19);
  expect_xyz(image.position_in_meters(), {4.5e-5, 0, 0});

  // Read from the planes of the written document, the tiles are where they were put.
  OME::Root again(root.XML());
  const auto& read = again.ome().images().front();
  ASSERT_EQ(read.positions_in_meters().size(), 3u);
  expect_xyz(read.position_in_meters(1), {9e-5, 0, 0});
  // Three tiles have the indices 0 to 2, so 3 is the first one refused.
  EXPECT_THROW((void)read.position_in_meters(3), std::out_of_range);
  EXPECT_EQ(read.positions_in_tile_grid(), image.positions_in_tile_grid());
}

TEST(OmeTileGrid, RotatedIntoTheImageAxes) {
  OME::Root root;
  // Rotated by 90 degrees, a tile displaced along stage y lies along image x.
  const auto& image = tiled(root, {{0, 0, 0}, {0, 9e-5, 0}}, std::numbers::pi / 2);
  EXPECT_EQ(image.positions_in_tile_grid(), (std::vector<Index>{{0, 0, 0}, {1, 0, 0}}));
  EXPECT_NEAR(image.tile_grid_step_in_meters().x, 9e-5, 1e-20);
  // Without a tile index the position is the centre of all tiles, and it stays in stage axes: half
  // of 9e-5 along y, although the grid runs along x.
  const XYZ centre = image.position_in_meters();
  // The cosine of pi / 2 is about 6e-17 in double precision, not zero. Multiplied by 4.5e-5 it can
  // leave about 3e-21, which the tolerance has to let through.
  EXPECT_NEAR(centre.x, 0, 1e-20);
  EXPECT_NEAR(centre.y, 4.5e-5, 1e-20);
  EXPECT_NEAR(image.rotation().sin, 1, 1e-15);

  // Without rotation the same tiles lie along y.
  OME::Root plain;
  EXPECT_EQ(tiled(plain, {{0, 0, 0}, {0, 9e-5, 0}}).positions_in_tile_grid(),
            (std::vector<Index>{{0, 0, 0}, {0, 1, 0}}));
}

TEST(OmeTileGrid, RotationAnglesInEveryUnit) {
  // The results are compared exactly, so the expected values are written as the products and
  // quotients that give the same rounding; grouping them otherwise could change the last digit. A
  // unit that is not known, here "turn", gives an angle of 0 whatever the number says.
  const struct {
    const char* angle;
    const char* unit;
    double radians, degrees;
  } cases[] = {
      {"90", "deg", 90 * 0.017453292519943295, 90},
      {"100", "gon", 100 * 0.015707963267948967, 100 * (0.015707963267948967 / 0.017453292519943295)},
      {"1.5", "rad", 1.5, 1.5 / 0.017453292519943295},
      {"0", "gon", 0, 0},
      {"90", "turn", 0, 0},
      {"-45", "deg", -45 * 0.017453292519943295, -45},
  };
  for (const auto& c : cases) {
    // The angle lives in an annotation that the image refers to by ID, and it is found there under
    // the namespace of the extension.
    OME::Root root(document(
        std::string(R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false"/>)"
                    R"(<AnnotationRef ID="Annotation:1"/></Image><StructuredAnnotations>)"
                    R"(<XMLAnnotation ID="Annotation:1" Namespace=")") +
        OME::Image::Extension::name_space_value + R"("><Value><extension angle=")" + c.angle +
        R"(" angle_unit=")" + c.unit + R"("/></Value></XMLAnnotation></StructuredAnnotations>)"));
    const auto& image = root.ome().images().front();
    EXPECT_EQ(image.rotation_angle_in_radians(), c.radians) << c.angle << c.unit;
    EXPECT_EQ(image.rotation_angle_in_degrees(), c.degrees) << c.angle << c.unit;
  }

  OME::Root root;
  auto& image = *root.ome().images().emplace_back();
  EXPECT_EQ(image.rotation_angle_in_radians(), 0);
  // Reading the angle of an image without an extension gives 0 and must not create the extension
  // as a side effect.
  EXPECT_EQ(image.extension().referent(), nullptr);
  // Setting an angle does create the extension, even for 0, and writes it in the unit of the
  // setter.
  image.set_rotation_angle_in_degrees(0);
  EXPECT_NE(root.XML().find(R"(<Value><extension angle="0" angle_unit="deg"/></Value>)"),
            std::string::npos);
  // An undefined angle is refused with an exception, and the angle stored before stays in place.
  EXPECT_THROW(image.set_rotation_angle_in_radians(nan), std::bad_variant_access);
  EXPECT_EQ(image.rotation_angle_in_degrees(), 0);
  // The rotation is taken once per image object.
  EXPECT_EQ(image.rotation().sin, 0);
  image.set_rotation_angle_in_degrees(30);
  // The call before the setter fixed the rotation at 0 degrees, so the sine stays 0 where 30
  // degrees would give 0.5. The angle itself is read anew: 30 degrees are pi / 6. Set the angle
  // before anything asks for the rotation.
  EXPECT_EQ(image.rotation().sin, 0);
  EXPECT_DOUBLE_EQ(image.rotation_angle_in_radians(), std::numbers::pi / 6);
}

TEST(OmeTileGrid, PlacingPlanesAndOneTileImages) {
  OME::Image::Dimensions d;
  d.z = 3;
  d.voxel_shape_in_meters = {1e-6, 1e-6, 2e-6};
  OME::Root root;
  auto& image = *root.ome().images().emplace_back(d);
  // The position given is the centre of the stack, and the planes are spread around it by the
  // voxel depth of 2e-6.
  image.set_position_in_meters({1e-3, 2e-3, 1e-5});
  std::vector<double> z;
  for (const auto& plane : image.planes()) z.push_back(plane.position_z_in_meters());
  ASSERT_EQ(z.size(), 3u);
  // Plane k of 3 lies at 1e-5 + (k - 1) * 2e-6, which gives 8e-6, 1e-5 and 1.2e-5.
  EXPECT_DOUBLE_EQ(z[0], 8e-6);
  EXPECT_DOUBLE_EQ(z[1], 1e-5);
  EXPECT_DOUBLE_EQ(z[2], 1.2e-5);
  expect_xyz(image.position_in_meters(0), {1e-3, 2e-3, 1e-5});
  expect_xyz(OME::Root(root.XML()).ome().images().front().position_in_meters(0),
             {1e-3, 2e-3, 1e-5}, 1e-20);

  const std::string before = root.XML();
  // With three planes but no voxel depth, the distance between planes is unknown, so one position
  // cannot place them all.
  d.voxel_shape_in_meters.z = nan;
  auto& flat = *root.ome().images().emplace_back(d);
  EXPECT_EQ(error_of([&] { flat.set_position_in_meters({0, 0, 0}); }), "Need positions per plane.");
  OME::Root tiles;
  // A single position cannot place two tiles, so the setter refuses rather than moving both to the
  // same spot.
  EXPECT_EQ(error_of([&] { tiled(tiles, {{0, 0, 0}, {1, 0, 0}}).set_position_in_meters({0, 0, 0}); }),
            "Need positions per tile.");

  // A tile whose planes are missing has no position, and enters the grid undefined.
  OME::Root missing(document(
      R"(<Image ID="Image:1"><Pixels ID="Pixels:1" BigEndian="false" DimensionOrder="XYZCT")"
      R"( Type="uint8" SizeX="4" SizeY="4" SizeZ="2" SizeC="1" SizeT="1"><Plane TheZ="0")"
      R"( TheC="0" TheT="0" PositionX="1" PositionXUnit="m"/></Pixels></Image>)"));
  const auto& lacking = missing.ome().images().front();
  // SizeZ is 2 but only plane 0 is there. All three coordinates are undefined, even x, for which
  // that plane does give a value.
  expect_xyz(lacking.position_in_meters(0), {nan, nan, nan});
  expect_xyz(lacking.tile_grid_range_in_meters().lower, {nan, nan, nan});
}

TEST(OmeTileGrid, AddingTilesAlongT) {
  OME::Root root;
  // The tile list and the region are asked for before the tile is added, so the add has to bring
  // existing results up to date and not merely leave them to be made later.
  auto& image = tiled(root, {{0, 0, 0}});
  (void)image.positions_in_meters();
  (void)image.paraxial_region();
  const std::size_t size = image.size();
  // The value returned is the size of the image with one tile. The later add to an image of two
  // tiles returns the same number, so it does not grow with the tiles already there.
  EXPECT_EQ(image.add_modulo_t(Type::tile, {9e-5, 0, 0}), size);
  EXPECT_EQ(image.planes().size(), 2u);
  EXPECT_EQ(image.positions_in_meters().size(), 2u);
  EXPECT_NE(root.XML().find(R"(<ModuloAlongT End="1" Start="0" Step="1" Type="tile"/>)"),
            std::string::npos);
  EXPECT_NE(root.XML().find(R"(SizeT="2")"), std::string::npos);
  // These are copies, since plain auto drops the reference. They keep what the add produced, so
  // that identify_tile_grid can be run again and must arrive at the same indices, region and
  // stencils.
  const auto indices = image.positions_in_tile_grid();
  const auto region = image.paraxial_region();
  const auto stencils = image.normalized_stencils();
  image.identify_tile_grid(0);
  EXPECT_EQ(image.positions_in_tile_grid(), indices);
  EXPECT_EQ(image.paraxial_region(), region);
  EXPECT_EQ(image.normalized_stencils(), stencils);
  EXPECT_EQ(indices, (std::vector<Index>{{0, 0, 0}, {1, 0, 0}}));

  // The grid of a document read without grid accessors first is brought up to date.
  OME::Root again(root.XML());
  auto& read = again.ome().images().front();
  EXPECT_EQ(read.add_modulo_t(Type::tile, {1.8e-4, 0, 0}), size);
  EXPECT_EQ(read.positions_in_tile_grid(), (std::vector<Index>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  expect_xyz(read.position_in_meters(2), {1.8e-4, 0, 0});

  // Refusals before anything changes.
  const std::string before = again.XML();
  // The entries along T share one type, so a lifetime entry cannot join tiles.
  EXPECT_EQ(error_of([&] { read.add_modulo_t(Type::lifetime, {0, 0, 0}); }),
            R"(Modulo along T already has type "tile".)");
  EXPECT_EQ(error_of([&] { read.add_modulo_t(Type(0), {0, 0, 0}); }), "Unsupported modulo type 0.");
  // The sizes give 1 plane for each of 3 tiles, but only 2 planes are left. The text is taken
  // after the erase, so the comparison below shows that the refused add wrote nothing.
  read.planes().erase(read.planes().begin());
  const std::string shorter = again.XML();
  EXPECT_EQ(error_of([&] { read.add_modulo_t(Type::tile, {0, 0, 0}); }),
            "The image has 2 planes where its sizes give 3.");
  EXPECT_EQ(again.XML(), shorter);
  OME::Image::Dimensions d;
  // A modulo type may lie along one axis only: with phase along Z, phase along T is refused while
  // lambda is accepted.
  d.modulo_z = 2;
  d.modulo_type_z = Type::phase;
  auto& phased = *again.ome().images().emplace_back(d);
  EXPECT_EQ(error_of([&] { phased.add_modulo_t(Type::phase, {0, 0, 0}); }),
            R"(A modulo of type "phase" lies along another axis.)");
  // Another type along T: its entries grow.
  const std::size_t phased_size = phased.size();
  EXPECT_EQ(phased.add_modulo_t(Type::lambda, {0, 0, 0}), phased_size);
  // Two phases along Z make 2 planes, and the new entry along T doubles them to 4.
  EXPECT_EQ(phased.planes().size(), 4u);
}

TEST(OmeTileGrid, PositionsRecord) {
  OME::Image::Dimensions d;
  d.t = 3;
  d.modulo_t = 2;
  d.modulo_type_t = Type::tile;
  OME::Image::Positions p;
  // The outer index is the time point, the inner one the tile: time point 1 holds 1 s and 1.5 s.
  // These times are exact in binary, so they can be compared for equality after the trip through
  // the text.
  for (int t = 0; t < 3; ++t) p.delta_t.push_back({Seconds(t), Seconds(t + 0.5)});
  p.exposure_time = Seconds(0.25);
  p.positions_in_meters = {{1, 2, 3}, {4, 5, 6}};
  p.rotation_angle_in_radians = 0.5;
  p.acquisition_date = OME::Image::Time_Point(std::chrono::seconds(1700000000));
  OME::Root root;
  root.ome().images().emplace_back(d, &p);
  OME::Root again(root.XML());
  const auto read = again.ome().images().front().positions();
  ASSERT_EQ(read.delta_t.size(), 3u);
  for (const auto& per_tile : read.delta_t) EXPECT_EQ(per_tile.size(), 2u);
  EXPECT_EQ(read.delta_t, p.delta_t);
  EXPECT_EQ(read.exposure_time, p.exposure_time);
  EXPECT_EQ(read.positions_in_meters, p.positions_in_meters);
  EXPECT_DOUBLE_EQ(read.rotation_angle_in_radians, 0.5);
  EXPECT_EQ(read.acquisition_date, p.acquisition_date);
  // A date that was not given stays absent after reading and does not turn into some default time.
  EXPECT_EQ(read.acquisition_end_date, std::nullopt);
}

TEST(OmeTileGrid, RefusesWhatMakesNoGrid) {
  // An image whose grid was never made has no tiles.
  OME::Root root;
  const auto& bare = *root.ome().images().emplace_back();
  // Listing the tiles of such an image gives an empty list, while asking for the step or the shape
  // throws, as neither has a meaning without tiles.
  EXPECT_TRUE(bare.positions_in_meters().empty());
  EXPECT_EQ(error_of([&] { (void)bare.tile_grid_step_in_meters(); }),
            "The image has no tiles to form a grid.");
  EXPECT_THROW((void)bare.shape_in_meters(), OME::Invalid_Data);

  // A grid place beyond 64 bits.
  OME::Root far;
  const auto& apart = tiled(far, {{0, 0, 0}, {1e300, 0, 0}});
  // The step is the tile width of 1e-4, not the gap between the tiles, so tile 1 is 1e300 / 1e-4 =
  // 1e304 steps away. The stray last digit comes from rounding.
  EXPECT_EQ(error_of([&] { (void)apart.positions_in_tile_grid(); }),
            "Tile 1 lies 1.0000000000000002e+304 grid steps from tile 0, beyond any grid index.");
  EXPECT_THROW((void)apart.positions_in_tile_grid(), OME::Invalid_Data);  // nothing half-made
  EXPECT_EQ(error_of([&] { apart.identify_tile_grid(3); }),
            "Tile 3 is beyond the 2 tiles of the image.");

  // Tiles overlapping at ever other offsets cut each other into ever more pieces.
  std::vector<XYZ> scattered;
  std::uint32_t seed = 12345;
  // A generator with a fixed seed, so each run gets the same tiles; the unsigned product wraps
  // around by design of the language. The upper 24 bits make a fraction from 0 to below 1, which
  // becomes an offset from -3e-5 to below 3e-5 m.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 6e-5;
  };
  // Offsets in x and y differ by less than 6e-5 while a tile is 1e-4 wide, so in that plane all
  // tiles overlap. The braces evaluate the calls from left to right, which keeps the sequence
  // fixed.
  for (int i = 0; i < 200; ++i) scattered.push_back({next(), next(), next() / 50});
  OME::Root irregular;
  const auto& cut = tiled(irregular, scattered);
  const std::string text = error_of([&] { (void)cut.normalized_stencils(); });
  EXPECT_NE(text.find("falls into more than 4096 pieces: the tiles are too irregular for a "
                      "tile grid."),
            std::string::npos)
      << text;

  // A document that claims more tiles than it holds planes is refused, not allocated.
  const std::string modulo = OME::Image::Modulo::name_space_value;
  OME::Root claims(document(
      R"(<Image ID="Image:1"><AnnotationRef ID="Annotation:1"/><Pixels ID="Pixels:1")"
      R"( BigEndian="false" DimensionOrder="XYZCT" Type="uint8" SizeX="1" SizeY="1" SizeZ="1")"
      R"( SizeC="1" SizeT="1000000000000"/></Image><StructuredAnnotations><XMLAnnotation)"
      R"( ID="Annotation:1" Namespace=")" +
      modulo + R"("><Value><Modulo><ModuloAlongT Type="tile" Start="0" End="999999999999"/>)"
               R"(</Modulo></Value></XMLAnnotation></StructuredAnnotations>)"));
  // The entries 0 to 999999999999 are 10^12 tiles, as many as SizeT, so there is one time point.
  // The count is checked against the planes present, none here, before lists of that length are
  // made.
  const auto& claiming = claims.ome().images().front();
  EXPECT_EQ(error_of([&] { (void)claiming.positions_in_meters(); }),
            "The image's 1000000000000 tiles exceed its 0 planes.");
  EXPECT_EQ(error_of([&] { (void)claiming.positions(); }),
            "The image's 1000000000000 plane times exceed its 0 planes.");
}

TEST(OmeNewImage, WithPositions) {
  OME::Image::Dimensions d;
  d.z = 3;
  d.t = 2;
  d.modulo_t = 2;
  d.modulo_type_t = Type::tile;
  d.voxel_shape_in_meters = {1e-6, 1e-6, 1e-6};
  OME::Image::Positions p;
  p.delta_t = {{Seconds(0), Seconds(1)}, {Seconds(2), std::nullopt}};
  p.positions_in_meters = {{0, 0, 0}, {1e-4, 0, 0}};
  p.exposure_time = Seconds(0.01);
  p.rotation_angle_in_radians = 0.25;
  OME::Root root;
  auto& image = *root.ome().images().emplace_back(d, &p);
  // 3 planes in Z times 2 tiles times 2 time points.
  ASSERT_EQ(image.planes().size(), 12u);
  // Z fastest, then the tile, then the time point.
  const auto& planes = image.planes();
  auto plane = planes.begin();
  // The tile is centred on z = 0, so the first of its three planes lies one voxel depth below.
  EXPECT_DOUBLE_EQ(plane->position_z_in_meters(), -1e-6);
  EXPECT_EQ(plane->delta_t(), Seconds(0));
  EXPECT_EQ(plane->exposure_time(), Seconds(0.01));
  // Each tile takes 3 planes, so index 4 is 3 + 1. Being the middle plane, it has exactly the z of
  // the tile.
  std::advance(plane, 4);  // Z 1 of tile 1 at time point 0
  expect_xyz(plane->position_in_meters(), {1e-4, 0, 0});
  EXPECT_EQ(plane->delta_t(), Seconds(1));
  // The last plane belongs to tile 1 at time point 1, whose time was left empty above and must
  // read back as absent, not as 0.
  EXPECT_EQ(planes.back().delta_t(), std::nullopt);
  EXPECT_DOUBLE_EQ(image.rotation_angle_in_radians(), 0.25);
  EXPECT_EQ(image.positions_in_meters(), p.positions_in_meters);

  // The dimensions ask for 2 time points of 2 tiles. Each case breaks one of the three counts and
  // keeps the others right.
  const struct {
    std::vector<std::vector<std::optional<Seconds>>> delta_t;
    std::vector<XYZ> positions;
  } mismatched[] = {
      {{{Seconds(0), Seconds(0)}}, {{0, 0, 0}, {0, 0, 0}}},                        // one time point
      {{{Seconds(0)}, {Seconds(0)}}, {{0, 0, 0}, {0, 0, 0}}},                      // one tile each
      {{{Seconds(0), Seconds(0)}, {Seconds(0), Seconds(0)}}, {{0, 0, 0}}},         // one position
  };
  for (const auto& m : mismatched) {
    OME::Image::Positions wrong;
    wrong.delta_t = m.delta_t;
    wrong.positions_in_meters = m.positions;
    EXPECT_EQ(error_of([&] { root.ome().images().emplace_back(d, &wrong); }),
              "Positions do not match dimensions.");
  }
}

TEST(OmeNewImage, AfterAPattern) {
  OME::Root root(document(
      R"(<Instrument ID="Instrument:1"><Objective ID="Objective:1"/></Instrument>)"
      R"(<Image ID="Image:1"><AcquisitionDate>2024-03-05T14:07:09.5Z</AcquisitionDate>)"
      R"(<ObjectiveSettings ID="Objective:1" Medium="Oil" CorrectionCollar="0.5"/>)"
      R"(<Pixels ID="Pixels:1" BigEndian="false" DimensionOrder="XYZCT" Type="uint8" SizeX="8")"
      R"( SizeY="8" SizeZ="1" SizeC="1" SizeT="2"><Plane TheZ="0" TheC="0" TheT="0" DeltaT="0")"
      R"( DeltaTUnit="s" PositionX="3" PositionXUnit="mm"/><Plane TheZ="0" TheC="0" TheT="1")"
      R"( DeltaT="1.5" DeltaTUnit="s" ExposureTime="2" ExposureTimeUnit="ms"/></Pixels>)"
      R"(</Image>)"));
  // This reference is used again after further images are added to the same collection, so the
  // test relies on those additions leaving it valid.
  const auto& pattern = root.ome().images().front();
  OME::Image::Dimensions d;
  d.x = 16;  // the X and Y sizes are not compared
  d.t = 2;
  auto& image = *root.ome().images().emplace_back(d, nullptr, &pattern);
  EXPECT_EQ(image.acquisition_date(), pattern.acquisition_date());
  EXPECT_EQ(image.objective_settings().child().correction_collar.read(), 0.5);
  EXPECT_EQ(*image.objective_settings().child().medium.value(), Value("Oil"));
  auto plane = image.planes().begin();
  EXPECT_EQ(plane->delta_t(), Seconds(0));
  // The accessors convert to SI units: 3 mm read as 3e-3 m and, on the next plane, 2 ms as 2e-3 s.
  EXPECT_DOUBLE_EQ(plane->position_x_in_meters(), 3e-3);
  ++plane;
  EXPECT_EQ(plane->delta_t(), Seconds(1.5));
  EXPECT_EQ(plane->exposure_time(), Seconds(2e-3));
  // The pattern has no extension: its rotation of 0 rad is written all the same.
  EXPECT_EQ(pattern.extension().referent(), nullptr);
  ASSERT_NE(image.extension().referent(), nullptr);
  EXPECT_EQ(image.rotation_angle_in_radians(), 0);

  // With positions too, the positions give dates, times and places; the pattern its
  // objective settings.
  OME::Image::Positions p;
  p.delta_t = {{Seconds(7)}, {Seconds(8)}};
  p.positions_in_meters = {{1, 1, 1}};
  auto& both = *root.ome().images().emplace_back(d, &p, &pattern);
  // The record holds no date, and the date of the pattern does not fill the gap.
  EXPECT_EQ(both.acquisition_date(), std::nullopt);
  EXPECT_EQ(both.planes().front().delta_t(), Seconds(7));
  EXPECT_EQ(both.objective_settings().child().correction_collar.read(), 0.5);

  // The pattern has planes for 2 time points, so a third would have nothing to copy from.
  d.t = 3;
  EXPECT_EQ(error_of([&] { root.ome().images().emplace_back(d, nullptr, &pattern); }),
            "Pattern does not match dimensions.");
}

}  // namespace
