// Children made by fork, and what of their parent's the transport leaves alone in them.
//
// A child made by fork has the memory of all its parent's threads and one thread of its
// own. The clients, servers and connections it finds there are its parent's, and so are
// the kernel objects behind their descriptors (sockets, the I/O contexts' epoll
// instances), which parent and child share. The transport keeps them so:
//  - A child closes its copies of the transport's sockets and events as it is made
//    (Child_Closes), while it is its only thread and every number is still what the
//    parent had: it holds no port and no connection of the parent's, and later, when the
//    child may have closed the numbers and given them to files of its own, nothing acts on
//    them any more.
//  - What was made before the fork knows it (forks()) and touches nothing of the parent's
//    in the child: it sends nothing, shuts nothing down, takes nothing out of a reactor,
//    takes no lock that one of the absent threads may have held, joins no thread and
//    closes no number. What would let go of such state is left as it is (Parent_Only).
//  - A child made inside the program's code that the library runs (a callback, a server's
//    request handler, the error callback) ends there, as that code returns or throws
//    (end_forked_child): the loop, the connection or the caller's wait that the thread
//    came from are the parent's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace Remote::detail {

// Forks of this process that made it a child, counted as each child begins: what was made
// before the last of them (a connection, an I/O thread, a server's run) is the parent's.
std::uint64_t forks() noexcept;

// Starts an I/O thread of `owner`: it runs `context` until the context is stopped, and an
// exception that escapes a handler ends only that handler's task (the transport's own
// handlers let none escape: a failure of one fails its connection, Peer::Guarded). The
// thread holds the context, so a thread that ends its owner returns into a loop that is
// still there.
std::thread start_io_thread(std::shared_ptr<boost::asio::io_context> context, const void* owner);
// Whether the calling thread is an I/O thread of `owner` (which is not dereferenced).
bool is_io_thread_of(const void* owner);

// Whether the calling thread is an I/O thread that the process had before its last fork:
// a child made by fork inside a handler (a callback, a host's code run for a request), of
// which this is the only thread. The loop that it would return into, with its reactor, is
// the parent's as well.
bool forked_on_io_thread() noexcept;
// Ends a child made by fork inside the program's code that the library runs, as that code
// returns (`status` 0) or throws (1): nothing of the parent's loop, connections, locks or
// the caller's code it interrupted runs in the child. What the C library's streams hold
// for output is written first, and what the C++ standard streams that have a file buffer of
// their own (std::cout after std::ios::sync_with_stdio(false)) hold. What the parent had
// buffered for output in them was dropped from the child's copies as the child was made
// (see Callback_Scope), so the child writes only what it wrote itself. A stream that reads
// is left as it is: a flush would put the position in its file, which parent and child
// share, back by what it read ahead.
[[noreturn]] void end_forked_child(int status) noexcept;
// On an I/O thread that the process had before its last fork, end_forked_child(status).
// Elsewhere it returns.
void leave_if_forked_here(int status) noexcept;

// The program's code that the library runs on a thread that is not one of its I/O threads
// (a client's error callback on the calling thread that found the failure), while the
// scope lives: leave_if_forked ends a child made in it as that code returns or throws, as
// on an I/O thread. What the C library's streams buffer as a fork inside the library's
// code (here, or on an I/O thread) makes its child is the parent's: the child drops its
// copy of it as it is made, whichever thread buffered it, and so it does with what the C++
// standard streams hold in a file buffer of their own. Before the fork, the parent
// writes what the streams that are files buffer, so that it comes before what the child
// writes; a stream that another thread holds at that moment (it writes to it, or waits
// for input on it, as a console thread does) is not waited for, and a stream that is no
// file (fopencookie) is not written there, which would run the program's write function
// inside the fork.
class Callback_Scope {
 public:
  Callback_Scope() noexcept;
  Callback_Scope(const Callback_Scope&) = delete;
  Callback_Scope& operator=(const Callback_Scope&) = delete;
  ~Callback_Scope();
  // In a child made by fork inside the scope, end_forked_child(status); else it returns.
  void leave_if_forked(int status) const noexcept;

 private:
  const std::uint64_t forks_;
};

// A descriptor of the transport's (a socket, an event) that a child made by fork closes as
// it is made, and a flag that it clears there (the end that the descriptor belongs to is
// closed in the child). Listed from its construction to its destruction. Its number `fd`
// is recorded and forgotten under lock(), in the same hold in which the descriptor is made
// and closed (or changes hands, take): a child made at any moment either never had the
// descriptor or closes its copy, and never closes a number that the parent had closed and
// given to another file. Every fork holds the lock while it makes the child, so the child
// finds the list whole.
class Child_Closes {
 public:
  explicit Child_Closes(std::atomic<bool>* open = nullptr);
  Child_Closes(const Child_Closes&) = delete;
  Child_Closes& operator=(const Child_Closes&) = delete;
  ~Child_Closes();

  // The list's lock. Held only for a moment: while a listed descriptor is made, closed or
  // handed over, and by every fork.
  static std::unique_lock<std::mutex> lock();
  // The descriptor changes hands: this entry records what `from` recorded, which forgets
  // it (lock() held).
  void take(Child_Closes& from) noexcept { fd = std::exchange(from.fd, -1); }
  // The entry of the socket that the calling thread has accepted and is handing to the
  // connection it makes (set by the server around create_connection): the connection's
  // entry takes the socket's number over as it takes the socket.
  static Child_Closes*& in_hand() noexcept;

  // The number that a child closes; -1 for none (lock() held).
  int fd = -1;

 private:
  friend struct Fork_Handlers;
  std::atomic<bool>* const open_;
  Child_Closes* prev_ = nullptr;
  Child_Closes* next_ = nullptr;
};

// The locks of an object that a child made by fork either finds free or never takes, and
// whether the object is in use (`in_use`): it runs, or a start or a stop that changes it is
// under way. Whatever changes the object marks that it is in use before it changes
// anything, and that it is not any more once all is done, each time under the list's lock
// (Child_Closes::lock()), which every fork holds from its preparation until the child is
// made. So what `in_use` says as the fork asks it, under that lock, holds for the child,
// whichever of the object's locks other threads hold then; the fork waits for none of them.
//  - Not in use: the threads that hold the object's locks look at it (its queries) or find
//    nothing to change (a stop of an object that is stopped), and neither changes anything.
//    The object is the child's whole: there its locks are made anew, since a thread that
//    held one is absent and would hold it for good.
//  - In use: the object is the parent's in the child, as its owner tells by what it marked,
//    and nothing there takes its locks.
// A call that changes nothing marks nothing, so it never makes the object its parent's.
// Listed from construction to destruction; the locks must outlive the entry.
class Fork_Locks {
 public:
  using In_Use = bool (*)(const void* owner) noexcept;
  Fork_Locks(std::mutex& first, std::mutex& second, std::mutex& third, In_Use in_use,
             const void* owner);
  Fork_Locks(const Fork_Locks&) = delete;
  Fork_Locks& operator=(const Fork_Locks&) = delete;
  ~Fork_Locks();

 private:
  friend struct Fork_Handlers;
  static constexpr int size = 3;
  std::mutex* const locks_[size];
  const In_Use in_use_;
  const void* const owner_;
  // Whether the object is the child's whole in the fork under way (written by the forking
  // thread under the list's lock).
  bool whole_ = false;
  Fork_Locks* prev_ = nullptr;
  Fork_Locks* next_ = nullptr;
};

// An object that only the process that made it destroys. In a child made by fork it is
// left as it is: what it would let go of there (an I/O context, a strand or a timer of
// one) is its parent's, and its destructor would take locks that the parent's absent
// threads may have held and close numbers that may be the child's own files by then.
template <class T>
class Parent_Only {
 public:
  template <class... Args>
  explicit Parent_Only(Args&&... args) : forks_(forks()) {
    ::new (static_cast<void*>(&storage_)) T(std::forward<Args>(args)...);
  }
  Parent_Only(const Parent_Only&) = delete;
  Parent_Only& operator=(const Parent_Only&) = delete;
  ~Parent_Only() {
    if (forks() == forks_) get().~T();
  }

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(&storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(&storage_)); }
  T& operator*() noexcept { return get(); }
  T* operator->() noexcept { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  const std::uint64_t forks_;
};

}  // namespace Remote::detail
