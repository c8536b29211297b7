// Byte arrays that can be shared between processes.
//
// A `Velk::Array` starts as private process memory and can be moved, once, into a named
// POSIX shared-memory segment with share(); another process (or another library in this
// process) then maps the same bytes by that name, without a copy. The array that created
// a segment removes its name when it is destroyed; arrays opened by name never do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velk {

class Shared_Memory;

class Array {
 public:
  // Ranges of a stack's data: one (start, stop) pair per dimension in stack order; the
  // empty region stands for the whole stack.
  using Region = std::vector<std::pair<std::size_t, std::size_t>>;

  // A private array of n zero bytes.
  explicit Array(std::size_t n);
  // Opens the existing segment of that name (as share() returns it) and maps all of it
  // for reading and writing. A segment that cannot be opened or mapped throws
  // boost::interprocess::interprocess_exception; so does a name without the form share()
  // gives, before the system is asked (error code not_found_error).
  explicit Array(const std::string& name);
  // As above, and the segment must hold at least `min_size` bytes, else
  // std::runtime_error. Use this when the bytes will be read as data of a known size.
  Array(const std::string& name, std::size_t min_size);
  ~Array();

  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // The private size, or the mapped size of the segment.
  std::size_t size() const;
  // The bytes; null when the array holds none. share() moves them.
  std::uint8_t* data();
  const std::uint8_t* data() const;
  bool is_shared() const;
  // Moves a private array into a new segment (once) and returns the segment's name; an
  // array opened by name returns that name. The pointer lives as long as the array. The
  // segment's room is reserved as it is made: where /dev/shm has too little, share()
  // throws boost::interprocess::interprocess_exception with the size and the system's
  // reason ("Cannot make a shared memory segment of N bytes in /dev/shm: No space left on
  // device."), leaves no segment, and the array stays private and unchanged.
  // Safe to call from several threads at once; size() and data() are not safe against
  // a concurrent first share().
  const char* share();

  // Whether this array and `other` map one segment, each all of it: the same system object
  // (not only the same name: a name that its creator removed can be given to a new segment)
  // at the same size. False when either array is private.
  bool maps_same_segment(const Array& other) const;

  // True when `name` has the form of a segment name this library makes: the 36-character
  // text of a random (version 4) UUID in lower-case hexadecimal.
  static bool is_valid_name(std::string_view name);

 private:
  std::unique_ptr<std::vector<std::uint8_t>> local;
  std::unique_ptr<Shared_Memory> shared;
  std::mutex mutex;
};

// Creates, fills and reopens a small segment. Returns an empty text when shared memory
// works here, else the error's text.
std::string test_shared_memory();

}  // namespace Velk
