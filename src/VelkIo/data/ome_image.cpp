/*
 * Translates between a stack's metadata and an OME image record, in both directions. The fill
 * functions write one aspect each and share no state, so none relies on another having run; two
 * write to a dimensions record, three to the image itself. What a stack lacks is skipped rather
 * than cleared, so a reused record or image keeps its earlier values there. What OME cannot
 * express ends in an exception.
 */
#include "VelkIo/data/ome_image.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "VelkIo/props/datatype_codes.hpp"

namespace Velk {

namespace {

using Data_Type = OME::Image::Data_Type;

}  // namespace

std::vector<std::size_t> stack_size(const OME::Image& image) { return image.storage_shape(); }

int stack_type(const OME::Image& image) {
  const Data_Type type = image.data_type();
  switch (type) {
    case Data_Type::bit:
    case Data_Type::int8: return velk_dt_int8;
    case Data_Type::int16: return velk_dt_int16;
    case Data_Type::int32: return velk_dt_int32;
    case Data_Type::uint8: return velk_dt_uint8;
    case Data_Type::uint16: return velk_dt_uint16;
    case Data_Type::uint32: return velk_dt_uint32;
    case Data_Type::float_: return velk_dt_single;
    case Data_Type::double_: return velk_dt_double;
    case Data_Type::complex: return velk_dt_cplx_single;
    case Data_Type::double_complex: return velk_dt_cplx_double;
  }
  // The switch has no default, so a value outside the listed enumerators ends up here.
  throw OME::Invalid_Argument("Unknown OME image data type '{}'.", static_cast<unsigned>(type));
}

void fill_type(OME::Image::Dimensions& dimensions, const arrays::StackInfoInterface& info) {
  switch (info.type()) {
    case velk_dt_none: return;
    case velk_dt_uint8: dimensions.data_type = Data_Type::uint8; return;
    case velk_dt_int8: dimensions.data_type = Data_Type::int8; return;
    case velk_dt_uint16: dimensions.data_type = Data_Type::uint16; return;
    case velk_dt_int16: dimensions.data_type = Data_Type::int16; return;
    case velk_dt_uint32:
    // Both codes end as uint32, so stack_type later answers velk_dt_uint32 for packed colour too.
    case velk_dt_packed_color: dimensions.data_type = Data_Type::uint32; return;
    case velk_dt_int32: dimensions.data_type = Data_Type::int32; return;
    case velk_dt_single: dimensions.data_type = Data_Type::float_; return;
    case velk_dt_double: dimensions.data_type = Data_Type::double_; return;
    case velk_dt_cplx_single: dimensions.data_type = Data_Type::complex; return;
    case velk_dt_cplx_double: dimensions.data_type = Data_Type::double_complex; return;
    case velk_dt_rgb:
    case velk_dt_logical:
    case velk_dt_uint64:
    case velk_dt_int64: throw OME::Invalid_Argument("Unsupported OME image type");
    // Known but unsupported codes raise the OME exception above; a code not listed at all raises
    // std::invalid_argument.
    default: throw std::invalid_argument(fmt::format("Unknown Velk type '{}'.", info.type()));
  }
}

void fill_shape(OME::Image::Dimensions& dimensions, const arrays::StackInfoInterface& info) {
  if (info.number_of_elements() == 0) return;
  dimensions.dimension_order = OME::Image::Dimension_Order::XYZTC;
  std::vector<std::size_t> shape = info.shape();
  // The first three sizes become divisors of the voxel size below, so none may be zero.
  if (std::find(shape.begin(), shape.end(), std::size_t(0)) != shape.end())
    throw std::invalid_argument("Unsupported zero dimension");
  // Must precede the resize, which would silently cut further axes. The count alone decides: six
  // axes are refused even if the last has size 1.
  if (shape.size() > 5)
    throw std::invalid_argument(fmt::format("Unsupported number of {} dimensions", shape.size()));
  // Missing axes get size 1: {512, 256} becomes {512, 256, 1, 1, 1}.
  shape.resize(5, 1);
  dimensions.x = shape[0];
  dimensions.y = shape[1];
  dimensions.z = shape[2];
  dimensions.t = shape[3];
  dimensions.c = shape[4];
  std::vector<double> lengths = info.lengths();
  // Padding with 1.0 makes missing lengths count as uncalibrated. With lengths {1e-4} and 200
  // pixels along x, the voxel size is set to 5e-7 for x only.
  if (lengths.size() < 3) lengths.resize(3, 1.0);
  // A length of exactly 0 or 1 marks an axis without calibration.
  for (std::size_t axis = 0; axis < 3; ++axis)
    if (lengths[axis] != 0.0 && lengths[axis] != 1.0)
      dimensions.voxel_shape_in_meters.*QB::XYZ<double>::members[axis] =
          lengths[axis] / static_cast<double>(shape[axis]);
}

void fill_name(OME::Image& image, const arrays::StackInfoInterface& info) {
  if (!info.name().empty()) image.set_name(info.name());
}

void fill_description(OME::Image& image, const arrays::StackInfoInterface& info) {
  if (!info.description().empty()) image.set_description(info.description());
}

void fill_acquisition_date(OME::Image& image, const arrays::StackInfoInterface& info) {
  // A default time_point is the epoch, so a stack stamped at exactly that instant counts as
  // undated.
  if (info.timestamp() != arrays::StackInfoInterface::time_point{}) image.set_acquisition_date(info.timestamp());
}

}  // namespace Velk
