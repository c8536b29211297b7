#include "VelkIo/data/bf/chunked_segment.hpp"

#include <algorithm>
#include <stdexcept>

namespace Velk::bf {

namespace {

using Chunk = ChunkedSegment::Chunk;

// A stored list is sound when its segment offsets increase (the first entry may repeat
// the implied start at offset 0: a stack whose first data followed another stack's
// header stores one), no chunk starts before the bytes of the one before it end (file
// offset minus segment offset never shrinks, and is never negative), and every chunk
// starts within the segment's extent in the file.
bool _s_sound(const std::vector<Chunk>& stored, std::uint64_t extent) {
  std::uint64_t previous_offset = 0;
  std::uint64_t previous_gap = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto [offset, file_offset] = stored[i];
    if (i > 0 && offset <= previous_offset) return false;
    if (file_offset < offset || file_offset - offset < previous_gap) return false;
    if (file_offset > extent) return false;
    previous_offset = offset;
    previous_gap = file_offset - offset;
  }
  return true;
}

void _s_require_sound(const std::vector<Chunk>& stored, std::uint64_t extent) {
  if (!_s_sound(stored, extent)) throw std::runtime_error("Invalid chunk list in segment.");
}

// Index of the last entry whose member `key` is at most `value`; -1 when there is none.
// On equal keys the last one wins.
template <auto key>
std::ptrdiff_t _s_last_at_or_before(const std::vector<Chunk>& chunks, std::uint64_t value) {
  const auto it = std::upper_bound(chunks.begin(), chunks.end(), value,
                                   [](std::uint64_t v, const Chunk& c) { return v < c.*key; });
  return (it - chunks.begin()) - 1;
}

}  // namespace

void ChunkedSegment::initialize(DiskFileAccess& file, bool allow_chunks, bool skip_flush) {
  if (!file.is_open_for_writing())
    throw std::runtime_error("Cannot initialize: No write access to file.");
  access_ = &file;
  write_mode_ = true;
  initialize_chunk_positions(file.tell());
  allow_chunks_ = allow_chunks;
  skip_flush_ = skip_flush;
}

void ChunkedSegment::initialize(DiskFileAccess& file, std::uint64_t start,
                                const std::vector<Chunk>& stored, std::uint64_t extent) {
  if (!file.is_open_for_reading())
    throw std::runtime_error("Cannot initialize: No read access to file.");
  _s_require_sound(stored, extent);
  write_mode_ = false;
  access_ = &file;
  initialize_chunk_positions(start);
  for (const auto& [offset, file_offset] : stored)
    chunks_.emplace_back(start + offset, start + file_offset);
}

void ChunkedSegment::initialize_chunk_positions(std::uint64_t start) {
  position_ = file_position_ = start;
  chunk_index_ = 0;
  chunks_.assign(1, Chunk{start, start});
}

DiskFileAccess& ChunkedSegment::checked() const {
  if (!access_) throw std::runtime_error("File not open.");
  return *access_;
}

bool ChunkedSegment::is_open_for_reading() const { return access_ && !write_mode_; }

bool ChunkedSegment::is_open_for_writing() const { return access_ && write_mode_; }

std::uint64_t ChunkedSegment::tell() const { return position_; }

std::int32_t ChunkedSegment::flush_file_buffers() { return 0; }

const ThreadingSupport& ChunkedSegment::threading_support() const {
  return checked().threading_support();
}

std::uint64_t ChunkedSegment::write(const void* data, std::uint64_t count) {
  if (count == 0) return 0;
  DiskFileAccess& file = checked();
  const std::uint64_t at = file.tell();
  const bool new_chunk = at != file_position_;
  if (new_chunk) {
    if (!allow_chunks_)
      throw std::runtime_error("File pointer has moved but chunk-wise writing not allowed.");
    if (at < file_position_) throw std::runtime_error("File pointer moved backwards.");
    // The chunk is entered once its bytes are written: a failed write adds none.
    chunks_.reserve(chunks_.size() + 1);
  }
  try {
    file.write(data, count);
    if (!skip_flush_) file.flush_file_buffers();
  } catch (...) {
    // The file may have taken part of the bytes before it failed: it goes back to where it
    // stood, so that what is written next (this segment's next bytes, a truncation's zeros,
    // another stack's chunk) takes their place.
    file.seek_back(at);
    throw;
  }
  if (new_chunk) {
    chunks_.emplace_back(position_, at);
    file_position_ = at;
  }
  position_ += count;
  file_position_ += count;
  return count;
}

ChunkedSegment::Mark ChunkedSegment::mark() const {
  return {position_, file_position_, chunks_.size(), checked().tell()};
}

void ChunkedSegment::rewind(const Mark& mark) noexcept {
  position_ = mark.position;
  file_position_ = mark.file_position;
  if (chunks_.size() > mark.chunks) chunks_.resize(mark.chunks);
  chunk_index_ = std::min<std::uint64_t>(chunk_index_, chunks_.size() - 1);
  if (access_) access_->seek_back(mark.file_at);
}

std::int64_t ChunkedSegment::seek(std::uint64_t position) {
  if (position == position_) return static_cast<std::int64_t>(position);
  if (write_mode_ && position > position_)
    throw std::runtime_error("Cannot seek beyond current position in write mode.");
  DiskFileAccess& file = checked();
  const auto index = _s_last_at_or_before<&Chunk::first>(chunks_, position);
  if (index < 0) throw std::runtime_error("Position out of range in chunked segment.");
  const Chunk& chunk = chunks_[static_cast<std::size_t>(index)];
  const std::uint64_t file_position = chunk.second + (position - chunk.first);
  file.seek(file_position);
  chunk_index_ = static_cast<std::uint64_t>(index);
  position_ = position;
  file_position_ = file_position;
  if (write_mode_) chunks_.resize(chunk_index_ + 1);
  return static_cast<std::int64_t>(position);
}

std::uint64_t ChunkedSegment::read(void* buffer, std::uint64_t count) {
  if (count == 0) return 0;
  DiskFileAccess& file = checked();
  // Writes move the position without looking at chunk_index_, so the chunk that holds
  // the position is found afresh (the last of equal starts: an empty first chunk is
  // passed over).
  if (const auto index = _s_last_at_or_before<&Chunk::first>(chunks_, position_); index >= 0) {
    chunk_index_ = static_cast<std::uint64_t>(index);
    file_position_ = chunks_[chunk_index_].second + (position_ - chunks_[chunk_index_].first);
  }
  file.seek(file_position_);
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint64_t total = count;
  for (;;) {
    const std::uint64_t next = chunk_index_ + 1;
    if (next < chunks_.size() && position_ + count >= chunks_[next].first) {
      const std::uint64_t part = chunks_[next].first - position_;
      if (part > 0) file.read(out, part);
      out += part;
      count -= part;
      position_ = chunks_[next].first;
      chunk_index_ = next;
      file_position_ = chunks_[next].second;
      file.seek(file_position_);
      if (count == 0) break;
    } else {
      file.read(out, count);
      position_ += count;
      file_position_ += count;
      break;
    }
  }
  return total;
}

std::uint64_t ChunkedSegment::to_chunk_position(std::uint64_t file_position) const {
  const auto index = _s_last_at_or_before<&Chunk::second>(chunks_, file_position);
  if (index < 0) throw std::runtime_error("File position not inside chunk.");
  const Chunk& chunk = chunks_[static_cast<std::size_t>(index)];
  return file_position - chunk.second + chunk.first;
}

std::vector<Chunk> ChunkedSegment::chunk_positions() const {
  std::vector<Chunk> stored;
  if (chunks_.size() > 1) {
    const std::uint64_t start = chunks_[0].first;
    stored.reserve(chunks_.size() - 1);
    for (std::size_t j = 1; j < chunks_.size(); ++j)
      stored.emplace_back(chunks_[j].first - start, chunks_[j].second - start);
  }
  return stored;
}

std::vector<Chunk> ChunkedSegment::get_aligned_compressed_chunk_ranges(
    const std::vector<Chunk>& stored, std::uint64_t start, std::uint64_t length,
    Chunk range) const {
  // {segment offset from the start, absolute file position} of every chunk.
  std::vector<Chunk> table;
  if (!chunks_.empty()) {
    table.reserve(chunks_.size());
    for (std::size_t j = 0; j < chunks_.size(); ++j)
      table.emplace_back(chunks_[j].first - chunks_[0].first, j == 0 ? start : chunks_[j].second);
  } else {
    _s_require_sound(stored, ~std::uint64_t(0));
    table.reserve(stored.size() + 1);
    table.emplace_back(0, start);
    for (const auto& [offset, file_offset] : stored) table.emplace_back(offset, start + file_offset);
  }
  const auto [first, last] = range;
  if (table.size() == 1) return {{start + first, start + last}};
  std::vector<Chunk> result;
  if (first >= last) return result;
  // The first chunk when no later one starts at or before `first`.
  const auto later = std::upper_bound(table.begin() + 1, table.end(), first,
                                      [](std::uint64_t v, const Chunk& c) { return v < c.first; });
  std::size_t j = later == table.begin() + 1 ? 0 : static_cast<std::size_t>(later - table.begin()) - 1;
  std::uint64_t b = first;
  for (; j < table.size(); ++j) {
    const std::uint64_t end = j + 1 < table.size() ? table[j + 1].first : length;
    if (end <= b) continue;
    const std::uint64_t piece = std::min(last - b, end - b);
    const std::uint64_t at = table[j].second + (b - table[j].first);
    result.emplace_back(at, at + piece);
    b += piece;
    if (b == last) return result;
  }
  throw std::runtime_error("Unexpectedly missing chunk");
}

}  // namespace Velk::bf
