#include "VelkIo/core/array.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "VelkIo/core/escape.hpp"

namespace bip = boost::interprocess;

namespace Velk {

namespace {

std::string _s_new_segment_name() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

bool _s_is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reserves the first n bytes of the shared-memory object `fd`: 0, or the error number.
// In steps, each retried when a signal interrupts it: an interrupted step gives back what
// it had reserved, so a process that takes signals often (a profiler's timer) would never
// finish a large segment in one step.
int _s_reserve(int fd, std::size_t n) {
  constexpr std::size_t step = std::size_t(64) << 20;
  for (std::size_t at = 0; at < n;) {
    const std::size_t length = std::min(step, n - at);
    const int error = ::posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(length));
    if (error == EINTR) continue;
    if (error != 0) return error;
    at += length;
  }
  return 0;
}

// The refusal of a segment of n bytes, with the error's code and its text.
[[noreturn]] void _s_refuse_segment(std::size_t n, bip::error_info info, const char* reason) {
  throw bip::interprocess_exception(
      info, fmt::format("Cannot make a shared memory segment of {} bytes in /dev/shm: {}.", n, reason).c_str());
}

// The refusal of a segment of n bytes for the system's error `error`.
[[noreturn]] void _s_refuse_segment(std::size_t n, int error) {
  _s_refuse_segment(n, bip::error_info(bip::lookup_error(error)), std::strerror(error));
}

// Runs a step of making a segment of n bytes, whose failure is the refusal of the segment:
// a user needs to know which segment could not be made and why, whichever step failed.
template <class Step>
auto _s_making(std::size_t n, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const bip::interprocess_exception& e) {
    if (e.get_native_error() != 0) _s_refuse_segment(n, e.get_native_error());
    // A failure the library found itself: its own text is the reason.
    _s_refuse_segment(n, bip::error_info(e.get_error_code()), e.what());
  }
}

// Runs a step of opening the existing segment `name`, whose failure says which segment and
// why: one that went between share() and the opening is named, not "No such file or
// directory" alone.
template <class Step>
auto _s_opening(const std::string& name, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const bip::interprocess_exception& e) {
    const int error = e.get_native_error();
    // With a native error number the exception would give the system's text alone.
    throw bip::interprocess_exception(
        bip::error_info(error != 0 ? bip::lookup_error(error) : e.get_error_code()),
        fmt::format("Cannot open the shared memory segment '{}' in /dev/shm: {}.", name,
                    error != 0 ? std::strerror(error) : e.what())
            .c_str());
  }
}

}  // namespace

// A named shared-memory object and whether this process created it (and so removes its
// name again).
class Shared_Memory_Object {
 public:
  // Creates a new object of n bytes under a fresh name, readable by everyone and
  // writable by its user; never opens an existing one. Its room is reserved at once: a
  // segment that is only sized takes its pages as they are first written, and where
  // /dev/shm has no more room, that write kills the process with SIGBUS. A segment that
  // cannot be made whole throws, with its size and the system's reason (no descriptor left
  // to open it, no room, a file size limit), and leaves no name.
  explicit Shared_Memory_Object(std::size_t n)
      : name_(_s_new_segment_name()),
        object_(_s_making(n,
                          [&] {
                            return bip::shared_memory_object(bip::create_only, name_.c_str(), bip::read_write,
                                                             bip::permissions(0644));
                          })),
        owner_(true) {
    // The name goes again unless the segment is made whole (no destructor runs for an
    // object whose constructor throws).
    struct Removed_Unless_Made {
      const std::string& name;
      bool made = false;
      ~Removed_Unless_Made() {
        if (!made) bip::shared_memory_object::remove(name.c_str());
      }
    } guard{name_};
    _s_making(n, [&] { object_.truncate(static_cast<bip::offset_t>(n)); });
    if (const int error = _s_reserve(object_.get_mapping_handle().handle, n); error != 0)
      _s_refuse_segment(n, error);
    guard.made = true;
  }

  // Opens an existing object; never creates one.
  explicit Shared_Memory_Object(const std::string& name)
      : name_(name),
        object_(_s_opening(name_, [&] { return bip::shared_memory_object(bip::open_only, name_.c_str(), bip::read_write); })),
        owner_(false) {}

  ~Shared_Memory_Object() {
    if (owner_) bip::shared_memory_object::remove(name_.c_str());
  }

  Shared_Memory_Object(const Shared_Memory_Object&) = delete;
  Shared_Memory_Object& operator=(const Shared_Memory_Object&) = delete;

  const std::string& name() const { return name_; }
  bip::shared_memory_object& object() { return object_; }
  int handle() const { return object_.get_mapping_handle().handle; }

 private:
  std::string name_;  // without the leading '/'
  bip::shared_memory_object object_;
  bool owner_;
};

// A shared-memory object and its mapping.
class Shared_Memory {
 public:
  // A new segment of n bytes; one that cannot be mapped (no address space left) is refused
  // as one that cannot be made, and its name goes with the object.
  explicit Shared_Memory(std::size_t n) : object_(n) {
    if (n > 0) region_ = _s_making(n, [&] { return bip::mapped_region(object_.object(), bip::read_write); });
  }

  explicit Shared_Memory(const std::string& name) : object_(name) {
    bip::offset_t size = 0;
    if (object_.object().get_size(size) && size > 0)
      region_ = _s_opening(name, [&] { return bip::mapped_region(object_.object(), bip::read_write); });
  }

  const char* id() const { return object_.name().c_str(); }
  std::size_t size() const { return region_.get_size(); }
  // Whether both hold one system object, mapped at the same size.
  bool same_as(const Shared_Memory& other) const {
    struct stat mine {}, others {};
    return size() == other.size() && ::fstat(object_.handle(), &mine) == 0 &&
           ::fstat(other.object_.handle(), &others) == 0 && mine.st_dev == others.st_dev &&
           mine.st_ino == others.st_ino;
  }
  std::uint8_t* data() {
    return region_.get_size() ? static_cast<std::uint8_t*>(region_.get_address()) : nullptr;
  }

 private:
  Shared_Memory_Object object_;
  bip::mapped_region region_;
};

bool Array::is_valid_name(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !_s_is_lower_hex(name[i])) return false;
  }
  // Version 4, variant bits 1 then 0.
  return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

namespace {

std::string _s_checked_name(const std::string& name) {
  // The system's own object name is the UUID behind one '/'; accept that spelling too.
  std::string_view bare = name;
  if (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
  // Reported like a segment that does not exist, with the exception type every other
  // failure to open a segment has. An empty name is what share() of a remote stack answers
  // when the host shares none of its samples: say so rather than quote nothing.
  if (name.empty())
    throw bip::interprocess_exception(
        bip::error_info(bip::not_found_error),
        "Invalid shared memory name '': an empty name names no segment (a host that shares "
        "no samples of a stack answers share() with one).");
  if (!Array::is_valid_name(bare))
    throw bip::interprocess_exception(
        bip::error_info(bip::not_found_error),
        fmt::format("Invalid shared memory name '{}'.", escape_controls(name.substr(0, 64)))
            .c_str());
  return std::string(bare);
}

}  // namespace

Array::Array(std::size_t n) : local(std::make_unique<std::vector<std::uint8_t>>(n)) {}

Array::Array(const std::string& name)
    : shared(std::make_unique<Shared_Memory>(_s_checked_name(name))) {}

Array::Array(const std::string& name, std::size_t min_size) : Array(name) {
  if (shared->size() < min_size)
    throw std::runtime_error(
        fmt::format("Shared memory segment '{}' holds {} bytes, fewer than the {} expected.",
                    shared->id(), shared->size(), min_size));
}

Array::~Array() = default;

std::size_t Array::size() const { return local ? local->size() : shared->size(); }

std::uint8_t* Array::data() {
  if (local) return local->empty() ? nullptr : local->data();
  return shared->data();
}

const std::uint8_t* Array::data() const { return const_cast<Array*>(this)->data(); }

bool Array::is_shared() const { return shared != nullptr; }

bool Array::maps_same_segment(const Array& other) const {
  return shared && other.shared && shared->same_as(*other.shared);
}

const char* Array::share() {
  std::lock_guard lock(mutex);
  if (local) {
    const std::size_t n = local->size();
    auto segment = std::make_unique<Shared_Memory>(n);
    if (n > 0) std::memcpy(segment->data(), local->data(), n);
    shared = std::move(segment);
    local.reset();
  }
  return shared->id();
}

std::string test_shared_memory() {
  try {
    auto owner = std::make_unique<Shared_Memory>(100);
    std::fill_n(owner->data(), 100, std::uint8_t{1});
    auto peer = std::make_unique<Shared_Memory>(std::string(owner->id()));
    peer.reset();
    owner.reset();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace Velk
