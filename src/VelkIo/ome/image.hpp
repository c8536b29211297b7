// OME::Image: the view of one "Image" element with its "Pixels": the pixel type, order and
// sizes, the physical voxel size and time increment, the channels and planes, the
// objective settings, and the modulo and extension annotations.
//
// Besides its JSON, an image keeps a derived pixel grid in memory: the X and Y sizes, the
// sizes of the twelve components of a plane address (OME::Image::ZCT_Tuple), the storage
// order of the components and the plane strides. Binding an image leaves the grid to
// resolve_references(); the new-image constructor computes it at once. Plane lookup,
// iteration and insertion and the container files' storage shape read the grid, not the
// size attributes.
//
// Plane address components:
//   0, 1, 2    Z, C, T without modulo
//   3, 4, 5    the modulo index of Z, C, T while that axis has no modulo (size 1)
//   6 ... 11   the index along the modulo of type angle, phase, tile, lifetime, lambda,
//              other (type + 5); size 1 where no axis carries that type
// The plane of address a lies at list position sum(a[k] * stride[k]); within one storage
// axis the modulo index varies fastest.
//
//   OME::Objective_Settings   the image's "ObjectiveSettings": a reference to an objective
//                             of the first instrument, with settings of its own.
//   OME::Image::Modulo        the published dimension-modulo annotation of an image.
//   OME::Image::Dimensions    an image's grid, pixel type, voxel size, time increment and
//                             modulo axes in one record, from which new images are made.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "VelkIo/ome/angle.hpp"
#include "VelkIo/ome/annotation.hpp"
#include "VelkIo/ome/channel.hpp"
#include "VelkIo/ome/element.hpp"
#include "VelkIo/ome/error.hpp"
#include "VelkIo/ome/geometry.hpp"
#include "VelkIo/ome/instrument.hpp"
#include "VelkIo/ome/lists.hpp"
#include "VelkIo/ome/members.hpp"
#include "VelkIo/ome/name_space.hpp"
#include "VelkIo/ome/objective.hpp"
#include "VelkIo/ome/plane.hpp"
#include "VelkIo/ome/reference.hpp"
#include "VelkIo/ome/roi.hpp"
#include "VelkIo/ome/units.hpp"

namespace OME {

enum class Image_Data_Type : std::uint8_t {
  bit,
  int8,
  int16,
  int32,
  uint8,
  uint16,
  uint32,
  float_,
  double_,
  complex,
  double_complex,
};

enum class Image_Dimension_Order : std::uint8_t { XYZCT, XYZTC, XYCTZ, XYCZT, XYTCZ, XYTZC };

// The kind of a modulo axis; there is no 0.
enum class Image_Modulo_Type : std::uint8_t { angle = 1, phase, tile, lifetime, lambda, other };

// Of the image extension: whether the image was acquired or derived, and how it was scanned.
enum class Image_Type : std::uint8_t { original, derived };
enum class Image_Scan_Direction : std::uint8_t { unidirectional, bidirectional };
enum class Image_Scan_Curve : std::uint8_t { linear, sinusoidal };

}  // namespace OME

template <>
struct JSON::String_Cast<OME::Image_Data_Type, 0> : JSON::Enum_Strings<OME::Image_Data_Type> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Image_Dimension_Order, 0>
    : JSON::Enum_Strings<OME::Image_Dimension_Order> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Image_Modulo_Type, 0> : JSON::Enum_Strings<OME::Image_Modulo_Type> {
  static const Table& map();
};
// The enumerators' names as texts.
template <>
struct JSON::String_Cast<OME::Image_Type, 0> : JSON::Enum_Strings<OME::Image_Type> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Image_Scan_Direction, 0>
    : JSON::Enum_Strings<OME::Image_Scan_Direction> {
  static const Table& map();
};
template <>
struct JSON::String_Cast<OME::Image_Scan_Curve, 0> : JSON::Enum_Strings<OME::Image_Scan_Curve> {
  static const Table& map();
};

namespace OME {

class Objective_Settings : public Reference<const Objective> {
  using Immersion = Objective::Immersion;

 public:
  Objective_Settings(List_Document& list, Position where);
  ~Objective_Settings() override;

  Document<JSON::Number> correction_collar;
  // Only "Air", "Oil", "Water", "Glycerol" and "Other".
  Document<std::string, JSON::Enum_Values<Immersion, Immersion::Air, Immersion::Oil,
                                          Immersion::Water, Immersion::Glycerol, Immersion::Other>>
      medium;
  Document<JSON::Number> refractive_index;
};

class Image : public Element_with_ID<Image> {
 public:
  static constexpr ID_Kind id_kind = ID_Kind::Image;
  using Data_Type = Image_Data_Type;
  using Dimension_Order = Image_Dimension_Order;
  using Type = Image_Type;
  using Scan_Direction = Image_Scan_Direction;
  using Scan_Curve = Image_Scan_Curve;
  using ZCT_Tuple = std::array<std::uint64_t, 12>;
  using Duration = std::chrono::duration<double>;
  using Time_Point = JSON::Time_Point;
  class Modulo;
  class Extension;
  struct Dimensions;
  struct Positions;
  // The rotation of the image axes against the stage axes as a unit vector.
  struct Rotation {
    double cos = 1;
    double sin = 0;
  };
  // A grid place of a tile.
  using Grid_Index = QB::XYZ<std::int64_t>;
  // The ID kind of the pixels element ("Pixels:3"); the element itself is bound inside the
  // image.
  struct Pixels {
    static constexpr ID_Kind id_kind = ID_Kind::Pixels;
  };

  // Component numbers of a plane address.
  static constexpr std::size_t z_component = 0, c_component = 1, t_component = 2,
                               tile_component = 8;

  // Binds the image at `where` of `list` (a new item when empty). The image and its pixels
  // get IDs when they have none; pixels without "BigEndian" get "BigEndian" false and an
  // empty "MetadataOnly" instead of "TiffData". Numeric attribute text becomes numbers
  // (std::bad_variant_access for text that does not convert). The grid is computed by
  // resolve_references().
  Image(List_Document& list, Position where);
  // A new image at `where` (a new item when empty) with the pixel type, order, sizes,
  // modulo axes, voxel size and time increment of `dimensions` and one plane per plane
  // address, each with its "TheZ", "TheT" and "TheC"; its grid is computed at once.
  //   With `positions`: the dates, every plane's time since the start and exposure time,
  //   the stage position of each tile (the planes of a tile one voxel apart around it)
  //   and the rotation. Its lists must have one entry per time point and tile, else
  //   OME::Invalid_Argument "Positions do not match dimensions.".
  //   With `pattern` (an image at least as large in Z, C, T and their modulo axes, else
  //   OME::Invalid_Argument "Pattern does not match dimensions."): its objective settings
  //   and, unless `positions` gives them, its dates, the times and positions of its
  //   planes at the same addresses, and its rotation.
  // A failure leaves what was written so far in the document.
  Image(List_Document& list, Position where, const Dimensions& dimensions,
        const Positions* positions = nullptr, const Image* pattern = nullptr);
  ~Image() override;

  // A deep copy of `other` (see image_copy.cpp for the rules): the same IDs, every
  // attribute and child, channels and planes, references naming the same elements, the
  // modulo and extension annotations as new annotations, and the grid and caches, so that
  // the copy is addressable at once. What `other` lacks is removed here. Assigning an
  // image to itself changes nothing.
  Image& operator=(const Image& other);
  // Appends copies of the other image's channels, each with an ID of its own, then
  // resolves this image's references. "SizeC" and the planes stay as they are. The other
  // image may be this one: its channels as they were are appended once.
  void add_channels(const Image& other);

  // ---- element ----------------------------------------------------------------------
  // The "Name" and "Description" texts; null when absent or not text.
  const std::string* name() const { return name_.read(); }
  const std::string* description() const { return description_.read(); }
  void set_name(std::string_view name) { name_.write(name); }
  void set_description(std::string_view text) { description_.write(text); }
  // The "AcquisitionDate"; none when absent or not a date.
  std::optional<Time_Point> acquisition_date() const noexcept;
  // Writes the date as local time text with its offset, or removes it.
  void set_acquisition_date(std::optional<Time_Point> date);
  // The linked instrument; null without "InstrumentRef" or before it is resolved.
  Instrument* instrument() const noexcept { return instrument_reference_.referent(); }
  void set_instrument(Instrument& instrument) { instrument_reference_.assign(instrument); }
  // Links the objective with ID `objective_id` of the first instrument (none raises
  // OME::Invalid_Argument "Unknown objective '{}'." before anything changes) and writes
  // the refractive index of its immersion when one is known.
  void set_objective(const JSON::Value& objective_id);

  std::size_t number_of_channels() const noexcept { return channels_.size(); }
  // The channel at `index` in document order; null when out of range.
  const Channel* channel(std::size_t index) const;
  Channel* channel(std::size_t index);

  // Fresh numbers for the image, its pixels and its channels, in this order.
  void reset_ID() override;
  // Links the instrument, objective settings, channels, ROI references, modulo and
  // extension, then computes the grid.
  void resolve_references() override;

  // The document upgrade steps of older documents. update_1(): the image's first older
  // rotation annotation becomes the extension's rotation angle, then the channels convert
  // their older annotations (up to the first channel that has none); true when a rotation
  // annotation was converted. A converted annotation goes with its AnnotationRef entry, so
  // a second run converts nothing. update_2(): every channel links the band made for its
  // dye. Failures pass through with the work done so far kept: JSON::Bad_Access "JSON path
  // '{}' not found." for a missing element or attribute, std::bad_variant_access for a
  // unit outside its table, std::invalid_argument or std::out_of_range ("stod", "stoi")
  // for number text (read in the C locale, whatever the process's locale).
  bool update_1();
  void update_2();
  // The namespace of the older rotation annotation.
  static constexpr auto legacy_rotation_name_space_text =
      extension_name_space("/ome/image/rotation");
  static constexpr const char* legacy_rotation_name_space_value =
      legacy_rotation_name_space_text.c_str();

  // ---- extension ----------------------------------------------------------------------
  // Getters give none (null) without extension and create nothing; setters make the
  // extension when it is missing (std::out_of_range for an enumerator without text).
  // The type reads "original" while the extension does not say; a stored text outside
  // its table, or a step that is no 32-bit integer, raises std::bad_variant_access.
  std::optional<Type> type() const;
  void set_type(Type type);
  // None when absent or not a date.
  std::optional<Time_Point> acquisition_end_date() const noexcept;
  // Writes the date as local time text with its offset, or removes it (without extension,
  // removing does nothing).
  void set_acquisition_end_date(std::optional<Time_Point> date);
  std::optional<Scan_Direction> scan_direction() const;
  void set_scan_direction(Scan_Direction direction);
  std::optional<Scan_Curve> scan_curve() const;
  void set_scan_curve(Scan_Curve curve);
  std::optional<int> frame_step() const;
  std::optional<int> line_step() const;
  std::optional<int> pixel_step() const;
  void set_frame_step(int step);
  void set_line_step(int step);
  void set_pixel_step(int step);
  // Null when absent or not text; valid while the text is not changed.
  const std::string* derivation_description() const;
  void set_derivation_description(std::string_view text);
  // Removes the text (making the extension when missing).
  void reset_derivation_description();
  // The images a derived image was made from; null without extension or list.
  const Array_of<Reference<const Image>>* source_images() const;
  const Array_of<Reference<const Image>>* parameter_images() const;
  // Appends an entry naming `image` (also when it is listed already).
  void add_source_image(const Image& image);
  void add_parameter_image(const Image& image);
  // Removes every entry; the list stays, empty. Nothing without extension or list.
  void clear_source_images();
  void clear_parameter_images();
  // Removes the first entry naming `image`; nothing when none does.
  void remove_source_image(const Image& image);
  void remove_parameter_image(const Image& image);
  // Appends an "ROIRef" entry naming and linked to `roi`; removes the first one naming it
  // (nothing when none does).
  void add(ROI& roi);
  void remove(const ROI& roi);

  // ---- stage positions, rotation and tile grid --------------------------------------
  // Positions and extents are in metres. The planes whose tile index (component 8) is i
  // form tile i; an image without tile modulo has one tile. The grid is recognised in the
  // image's own axes, into which the tile positions are rotated by minus the rotation
  // angle. Everything derived is kept in caches (copied with the image, never refreshed
  // when the document changes behind them).
  //
  // The stage position of each tile: the position of its first plane, z midway between
  // its first and last Z plane; NaN where a plane is missing. OME::Invalid_Data when the
  // image has more tiles than it holds planes (and more than a small grid has).
  const std::vector<QB::XYZ<double>>& positions_in_meters() const;
  // Of tile n; std::out_of_range when there is no tile n.
  QB::XYZ<double> position_in_meters(std::size_t n) const;
  // The centre of the tile grid in stage coordinates.
  QB::XYZ<double> position_in_meters() const;
  // Places one plane of a tile whose Z stack is centred on `position`: z is its Z index.
  void set_position_in_meters(Plane& plane, std::size_t z, const QB::XYZ<double>& position);
  // Places every plane of a one-tile image (OME::Invalid_Argument "Need positions per
  // tile." otherwise; "Need positions per plane." for several Z planes without z voxel
  // size) and recognises its grid anew.
  void set_position_in_meters(const QB::XYZ<double>& position);
  // One more entry of the modulo of `type` along T, its planes placed at `position`; the
  // increase of size(). A tile is added to the grid. Refused before anything changes when
  // the plane list does not hold one plane per address, when another axis carries that
  // type, or when T carries another type.
  std::size_t add_modulo_t(Image_Modulo_Type type, const QB::XYZ<double>& position);
  // Dates, plane times per time point and tile, exposure time, tile positions, rotation.
  Positions positions() const;
  // The extension's angle; 0 without extension or without a readable angle and unit.
  double rotation_angle_in_radians() const;
  double rotation_angle_in_degrees() const;
  // Write the angle (making the extension); the cached rotation() stays as it is.
  void set_rotation_angle_in_radians(double angle);
  void set_rotation_angle_in_degrees(double angle);
  // The rotation, computed once per image object.
  const Rotation& rotation() const;
  // The extent of one tile and of the whole tiled area.
  QB::XYZ<double> tile_shape_in_meters() const;
  QB::XYZ<double> shape_in_meters() const;
  // Brings the grid up to date from tile `first` on (0: anew). OME::Invalid_Data for an
  // image without tiles, for a tile whose grid index leaves 64 bits, and for tiles so
  // irregular that the uncovered part of one falls into more pieces than the grid keeps;
  // OME::Invalid_Argument for `first` beyond the tiles.
  void identify_tile_grid(std::size_t first) const;
  // The grid, recognised on first use: its step, the range of the rotated tile positions,
  // the grid place of every tile, the area covered as a short list of boxes, and for each
  // tile the boxes of it that no earlier tile covered, in the tile's own unit coordinates.
  QB::XYZ<double> tile_grid_step_in_meters() const;
  const QB::Box& tile_grid_range_in_meters() const;
  const std::vector<Grid_Index>& positions_in_tile_grid() const;
  const std::vector<QB::Box>& paraxial_region() const;
  const std::vector<std::vector<QB::Box>>& normalized_stencils() const;
  // The most pieces the uncovered part of one tile may fall into.
  static constexpr std::size_t max_stencil_pieces = 4096;

  // ---- pixel grid -------------------------------------------------------------------
  // The pixel type; std::bad_variant_access when "Type" is absent or not a known text.
  Data_Type data_type() const;
  // {X, Y, then the three other dimensions in storage order, each times its modulo size}.
  std::vector<std::size_t> storage_shape() const;
  // The number of samples.
  std::size_t size() const;
  // Sample strides: 1, X, then X * Y * plane stride of components 0 to 11.
  std::array<std::uint64_t, 14> stride() const;
  // {X, Y, Z count without modulo}.
  std::array<std::uint64_t, 3> tile_shape_in_voxels() const;
  // The component of a modulo type: type + 5; OME::Invalid_Argument "Unsupported modulo
  // type {}." for a value outside 1 to 6.
  static std::size_t dimension_at(Image_Modulo_Type type);
  // The steps that compute the grid. check_dimensions: the modulo components from the
  // modulo annotation's types. adjust_dimensions: the storage order from
  // "DimensionOrder" (absent: XYZCT; not a known text: std::bad_variant_access).
  // adjust_shape: the sizes from "SizeX" to "SizeT" and the modulo ranges (absent: 0;
  // not a non-negative integer below 2^64: std::bad_variant_access). adjust_stride: the
  // plane strides; OME::Invalid_Data when a size product leaves 64 bits, the grid then
  // unchanged.
  void check_dimensions();
  void adjust_dimensions();
  void adjust_shape();
  void adjust_stride();
  // Exactly one of the two data children, empty: "MetadataOnly" or "TiffData".
  void set_metadata_only();
  void set_TIFF_data();

  // ---- planes -----------------------------------------------------------------------
  // The plane at the address's list position; null when beyond the list.
  const Plane* plane(const ZCT_Tuple& address) const;
  Plane* plane(const ZCT_Tuple& address);
  // Every address from `begin` up to (not including) `end` in storage order; components
  // outside the storage order stay 0. The function must leave the address unchanged.
  void for_each_plane(const ZCT_Tuple& begin, const ZCT_Tuple& end,
                      const std::function<void(ZCT_Tuple&)>& f) const;
  void for_each_plane(const std::function<void(ZCT_Tuple&)>& f) const;
  // Every plane of the range (addresses within the grid), in storage order; planes that a
  // short plane list lacks are passed over. One walk along the list.
  void for_each_plane(const ZCT_Tuple& begin, const ZCT_Tuple& end,
                      const std::function<void(Plane&)>& f);
  void for_each_plane(const std::function<void(Plane&)>& f);
  // Creates the plane of the address at its list position. An address beyond the end of
  // the list is refused (OME::Invalid_Argument) before anything changes.
  Plane* insert_plane(const ZCT_Tuple& address);
  // One more time point with its planes; the increase of size(). Refused before anything
  // changes when the plane list does not hold one plane per address.
  std::uint64_t add_t();
  std::optional<Duration> first_plane_exposure_time() const;
  // Time of the plane at Z 0, C 0, time t and tile index `tile`, since the acquisition
  // start, or as an instant; none without that plane, its time or (start_t) the date.
  std::optional<Duration> delta_t(std::uint64_t t, std::uint64_t tile) const;
  std::optional<Time_Point> start_t(std::uint64_t t, std::uint64_t tile) const;
  void set_plane_exposure_time(std::optional<Duration> time);
  // The time of every plane of time point t and tile index `tile`.
  void set_delta_t(std::uint64_t t, std::uint64_t tile, std::optional<Duration> time);
  void set_start_t(std::uint64_t t, std::uint64_t tile, std::optional<Time_Point> when);
  // The first channel, appended when the image has none.
  Channel* provide_first_channel();

  // ---- physical sizes ---------------------------------------------------------------
  // In metres and seconds; NaN when absent, not a number, or in a unit without factor.
  double voxel_size_x_in_meters() const;
  double voxel_size_y_in_meters() const;
  double voxel_size_z_in_meters() const;
  double time_increment_in_seconds() const;
  // Write metres and seconds; a NaN or infinite value removes value and unit.
  void set_voxel_size_x_in_meters(double x);
  void set_voxel_size_y_in_meters(double y);
  void set_voxel_size_z_in_meters(double z);
  void set_time_increment_in_seconds(double seconds);
  // The three voxel sizes, read once and kept (the single-axis setters do not refresh it).
  QB::XYZ<double> voxel_shape_in_meters() const;
  void set_voxel_shape_in_meters(const QB::XYZ<double>& shape);
  // With NaN and infinite components as 0.
  QB::XYZ<double> finite_voxel_shape_in_meters() const;
  // The step of the lifetime modulo axis in seconds; NaN without one.
  double lifetime_increment_in_seconds() const;
  // OME::Invalid_Argument "No modulo of type lifetime." without a lifetime axis.
  void set_lifetime_increment_in_seconds(double seconds);

  // ---- new images -------------------------------------------------------------------
  // The record of this image (the grid and the caches, not the size attributes).
  Dimensions dimensions() const;

  // ---- members ----------------------------------------------------------------------
  Array_of<Channel>& channels() noexcept { return channels_; }
  const Array_of<Channel>& channels() const noexcept { return channels_; }
  Array_of<Plane>& planes() noexcept { return planes_; }
  const Array_of<Plane>& planes() const noexcept { return planes_; }
  Array_of<Reference<ROI>>& roi_references() noexcept { return roi_references_; }
  const Array_of<Reference<ROI>>& roi_references() const noexcept { return roi_references_; }
  One_of<Objective_Settings>& objective_settings() noexcept { return objective_settings_; }
  const One_of<Objective_Settings>& objective_settings() const noexcept {
    return objective_settings_;
  }
  const Abstract_References& annotation_references() const noexcept {
    return annotation_references_;
  }
  const Reference<Modulo>& modulo() const noexcept { return modulo_; }
  const Reference<Extension>& extension() const noexcept { return extension_; }

 protected:
  // The derived grid (in memory only).
  struct Grid {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    ZCT_Tuple size{};
    // The components of the third, fourth and fifth letter of "DimensionOrder" (d[0]
    // varies fastest) and their modulo components.
    std::array<std::size_t, 3> d{z_component, c_component, t_component};
    std::array<std::size_t, 3> m{3, 4, 5};
    // The modulo component of Z, C and T.
    std::array<std::size_t, 3> modulo_of{3, 4, 5};
    ZCT_Tuple stride{};
    // The number of plane addresses.
    std::uint64_t planes = 0;
  };

  // The plane strides and the plane count of `grid` from its sizes and storage order;
  // OME::Invalid_Data when a product leaves 64 bits.
  static void compute_strides(Grid& grid);

  // The plane position of an address; none when it leaves 64 bits.
  std::optional<std::uint64_t> plane_index(const ZCT_Tuple& address) const noexcept;
  // Calls f(address) for the addresses of the range in storage order while f returns true.
  template <class F>
  void visit_addresses(const ZCT_Tuple& begin, const ZCT_Tuple& end, F&& f) const;
  // The planes of the range (clamped to the grid), one forward walk along the list; f
  // takes the plane, or the plane and its address.
  template <class F>
  void visit_planes(const ZCT_Tuple& begin, const ZCT_Tuple& end, F&& f);
  // The planes at the addresses, found in one walk along the list; null where the list
  // has none.
  std::vector<const Plane*> planes_at(const std::vector<ZCT_Tuple>& addresses) const;
  // The plane at list position `index` (below the count), walked to from the nearer end.
  Array_of<Plane>::iterator plane_at(std::uint64_t index);
  Array_of<Plane>::const_iterator plane_at(std::uint64_t index) const;
  // Writes a size attribute as an unsigned number (2^63 or more: std::bad_variant_access).
  static void write_size(Document<long long>& size, std::uint64_t value);
  // OME::Invalid_Data unless `count` entries of a grid (per tile, or per time point and
  // tile) stay within what the document holds: its planes, or a small grid without them.
  void check_entries(std::uint64_t count, const char* what) const;
  // The number of tiles.
  std::uint64_t tile_count() const noexcept { return grid_.size[tile_component]; }
  // The new-image constructor's branches: dates and objective settings, then, after the
  // grid is made, the checks, the planes and the rotation.
  void take_dates(const Positions* positions, const Image* pattern);
  void make_planes(const Positions* positions, const Image* pattern);
  // Processes the tiles from `first` on, each from the state the tiles before it left:
  // their footprints have extent `shape`, `t` is the comparisons' tolerance and `r` the
  // rotation into the image axes.
  void extend_tile_grid(std::size_t first, const std::vector<QB::XYZ<double>>& positions,
                        const QB::XYZ<double>& shape, double t, const Rotation& r) const;

  Document<std::string> name_;
  Text_Child acquisition_date_;
  Text_Child description_;
  One_of<Reference<Instrument>> instrument_reference_;
  One_of<Objective_Settings> objective_settings_;
  One_of<Element<Object_of_Documents>> pixels_;
  ID_of<Pixels> pixels_id_;
  Document<std::string, JSON::Enum<Dimension_Order>> dimension_order_;
  Document<std::string, JSON::Enum<Data_Type>> type_;
  Document<long long> significant_bits_;
  Document<JSON::Boolean> interleaved_;
  Document<JSON::Boolean> big_endian_;
  Document<long long> size_x_;
  Document<long long> size_y_;
  Document<long long> size_z_;
  Document<long long> size_c_;
  Document<long long> size_t_;
  Quantity_Attributes<Length, JSON::Number, Length::micrometer> physical_size_x_;
  Quantity_Attributes<Length, JSON::Number, Length::micrometer> physical_size_y_;
  Quantity_Attributes<Length, JSON::Number, Length::micrometer> physical_size_z_;
  Quantity_Attributes<Time, JSON::Number, Time::second> time_increment_;
  One_of<Raw_Element> tiff_data_;
  One_of<Raw_Element> metadata_only_;
  Array_of<Channel> channels_;
  Array_of<Plane> planes_;
  Array_of<Reference<ROI>> roi_references_;
  Abstract_References annotation_references_;
  Reference<Modulo> modulo_;
  Reference<Extension> extension_;

  Grid grid_;
  mutable std::optional<QB::XYZ<double>> voxel_shape_;

  // The caches of the stage geometry and the tile grid (in memory only).
  struct Tile_Grid {
    std::vector<QB::XYZ<double>> positions;  // per tile; empty: not read yet
    std::optional<Rotation> rotation;
    std::optional<QB::XYZ<double>> step;
    std::optional<QB::Box> range;
    QB::XYZ<double> origin{};
    std::vector<Grid_Index> indices;
    std::vector<QB::Box> region;
    std::vector<std::vector<QB::Box>> stencils;
  };
  mutable Tile_Grid tiles_;
};

// The published dimension-modulo annotation: in its "Value", one "Modulo" element with up
// to three axes "ModuloAlongZ", "ModuloAlongC", "ModuloAlongT", each with "Type",
// "TypeDescription", "Start", "Step" (1 when absent), "End" and "Unit". An axis exists
// when its "Type", "Start" and "End" are present. The axes are found by type through two
// tables made when the view is built and changed only by the range setters.
class Image::Modulo : public Annotation {
 public:
  using Type = Image_Modulo_Type;
  // One axis: the number of entries (0 asks the range setters to remove the axis), the
  // first value, the step and the unit text (null: none).
  struct Range {
    std::size_t size = 0;
    double start = 0;
    double step = 1;
    JSON::Value unit;
  };

  static constexpr const char* name_space_value = "openmicroscopy.org/omero/dimension/modulo";
  static constexpr const char* additions_name_space =
      "http://www.openmicroscopy.org/Schemas/Additions/2011-09";

  // Binds the annotation at `where` (a new item when empty), writes both namespaces and
  // registers every axis. An axis whose step is 0, whose end lies on the wrong side of its
  // start, or whose entry count is not a number below 2^64 raises OME::Invalid_Data
  // "Invalid step modulo Z." (C, T); a "Type" not in the table or a bound that is no
  // number raises std::bad_variant_access.
  Modulo(List_Document& list, Position where);
  ~Modulo() override;

  bool has_z() const { return has(along_z_); }
  bool has_c() const { return has(along_c_); }
  bool has_t() const { return has(along_t_); }
  // The axis's type; none when the axis does not exist.
  std::optional<Type> type_z() const { return type_of(along_z_); }
  std::optional<Type> type_c() const { return type_of(along_c_); }
  std::optional<Type> type_t() const { return type_of(along_t_); }
  // The axis as a range; none when it does not exist. A step that does not lead from start
  // to end in a count below 2^64 raises OME::Invalid_Data "Invalid step modulo Z." (C, T).
  std::optional<Range> range_z() const { return range_of(along_z_, 'Z'); }
  std::optional<Range> range_c() const { return range_of(along_c_, 'C'); }
  std::optional<Range> range_t() const { return range_of(along_t_, 'T'); }
  // The axis registered under `type`; none when no axis is.
  std::optional<Range> range(Type type) const;
  // "End" := start + (size - 1) * step.
  void set_end_z(const Range& r) { set_end(along_z_, r); }
  void set_end_c(const Range& r) { set_end(along_c_, r); }
  void set_end_t(const Range& r) { set_end(along_t_, r); }
  // Writes type, start, step, end and (when not null) unit, and registers the axis under
  // `type`; a size of 0 removes the axis and the type's registration.
  void set_range_z(Type type, const Range& r);
  void set_range_c(Type type, const Range& r);
  void set_range_t(Type type, const Range& r);
  // The setter registered under `type`; OME::Invalid_Argument "No modulo of type {}."
  // without one.
  void set_range(Type type, const Range& r);
  // A new axis with two entries, or one entry more on an axis of that type (another type:
  // OME::Invalid_Argument "Modulo along Z already has type {}.").
  void add_z(Type type) { add(along_z_, type, 'Z', &Modulo::set_range_z); }
  void add_c(Type type) { add(along_c_, type, 'C', &Modulo::set_range_c); }
  void add_t(Type type) { add(along_t_, type, 'T', &Modulo::set_range_t); }

 private:
  class Axis : public Element<Object_of_Documents> {
   public:
    Axis(List_Document& list, Position where);

    Document<std::string, JSON::Enum<Type>> type;
    Document<std::string> type_description;
    Document<JSON::Number> start;
    Document<JSON::Number, JSON::Default<1>> step;
    Document<JSON::Number> end;
    Document<std::string> unit;
  };
  using Range_Getter = std::optional<Range> (Modulo::*)() const;
  using Range_Setter = void (Modulo::*)(Type, const Range&);

  static bool has(const Axis& axis);
  static std::optional<Type> type_of(const Axis& axis);
  static std::optional<Range> range_of(const Axis& axis, char letter);
  static void set_end(Axis& axis, const Range& r);
  void set_range_of(One_of<Axis>& axis, Type type, const Range& r, Range_Getter getter,
                    Range_Setter setter);
  void add(One_of<Axis>& axis, Type type, char letter, Range_Setter setter);

  One_of<Element<Object_of_Documents>> modulo_;
  Document<std::string> modulo_name_space_;
  One_of<Axis> along_z_;
  One_of<Axis> along_c_;
  One_of<Axis> along_t_;
  std::map<Type, Range_Getter> ranges_;
  std::map<Type, Range_Setter> setters_;
};

// The image extension annotation: whether the image was acquired or derived, when the
// acquisition ended, the rotation of the scan, the pixel, line and frame steps, the scan
// curve and direction, and how a derived image was made from which images.
class Image::Extension : public Extension_Annotation {
 public:
  static constexpr auto name_space_text = extension_name_space("/ome/image/extension");
  static constexpr const char* name_space_value = name_space_text.c_str();

  Extension(List_Document& list, Position where);
  ~Extension() override;

  // The stored angle with its unit; 0 rad without a readable angle or a unit of the table.
  Quantity<Angle> rotation_angle() const;
  // Writes "angle" and "angle_unit"; NaN and the infinities raise std::bad_variant_access,
  // a unit without text std::out_of_range, either before anything is written.
  void set_rotation_angle(Quantity<Angle> angle);

  // Links every "source_image" reference, then every "parameter_images" reference.
  void resolve_references() override;

  // Attributes and children of "extension", in their order. The implicit copy is the
  // extension's copy; "type" is copied as stored, so an absent one stays absent.
  Document<std::string, JSON::Enum<Type>, JSON::Default<Type::original>> type;
  Text_Child acquisition_end_date;
  Quantity_Attributes<Angle> angle;
  Document<long long> frame_step;
  Document<long long> line_step;
  Document<long long> pixel_step;
  Document<std::string, JSON::Enum<Scan_Curve>> scan_curve;
  Document<std::string, JSON::Enum<Scan_Direction>> scan_direction;
  Text_Child derivation_description;
  Array_of<Reference<const Image>> source_images;
  Array_of<Reference<const Image>> parameter_images;
};

// An image's times and stage positions in one record, from which new images are made.
struct Image::Positions {
  std::optional<Time_Point> acquisition_date;
  std::optional<Time_Point> acquisition_end_date;
  // The time of each plane since the acquisition start, per time point, then per tile.
  std::vector<std::vector<std::optional<Duration>>> delta_t;
  // The exposure time of every plane.
  std::optional<Duration> exposure_time;
  // The stage position of each tile.
  std::vector<QB::XYZ<double>> positions_in_meters;
  double rotation_angle_in_radians = 0;
};

struct Image::Dimensions {
  Data_Type data_type = Data_Type::bit;
  Dimension_Order dimension_order = Dimension_Order::XYZCT;
  std::uint64_t x = 1;
  std::uint64_t y = 1;
  // Without modulo: "SizeZ" is z * modulo_z, and so on.
  std::uint64_t z = 1;
  std::uint64_t c = 1;
  std::uint64_t t = 1;
  // Entries of the modulo along Z, C, T; 1: no modulo there.
  std::uint64_t modulo_z = 1;
  std::uint64_t modulo_c = 1;
  std::uint64_t modulo_t = 1;
  // NaN: undefined.
  QB::XYZ<double> voxel_shape_in_meters{std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::quiet_NaN()};
  double time_increment_in_seconds = std::numeric_limits<double>::quiet_NaN();
  // 0 (no enumerator) for an axis without modulo.
  Image_Modulo_Type modulo_type_z{};
  Image_Modulo_Type modulo_type_c{};
  Image_Modulo_Type modulo_type_t{};
  double modulo_step_z = 1.0;
  double modulo_step_c = 1.0;
  double modulo_step_t = 1.0;
  JSON::Value modulo_unit_z;
  JSON::Value modulo_unit_c;
  JSON::Value modulo_unit_t;
};

// Equal types, order and sizes; voxel shapes, time increments and modulo steps equal
// within the default tolerance (NaN equal to NaN); equal modulo types and units.
bool operator==(const Image::Dimensions& a, const Image::Dimensions& b);

// ---- template definitions ------------------------------------------------------------

template <class F>
void Image::visit_addresses(const ZCT_Tuple& begin, const ZCT_Tuple& end, F&& f) const {
  // Outermost first: d3, m3, d2, m2, d1, m1.
  const std::size_t order[6] = {grid_.d[2], grid_.m[2], grid_.d[1],
                                grid_.m[1], grid_.d[0], grid_.m[0]};
  // A range that is empty along one component is empty.
  for (std::size_t k : order)
    if (begin[k] >= end[k]) return;
  ZCT_Tuple address{};
  auto level = [&](auto& self, std::size_t depth) -> bool {
    if (depth == 6) return f(address);
    const std::size_t k = order[depth];
    for (address[k] = begin[k]; address[k] < end[k];) {
      if (!self(self, depth + 1)) return false;
      // A component that an inner loop shares has run to its end already.
      if (address[k] >= end[k]) break;
      ++address[k];
    }
    return true;
  };
  level(level, 0);
}

template <class F>
void Image::visit_planes(const ZCT_Tuple& begin, const ZCT_Tuple& end, F&& f) {
  // Addresses beyond the grid name no plane of their own.
  ZCT_Tuple within;
  for (std::size_t k = 0; k < 12; ++k) within[k] = std::min(end[k], grid_.size[k]);
  const std::uint64_t count = planes_.size();
  auto at = planes_.begin();
  std::uint64_t position = 0;
  // In storage order the positions only grow: one walk along the list, which ends at the
  // first address that a short list lacks.
  visit_addresses(begin, within, [&](ZCT_Tuple& address) {
    const auto index = plane_index(address);
    if (!index || *index >= count) return false;
    for (; position < *index; ++position) ++at;
    for (; position > *index; --position) --at;
    if constexpr (std::is_invocable_v<F&, Plane&, const ZCT_Tuple&>)
      f(*at, std::as_const(address));
    else
      f(*at);
    return true;
  });
}

}  // namespace OME
