// Between stack metadata and OME images: pixel types, sizes, voxel sizes, name,
// description and acquisition date, and back.
#include "VelkIo/data/ome_image.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/ome/root.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/error_text.hpp"

namespace {

using Velk::arrays::StackInfoImp;
using Dimensions = OME::Image::Dimensions;
using Data_Type = OME::Image::Data_Type;
using test_support::error_of;

TEST(OmeImageOfStack, PixelTypes) {
  struct Case {
    int code;
    Data_Type ome;
    int back;
  };
  // Each code returns as itself except velk_dt_packed_color, which is stored as uint32 and so
  // reads back as velk_dt_uint32.
  const std::vector<Case> cases = {
      {velk_dt_uint8, Data_Type::uint8, velk_dt_uint8},
      {velk_dt_int8, Data_Type::int8, velk_dt_int8},
      {velk_dt_uint16, Data_Type::uint16, velk_dt_uint16},
      {velk_dt_int16, Data_Type::int16, velk_dt_int16},
      {velk_dt_uint32, Data_Type::uint32, velk_dt_uint32},
      {velk_dt_int32, Data_Type::int32, velk_dt_int32},
      {velk_dt_single, Data_Type::float_, velk_dt_single},
      {velk_dt_double, Data_Type::double_, velk_dt_double},
      {velk_dt_cplx_single, Data_Type::complex, velk_dt_cplx_single},
      {velk_dt_cplx_double, Data_Type::double_complex, velk_dt_cplx_double},
      {velk_dt_packed_color, Data_Type::uint32, velk_dt_uint32},
  };
  OME::Root root;
  for (const Case& c : cases) {
    Dimensions d;
    Velk::fill_type(d, StackInfoImp(c.code, {2}));
    EXPECT_EQ(d.data_type, c.ome) << c.code;
    const OME::Image& image = *root.ome().images().emplace_back(d);
    EXPECT_EQ(Velk::stack_type(image), c.back) << c.code;
  }
  // The bit type is tested on the way back alone, as no stack code above produces it.
  Dimensions d;
  d.data_type = Data_Type::bit;
  EXPECT_EQ(Velk::stack_type(*root.ome().images().emplace_back(d)), velk_dt_int8);

  // Code 0 must leave the type as it was. Starting from double_ would reveal a write of some other
  // type.
  Dimensions untouched;
  untouched.data_type = Data_Type::double_;
  Velk::fill_type(untouched, StackInfoImp(0, {2}));
  EXPECT_EQ(untouched.data_type, Data_Type::double_);
  // These codes are known but have no OME pixel type, so the error differs from that of the
  // unknown code 3 below.
  for (int code : {velk_dt_rgb, velk_dt_logical, velk_dt_uint64, velk_dt_int64}) {
    EXPECT_THROW(Velk::fill_type(untouched, StackInfoImp(code, {2})), OME::Invalid_Argument) << code;
    EXPECT_EQ(error_of([&] { Velk::fill_type(untouched, StackInfoImp(code, {2})); }),
              "Unsupported OME image type");
  }
  EXPECT_EQ(error_of([&] { Velk::fill_type(untouched, StackInfoImp(3, {2})); }), "Unknown Velk type '3'.");
}

TEST(OmeImageOfStack, ShapeAndVoxelSize) {
  StackInfoImp plane(velk_dt_uint16, {512, 512});
  // The lengths cover the whole axis, so a voxel is 5.12e-5 / 512 = 1e-7 m wide.
  plane.set_lengths({5.12e-5, 5.12e-5});
  Dimensions d;
  Velk::fill_shape(d, plane);
  EXPECT_EQ(d.dimension_order, OME::Image::Dimension_Order::XYZTC);
  EXPECT_EQ(std::vector<std::uint64_t>({d.x, d.y, d.z, d.t, d.c}), std::vector<std::uint64_t>({512, 512, 1, 1, 1}));
  EXPECT_DOUBLE_EQ(d.voxel_shape_in_meters.x, 1e-7);
  EXPECT_DOUBLE_EQ(d.voxel_shape_in_meters.y, 1e-7);
  EXPECT_TRUE(std::isnan(d.voxel_shape_in_meters.z));

  // Axis 3 is T, axis 4 C; lengths equal to the sizes (a new stack's) give 1 m per voxel,
  // while 0 and 1 mark axes without calibration.
  StackInfoImp five(velk_dt_uint8, {100, 100, 10, 5, 3});
  // With the starting shape {2, 3, 4} set below, x becomes 100 / 100 = 1, while the lengths 1 and
  // 0 leave 3 and 4 in place. The lengths of T and C do not reach the voxel shape.
  five.set_lengths({100.0, 1.0, 0.0, 7.0, 7.0});
  Dimensions e;
  e.voxel_shape_in_meters = {2.0, 3.0, 4.0};
  Velk::fill_shape(e, five);
  EXPECT_EQ(std::vector<std::uint64_t>({e.x, e.y, e.z, e.t, e.c}), std::vector<std::uint64_t>({100, 100, 10, 5, 3}));
  EXPECT_EQ(e.voxel_shape_in_meters, (QB::XYZ<double>{1.0, 3.0, 4.0}));

  OME::Root root;
  // The sizes come back in the stack's axis order, with T (5) before C (3).
  EXPECT_EQ(Velk::stack_size(*root.ome().images().emplace_back(e)), (std::vector<std::size_t>{100, 100, 10, 5, 3}));

  Dimensions f;
  // The number of axes decides here, even though five of the six have size 1.
  EXPECT_EQ(error_of([&] { Velk::fill_shape(f, StackInfoImp(velk_dt_uint8, {1, 1, 1, 1, 1, 2})); }),
            "Unsupported number of 6 dimensions");
  // A size of 0 makes the fill leave the dimensions alone: x keeps its 9 and the order stays at
  // XYZCT, where a completed fill sets XYZTC.
  Dimensions empty;
  empty.x = 9;
  Velk::fill_shape(empty, StackInfoImp(velk_dt_uint8, {4, 0}));
  EXPECT_EQ(empty.x, 9u);
  EXPECT_EQ(empty.dimension_order, OME::Image::Dimension_Order::XYZCT);
}

TEST(OmeImageOfStack, NameDescriptionAndDate) {
  OME::Root root;
  OME::Image& image = *root.ome().images().emplace_back(Dimensions{});
  StackInfoImp info(velk_dt_uint8, {1});
  // A name set beforehand shows that a stack without a name does not erase the image's own.
  // Description and date start out unset and must stay so.
  image.set_name("before");
  Velk::fill_name(image, info);
  Velk::fill_description(image, info);
  Velk::fill_acquisition_date(image, info);
  EXPECT_EQ(*image.name(), "before");
  EXPECT_EQ(image.description(), nullptr);
  EXPECT_FALSE(image.acquisition_date());

  info.set_name("stack");
  info.set_description("about it");
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // From here the same three calls run on a filled info, and the name must now replace "before".
  info.set_timestamp(when);
  Velk::fill_name(image, info);
  Velk::fill_description(image, info);
  Velk::fill_acquisition_date(image, info);
  EXPECT_EQ(*image.name(), "stack");
  EXPECT_EQ(*image.description(), "about it");
  EXPECT_EQ(image.acquisition_date(), when);
}

}  // namespace
