// Ending a remote call that waits for its reply from another thread: a thread installs a
// `Remote::Call_Interrupt` for the calls it makes (`Call_Interrupt::Scope`, with the
// decision whether an interrupt ends the call), and another thread interrupts it (a
// watcher woken by a signal, for instance). The interrupted call asks its decision on its
// own thread; when that says so, it gives the request up and throws
// `Remote::Call_Abandoned`. The peer goes on with the request, and the connection stays
// usable: the reply that comes later is dropped, or handed to what the caller left for it
// (`Call_Interrupt::Late_Reply_Scope`: the proxy layer releases an object that the reply
// names).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "remote_transport/response.hpp"

namespace Remote {

class Peer;

// A call given up on because its thread was interrupted and its decision said so: whoever
// decided has said why already (a Python error set, for the scripting module).
class Call_Abandoned : public std::runtime_error {
 public:
  Call_Abandoned() : std::runtime_error("Call abandoned.") {}
};

class Call_Interrupt {
 public:
  // Makes the event that wakes a call that waits for bytes; std::system_error when the
  // system has no descriptor for it.
  Call_Interrupt();
  ~Call_Interrupt();
  Call_Interrupt(const Call_Interrupt&) = delete;
  Call_Interrupt& operator=(const Call_Interrupt&) = delete;

  // From any thread: the call that waits on the thread where this is installed stops
  // waiting and asks its decision. An interrupt while no call waits stays until a call of
  // that thread comes, which asks at once (and so may go on when nothing is to be ended).
  // A token serves one thread at a time.
  void interrupt() noexcept;

  // Installs `token` for the calling thread while it lives, with `abandon`, which runs on
  // this thread, without any lock of the connection, each time an interrupt wakes a call:
  // true gives the call up (Call_Abandoned), false lets it go on waiting. Scopes nest: the
  // innermost holds.
  class Scope {
   public:
    Scope(Call_Interrupt& token, std::function<bool()> abandon) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class Call_Interrupt;
    // Takes the token's interrupt, if one came, and asks the decision.
    bool abandons();

    Call_Interrupt& token_;
    std::function<bool()> abandon_;
    Scope* outer_;
  };

  // What becomes of the reply of a call of this thread that is given up on while this
  // lives: `make` is asked then, once, for the handler of the reply's result, which runs
  // on an I/O thread of the connection when the reply comes (Shared_Responses::Late_Reply).
  // Without one the reply is dropped. Scopes nest: the innermost holds.
  class Late_Reply_Scope {
   public:
    explicit Late_Reply_Scope(std::function<Shared_Responses::Late_Reply()> make) noexcept;
    ~Late_Reply_Scope();
    Late_Reply_Scope(const Late_Reply_Scope&) = delete;
    Late_Reply_Scope& operator=(const Late_Reply_Scope&) = delete;

   private:
    friend class Call_Interrupt;
    std::function<Shared_Responses::Late_Reply()> make_;
    Late_Reply_Scope* outer_;
  };

 private:
  friend class Peer;

  // A call of the calling thread that waits in `waiter` while this lives (Peer::request):
  // with a scope installed, an interrupt wakes it there too (Waiter::interrupt). A call
  // made inside the decision (a signal handler's) watches its own waiter meanwhile.
  class Watch {
   public:
    explicit Watch(Shared_Responses::Waiter& waiter) noexcept;
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The installed token, or null: the call cannot be interrupted.
    const Call_Interrupt* token() const noexcept { return scope_ ? &scope_->token_ : nullptr; }
    // Takes the interrupt that came, if one did, and asks the decision: true gives the call
    // up. What the decision throws goes to the caller.
    bool abandons();
    // The handler of the reply of a call given up on (Late_Reply_Scope), or an empty one.
    static Shared_Responses::Late_Reply late_reply() noexcept;

   private:
    Scope* const scope_;
    Shared_Responses::Waiter* outer_ = nullptr;  // the call's that this one interrupts
  };

  // Whether an interrupt came that no call has taken yet; never waits (read in the loop of
  // a caller that reads).
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // Polled beside the socket by a caller that waits for bytes.
  int fd() const noexcept { return fd_; }
  // Takes the interrupt that came: the event is emptied and the watched waiter no longer
  // woken for it. False when none came.
  bool take() noexcept;

  int fd_;  // an eventfd, readable while an interrupt is pending
  // Guards the watched waiter, which the watching call takes away under it: an interrupting
  // thread touches only a waiter that is there. It also orders the event with pending_.
  std::mutex mutex_;
  std::atomic<bool> pending_{false};
  Shared_Responses::Waiter* waiter_ = nullptr;
};

}  // namespace Remote
