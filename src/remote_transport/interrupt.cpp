#include "remote_transport/interrupt.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace Remote {

namespace {
thread_local Call_Interrupt::Scope* installed_scope = nullptr;
thread_local Call_Interrupt::Late_Reply_Scope* installed_late_reply = nullptr;
}  // namespace

Call_Interrupt::Call_Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

Call_Interrupt::~Call_Interrupt() { ::close(fd_); }

void Call_Interrupt::interrupt() noexcept {
  std::lock_guard lock(mutex_);
  pending_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  if (waiter_) waiter_->interrupt();
}

bool Call_Interrupt::take() noexcept {
  // Asked on every turn of a waiting call's loop: without an interrupt, no lock. One that
  // comes after this look is taken on the next turn (it wakes the call again).
  if (!pending_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  if (!pending_.load(std::memory_order_relaxed)) return false;
  pending_.store(false, std::memory_order_relaxed);
  std::uint64_t count;
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
  if (waiter_) waiter_->clear_interrupt();
  return true;
}

// ---- scopes -----------------------------------------------------------------------------

Call_Interrupt::Scope::Scope(Call_Interrupt& token, std::function<bool()> abandon) noexcept
    : token_(token), abandon_(std::move(abandon)), outer_(installed_scope) {
  installed_scope = this;
}

Call_Interrupt::Scope::~Scope() { installed_scope = outer_; }

bool Call_Interrupt::Scope::abandons() { return token_.take() && abandon_ && abandon_(); }

Call_Interrupt::Late_Reply_Scope::Late_Reply_Scope(
    std::function<Shared_Responses::Late_Reply()> make) noexcept
    : make_(std::move(make)), outer_(installed_late_reply) {
  installed_late_reply = this;
}

Call_Interrupt::Late_Reply_Scope::~Late_Reply_Scope() { installed_late_reply = outer_; }

// ---- a waiting call ---------------------------------------------------------------------

Call_Interrupt::Watch::Watch(Shared_Responses::Waiter& waiter) noexcept
    : scope_(installed_scope) {
  if (!scope_) return;
  std::lock_guard lock(scope_->token_.mutex_);
  outer_ = std::exchange(scope_->token_.waiter_, &waiter);
}

Call_Interrupt::Watch::~Watch() {
  if (!scope_) return;
  // The waiter goes with the call: no interrupt may touch it from now on.
  std::lock_guard lock(scope_->token_.mutex_);
  scope_->token_.waiter_ = outer_;
}

bool Call_Interrupt::Watch::abandons() { return scope_ && scope_->abandons(); }

Shared_Responses::Late_Reply Call_Interrupt::Watch::late_reply() noexcept {
  if (!installed_late_reply || !installed_late_reply->make_) return {};
  try {
    return installed_late_reply->make_();
  } catch (...) {
    return {};  // the reply is dropped: the call is given up on all the same
  }
}

}  // namespace Remote
