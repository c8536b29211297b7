// Sizes and field offsets of the stored records of a VBF file, for code that works on the
// bytes of a file directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace Velk::bf {

// Magic at the start of the file header and of every stack header; a u16 0xFFFF follows it.
inline constexpr char file_magic[8] = {'V', 'E', 'L', 'K', '_', 'B', 'F', '\n'};
inline constexpr char stack_magic[14] = {'V', 'E', 'L', 'K', '_', 'B', 'F', '_', 'S', 'T', 'A', 'C', 'K', '\n'};

// True when `header` (at least sizeof magic + 2 bytes) starts with `magic` and u16 0xFFFF.
template <std::size_t N>
bool has_magic(const unsigned char* header, const char (&magic)[N]) noexcept {
  return std::memcmp(header, magic, N) == 0 && header[N] == 0xFF && header[N + 1] == 0xFF;
}
inline bool is_file_header(const unsigned char* header) noexcept { return has_magic(header, file_magic); }
inline bool is_stack_header(const unsigned char* header) noexcept { return has_magic(header, stack_magic); }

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
