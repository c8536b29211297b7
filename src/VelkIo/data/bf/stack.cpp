// The file-backed stack: construction, layout and the stack header.
//
// Stack header (368 bytes, little-endian):
//   0 "VELK_BF_STACK\n", 14 u16 0xFFFF, 16 u32 version (7), 20 u32 rank,
//   24 u32 sizes[15], 84 f64 lengths[15], 204 f64 offsets[15], 324 u32 sample type,
//   328 u32 compression type, 332 u32 compression level, 336 u32 name length,
//   340 u32 description length, 344 u64 has data (1) or data-less (0),
//   352 u64 data segment size (patched at completion), 360 u64 next stack header
// followed by the name and description; the data segment starts right after them.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/little_endian.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace Velk::bf {

namespace {

using Velk::detail::get_le;
using Velk::detail::put_le;

// Written into every header by write_header. read_header does not compare against it: it keeps the
// number it finds in stack_version_.
constexpr std::uint32_t _s_version = 7;

// The product of all sizes but the last: the samples of one step of a growing last axis.
std::uint64_t _s_step_elements(const std::vector<std::size_t>& shape) {
  // For a shape of {512, 256, 0} this gives 131072. A rank of 0 or 1 never enters the loop and
  // gives 1, so a one-axis stack grows by single samples.
  std::uint64_t product = 1;
  // Testing i + 1 rather than size() - 1 keeps an empty shape from wrapping round to a huge bound.
  for (std::size_t i = 0; i + 1 < shape.size(); ++i)
    if (__builtin_mul_overflow(product, shape[i], &product)) arrays::detail::throw_product_overflow();
  return product;
}

}  // namespace

namespace detail {

// The header has a fixed number of axis slots and stores each size as u32. write_header relies on
// this check for its slot offsets and its narrowing casts.
void require_storable_shape(const std::vector<std::size_t>& shape) {
  if (shape.size() > max_rank)
    throw std::invalid_argument(
        fmt::format("A stack of {} axes cannot be stored: the most is {}.", shape.size(), max_rank));
  for (std::size_t axis = 0; axis < shape.size(); ++axis)
    if (shape[axis] > UINT32_MAX)
      throw std::invalid_argument(fmt::format(
          "Axis {} of {} samples cannot be stored: sizes must stay below 2^32.", axis, shape[axis]));
}

}  // namespace detail

// Rejects positions that leave no room for a whole header: with 368-byte headers and end_ at 1000,
// 632 passes and 633 does not. The first test must come first, as end_ - position would wrap for a
// position beyond the end. A position seen before is refused too, so a chain that loops back on
// itself cannot be followed forever.
void StackChain::enter(std::uint64_t position) {
  if (position > end_ || end_ - position < stack_header_size || !visited_.insert(position).second)
    throw std::runtime_error("Invalid stack position specified in header.");
}

// ---- construction -----------------------------------------------------------------------

StackImp::StackImp(int type, const std::vector<std::size_t>& shape, bool data_less,
                   std::shared_ptr<FileImp> file)
    : StackInfoImp(type, shape), file_(file), data_less_(data_less) {
  detail::require_storable_shape(shape);
  apply_file_defaults(file);
  // Size 0 on the last axis marks a growing stack, whose progress is counted in steps of
  // step_elements_ samples. The other axes must therefore be known and non-zero from the start.
  if (!shape.empty() && shape.back() == 0) {
    growing_ = true;
    step_elements_ = _s_step_elements(shape);
    // A step of no samples could never be completed nor counted.
    if (step_elements_ == 0)
      throw std::invalid_argument("A stack whose last axis grows needs its other axes longer than 0.");
  }
}

StackImp::StackImp(const arrays::StackInfoInterface& info, int type, bool data_less,
                   std::shared_ptr<FileImp> file)
    : StackInfoImp(info, type), file_(file), data_less_(data_less) {
  // Checks shape_, which the base class has taken from info. Unlike the constructor above, this
  // one does not turn a last size of 0 into a growing axis.
  detail::require_storable_shape(shape_);
  apply_file_defaults(file);
}

// For a stack about to be loaded: read_header insists on the status "reading" and supplies type
// and shape itself.
StackImp::StackImp(std::shared_ptr<FileImp> file) : file_(file), io_status_(io_status::reading) {
  apply_file_defaults(file);
}

StackImp::~StackImp() = default;

// The values are copied, so changing the file's defaults later does not affect this stack. Without
// a file the members keep what they had.
void StackImp::apply_file_defaults(const std::shared_ptr<FileImp>& file) {
  if (!file) return;
  write_mode_ = file->write_mode;
  compression_ = file->compression_type;
  compression_level_ = file->compression_level;
}

// The file owns its stacks through shared pointers, so the stack refers back weakly to avoid a
// cycle. Callers should keep the returned pointer for as long as they use the file, since it is
// what holds the file alive.
std::shared_ptr<FileImp> StackImp::file() const {
  auto file = file_.lock();
  if (!file) throw std::runtime_error("Cannot access File_Stack, file has been closed.");
  return file;
}

// A size of 0 means the type cannot be stored; write_header and read_header both refuse it.
std::size_t StackImp::sample_size() const { return velk_dt_get_size(type_); }

// ---- layout -----------------------------------------------------------------------------

void StackImp::set_type(int type) {
  throw_if_locked();
  type_ = type;
}

void StackImp::set_variable_type(int type) {
  // Succeeds only while the type is still open (0), so a type once fixed cannot be replaced
  // through this path.
  if (type_ != 0) throw std::runtime_error(fmt::format("The type is already set to '{}'.", type_));
  throw_if_locked();
  type_ = type;
}

void StackImp::set_write_mode(WriteMode mode) {
  if (io_status_ != io_status::layout_set) throw std::runtime_error("Invalid attempt to change write flags.");
  write_mode_ = mode;
}

void StackImp::set_shape(const std::vector<std::size_t>& shape) {
  throw_if_locked();
  // Computed before any member changes, so that a throw here leaves the stack as it was.
  const std::size_t elements = arrays::detail::get_product(shape);
  const std::size_t rank = shape.size();
  // Resizing keeps the entries of axes that remain. Added axes start with length 1, offset 0 and
  // equidistant.
  col_positions_.resize(rank);
  xy_col_positions_.resize(rank);
  col_labels_.resize(rank);
  lengths_.resize(rank, 1.0);
  offsets_.resize(rank, 0.0);
  equidistant_.resize(rank, true);
  labels_.resize(rank);
  units_.resize(rank);
  shape_ = shape;
  number_of_elements_ = elements;
}

// Sets the last axis to its real extent: 10 steps of length 0.5 give size 10 and length 5.0. The
// stack needs at least one axis, as back() is called on its shape and lengths.
void StackImp::set_variable_size(std::size_t steps, double step_length) {
  std::vector<std::size_t> shape = shape_;
  std::vector<double> lengths = lengths_;
  shape.back() = steps;
  lengths.back() = static_cast<double>(steps) * step_length;
  // Once the header is written the layout is locked and set_shape would throw. The lock is lifted
  // for this update only and put back on both the normal and the failing path.
  const bool locked = std::exchange(locked_, false);
  try {
    set_shape(shape);
    set_lengths(lengths);
  } catch (...) {
    locked_ = locked;
    throw;
  }
  locked_ = locked;
}

// Any type number is accepted here; write_header refuses those other than 0 and 1.
void StackImp::set_compression(int type, int level) {
  if (io_status_ != io_status::reading && io_status_ != io_status::layout_set)
    throw std::runtime_error("Cannot change compression mode.");
  compression_ = type;
  compression_level_ = level;
}

void StackImp::get_compression(int& type, int& level) const {
  type = compression_;
  level = compression_level_;
}

void StackImp::set_flush_block_size(std::size_t bytes) {
  if (io_status_ != io_status::layout_set)
    throw std::runtime_error("Flush block size can only be set before starting to write.");
  // The all-ones value is exempt from the limit and stored as given.
  if (bytes != ~std::size_t(0) && bytes > ZippedSegment::max_flush_block_size)
    throw std::invalid_argument(fmt::format("Flush block size {} exceeds the largest of {} bytes.", bytes,
                                            ZippedSegment::max_flush_block_size));
  flush_block_size_ = bytes;
}

int StackImp::io_status() const { return io_status_; }

std::size_t StackImp::samples_written() const { return samples_written_; }

// ---- header -----------------------------------------------------------------------------

void StackImp::write_header(FileImp* file) {
  // Repeated here because set_shape may have changed the shape since construction. All checks come
  // before the first write, so a refused stack puts nothing into the file.
  detail::require_storable_shape(shape_);
  const std::size_t size = sample_size();
  if (size == 0) throw std::runtime_error(fmt::format("Cannot store samples of type {}.", type_));
  std::uint64_t bytes;
  // Only the overflow matters; the product is not used further. 2^61 samples of 8 bytes would
  // already exceed 64 bits.
  if (__builtin_mul_overflow(number_of_elements_, size, &bytes)) arrays::detail::throw_product_overflow();
  if (compression_ < 0 || compression_ > 1) throw std::runtime_error("Invalid compression type specified.");
  if (name_.size() > UINT32_MAX || description_.size() > UINT32_MAX)
    throw std::length_error("Name and description of a stack must stay below 4 GiB.");

  // Zeroed, so slots of unused axes, the data segment size and the next-stack position all start
  // as 0.
  unsigned char header[stack_header_size] = {};
  std::memcpy(header, stack_magic, sizeof stack_magic);
  put_le<std::uint16_t>(header + 14, 0xFFFF);
  put_le<std::uint32_t>(header + stack_header_version, _s_version);
  const std::size_t rank = shape_.size();
  put_le<std::uint32_t>(header + 20, static_cast<std::uint32_t>(rank));
  for (std::size_t i = 0; i < rank; ++i) {
    // Axis 2, for example, has its size at byte 32, its length at 100 and its offset at 220.
    put_le<std::uint32_t>(header + stack_header_sizes + 4 * i, static_cast<std::uint32_t>(shape_[i]));
    put_le<double>(header + stack_header_lengths + 8 * i, lengths_[i]);
    put_le<double>(header + 204 + 8 * i, offsets_[i]);
  }
  put_le<std::uint32_t>(header + 324, static_cast<std::uint32_t>(type_));
  put_le<std::uint32_t>(header + 328, static_cast<std::uint32_t>(compression_));
  put_le<std::uint32_t>(header + 332, static_cast<std::uint32_t>(compression_level_));
  put_le<std::uint32_t>(header + stack_header_name_length, static_cast<std::uint32_t>(name_.size()));
  put_le<std::uint32_t>(header + stack_header_description_length, static_cast<std::uint32_t>(description_.size()));
  put_le<std::uint64_t>(header + 344, data_less_ ? 0 : 1);

  file->write(header, sizeof header);
  file->write_str(name_, false);
  file->write_str(description_, false);
  // While the last size is 0, the last length describes one step. It is kept separately because
  // set_variable_size overwrites that entry with the total length.
  step_length_ = growing_ ? lengths_.back() : 0.0;
  locked_ = true;
  // Called last, so the chain never links to a header whose write failed.
  file->on_stack_header_written(this);
}

std::uint64_t StackImp::read_header(FileImp* file) {
  unsigned char header[stack_header_size];
  file->read(header, sizeof header);
  stack_version_ = get_le<std::uint32_t>(header + stack_header_version);
  if (!is_stack_header(header))
    throw std::runtime_error("Stack header not in VBF format.");
  if (io_status_ != io_status::reading) throw std::runtime_error("Cannot set data layout.");

  const auto rank = get_le<std::uint32_t>(header + 20);
  // Must precede the vectors and the loop below, since rank sizes the allocations and indexes the
  // fixed slots of the header.
  if (rank > max_rank)
    throw std::runtime_error(
        fmt::format("Corrupt VBF file: a stack header names {} axes, the most is {}.", rank, max_rank));
  const auto type = static_cast<int>(get_le<std::uint32_t>(header + 324));
  const std::size_t size = velk_dt_get_size(type);
  if (size == 0)
    throw std::runtime_error(fmt::format("Corrupt VBF file: a stack header names sample type {}.", type));
  const auto compression = get_le<std::uint32_t>(header + 328);
  if (compression > 1)
    throw std::runtime_error(
        fmt::format("Corrupt VBF file: a stack header names compression type {}.", compression));

  std::vector<std::size_t> shape(rank);
  std::vector<double> lengths(rank);
  std::vector<double> offsets(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    shape[i] = get_le<std::uint32_t>(header + stack_header_sizes + 4 * i);
    lengths[i] = get_le<double>(header + stack_header_lengths + 8 * i);
    // NaN is replaced by 1.0, the length set_shape gives a new axis.
    if (std::isnan(lengths[i])) lengths[i] = 1.0;
    offsets[i] = get_le<double>(header + 204 + 8 * i);
  }
  growing_ = rank > 0 && shape.back() == 0;
  step_elements_ = growing_ ? _s_step_elements(shape) : 1;

  throw_if_locked();
  type_ = type;
  set_shape(shape);
  std::uint64_t bytes;
  if (__builtin_mul_overflow(number_of_elements_, size, &bytes)) arrays::detail::throw_product_overflow();
  // From here on a second read_header on this stack is refused by the status check above.
  io_status_ = io_status::layout_set;
  set_lengths(lengths);
  set_offsets(offsets);

  const auto name_length = get_le<std::uint32_t>(header + stack_header_name_length);
  // Refuses a corrupt length, which could claim up to 4 GiB, before the string is read.
  file->expect_bytes(name_length);
  file->read_str(name_, name_length);
  const auto description_length = get_le<std::uint32_t>(header + stack_header_description_length);
  file->expect_bytes(description_length);
  file->read_str(description_, description_length);

  data_start_ = file->tell();
  data_size_ = get_le<std::uint64_t>(header + stack_header_data_size);
  // The stream now stands at the start of the data segment, so this checks that the whole segment
  // lies within the file.
  file->expect_bytes(data_size_);
  compression_ = static_cast<std::int32_t>(compression);
  compression_level_ = get_le<std::int32_t>(header + 332);
  flush_block_size_ = 0;
  flush_positions_.clear();
  chunk_list_.clear();
  // Derived from the segment size, not from the flag at byte 344, so a header whose size is still
  // 0 reads as data-less.
  data_less_ = data_size_ == 0;
  return get_le<std::uint64_t>(header + stack_header_next_stack);
}

// Puts the stack straight into the finished state without parsing a header or footer. Type and
// shape must be set beforehand: the sample count is taken from number_of_elements_, and locked_
// bars set_type and set_shape afterwards.
void StackImp::set_up_stored(std::uint64_t data_start, std::uint64_t data_size) {
  data_start_ = data_start;
  data_size_ = data_size;
  reserved_end_ = data_start + data_size;
  data_less_ = false;
  // Raw samples: whatever the file's defaults say for new stacks.
  compression_ = 0;
  flush_block_size_ = 0;
  flush_positions_.clear();
  chunk_list_.clear();
  samples_written_ = number_of_elements_;
  footer_written_ = true;
  locked_ = true;
  io_status_ = io_status::complete;
}

std::string StackImp::samples_held() const {
  std::uint64_t of = number_of_elements_;
  // Rounds up to whole steps: with steps of 100 samples, 250 written reads "250 of 300 samples
  // written", while exactly 200 stays 200.
  if (growing_) of = (samples_written_ + step_elements_ - 1) / step_elements_ * step_elements_;
  return fmt::format("{} of {} samples written", samples_written_, of);
}

// The header goes first, as it fixes the layout and the position of the data segment. The local
// pointer keeps the file alive through both reads, and the result is the next header's position, 0
// at the end of the chain.
std::uint64_t StackImp::read_info() {
  const auto file = this->file();
  const std::uint64_t next = read_header(file.get());
  read_footer(file.get());
  return next;
}

}  // namespace Velk::bf
