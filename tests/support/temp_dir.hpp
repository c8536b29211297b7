// Helpers of tests that work on real files: a folder of their own per test and whole-file
// reads and writes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

namespace scratch_detail {

// The folders of the live TempDirs, for the removal on a signal: fixed slots that the
// handler reads without taking a lock or touching the heap.
constexpr int slot_count = 64;
constexpr std::size_t slot_size = 512;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 holds a folder
  pid_t owner;                // the process that made the folder: a forked child leaves its
                              // parent's alone
  char path[slot_size];
};
inline Slot slots[slot_count];

// Removes the folder `name` below the open folder `parent` with everything in it, with calls
// that a signal handler may make. A pass over the entries deletes what it can; passes
// repeat until one finds nothing, since deleting while reading may skip entries. Whether the
// folder is gone.
inline bool remove_now(int parent, const char* name, int depth) {
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0) {
    alignas(dirent64) char entries[2048];
    for (bool removed = true; removed;) {
      removed = false;
      ::lseek(folder, 0, SEEK_SET);
      for (ssize_t size; (size = ::getdents64(folder, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < size;) {
          const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
          at += entry->d_reclen;
          const char* entry_name = entry->d_name;
          if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
          if (::unlinkat(folder, entry_name, 0) == 0 ||
              (errno == EISDIR && depth < 32 && remove_now(folder, entry_name, depth + 1)))
            removed = true;
        }
      }
    }
    ::close(folder);
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the folders that this process made and holds, with calls that a signal handler
// may make.
inline void remove_own_now() {
  const pid_t self = ::getpid();
  for (auto& slot : slots)
    if (slot.state.load() == 2 && slot.owner == self) remove_now(AT_FDCWD, slot.path, 0);
}

// On INT, TERM or HUP the folders go, and the signal then ends the program as it would
// have without this handler (its status tells the signal).
inline void remove_on_signal(int signal) {
  const int saved = errno;
  remove_own_now();
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered as the handler returns
  errno = saved;
}

// Installed as a folder is made, for the signals whose disposition is the default then: a
// program that handles one itself (the embedded interpreter's SIGINT) or ignores it (SIGINT
// in a background job of a shell) keeps doing so.
inline void handle_signals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old{};
    if (::sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
        old.sa_handler != SIG_DFL)
      continue;
    struct sigaction action{};
    action.sa_handler = remove_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

// The slot that now holds `path`, or -1 when all are taken or the path is too long (the
// destructor still removes that folder).
inline int hold(const std::string& path) {
  handle_signals();
  if (path.size() >= slot_size) return -1;
  for (int i = 0; i < slot_count; ++i) {
    int free = 0;
    if (!slots[i].state.compare_exchange_strong(free, 1)) continue;
    slots[i].owner = ::getpid();
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(2);
    return i;
  }
  return -1;
}

inline void release(int slot) {
  if (slot >= 0) slots[slot].state.store(0);
}

}  // namespace scratch_detail

// A folder of its own for one test, removed with everything in it afterwards: when the
// object goes, and when INT, TERM or HUP ends the program (Ctrl-C, a test runner that
// stops).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velk",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (prefix + "_XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    slot_ = scratch_detail::hold(pattern);
  }
  ~TempDir() {
    scratch_detail::release(slot_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int slot_ = -1;
};

// Removes the folders of this process's live TempDirs now, for a process that ends by
// _exit, which runs no destructor.
inline void remove_temp_dirs_now() { scratch_detail::remove_own_now(); }

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `v` as eight little-endian bytes.
inline std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

}  // namespace test_support
