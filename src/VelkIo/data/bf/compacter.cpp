#include "VelkIo/data/bf/compacter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/little_endian.hpp"

namespace Velk::bf {

namespace {

using Velk::detail::get_le;
using Velk::detail::put_le;

// The newest stack version whose record layout this code knows.
constexpr std::uint32_t _s_stack_version = 7;
constexpr std::size_t _s_buffer_size = 0x400000;
// Runs shorter than this go through the copy buffer.
constexpr std::uint64_t _s_kernel_copy_least = 0x10000;

[[noreturn]] void _s_corrupt() { throw std::runtime_error("Corrupt VBF file."); }

[[noreturn]] void _s_os_error(const char* what, int error) {
  VelkError e(nullptr, nullptr, 0);
  e.message = fmt::format("{}: {}", what, std::strerror(error));
  throw e;
}

// A stream on `fd`, which it owns from then on.
std::unique_ptr<FILE, int (*)(FILE*)> _s_stream(int fd, const char* mode) {
  if (fd < 0) _s_os_error("Could not open file", errno);
  FILE* stream = ::fdopen(fd, mode);
  if (!stream) {
    const int error = errno;
    ::close(fd);
    _s_os_error("Could not open file", error);
  }
  return {stream, std::fclose};
}

// a + b + ..., or a corrupt file when the sum leaves 64 bits.
template <class... T>
std::uint64_t _s_sum(std::uint64_t a, T... rest) {
  for (const std::uint64_t b : {std::uint64_t(rest)...})
    if (__builtin_add_overflow(a, b, &a)) _s_corrupt();
  return a;
}

}  // namespace

Compacter::Compacter(std::filesystem::path destination, std::filesystem::path source)
    : destination_path_(std::move(destination)), source_path_(std::move(source)) {}

Compacter::~Compacter() {
  source_.detach();
  destination_.detach();
  destination_stream_.reset();
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
}

bool Compacter::compact() {
  // Written over, the source would be lost before it was read.
  std::error_code ignored;
  if (std::filesystem::equivalent(source_path_, destination_path_, ignored))
    throw std::invalid_argument("Cannot compact a file onto itself: the destination is the source.");
  if (!scan()) return false;
  check_layout();
  open_destination();
  write_copy();
  commit();
  return true;
}

// ---- reading the layout -------------------------------------------------------------------

void Compacter::read_at(std::uint64_t at, void* buffer, std::uint64_t count) {
  source_.seek(at);
  source_.read(buffer, count);
}

bool Compacter::scan() {
  // Opened here rather than by the stream object: the copy hands whole runs of bytes
  // from one descriptor to the other in the kernel.
  source_stream_ = _s_stream(::open(source_path_.c_str(), O_RDONLY | O_CLOEXEC), "r");
  FILE* stream = source_stream_.get();
  source_.attach(stream, DiskFile::Read);
  source_size_ = source_.size();
  unsigned char header[file_header_size];
  // Too short to hold a header is no VBF file either (not a read past its end).
  if (source_size_ < sizeof header || (read_at(0, header, sizeof header), !is_file_header(header)))
    throw std::runtime_error("No VBF file header found.");
  const auto version = get_le<std::uint32_t>(header + 10);
  const auto first = get_le<std::uint64_t>(header + file_header_first_stack);
  // Older files have no tag-section field to move.
  if (version < 2 || first == 0) return false;
  positions_.push_back({file_header_first_stack, first});
  const std::uint64_t tag_field =
      _s_sum(file_header_size, get_le<std::uint32_t>(header + file_header_description_length));
  unsigned char field[8];
  read_at(tag_field, field, sizeof field);
  // A position past the end is none in this file: moved, it would still be none.
  const auto tag_section = get_le<std::uint64_t>(field);
  if (tag_section > source_size_) _s_corrupt();
  positions_.push_back({tag_field, tag_section});
  records_.push_back({0, tag_field + 8});
  blocks_.push_back({0, tag_field + 8});

  StackChain chain(source_size_);
  for (std::uint64_t position = first; position != 0;) {
    chain.enter(position);
    position = scan_stack(position);
  }
  return !gaps_.empty();
}

std::uint64_t Compacter::scan_stack(std::uint64_t position) {
  unsigned char header[stack_header_size];
  read_at(position, header, sizeof header);
  if (!is_stack_header(header))
    _s_corrupt();
  const auto version = get_le<std::uint32_t>(header + stack_header_version);
  if (version > _s_stack_version)
    throw VelkError(nullptr, nullptr, 0)("Cannot reliably compact: File stack version newer than compacter version.");
  const auto next = get_le<std::uint64_t>(header + stack_header_next_stack);
  blocks_.push_back({position, position + stack_header_size});
  positions_.push_back({position + stack_header_next_stack, next});

  const std::uint64_t footer =
      _s_sum(position, stack_header_size, get_le<std::uint32_t>(header + stack_header_name_length),
             get_le<std::uint32_t>(header + stack_header_description_length),
             get_le<std::uint64_t>(header + stack_header_data_size));
  if (footer > source_size_) _s_corrupt();
  // Records written before footers existed end with their data.
  if (version == 0) {
    records_.push_back({position, footer});
    return next;
  }

  unsigned char block[stack_footer_size] = {};
  read_at(footer, block, 4);
  const auto size = get_le<std::uint32_t>(block);
  if (size < 4 || size > source_size_ - footer) _s_corrupt();
  // A longer footer from a newer writer keeps its further fields where this one's end.
  const std::size_t known = std::min<std::size_t>(size, stack_footer_size);
  source_.read(block + 4, known - 4);
  // A shorter footer from an older writer has no area ends: nothing reserved to leave out.
  const bool has_reserved = known >= stack_footer_reserved_end + 8;
  const bool has_used = known >= stack_footer_used_end + 8;
  const auto reserved = has_reserved ? get_le<std::uint64_t>(block + stack_footer_reserved_end) : 0;
  const auto used = has_used ? get_le<std::uint64_t>(block + stack_footer_used_end) : 0;
  std::uint64_t end = footer + size;
  blocks_.push_back({footer, end});
  if (reserved != 0 || used != 0) {
    // A footer without the end of the used area uses all that it reserved.
    const std::uint64_t used_end = used != 0 ? used : reserved;
    if (reserved < used_end)
      throw VelkError(nullptr, nullptr, 0)(
          "Cannot compact file: VBF file is corrupt: Invalid size of used data section.");
    if (used_end < end || reserved > source_size_) _s_corrupt();
    positions_.push_back({footer + stack_footer_reserved_end, used_end});
    if (has_used) positions_.push_back({footer + stack_footer_used_end, used});
    if (reserved > used_end) gaps_.push_back({used_end, reserved});
    end = used_end;
  }
  records_.push_back({position, end});
  return next;
}

bool Compacter::cuts(std::uint64_t begin, std::uint64_t end) const {
  // The first gap that ends after `begin` is the only one that can start before `end`.
  const auto gap = std::upper_bound(gaps_.begin(), gaps_.end(), begin,
                                    [](std::uint64_t p, const Gap& g) { return p < g.end; });
  return gap != gaps_.end() && gap->begin < end;
}

void Compacter::check_layout() {
  std::sort(gaps_.begin(), gaps_.end(), [](const Gap& a, const Gap& b) { return a.begin < b.begin; });
  removed_before_.assign(1, 0);
  for (std::size_t i = 0; i < gaps_.size(); ++i) {
    if (i > 0 && gaps_[i].begin < gaps_[i - 1].end) _s_corrupt();
    removed_before_.push_back(removed_before_.back() + (gaps_[i].end - gaps_[i].begin));
  }
  // The headers and footers are read and patched in place: one lying over another (a
  // description running into the first stack, a footer over the next header) would have
  // the copy write a moved position into the middle of a record.
  std::sort(blocks_.begin(), blocks_.end(), [](const Gap& a, const Gap& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < blocks_.size(); ++i)
    if (blocks_[i].begin < blocks_[i - 1].end) _s_corrupt();
  // Left-out bytes inside a record would shift data that its own sizes and chunk lists
  // still describe; a stored position inside them would point nowhere in the copy.
  for (const Gap& record : records_)
    if (cuts(record.begin, record.end)) _s_corrupt();
  for (const Patch& patch : positions_)
    if (cuts(patch.at, patch.at + 8) || cuts(patch.value, patch.value)) _s_corrupt();
}

std::uint64_t Compacter::moved(std::uint64_t position) const {
  if (position == 0) return 0;
  const auto gap = std::upper_bound(gaps_.begin(), gaps_.end(), position,
                                    [](std::uint64_t p, const Gap& g) { return p < g.end; });
  return position - removed_before_[static_cast<std::size_t>(gap - gaps_.begin())];
}

// ---- writing the copy ---------------------------------------------------------------------

void Compacter::open_destination() {
  std::filesystem::path folder = destination_path_.parent_path();
  if (folder.empty()) folder = ".";
  const std::string stem = fmt::format(".{}.", destination_path_.filename().string());
  std::random_device random;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    const std::filesystem::path candidate = folder / fmt::format("{}{:08x}", stem, random());
    // A name of its own: an existing file is never opened, whoever made it.
    fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary_path_ = candidate;
    } else if (errno != EEXIST || attempt == 100) {
      _s_os_error("Could not open file", errno);
    }
  }
  destination_stream_ = _s_stream(fd, "w+");
  FILE* stream = destination_stream_.get();
  destination_.attach(stream, DiskFile::Write);
}

void Compacter::copy_to(std::uint64_t position) {
  if (position < read_position_) _s_corrupt();
  if (position - read_position_ >= _s_kernel_copy_least && kernel_copy_) {
    // In the kernel the bytes need not pass through the copy buffer; a file system that
    // cannot copy between the two files leaves the rest to the buffer.
    destination_.flush_file_buffers();
    auto in = static_cast<off_t>(read_position_);
    auto out = static_cast<off_t>(destination_.tell());
    while (static_cast<std::uint64_t>(in) < position) {
      const ssize_t n = ::copy_file_range(::fileno(source_stream_.get()), &in, ::fileno(destination_stream_.get()),
                                          &out, std::min<std::uint64_t>(position - in, 1 << 30), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        kernel_copy_ = false;
        break;
      }
    }
    source_.seek(static_cast<std::uint64_t>(in));
    destination_.seek(static_cast<std::uint64_t>(out));
    read_position_ = static_cast<std::uint64_t>(in);
  }
  while (read_position_ < position) {
    const std::uint64_t count = std::min<std::uint64_t>(buffer_.size(), position - read_position_);
    source_.read(buffer_.data(), count);
    destination_.write(buffer_.data(), count);
    read_position_ += count;
  }
}

void Compacter::write_copy() {
  // The fields to patch and the bytes to leave out, in file order.
  struct Step {
    std::uint64_t at;
    const Patch* patch;
    const Gap* gap;
  };
  std::vector<Step> steps;
  steps.reserve(positions_.size() + gaps_.size());
  for (const Patch& patch : positions_) steps.push_back({patch.at, &patch, nullptr});
  for (const Gap& gap : gaps_) steps.push_back({gap.begin, nullptr, &gap});
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });

  buffer_.assign(_s_buffer_size, 0);
  read_position_ = 0;
  source_.seek(0);
  for (const Step& step : steps) {
    copy_to(step.at);
    if (step.patch) {
      unsigned char field[8];
      source_.read(field, sizeof field);
      put_le<std::uint64_t>(field, moved(step.patch->value));
      destination_.write(field, sizeof field);
      read_position_ += sizeof field;
    } else {
      source_.seek(step.gap->end);
      read_position_ = step.gap->end;
    }
  }
  copy_to(source_size_);
}

void Compacter::commit() {
  destination_.flush_file_buffers();
  // On the device before it takes the destination's name: a crash must not leave an
  // empty file where the old destination was.
  if (::fsync(::fileno(destination_stream_.get())) != 0) _s_os_error("Failed flushing data to file", errno);
  destination_.detach();
  if (std::fclose(destination_stream_.release()) != 0) _s_os_error("Failed flushing data to file", errno);
  if (::rename(temporary_path_.c_str(), destination_path_.c_str()) != 0)
    _s_os_error("Could not replace the destination file", errno);
  temporary_path_.clear();
}

}  // namespace Velk::bf

namespace Velk {

bool copy_file_if_sparse(const std::filesystem::path& source, const std::filesystem::path& destination) {
  bf::Compacter compacter(destination, source);
  return compacter.compact();
}

}  // namespace Velk
