// Change signals with subscriptions that end when their token goes.
//
// A subscriber connects a callable together with a `Velk::callback::Token`; the signal
// keeps only a weak reference to the token's value, so the subscription lives while some
// copy of the token lives. There is no disconnect: drop the token, or throw
// `Velk::CallableExpired` from the callable. Dead subscriptions are removed lazily, at the
// end of the next emission of that signal.
//
// Emission copies the subscription list under a shared lock and calls the copy without any
// lock held, so callbacks may connect, emit again or drop tokens; several threads may emit
// at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/core/function.hpp"
#include "VelkIo/data/utilities.hpp"

namespace Velk::callback {

// What a token shares among its copies; carries no data.
struct TokenValue {};

// A subscription stays alive while a copy of its token does. A default token has a fresh
// value of its own.
class Token {
 public:
  Token() : value_(std::make_shared<TokenValue>()) {}
  const std::shared_ptr<TokenValue>& value() const noexcept { return value_; }

 private:
  std::shared_ptr<TokenValue> value_;
};

// Recognises the weak token references among the values a subscription captured.
template <class T>
struct IsToken : std::false_type {};
template <>
struct IsToken<std::weak_ptr<TokenValue>> : std::true_type {};

// Locks every weak token reference: true when all of them are alive, together with the
// strong references, which the caller holds while it calls the subscriber.
template <class... Weak>
  requires(IsToken<Weak>::value && ...)
auto lock_and_hold(const Weak&... refs) {
  std::tuple<decltype(refs.lock())...> held(refs.lock()...);
  const bool alive = std::apply([](const auto&... p) { return (static_cast<bool>(p) && ...); }, held);
  return std::pair{alive, std::move(held)};
}

// Calls a subscriber: a callable that throws Velk::CallableExpired has declared itself
// dead (empty result); any other exception passes.
struct Dispatcher {
  template <class R, class F, class... Args>
  static std::optional<R> dispatch(F& callable, Args&&... args) {
    try {
      return std::optional<R>(std::invoke(callable, std::forward<Args>(args)...));
    } catch (const CallableExpired&) {
      return std::nullopt;
    }
  }
};

template <class Sig, class D = Dispatcher>
struct Generator;

template <class R, class... Args, class D>
struct Generator<R(Args...), D> {
  using function_type = std::function<std::optional<R>(Args...)>;

  // The subscription function: owns the callable and a weak reference to the token's
  // value; an empty result says the subscription has expired. An empty callable raises
  // std::bad_function_call when called.
  template <class Selector, class F>
  static function_type generate_imp(const Selector&, F&& callable,
                                    const std::shared_ptr<TokenValue>& token) {
    return [f = std::function<R(Args...)>(std::forward<F>(callable)),
            weak = std::weak_ptr<TokenValue>(token)](Args... args) -> std::optional<R> {
      auto [alive, held] = lock_and_hold(weak);
      if (!alive) return std::nullopt;
      return D::template dispatch<R>(f, std::forward<Args>(args)...);
    };
  }
};

}  // namespace Velk::callback

namespace Velk::notify {

// Every subscriber gets every emission (no selector keys).
template <class... Keys>
struct TransparentSelector {
  using key_type = std::tuple<Keys...>;
};

// Collects nothing.
template <class R>
struct DefaultAccumulator {
  template <class Optional>
  void operator()(Optional&&) const noexcept {}
};

template <class Selector, class Dispatcher, class Transparent, class Mutex>
struct Policy {
  using selector = Selector;
  using dispatcher = Dispatcher;
  using mutex = Mutex;
};

using StackPolicy =
    Policy<TransparentSelector<>, callback::Dispatcher, std::true_type, std::shared_mutex>;

namespace detail {

template <class Sig, class P = StackPolicy>
class Notifier;

template <class R, class... Args, class P>
class Notifier<R(Args...), P> {
 public:
  using key_type = typename P::selector::key_type;
  using function_type = typename callback::Generator<R(Args...), typename P::dispatcher>::function_type;
  using Subscription = std::pair<key_type, function_type>;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Adds a subscription; it is called by emissions that begin after this returns.
  template <class F>
  void connect(F&& callable, const callback::Token& token) {
    auto subscription = std::make_shared<Subscription>(
        key_type{}, callback::Generator<R(Args...), typename P::dispatcher>::generate_imp(
                        key_type{}, std::forward<F>(callable), token.value()));
    std::unique_lock lock(mutex_);
    subscriptions_.push_back(std::move(subscription));
  }

  // Calls every subscription in connection order. An exception from a subscriber ends the
  // emission at once and reaches the caller; dead subscriptions found so far stay until a
  // later emission.
  template <class Accumulator = DefaultAccumulator<R>>
  void operator()(Args... args) {
    std::vector<std::shared_ptr<Subscription>> copy;
    {
      std::shared_lock lock(mutex_);
      copy = subscriptions_;
    }
    // Held as strong references, so that an entry removed and freed by another emission
    // meanwhile cannot be confused with a new one at the same address.
    std::set<std::shared_ptr<Subscription>> dead;
    Accumulator accumulate;
    for (const auto& subscription : copy) {
      auto result = subscription->second(args...);
      if (!result)
        dead.insert(subscription);
      else
        accumulate(std::move(result));
    }
    copy.clear();
    if (dead.empty()) return;
    std::unique_lock lock(mutex_);
    qb::utility::erase_if(subscriptions_, [&](const std::shared_ptr<Subscription>& s) {
      return dead.count(s) != 0;
    });
  }

  // The number of subscriptions, dead ones not yet removed included.
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return subscriptions_.size();
  }

 private:
  mutable typename P::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace detail

}  // namespace Velk::notify
