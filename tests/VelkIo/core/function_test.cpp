/*
 * Checks the callable wrapper Velk::Function and the shared slots built on it. The early tests
 * call wrappers around different targets and look at results, side effects and copy counts. The
 * later ones hold wrappers in shared pointers, as slots, where calls go through a virtual operator
 * and different signatures share the root Velk::Abstract_Function.
 */
#include "VelkIo/core/function.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts the copies made of it on the way to the target.
struct Counted {
  int* copies;
  explicit Counted(int* c) : copies(c) {}
  // Only copying raises the counter, which the copies share through the pointer; a move leaves it
  // alone, so moves inside the wrapper stay out of the count.
  Counted(const Counted& o) : copies(o.copies) { ++*copies; }
  Counted(Counted&& o) noexcept : copies(o.copies) {}
  Counted& operator=(const Counted&) = default;
};

int twice(int x) { return 2 * x; }

TEST(Function, EmptyCallbackThrowsBadFunctionCall) {
  Velk::Function<void()> empty;
  EXPECT_THROW(empty(), std::bad_function_call);
  // Wrapping an empty std::function must still end in the same exception when called.
  Velk::Function<int(int)> from_empty_function{std::function<int(int)>()};
  EXPECT_THROW(from_empty_function(1), std::bad_function_call);
}

TEST(Function, WrapsAnyCallable) {
  Velk::Function<int(int)> from_pointer(&twice);
  EXPECT_EQ(from_pointer(4), 8);

  int calls = 0;
  Velk::Function<int(int)> from_lambda([&calls](int x) { ++calls; return x + 1; });
  EXPECT_EQ(from_lambda(1), 2);
  EXPECT_EQ(calls, 1);

  Velk::Function<std::string(const std::string&)> from_std_function(
      std::function<std::string(const std::string&)>([](const std::string& s) { return s + "!"; }));
  EXPECT_EQ(from_std_function("hi"), "hi!");

  // A stateful (mutable) callable keeps its state between calls.
  Velk::Function<int()> counter([n = 0]() mutable { return ++n; });
  // The first call takes n from 0 to 1, so the next must return 2. A wrapper that called a fresh
  // copy each time would return 1 again.
  counter();
  EXPECT_EQ(counter(), 2);

  // Reference parameters reach the caller's object.
  Velk::Function<void(std::vector<int>&)> append([](std::vector<int>& v) { v.push_back(3); });
  std::vector<int> v;
  append(v);
  EXPECT_EQ(v, std::vector<int>{3});
}

TEST(Function, NotificationSignatureAcceptsCallablesReturningNothing) {
  int seen = 0;
  // The lambda returns void although the signature promises an Ignore_Result, so the wrapper has
  // to supply the value itself.
  auto slot = std::make_shared<Velk::Function<Velk::Ignore_Result(int)>>([&seen](int x) { seen = x; });
  Velk::Ignore_Result r = (*slot)(7);
  (void)r;
  EXPECT_EQ(seen, 7);

  Velk::Function<Velk::Ignore_Result()> explicit_result([] { return Velk::Ignore_Result{}; });
  explicit_result();
}

TEST(Function, ArgumentsByValueAreCopiedOnceIntoTheCall) {
  int copies = 0;
  Velk::Function<void(Counted)> f([](Counted) {});
  Counted c(&copies);
  f(c);
  // Passing the lvalue c costs the one copy into the parameter; every further step to the lambda
  // has to move.
  EXPECT_EQ(copies, 1);
}

// Slots that replace the call operator start from an empty base and are called through it.
struct Doubling : Velk::Function<int(int)> {
  // The base has no target here, so a call that bypassed this override would throw
  // std::bad_function_call.
  int operator()(int x) const override { return 2 * x; }
};

TEST(Function, DerivedCallOperatorIsCalledThroughTheBase) {
  Velk::Shared_Slot<int(int)> slot = std::make_shared<Doubling>();
  EXPECT_EQ((*slot)(21), 42);
}

TEST(Function, WeakReferencesExpireWithTheLastOwner) {
  std::weak_ptr<Velk::Abstract_Function> weak_void, weak_query;
  {
    Velk::Shared_Slot<void()> a = std::make_shared<Velk::Function<void()>>([] {});
    Velk::Shared_Slot<std::string(int)> b =
        std::make_shared<Velk::Function<std::string(int)>>([](int) { return std::string(); });
    weak_void = a;
    weak_query = b;
    // The vector adds a second owner to each slot. It dies with a and b at the end of the block,
    // which is why both weak references must be expired afterwards.
    std::vector<std::shared_ptr<Velk::Abstract_Function>> side_by_side{a, b};
    EXPECT_FALSE(weak_void.expired());
    // The root finds the signature back.
    EXPECT_NE(std::dynamic_pointer_cast<Velk::Function<std::string(int)>>(side_by_side[1]), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Velk::Function<std::string(int)>>(side_by_side[0]), nullptr);
  }
  EXPECT_TRUE(weak_void.expired());
  EXPECT_TRUE(weak_query.expired());
}

TEST(Function, CallableExpiredIsABadFunctionCall) {
  const std::string base_text = std::bad_function_call().what();
  try {
    throw Velk::CallableExpired();
  } catch (const std::bad_function_call& e) {
    EXPECT_EQ(std::string(e.what()), base_text);
  }
  EXPECT_THROW(throw Velk::CallableExpired(), std::exception);
}

}  // namespace
