// A stack's data segment as one contiguous run of bytes, while the bytes themselves may
// lie in the file as several chunks.
//
// Stacks of one file that are written interleaved each append at the file's current end;
// when another stack wrote in between, the segment starts a new chunk there. Segment
// positions are absolute file offsets too: a segment starting at file offset S gives its
// k-th byte the segment position S + k, wherever the byte really lies.
//
// The chunk list travels in the stack footer in a stored form: every chunk after the
// first as {segment offset, file offset} relative to S (the first chunk, {0, 0}, is
// implied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "VelkIo/data/bf/disk_file_access.hpp"

namespace Velk::bf {

class ChunkedSegment final : public DiskFileAccess {
 public:
  // {segment position, file position}; relative to the segment start in stored lists.
  using Chunk = std::pair<std::uint64_t, std::uint64_t>;

  ChunkedSegment() = default;
  ChunkedSegment(const ChunkedSegment&) = delete;
  ChunkedSegment& operator=(const ChunkedSegment&) = delete;

  // For writing from the file's current position. With `allow_chunks` a write after the
  // file position moved on starts a new chunk; without it such a write is refused.
  // Unless `skip_flush`, every write flushes the file's buffers.
  void initialize(DiskFileAccess& file, bool allow_chunks, bool skip_flush);
  // For reading a segment that starts at `start` and spans `extent` file bytes (up to its
  // footer), with its stored chunk list. A list that is out of order or points outside
  // the extent throws std::runtime_error "Invalid chunk list in segment.".
  void initialize(DiskFileAccess& file, std::uint64_t start, const std::vector<Chunk>& stored,
                  std::uint64_t extent);
  // One chunk at `start`, positioned there.
  void initialize_chunk_positions(std::uint64_t start);

  bool is_open_for_reading() const override;
  bool is_open_for_writing() const override;
  std::uint64_t tell() const override;
  // Returns the new position. In write mode only backwards (the chunks after the new
  // position are forgotten and later writes overwrite from there).
  std::int64_t seek(std::uint64_t position) override;
  std::uint64_t read(void* buffer, std::uint64_t count) override;
  std::uint64_t write(const void* data, std::uint64_t count) override;
  // Does nothing: writes flush as the segment was told at initialisation.
  std::int32_t flush_file_buffers() override;
  const ThreadingSupport& threading_support() const override;

  // The segment position of a file position (mapped through the last chunk that starts
  // at or before it; past the last chunk's bytes it maps linearly).
  std::uint64_t to_chunk_position(std::uint64_t file_position) const;
  // The stored form of the chunk list; empty for a segment in one piece.
  std::vector<Chunk> chunk_positions() const;

  // Writing: where the segment and the file stand, for going back there after a failure.
  struct Mark {
    std::uint64_t position;
    std::uint64_t file_position;
    std::size_t chunks;
    std::uint64_t file_at;  // the file's own position
  };
  Mark mark() const;
  // Back to `mark`: the chunks begun since are forgotten, and the file goes back to where it
  // stood, so that the next write (this segment's or another stack's) takes the place of
  // what was written since.
  void rewind(const Mark& mark) noexcept;
  // The file byte ranges {first, one past last}, in segment order, that hold the segment
  // bytes from range.first up to range.second (offsets from the segment start). Uses
  // this segment's chunks once it was initialised, otherwise `stored` with the segment
  // start `start`; `length` bounds the last chunk.
  std::vector<Chunk> get_aligned_compressed_chunk_ranges(const std::vector<Chunk>& stored,
                                                         std::uint64_t start,
                                                         std::uint64_t length,
                                                         Chunk range) const;

 private:
  DiskFileAccess& checked() const;

  bool write_mode_ = false;
  bool allow_chunks_ = false;
  bool skip_flush_ = false;
  DiskFileAccess* access_ = nullptr;
  std::vector<Chunk> chunks_;  // absolute positions, chunks_[0] = {S, S}
  std::uint64_t position_ = 0;
  std::uint64_t file_position_ = 0;
  std::uint64_t chunk_index_ = 0;  // the chunk that holds position_, kept by read and seek
};

}  // namespace Velk::bf
