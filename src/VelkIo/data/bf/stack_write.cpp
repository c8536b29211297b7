// Writing a file-backed stack: the first write puts the header where the file stands and
// sets up the data segment; samples are converted to the stack's type in pieces and
// handed to the compressed segment; completion finishes the segment, writes the footer
// and patches the header.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "VelkIo/convert/convert.hpp"
#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/bf/zipped_segment.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace Velk::bf {

namespace {

constexpr std::uint64_t _s_unset = ~std::uint64_t(0);
// Room kept after the samples a reserved stack still expects.
constexpr std::uint64_t _s_reserve_margin = 2097152;

// Flush blocks of a stack that keep a compressing job busy.
constexpr std::uint64_t _s_block_small = 65535;
constexpr std::uint64_t _s_block_large = 262144;

// The smallest divisor of d in [low, high); 0 when there is none.
std::uint64_t _s_smallest_divisor(std::uint64_t d, std::uint64_t low, std::uint64_t high) {
  std::uint64_t best = 0;
  for (std::uint64_t i = 1; i * i <= d; ++i) {
    if (d % i != 0) continue;
    for (const std::uint64_t k : {i, d / i})
      if (k >= low && k < high && (best == 0 || k < best)) best = k;
  }
  return best;
}

[[noreturn]] void _s_fail(const char* text) { throw std::runtime_error(text); }

// Only a failure of the system on the stream moves the file from where a stack left it:
// that failure is the report, where there was one.
[[noreturn]] void _s_position_lost(const FileImp& file) {
  if (const DiskFile::Failure* failure = file.first_failure()) {
    VelkError error(nullptr, nullptr, 0);
    error.message = failure->message;
    throw error;
  }
  _s_fail("File pointer at invalid position encountered.");
}

}  // namespace

// What a call that stores samples or completes the stack changes, put back where the call
// fails: its segments (the compressor's state and what it had made, a chunk begun), the
// file's position and the counts stand as the last call that returned left them, so that
// freeing room and going on, closing or letting the file go gives what a clean stop there
// gives. A cancelled call, or a conversion refused, keeps what it stored before (keep()).
class StackImp::Write_Undo {
 public:
  explicit Write_Undo(StackImp& stack)
      : stack_(stack),
        samples_written_(stack.samples_written_),
        samples_remaining_(stack.samples_remaining_),
        footer_written_(stack.footer_written_),
        steps_(stack.growing_ ? stack.shape_.back() : 0) {
    // Opening writes out what the compressed segment held: the mark follows it.
    stack.zipped_.open_group();
    try {
      chunked_ = stack.chunked_.mark();
    } catch (...) {
      stack.zipped_.close_group();
      throw;
    }
  }
  ~Write_Undo() {
    if (!kept_) go_back();
  }
  Write_Undo(const Write_Undo&) = delete;
  Write_Undo& operator=(const Write_Undo&) = delete;

  void keep() noexcept {
    if (kept_) return;
    kept_ = true;
    stack_.zipped_.close_group();
  }

 private:
  void go_back() noexcept {
    stack_.zipped_.roll_back_group();
    stack_.chunked_.rewind(chunked_);
    stack_.samples_written_ = samples_written_;
    stack_.samples_remaining_ = samples_remaining_;
    stack_.footer_written_ = footer_written_;
    if (stack_.growing_ && stack_.shape_.back() != steps_) {
      try {
        stack_.set_variable_size(steps_, stack_.step_length_);
      } catch (...) {
        // A change callback that throws has no say here: the failure on its way is told.
      }
    }
  }

  StackImp& stack_;
  ChunkedSegment::Mark chunked_{};
  std::uint64_t samples_written_;
  std::uint64_t samples_remaining_;
  bool footer_written_;
  std::size_t steps_;
  bool kept_ = false;
};

const void* StackImp::zeros(std::size_t bytes) const {
  if (zeros_.size() < bytes) zeros_.assign(bytes, 0);
  return zeros_.data();
}

// Flush blocks cover whole rows or planes where they can: the first axes whose samples
// exceed 64 KiB, cut further along that axis while a block would exceed 256 KiB.
std::uint64_t StackImp::automatic_flush_block_size() const {
  std::uint64_t b = sample_size();
  std::size_t axis = shape_.size();
  for (std::size_t i = 0; i < shape_.size(); ++i) {
    b *= shape_[i];
    if (b > _s_block_small) {
      axis = i;
      break;
    }
  }
  if (axis == shape_.size()) b = number_of_elements_ * sample_size();
  if (b <= _s_block_large) return b;
  // The first k from 2 on whose share b / k is at most 256 KiB, if it divides the axis
  // and its share stays above 64 KiB; otherwise the last share above 64 KiB.
  const std::uint64_t low = std::max<std::uint64_t>(2, b / (_s_block_large + 1) + 1);
  const std::uint64_t high = b / (_s_block_small + 1) + 1;
  if (const std::uint64_t k = _s_smallest_divisor(shape_[axis], low, high); k != 0) return b / k;
  return b / (high - 1);
}

void StackImp::write(int type, const void* real, const void* imaginary, std::size_t count) {
  const auto file = this->file();
  write_imp(type, real, imaginary, count, file.get());
}

void StackImp::write_end(int type) { write(type, nullptr, nullptr, 0); }

void StackImp::write_imp(int type, const void* real, const void* imaginary, std::size_t count,
                         FileImp* file) {
  const bool chunk_wise = write_mode_.test(WriteModeFlags::chunk_wise);
  if (write_position_ == _s_unset) write_position_ = file->tell();
  std::optional<std::uint64_t> restore;
  if (io_status_ == io_status::reserved) {
    restore = file->tell();
    if (!chunk_wise) file->seek(write_position_);
  } else {
    const std::uint64_t at = file->tell();
    if (io_status_ != io_status::chunk_wise && at != write_position_) _s_position_lost(*file);
    if (!chunk_wise && at != write_position_) file->seek(write_position_);
  }
  // The stack's write position follows the file, also when this call fails; a reserved
  // stack puts the file back where it stood.
  const auto finish = [&] {
    write_position_ = file->tell();
    if (restore) file->seek(*restore);
  };
  try {
    if (io_status_ == io_status::reading) _s_fail("Stack not ready to be committed. Meta-information missing.");
    if (io_status_ == io_status::complete) _s_fail("Stack is already complete. Invalid call to write().");
    const bool first = io_status_ == io_status::layout_set;
    int next_status = io_status_;
    if (first) {
      samples_written_ = 0;
      if (growing_) {
        if (count == all_samples) count = 0;
      } else if (!data_less_) {
        samples_remaining_ = number_of_elements_;
        if (count == all_samples) count = number_of_elements_;
      }
      if (type_ == 0) {
        set_variable_type(imaginary ? type | velk_dt_complex_flag : type);
        if (type_ == 0) {
          if (real || samples_remaining_ != 0) _s_fail("Stack data type not set. Cannot commit stack to file.");
          type_ = imaginary ? velk_dt_complex_flag | velk_dt_uint8 : velk_dt_uint8;
        }
      }
      file->write_header();
      next_status = reserving_ ? io_status::reserved : chunk_wise ? io_status::chunk_wise : io_status::in_place;
    }
    if (data_less_ && count != 0) _s_fail("Trying to write to empty stack.");
    if (count != 0 && !real) throw std::invalid_argument("No samples given to write.");
    if (imaginary) {
      if (type & velk_dt_complex_flag) _s_fail("Imaginary block given but buffer is already complex.");
      if (!(type_ & velk_dt_complex_flag)) _s_fail("Imaginary block given but stack is not complex.");
    }

    bool completes = false;
    if (count > 0) {
      if (!growing_) {
        if (count > samples_remaining_) _s_fail("Trying to write more samples than the stack is long.");
        completes = count == samples_remaining_ || truncated_;
      } else {
        std::uint64_t total;
        if (__builtin_add_overflow(samples_written_, count, &total) || total / step_elements_ > UINT32_MAX)
          _s_fail("Trying to write more steps than a stack can hold.");
        completes = truncated_;
      }
    } else if (first && !truncated_ && (reserving_ || chunk_wise)) {
      // Only the header is written: the stack goes on in its reserved area or in chunks.
      completes = samples_remaining_ == 0 && (reserving_ || !growing_);
    } else if (!growing_) {
      if (!data_less_ && samples_remaining_ != 0) _s_fail("Not enough samples written.");
      completes = true;
    } else {
      if (samples_written_ % step_elements_ != 0) _s_fail("Not on sample boundary.");
      completes = true;
    }

    if (first) begin_writing(file, next_status);

    std::optional<Write_Undo> undo;
    if (count > 0 || completes) undo.emplace(*this);
    const bool zeros_only = real == fill_zeros && (!imaginary || imaginary == fill_zeros);
    if (completes && zeros_only && write_mode_.test(WriteModeFlags::sparse_fill)) {
      if (growing_) set_variable_size((samples_written_ + count) / step_elements_, step_length_);
    } else {
      if (count > 0) store_samples(type, real, imaginary, count, file, *undo);
      if (growing_) set_variable_size(samples_written_ / step_elements_, step_length_);
    }
    if (completes) complete(file);
    if (undo) undo->keep();
  } catch (...) {
    // A failure of the system leaves the stack short of what was asked.
    try {
      throw;
    } catch (const VelkError&) {
      left_short_by_ = std::current_exception();
    } catch (...) {
    }
    try {
      finish();
    } catch (...) {
    }
    throw;
  }
  finish();
  if (count > 0 || io_status_ == io_status::complete) left_short_by_ = nullptr;
}

void StackImp::begin_writing(FileImp* file, int next_status) {
  std::uint64_t block = flush_block_size_ == _s_unset ? automatic_flush_block_size() : flush_block_size_;
  const int level = compression_ == 1 ? compression_level_ : 0;
  const ThreadingSupport& threading = file->threading_support();
  // Found out before anything of the stack is written, not in the middle of its data.
  if (level > 0 && block != 0 && threading.count > 1 && !threading.launch)
    throw std::runtime_error(fmt::format(
        "Cannot compress in {} parallel jobs: the file's threading support has no launch function.",
        threading.count));
  header_position_ = file->tell();
  write_header(file);
  data_start_ = file->tell();
  io_status_ = next_status;
  chunked_.initialize(*file, write_mode_.test(WriteModeFlags::chunk_wise),
                      write_mode_.test(WriteModeFlags::no_flush));
  zipped_.initialize(chunked_, level);
  flush_block_size_ = block;
  if (block != 0) zipped_.set_flush_block_size(block);
}

void StackImp::store_samples(int type, const void* real, const void* imaginary, std::size_t count,
                             FileImp* file, Write_Undo& undo) {
  const std::size_t size = sample_size();
  const std::size_t source_size = velk_dt_get_size(type);
  const bool direct = type == type_ && !imaginary;
  const bool zero_real = real == fill_zeros;
  const bool zero_imaginary = imaginary == fill_zeros;
  std::size_t piece = file->chunk_size() / size;
  // Parallel compression keeps its jobs busy only with several blocks per job in one
  // call, and waits for all of them at the end of each: samples that need no conversion
  // go in pieces of four times the blocks it keeps in flight then.
  const ThreadingSupport& threading = file->threading_support();
  if (direct && !zero_real && compression_ == 1 && flush_block_size_ != 0 && threading.count > 1)
    piece = std::max<std::size_t>(
        piece, 4 * ZippedSegment::blocks_per_job * threading.count * flush_block_size_ / size);
  const std::size_t zero_bytes = std::min(count, piece) * std::max(size, source_size);
  const auto* source = static_cast<const unsigned char*>(zero_real ? zeros(zero_bytes) : real);
  const auto* imaginary_source =
      static_cast<const unsigned char*>(zero_imaginary ? zeros(zero_bytes) : imaginary);
  const FileInterface::ProgressCallback& progress = file->progress_cb();
  while (count > 0) {
    const std::size_t k = std::min(count, piece);
    const std::uint64_t bytes = k * size;
    const void* data = source;
    if (!direct) {
      if (buffer_.size() < file->chunk_size()) buffer_.resize(file->chunk_size());
      if (velk_dt_convert(type, type_, source, buffer_.data(), k, imaginary_source, nullptr) != 0) {
        undo.keep();
        throw std::runtime_error(fmt::format("Invalid on-the-fly conversion from '{}' to '{}'.",
                                             velk_dt_get_name(imaginary ? type | velk_dt_complex_flag : type),
                                             velk_dt_get_name(type_)));
      }
      data = buffer_.data();
    }
    zipped_.write(data, bytes);
    // Counted before the callback is asked: a cancelled call keeps what it stored, counted.
    if (!growing_) samples_remaining_ -= k;
    samples_written_ += k;
    if (progress) {
      bool go_on = false;
      try {
        go_on = progress(bytes);
      } catch (...) {
        undo.keep();
        throw;
      }
      if (!go_on) {
        undo.keep();
        _s_fail("Cancelled by user.");
      }
    }
    count -= k;
    if (!zero_real) source += k * source_size;
    if (imaginary_source && !zero_imaginary) imaginary_source += k * source_size;
  }
}

void StackImp::complete(FileImp* file) {
  if (!footer_written_) {
    const std::size_t size = sample_size();
    if (samples_written_ == 0 && file->tell() != data_start_ && !growing_ && !data_less_ &&
        number_of_elements_ > 0) {
      // Other stacks wrote after this one's header, so its footer cannot follow an empty
      // segment; and a stored count of 0 would read as "all samples". One stored zero
      // sample gives the segment its end, and readers still get zeros throughout.
      zipped_.write(zeros(size), size);
      samples_written_ = 1;
    }
    if (samples_written_ == 0) {
      // 0 unless other stacks wrote after this one's header: the footer is where the file
      // stands.
      data_size_ = file->tell() - data_start_;
    } else {
      zipped_.write_end();
      data_size_ = file->tell() - data_start_;
      if (flush_block_size_ != 0) {
        flush_block_size_ = zipped_.flush_block_size();
        flush_positions_ = zipped_.flush_positions();
      }
      chunk_list_ = chunked_.chunk_positions();
    }
    write_footer(file);
    footer_written_ = true;
    // A complete stack survives its process: nothing of it stays in stdio's buffer.
    file->flush_file_buffers();
  }
  io_status_ = io_status::complete;
  zipped_.end();
}

void StackImp::truncate() {
  const auto file = this->file();
  truncate_imp(file.get());
}

void StackImp::truncate_at(std::size_t samples) {
  const auto file = this->file();
  if (growing_ && (samples == 0 || samples % step_elements_ != 0))
    _s_fail("Custom varsize chunk size must be multiple of default chunk size");
  truncate_imp(file.get(), samples);
}

void StackImp::truncate_imp(FileImp* file) { truncate_imp(file, step_elements_); }

void StackImp::truncate_imp(FileImp* file, std::size_t samples) {
  std::size_t count;
  if (growing_) {
    truncated_ = true;
    if (samples == 0) samples = step_elements_;
    const std::size_t rest = samples_written_ % samples;
    count = rest == 0 ? 0 : samples - rest;
  } else if (data_less_) {
    count = 0;
  } else {
    count = io_status_ == io_status::layout_set ? all_samples : samples_remaining_;
  }
  write_imp(type_, fill_zeros, nullptr, count, file);
}

void StackImp::reserve(std::size_t bytes) {
  const auto file = this->file();
  switch (io_status_) {
    case io_status::reading:
      _s_fail("Cannot reserve space: Stack is in an invalid state.");
    case io_status::complete:
      _s_fail("Cannot reserve space: Stack is already completely written to disk.");
    case io_status::in_place:
      io_status_ = io_status::reserved;
      break;
    case io_status::layout_set:
      if (growing_) _s_fail("Cannot reserve space: The last dimension of the stack is variable sized.");
      if (data_less_) _s_fail("Cannot reserve space: Stack was created as data less.");
      if (type_ == 0) _s_fail("Cannot reserve space: The data type of the stack is not (yet) determined.");
      if (write_mode_.test(WriteModeFlags::chunk_wise))
        _s_fail("Invalid attempt to reserve space: Stack is written chunk wise.");
      reserving_ = true;
      try {
        write(0, nullptr, nullptr, 0);
      } catch (...) {
        reserving_ = false;
        throw;
      }
      reserving_ = false;
      break;
    default:
      break;
  }
  std::uint64_t end, samples;
  if (__builtin_mul_overflow(samples_remaining_, sample_size(), &samples) ||
      __builtin_add_overflow(write_position_, samples, &end) ||
      __builtin_add_overflow(end, _s_reserve_margin, &end) || __builtin_add_overflow(end, bytes, &end))
    throw std::invalid_argument(fmt::format("Cannot reserve {} bytes: the area would end beyond any file position.", bytes));
  reserved_end_ = end;
  zipped_.set_file_boundary(reserved_end_ - stack_footer_size);
  file->seek(reserved_end_);
}

}  // namespace Velk::bf
