#include "remote_transport/forks.hpp"

#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <type_traits>

// The C library's list of every open FILE, with the lock that guards it (fopen and fclose
// change it). Exported by glibc; looked up weakly, so that without them only the standard
// streams are written before a fork and dropped in its child.
extern "C" {
extern FILE* _IO_list_all __attribute__((weak));
void _IO_list_lock(void) __attribute__((weak));
void _IO_list_unlock(void) __attribute__((weak));
}

namespace Remote::detail {

namespace {

thread_local const void* io_thread_owner = nullptr;
// The forks of the process as the I/O thread started.
thread_local std::uint64_t io_thread_forks = 0;
// Callback_Scopes open on this thread.
thread_local unsigned callbacks_here = 0;

std::atomic<std::uint64_t> fork_count{0};

// ---- the parent's buffered output -------------------------------------------------------
// A fork made inside the program's code that the library runs (on an I/O thread, or in a
// Callback_Scope) makes a child that the library ends with a flush of the output that the C
// library's streams over a descriptor hold (never of a stream that reads: holds_output).
// What those streams buffer for output as the child is made is the parent's to write, whichever thread put it there and whenever: between the fork's
// preparation and the fork itself another thread may still write into any stream. So the
// child drops the output that each of them holds as it is made, while it is its only
// thread (the C library has given it every stream's lock), and writes only what it writes
// itself.
// The preparation writes out, in the parent, what the streams that are files buffer, so
// that it comes before what the child writes. It waits for no other thread's stream (one
// may hold it for as long as it waits for input or for a full pipe: fflush(NULL) would
// wait with it), and runs none of the program's code: a stream with no descriptor
// (fopencookie, a memory stream) writes through the program's functions, which may wait
// for what the forking thread's caller holds; the parent writes those later, as it would
// have without the fork. Such a stream is the program's data in the child as after any
// fork: it keeps what it held, and the child's end does not write it. Other forks keep the
// streams as the program left them.

bool forking_in_the_librarys_code() noexcept {
  return io_thread_owner != nullptr || callbacks_here > 0;
}

// Whether the C library's list of every stream can be walked; else only the standard
// streams are reached.
bool streams_listed() noexcept {
  return &_IO_list_all != nullptr && _IO_list_lock && _IO_list_unlock;
}

// Whether `file` writes to a descriptor: a stream with none (fmemopen, open_memstream, a
// cookie stream of the program's) holds the program's own data, which its functions take,
// and is left to the child as a plain fork leaves it.
bool over_a_descriptor(FILE* file) noexcept { return ::fileno_unlocked(file) >= 0; }

// Whether `file` holds output to write to a descriptor: it writes (only, or its last
// operation was a write) and has bytes not yet written. Nothing else of a stream is
// written, dropped or flushed around a fork: the C library's flush of a stream that reads
// (one open for writing too whose last operation was a read among them) moves the file's
// position, which parent and child share, back by what the stream read ahead and had not
// handed out, and the parent would read that part again.
bool holds_output(FILE* file) noexcept {
  return ::__fwriting(file) && ::__fpending(file) > 0 && over_a_descriptor(file);
}

void write_output_of(FILE* file) noexcept {
  if (::ftrylockfile(file) != 0) return;
  if (holds_output(file)) ::fflush_unlocked(file);
  ::funlockfile(file);
}

void write_parents_output() noexcept {
  if (!forking_in_the_librarys_code()) return;
  const int saved_errno = errno;
  if (!streams_listed()) {
    write_output_of(stdout);
    write_output_of(stderr);
  } else {
    // Held for a moment by fopen and fclose, and taken by the fork itself after this step.
    _IO_list_lock();
    for (FILE* file = _IO_list_all; file; file = file->_chain) write_output_of(file);
    _IO_list_unlock();
  }
  errno = saved_errno;
}

void drop_output_of(FILE* file) noexcept {
  if (holds_output(file)) ::__fpurge(file);
}

void write_childs_output_of(FILE* file) noexcept {
  ::flockfile(file);
  if (holds_output(file)) ::fflush_unlocked(file);
  ::funlockfile(file);
}

// Writes what the child wrote to the streams over a descriptor (the parent's part of them
// was dropped as the child was made); a stream that reads is left as it is. A stream with
// no descriptor is not written: its write function is the program's code, which may wait
// for what an absent thread held, and what it holds is the parent's as well; a child that
// wants its text there flushes it itself.
void write_childs_output() noexcept {
  if (!streams_listed()) {
    write_childs_output_of(stdout);
    write_childs_output_of(stderr);
    return;
  }
  _IO_list_lock();
  for (FILE* file = _IO_list_all; file; file = file->_chain) write_childs_output_of(file);
  _IO_list_unlock();
}

// The C++ standard streams with a buffer of their own: a file's (std::filebuf), as
// std::cout, std::cerr and std::clog have after std::ios::sync_with_stdio(false), or as a
// program puts in with rdbuf(). What such a buffer holds for output is the parent's in the
// child, as a C stream's buffer is; another kind of buffer is the program's own (a string's
// holds its contents there), and one that shares the C library's streams holds nothing.
template <class Char>
class Own_Buffers : std::basic_streambuf<Char> {
 public:
  static std::basic_filebuf<Char>* of(std::basic_ios<Char>& stream) noexcept {
    return dynamic_cast<std::basic_filebuf<Char>*>(stream.rdbuf());
  }
  // Whether `buffer` holds output not yet written. A buffer that reads (one that the
  // program opened for reading too and put in) holds none then, and is left as it is.
  static bool holds_output(std::basic_filebuf<Char>* buffer) noexcept {
    if (!buffer) return false;
    const Base& base = *buffer;
    return (base.*end_of_output)() > (base.*start_of_output)();
  }
  // Drops what `buffer` holds for output (the child's only thread).
  static void drop(std::basic_filebuf<Char>* buffer) noexcept {
    if (!holds_output(buffer)) return;
    Base& base = *buffer;
    (base.*set_output)((base.*start_of_output)(), (base.*end_of_room)());
  }
  // Writes what `buffer` holds for output; nothing else of it is touched.
  static void write(std::basic_filebuf<Char>* buffer) noexcept {
    if (holds_output(buffer)) buffer->pubsync();
  }
  template <class F>
  static void for_each(std::basic_ostream<Char>& out, std::basic_ostream<Char>& err,
                       std::basic_ostream<Char>& log, F f) noexcept {
    for (std::basic_ostream<Char>* stream : {&out, &err, &log}) f(of(*stream));
  }

 private:
  using Base = std::basic_streambuf<Char>;
  static constexpr Char* (Base::*start_of_output)() const = &Own_Buffers::pbase;
  static constexpr Char* (Base::*end_of_output)() const = &Own_Buffers::pptr;
  static constexpr Char* (Base::*end_of_room)() const = &Own_Buffers::epptr;
  static constexpr void (Base::*set_output)(Char*, Char*) = &Own_Buffers::setp;
};

// Applies `f` to the file buffer (or nullptr) of each C++ standard stream.
template <class F>
void for_each_standard_buffer(F f) noexcept {
  Own_Buffers<char>::for_each(std::cout, std::cerr, std::clog, f);
  Own_Buffers<wchar_t>::for_each(std::wcout, std::wcerr, std::wclog, f);
}

// In the child, whose only thread this is: the fork held the list whole, and nothing else
// walks it or takes a stream's lock here.
void drop_parents_output() noexcept {
  if (!forking_in_the_librarys_code()) return;
  for_each_standard_buffer([](auto* buffer) {
    Own_Buffers<typename std::remove_pointer_t<decltype(buffer)>::char_type>::drop(buffer);
  });
  if (!streams_listed()) {
    drop_output_of(stdout);
    drop_output_of(stderr);
    return;
  }
  for (FILE* file = _IO_list_all; file; file = file->_chain) drop_output_of(file);
}

}  // namespace

std::uint64_t forks() noexcept { return fork_count.load(std::memory_order_relaxed); }

std::thread start_io_thread(std::shared_ptr<boost::asio::io_context> context, const void* owner) {
  return std::thread([context = std::move(context), owner] {
    io_thread_owner = owner;
    io_thread_forks = forks();
    for (;;) {
      try {
        context->run();
        return;  // stopped
      } catch (...) {
        // A failing handler ends only its own task.
      }
    }
  });
}

bool is_io_thread_of(const void* owner) { return io_thread_owner == owner; }

bool forked_on_io_thread() noexcept {
  return io_thread_owner != nullptr && forks() != io_thread_forks;
}

void end_forked_child(int status) noexcept {
  // The C++ standard streams' own buffers first: what they hold for output is the child's.
  // (One of another kind is not flushed: that would run the program's code, which may wait
  // for what an absent thread held.)
  for_each_standard_buffer([](auto* buffer) {
    Own_Buffers<typename std::remove_pointer_t<decltype(buffer)>::char_type>::write(buffer);
  });
  write_childs_output();
  ::_exit(status);
}

void leave_if_forked_here(int status) noexcept {
  if (forked_on_io_thread()) end_forked_child(status);
}

Callback_Scope::Callback_Scope() noexcept : forks_(forks()) { ++callbacks_here; }

Callback_Scope::~Callback_Scope() { --callbacks_here; }

void Callback_Scope::leave_if_forked(int status) const noexcept {
  // Only the thread that forked goes on in a child: this one, inside the scope.
  if (forks() != forks_) end_forked_child(status);
}

// ---- the descriptors that a child closes ------------------------------------------------

// The list of entries and the handlers that run around every fork of the process,
// registered once as the library loads. The list's lock is taken before the fork, so the
// child finds the list whole and every listed descriptor either open and recorded or
// closed and forgotten; in the child, its only thread, the copies are closed with plain
// close(), which allocates nothing and takes no lock of the parent's threads. The child
// counts the fork first (forks()): what was made before it is the parent's.
struct Fork_Handlers {
  static std::mutex& mutex() {
    static auto* m = new std::mutex;  // never destroyed: forks may come after static exit
    return *m;
  }
  static Child_Closes*& first() {
    static Child_Closes* head = nullptr;
    return head;
  }
  static Fork_Locks*& first_locks() {
    static Fork_Locks* head = nullptr;
    return head;
  }
  static void prepare() noexcept {
    // Waits for no other thread's stream, so it may come before the lock or after it.
    write_parents_output();
    mutex().lock();
    // Asked under the list's lock, under which whatever changes the object marks it in use:
    // the answer holds until the child is made.
    for (Fork_Locks* entry = first_locks(); entry; entry = entry->next_)
      entry->whole_ = !entry->in_use_(entry->owner_);
  }
  static void in_parent() noexcept { mutex().unlock(); }
  static void in_child() noexcept {
    fork_count.fetch_add(1, std::memory_order_relaxed);
    // An object that is the child's whole gets its locks anew: a thread that held one only
    // looked, and is absent.
    for (Fork_Locks* entry = first_locks(); entry; entry = entry->next_)
      if (entry->whole_)
        for (std::mutex* lock : entry->locks_) ::new (static_cast<void*>(lock)) std::mutex;
    drop_parents_output();
    for (Child_Closes* entry = first(); entry; entry = entry->next_) {
      // Only the numbers recorded: a descriptor closed already (its record is cleared as
      // it closes, under the lock) may have given its number to another file of the
      // parent's.
      if (entry->fd >= 0) ::close(std::exchange(entry->fd, -1));
      if (entry->open_) entry->open_->store(false, std::memory_order_relaxed);
    }
    mutex().unlock();
  }
  // Lists `entry` at the head of `head`, and takes it out again; without the handlers no
  // fork is counted, and no list is read.
  template <class Entry>
  static void listed(Entry* entry, Entry*& head) {
    if (!registered()) return;
    std::lock_guard listing(mutex());
    entry->next_ = head;
    if (head) head->prev_ = entry;
    head = entry;
  }
  template <class Entry>
  static void unlisted(Entry* entry, Entry*& head) {
    if (!registered()) return;
    std::lock_guard listing(mutex());
    (entry->prev_ ? entry->prev_->next_ : head) = entry->next_;
    if (entry->next_) entry->next_->prev_ = entry->prev_;
  }
  static bool registered() noexcept {
    static const bool done = pthread_atfork(&prepare, &in_parent, &in_child) == 0;
    return done;
  }
};

namespace {
// As the library loads: forks are counted from the first one on.
[[maybe_unused]] const bool fork_handlers = Fork_Handlers::registered();
}  // namespace

Child_Closes::Child_Closes(std::atomic<bool>* open) : open_(open) {
  Fork_Handlers::listed(this, Fork_Handlers::first());
}

Child_Closes::~Child_Closes() { Fork_Handlers::unlisted(this, Fork_Handlers::first()); }

Fork_Locks::Fork_Locks(std::mutex& first, std::mutex& second, std::mutex& third, In_Use in_use,
                       const void* owner)
    : locks_{&first, &second, &third}, in_use_(in_use), owner_(owner) {
  Fork_Handlers::listed(this, Fork_Handlers::first_locks());
}

Fork_Locks::~Fork_Locks() { Fork_Handlers::unlisted(this, Fork_Handlers::first_locks()); }

std::unique_lock<std::mutex> Child_Closes::lock() {
  return std::unique_lock(Fork_Handlers::mutex());
}

Child_Closes*& Child_Closes::in_hand() noexcept {
  thread_local Child_Closes* entry = nullptr;
  return entry;
}

}  // namespace Remote::detail
