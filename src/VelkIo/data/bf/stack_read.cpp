// Reading a complete file-backed stack: samples in any type from any position, zeros for
// those never stored, and where in the file the stored form of whole flush blocks lies.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "VelkIo/convert/convert.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace Velk::bf {

namespace {

// The null test comes before the offset is added, so callers can pass an absent imaginary buffer
// without checking it themselves.
void _s_zero(void* at, std::size_t offset, std::size_t bytes) {
  if (at && bytes > 0) std::memset(static_cast<unsigned char*>(at) + offset, 0, bytes);
}

}  // namespace

std::size_t StackImp::read(int type, void* real, void* imaginary, std::size_t count,
                           std::size_t& position) const {
  const auto file = this->file();
  return read_imp(type, real, imaginary, count, position, file.get());
}

// The resulting position is dropped here, but `read_position_` still moves: once the stored path
// has run to the end, a following read with `continue_reading` throws.
std::size_t StackImp::read(int type, void* real, void* imaginary) const {
  std::size_t position = 0;
  return read(type, real, imaginary, all_samples, position);
}

// Reads up to `count` samples from `position`, fills in zeros for those never stored, and returns
// the number delivered. Except where `continue_reading` is resolved first, `position` and
// `read_position_` change only after everything succeeded, so a failed call can be repeated from
// the same place.
std::size_t StackImp::read_imp(int type, void* real, void* imaginary, std::size_t count,
                               std::size_t& position, FileImp* file) const {
  if (position == continue_reading) position = read_position_;
  if (position == exhausted)
    throw std::runtime_error("Invalid position (-1) passed. Possible reason: Last read call exhausted data.");
  if (io_status_ != io_status::complete) throw std::runtime_error("Stack not committed to disk. Cannot read.");
  // A stack being written in place to the same file refuses to go on when the file is not where it
  // left it, so both ways out of the block below put the position back.
  const std::uint64_t here = file->tell();
  try {
    if (imaginary) {
      if (type & velk_dt_complex_flag) throw std::runtime_error("Imaginary buffer passed but buffer type is already complex.");
      if (!(type_ & velk_dt_complex_flag)) throw std::runtime_error("Imaginary buffer passed but stack is not complex.");
    }
    const std::size_t n_all = number_of_elements_;
    std::size_t p = position;
    // Without this check `n_all - p` would wrap around below.
    if (p > n_all)
      throw std::runtime_error(
          fmt::format("Invalid position ({}) passed: the stack holds {} samples.", p, n_all));
    bool exhausts = false;
    // A read that ends exactly at the last sample counts as exhausting: with 100 samples, position
    // 80 and count 20 set it just as count 50 does, which is cut to 20.
    if (n_all - p <= count) {
      count = n_all - p;
      exhausts = true;
    }
    const std::size_t out_size = velk_dt_get_size(type);
    std::size_t out_bytes;
    if (__builtin_mul_overflow(count, out_size, &out_bytes))
      throw std::invalid_argument("The samples asked for exceed any buffer.");
    if (count > 0 && !real) throw std::invalid_argument("No buffer given to read into.");

    if (data_less_) {
      _s_zero(real, 0, out_bytes);
      _s_zero(imaginary, 0, out_bytes);
      file->seek(here);
      return count;
    }

    // Samples from `samples_written_` on have no stored bytes. With 100 written, position 80 and
    // count 50 give a tail of 30 and 20 stored; position 120 gives a tail of 50 and nothing to
    // decompress.
    const std::size_t tail = samples_written_ < p + count ? std::min(count, p + count - samples_written_) : 0;
    std::size_t stored = count - tail;
    auto* out = static_cast<unsigned char*>(real);
    auto* out_imaginary = static_cast<unsigned char*>(imaginary);
    if (stored > 0) {
      const std::size_t size = sample_size();
      if (zipped_.is_open_for_writing())
        throw std::runtime_error("Zipped segment unexpectedly initialized in write mode.");
      const int level = compression_ == 1 ? compression_level_ : 0;
      const ThreadingSupport& threading = file->threading_support();
      // The segment stays open between reads, so a read that follows on continues the running
      // stream instead of decompressing from an earlier point again.
      if (!zipped_.is_open_for_reading()) {
        if (level > 0 && !flush_positions_.empty() && threading.count > 1 && !threading.launch)
          throw std::runtime_error(fmt::format(
              "Cannot decompress in {} parallel jobs: the file's threading support has no launch function.",
              threading.count));
        chunked_.initialize(*file, data_start_, chunk_list_, data_size_);
        // `data_size_` spans the file from the first data byte, foreign bytes between chunks
        // included; the conversion to a chunk position leaves just this stack's bytes as the
        // packed size.
        zipped_.initialize(chunked_, level, data_start_,
                           chunked_.to_chunk_position(data_start_ + data_size_) - data_start_,
                           n_all * size);
        // This must follow `initialize`, which clears the flush positions and sets the sizes they
        // are checked against.
        if (flush_block_size_ != 0) zipped_.set_flush_positions(flush_positions_, flush_block_size_);
      }
      zipped_.seek(p * size);
      const bool direct = type == type_ && !imaginary;
      std::size_t piece = file->chunk_size() / size;
      // Each parallel read waits for all its jobs before returning, so small pieces would leave
      // threads idle. With 8 threads, blocks of 65536 bytes and 4-byte samples, a piece is at
      // least 524288 samples, or 32 blocks. Converted reads keep the smaller piece, which has to
      // fit `buffer_`.
      if (direct && level > 0 && !flush_positions_.empty() && threading.count > 1)
        piece = std::max<std::size_t>(piece, 4 * threading.count * flush_block_size_ / size);
      const FileInterface::ProgressCallback& progress = file->progress_cb();
      while (stored > 0) {
        const std::size_t k = std::min(stored, piece);
        const std::uint64_t bytes = k * size;
        if (progress && !progress(bytes)) throw std::runtime_error("Cancelled by user.");
        if (direct) {
          zipped_.read(out, bytes);
        } else {
          if (buffer_.size() < file->chunk_size()) buffer_.resize(file->chunk_size());
          zipped_.read(buffer_.data(), bytes);
          if (velk_dt_convert(type_, type, buffer_.data(), out, k, nullptr, out_imaginary) != 0)
            throw std::runtime_error(fmt::format("Invalid on-the-fly conversion from '{}' to '{}'.",
                                                 velk_dt_get_name(type_),
                                                 velk_dt_get_name(imaginary ? type | velk_dt_complex_flag : type)));
        }
        out += k * out_size;
        if (out_imaginary) out_imaginary += k * out_size;
        stored -= k;
      }
    }
    // `out` has moved past the stored samples by now, so the zeros start right behind them.
    _s_zero(out, 0, tail * out_size);
    _s_zero(out_imaginary, 0, tail * out_size);
    if (exhausts) {
      p = exhausted;
      // Releases the streams and their buffers; a later read from an explicit position opens the
      // segment again.
      zipped_.end();
    } else {
      p += count;
    }
    position = p;
    read_position_ = p;
  } catch (...) {
    // The next read sets the segment up afresh: one that a check refused (flush positions
    // that the stored bytes do not bear out) is refused again, and no read goes on from a
    // stream that failed half-way.
    if (zipped_.is_open_for_reading()) zipped_.end();
    file->seek_back(here);
    throw;
  }
  file->seek(here);
  return count;
}

std::vector<std::pair<std::size_t, std::size_t>> StackImp::get_aligned_compressed_chunk_ranges(
    std::pair<std::size_t, std::size_t> range) {
  // While the stack is written, the segment holds the positions; completion copies them to
  // `flush_positions_` and then clears the segment.
  const auto& recorded = zipped_.flush_positions();
  const std::vector<std::uint64_t>& positions = recorded.empty() ? flush_positions_ : recorded;
  const std::uint64_t block = flush_block_size_;
  if (block == 0 || block == ~std::uint64_t(0)) throw std::runtime_error("No flush blocks available");
  const auto [b, e] = range;
  // `range` counts uncompressed bytes, and just blocks with a recorded end qualify, so a shorter
  // tail after the last flush is refused. With blocks of 65536, {65536, 196608} covers the second
  // and third block and yields the stored span from `positions[0]` to `positions[2]`.
  if (b % block != 0 || e % block != 0 || e / block > positions.size() || b >= e)
    throw std::runtime_error("Requested range is not flush point aligned, empty or has not yet been written");
  const std::uint64_t s = b >= block ? positions[b / block - 1] : 0;
  const std::uint64_t t = e >= block ? positions[e / block - 1] : 0;
  auto ranges = chunked_.get_aligned_compressed_chunk_ranges(chunk_list_, data_start_, stored_length(), {s, t});
  // The segment opens with the two bytes of the zlib header, which belong to no block.
  if (s == 0 && !ranges.empty()) ranges.front().first += 2;
  return {ranges.begin(), ranges.end()};
}

// Length of the stored bytes without the gaps between chunks. The last chunk's file offset exceeds
// its gap-free offset by the sum of the gaps: with offsets 1000 and 1400 and a `data_size_` of
// 2000, 1600 bytes remain.
std::uint64_t StackImp::stored_length() const {
  if (chunked_.is_open_for_writing()) return chunked_.tell() - data_start_;
  if (chunk_list_.empty()) return data_size_;
  const auto& [offset, file_offset] = chunk_list_.back();
  return data_size_ - (file_offset - offset);
}

}  // namespace Velk::bf
