#include "VelkIo/data/bf/file.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/raw_image.hpp"
#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/little_endian.hpp"
#include "VelkIo/data/ome_image.hpp"
#include "VelkIo/ome/root.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace Velk::bf {

namespace {

using Velk::detail::get_le;
using Velk::detail::put_le;


void _s_write_u32(DiskFileAccess& file, std::uint32_t value) {
  unsigned char bytes[4];
  put_le(bytes, value);
  file.write(bytes, sizeof bytes);
}

void _s_write_u64(DiskFileAccess& file, std::uint64_t value) {
  unsigned char bytes[8];
  put_le(bytes, value);
  file.write(bytes, sizeof bytes);
}

std::uint64_t _s_read_u64(DiskFileAccess& file) {
  unsigned char bytes[8];
  file.read(bytes, sizeof bytes);
  return get_le<std::uint64_t>(bytes);
}

// A key written with a zero length would be read as the end of the tag section, losing
// every tag after it.
void _s_require_key(const std::string& key) {
  if (key.empty()) throw std::invalid_argument("A file tag needs a non-empty key.");
}

void _s_require_framable(const std::string& text) {
  if (text.size() > UINT32_MAX)
    throw std::length_error(
        fmt::format("Text of {} bytes is too long for a 32-bit length.", text.size()));
}

[[noreturn]] void _s_add_refused(const char* reason) {
  throw VelkError(nullptr, nullptr, 0)("Cannot add next stack: %s", reason);
}

// The refusal of a new stack beside stack `index`, which a failed write left short: the
// stack, what it holds and that failure, which no room freed since undoes.
[[noreturn]] void _s_add_refused_short(std::size_t index, const StackImp& stack) {
  std::string failure;
  try {
    std::rethrow_exception(stack.left_short_by());
  } catch (const std::exception& e) {
    failure = velk_failure_message(e);
  }
  VelkError error(nullptr, nullptr, 0);
  error.message = fmt::format("Cannot add next stack: Stack {} was left with {} by a failed write: {}", index,
                              stack.samples_held(), failure);
  throw error;
}

}  // namespace

FileImp::FileImp(bool metadata_less) : metadata_less_(metadata_less) {}

FileImp::~FileImp() {
  try {
    close_as_destroyed_imp();
  } catch (const std::exception& e) {
    // A failure of a file let go unclosed would pass for a written file; one that close()
    // raised to its caller has been seen there.
    if (!close_failure_raised_) warn_unclosed(e);
  } catch (...) {
  }
  clear();
}

// ---- opening and closing ----------------------------------------------------------------

void FileImp::attach(FILE* stream, DiskFile::Mode mode) {
  DiskFile::attach(stream, mode);
  set_up(mode);
}

void FileImp::open(const std::filesystem::path& path, DiskFile::Mode mode) {
  if (mode == DiskFile::Read && open_bf_dbl(path) == 0) return;
  DiskFile::open(path, mode);
  try {
    set_up(mode);
  } catch (...) {
    close_quietly();
    throw;
  }
}

int FileImp::open_bf_dbl(const std::filesystem::path& path) {
  if (path.extension().native() != ".dbl") return -1;
  std::uint32_t sizes[4];
  float lengths[4];
  void* code = reinterpret_cast<void*>(std::intptr_t(160));
  const int stored = velk_dbl_read(path.c_str(), sizes, lengths, &code);
  if (stored == 0) throw std::runtime_error("Error reading .dbl file.");
  const int type = stored == 1 ? velk_dt_double : velk_dt_single;
  // The axes up to the last one longer or shorter than 1: an axis of size 1 between two
  // others still counts. All of size 1 keep one axis, as a stack without axes holds no
  // samples.
  std::size_t rank = 4;
  while (rank > 1 && sizes[rank - 1] == 1) --rank;
  const std::vector<std::size_t> shape(sizes, sizes + rank);

  DiskFile::open(path, DiskFile::Read);
  try {
    reset();
    raw_image_ = true;
    auto stack = std::make_shared<StackImp>(type, shape, false, shared_from_this());
    stack->set_lengths(std::vector<double>(lengths, lengths + rank));
    // A file that lacks samples its header promises is refused now, not at the first read.
    std::uint64_t data_size;
    if (__builtin_mul_overflow(std::uint64_t(stack->number_of_elements()), velk_dt_get_size(type), &data_size) ||
        size() < raw_image_header_size || size() - raw_image_header_size < data_size)
      throw std::runtime_error("Error reading .dbl file.");
    stack->set_up_stored(raw_image_header_size, data_size);
    stacks_.push_back(std::move(stack));
  } catch (...) {
    close_quietly();
    throw;
  }
  return 0;
}

void FileImp::reset() {
  clear();
  writable_ = false;
  // A file object opened again starts from nothing of the previous file.
  tags_.clear();
  metadata_.reset();
  description_.clear();
  version_ = 2;
  link_position_ = 0;
  header_pending_ = false;
  tag_section_position_ = tag_section_end_ = tag_field_position_ = 0;
  current_tag_length_ = 0;
  read_end_ = 0;
  raw_image_ = false;
  close_failure_raised_ = false;
}

void FileImp::set_up(DiskFile::Mode mode) {
  reset();
  switch (mode) {
    case DiskFile::Write:
      header_pending_ = true;
      writable_ = true;
      break;
    case DiskFile::Modify:
      read_file();
      seek(end_position);
      writable_ = true;
      break;
    case DiskFile::Read:
      read_file();
      break;
    default:
      throw std::runtime_error("Invalid opening mode.");
  }
}

std::uint64_t FileImp::stream_size() {
  const std::uint64_t here = tell();
  seek(end_position);
  const std::uint64_t size = tell();
  seek(here);
  return size;
}

void FileImp::read_file() {
  const std::uint64_t start = tell();
  read_end_ = stream_size();
  link_position_ = start + file_header_first_stack;
  bool unfinished = false;
  std::uint64_t first = 0;
  try {
    unsigned char header[file_header_size];
    // Too short to hold a header is no VBF file either (not a read past its end).
    if (read_end_ < start || read_end_ - start < sizeof header ||
        (read(header, sizeof header), !is_file_header(header)))
      throw std::runtime_error("No VBF file header found.");
    version_ = get_le<std::uint32_t>(header + 10);
    first = get_le<std::uint64_t>(header + 14);
    const auto length = get_le<std::uint32_t>(header + 22);
    expect_bytes(length);
    read_str(description_, length);
    if (version_ >= 2) {
      tag_field_position_ = tell();
      tag_section_position_ = _s_read_u64(*this);
      if (tag_section_position_ == 0) {
        // The writer never closed the file. Its complete stacks are still readable, but
        // without the file tags; only an object that does not want them goes on.
        if (!metadata_less_) throw std::runtime_error("File incomplete. Metadata missing.");
        unfinished = true;
      } else {
        // Also where the tags are not read: a position past the end is none in this file,
        // and the end-of-file seek would take the largest one for its own marker.
        if (tag_section_position_ > read_end_)
          throw std::runtime_error(fmt::format(
              "Corrupt VBF file: the tag section position {} lies past the end of the file.",
              tag_section_position_));
        const std::uint64_t after = tell();
        seek(tag_section_position_);
        read_metadata();
        tag_section_end_ = tell();
        seek(after);
      }
    }
  } catch (...) {
    seek_back(start);
    throw;
  }

  const std::uint64_t after_header = tell();
  try {
    StackChain chain(read_end_);
    for (std::uint64_t position = first; position != 0;) {
      const std::uint64_t link = link_position_;
      try {
        chain.enter(position);
        seek(position);
        link_position_ = position + stack_header_next_stack;
        auto stack = std::make_shared<StackImp>(shared_from_this());
        const std::uint64_t next = stack->read_info();
        stack->set_io_status(io_status::complete);
        stacks_.push_back(std::move(stack));
        position = next;
      } catch (const std::exception& e) {
        if (!unfinished) throw;
        // The first stack the writer did not finish ends what can be read.
        link_position_ = link;
        VelkError warning(nullptr, nullptr, 0);
        warning.message = fmt::format(
            "Stack {} of an unfinished file cannot be read and is left out with the stacks after it: {}",
            stacks_.size(), e.what());
        warning.do_warn();
        break;
      }
    }
    header_pending_ = false;
    seek(after_header);
  } catch (...) {
    seek_back(after_header);
    throw;
  }
}

void FileImp::close_imp(bool truncate) {
  if (open_mode() != -1) {
    if (writable_) {
      write_header();
      for (const auto& stack : stacks_)
        if (stack->io_status() != io_status::complete) end_stack(*stack, truncate);
      if (version_ >= 2) {
        // A document that cannot be read fails here, before the header changes.
        if (!write_metadata_cb_ && !metadata_less_) metadata();
        tag_section_position_ = tell();
        seek(tag_field_position_);
        _s_write_u64(*this, tag_section_position_);
        seek(tag_section_position_);
        write_metadata();
      }
    } else if (raw_image_) {
      seek(0);
    } else if (version_ >= 2 && tag_section_end_ != 0) {
      // A detached stream stands right after the file's data (unless the set-up failed
      // before the tag section was read).
      seek(tag_section_end_);
    }
  }
  clear();
}

void FileImp::flush() {
  if (open_mode() == -1 || !writable_) return;
  write_header();
  for (const auto& stack : stacks_)
    if (stack->io_status() != io_status::complete) end_stack(*stack, false);
}

void FileImp::end_stack(StackImp& stack, bool truncate) {
  try {
    if (truncate) {
      stack.truncate_imp(this);
      return;
    }
    stack.write_imp(0, nullptr, nullptr, 0, this);
    // A chunk-wise stack that had not started only starts with that call.
    if (stack.io_status() != io_status::complete) stack.write_imp(0, nullptr, nullptr, 0, this);
  } catch (...) {
    // A stack that a failed write left short fails to end because of it (its samples
    // missing, or the same failure again): that failure is what the caller needs.
    if (const std::exception_ptr failure = stack.left_short_by()) std::rethrow_exception(failure);
    throw;
  }
}

void FileImp::close() {
  raised_to_caller([&] {
    close_imp(false);
    // Writes what stdio still holds before the file counts as written.
    DiskFile::close();
  });
}

FILE* FileImp::detach() {
  return raised_to_caller([&] {
    close_imp(false);
    return DiskFile::detach();
  });
}

void FileImp::close_as_destroyed() {
  raised_to_caller([&] { close_as_destroyed_imp(); });
}

void FileImp::close_as_destroyed_imp() {
  try {
    close_imp(true);
  } catch (...) {
    if (owns_stream()) close_quietly();
    throw;
  }
  if (owns_stream()) DiskFile::close();
}

template <class F>
auto FileImp::raised_to_caller(F&& step) -> decltype(step()) {
  close_failure_raised_ = false;
  try {
    return step();
  } catch (...) {
    close_failure_raised_ = true;
    throw;
  }
}

void FileImp::clear() noexcept { stacks_.clear(); }

// ---- file header and chain --------------------------------------------------------------

void FileImp::write_header() {
  if (!header_pending_) return;
  _s_require_framable(description_);
  unsigned char header[file_header_size] = {};
  std::memcpy(header, file_magic, sizeof file_magic);
  put_le<std::uint16_t>(header + 8, 0xFFFF);
  put_le<std::uint32_t>(header + 10, version_);
  put_le<std::uint32_t>(header + 22, static_cast<std::uint32_t>(description_.size()));
  const std::uint64_t at = tell();
  write(header, sizeof header);
  link_position_ = at + file_header_first_stack;
  write_str(description_, false);
  if (version_ >= 2) {
    tag_field_position_ = tell();
    _s_write_u64(*this, tag_section_position_);
  }
  header_pending_ = false;
}

void FileImp::on_stack_header_written(StackImp* stack) {
  if (link_position_ != 0) {
    const std::uint64_t here = tell();
    seek(link_position_);
    try {
      _s_write_u64(*this, stack->header_position());
    } catch (...) {
      seek_back(here);
      throw;
    }
    seek(here);
  }
  link_position_ = stack->header_position() + stack_header_next_stack;
}

// ---- stacks -----------------------------------------------------------------------------

std::shared_ptr<StackInterface> FileImp::add_stack(int type, const std::vector<std::uint64_t>& shape,
                                                   bool data_less) {
  return add_stack(std::make_shared<StackImp>(type, shape, data_less, shared_from_this()));
}

std::shared_ptr<StackInterface> FileImp::add_stack(const arrays::StackInfoInterface& info, int type,
                                                   bool data_less) {
  return add_stack(std::make_shared<StackImp>(info, type, data_less, shared_from_this()));
}

// The mode is the new stack's before it joins the file: whether the earlier stacks must
// end depends on it.
std::shared_ptr<StackInterface> FileImp::add_stack(int type, const std::vector<std::uint64_t>& shape,
                                                   WriteMode mode, bool data_less) {
  auto stack = std::make_shared<StackImp>(type, shape, data_less, shared_from_this());
  stack->set_write_mode(mode);
  return add_stack(std::move(stack));
}

std::shared_ptr<StackInterface> FileImp::add_stack(const arrays::StackInfoInterface& info, WriteMode mode,
                                                   int type, bool data_less) {
  auto stack = std::make_shared<StackImp>(info, type, data_less, shared_from_this());
  stack->set_write_mode(mode);
  return add_stack(std::move(stack));
}

std::shared_ptr<StackInterface> FileImp::add_stack(std::shared_ptr<StackImp> stack) {
  if (open_mode() == -1 || !writable_) throw std::runtime_error("File not open for writing.");
  // A stack the document cannot describe is refused while the file is as it was.
  std::optional<OME::Image::Dimensions> dimensions;
  if (!metadata_less_) {
    dimensions.emplace();
    fill_type(*dimensions, *stack);
    fill_shape(*dimensions, *stack);
    metadata();
  }
  write_header();
  const bool chunk_wise = stack->write_mode().test(WriteModeFlags::chunk_wise);
  // An earlier stack that a failed write left short is refused as such, whatever ending it
  // meets (samples missing, or a header never written).
  const auto for_stack = [&](std::size_t index, const auto& step) {
    try {
      step();
    } catch (...) {
      if (stacks_[index]->left_short_by()) _s_add_refused_short(index, *stacks_[index]);
      throw;
    }
  };
  std::vector<std::size_t> starting;
  for (std::size_t index = 0; index < stacks_.size(); ++index) {
    StackImp& earlier = *stacks_[index];
    const int status = earlier.io_status();
    if (status == io_status::complete || status == io_status::reserved) continue;
    if (status == io_status::chunk_wise && chunk_wise) continue;
    for_stack(index, [&] {
      if (status == io_status::layout_set) {
        if (!chunk_wise) _s_add_refused("Could not start chunk wise writing on previous stack.");
        if (earlier.write_mode().test(WriteModeFlags::chunk_wise)) {
          if (earlier.type() == 0) _s_add_refused("Previous stack has undetermined data type.");
          earlier.write_imp(0, nullptr, nullptr, 0, this);
        }
        starting.push_back(index);
        return;
      }
      earlier.write_imp(0, nullptr, nullptr, 0, this);
    });
  }
  // A stack of no samples completes as it starts, which is as good.
  for (const std::size_t index : starting)
    for_stack(index, [&] {
      const int status = stacks_[index]->io_status();
      if (status != io_status::chunk_wise && status != io_status::complete)
        _s_add_refused("Could not start chunk wise writing on previous stack.");
    });
  if (dimensions) {
    // One image per stack, in the order of the stacks.
    auto& images = metadata_->ome().images();
    const auto image = images.emplace_back(*dimensions);
    try {
      fill_name(*image, *stack);
      fill_description(*image, *stack);
      fill_acquisition_date(*image, *stack);
    } catch (...) {
      images.erase(image);
      throw;
    }
  }
  stacks_.push_back(stack);
  return stack;
}

std::shared_ptr<StackInterface> FileImp::get_stack(std::uint64_t index) const {
  if (index >= stacks_.size())
    throw VelkError(nullptr, nullptr, 0)("Invalid stack index '%llu'.",
                                         static_cast<unsigned long long>(index));
  return stacks_[index];
}

std::uint64_t FileImp::get_num_stacks() const { return stacks_.size(); }

void FileImp::write_stack(const arrays::StackInterface* stack, int type) {
  auto written = add_stack(*stack, type, false);
  written->write(stack->type(), stack->get_data_ptr(), nullptr, all_samples);
}

std::unique_ptr<arrays::StackInterface> FileImp::read_stack(std::uint64_t index, int type) const {
  auto stored = get_stack(index);
  auto stack = std::make_unique<arrays::StackImp>(*stored, type);
  stored->read(stack->type(), stack->get_data_ptr(), nullptr);
  return stack;
}

std::uint64_t FileImp::seek_to_end_of_stack(std::uint32_t index) {
  if (open_mode() == -1 || writable_)
    throw std::runtime_error("File must be open in read mode to allow seeking to end of file.");
  if (index >= stacks_.size()) throw std::runtime_error("Invalid stack number.");
  const std::uint64_t end = stacks_[index]->reserved_end();
  seek(end);
  return end;
}

// ---- settings -----------------------------------------------------------------------------

void FileImp::set_chunk_size(std::uint64_t bytes) {
  // A piece holds at least one sample of every type (16 bytes at most), and its byte count
  // is kept in 32 bits.
  if (bytes < 16 || bytes > UINT32_MAX)
    throw std::invalid_argument(
        fmt::format("Invalid chunk size {}: it must be at least 16 bytes and below 4 GiB.", bytes));
  chunk_size_ = bytes;
}

void FileImp::set_file_desc(const std::string& description) {
  if (!writable_) throw std::runtime_error("Read-only handle specified in write function.");
  if (!header_pending_) throw std::runtime_error("Header already written. Cannot set file description.");
  _s_require_framable(description);
  description_ = description;
}

void FileImp::get_file_desc(std::string& description) const { description = description_; }

bool FileImp::is_attached() const { return !owns_stream(); }

void FileImp::set_progress_cb(const ProgressCallback& callback) { progress_cb_ = callback; }

void FileImp::set_threading_support(ThreadingSupport support) {
  DiskFile::set_threading_support(std::move(support));
}

DiskFile::Mode FileImp::mode() { return static_cast<DiskFile::Mode>(open_mode()); }

bool FileImp::is_open() { return open_mode() != -1; }

// ---- tags ---------------------------------------------------------------------------------

void FileImp::set_tag(const std::string& key, const std::string& value) {
  _s_require_key(key);
  tags_[key] = value;
}

const std::string& FileImp::tag(const std::string& key) const { return tags_.at(key); }

OME::Root& FileImp::metadata() {
  if (!metadata_) {
    const auto it = tags_.find("ome_xml");
    metadata_ = it != tags_.end() ? std::make_unique<OME::Root>(it->second) : std::make_unique<OME::Root>();
  }
  return *metadata_;
}

void FileImp::write_tag(const std::string& key, const std::string& value) {
  _s_require_key(key);
  _s_require_framable(key);
  _s_require_framable(value);
  write_str(key, true);
  write_str(value, true);
}

void FileImp::start_tag(const std::string& key) {
  _s_require_key(key);
  _s_require_framable(key);
  write_str(key, true);
  _s_write_u32(*this, 0);
  current_tag_length_ = 0;
}

void FileImp::write_tag_data(const char* data, std::uint64_t size) {
  if (size > UINT32_MAX - current_tag_length_)
    throw std::length_error("A tag value of 4 GiB or more cannot be written.");
  write(data, size);
  current_tag_length_ += static_cast<std::uint32_t>(size);
}

void FileImp::end_tag() {
  const std::uint64_t here = tell();
  seek(here - current_tag_length_ - 4);
  try {
    _s_write_u32(*this, current_tag_length_);
  } catch (...) {
    seek_back(here);
    throw;
  }
  seek(here);
}

std::string FileImp::read_tag(TagFileLocation location) {
  const std::uint64_t here = tell();
  std::string value;
  try {
    seek(location.position);
    read_str(value, location.length);
  } catch (...) {
    seek_back(here);
    throw;
  }
  seek(here);
  return value;
}

void FileImp::set_read_metadata_cb(const ReadMetadataCallback& callback) { read_metadata_cb_ = callback; }

void FileImp::set_write_metadata_cb(const WriteMetadataCallback& callback) { write_metadata_cb_ = callback; }

void FileImp::write_tags(const std::map<std::string, std::string>& tags) {
  for (const auto& [key, value] : tags) write_tag(key, value);
}

void FileImp::write_sentinel_tag() { _s_write_u32(*this, 0); }

void FileImp::expect_bytes(std::uint64_t count, std::uint64_t size, std::uint64_t end) {
  const std::uint64_t at = tell();
  std::uint64_t bytes = 0;
  const bool overflow = __builtin_mul_overflow(count, size, &bytes);
  if (end < read_end_) {
    if (overflow || at > end || bytes > end - at)
      throw std::runtime_error(fmt::format(
          "Corrupt VBF file: {} bytes at position {} run past the end of their section.",
          overflow ? std::numeric_limits<std::uint64_t>::max() : bytes, at));
    return;
  }
  if (overflow || at > read_end_ || bytes > read_end_ - at) {
    VelkError error(nullptr, nullptr, 0);
    error.message = failure_text(overflow ? fmt::format("Failed reading {} items of {} bytes from file", count, size)
                                          : fmt::format("Failed reading {} bytes from file", bytes),
                                 "Unexpected end of file");
    throw error;
  }
}

std::uint32_t FileImp::read_length(std::uint64_t end) {
  unsigned char bytes[4];
  expect_bytes(sizeof bytes, 1, end);
  read(bytes, sizeof bytes);
  const auto length = get_le<std::uint32_t>(bytes);
  expect_bytes(length, 1, end);
  return length;
}

void FileImp::read_tags(std::map<std::string, std::string>& tags, std::uint64_t end) {
  std::string key;
  std::string value;
  for (;;) {
    const std::uint32_t key_length = read_length(end);
    if (key_length == 0) return;
    read_str(key, key_length);
    read_str(value, read_length(end));
    tags[key] = std::move(value);
  }
}

void FileImp::write_metadata() {
  if (write_metadata_cb_) {
    write_metadata_cb_();
  } else if (!metadata_less_) {
    tags_["ome_xml"] = metadata().XML();
    write_tags(tags_);
  }
  write_sentinel_tag();
}

void FileImp::read_metadata() {
  if (read_metadata_cb_) {
    std::map<std::string, TagFileLocation> found;
    std::string key;
    for (std::uint32_t key_length = read_length(); key_length != 0; key_length = read_length()) {
      read_str(key, key_length);
      const std::uint32_t length = read_length();
      const std::uint64_t position = tell();
      seek(position + length);
      found[key] = {position, length};
    }
    read_metadata_cb_(std::move(found));
  } else if (!metadata_less_) {
    read_tags(tags_);
  }
}

}  // namespace Velk::bf

namespace Velk {

std::shared_ptr<bf::FileInterface> create_file(bool metadata_less) {
  return std::make_shared<bf::FileImp>(metadata_less);
}

std::shared_ptr<bf::FileInterface> open_file(const std::filesystem::path& path, bf::DiskFile::Mode mode) {
  auto file = create_file(false);
  file->open(path, mode);
  return file;
}

}  // namespace Velk
