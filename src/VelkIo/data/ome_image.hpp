// Between a stack's metadata and the OME image that describes it in a container file's
// document: the pixel type, the five sizes in the order XYZTC (stack axes 0 to 4), the
// voxel size in metres from the lengths of axes 0 to 2, name, description and acquisition
// date; and back, the shape and sample type of a stack that matches an image.
//
// Only what OME can describe is filled: up to five axes and the sample types OME has
// (RGB, logical, uint64 and int64 are refused). Packed colour is stored as uint32; an OME
// "bit" image comes back as int8.
#pragma once

#include <cstddef>
#include <vector>

#include "VelkIo/data/arrays/stack_info.hpp"
#include "VelkIo/ome/image.hpp"

namespace Velk {

// The image's storage shape: {SizeX, SizeY, then the other three in its dimension order,
// each times its modulo size}.
std::vector<std::size_t> stack_size(const OME::Image& image);
// The data-type code of the image's pixel type.
int stack_type(const OME::Image& image);

// The pixel type for info's sample type; type 0 leaves the record as it is.
void fill_type(OME::Image::Dimensions& dimensions, const arrays::StackInfoInterface& info);
// Order XYZTC, the five sizes and the voxel size of calibrated axes (lengths other than
// 0 and 1, taken as metres); a stack without samples leaves the record as it is.
void fill_shape(OME::Image::Dimensions& dimensions, const arrays::StackInfoInterface& info);
// Name, description and acquisition date when the stack has them (not empty, not the
// epoch); otherwise the image keeps what it has.
void fill_name(OME::Image& image, const arrays::StackInfoInterface& info);
void fill_description(OME::Image& image, const arrays::StackInfoInterface& info);
void fill_acquisition_date(OME::Image& image, const arrays::StackInfoInterface& info);

}  // namespace Velk
