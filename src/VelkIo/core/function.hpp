// Callback objects that cross library boundaries.
//
// A callback is a heap object shared by std::shared_ptr (`Velk::Shared_Slot<Sig>`), so
// that its owner and the places that call it may live in different libraries and a
// caller may keep only a weak reference. `Velk::Abstract_Function` is the common root of
// every signature, so callbacks of different signatures can be kept side by side.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace Velk {

// The result type of callbacks whose result nobody reads (notifications).
struct Ignore_Result {};

class Abstract_Function {
 public:
  virtual ~Abstract_Function();
};

template <class Sig>
class Function;

// The signature Sig of Function<Sig>, for code that holds the function type only.
template <class F>
struct Function_Signature;
template <class Sig>
struct Function_Signature<Function<Sig>> {
  using type = Sig;
};

template <class R, class... Args>
class Function<R(Args...)> : public Abstract_Function {
 public:
  using result_type = R;
  using function_type = std::function<R(Args...)>;

  function_type fn;

  // An empty callback; calling it throws std::bad_function_call. Classes that replace
  // the call operator start from here.
  Function() = default;

  // Wraps any callable of the signature. For a notification signature (result
  // Ignore_Result) a callable that returns nothing is accepted as well.
  template <class F>
    requires(!std::derived_from<std::remove_cvref_t<F>, Abstract_Function> &&
             (std::is_invocable_r_v<R, F&, Args...> ||
              (std::is_same_v<R, Ignore_Result> && std::is_invocable_v<F&, Args...>)))
  explicit Function(F&& callable) : fn(wrap(std::forward<F>(callable))) {}

  virtual R operator()(Args... args) const { return fn(std::forward<Args>(args)...); }

 private:
  template <class F>
  static function_type wrap(F&& callable) {
    if constexpr (std::is_invocable_r_v<R, F&, Args...>) {
      return function_type(std::forward<F>(callable));
    } else {
      return [f = std::forward<F>(callable)](Args... args) mutable -> R {
        std::invoke(f, std::forward<Args>(args)...);
        return R{};
      };
    }
  }
};

template <class Sig>
using Shared_Slot = std::shared_ptr<Function<Sig>>;

// Thrown when a callback can no longer reach its target. A handler for
// std::bad_function_call catches it too.
class CallableExpired : public std::bad_function_call {
 public:
  CallableExpired() = default;
  ~CallableExpired() override;
};

}  // namespace Velk
