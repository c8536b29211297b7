#include "VelkIo/data/bf/disk_file_access.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "VelkIo/data/little_endian.hpp"

namespace Velk::bf {

namespace {

// A text is read in pieces of this size, so a length field that claims more than the
// stream holds fails at the stream's end having reserved at most one piece more.
constexpr std::uint64_t _s_text_piece = std::uint64_t(1) << 24;

}  // namespace

void DiskFileAccess::write_str(const std::string& text, bool with_length) {
  if (text.size() > UINT32_MAX)
    throw std::length_error(
        fmt::format("Text of {} bytes is too long for a 32-bit length.", text.size()));
  if (with_length) {
    unsigned char length[4];
    Velk::detail::put_le(length, static_cast<std::uint32_t>(text.size()));
    write(length, sizeof length);
  }
  if (!text.empty()) write(text.data(), text.size());
}

void DiskFileAccess::read_str(std::string& text, std::uint64_t length) {
  if (length == end_position) {
    unsigned char n[4];
    read(n, sizeof n);
    length = Velk::detail::get_le<std::uint32_t>(n);
  }
  text.clear();
  while (text.size() < length) {
    const std::size_t done = text.size();
    const auto piece = static_cast<std::size_t>(std::min(length - done, _s_text_piece));
    text.resize(done + piece);
    read(text.data() + done, piece);
  }
}

void DiskFileAccess::seek_back(std::uint64_t position) noexcept {
  try {
    seek(position);
  } catch (...) {
  }
}

}  // namespace Velk::bf
