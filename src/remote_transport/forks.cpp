#include "remote_transport/forks.hpp"

#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>

// The C library's list of every open FILE, with the lock that guards it (fopen and fclose
// change it). Exported by glibc; looked up weakly, so that without them only the standard
// streams are flushed before a fork.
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
// Callback_Scope) makes a child that the library ends with a flush of the C library's
// streams: the output that the parent's streams buffer is written first, in the parent, so
// that the child's copies hold none of it. A stream that another thread holds is not
// waited for (it may hold it for as long as it waits for input: fflush(NULL) would wait
// with it): the child drops the output in its copy of that stream instead, which the
// parent still writes. Other forks keep the streams as the program left them.

// The streams whose output the child of this thread's fork drops: recorded by the prepare
// step on the forking thread, read by the child's step on the same thread, in the child.
struct Held_Streams {
  static constexpr int most = 32;  // beyond them, a child keeps a copy of the output
  FILE* files[most];
  int count = 0;
};
thread_local Held_Streams held_streams;

void write_output_of(FILE* file) noexcept {
  if (::ftrylockfile(file) != 0) {
    if (held_streams.count < Held_Streams::most) held_streams.files[held_streams.count++] = file;
    return;
  }
  if (::__fpending(file) > 0) ::fflush_unlocked(file);
  ::funlockfile(file);
}

void write_parents_output() noexcept {
  held_streams.count = 0;
  if (io_thread_owner == nullptr && callbacks_here == 0) return;
  if (&_IO_list_all == nullptr || !_IO_list_lock || !_IO_list_unlock) {
    write_output_of(stdout);
    write_output_of(stderr);
    return;
  }
  // Held for a moment by fopen and fclose, and taken by the fork itself after this step.
  _IO_list_lock();
  for (FILE* file = _IO_list_all; file; file = file->_chain) write_output_of(file);
  _IO_list_unlock();
}

// In the child, whose only thread this is (the C library has given it every stream's lock).
void drop_parents_output() noexcept {
  for (int i = 0; i < held_streams.count; ++i)
    if (::__fpending(held_streams.files[i]) > 0) ::__fpurge(held_streams.files[i]);
  held_streams.count = 0;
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
  std::fflush(nullptr);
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
  static void prepare() noexcept {
    // Waits for no other thread's stream, so it may come before the lock or after it.
    write_parents_output();
    mutex().lock();
  }
  static void in_parent() noexcept {
    held_streams.count = 0;
    mutex().unlock();
  }
  static void in_child() noexcept {
    fork_count.fetch_add(1, std::memory_order_relaxed);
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
  if (!Fork_Handlers::registered()) return;  // no fork is counted, and none closes anything
  std::lock_guard listing(Fork_Handlers::mutex());
  next_ = Fork_Handlers::first();
  if (next_) next_->prev_ = this;
  Fork_Handlers::first() = this;
}

Child_Closes::~Child_Closes() {
  if (!Fork_Handlers::registered()) return;
  std::lock_guard listing(Fork_Handlers::mutex());
  (prev_ ? prev_->next_ : Fork_Handlers::first()) = next_;
  if (next_) next_->prev_ = prev_;
}

std::unique_lock<std::mutex> Child_Closes::lock() {
  return std::unique_lock(Fork_Handlers::mutex());
}

Child_Closes*& Child_Closes::in_hand() noexcept {
  thread_local Child_Closes* entry = nullptr;
  return entry;
}

}  // namespace Remote::detail
