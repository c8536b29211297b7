// Copies a container file without the reserved space its stacks never filled.
//
// A stack can reserve room in the file for more than it finally holds; its footer then
// records an end of the used area before the end of the reserved area. The copy leaves
// out the bytes between the two and moves every stored position behind them forward:
// the file header's first stack and tag section, each stack header's next stack, and
// each footer's two area ends (equal in the copy: nothing stays reserved). Everything
// else is copied byte for byte; chunk lists and flush positions are relative to their
// stack's data and need no change.
//
// The source is read as raw bytes and never written. The copy is made in a temporary
// file beside the destination and renamed over it only when it is complete, so a
// failure leaves the destination as it was. A destination that is the source (also
// through another path or a link) is refused.
//
// Errors: files that are not VBF files or whose records contradict each other are
// std::runtime_error ("No VBF file header found.", "Corrupt VBF file.", "Invalid stack
// position specified in header."); VelkError for a stack version this code does not
// know, an impossible used area and failures of the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "VelkIo/data/bf/disk_file.hpp"
#include "VelkIo/data/bf/stack_format.hpp"

namespace Velk::bf {

class Compacter {
 public:
  Compacter(std::filesystem::path destination, std::filesystem::path source);
  Compacter(const Compacter&) = delete;
  Compacter& operator=(const Compacter&) = delete;
  // Removes a temporary copy that was not completed.
  ~Compacter();

  // True when a compacted copy was written; false when the source has no unused reserved
  // space (or no stacks, or is older than format version 2): then the destination is
  // neither created nor touched.
  bool compact();

 private:
  // An 8-byte field of the source that the copy stores with another value.
  struct Patch {
    std::uint64_t at;
    std::uint64_t value;
  };
  // Source bytes [begin, end) that the copy leaves out.
  struct Gap {
    std::uint64_t begin;
    std::uint64_t end;
  };

  // Reads the file header and the stack chain; fills positions_, gaps_ and records_.
  // False when there is nothing to compact.
  bool scan();
  // Reads the stack record at `position`; returns the next stack position.
  std::uint64_t scan_stack(std::uint64_t position);
  // The position `position` of the source has in the copy; 0 stays 0.
  std::uint64_t moved(std::uint64_t position) const;
  // Refuses layouts in which left-out bytes would cut into a record or a field.
  void check_layout();
  // Whether left-out bytes lie inside [begin, end) (begin == end: strictly around begin).
  bool cuts(std::uint64_t begin, std::uint64_t end) const;
  void open_destination();
  void write_copy();
  void commit();
  // Copies the source bytes from the read position up to `position`.
  void copy_to(std::uint64_t position);
  // Reads `count` source bytes at `at` (bounds checked against the source).
  void read_at(std::uint64_t at, void* buffer, std::uint64_t count);

  std::filesystem::path destination_path_;
  std::filesystem::path source_path_;
  std::vector<std::uint8_t> buffer_;
  DiskFile source_;
  DiskFile destination_;
  std::unique_ptr<FILE, int (*)(FILE*)> source_stream_{nullptr, std::fclose};
  std::unique_ptr<FILE, int (*)(FILE*)> destination_stream_{nullptr, std::fclose};
  // Whether runs of bytes are still copied in the kernel (until the first refusal).
  bool kernel_copy_ = true;
  std::filesystem::path temporary_path_;
  std::uint64_t source_size_ = 0;
  // Fields that hold positions, each with the source position it stands for (a footer's
  // end of the reserved area stands for its end of the used area: nothing stays
  // reserved); the copy stores where that position moved to.
  std::vector<Patch> positions_;
  std::vector<Gap> gaps_;
  // Source ranges of the records: a gap must not lie inside any of them.
  std::vector<Gap> records_;
  // Source ranges of the file header (with its description and tag-section field), the
  // stack headers and the footer blocks: none may overlap another.
  std::vector<Gap> blocks_;
  // Bytes left out before each gap (gaps_ sorted by position).
  std::vector<std::uint64_t> removed_before_;
  std::uint64_t read_position_ = 0;
};

}  // namespace Velk::bf

namespace Velk {

// Copies the VBF file `source` to `destination` without unused reserved space; false when
// there is none (nothing is written then). See bf::Compacter.
bool copy_file_if_sparse(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace Velk
