/*
 * Keeps an image's JSON attributes and its in-memory pixel grid in step, and answers questions
 * about planes, strides and times from that grid. Sizes, letter order and modulo axes reach the
 * grid through check_dimensions, adjust_dimensions, adjust_shape and adjust_stride, in this order,
 * since each step uses what an earlier one stored. An address then becomes a list position in
 * plane_index, and the plane list is walked to that position, so work on many planes goes through
 * one shared walk instead of repeated lookups. compute_strides is given a copy of the grid, which
 * replaces the old one after the overflow checks have passed. A new image writes its attributes
 * first, derives the grid from them and creates its planes last.
 */
#include "VelkIo/ome/image.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "VelkIo/ome/not_given.hpp"
#include "VelkIo/ome/root.hpp"

using OME::Image_Data_Type;
using OME::Image_Dimension_Order;
using OME::Image_Modulo_Type;

const JSON::String_Table<Image_Data_Type>& JSON::String_Cast<Image_Data_Type, 0>::map() {
  using D = Image_Data_Type;
  // The table is built on the first call and shared by later ones. The texts differ from the
  // enumerators where C++ forces it: float_ and double_ carry an underscore because the bare words
  // are keywords, and "double-complex" has a hyphen that no identifier may contain.
  static const Table table{
      {D::bit, "bit"},         {D::int8, "int8"},       {D::int16, "int16"},
      {D::int32, "int32"},     {D::uint8, "uint8"},     {D::uint16, "uint16"},
      {D::uint32, "uint32"},   {D::float_, "float"},    {D::double_, "double"},
      {D::complex, "complex"}, {D::double_complex, "double-complex"},
  };
  return table;
}

const JSON::String_Table<Image_Dimension_Order>&
JSON::String_Cast<Image_Dimension_Order, 0>::map() {
  using O = Image_Dimension_Order;
  static const Table table{{O::XYZCT, "XYZCT"}, {O::XYZTC, "XYZTC"}, {O::XYCTZ, "XYCTZ"},
                           {O::XYCZT, "XYCZT"}, {O::XYTCZ, "XYTCZ"}, {O::XYTZC, "XYTZC"}};
  return table;
}

const JSON::String_Table<Image_Modulo_Type>& JSON::String_Cast<Image_Modulo_Type, 0>::map() {
  using M = Image_Modulo_Type;
  static const Table table{{M::angle, "angle"},       {M::phase, "phase"},
                           {M::tile, "tile"},         {M::lifetime, "lifetime"},
                           {M::lambda, "lambda"},     {M::other, "other"}};
  return table;
}

namespace OME {

namespace {

using detail::k_nan;

// A size attribute's value: a non-negative integer below 2^64, else std::bad_variant_access.
std::uint64_t _s_size_of(const JSON::Value& value) {
  const auto* number = std::get_if<JSON::Number>(&value);
  if (!number) throw std::bad_variant_access();
  if (const double* d = std::get_if<double>(number)) {
    // These tests come before the cast because converting a double outside the target's range is
    // undefined. The limit 2^64 is exact as a double, whereas the largest 64-bit integer would
    // round up to it. So 512.0 gives 512, while 2.5, -1.0 and NaN throw.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < 0 || *d >= 0x1p64)
      throw std::bad_variant_access();
    return static_cast<std::uint64_t>(*d);
  }
  if (const long long* i = std::get_if<long long>(number)) {
    if (*i < 0) throw std::bad_variant_access();
    return static_cast<std::uint64_t>(*i);
  }
  // The two signed forms are handled above; std::get itself throws std::bad_variant_access if the
  // number holds some other alternative.
  return std::get<unsigned long long>(*number);
}

// a * b, or none when it leaves 64 bits.
std::optional<std::uint64_t> _s_product(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

// Being noreturn lets callers dereference an optional product right after the test that calls
// this.
[[noreturn]] void _s_overflow() { throw Invalid_Data("Image size overflows 64 bits."); }

}  // namespace

// ---- objective settings -------------------------------------------------------------

Objective_Settings::Objective_Settings(List_Document& list, Position where)
    : Reference<const Objective>(list, where),
      correction_collar(*this, "CorrectionCollar"),
      medium(*this, "Medium"),
      refractive_index(*this, "RefractiveIndex") {}

Objective_Settings::~Objective_Settings() = default;

// ---- binding --------------------------------------------------------------------------

Image::Image(List_Document& list, Position where)
    : Element_with_ID<Image>(list, where),
      name_(*this, "Name"),
      acquisition_date_(content, "AcquisitionDate"),
      description_(content, "Description"),
      instrument_reference_(content, "InstrumentRef"),
      objective_settings_(content, "ObjectiveSettings"),
      pixels_(content, "Pixels"),
      pixels_id_(pixels_, "ID", true),
      dimension_order_(pixels_, "DimensionOrder"),
      type_(pixels_, "Type"),
      significant_bits_(pixels_, "SignificantBits"),
      interleaved_(pixels_, "Interleaved"),
      big_endian_(pixels_, "BigEndian"),
      size_x_(pixels_, "SizeX"),
      size_y_(pixels_, "SizeY"),
      size_z_(pixels_, "SizeZ"),
      size_c_(pixels_, "SizeC"),
      size_t_(pixels_, "SizeT"),
      physical_size_x_(pixels_, "PhysicalSizeX", "PhysicalSizeXUnit"),
      physical_size_y_(pixels_, "PhysicalSizeY", "PhysicalSizeYUnit"),
      physical_size_z_(pixels_, "PhysicalSizeZ", "PhysicalSizeZUnit"),
      time_increment_(pixels_, "TimeIncrement", "TimeIncrementUnit"),
      tiff_data_(pixels_.content, "TiffData"),
      metadata_only_(pixels_.content, "MetadataOnly"),
      channels_(pixels_.content, "Channel"),
      planes_(pixels_.content, "Plane"),
      roi_references_(content, "ROIRef"),
      annotation_references_(content, "AnnotationRef"),
      modulo_(annotation_references_),
      extension_(annotation_references_) {
  // Pixel data live in the container file beside the document, never in TIFF pages.
  if (!big_endian_.has_value()) {
    // The missing attribute marks pixels that were not set up yet. Writing it means that a later
    // binding of the same element skips this branch and leaves the data child it finds in place.
    big_endian_.write(false);
    set_metadata_only();
  }
}

Image::~Image() = default;

// ---- element --------------------------------------------------------------------------

std::optional<Image::Time_Point> Image::acquisition_date() const noexcept {
  try {
    // The function is noexcept, so an exception leaving it would end the program. start_t and
    // set_start_t thereby treat an unreadable date like an absent one.
    return acquisition_date_.read_time();
  } catch (...) {  // a date beyond what the clock holds
    return std::nullopt;
  }
}

void Image::set_acquisition_date(std::optional<Time_Point> date) {
  if (date)
    acquisition_date_.write_time(*date);
  else
    acquisition_date_.reset();
}

void Image::set_objective(const JSON::Value& objective_id) {
  // The lookup comes first because it may throw; settings are touched only once the objective is
  // known.
  const Objective& objective = root().find_objective(objective_id);
  Objective_Settings& settings = objective_settings_.child();
  settings.assign(objective);
  // Without an immersion, or with one that has no known index, no refractive index is written
  // here.
  if (const auto immersion = objective.immersion())
    if (const auto index = Objective::refractive_index(*immersion))
      settings.refractive_index.write(*index);
}

const Channel* Image::channel(std::size_t index) const {
  // Casting const away is allowed because the other overload changes nothing; it only walks the
  // list.
  return const_cast<Image&>(*this).channel(index);
}

Channel* Image::channel(std::size_t index) {
  const std::size_t n = channels_.size();
  if (index >= n) return nullptr;
  // Walks from the nearer end. With 10 channels, index 3 takes three steps from the front and
  // index 8 takes two steps back from the end.
  auto it = index <= n / 2 ? std::next(channels_.begin(), static_cast<std::ptrdiff_t>(index))
                           : std::prev(channels_.end(), static_cast<std::ptrdiff_t>(n - index));
  return &*it;
}

void Image::reset_ID() {
  id.reset();
  pixels_id_.reset();
  for (auto& channel : channels_) channel.reset_ID();
}

void Image::resolve_references() {
  instrument_reference_.child().resolve_references();
  objective_settings_.child().resolve_references();
  for (auto& channel : channels_) channel.resolve_references();
  roi_references_.resolve_references();
  modulo_.resolve_references();
  extension_.resolve_references();
  // The modulo annotation must be linked by now, since check_dimensions and adjust_shape read it
  // through its referent. An exception in one of the four steps leaves the links made above in
  // place.
  check_dimensions();
  adjust_dimensions();
  adjust_shape();
  adjust_stride();
}

// ---- pixel grid -----------------------------------------------------------------------

Image::Data_Type Image::data_type() const {
  // An absent type raises the same exception as an unknown text, so callers have one case to
  // handle.
  const JSON::Value* stored = type_.value();
  if (!stored) throw std::bad_variant_access();
  return stored->get<Data_Type>();
}

std::vector<std::size_t> Image::storage_shape() const {
  const Grid& g = grid_;
  std::vector<std::size_t> shape{g.x, g.y};
  // Plain multiplication is enough on a grid that passed compute_strides, which forms the same
  // three products and throws on overflow. With order XYZCT, 10 Z planes, 2 channels and 5 time
  // points of 4 tiles, the entries after X and Y are 10, 2 and 20.
  for (std::size_t i = 0; i < 3; ++i) shape.push_back(g.size[g.d[i]] * g.size[g.m[i]]);
  return shape;
}

// Zero until the grid is computed, because its sizes start at 0. compute_strides has checked this
// product too.
std::size_t Image::size() const { return grid_.x * grid_.y * grid_.planes; }

std::array<std::uint64_t, 14> Image::stride() const {
  std::array<std::uint64_t, 14> result{1, grid_.x};
  const std::uint64_t plane = grid_.x * grid_.y;
  // Turns strides counted in planes into strides counted in samples. For 512 by 256 pixels, order
  // XYZCT and 10 Z planes without modulo, Z gets 131072 and C gets 1310720. A component outside
  // the storage order keeps stride 0.
  for (std::size_t k = 0; k < 12; ++k) result[k + 2] = plane * grid_.stride[k];
  return result;
}

std::array<std::uint64_t, 3> Image::tile_shape_in_voxels() const {
  return {grid_.x, grid_.y, grid_.size[z_component]};
}

std::size_t Image::dimension_at(Image_Modulo_Type type) {
  // The number is tested as an integer because an enum variable can hold a value without
  // enumerator, such as the 0 that Dimensions uses for no modulo. Tile is 3 and gives 8, which is
  // tile_component; the largest type gives 11, the last component.
  const auto n = static_cast<unsigned>(type);
  if (n < 1 || n > 6) throw Invalid_Argument("Unsupported modulo type {}.", n);
  return n + 5;
}

void Image::check_dimensions() {
  const Modulo* modulo = modulo_.referent();
  if (!modulo) return;
  const std::optional<Image_Modulo_Type> types[3] = {modulo->type_z(), modulo->type_c(),
                                                     modulo->type_t()};
  // An axis without a type keeps the component it has, which in a fresh grid is 3, 4 or 5 for Z, C
  // and T.
  for (std::size_t axis = 0; axis < 3; ++axis)
    if (types[axis]) grid_.modulo_of[axis] = dimension_at(*types[axis]);
}

void Image::adjust_dimensions() {
  // The components of the third, fourth and fifth letter, by order.
  static constexpr std::array<std::array<std::size_t, 3>, 6> orders{{
      {z_component, c_component, t_component},  // XYZCT
      {z_component, t_component, c_component},  // XYZTC
      {c_component, t_component, z_component},  // XYCTZ
      {c_component, z_component, t_component},  // XYCZT
      {t_component, c_component, z_component},  // XYTCZ
      {t_component, z_component, c_component},  // XYTZC
  }};
  Dimension_Order order = Dimension_Order::XYZCT;
  if (const JSON::Value* stored = dimension_order_.value()) order = stored->get<Dimension_Order>();
  // The enumerator's value is the row number, so the rows above must stay in the order in which
  // Image_Dimension_Order declares its values.
  grid_.d = orders[static_cast<std::size_t>(order)];
  // Needs modulo_of to be final. For XYCZT with tiles along T, d is {1, 0, 2} and modulo_of is {3,
  // 4, 8}, so m becomes {4, 3, 8}.
  for (std::size_t i = 0; i < 3; ++i) grid_.m[i] = grid_.modulo_of[grid_.d[i]];
}

void Image::adjust_shape() {
  auto read = [](const Document<long long>& size) -> std::uint64_t {
    const JSON::Value* stored = size.value();
    return stored ? _s_size_of(*stored) : 0;
  };
  // Works on a copy, so a size or range that throws while being read leaves the old grid whole.
  Grid g = grid_;
  g.x = read(size_x_);
  g.y = read(size_y_);
  g.size[z_component] = read(size_z_);
  g.size[c_component] = read(size_c_);
  g.size[t_component] = read(size_t_);
  // Clears the modulo sizes of an earlier computation; a component that no range fills below must
  // count as one entry, not zero.
  std::fill(g.size.begin() + 3, g.size.end(), 1);
  if (const Modulo* modulo = modulo_.referent()) {
    const std::optional<Modulo::Range> ranges[3] = {modulo->range_z(), modulo->range_c(),
                                                    modulo->range_t()};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (!ranges[axis]) continue;
      // The size attribute counts all entries along the axis, modulo included. A "SizeT" of 20
      // with a tile range of 4 becomes 4 in component 8 and 5 in component 2.
      g.size[g.modulo_of[axis]] = ranges[axis]->size;
      g.size[axis] /= ranges[axis]->size;
    }
  }
  grid_ = g;
}

void Image::compute_strides(Grid& g) {
  // Stride 0 marks a component outside the storage order; plane_index skips it on that sign.
  g.stride.fill(0);
  // Every product that a reader of the grid forms must stay within 64 bits.
  const auto plane = _s_product(g.x, g.y);
  if (!plane) _s_overflow();
  // Checked apart from the running product below: a size of 0 makes that product 0 from there on
  // and would hide an overflow in another axis, which storage_shape would still multiply out.
  for (std::size_t i = 0; i < 3; ++i)
    if (!_s_product(g.size[g.d[i]], g.size[g.m[i]])) _s_overflow();
  std::uint64_t s = 1;
  // From fastest to slowest, each modulo component just before its axis. With XYZCT, 10 Z planes,
  // 2 channels and 5 time points of 4 tiles, the strides are 1 for Z, 10 for C, 20 for tile and 80
  // for T, and the plane count is 400.
  const std::size_t order[6] = {g.m[0], g.d[0], g.m[1], g.d[1], g.m[2], g.d[2]};
  for (std::size_t k : order) {
    g.stride[k] = s;
    const auto next = _s_product(s, g.size[k]);
    // The second product covers what stride() and size() compute later without checks of their
    // own.
    if (!next || !_s_product(*plane, *next)) _s_overflow();
    s = *next;
  }
  g.planes = s;
}

void Image::adjust_stride() {
  // compute_strides fills its argument as it goes and may throw halfway, so it gets a copy and
  // never leaves half-made strides in the image.
  Grid g = grid_;
  compute_strides(g);
  grid_ = g;
}

void Image::set_metadata_only() {
  tiff_data_.reset();
  metadata_only_.child().set(JSON::Value(JSON::Object()), false);
}

void Image::set_TIFF_data() {
  tiff_data_.child().set(JSON::Value(JSON::Object()), false);
  metadata_only_.reset();
}

// ---- planes ---------------------------------------------------------------------------

std::optional<std::uint64_t> Image::plane_index(const ZCT_Tuple& address) const noexcept {
  std::uint64_t index = 0;
  for (std::size_t k = 0; k < 12; ++k) {
    // Components outside the storage order do not count, whatever the address says. With strides
    // of 1 for Z, 10 for C, 20 for tile and 80 for T, the address Z 2, C 1, tile 1, T 3 gives 2 +
    // 10 + 20 + 240 = 272. Components are not compared with their sizes here.
    if (grid_.stride[k] == 0 || address[k] == 0) continue;
    const auto term = _s_product(address[k], grid_.stride[k]);
    // On overflow the builtin has already stored a wrapped sum in index, which is dropped by
    // returning none.
    if (!term || __builtin_add_overflow(index, *term, &index)) return std::nullopt;
  }
  return index;
}

Array_of<Plane>::iterator Image::plane_at(std::uint64_t index) {
  const std::uint64_t n = planes_.size();
  // The index may equal the count, which gives end(). In a list of 400, position 390 is reached by
  // ten steps back from the end instead of 390 forward.
  return index <= n / 2 ? std::next(planes_.begin(), static_cast<std::ptrdiff_t>(index))
                        : std::prev(planes_.end(), static_cast<std::ptrdiff_t>(n - index));
}

Array_of<Plane>::const_iterator Image::plane_at(std::uint64_t index) const {
  const std::uint64_t n = planes_.size();
  return index <= n / 2 ? std::next(planes_.begin(), static_cast<std::ptrdiff_t>(index))
                        : std::prev(planes_.end(), static_cast<std::ptrdiff_t>(n - index));
}

const Plane* Image::plane(const ZCT_Tuple& address) const {
  const auto index = plane_index(address);
  // A list may be shorter than the grid, so the position is compared with the list's own length.
  // Each call walks the list anew; loops over many planes should use for_each_plane instead.
  if (!index || *index >= planes_.size()) return nullptr;
  return &*plane_at(*index);
}

Plane* Image::plane(const ZCT_Tuple& address) {
  // Both casts are sound because this object is not const; the lookup is written once, in the
  // const overload.
  return const_cast<Plane*>(static_cast<const Image&>(*this).plane(address));
}

void Image::for_each_plane(const ZCT_Tuple& begin, const ZCT_Tuple& end,
                           const std::function<void(ZCT_Tuple&)>& f) const {
  // visit_addresses goes on only while its function returns true, so the wrapper answers true to
  // cover the whole range.
  visit_addresses(begin, end, [&f](ZCT_Tuple& address) {
    f(address);
    return true;
  });
}

void Image::for_each_plane(const std::function<void(ZCT_Tuple&)>& f) const {
  // From all zeros to the sizes is the full grid; a size of 0 in the storage order makes the range
  // empty and f is not called.
  for_each_plane(ZCT_Tuple{}, grid_.size, f);
}

void Image::for_each_plane(const ZCT_Tuple& begin, const ZCT_Tuple& end,
                           const std::function<void(Plane&)>& f) {
  visit_planes(begin, end, f);
}

void Image::for_each_plane(const std::function<void(Plane&)>& f) {
  visit_planes(ZCT_Tuple{}, grid_.size, f);
}

Plane* Image::insert_plane(const ZCT_Tuple& address) {
  const std::uint64_t count = planes_.size();
  const auto index = plane_index(address);
  // A position equal to the count is allowed and appends. Filling an image in storage order
  // therefore works from an empty list, while a gap is refused.
  if (!index || *index > count)
    throw Invalid_Argument("Cannot insert a plane beyond the {} planes of the image.", count);
  // The OME indices: the modulo index varies fastest within each.
  std::uint64_t indices[3];
  // Both parts of an axis are folded into one index: time point 3 and tile 1 of 4 give 3 * 4 + 1 =
  // 13. Results of 2^63 or more are refused, and since this comes before the insertion, a refusal
  // leaves the list as it was.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::size_t m = grid_.modulo_of[axis];
    const auto scaled = _s_product(address[axis], grid_.size[m]);
    if (!scaled || __builtin_add_overflow(*scaled, address[m], &indices[axis]) ||
        indices[axis] >= (1ULL << 63))
      throw std::bad_variant_access();
  }
  // The new plane goes in front of this iterator, and the planes from there on move up by one
  // position.
  auto before = *index == count ? planes_.end() : plane_at(*index);
  // Plane takes its indices in the order Z, T, C.
  return &*planes_.emplace(before, indices[z_component], indices[t_component],
                           indices[c_component]);
}

void Image::write_size(Document<long long>& size, std::uint64_t value) {
  size.set(JSON::Value(value), false);
}

std::uint64_t Image::add_t() {
  // The insertion positions used below assume that the list is complete; with planes missing, the
  // new ones would land at the wrong places.
  if (planes_.size() != grid_.planes)
    throw Invalid_Argument("The image has {} planes where its sizes give {}.", planes_.size(),
                           grid_.planes);
  const std::uint64_t before = size();
  Grid g = grid_;
  const std::uint64_t n = g.size[t_component];
  if (n == std::numeric_limits<std::uint64_t>::max()) _s_overflow();
  g.size[t_component] = n + 1;
  // From here to the write, the larger grid exists only in g, so an overflow leaves both the
  // attribute and the grid unchanged.
  compute_strides(g);
  // "SizeT" counts modulo entries as well: going from 5 to 6 time points with 4 tiles writes 24.
  const auto size_t_value = _s_product(n + 1, g.size[g.modulo_of[t_component]]);
  if (!size_t_value) throw std::bad_variant_access();
  write_size(size_t_, *size_t_value);
  grid_ = g;
  // Starting T at the old count limits the range to the new time point, with every other component
  // running from 0 to its size.
  ZCT_Tuple begin{};
  begin[t_component] = n;
  // The planes are inserted in storage order under the new strides, so each finds its predecessors
  // in place even when T is not the slowest axis. With XYTZC, one channel, 2 Z planes and T
  // growing from 2 to 3, the new planes go to positions 2 and 5.
  for_each_plane(begin, grid_.size, [this](ZCT_Tuple& address) { insert_plane(address); });
  return size() - before;
}

std::optional<Image::Duration> Image::first_plane_exposure_time() const {
  if (planes_.empty()) return std::nullopt;
  return planes_.front().exposure_time();
}

std::optional<Image::Duration> Image::delta_t(std::uint64_t t, std::uint64_t tile) const {
  // Z and C stay 0, so the first plane of the first channel stands for the whole time point and
  // tile.
  ZCT_Tuple address{};
  address[t_component] = t;
  address[tile_component] = tile;
  const Plane* found = plane(address);
  return found ? found->delta_t() : std::nullopt;
}

std::optional<Image::Time_Point> Image::start_t(std::uint64_t t, std::uint64_t tile) const {
  const auto d = delta_t(t, tile);
  const auto a = acquisition_date();
  if (!d || !a) return std::nullopt;
  // Cuts to whole nanoseconds, the unit of the sum below: 1.5 s becomes 1500000000.
  const double nanoseconds = std::trunc(d->count() * 1e9);
  // Written as a negated comparison so that NaN fails it too. The bound, roughly 292 years, keeps
  // the cast to long long defined.
  if (!(std::fabs(nanoseconds) < 0x1p63)) return std::nullopt;
  long long sum;
  if (__builtin_add_overflow(a->time_since_epoch().count(), static_cast<long long>(nanoseconds),
                             &sum))
    return std::nullopt;
  return Time_Point(std::chrono::nanoseconds(sum));
}

void Image::set_plane_exposure_time(std::optional<Duration> time) {
  // Each plane costs a few cache misses on views and JSON scattered over the heap. With
  // the planes gathered first, the members and values of those a few steps ahead are
  // fetched while this one is written, so that the misses overlap instead of queueing.
  std::vector<Plane*> planes;
  planes.reserve(planes_.size());
  visit_planes(ZCT_Tuple{}, grid_.size, [&planes](Plane& plane) { planes.push_back(&plane); });
  constexpr std::size_t ahead = 16;
  const std::size_t n = planes.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Two stages, since the values are reached through the members. Plane 48 has its members
    // fetched at step 0, its values at step 32, and is written at step 48. The comparisons drop
    // the look-ahead near the end of the list.
    if (i + 3 * ahead < n) planes[i + 3 * ahead]->prefetch_exposure_time_members();
    if (i + ahead < n) planes[i + ahead]->prefetch_exposure_time_values();
    planes[i]->set_exposure_time(time);
  }
}

void Image::set_delta_t(std::uint64_t t, std::uint64_t tile, std::optional<Duration> time) {
  // Components that are not narrowed below run over their whole size, so all Z planes and channels
  // of the time point are covered.
  ZCT_Tuple begin{}, end = grid_.size;
  begin[t_component] = t;
  begin[tile_component] = tile;
  // One past t (and tile); at the largest index nothing lies beyond the grid anyway.
  end[t_component] = t + 1 == 0 ? t : t + 1;
  // At the largest 64-bit number, adding one wraps to 0, so end is set equal to begin and the
  // range is empty. Without tile modulo the tile component is outside the storage order and the
  // tile number has no influence.
  end[tile_component] = tile + 1 == 0 ? tile : tile + 1;
  for_each_plane(begin, end, [&time](Plane& plane) { plane.set_delta_t(time); });
}

void Image::set_start_t(std::uint64_t t, std::uint64_t tile, std::optional<Time_Point> when) {
  std::optional<Duration> d;
  if (const auto a = acquisition_date(); a && when) {
    // The difference of two 64-bit counts can need 65 bits, hence the wider type. If either
    // instant is missing, d stays empty and is passed on as none.
    const __int128 nanoseconds = static_cast<__int128>(when->time_since_epoch().count()) -
                                 a->time_since_epoch().count();
    d = Duration(static_cast<double>(nanoseconds) / 1e9);
  }
  set_delta_t(t, tile, d);
}

Channel* Image::provide_first_channel() {
  if (!channels_.empty()) return &channels_.front();
  return &*channels_.emplace_back();
}

// ---- physical sizes -------------------------------------------------------------------

double Image::voxel_size_x_in_meters() const { return detail::coherent_or_nan(physical_size_x_); }
double Image::voxel_size_y_in_meters() const { return detail::coherent_or_nan(physical_size_y_); }
double Image::voxel_size_z_in_meters() const { return detail::coherent_or_nan(physical_size_z_); }
double Image::time_increment_in_seconds() const {
  return detail::coherent_or_nan(time_increment_);
}

void Image::set_voxel_size_x_in_meters(double x) {
  detail::write_coherent_or_remove(physical_size_x_, x);
}
void Image::set_voxel_size_y_in_meters(double y) {
  detail::write_coherent_or_remove(physical_size_y_, y);
}
void Image::set_voxel_size_z_in_meters(double z) {
  detail::write_coherent_or_remove(physical_size_z_, z);
}
void Image::set_time_increment_in_seconds(double seconds) {
  detail::write_coherent_or_remove(time_increment_, seconds);
}

QB::XYZ<double> Image::voxel_shape_in_meters() const {
  // The optional records that the sizes were read, not that they are defined: an undefined size is
  // kept as NaN and not looked up again.
  if (!voxel_shape_) {
    const double z = voxel_size_z_in_meters();
    const double y = voxel_size_y_in_meters();
    const double x = voxel_size_x_in_meters();
    voxel_shape_ = QB::XYZ<double>{x, y, z};
  }
  return *voxel_shape_;
}

void Image::set_voxel_shape_in_meters(const QB::XYZ<double>& shape) {
  set_voxel_size_x_in_meters(shape.x);
  set_voxel_size_y_in_meters(shape.y);
  set_voxel_size_z_in_meters(shape.z);
  // The setters above leave the cache alone, so it is renewed here, with the numbers as given
  // instead of values read back from the attributes.
  voxel_shape_ = shape;
}

QB::XYZ<double> Image::finite_voxel_shape_in_meters() const {
  QB::XYZ<double> shape = voxel_shape_in_meters();
  // Runs over pointers to the members x, y and z of a local copy, so the cached shape keeps its
  // NaN. A flat image with sizes 1e-7, 1e-7 and NaN gives 1e-7, 1e-7 and 0.
  for (auto member : QB::XYZ<double>::members)
    if (!std::isfinite(shape.*member)) shape.*member = 0;
  return shape;
}

double Image::lifetime_increment_in_seconds() const {
  const Modulo* modulo = modulo_.referent();
  if (!modulo) return k_nan;
  std::optional<Modulo::Range> range;
  try {
    range = modulo->range(Image_Modulo_Type::lifetime);
  } catch (const std::exception&) {  // an axis that its own bounds contradict
    return k_nan;
  }
  if (!range) return k_nan;
  // The unit is a JSON value and may be null. A unit that is no text, or a text that names no time
  // unit, ends in NaN, because a bare step cannot be put into seconds.
  const auto* text = std::get_if<std::string>(&range->unit);
  const auto unit = text ? JSON::String_Cast<Time, 0>::to_if(*text) : std::nullopt;
  if (!unit) return k_nan;
  return Quantity<Time>{range->step, *unit}.value_in_coherent_SI().value_or(k_nan);
}

void Image::set_lifetime_increment_in_seconds(double seconds) {
  Modulo* modulo = modulo_.referent();
  std::optional<Modulo::Range> range;
  // Exceptions are let through here, unlike in the getter, so an axis with contradictory bounds is
  // not overwritten.
  if (modulo) range = modulo->range(Image_Modulo_Type::lifetime);
  if (!range) throw Invalid_Argument("No modulo of type lifetime.");
  // Size and start stay as read, and set_range derives the end from the new step: 256 entries from
  // 0 at 5e-11 s end at 1.275e-8.
  range->step = seconds;
  range->unit = JSON::Value(JSON::String_Cast<Time, 0>::from(Time::second));
  modulo->set_range(Image_Modulo_Type::lifetime, *range);
}

// ---- new images -----------------------------------------------------------------------

Image::Image(List_Document& list, Position where, const Dimensions& d,
             const Positions* positions, const Image* pattern)
    : Image(list, where) {
  take_dates(positions, pattern);
  dimension_order_.write(d.dimension_order);
  type_.write(d.data_type);
  big_endian_.write(false);
  auto total = [](std::uint64_t count, std::uint64_t modulo) {
    // The attributes hold the full count along an axis, so 5 time points with 4 tiles are written
    // as 20; adjust_shape divides them again.
    const auto product = _s_product(count, modulo);
    if (!product) throw std::bad_variant_access();  // as any size of 2^63 or more
    return *product;
  };
  write_size(size_x_, d.x);
  write_size(size_y_, d.y);
  write_size(size_z_, total(d.z, d.modulo_z));
  write_size(size_c_, total(d.c, d.modulo_c));
  write_size(size_t_, total(d.t, d.modulo_t));

  using Setter = void (Modulo::*)(Modulo::Type, const Modulo::Range&);
  // One row per axis, in the order Z, C, T of the grid components, so that the loop index also
  // serves for modulo_of. The unit is a reference into d, which outlives this table.
  const struct {
    std::uint64_t count;
    Image_Modulo_Type type;
    double step;
    const JSON::Value& unit;
    Setter setter;
  } axes[3] = {{d.modulo_z, d.modulo_type_z, d.modulo_step_z, d.modulo_unit_z, &Modulo::set_range_z},
               {d.modulo_c, d.modulo_type_c, d.modulo_step_c, d.modulo_unit_c, &Modulo::set_range_c},
               {d.modulo_t, d.modulo_type_t, d.modulo_step_t, d.modulo_unit_t, &Modulo::set_range_t}};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto& a = axes[axis];
    // A single entry is no modulo: no annotation axis is written and the type, which may be 0, is
    // not looked at.
    if (a.count <= 1) continue;
    // Does the part of check_dimensions for this axis, which the constructor does not call. An
    // unsupported type throws here, before the axis is written.
    grid_.modulo_of[axis] = dimension_at(a.type);
    ((*modulo_).*a.setter)(a.type, Modulo::Range{a.count, 0.0, a.step, a.unit});
  }
  // These read back the order, sizes and ranges written above, so they must follow those writes;
  // make_planes in turn needs the finished strides.
  adjust_dimensions();
  adjust_shape();
  adjust_stride();
  set_voxel_shape_in_meters(d.voxel_shape_in_meters);
  set_time_increment_in_seconds(d.time_increment_in_seconds);
  set_metadata_only();
  make_planes(positions, pattern);
}

void Image::take_dates(const Positions* positions, const Image* pattern) {
  if (positions) {
    set_acquisition_date(positions->acquisition_date);
    set_acquisition_end_date(positions->acquisition_end_date);
  } else if (pattern) {
    set_acquisition_date(pattern->acquisition_date());
    set_acquisition_end_date(pattern->acquisition_end_date());
  }
  // Taken from the pattern even when positions are given, because a Positions record has no
  // objective settings.
  if (pattern) objective_settings_ = pattern->objective_settings_;
}

void Image::make_planes(const Positions* positions, const Image* pattern) {
  const std::uint64_t tiles = tile_count();
  // All checks come before the first insertion. With 3 time points and 4 tiles, delta_t must hold
  // 3 lists of 4 entries each and there must be 4 positions.
  if (positions) {
    bool match = positions->delta_t.size() == grid_.size[t_component] &&
                 positions->positions_in_meters.size() == tiles;
    for (const auto& per_tile : positions->delta_t) match = match && per_tile.size() == tiles;
    if (!match) throw Invalid_Argument("Positions do not match dimensions.");
  }
  if (pattern) {
    // A pattern may be larger, so an image can be made from part of another. Each axis is compared
    // along with its modulo component, as the two sizes count separately.
    const Grid& p = pattern->grid_;
    for (std::size_t axis = 0; axis < 3; ++axis)
      if (p.size[axis] < grid_.size[axis] ||
          p.size[p.modulo_of[axis]] < grid_.size[grid_.modulo_of[axis]])
        throw Invalid_Argument("Pattern does not match dimensions.");
  }
  // The pattern's planes are looked up together: one walk of its list instead of one per plane.
  std::vector<const Plane*> sources;
  // The addresses are those of this image, looked up in the pattern's own grid, so the two may
  // differ in storage order.
  if (!positions && pattern) {
    std::vector<ZCT_Tuple> addresses;
    for_each_plane([&](ZCT_Tuple& address) { addresses.push_back(address); });
    sources = pattern->planes_at(addresses);
  }
  std::size_t next_source = 0;
  // This overload walks addresses and not the plane list, so planes can be added during the loop.
  // Each insertion appends, because the addresses come in storage order.
  for_each_plane([&](ZCT_Tuple& address) {
    Plane& plane = *insert_plane(address);
    if (positions) {
      plane.set_delta_t(positions->delta_t[address[t_component]][address[tile_component]]);
      plane.set_exposure_time(positions->exposure_time);
      set_position_in_meters(plane, address[z_component],
                             positions->positions_in_meters[address[tile_component]]);
    } else if (pattern) {
      // Advances once per plane; it stays aligned with sources because both passes visit the same
      // addresses in the same order. A null entry leaves the new plane without times and position.
      if (const Plane* source = sources[next_source++]) {
        plane.set_delta_t(source->delta_t());
        plane.set_exposure_time(source->exposure_time());
        plane.set_position_in_meters(source->position_in_meters());
      }
    }
  });
  if (positions) {
    // Fills the cache with the given positions, so they need not be gathered from the planes
    // again.
    tiles_.positions = positions->positions_in_meters;
    set_rotation_angle_in_radians(positions->rotation_angle_in_radians);
  } else if (pattern) {
    set_rotation_angle_in_radians(pattern->rotation_angle_in_radians());
  }
}

Image::Dimensions Image::dimensions() const {
  Dimensions d;
  // Throws when the pixel type is absent or unknown, so such an image yields no record at all.
  d.data_type = data_type();
  const JSON::Value* order = dimension_order_.value();
  d.dimension_order = order ? order->get<Dimension_Order>() : Dimension_Order::XYZCT;
  d.x = grid_.x;
  d.y = grid_.y;
  d.z = grid_.size[z_component];
  d.c = grid_.size[c_component];
  d.t = grid_.size[t_component];
  // An axis without modulo refers to a component of size 1 and so reports 1, the value that means
  // no modulo in the record.
  d.modulo_z = grid_.size[grid_.modulo_of[z_component]];
  d.modulo_c = grid_.size[grid_.modulo_of[c_component]];
  d.modulo_t = grid_.size[grid_.modulo_of[t_component]];
  d.voxel_shape_in_meters = voxel_shape_in_meters();
  d.time_increment_in_seconds = time_increment_in_seconds();
  if (const Modulo* modulo = modulo_.referent()) {
    // The last three members are references into d, so the loop below writes straight into the
    // record's fields for Z, C and T.
    struct {
      std::optional<Modulo::Range> range;
      std::optional<Image_Modulo_Type> type;
      Image_Modulo_Type& type_field;
      double& step;
      JSON::Value& unit;
    } axes[3] = {{modulo->range_z(), modulo->type_z(), d.modulo_type_z, d.modulo_step_z, d.modulo_unit_z},
                 {modulo->range_c(), modulo->type_c(), d.modulo_type_c, d.modulo_step_c, d.modulo_unit_c},
                 {modulo->range_t(), modulo->type_t(), d.modulo_type_t, d.modulo_step_t, d.modulo_unit_t}};
    for (auto& axis : axes) {
      if (!axis.range) continue;
      // Range and type both depend on the axis being present, so the type is set wherever the
      // range is.
      axis.type_field = *axis.type;
      axis.step = axis.range->step;
      axis.unit = axis.range->unit;
    }
  }
  return d;
}

namespace {

// Equal when both are NaN or both equal within the default tolerance.
bool _s_same(double a, double b) {
  // NaN is unequal to itself, so two undefined values need a test of their own to count as equal.
  return (std::isnan(a) && std::isnan(b)) || QB::is_equal<double>(a, b, 0);
}

}  // namespace

bool operator==(const Image::Dimensions& a, const Image::Dimensions& b) {
  return a.data_type == b.data_type && a.dimension_order == b.dimension_order && a.x == b.x &&
         a.y == b.y && a.z == b.z && a.c == b.c && a.t == b.t && a.modulo_z == b.modulo_z &&
         a.modulo_c == b.modulo_c && a.modulo_t == b.modulo_t &&
         QB::is_equal_or_undefined<QB::XYZ<double>, double>(a.voxel_shape_in_meters,
                                                            b.voxel_shape_in_meters, 0) &&
         _s_same(a.time_increment_in_seconds, b.time_increment_in_seconds) &&
         a.modulo_type_z == b.modulo_type_z && a.modulo_type_c == b.modulo_type_c &&
         a.modulo_type_t == b.modulo_type_t && _s_same(a.modulo_step_z, b.modulo_step_z) &&
         _s_same(a.modulo_step_c, b.modulo_step_c) && _s_same(a.modulo_step_t, b.modulo_step_t) &&
         a.modulo_unit_z == b.modulo_unit_z && a.modulo_unit_c == b.modulo_unit_c &&
         a.modulo_unit_t == b.modulo_unit_t;
}

// ---- copies ---------------------------------------------------------------------------
//
// Member by member in the order of the element: an attribute or child that the other
// image lacks is removed here, lists are cut or grown at their end and then copied item by
// item, references name the same elements as the other's (and are linked when the document
// is resolved), owning references make new annotations with fresh IDs. A copy keeps none
// of its AnnotationRef entries but those of its own new annotations.

Image& Image::operator=(const Image& other) {
  // Without this test, the lists and owned annotations would be rebuilt from themselves while
  // being changed.
  if (this == &other) return *this;
  id = other.id;
  name_ = other.name_;
  acquisition_date_ = other.acquisition_date_;
  description_ = other.description_;
  instrument_reference_ = other.instrument_reference_;
  objective_settings_ = other.objective_settings_;
  // Without pixels there are no channels and planes either; nothing of the pixels is
  // written, not even a fresh pixels ID.
  if (!other.pixels_.List_Document::has_value()) {
    // Has to be a separate branch, because assigning the members of the pixels could bring the
    // element into being.
    pixels_.reset();
  } else {
    pixels_id_ = other.pixels_id_;
    dimension_order_ = other.dimension_order_;
    type_ = other.type_;
    significant_bits_ = other.significant_bits_;
    interleaved_ = other.interleaved_;
    big_endian_ = other.big_endian_;
    size_x_ = other.size_x_;
    size_y_ = other.size_y_;
    size_z_ = other.size_z_;
    size_c_ = other.size_c_;
    size_t_ = other.size_t_;
    physical_size_x_ = other.physical_size_x_;
    physical_size_y_ = other.physical_size_y_;
    physical_size_z_ = other.physical_size_z_;
    time_increment_ = other.time_increment_;
    tiff_data_ = other.tiff_data_;
    metadata_only_ = other.metadata_only_;
    channels_ = other.channels_;
    planes_ = other.planes_;
  }
  roi_references_ = other.roi_references_;
  annotation_references_ = other.annotation_references_;
  // Follows the copy of the reference list to which this member and extension_ are bound.
  modulo_ = other.modulo_;
  extension_ = other.extension_;
  // The derived state as it is: the copy is addressable at once.
  grid_ = other.grid_;
  voxel_shape_ = other.voxel_shape_;
  tiles_ = other.tiles_;
  return *this;
}

void Image::add_channels(const Image& other) {
  // Counted first: when `other` is this image, its new channels are not copied again.
  const std::size_t count = other.channels_.size();
  auto source = other.channels_.begin();
  // The fixed count stops the loop even when the list it reads is the one that grows. It relies on
  // the source iterator staying valid while channels are appended.
  for (std::size_t i = 0; i < count; ++i, ++source) {
    Channel& channel = *channels_.emplace_back();
    // Held by value, because the assignment below replaces the new channel's ID with that of the
    // source. Putting it back keeps the IDs of original and copy distinct.
    const JSON::Value own_id = *channel.id.value();
    channel = *source;
    channel.id.set(own_id, false);
  }
  // Links the references of the appended channels and, as a side effect, recomputes the grid from
  // the attributes.
  resolve_references();
}

}  // namespace OME
