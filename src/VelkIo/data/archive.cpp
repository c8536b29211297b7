#include "VelkIo/data/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"
#include "VelkIo/data/common.hpp"
#include "VelkIo/data/little_endian.hpp"
#include "VelkIo/data/posix_file.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace fs = std::filesystem;

namespace Trevix {

std::string make_uid() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

namespace Blob {

namespace {

constexpr std::uint8_t _s_directory_kind = 1;
constexpr std::uint8_t _s_file_kind = 0;

using Velk::detail::Fd;
using Velk::detail::get_le;
using Velk::detail::put_le;
using Velk::detail::read_all;
using Velk::detail::write_all;

// Paths come from archives and from the names of the tree's files: in a message their
// control bytes and bytes that are not UTF-8 are escaped.
std::string _s_shown(const fs::path& path) { return Velk::escape_controls(path.native()); }

// "error writing file PATH, SIZE bytes", and the system's reason when there is one
// (`error`, an errno value): a full disk and a file size limit say so.
[[noreturn]] void _s_file_error(const fs::path& path, std::uint64_t size, int error = 0) {
  std::string text = fmt::format("error writing file {}, {} bytes", _s_shown(path), size);
  if (error) throw std::system_error(error, std::generic_category(), text);
  throw std::runtime_error(text);
}

// ---- walking the tree to pack ----------------------------------------------------------

[[noreturn]] void _s_system_error(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, _s_shown(path), std::error_code(errno, std::generic_category()));
}

// True when `path` is `root` or lies below it (both canonical).
bool _s_within(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// One entry of the walk: where it lies (its directory's descriptor and its name, so that
// nothing is looked up from the root again), its path relative to the packed directory,
// and whether it is a directory (following a symbolic link).
struct Found {
  int directory_fd;
  const char* name;
  const std::string& relative;
  bool directory;
};

// Walks the tree below `directory` depth first, every directory's entry before its
// contents, siblings in the order the file system lists them, hidden files included. A
// symbolic link is taken for what it names and a link to a directory is not descended
// into; a link that leads outside the tree fails. Unreadable directories fail the walk.
class Walk {
 public:
  explicit Walk(const fs::path& directory) : directory_(directory) {}

  template <class Visit>
  void run(Visit&& visit) {
    Fd root(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) _s_system_error("cannot open directory", directory_);
    std::string relative;
    walk(root, relative, visit);
  }

  // The path of an entry as the walk reaches it: the packed directory joined with its names.
  fs::path path_of(const std::string& relative) const { return directory_ / relative; }

 private:
  template <class Visit>
  void walk(const Fd& fd, std::string& relative, Visit& visit) {
    // The listing owns a copy of the descriptor (closedir closes it), close-on-exec as
    // every descriptor of the library is.
    const int listed = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!stream) {
      if (listed >= 0) ::close(listed);
      _s_system_error("cannot list directory", path_of(relative));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (!entry) {
        if (errno != 0) _s_system_error("cannot list directory", path_of(relative));
        return;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      const std::size_t mark = relative.size();
      if (mark != 0) relative.push_back('/');
      relative.append(name);

      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          _s_system_error("cannot read file status", path_of(relative));
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      bool is_directory = type == DT_DIR;
      if (type == DT_LNK) {
        if (root_.empty()) root_ = fs::canonical(directory_);
        const fs::path target = fs::canonical(path_of(relative));
        if (!_s_within(root_, target))
          throw std::runtime_error(fmt::format("symbolic link {} points outside {}",
                                               _s_shown(path_of(relative)),
                                               _s_shown(directory_)));
        is_directory = fs::is_directory(target);
      }
      visit(Found{fd.get(), name, relative, is_directory});
      if (type == DT_DIR) {
        Fd sub(::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) _s_system_error("cannot open directory", path_of(relative));
        walk(sub, relative, visit);
      }
      relative.resize(mark);
    }
  }

  fs::path directory_;
  fs::path root_;  // canonical, once a link needs it
};

// The size of a file entry (through a link); anything but a regular file fails as a size
// query of it would.
std::uint64_t _s_file_size(const Found& found, const Walk& walk) {
  struct stat st;
  if (::fstatat(found.directory_fd, found.name, &st, 0) != 0)
    _s_system_error("cannot get file size", walk.path_of(found.relative));
  if (!S_ISREG(st.st_mode))
    throw fs::filesystem_error("cannot get file size", _s_shown(walk.path_of(found.relative)),
                               std::make_error_code(std::errc::not_supported));
  return static_cast<std::uint64_t>(st.st_size);
}

// Writes forward into a buffer of fixed size, failing instead of running past it.
class Cursor {
 public:
  Cursor(char* at, std::size_t size) : at_(at), left_(size) {}

  char* take(std::size_t n) {
    if (n > left_)
      throw std::runtime_error("error packing directory: the tree grew while it was packed");
    char* here = at_;
    at_ += n;
    left_ -= n;
    return here;
  }
  template <class T>
  void put(T value) {
    put_le(take(sizeof(T)), value);
  }
  void put(std::string_view bytes) { std::memcpy(take(bytes.size()), bytes.data(), bytes.size()); }

 private:
  char* at_;
  std::size_t left_;
};

// Reads exactly `size` bytes of a file entry into `out`.
void _s_read_file(const Found& found, const Walk& walk, char* out, std::uint64_t size) {
  if (size == 0) return;
  // Non-blocking, so that a FIFO put in place of the file cannot stall the walk.
  Fd fd(::openat(found.directory_fd, found.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || !read_all(fd.get(), out, size)) _s_file_error(walk.path_of(found.relative), size);
}

// ---- reading a blob ---------------------------------------------------------------------

struct Entry {
  std::string_view path;  // after '\' became '/'
  bool directory;
  const char* content;
  std::uint64_t size;
};

// The components of a relative path, without empty and "." components; empty when the
// path is absolute or climbs with "..".
bool _s_split(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return true;
}

// Checks the whole blob and lists its entries; the paths point into `storage`.
std::vector<Entry> _s_parse(const char* buffer, std::size_t size, std::string& storage) {
  if (size < Header::size)
    throw std::runtime_error(fmt::format("corrupt archive: {} bytes hold no header", size));
  struct Raw {
    std::size_t path_at, path_size;
    bool directory;
    std::size_t content_at;
    std::uint64_t size;
  };
  std::vector<Raw> raw;
  std::size_t at = Header::size;
  auto need = [&](std::uint64_t n) {
    if (n > size - at)
      throw std::runtime_error(fmt::format("corrupt archive: entry at byte {} runs past the end", at));
  };
  for (;;) {
    need(8);
    const auto length = get_le<std::uint64_t>(buffer + at);
    at += 8;
    if (length == 0) break;
    need(length);
    Raw r{at, static_cast<std::size_t>(length), false, 0, 0};
    at += length;
    need(1);
    r.directory = buffer[at++] != _s_file_kind;
    if (!r.directory) {
      need(8);
      r.size = get_le<std::uint64_t>(buffer + at);
      at += 8;
      need(r.size);
      r.content_at = at;
      at += r.size;
    }
    raw.push_back(r);
  }
  storage.clear();
  for (const Raw& r : raw) storage.append(buffer + r.path_at, r.path_size);
  std::replace(storage.begin(), storage.end(), '\\', '/');
  std::vector<Entry> entries;
  entries.reserve(raw.size());
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (const Raw& r : raw) {
    std::string_view path(storage.data() + from, r.path_size);
    from += r.path_size;
    if (!_s_split(path, parts))
      throw std::runtime_error(fmt::format("unsafe path in archive: '{}'", Velk::escape_controls(path)));
    entries.push_back({path, r.directory, buffer + r.content_at, r.size});
  }
  return entries;
}

// Opens the directories of a relative path one component at a time below `base`, never
// following a symbolic link, optionally creating missing ones. Keeps the last directory it
// opened, since consecutive entries mostly share their parent.
class Directories {
 public:
  explicit Directories(const fs::path& destination)
      : destination_(destination),
        base_(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!base_)
      throw fs::filesystem_error("cannot open directory", _s_shown(destination),
                                 std::error_code(errno, std::generic_category()));
  }

  // The descriptor of the directory `parts` name below the destination, or -1 (errno set)
  // when one of them is missing, is no directory or is a symbolic link.
  int open(const std::vector<std::string_view>& parts, std::size_t count, bool create) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      key.append(parts[i]);
      key.push_back('/');
    }
    if (count == 0) return base_.get();
    if (cached_ && key == cached_key_) return cached_.get();
    Fd current;
    int at = base_.get();
    std::string name;
    for (std::size_t i = 0; i < count; ++i) {
      name.assign(parts[i]);
      if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      Fd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return -1;
      current = std::move(next);
      at = current.get();
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

 private:
  fs::path destination_;
  Fd base_;
  Fd cached_;
  std::string cached_key_;
};

void _s_write_file(int directory, const std::string& name, const Entry& entry,
                   const fs::path& shown) {
  // No link is followed, and a FIFO in the way fails instead of blocking.
  Fd fd(::openat(directory, name.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) _s_file_error(shown, entry.size, errno);
  if (!S_ISREG(st.st_mode)) _s_file_error(shown, entry.size);
  if (!write_all(fd.get(), entry.content, entry.size)) _s_file_error(shown, entry.size, errno);
  if (!fd.close()) _s_file_error(shown, entry.size, errno);
}

}  // namespace

Header Header::make_current_trvdta() {
  Header header;
  header.signature = trvdta_signature;
  header.version = current_version;
  header.creation_time = static_cast<std::int64_t>(std::time(nullptr));
  return header;
}

unsigned long get_fs_size(fs::path directory) {
  unsigned long size = Header::size + 8;
  Walk walk(directory);
  walk.run([&](const Found& found) {
    size += 9 + found.relative.size();
    if (!found.directory) size += 8 + _s_file_size(found, walk);
  });
  return size;
}

void fs_to_buffer(Header header, char* buffer, unsigned long size, const fs::path& directory) {
  Cursor out(buffer, size);
  std::memcpy(out.take(header.signature.size()), header.signature.data(), header.signature.size());
  out.put(header.version);
  out.put(header.creation_time);
  std::memcpy(out.take(header.reserved.size()), header.reserved.data(), header.reserved.size());
  Walk walk(directory);
  walk.run([&](const Found& found) {
    out.put(static_cast<std::uint64_t>(found.relative.size()));
    out.put(std::string_view(found.relative));
    out.put(found.directory ? _s_directory_kind : _s_file_kind);
    if (found.directory) return;
    const std::uint64_t bytes = _s_file_size(found, walk);
    out.put(bytes);
    _s_read_file(found, walk, out.take(bytes), bytes);
  });
  out.put(std::uint64_t{0});
}

Header buffer_to_fs(const char* buffer, unsigned long size, const fs::path& destination) {
  std::string paths;
  const std::vector<Entry> entries = _s_parse(buffer, size, paths);

  Header header;
  std::memcpy(header.signature.data(), buffer, header.signature.size());
  header.version = get_le<std::uint32_t>(buffer + 7);
  header.creation_time = get_le<std::int64_t>(buffer + 11);
  std::memcpy(header.reserved.data(), buffer + 19, header.reserved.size());

  fs::create_directories(destination);
  Directories directories(destination);
  std::vector<std::string_view> parts;
  std::string name;
  for (const Entry& entry : entries) {
    _s_split(entry.path, parts);
    const fs::path shown = destination / entry.path;
    if (entry.directory) {
      if (directories.open(parts, parts.size(), true) < 0)
        throw fs::filesystem_error("cannot create directory", _s_shown(shown),
                                   std::error_code(errno, std::generic_category()));
      continue;
    }
    if (parts.empty()) _s_file_error(shown, entry.size);
    const int parent = directories.open(parts, parts.size() - 1, false);
    if (parent < 0) _s_file_error(shown, entry.size);
    name.assign(parts.back());
    _s_write_file(parent, name, entry, shown);
  }
  return header;
}

}  // namespace Blob

namespace Archive {

namespace {

std::string _s_text_member(const JSON::Value& tag, std::string_view key) {
  const auto* map = std::get_if<JSON::Object>(&tag);
  if (!map) return {};
  auto it = map->find(key);
  if (it == map->end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

}  // namespace

std::unique_ptr<Velk::arrays::StackInterface> pack(const fs::path& directory,
                                                   const std::string& label, std::string aid) {
  const unsigned long n = Blob::get_fs_size(directory);
  const auto side = static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(n)))) + 1;
  auto stack = Velk::create_stack(velk_dt_uint8, {side, side, 1, 1});
  Blob::fs_to_buffer(Blob::Header::make_current_trvdta(), static_cast<char*>(stack->get_data_ptr()),
                     n, directory);
  std::string did;
  try {
    did = read_did(directory);
  } catch (const std::exception&) {
    did.clear();
  }
  JSON::Object tag;
  tag["aid"] = std::move(aid);
  tag["did"] = did;
  tag["label"] = label;
  tag["sid"] = did;
  tag["type"] = "data";
  stack->set_tag("trevix", JSON::Value(std::move(tag)));
  return stack;
}

Blob::Header unpack(std::shared_ptr<const Velk::arrays::StackInterface> stack,
                    const fs::path& destination) {
  if (!stack || !stack->get_data_ptr()) throw std::runtime_error("cannot unpack empty stack");
  // The blob is the stack's sample bytes; a stack without a sample size holds none.
  const std::size_t size =
      velk_dt_get_size(stack->type()) == 0 ? 0 : stack->number_of_elements();
  const char* data = static_cast<const char*>(stack->get_data_ptr());
  const auto& signature = Blob::Header::trvdta_signature;
  if (size < signature.size() || std::memcmp(data, signature.data(), signature.size()) != 0)
    throw std::runtime_error("signature mismatch");
  return Blob::buffer_to_fs(data, size, destination);
}

std::string read_did(const fs::path& directory) {
  JSON::Value document = JSON::read(directory / "zarr" / "trv" / ".zattrs");
  const auto& attributes = document.promote_as<JSON::Object>();
  auto it = attributes.find("did");
  if (it == attributes.end()) throw std::bad_variant_access();
  return std::get<std::string>(it->second);
}

std::string infer_data_aid(const JSON::Value& tag) {
  std::string aid = _s_text_member(tag, "aid");
  if (!aid.empty()) return aid;
  std::string sid = _s_text_member(tag, "sid");
  return sid == _s_text_member(tag, "did") ? sid : std::string();
}

std::string infer_liveview_sid(const JSON::Value& tag) {
  std::string sid = _s_text_member(tag, "sid");
  return sid == _s_text_member(tag, "did") ? std::string() : sid;
}

}  // namespace Archive

}  // namespace Trevix
