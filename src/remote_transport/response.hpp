// The tables of one connection end: `Remote::Shared_Responses` finds the waiting caller of
// each outstanding request again when its reply arrives on an I/O thread (and holds the
// state of the report of the failure that closes the connection), and
// `Remote::Shared_Map` is the small mutex-guarded map of the client's proxy cache and
// callback registry and of the object layer's object tables.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/value.hpp"

namespace Remote {

// A request made on a connection that is closed already: std::runtime_error "Connection
// closed.", of its own type so that an operation of several calls can tell it from a
// failure the peer answered (Client::as_one_call).
class Connection_Closed : public std::runtime_error {
 public:
  Connection_Closed() : std::runtime_error("Connection closed.") {}
};

// A request that the end of its connection cut short. Code written for
// Velk::CallableExpired (or std::bad_function_call) catches it as before; what() says why
// the connection ended: "Connection closed." for a local close, else the text of the
// failure (the one the client's error callback is told), which the client's calls give
// with the connection it ended ("Connection to HOST:PORT closed: End of file").
class Connection_Ended : public Velk::CallableExpired {
 public:
  // Null: "Connection closed.".
  explicit Connection_Ended(std::shared_ptr<const std::string> why) noexcept
      : why_(why), reason_(std::move(why)) {}
  // A failure told as `text`, whose own text is `reason`.
  Connection_Ended(std::shared_ptr<const std::string> text,
                   std::shared_ptr<const std::string> reason) noexcept
      : why_(std::move(text)), reason_(std::move(reason)) {}
  const char* what() const noexcept override;
  // The failure's own text ("End of file"), or "Connection closed." for a local close.
  const char* reason() const noexcept;
  // Whether a failure ended the connection, not a local close.
  bool failed() const noexcept { return reason_ != nullptr; }

 private:
  std::shared_ptr<const std::string> why_, reason_;
};

class Shared_Responses {
 public:
  using Promise = std::shared_ptr<std::promise<JSON::Value>>;

  // The place where one caller waits for its reply: filed with push(Waiter&), it lives on
  // the caller's stack and costs no allocation. The thread that completes it wakes the
  // caller once; nothing of the waiter is touched after that wake-up, so the caller may
  // return (and the waiter go) as soon as it sees the reply.
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Waits until the reply (or the close) came, at most until `deadline` when one is
    // given; false when the deadline passed first. A turn offered meanwhile is not seen.
    bool wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // What ended a wait_turn.
    enum class Woken : unsigned char { reply, turn, deadline, interrupt };
    // Waits until the reply (or the close) came, the caller is offered its turn (offer), its
    // call is interrupted (interrupt), or `deadline` passes; a turn offered or an interrupt
    // made before is taken at once.
    Woken wait_turn(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;
    // Wakes a caller in wait_turn for its turn, unless its reply (or the close) came. The
    // offering thread must know that the waiter is there (the caller's turn is listed under
    // the lock it holds); like the reply, it wakes the caller once and touches nothing of
    // the waiter after that.
    void offer() noexcept;
    // Wakes a caller in wait_turn for an interrupt of its call (Call_Interrupt), unless its
    // reply (or the close) came or it has been offered its turn (it wakes for that, and
    // then sees the interrupt). The interrupting thread keeps the waiter there meanwhile
    // (the interrupt's lock). wait() sleeps on through it.
    void interrupt() noexcept;
    // By the caller: an interrupt that it has taken is no reason to wake any more.
    void clear_interrupt() noexcept;
    // Whether the reply (or the close) came; never waits.
    bool ready() const noexcept {
      const std::uint32_t state = state_.load(std::memory_order_acquire);
      return state == replied || state == expired;
    }
    // After a successful wait: the reply, or Connection_Ended (a Velk::CallableExpired)
    // when the table was cleared while the request waited.
    JSON::Value take();

   private:
    friend class Shared_Responses;
    enum : std::uint32_t {
      waiting = 0,
      replied = 1,
      expired = 2,
      sleeping = 3,
      offered = 4,
      interrupted = 5,
    };
    void complete(JSON::Value&& reply);
    void expire(std::shared_ptr<const std::string> why);
    void wake(std::uint32_t state);
    // Wakes a caller that waits or sleeps in wait_turn with state `to` (offer, interrupt).
    void wake_turn(std::uint32_t to) noexcept;

    JSON::Value reply_;
    std::shared_ptr<const std::string> why_;  // once expired: why the table was cleared
    std::atomic<std::uint32_t> state_{waiting};
  };

  Shared_Responses() = default;
  Shared_Responses(const Shared_Responses&) = delete;
  Shared_Responses& operator=(const Shared_Responses&) = delete;
  // Fails every request still waiting.
  ~Shared_Responses();

  // Files `promise` under the next request id (0, 1, ...) and returns that id. A closed
  // table files nothing: it throws std::runtime_error "Connection closed.", or while a
  // failure is reported the failure's Connection_Ended (see Report). Send the request only
  // after push returned, so that its reply always finds the entry.
  unsigned long push(Promise promise);
  // The same for a caller that waits in `waiter`. The entry leaves the table through
  // complete() (which fills the waiter), withdraw() or clear().
  unsigned long push(Waiter& waiter);

  // Takes the entry of the request that `id` names (any JSON number that to_id accepts)
  // out of the table; an empty pointer when `id` names no outstanding request.
  Promise pop(JSON::Value const& id);
  Promise pop(unsigned long id);

  // Hands `reply` to the request that `id` names, whichever way its caller waits: sets a
  // promise's value, or fills and wakes a waiter. False when `id` names no outstanding
  // request (the reply is then left as it was).
  bool complete(JSON::Value const& id, JSON::Value&& reply);
  // The same, and `late` tells whether the entry is that of a call given up on (abandon):
  // its reply is then kept for run_late(id), which the caller has to see to.
  bool complete(JSON::Value const& id, JSON::Value&& reply, bool& late);
  // Takes the waiter's entry out of the table; false when it is no longer there (its reply
  // or the close is on its way to the waiter, which then comes soon).
  bool withdraw(unsigned long id);

  // What becomes of the reply of a call given up on: called with the reply's "result"
  // (an error reply is dropped). It may keep what the reply needs alive until then; it is
  // destroyed after it ran, or with the close, never under the table's mutex.
  using Late_Reply = std::function<void(JSON::Value result)>;
  // The caller of the waiter's entry `id` gives up on it: the entry stays for its reply,
  // which goes to `late` (an empty one drops it). False when the entry is no longer there
  // (as for withdraw).
  bool abandon(unsigned long id, Late_Reply late);
  // Runs the late reply of `id` that complete() kept, and destroys it; nothing when it has
  // none (the close took it). What it throws is dropped: the reply is the peer's, and the
  // call that waited for it is gone.
  void run_late(unsigned long id) noexcept;
  // Hands the result of `reply`, a reply of a call given up on, to `late`; an error reply,
  // an empty `late` or what it throws drop it.
  static void hand_late(const Late_Reply& late, JSON::Value reply) noexcept;
  // Calls given up on whose replies have not been handled yet (a look for tests and
  // diagnostics).
  std::size_t late_replies() const;

  // Sets the closed state, then fails every waiting request, in id order, with
  // Connection_Ended (a Velk::CallableExpired) and empties the table; the late replies of
  // calls given up on go too (destroyed once the mutex is free). Its text is the
  // table's failure text: the first that refuse(why) or clear(closed, why) gave (or what
  // explain() said before), else "Connection closed.". Ends a report under way (see
  // Report): a close ends everything, also what waits for the report.
  void clear(bool closed);
  void clear(bool closed, std::string const& why);
  // Closes an open table for a failure that is to be reported: `why` becomes the failure
  // text, and the report is pending until a thread takes it (Reporting) and ends it
  // (clear). True when this call closed the table; whoever calls it must see to it that
  // a clear() follows.
  bool refuse(std::string const& why);
  // The peer said why it is about to end the connection (an error that answers no
  // request): the failure that then closes the table takes this text instead of its own.
  // The first one holds.
  void explain(std::string const& why);
  // The table's failure text; null while it has none ("Connection closed.").
  std::shared_ptr<const std::string> failure();
  // Throws what push throws on a closed table: for a caller that finds the connection
  // closed before it files its request.
  [[noreturn]] void throw_closed();

  // The report of the failure that closed the table (refuse(why)), from then until the
  // clear() that ends it. A request made meanwhile is one that the failure ends: it fails
  // with the failure's Connection_Ended once the report is over, so that a caller that
  // learns of the failure from its request finds it reported; on the reporting thread,
  // which cannot wait for itself, at once. Under `mutex`. Its transitions: refuse(why) on
  // an open table, none to pending; a Reporting made, pending or taken to taken (by the
  // thread that made it); clear(), whoever calls it, any to none.
  enum class Report : unsigned char {
    none,     // nothing to report: the table is open, or closed with no report under way
    pending,  // a failure closed the table; no thread has taken its report yet: requests
              // wait
    taken,    // reporter_ reports it: its requests fail at once, the others' wait
  };
  // The report on the thread that reports it, from the construction, which takes the
  // report over (a pending or taken one; two threads may find one failure at once, and
  // the one that closed the table need not be the one that reports), to the destruction,
  // which ends it with clear(true): the waiting requests fail.
  class Reporting {
   public:
    explicit Reporting(Shared_Responses& table) noexcept;
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
    ~Reporting();
    // The text to report: the table's failure text, else `fallback`.
    std::string const& text(std::string const& fallback) const;

   private:
    Shared_Responses& table_;
    std::shared_ptr<const std::string> why_;
  };
  Report report() const;
  // Requests that wait for the report to end (a look for tests and diagnostics).
  std::size_t waiting_for_report() const;

  std::map<unsigned long, Promise> responses;
  unsigned long next_id = 0;
  bool closed = false;
  mutable std::mutex mutex;

 private:
  // The outstanding requests whose callers wait in a Waiter; under `mutex`, numbered with
  // those in `responses`.
  std::map<unsigned long, Waiter*> waiters_;
  // The requests whose callers gave up on them (abandon): what becomes of the reply, and the
  // reply once it came (run_late); under `mutex`.
  struct Late {
    Late_Reply handle;
    std::optional<JSON::Value> reply;
  };
  std::map<unsigned long, Late> late_;
  // Under `mutex`: why the table closed (null: "Connection closed."), what the peer said
  // beforehand, and the report (see Report).
  std::shared_ptr<const std::string> failure_;
  std::shared_ptr<const std::string> explained_;
  Report report_ = Report::none;
  std::thread::id reporter_;
  std::size_t waiting_for_report_ = 0;
  std::condition_variable reported_;  // signalled when report_ becomes none

  [[noreturn]] void refused(std::unique_lock<std::mutex>& lock);
};

template <class K, class V>
class Shared_Map {
 public:
  Shared_Map() = default;
  Shared_Map(const Shared_Map&) = delete;
  Shared_Map& operator=(const Shared_Map&) = delete;
  ~Shared_Map() {
    std::lock_guard lock(mutex);
    map.clear();
  }

  // The value under `key`, inserted value-initialised when missing. The mutex is released
  // before the caller uses the reference, which stays valid until the key is erased:
  // reading or assigning through it races with any other thread that does the same.
  V& operator[](K const& key) {
    std::lock_guard lock(mutex);
    return map[key];
  }

  // A copy of the value under `key` (a value-initialised V when there is none), taken
  // under the mutex; call a stored function through such a copy, never through the
  // reference of operator[], so that a concurrent replacement cannot destroy it mid-call.
  // Nothing is inserted.
  V get(K const& key) {
    std::lock_guard lock(mutex);
    const auto it = map.find(key);
    return it == map.end() ? V() : it->second;
  }

  // Stores `value` under `key` under the mutex; the value it replaces is destroyed after
  // the mutex is released. The writing half of get(): a stored function replaced this way
  // never changes under a reader.
  void set(K const& key, V value) {
    {
      std::lock_guard lock(mutex);
      std::swap(map[key], value);
    }
  }

  // Runs f(map) under the mutex and returns what it returns: for find-or-insert steps
  // that must not interleave with another thread's (for instance replacing an entry).
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex);
    return std::forward<F>(f)(map);
  }

  std::map<K, V> map;
  std::mutex mutex;
};

}  // namespace Remote
