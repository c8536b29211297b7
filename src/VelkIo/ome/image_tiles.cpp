// The stage geometry of an image: tile positions, times, the rotation of the image axes
// and the recognition of the grid that the tiles of a tiled acquisition form.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "VelkIo/ome/image.hpp"
#include "VelkIo/ome/not_given.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

namespace {

using detail::k_nan;
// Stands for a tile whose planes are missing. NaN keeps the entry in its place, so that the index
// in the list of positions remains the tile number.
constexpr QB::XYZ<double> _s_undefined{k_nan, k_nan, k_nan};

// Entries per tile (or per time point and tile) that an image without as many planes may
// still have: a small grid that metadata describe without planes.
constexpr std::uint64_t _s_small_grid = 1 << 16;

// A stage position in the image axes: rotated by minus the rotation angle about z.
QB::XYZ<double> _s_into_image(const QB::XYZ<double>& p, const Image::Rotation& r) {
  if (r.sin == 0) return p;
  return {p.x * r.cos + p.y * r.sin, -p.x * r.sin + p.y * r.cos, p.z};
}

// A position in the image axes back on the stage: rotated by the rotation angle.
QB::XYZ<double> _s_onto_stage(const QB::XYZ<double>& p, const Image::Rotation& r) {
  if (r.sin == 0) return p;
  return {p.x * r.cos - p.y * r.sin, p.x * r.sin + p.y * r.cos, p.z};
}

// The grid place of quotient q: the nearest integer, halves away from zero; 0 for an
// undefined or infinite quotient.
std::int64_t _s_grid_place(double q, std::size_t tile) {
  // The negated test catches NaN as well as both infinities, which a plain comparison with DBL_MAX
  // would let NaN slip past.
  if (!(std::fabs(q) <= DBL_MAX)) return 0;
  const double place = std::round(q);
  // The cast is defined only for values that fit into 64 bits. 2^63 itself does not fit and is
  // excluded, while -2^63 does. Within the limits 1.8 gives 2 and -0.5 gives -1.
  if (!(place >= -0x1p63 && place < 0x1p63))
    throw Invalid_Data("Tile {} lies {} grid steps from tile 0, beyond any grid index.", tile, q);
  return static_cast<std::int64_t>(place);
}

// The bounds of `piece` in units of the footprint `f`; 0 and 1 where the footprint has no
// finite extent.
QB::Box _s_normalized(const QB::Box& piece, const QB::Box& f) {
  // For a footprint from 4 to 14 and a piece from 5 to 14 the extent is 10, and the bounds become
  // 0.1 and 1. An extent of 0 makes the divisions NaN or infinite, and the piece then counts as
  // spanning the whole tile in that direction.
  QB::Box unit;
  for (auto member : QB::XYZ<double>::members) {
    const double lo = f.lower.*member, extent = f.upper.*member - lo;
    const double lower = (piece.lower.*member - lo) / extent;
    const double upper = (piece.upper.*member - lo) / extent;
    unit.lower.*member = std::isfinite(lower) ? lower : 0;
    unit.upper.*member = std::isfinite(upper) ? upper : 1;
  }
  return unit;
}

}  // namespace

// Called before lists are allocated from sizes in the metadata, so that a huge size without planes
// behind it is refused first. With 10 planes a count of 60000 passes and 70000 throws; with 70000
// planes both pass.
void Image::check_entries(std::uint64_t count, const char* what) const {
  const std::uint64_t held = std::max<std::uint64_t>(planes_.size(), _s_small_grid);
  if (count > held)
    throw Invalid_Data("The image's {} {} exceed its {} planes.", count, what, planes_.size());
}

// Finds many planes in one walk through planes_. The result has one entry per address, in the
// order of the addresses, and stays null where the address has no index or the index lies beyond
// the planes.
std::vector<const Plane*> Image::planes_at(const std::vector<ZCT_Tuple>& addresses) const {
  std::vector<const Plane*> found(addresses.size(), nullptr);
  const std::uint64_t count = planes_.size();
  std::vector<std::pair<std::uint64_t, std::size_t>> wanted;
  for (std::size_t k = 0; k < addresses.size(); ++k)
    if (const auto index = plane_index(addresses[k]); index && *index < count)
      wanted.emplace_back(*index, k);
  // Sorting by plane index lets the iterator move only forwards, and k remembers where each result
  // belongs. Addresses with the indices 7 and 2 become (2, 1) and (7, 0): the walk advances by 2,
  // then by 5.
  std::sort(wanted.begin(), wanted.end());
  auto at = planes_.begin();
  std::uint64_t position = 0;
  for (const auto& [index, k] : wanted) {
    // Equal indices do not advance the iterator, so repeated addresses get the same plane.
    for (; position < index; ++position) ++at;
    found[k] = &*at;
  }
  return found;
}

// ---- positions and times ------------------------------------------------------------------

const std::vector<QB::XYZ<double>>& Image::positions_in_meters() const {
  auto& cache = tiles_.positions;
  const std::uint64_t tiles = tile_count();
  // An empty list means not yet computed. The result is built in a local vector and moved in at
  // the end, so an exception on the way leaves no partial list that would pass for complete.
  if (!cache.empty() || tiles == 0) return cache;
  check_entries(tiles, "tiles");
  const std::uint64_t z_count = grid_.size[z_component];
  // Each tile's first plane and, with several Z planes, its last one.
  std::vector<ZCT_Tuple> addresses;
  addresses.reserve(z_count == 1 ? tiles : 2 * tiles);
  for (std::uint64_t i = 0; i < tiles; ++i) {
    ZCT_Tuple address{};
    address[tile_component] = i;
    addresses.push_back(address);
    if (z_count == 1) continue;
    address[z_component] = z_count - 1;
    addresses.push_back(address);
  }
  const std::vector<const Plane*> planes = planes_at(addresses);
  std::vector<QB::XYZ<double>> positions;
  positions.reserve(tiles);
  // With several Z planes the addresses come in pairs of first and last plane, hence the stride of
  // 2. The z of the tile is the middle of the two: planes at 0 and 4 give 2. If either is missing,
  // the whole position is undefined.
  for (std::size_t k = 0; k < planes.size(); k += z_count == 1 ? 1 : 2) {
    const Plane* first = planes[k];
    if (!first) {
      positions.push_back(_s_undefined);
      continue;
    }
    QB::XYZ<double> p = first->position_in_meters();
    if (z_count != 1) {
      if (const Plane* last = planes[k + 1])
        p.z = std::midpoint(p.z, last->position_z_in_meters());
      else
        p = _s_undefined;
    }
    positions.push_back(p);
  }
  cache = std::move(positions);
  return cache;
}

// Uses at(), so a tile number beyond the list throws std::out_of_range.
QB::XYZ<double> Image::position_in_meters(std::size_t n) const {
  return positions_in_meters().at(n);
}

// The centre of the image on the stage. The range is kept in the image axes, so its corners are
// turned back first. As the rotation is linear, the middle of the turned corners equals the turned
// middle.
QB::XYZ<double> Image::position_in_meters() const {
  const QB::Box& range = tile_grid_range_in_meters();
  const Rotation& r = rotation();
  const QB::XYZ<double> lower = _s_onto_stage(range.lower, r);
  const QB::XYZ<double> upper = _s_onto_stage(range.upper, r);
  return {std::midpoint(lower.x, upper.x), std::midpoint(lower.y, upper.y),
          std::midpoint(lower.z, upper.z)};
}

// Spreads the planes evenly about the z of the tile. With 5 planes and a voxel height of 2 the
// offsets are -4, -2, 0, 2 and 4. The first and last plane then average to the given z, which is
// how positions_in_meters() reads it back.
void Image::set_position_in_meters(Plane& plane, std::size_t z, const QB::XYZ<double>& position) {
  const double v = finite_voxel_shape_in_meters().z;
  const double z_count = static_cast<double>(grid_.size[z_component]);
  plane.set_position_in_meters(
      {position.x, position.y, position.z + (static_cast<double>(z) - (z_count - 1) / 2) * v});
}

void Image::set_position_in_meters(const QB::XYZ<double>& position) {
  if (tile_count() != 1) throw Invalid_Argument("Need positions per tile.");
  // All planes of the tile would get the same z.
  if (grid_.size[z_component] != 1 && finite_voxel_shape_in_meters().z == 0)
    throw Invalid_Argument("Need positions per plane.");
  visit_planes(ZCT_Tuple{}, grid_.size, [&](Plane& plane, const ZCT_Tuple& address) {
    set_position_in_meters(plane, address[z_component], position);
  });
  // The position is already known, so the list is replaced without reading the planes again. The
  // grid is then made anew from tile 0, as the old one describes the former position.
  tiles_.positions = {position};
  identify_tile_grid(0);
}

// Adds one entry to a modulo along T, inserts the planes for it and places them at the position.
// The checks and the new grid come first, on a copy, and the image is changed only after them.
// Returns by how much size() has grown.
std::size_t Image::add_modulo_t(Image_Modulo_Type type, const QB::XYZ<double>& position) {
  // Everything that may refuse does so before the first change.
  const std::size_t component = dimension_at(type);
  if (planes_.size() != grid_.planes)
    throw Invalid_Argument("The image has {} planes where its sizes give {}.", planes_.size(),
                           grid_.planes);
  if (grid_.modulo_of[z_component] == component || grid_.modulo_of[c_component] == component)
    throw Invalid_Argument("A modulo of type {} lies along another axis.", JSON::Value(type));
  if (const Modulo* modulo = modulo_.referent())
    if (const auto along_t = modulo->type_t(); along_t && *along_t != type)
      throw Invalid_Argument("Modulo along {} already has type {}.", 'T', JSON::Value(*along_t));
  const bool tile = component == tile_component;
  // The new tile is added to the grid of the tiles before it.
  if (tile && tile_count() > 0) {
    // Fills the list of positions while it still covers just the old tiles. Otherwise the position
    // appended below would be its only entry, and a list that is not empty counts as complete.
    positions_in_meters();
    // identify_tile_grid(old) at the end can continue only from a grid that has exactly one index
    // per earlier tile, so a missing or shorter one is made here.
    if (!tiles_.step || tiles_.indices.size() != tile_count()) identify_tile_grid(0);
  }
  const std::uint64_t before = size();
  // Works on a copy, so that an overflow found in the following steps leaves grid_ untouched.
  Grid g = grid_;
  g.modulo_of[t_component] = component;
  // m repeats modulo_of in the order of d and must follow the change to modulo_of before the
  // strides are computed.
  for (std::size_t i = 0; i < 3; ++i) g.m[i] = g.modulo_of[g.d[i]];
  const std::uint64_t old = g.size[component];
  if (old == std::numeric_limits<std::uint64_t>::max()) throw Invalid_Data("Image size overflows 64 bits.");
  g.size[component] = old + 1;
  compute_strides(g);
  std::uint64_t size_t_value;
  if (__builtin_mul_overflow(old + 1, g.size[t_component], &size_t_value) ||
      size_t_value >= (1ULL << 63))
    throw std::bad_variant_access();  // as any size of 2^63 or more

  // The changes start here. The stored T size covers times and modulo entries together: 10 times
  // and a fourth entry give 40. grid_ is replaced before the planes are inserted, because the loop
  // below takes its upper limit from the new sizes.
  modulo_->add_t(type);
  write_size(size_t_, size_t_value);
  grid_ = g;
  ZCT_Tuple begin{};
  // Starting at the old size of this dimension restricts the loop to the new entry; the other
  // dimensions start at 0.
  begin[component] = old;
  for_each_plane(begin, grid_.size, [&](ZCT_Tuple& address) {
    set_position_in_meters(*insert_plane(address), address[z_component], position);
  });
  // Only a new tile extends the positions and the grid. Passing the old count lets the grid
  // continue with this one tile and spares the earlier ones.
  if (tile) {
    tiles_.positions.push_back(position);
    identify_tile_grid(old);
  }
  return size() - before;
}

// Gathers the stage data of the image into one result. Times are read from the plane at Z and C 0
// of each time point and tile, and a missing plane leaves its time empty.
Image::Positions Image::positions() const {
  Positions result;
  result.acquisition_date = acquisition_date();
  result.acquisition_end_date = acquisition_end_date();
  const std::uint64_t times = grid_.size[t_component], tiles = tile_count();
  std::uint64_t entries;
  // A product that overflows is set to the largest value, which check_entries() then refuses. The
  // wrapped product could be small enough to pass.
  if (__builtin_mul_overflow(times, tiles, &entries))
    entries = std::numeric_limits<std::uint64_t>::max();
  check_entries(entries, "plane times");
  std::vector<ZCT_Tuple> addresses;
  addresses.reserve(entries);
  for (std::uint64_t t = 0; t < times; ++t)
    for (std::uint64_t tile = 0; tile < tiles; ++tile) {
      ZCT_Tuple address{};
      address[t_component] = t;
      address[tile_component] = tile;
      addresses.push_back(address);
    }
  const std::vector<const Plane*> planes = planes_at(addresses);
  result.delta_t.resize(times);
  // One iterator runs through the planes without being reset per time point. It relies on the
  // addresses having been listed by time first and by tile within each time.
  auto plane = planes.begin();
  for (auto& per_tile : result.delta_t) {
    per_tile.reserve(tiles);
    for (std::uint64_t tile = 0; tile < tiles; ++tile, ++plane)
      per_tile.push_back(*plane ? (*plane)->delta_t() : std::nullopt);
  }
  result.exposure_time = first_plane_exposure_time();
  result.positions_in_meters = positions_in_meters();
  result.rotation_angle_in_radians = rotation_angle_in_radians();
  return result;
}

// ---- rotation -------------------------------------------------------------------------------

double Image::rotation_angle_in_radians() const {
  const Extension* extension = extension_.referent();
  if (!extension) return 0;
  return extension->rotation_angle().value_in_coherent_SI().value_or(0);
}

double Image::rotation_angle_in_degrees() const {
  const Extension* extension = extension_.referent();
  if (!extension) return 0;
  const Quantity<Angle> angle = extension->rotation_angle();
  // 0 is the same angle in each unit, so no conversion factor is needed. Other angles whose unit
  // cannot be converted to degrees also give 0.
  if (angle.value == 0) return 0;
  const auto factor = get_factor_to(Angle::deg, angle.unit);
  return factor ? angle.value * *factor : 0;
}

void Image::set_rotation_angle_in_radians(double angle) {
  extension_->set_rotation_angle({angle, Angle::rad});
}

void Image::set_rotation_angle_in_degrees(double angle) {
  extension_->set_rotation_angle({angle, Angle::deg});
}

const Image::Rotation& Image::rotation() const {
  if (!tiles_.rotation) {
    double sin, cos;
    ::sincos(rotation_angle_in_radians(), &sin, &cos);
    // sincos delivers the sine first, but Rotation is built with the cosine first.
    tiles_.rotation = Rotation{cos, sin};
  }
  return *tiles_.rotation;
}

// ---- tile grid ------------------------------------------------------------------------------

QB::XYZ<double> Image::tile_shape_in_meters() const {
  const auto voxels = tile_shape_in_voxels();
  const QB::XYZ<double> voxel = voxel_shape_in_meters();
  return {static_cast<double>(voxels[0]) * voxel.x, static_cast<double>(voxels[1]) * voxel.y,
          static_cast<double>(voxels[2]) * voxel.z};
}

// The range spans the tile centres, so half a tile is missing at either end. Tiles of width 10
// centred at 0 and 9 have a range of 9 and a shape of 19.
QB::XYZ<double> Image::shape_in_meters() const {
  const QB::Box& range = tile_grid_range_in_meters();
  const QB::XYZ<double> tile = tile_shape_in_meters();
  return {range.upper.x - range.lower.x + tile.x, range.upper.y - range.lower.y + tile.y,
          range.upper.z - range.lower.z + tile.z};
}

// Makes the grid, or extends it from tile `first` on when the stored grid ends just there. The
// result goes into tiles_, where the accessors below find it. A `first` equal to the number of
// tiles is allowed and leaves a matching grid as it is.
void Image::identify_tile_grid(std::size_t first) const {
  const std::vector<QB::XYZ<double>>& positions = positions_in_meters();
  const std::size_t tiles = positions.size();
  if (tiles == 0) throw Invalid_Data("The image has no tiles to form a grid.");
  if (first > tiles)
    throw Invalid_Argument("Tile {} is beyond the {} tiles of the image.", first, tiles);
  Tile_Grid& g = tiles_;
  // A grid to continue must describe the tiles before `first`; otherwise it is made anew.
  if (first != 0 && (!g.step || !g.range || g.indices.size() != first)) first = 0;
  const QB::XYZ<double> shape = tile_shape_in_meters();
  const QB::XYZ<double> voxel = finite_voxel_shape_in_meters();
  // The largest voxel extent is the tolerance for comparing positions and boxes. The finite voxel
  // shape is used because a NaN would make the result of std::max depend on the order of its
  // arguments.
  const double t = std::max({voxel.x, voxel.y, voxel.z});
  const Rotation& r = rotation();
  try {
    extend_tile_grid(first, positions, shape, t, r);
  } catch (...) {
    // No half-made grid stays behind: the accessors try anew, and fail the same way.
    Tile_Grid fresh;
    // Positions and rotation are inputs of the grid, not results of it, and need not be read
    // again. The other fields fall back to their initial state, which the accessors take as not
    // yet computed.
    fresh.positions = std::move(g.positions);
    fresh.rotation = g.rotation;
    g = std::move(fresh);
    throw;
  }
}

// Adds the tiles from `first` on, one by one, to step, range, indices, region and stencils. Each
// tile is judged against those before it, so the order of the tiles matters. Indices and stencils
// get exactly one entry per tile.
void Image::extend_tile_grid(std::size_t first, const std::vector<QB::XYZ<double>>& positions,
                             const QB::XYZ<double>& shape, double t, const Rotation& r) const {
  Tile_Grid& g = tiles_;
  const QB::XYZ<double> half{0.5 * shape.x, 0.5 * shape.y, 0.5 * shape.z};
  for (std::size_t i = first; i < positions.size(); ++i) {
    const QB::XYZ<double> p = _s_into_image(positions[i], r);
    // Tile 0 starts everything afresh: its position is the origin and the whole range, and its
    // shape is the first guess for the step, as tiles laid edge to edge would have it.
    if (i == 0) {
      g.step = shape;
      g.range = QB::Box{p, p};
      g.origin = p;
      g.indices.assign(1, Grid_Index{});
      g.region.clear();
      g.stencils.clear();
    } else {
      QB::Box& range = *g.range;
      QB::XYZ<double>& step = *g.step;
      QB::XYZ<double> d;
      bool outside = false;
      for (auto m : QB::XYZ<double>::members) {
        // How far the tile lies outside the present range, on either side. Inside the range both
        // differences are negative or 0, and d becomes 0. A NaN is not below 0 and so stays in d.
        const double beyond = QB::detail::propagating_max(p.*m - range.upper.*m,
                                                          range.lower.*m - p.*m);
        d.*m = beyond < 0 ? 0 : beyond;
        outside = outside || !QB::is_equal(d.*m, 0.0, t);
      }
      if (outside) {
        for (auto m : QB::XYZ<double>::members) {
          // The step shrinks to the smallest distance by which the range has grown, leaving out
          // those within the tolerance. With a tile width of 10 and tiles at 0, 9 and 18 it goes
          // from 10 to 9 and then stays.
          if (step.*m > d.*m && !QB::is_equal(d.*m, 0.0, t)) step.*m = d.*m;
          range.lower.*m = QB::detail::propagating_min(range.lower.*m, p.*m);
          range.upper.*m = QB::detail::propagating_max(range.upper.*m, p.*m);
        }
      }
      // The step has been updated above, so the tile at 9 gets 9 / 9 = 1 and the one at 18 gets 2.
      // Places count from tile 0 and are negative on its other side.
      g.indices.push_back({_s_grid_place((p.x - g.origin.x) / step.x, i),
                           _s_grid_place((p.y - g.origin.y) / step.y, i),
                           _s_grid_place((p.z - g.origin.z) / step.z, i)});
    }

    // The part of the tile's footprint that no earlier tile covered.
    const QB::Box footprint{{p.x - half.x, p.y - half.y, p.z - half.z},
                            {p.x + half.x, p.y + half.y, p.z + half.z}};
    // Starts with the whole footprint and cuts away one covered box after another. Tile 0 meets an
    // empty region and keeps its footprint.
    std::vector<QB::Box> uncovered{footprint};
    for (const QB::Box& covered : g.region) {
      std::vector<QB::Box> pieces;
      for (const QB::Box& piece : uncovered) {
        for (QB::Box& part : QB::complement<QB::Box, double>(covered, piece, t))
          pieces.push_back(part);
        // Each cut can split a piece into several, so irregular tiles could make the list grow
        // without end. The test stands inside the loop to stop while the list is still short.
        if (pieces.size() > max_stencil_pieces)
          throw Invalid_Data(
              "The uncovered part of tile {} falls into more than {} pieces: the tiles are too "
              "irregular for a tile grid.",
              i, max_stencil_pieces);
      }
      uncovered = std::move(pieces);
      if (uncovered.empty()) break;
    }

    // The covered area, the newest box merged backwards while two boxes make one.
    g.region.push_back(footprint);
    // Merging keeps the region small, and with it the number of cuts for later tiles. In a grid of
    // 2 by 2 tiles the first row becomes one box; the third tile stays apart, the fourth joins it,
    // and the loop then joins both rows.
    while (g.region.size() >= 2) {
      auto united = QB::unite<QB::Box, double>(g.region[g.region.size() - 2], g.region.back(), t);
      if (united.size() != 1) break;
      g.region.pop_back();
      g.region.back() = united.front();
    }

    // Stencils are stored relative to the tile, so they do not depend on where the tile lies. A
    // tile that is wholly covered gets an empty stencil, which must still be pushed to keep the
    // list aligned with the tile numbers.
    std::vector<QB::Box> stencil;
    stencil.reserve(uncovered.size());
    for (const QB::Box& piece : uncovered) stencil.push_back(_s_normalized(piece, footprint));
    g.stencils.push_back(std::move(stencil));
  }
}

// This and the following accessors make the grid on first use. If that fails, the exception
// reaches the caller and the next call tries again.
QB::XYZ<double> Image::tile_grid_step_in_meters() const {
  if (!tiles_.step) identify_tile_grid(0);
  return *tiles_.step;
}

const QB::Box& Image::tile_grid_range_in_meters() const {
  if (!tiles_.range) identify_tile_grid(0);
  return *tiles_.range;
}

// An empty list can stand for a missing grid because a finished one has an index for at least one
// tile; identify_tile_grid() throws for an image without tiles. The returned reference leads into
// tiles_, whose content changes when the grid is extended or remade.
const std::vector<Image::Grid_Index>& Image::positions_in_tile_grid() const {
  if (tiles_.indices.empty()) identify_tile_grid(0);
  return tiles_.indices;
}

const std::vector<QB::Box>& Image::paraxial_region() const {
  if (tiles_.region.empty()) identify_tile_grid(0);
  return tiles_.region;
}

// Entry i belongs to tile i and lists the parts that no tile before it covers, in units of its
// footprint. For tiles of width 10 at 0 and 9 the second one has a single piece from 0.1 to 1
// along x.
const std::vector<std::vector<QB::Box>>& Image::normalized_stencils() const {
  if (tiles_.stencils.empty()) identify_tile_grid(0);
  return tiles_.stencils;
}

}  // namespace OME
