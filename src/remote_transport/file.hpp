// Local container files for scripts, with no connection to the host application: open or
// create a VBF file, hand out its stacks as Remote::Stack (Stack_Proxy over the file's own
// stacks), write any Remote::Stack into it through its shared-memory segment, read the
// file's OME metadata as JSON, and pack and unpack Trevix dataset folders as archive
// stacks, found again by their "trevix" tag.
//
// Stacks handed out keep the file's stack objects alive, not the file: once the file is
// closed or gone their metadata stays readable, and reading their samples fails.
//
// A File lets one operation run at a time, from whatever threads call it: each holds the
// File's lock from start to end, and so do the operations of the stacks it handed out
// (which read and change the file's own stack objects). A close() from another thread
// waits for an operation under way to end; an operation that comes after it is refused
// "The file is closed.". The core file object under it keeps its rule of one thread at a
// time: nothing else may use it while a File holds it. Nothing that runs under the lock
// waits for another thread that may want it: the stack that write() stores is asked for
// its samples and axes before the lock is taken (it may be a host's stack, whose calls
// wait for the host, or one that this File handed out).
//
// close() writes what is left and raises what failed; a File destroyed unclosed closes the
// same way and hands a failure to the warning callback of VelkError (by default written to
// standard error) with the file's path. After close() every other operation fails with
// "The file is closed.".
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "VelkIo/json/value.hpp"
#include "remote_transport/stack.hpp"

namespace Velk::bf {
class FileInterface;
}

namespace Remote {

class File {
 public:
  // Passed to the core file unchanged (which also takes 2, an existing file to append to,
  // and refuses other values with "Invalid file mode.").
  enum Mode : int { Read = 0, Write = 1 };

  // Opens the file; every failure of opening propagates.
  File(std::string const& path, Mode mode);
  // Ends an open file as destroying the core file does, once an operation under way (of
  // the File or of a stack it handed out) has ended.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Ends the file (its tag section and metadata), writes what is still buffered and
  // closes it; a failure, with the system's reason in its text, is raised here and not
  // again when the object is destroyed. The file counts as closed afterwards, however
  // closing ended; a second call does nothing.
  void close();
  // Closes as destroying the object does (a stack that a failed write() left unfinished
  // is ended by truncation), but raises the failure, as the std::runtime_error that names
  // the file which destroying it would hand to the warning callback: for wrappers that
  // report it their own way. Does nothing on a closed file.
  void close_as_destroyed();
  // Whether close() or close_as_destroyed() has not been called yet. Waits for nothing
  // (a close that another thread has begun counts): for a caller that must not wait, such
  // as one that holds Python's interpreter lock.
  bool is_open() const noexcept;
  // "The file is closed." (std::runtime_error) when is_open() is false.
  void ensure_open() const;

  std::string description() const;
  // Only on a file being written, before its header is written.
  void set_description(std::string const& to);
  std::size_t number_of_stacks() const;
  // The file's stack at `index` as a new proxy; metadata changes through it change the
  // stack in the open file. "Invalid stack index '{}'." beyond the last stack.
  Shared<Stack> read(std::size_t index) const;
  // The first stack whose "trevix" tag is a JSON object with the string member "sid" equal
  // to `sid`; "invalid stack id" when none is.
  Shared<Stack> read_by_sid(std::string sid) const;
  // Appends a copy of the stack's samples (reached through share()), type, shape, labels,
  // lengths and offsets, zlib-compressed at level 1 or uncompressed. The file's defaults
  // for new stacks are the same afterwards, also when the write fails.
  void write(Shared<Stack> stack, bool const compression = true);
  // A copy of the file's OME metadata document as a JSON tree.
  JSON::Value metadata() const;
  // Appends the Trevix archive of the folder `path` with the file's current defaults.
  void pack(std::string const& path, std::string const& label) const;
  // Restores the archive in the stack at `index` below `path`; gives {"time_stamp",
  // "version"} of the archive.
  JSON::Map_Template<std::string, JSON::Value> unpack(std::size_t index,
                                                      std::string const& path) const;
  // Restores the first archive whose tag names the dataset `aid` (an empty aid: the first
  // one that names none) and gives a copy of its tag; "invalid stack id" when none does.
  JSON::Value unpack(std::string const& aid, std::string const& path) const;
  // The "trevix" tags of the archived datasets, each with "aid" set to the dataset id.
  JSON::Array trevix_datasets() const;
  // The "trevix" tags of the live-view stacks, unchanged.
  JSON::Array trevix_liveviews() const;

 private:
  // The File's lock, held until the result goes.
  std::unique_lock<std::recursive_mutex> hold() const;
  // The open file; "The file is closed." when there is none. With the lock held.
  Velk::bf::FileInterface& file() const;
  // The file's stack at `index` as a new proxy that takes the File's lock for each of its
  // operations. With the lock held.
  Shared<Stack> hand_out(std::size_t index) const;

  // Shared with the stacks handed out, which may outlive the File. Recursive: a callback
  // that an operation runs (the core file's warning callback) may call the File again on
  // its thread.
  const std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
  // Guarded by lock_.
  std::shared_ptr<Velk::bf::FileInterface> file_;
  // Whether file_ is still there, for those that must not wait for the lock.
  std::atomic<bool> open_{false};
};

}  // namespace Remote
