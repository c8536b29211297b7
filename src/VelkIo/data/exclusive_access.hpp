// A value paired with the mutex that guards it.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace Trevix {

// Whoever touches value() holds mutex() for that time (lock() does both). The destructor
// waits for a current holder to finish before the value goes. Neither copied nor moved as a
// whole: move the value itself while holding the mutex.
template <class T>
class exclusive_access {
 public:
  // Access to the value for as long as this object lives.
  class Locked {
   public:
    explicit Locked(exclusive_access& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  exclusive_access() = default;
  template <class... Args>
    requires(sizeof...(Args) > 0 && std::is_constructible_v<T, Args...> &&
             !(sizeof...(Args) == 1 &&
               (std::is_same_v<std::remove_cvref_t<Args>, exclusive_access> && ...)))
  explicit exclusive_access(Args&&... args) : value_(std::forward<Args>(args)...) {}

  exclusive_access(const exclusive_access&) = delete;
  exclusive_access& operator=(const exclusive_access&) = delete;

  // A lock that cannot be taken here ends the process (the destructor is noexcept).
  ~exclusive_access() {
    mutex_.lock();
    mutex_.unlock();
  }

  std::mutex& mutex() const noexcept { return mutex_; }
  // The value itself; the caller holds mutex().
  T& value() noexcept { return value_; }
  const T& value() const noexcept { return value_; }
  Locked lock() { return Locked(*this); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace Trevix
