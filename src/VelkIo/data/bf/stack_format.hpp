// Sizes and field offsets of the stored records of a VBF file, for code that works on the
// bytes of a file directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace Velk::bf {

// File header: magic, u16 0xFFFF, u32 version, u64 first stack, u32 description length;
// the description and (version 2 and later) the u64 tag-section position follow.
inline constexpr std::size_t file_header_size = 26;
inline constexpr std::size_t file_header_first_stack = 14;
inline constexpr std::size_t file_header_description_length = 22;

// Stack header.
inline constexpr std::size_t stack_header_size = 368;
inline constexpr std::size_t stack_header_version = 16;
inline constexpr std::size_t stack_header_sizes = 24;    // u32 per axis
inline constexpr std::size_t stack_header_lengths = 84;  // f64 per axis
inline constexpr std::size_t stack_header_name_length = 336;
inline constexpr std::size_t stack_header_description_length = 340;
inline constexpr std::size_t stack_header_data_size = 352;
inline constexpr std::size_t stack_header_next_stack = 360;

// Fixed block of the stack footer (a variable part follows it).
inline constexpr std::size_t stack_footer_size = 1528;
inline constexpr std::size_t stack_footer_reserved_end = 1432;
inline constexpr std::size_t stack_footer_reader_version = 1440;
inline constexpr std::size_t stack_footer_used_end = 1444;

// Follows the chain of stack headers through a file of `end` bytes. Every header must lie
// whole inside the file and none may come round again: a corrupt link could otherwise
// send a reader past the end or round in circles.
class StackChain {
 public:
  explicit StackChain(std::uint64_t end) : end_(end) {}
  // Takes the next header position; std::runtime_error "Invalid stack position specified
  // in header." for one that breaks the rules.
  void enter(std::uint64_t position);

 private:
  std::uint64_t end_;
  std::set<std::uint64_t> visited_;
};

namespace detail {

// Refuses shapes a stack header cannot hold: more than 15 axes, sizes of 2^32 or more.
void require_storable_shape(const std::vector<std::size_t>& shape);

}  // namespace detail

}  // namespace Velk::bf
