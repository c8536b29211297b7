#include "VelkIo/data/arrays/stack.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/test_thread.hpp"

namespace {

using test_support::error_of;
using Velk::Ignore_Result;
using Velk::arrays::Slice;
using Velk::arrays::StackImp;
using Velk::arrays::StackInterface;
using Velk::callback::Token;

TEST(Stack, SamplesAreOneZeroedBuffer) {
  StackImp stack(4, {3, 2});
  ASSERT_NE(stack.get_data_ptr(), nullptr);
  EXPECT_EQ(stack.data()->size(), 12u);
  const auto* bytes = static_cast<const std::uint8_t*>(stack.get_data_ptr());
  EXPECT_TRUE(std::all_of(bytes, bytes + 12, [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(stack.is_shared());

  EXPECT_EQ(StackImp(4, {3, 0}).get_data_ptr(), nullptr);
  EXPECT_EQ(StackImp(3, {0}).get_data_ptr(), nullptr);  // unknown type, no elements
  EXPECT_EQ(StackImp(4, {}).get_data_ptr(), nullptr);
}

TEST(Stack, RefusedConstruction) {
  const std::size_t big = std::size_t(1) << 62;
  struct Case {
    std::function<void()> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {[] { StackImp(3, {2}); }, "Unknown type of elements."},
      {[&] { StackImp(128, {big, 2}); }, "Invalid stack size: Larger than the addressable memory."},
      // More bytes than a process may address: refused before any allocation.
      {[&] { StackImp(1, {big, 2}); }, "Invalid stack size: Larger than the addressable memory."},
      {[] { StackImp(4, {3}, nullptr); }, "Cannot create stack: No sample array given."},
      {[] { StackImp(4, {3}, std::make_shared<Velk::Array>(5)); },
       "Cannot create stack: The sample array is smaller than the stack."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.make), c.error);
}

TEST(Stack, AdoptsAnArrayAsItIs) {
  auto array = std::make_shared<Velk::Array>(8);
  array->data()[0] = 42;
  StackImp stack(1, {2, 3}, array);
  EXPECT_EQ(stack.get_data_ptr(), array->data());
  EXPECT_EQ(stack.data(), array);
  EXPECT_EQ(static_cast<const std::uint8_t*>(stack.get_data_ptr())[0], 42);
}

TEST(Stack, ShareMovesTheSamplesOnce) {
  auto stack = std::make_unique<StackImp>(8, std::vector<std::size_t>{5});
  static_cast<std::int16_t*>(stack->get_data_ptr())[4] = -7;
  const std::string name = stack->share();
  EXPECT_TRUE(stack->is_shared());
  EXPECT_EQ(std::string(stack->share()), name);
  EXPECT_EQ(static_cast<const std::int16_t*>(stack->get_data_ptr())[4], -7);

  Velk::Array peer(name);
  EXPECT_EQ(reinterpret_cast<const std::int16_t*>(peer.data())[4], -7);
  // The samples outlive the stack while someone holds its array.
  auto kept = stack->data();
  stack.reset();
  EXPECT_EQ(reinterpret_cast<const std::int16_t*>(kept->data())[4], -7);
}

TEST(Stack, MetadataChangesReachTheInfoSubscribers) {
  StackImp stack(1, {4});
  std::vector<std::pair<StackInterface*, unsigned int>> seen;
  Token token;
  stack.connect_info_changed_cb(
      [&](StackInterface* s, unsigned int bits) {
        seen.emplace_back(s, bits);
        return Ignore_Result{};
      },
      token);
  stack.set_name("n");
  stack.set_name("n");
  stack.set_col_positions(0, {1, 2, 3, 4});
  stack.beg_defer_info_update_signals();
  stack.set_label(0, "X");
  stack.set_description("d");
  stack.end_defer_info_update_signals(false);
  stack.signal_info_changed(0x8);
  const std::vector<std::pair<StackInterface*, unsigned int>> expected = {
      {&stack, 0x10}, {&stack, 0x1}, {&stack, 0x22}, {&stack, 0x8}};
  EXPECT_EQ(seen, expected);

  // A copy is made with the setters, but its subscribers are its own.
  StackImp copy(stack, 0);
  EXPECT_EQ(copy.name(), "n");
  EXPECT_EQ(seen.size(), 4u);
}

// One data-changed subscriber whose behaviour the test picks; it counts its calls and
// holds a sentinel, so the test sees when the signal has dropped it.
struct Subscriber {
  enum class Mode { Count, Expire, Fail };
  Mode mode = Mode::Count;
  int calls = 0;
  std::shared_ptr<int> sentinel = std::make_shared<int>(0);

  StackInterface::DataChangedCallback callback() {
    return [this, hold = sentinel](StackInterface*, const Slice&) {
      ++calls;
      if (mode == Mode::Expire) throw Velk::CallableExpired();
      if (mode == Mode::Fail) throw std::logic_error("subscriber failed");
      return Ignore_Result{};
    };
  }
  // True once the signal no longer holds the callable.
  bool dropped() const { return sentinel.use_count() == 1; }
};

TEST(StackSignals, SubscriptionsEndWithTheirTokens) {
  StackImp stack(1, {4});
  Subscriber kept, dropped, never;
  Token kept_token;
  auto dropped_token = std::make_unique<Token>();
  stack.connect_data_changed_cb(kept.callback(), kept_token);
  stack.connect_data_changed_cb(dropped.callback(), *dropped_token);
  stack.connect_data_changed_cb(never.callback(), Token());

  stack.signal_data_changed(Slice::whole(1));
  EXPECT_EQ(kept.calls, 1);
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_EQ(never.calls, 0);
  EXPECT_TRUE(never.dropped());

  Token copy = *dropped_token;
  dropped_token.reset();
  stack.signal_data_changed(Slice::whole(1));
  EXPECT_EQ(dropped.calls, 2);  // a copy of the token keeps it
  EXPECT_FALSE(dropped.dropped());
  copy = Token();
  EXPECT_FALSE(dropped.dropped());  // removed lazily, by the next emission
  stack.signal_data_changed(Slice::whole(1));
  EXPECT_EQ(dropped.calls, 2);
  EXPECT_TRUE(dropped.dropped());
  EXPECT_EQ(kept.calls, 3);
}

TEST(StackSignals, ExpiredAndFailingSubscribers) {
  StackImp stack(1, {4});
  Subscriber first, expiring, failing, last;
  Token token;
  for (Subscriber* s : {&first, &expiring, &failing, &last})
    stack.connect_data_changed_cb(s->callback(), token);
  expiring.mode = Subscriber::Mode::Expire;
  failing.mode = Subscriber::Mode::Fail;

  EXPECT_EQ(error_of([&] { stack.signal_data_changed(Slice::whole(1)); }), "subscriber failed");
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(expiring.calls, 1);
  EXPECT_EQ(last.calls, 0);  // the failure ended the emission
  EXPECT_FALSE(expiring.dropped());  // nothing is removed by a failed emission

  failing.mode = Subscriber::Mode::Count;
  stack.signal_data_changed(Slice::whole(1));
  EXPECT_EQ(expiring.calls, 2);
  EXPECT_TRUE(expiring.dropped());
  EXPECT_EQ(last.calls, 1);
  stack.signal_data_changed(Slice::whole(1));
  EXPECT_EQ(expiring.calls, 2);
  EXPECT_EQ(first.calls, 3);
}

TEST(StackSignals, EmptyCallableFailsEveryEmissionWhileItsTokenLives) {
  StackImp stack(1, {4});
  auto token = std::make_unique<Token>();
  stack.connect_info_changed_cb(nullptr, *token);
  EXPECT_THROW(stack.set_name("a"), std::bad_function_call);
  EXPECT_THROW(stack.signal_info_changed(1), std::bad_function_call);
  token.reset();
  stack.signal_info_changed(1);
}

TEST(StackSignals, OrderPayloadAndConnectionsDuringAnEmission) {
  StackImp stack(1, {4, 4});
  std::vector<std::string> calls;
  Token token;
  const Slice slice{{1, 3, 1}, {}};
  stack.connect_data_changed_cb(
      [&](StackInterface* s, const Slice& got) {
        EXPECT_EQ(s, &stack);
        EXPECT_EQ(got, slice);
        calls.push_back("first");
        // Connected during the emission: called only by later ones.
        stack.connect_data_changed_cb(
            [&](StackInterface*, const Slice&) {
              calls.push_back("late");
              return Ignore_Result{};
            },
            token);
        return Ignore_Result{};
      },
      token);
  stack.connect_data_changed_cb(
      [&](StackInterface*, const Slice&) {
        calls.push_back("second");
        return Ignore_Result{};
      },
      token);
  stack.signal_data_changed(slice);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  calls.clear();
  stack.signal_data_changed(slice);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "late"}));
}

TEST(StackSignals, ThreadsEmitConnectAndDropTokensAtOnce) {
  StackImp stack(1, {4});
  Token kept;
  constexpr int emitters = 3, emissions = 300;
  std::atomic<int> kept_calls{0};
  // How many subscriptions the churn below may have made: one for each call of the kept
  // subscriber.
  std::atomic<int> allowed{0};
  stack.connect_data_changed_cb(
      [&](StackInterface*, const Slice&) {
        ++kept_calls;
        ++allowed;
        allowed.notify_all();
        return Ignore_Result{};
      },
      kept);
  std::vector<test_support::Thread> threads;
  for (int t = 0; t < emitters; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < emissions; ++i) stack.signal_data_changed(Slice::whole(1));
    });
  // Subscribers that come and go while the emitters run; some re-emit from their callback.
  // One comes for each emission at most, once that emission has reached the kept
  // subscriber: a loop that connects as fast as it can holds the signal's lock so often
  // that the emitters may wait on it for good, and the dead subscriptions that only an
  // emission removes then pile up until memory runs out.
  test_support::Thread churn([&] {
    std::vector<Token> tokens;
    for (int i = 0; i < emitters * emissions; ++i) {
      for (int seen = allowed; seen < i; seen = allowed) allowed.wait(seen);
      tokens.emplace_back();
      stack.connect_data_changed_cb(
          [&stack](StackInterface*, const Slice&) {
            stack.signal_info_changed(1);
            return Ignore_Result{};
          },
          tokens.back());
      if (tokens.size() > 8) tokens.erase(tokens.begin());
    }
  });
  for (auto& thread : threads) thread.join();
  allowed = emitters * emissions;  // whatever the emitters reached, the churn ends
  allowed.notify_all();
  churn.join();
  EXPECT_EQ(kept_calls, emitters * emissions);
}

TEST(Notifier, DeadSubscriptionsAreRemovedAfterTheEmission) {
  Velk::notify::detail::Notifier<Ignore_Result(int)> signal;
  int sum = 0;
  Token kept;
  signal.connect([&](int x) { sum += x; return Ignore_Result{}; }, kept);
  signal.connect([&](int x) { sum += 100 * x; return Ignore_Result{}; }, Token());
  signal.connect([](int) -> Ignore_Result { throw Velk::CallableExpired(); }, kept);
  EXPECT_EQ(signal.size(), 3u);
  signal(2);
  EXPECT_EQ(sum, 2);
  EXPECT_EQ(signal.size(), 1u);
}

}  // namespace
