#include "remote_transport/response.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <stdexcept>

#include "VelkIo/core/function.hpp"
#include "remote_transport/protocol.hpp"

namespace Remote {

const char* Connection_Ended::what() const noexcept {
  return why_ ? why_->c_str() : "Connection closed.";
}

const char* Connection_Ended::reason() const noexcept {
  return reason_ ? reason_->c_str() : "Connection closed.";
}

// ---- waiters ----------------------------------------------------------------------------

namespace {

// The kernel's wait on a word of this process: sleeps while *word == expected, at most
// `timeout` when one is given. Wakes early for any reason; the caller looks again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  // Only the address is handed over, never dereferenced: the waiter may have gone already.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace

namespace {

// What is left until `deadline`, as the kernel takes it; false when nothing is.
bool time_left(std::chrono::steady_clock::time_point deadline, timespec& left) {
  using namespace std::chrono;
  const auto rest = deadline - steady_clock::now();
  if (rest <= steady_clock::duration::zero()) return false;
  const auto s = duration_cast<seconds>(rest);
  left = timespec{static_cast<std::time_t>(s.count()),
                  static_cast<long>(duration_cast<nanoseconds>(rest - s).count())};
  return true;
}

}  // namespace

bool Shared_Responses::Waiter::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if (state == replied || state == expired) return true;
    // Says that it sleeps, so that the completing thread makes the call that wakes it
    // (and only then). A turn offered is dropped: this caller does not read; so is an
    // interrupt: this wait ends only with the reply.
    if ((state == waiting || state == offered || state == interrupted) &&
        !state_.compare_exchange_strong(state, sleeping, std::memory_order_acquire))
      continue;
    timespec left{};
    if (deadline && !time_left(*deadline, left)) return ready();
    futex_wait(state_, sleeping, deadline ? &left : nullptr);
  }
}

Shared_Responses::Waiter::Woken Shared_Responses::Waiter::wait_turn(
    std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
  for (;;) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if (state == replied || state == expired) return Woken::reply;
    if (state == offered || state == interrupted) {
      if (state_.compare_exchange_strong(state, waiting, std::memory_order_acquire))
        return state == offered ? Woken::turn : Woken::interrupt;
      continue;  // the reply came meanwhile
    }
    if (state == waiting &&
        !state_.compare_exchange_strong(state, sleeping, std::memory_order_acquire))
      continue;
    timespec left{};
    if (deadline && !time_left(*deadline, left)) return Woken::deadline;
    futex_wait(state_, sleeping, deadline ? &left : nullptr);
  }
}

void Shared_Responses::Waiter::wake_turn(std::uint32_t to) noexcept {
  std::uint32_t state = state_.load(std::memory_order_relaxed);
  while (state == waiting || state == sleeping)
    if (state_.compare_exchange_weak(state, to, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      if (state == sleeping) futex_wake_all(state_);
      return;
    }
}

void Shared_Responses::Waiter::offer() noexcept { wake_turn(offered); }

void Shared_Responses::Waiter::interrupt() noexcept { wake_turn(interrupted); }

void Shared_Responses::Waiter::clear_interrupt() noexcept {
  std::uint32_t state = interrupted;
  state_.compare_exchange_strong(state, waiting, std::memory_order_relaxed);
}

JSON::Value Shared_Responses::Waiter::take() {
  if (state_.load(std::memory_order_acquire) == expired) throw Connection_Ended(why_);
  return std::move(reply_);
}

void Shared_Responses::Waiter::complete(JSON::Value&& reply) {
  reply_ = std::move(reply);
  wake(replied);
}

void Shared_Responses::Waiter::expire(std::shared_ptr<const std::string> why) {
  why_ = std::move(why);
  wake(expired);
}

void Shared_Responses::Waiter::wake(std::uint32_t state) {
  // The exchange publishes the reply; from then on the waiter may be gone. One wake-up,
  // for a caller that sleeps, and the woken caller finds everything it needs in place.
  if (state_.exchange(state, std::memory_order_acq_rel) == sleeping) futex_wake_all(state_);
}

// ---- the table --------------------------------------------------------------------------

Shared_Responses::~Shared_Responses() { clear(true); }

unsigned long Shared_Responses::push(Promise promise) {
  std::unique_lock lock(mutex);
  if (closed) refused(lock);
  const unsigned long id = next_id;
  responses.emplace(id, std::move(promise));
  ++next_id;
  return id;
}

unsigned long Shared_Responses::push(Waiter& waiter) {
  std::unique_lock lock(mutex);
  if (closed) refused(lock);
  const unsigned long id = next_id;
  waiters_.emplace_hint(waiters_.end(), id, &waiter);
  ++next_id;
  return id;
}

Shared_Responses::Promise Shared_Responses::pop(JSON::Value const& id) {
  const auto number = to_id(id);
  if (!number) return nullptr;
  return pop(*number);
}

Shared_Responses::Promise Shared_Responses::pop(unsigned long id) {
  std::lock_guard lock(mutex);
  const auto it = responses.find(id);
  if (it == responses.end()) return nullptr;
  Promise promise = std::move(it->second);
  responses.erase(it);
  return promise;
}

bool Shared_Responses::complete(JSON::Value const& id, JSON::Value&& reply) {
  bool late = false;
  return complete(id, std::move(reply), late);
}

bool Shared_Responses::complete(JSON::Value const& id, JSON::Value&& reply, bool& late) {
  late = false;
  const auto number = to_id(id);
  if (!number) return false;
  Waiter* waiter = nullptr;
  Promise promise;
  {
    std::lock_guard lock(mutex);
    if (const auto it = waiters_.find(*number); it != waiters_.end()) {
      waiter = it->second;
      waiters_.erase(it);
    } else if (const auto it = responses.find(*number); it != responses.end()) {
      promise = std::move(it->second);
      responses.erase(it);
    } else if (const auto it = late_.find(*number); it != late_.end() && !it->second.reply) {
      // Kept for run_late, which its handler may need a thread of its own for.
      it->second.reply = std::move(reply);
      late = true;
      return true;
    } else {
      return false;
    }
  }
  // Out of the table, the entry belongs to this thread alone: its caller waits for it.
  if (waiter)
    waiter->complete(std::move(reply));
  else
    promise->set_value(std::move(reply));
  return true;
}

bool Shared_Responses::withdraw(unsigned long id) {
  std::lock_guard lock(mutex);
  return waiters_.erase(id) != 0;
}

bool Shared_Responses::abandon(unsigned long id, Late_Reply late) {
  std::lock_guard lock(mutex);
  const auto it = waiters_.find(id);
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  // A reply that nobody handles is dropped as it comes, as one that names no request.
  if (late) late_.emplace(id, Late{std::move(late), std::nullopt});
  return true;
}

void Shared_Responses::run_late(unsigned long id) noexcept {
  Late late;
  try {
    {
      std::lock_guard lock(mutex);
      const auto it = late_.find(id);
      if (it == late_.end() || !it->second.reply) return;
      late = std::move(it->second);
      late_.erase(it);
    }
  } catch (...) {
    return;
  }
  hand_late(late.handle, std::move(*late.reply));
}

void Shared_Responses::hand_late(const Late_Reply& late, JSON::Value reply) noexcept {
  try {
    if (late && !reply_failure(reply)) late(take_result(std::move(reply)));
  } catch (...) {
    // Dropped, as the reply of a call given up on without a handler is.
  }
}

std::size_t Shared_Responses::late_replies() const {
  std::lock_guard lock(mutex);
  return late_.size();
}

namespace {

// The text as shared by the exceptions that carry it; null without memory for it (they
// then say "Connection closed.").
std::shared_ptr<const std::string> shared_text(std::string const& text) noexcept {
  try {
    return std::make_shared<const std::string>(text);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void Shared_Responses::clear(bool closed_state) {
  // Destroyed once the mutex is free: a late reply's handler may hold what sends over the
  // connection as it goes.
  std::map<unsigned long, Late> late;
  std::lock_guard lock(mutex);
  late.swap(late_);
  closed = closed_state;
  if (report_ != Report::none) {
    // Those that wait for it see the outcome only once the lock is free: it is all there.
    report_ = Report::none;
    reporter_ = std::thread::id();
    reported_.notify_all();
  }
  const std::shared_ptr<const std::string> why = failure_;
  for (auto& [id, promise] : responses)
    promise->set_exception(std::make_exception_ptr(Connection_Ended(why)));
  responses.clear();
  for (auto& [id, waiter] : waiters_) waiter->expire(why);
  waiters_.clear();
  if (!closed) {
    failure_.reset();
    explained_.reset();
  }
}

void Shared_Responses::clear(bool closed_state, std::string const& why) {
  auto text = shared_text(why);
  {
    std::lock_guard lock(mutex);
    if (!closed) failure_ = explained_ ? explained_ : std::move(text);
  }
  clear(closed_state);
}

bool Shared_Responses::refuse(std::string const& why) {
  auto text = shared_text(why);
  std::lock_guard lock(mutex);
  if (closed) return false;
  closed = true;
  failure_ = explained_ ? explained_ : std::move(text);
  report_ = Report::pending;
  return true;
}

void Shared_Responses::explain(std::string const& why) {
  auto text = shared_text(why);
  std::lock_guard lock(mutex);
  if (!closed && !explained_) explained_ = std::move(text);
}

std::shared_ptr<const std::string> Shared_Responses::failure() {
  std::lock_guard lock(mutex);
  return failure_;
}

void Shared_Responses::throw_closed() {
  std::unique_lock lock(mutex);
  refused(lock);
}

void Shared_Responses::refused(std::unique_lock<std::mutex>& lock) {
  if (report_ == Report::none) throw Connection_Closed();
  // A failure is being reported: the request is one that it ends, and fails once the
  // report is over, as those that waited do. The reporting thread cannot wait for itself.
  if (report_ != Report::taken || reporter_ != std::this_thread::get_id()) {
    ++waiting_for_report_;
    reported_.wait(lock, [&] { return report_ == Report::none; });
    --waiting_for_report_;
  }
  throw Connection_Ended(failure_);
}

Shared_Responses::Report Shared_Responses::report() const {
  std::lock_guard lock(mutex);
  return report_;
}

std::size_t Shared_Responses::waiting_for_report() const {
  std::lock_guard lock(mutex);
  return waiting_for_report_;
}

// ---- the report -------------------------------------------------------------------------

Shared_Responses::Reporting::Reporting(Shared_Responses& table) noexcept : table_(table) {
  std::lock_guard lock(table_.mutex);
  why_ = table_.failure_;
  if (table_.report_ == Report::none) return;  // a close ended it already
  table_.report_ = Report::taken;
  table_.reporter_ = std::this_thread::get_id();
}

Shared_Responses::Reporting::~Reporting() {
  try {
    table_.clear(true);
  } catch (...) {
    // However the report went, it is over.
  }
}

std::string const& Shared_Responses::Reporting::text(std::string const& fallback) const {
  return why_ ? *why_ : fallback;
}

}  // namespace Remote
