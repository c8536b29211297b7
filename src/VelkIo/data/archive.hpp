// Trevix archives: a whole directory tree (the folder of a Trevix dataset) carried inside
// one in-memory uint8 stack, so that it can be stored in a container file beside the
// measurement's other stacks and restored from it later.
//
// The tree is serialised into one byte string, the TRVDTA blob (little-endian, packed):
//   0    7  signature "TRVDTA" and a NUL
//   7    4  version (3)
//   11   8  creation time, seconds since the Unix epoch
//   19 128  reserved
//   147     one entry per file or directory, in directory-walk order (a directory before
//           its contents): u64 path length L (never 0), L path bytes (relative, '/'
//           between components), u8 kind (0 file, else directory), and for a file u64
//           size S and S content bytes
//   end-8 8 u64 0, the end marker
// The blob fills a stack of shape {side, side, 1, 1} with side = floor(sqrt(n)) + 1, zero
// bytes after it, and the stack's tag "trevix" names the dataset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/json/value.hpp"

namespace Trevix {

// A new random identifier: a version-4 UUID in its 36-character lower-case form.
std::string make_uid();

namespace Blob {

struct Header {
  static constexpr std::array<char, 7> trvdta_signature{'T', 'R', 'V', 'D', 'T', 'A', '\0'};
  static constexpr std::uint32_t current_version = 3;
  // Bytes of the header in the blob.
  static constexpr std::size_t size = 147;

  std::array<char, 7> signature{};
  std::uint32_t version = 0;
  std::int64_t creation_time = 0;
  std::array<std::uint8_t, 128> reserved{};

  // The signature, version 3, the current time and zero reserved bytes.
  static Header make_current_trvdta();
};

// The size in bytes of the blob that fs_to_buffer writes for this tree now.
unsigned long get_fs_size(std::filesystem::path directory);

// Writes the header and the tree as a blob into `buffer`, never beyond `size` bytes (a
// tree that has grown since it was sized fails). Paths are recorded as the walk reaches
// them; a symbolic link is read through, and one that points outside `directory` fails.
void fs_to_buffer(Header header, char* buffer, unsigned long size,
                  const std::filesystem::path& directory);

// Recreates the tree held by the blob below `destination` and returns its header. The
// whole blob is checked first: lengths that run past `size`, a missing end marker, and
// paths that are absolute or contain ".." are refused before anything is created. No
// symbolic link inside `destination` is followed, so nothing is written outside it. A
// file that the system does not take whole (a full disk, a file size limit) raises
// std::system_error "error writing file PATH, SIZE bytes: REASON"; the files before it
// stay written, that one as far as it got.
Header buffer_to_fs(const char* buffer, unsigned long size,
                    const std::filesystem::path& destination);

}  // namespace Blob

namespace Archive {

// The archive stack of the tree, tagged "trevix" with {"aid", "did", "label", "sid",
// "type": "data"}; did and sid are the dataset id of the folder (empty when unreadable).
std::unique_ptr<Velk::arrays::StackInterface> pack(const std::filesystem::path& directory,
                                                   const std::string& label, std::string aid);

// Recreates the archived tree below `destination` and returns the blob's header.
Blob::Header unpack(std::shared_ptr<const Velk::arrays::StackInterface> stack,
                    const std::filesystem::path& destination);

// The dataset id: the string member "did" of the JSON object in
// directory/zarr/trv/.zattrs.
std::string read_did(const std::filesystem::path& directory);

// The dataset a "trevix" tag names: its aid when non-empty, else its sid when sid equals
// did, else the empty text.
std::string infer_data_aid(const JSON::Value& tag);
// The live view a "trevix" tag names: its sid when it differs from its did, else empty.
std::string infer_liveview_sid(const JSON::Value& tag);

}  // namespace Archive

}  // namespace Trevix
