/*
 * Tests creation of stacks from shapes, metadata, other stacks and views, plus byte iterators and
 * a JSON tag lookup. Most cases start from a stack whose samples equal their buffer index, so an
 * expected value after a copy, permutation or placement can be computed from source coordinates.
 * Axis 0 varies fastest: in a {4, 3, 2} stack the sample at (x, y, z) is x + 4 * y + 12 * z.
 * Results are copied out into typed vectors and compared whole or index by index.
 */
#include "VelkIo/data/common.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

namespace {

using test_support::error_of;
using Velk::arrays::Region;
using Velk::arrays::Slice;
using Velk::arrays::StackInterface;
using Velk::arrays::StackView;
using Sizes = std::vector<std::size_t>;

// A uint16 stack whose sample at buffer position i holds i.
std::shared_ptr<StackInterface> counting_stack(const Sizes& shape) {
  std::shared_ptr<StackInterface> stack = Velk::create_stack(4, shape);
  auto* samples = static_cast<std::uint16_t*>(stack->get_data_ptr());
  // The counter is a uint16, so beyond 65536 samples it wraps to 0 and values repeat; expected
  // values for larger stacks need the same truncation.
  std::iota(samples, samples + stack->number_of_elements(), std::uint16_t{0});
  return stack;
}

// T must match the stack's sample type, as nothing here checks it: a wider T would read past the
// end of the buffer. The samples are copied, so the result stays valid when the stack was only a
// temporary.
template <class T>
std::vector<T> samples_of(const StackInterface& stack) {
  const auto* p = static_cast<const T*>(stack.get_data_ptr());
  return std::vector<T>(p, p + stack.number_of_elements());
}

TEST(CreateStack, FromTypeShapeAndMetadata) {
  auto stack = Velk::create_stack(64, {4, 3});
  EXPECT_EQ(stack->type(), 64);
  EXPECT_EQ(stack->number_of_elements(), 12u);
  EXPECT_EQ(samples_of<float>(*stack), std::vector<float>(12, 0.0f));

  stack->set_name("n");
  stack->set_label(1, "Y");
  // The cast picks the overload taking only stack information. Type 0 keeps the type of the
  // source, here 64.
  auto like = Velk::create_stack(static_cast<const Velk::arrays::StackInfoInterface&>(*stack), 0);
  EXPECT_EQ(like->type(), 64);
  EXPECT_EQ(like->name(), "n");
  EXPECT_EQ(like->label(1), "Y");
}

TEST(CreateStack, CopiesOrConvertsTheSamples) {
  auto source = counting_stack({5, 2});
  source->set_name("source");

  auto same = Velk::create_stack(*source, 0, true);
  EXPECT_EQ(same->type(), 4);
  EXPECT_EQ(same->name(), "source");
  // 20 bytes are 10 samples of two bytes each.
  EXPECT_EQ(std::memcmp(same->get_data_ptr(), source->get_data_ptr(), 20), 0);

  auto converted = Velk::create_stack(*source, 128, true);
  std::vector<double> expected(10);
  std::iota(expected.begin(), expected.end(), 0.0);
  EXPECT_EQ(samples_of<double>(*converted), expected);

  // With the last argument false the shape and type are still taken over, but the samples stay
  // zero.
  auto empty = Velk::create_stack(*source, 0, false);
  EXPECT_EQ(samples_of<std::uint16_t>(*empty), std::vector<std::uint16_t>(10, 0));

  // uint16 to RGB does not convert: the samples stay zero.
  auto rgb = Velk::create_stack(*source, 1024, true);
  // Ten RGB pixels of three bytes each give the 30 bytes checked.
  const auto* bytes = static_cast<const std::uint8_t*>(rgb->get_data_ptr());
  EXPECT_TRUE(std::all_of(bytes, bytes + 30, [](std::uint8_t b) { return b == 0; }));
}

TEST(CreateStack, FromAPermutedViewIsCompactInTheViewsAxisOrder) {
  auto source = counting_stack({4, 3, 2});
  source->set_labels({"X", "Y", "Z"});
  // View axis 0 is source axis 1 and the reverse, so the view's shape is {3, 4, 2}.
  const StackView view{Region(source->shape()).permute({1, 0, 2}), source};
  auto stack = Velk::create_stack(view, 0, true);
  EXPECT_EQ(stack->shape(), (Sizes{3, 4, 2}));
  EXPECT_EQ(stack->labels(), (std::vector<std::string>{"Y", "X", "Z"}));
  const auto samples = samples_of<std::uint16_t>(*stack);
  // The left index uses the new strides 1, 3, 12 and the right side the source strides. For x = 1,
  // y = 2, z = 1, position 2 + 3 + 12 = 17 holds 1 + 8 + 12 = 21.
  for (std::size_t z = 0; z < 2; ++z)
    for (std::size_t x = 0; x < 4; ++x)
      for (std::size_t y = 0; y < 3; ++y)
        EXPECT_EQ(samples[y + 3 * x + 12 * z], x + 4 * y + 12 * z);

  // The same view of a single axis (rank 1) and converted to double.
  const StackView row{Region(Region({4, 3, 2}), {{}, {2, 3, 1}, {1, 2, 1}}).permute({0}), source};
  // The slices fix y = 2 and z = 1, so the row starts at 4 * 2 + 12 * 1 = 20 and runs along x to
  // 23.
  auto line = Velk::create_stack(row, 128, true);
  EXPECT_EQ(samples_of<double>(*line), (std::vector<double>{20, 21, 22, 23}));
}

TEST(CreateStack, LargeTransposedCopiesInBothDirections) {
  // Larger than one tile along both transposed axes, with partial tiles at the ends.
  const Sizes shape{600, 530, 2};
  auto source = counting_stack(shape);
  const StackView transposed{Region(shape).permute({1, 0, 2}), source};
  auto stack = Velk::create_stack(transposed, 32, true);
  ASSERT_EQ(stack->shape(), (Sizes{530, 600, 2}));
  const auto got = samples_of<std::int32_t>(*stack);
  // Mismatches are counted and checked once, so a broken copy gives one failure instead of up to
  // 636000.
  std::size_t wrong = 0;
  for (std::size_t z = 0; z < 2; ++z)
    for (std::size_t x = 0; x < 600; ++x)
      for (std::size_t y = 0; y < 530; ++y)
        wrong += got[y + 530 * x + 318000 * z] != std::int32_t(std::uint16_t(x + 600 * y + 318000 * z));
  EXPECT_EQ(wrong, 0u);

  // The source read along axis 0 and the destination written across: a plain view placed
  // into a transposed destination region gives the same samples back transposed.
  const StackView plain{Region(shape), source};
  // The permuted region has shape {600, 530, 2}, matching the plain view, while the stack it lies
  // in keeps {530, 600, 2}.
  const Region destination = Region({530, 600, 2}).permute({1, 0, 2});
  auto back = Velk::create_stack(plain, destination, 0, true);
  ASSERT_EQ(back->shape(), (Sizes{530, 600, 2}));
  EXPECT_EQ(samples_of<std::uint16_t>(*back), samples_of<std::uint16_t>(*Velk::create_stack(transposed, 0, true)));

  // A pair that does not convert leaves zeros, tiled or not.
  auto rgb = Velk::create_stack(StackView{Region({4, 3}).permute({1, 0}), counting_stack({4, 3})}, 1024, true);
  const auto* bytes = static_cast<const std::uint8_t*>(rgb->get_data_ptr());
  EXPECT_TRUE(std::all_of(bytes, bytes + 36, [](std::uint8_t b) { return b == 0; }));
}

TEST(CreateStack, PlacesAViewIntoADestinationRegion) {
  auto source = counting_stack({4, 3});
  // Source columns 1 to 2, every row; placed at every second index of axis 0 of a 5 x 3
  // stack, starting at index 1.
  const StackView view{Region(Region({4, 3}), {{1, 3, 1}, {}}), source};
  // Slices are begin, end, step with the end excluded: {1, 5, 2} selects indices 1 and 3, giving
  // the view's shape {2, 3}. Source row 1 holds 5 and 6 in the chosen columns, which land at 5 + 1
  // = 6 and 5 + 3 = 8.
  const Region destination(Region({5, 3}), {{1, 5, 2}, {}});
  auto stack = Velk::create_stack(view, destination, 0, true);
  EXPECT_EQ(stack->shape(), (Sizes{5, 3}));
  EXPECT_EQ(samples_of<std::uint16_t>(*stack),
            (std::vector<std::uint16_t>{0, 1, 0, 2, 0, 0, 5, 0, 6, 0, 0, 9, 0, 10, 0}));
  // Destination index 1 has the lower edge of source index 1; one index spans one pixel.
  EXPECT_DOUBLE_EQ(stack->length(0), 5.0);
  EXPECT_DOUBLE_EQ(stack->offset(0), -0.5);

  // The full {5, 3} region does not match the {2, 3} view; shapes must agree exactly.
  EXPECT_EQ(error_of([&] { Velk::create_stack(view, Region({5, 3}), 0, true); }),
            "Cannot transform meta-data: Source and destination slice shapes do not match.");
  Region outside = view.region;
  // Offset 11 is the last of the 12 samples, so a 2 x 3 region starting there runs past the end.
  outside.offset = 11;
  EXPECT_EQ(error_of([&] { Velk::create_stack(StackView{outside, source}, 0, true); }),
            "Cannot create stack: Region lies outside the stack.");
  EXPECT_EQ(error_of([&] { Velk::create_stack(StackView{view.region, nullptr}, 0, true); }),
            "Cannot create stack: The view has no stack.");

  // A view without samples copies nothing.
  const StackView none{Region(Region({4, 3}), {{2, 2, 1}, {}}), source};
  // The slice {2, 2, 1} is empty, and the result is a stack with zero elements, not an error.
  EXPECT_EQ(Velk::create_stack(none, 0, true)->number_of_elements(), 0u);
}

TEST(CreateIterator, StartsAtTheRegionsFirstSample) {
  auto stack = counting_stack({4, 3});
  auto whole = Velk::create_iterator(*stack);
  EXPECT_EQ(whole.element_size, 2u);
  EXPECT_EQ(whole.rank, 2u);
  // Iterator strides are in bytes: 2 for a sample, 4 * 2 = 8 for a row.
  EXPECT_EQ(whole.strides, (Sizes{2, 8}));
  EXPECT_EQ(whole.position, (Sizes{0, 0}));
  EXPECT_EQ(whole.current, static_cast<std::uint8_t*>(stack->get_data_ptr()));

  // The region takes x = 1 and 3 and y = 1 and 2, so its first sample is 1 + 4 * 1 = 5. The step
  // of 2 doubles the axis 0 stride to 4 bytes and leaves the row stride at 8.
  auto part = Velk::create_iterator(*stack, Region(Region({4, 3}), {{1, 4, 2}, {1, 3, 1}}));
  EXPECT_EQ(*reinterpret_cast<std::uint16_t*>(part.base), 5);
  EXPECT_EQ(part.strides, (Sizes{4, 8}));
  EXPECT_EQ(part.shape, (Sizes{2, 2}));
}

TEST(GetTrevix, ReadsTheJsonTag) {
  std::shared_ptr<StackInterface> stack = Velk::create_stack(1, {1});
  // The lookup itself adds the missing tag, and the new entry does not hold a JSON value, hence
  // the variant exception. A failed read therefore changes the stack's tag keys.
  EXPECT_THROW(Velk::get_trevix(stack), std::bad_variant_access);
  EXPECT_EQ(stack->tag_keys(), (std::vector<std::string>{"trevix"}));  // left behind
  stack->set_tag("trevix", JSON::Value("tag"));
  EXPECT_EQ(Velk::get_trevix(stack), JSON::Value("tag"));
}

}  // namespace
