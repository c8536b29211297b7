#include "remote_transport/response.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VelkIo/core/function.hpp"
#include "support/error_text.hpp"

namespace {

using test_support::error_of;
using test_support::expired_text;
using Promise = Remote::Shared_Responses::Promise;

Promise new_promise() { return std::make_shared<std::promise<JSON::Value>>(); }

// On a thread of its own: whether `wait` ends with Velk::CallableExpired.
template <class F>
std::future<bool> expires(F wait) {
  return std::async(std::launch::async, [wait = std::move(wait)]() mutable {
    try {
      wait();
    } catch (const Velk::CallableExpired&) {
      return true;
    }
    return false;
  });
}

TEST(Shared_Responses, NumbersRequestsAndFindsThemByAnyNumberKind) {
  Remote::Shared_Responses table;
  std::vector<Promise> promises;
  for (unsigned long i = 0; i < 8; ++i) {
    promises.push_back(new_promise());
    EXPECT_EQ(table.push(promises.back()), i);
  }
  for (const JSON::Value& miss :
       {JSON::Value(-7), JSON::Value(7.5), JSON::Value("7"), JSON::Value()})
    EXPECT_EQ(table.pop(miss), nullptr);
  EXPECT_EQ(table.pop(JSON::Value(7)), promises[7]);
  EXPECT_EQ(table.pop(JSON::Value(7)), nullptr);  // taken once
  EXPECT_EQ(table.pop(JSON::Value(6.0)), promises[6]);
  EXPECT_EQ(table.pop(JSON::Value(5u)), promises[5]);
  EXPECT_EQ(table.pop(4ul), promises[4]);
  // Ids are never reused.
  EXPECT_EQ(table.push(new_promise()), 8u);
}

TEST(Shared_Responses, ClearWakesEveryWaiterAndClosesTheTable) {
  Remote::Shared_Responses table;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    auto promise = new_promise();
    table.push(promise);
    waiters.push_back(expires([future = promise->get_future()]() mutable { future.get(); }));
  }
  table.clear(true);
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_EQ(error_of([&] { table.push(new_promise()); }), "Connection closed.");
  EXPECT_EQ(table.pop(JSON::Value(0)), nullptr);
  EXPECT_TRUE(table.responses.empty());
}

TEST(Shared_Responses, DestructionFailsWhatStillWaits) {
  auto promise = new_promise();
  auto future = promise->get_future();
  {
    Remote::Shared_Responses table;
    table.push(std::move(promise));
  }
  EXPECT_THROW(future.get(), Velk::CallableExpired);
}

TEST(Shared_Responses, WaitersShareTheNumberingAndGetTheirReplyOnce) {
  using Waiter = Remote::Shared_Responses::Waiter;
  Remote::Shared_Responses table;
  auto promise = new_promise();
  Waiter first, second, late;
  EXPECT_EQ(table.push(first), 0u);
  EXPECT_EQ(table.push(promise), 1u);
  EXPECT_EQ(table.push(second), 2u);
  EXPECT_EQ(table.push(late), 3u);

  // A reply reaches a caller waiting on another thread, named by any number kind.
  auto woken = std::async(std::launch::async, [&] {
    first.wait();
    return first.take();
  });
  EXPECT_FALSE(table.complete(JSON::Value("0"), JSON::Value(1)));
  EXPECT_TRUE(table.complete(JSON::Value(0.0), JSON::Value("first")));
  EXPECT_EQ(woken.get(), JSON::Value("first"));
  EXPECT_FALSE(table.complete(JSON::Value(0), JSON::Value(2)));  // taken once
  // A promise entry is completed the same way.
  EXPECT_TRUE(table.complete(JSON::Value(1u), JSON::Value("promised")));
  EXPECT_EQ(promise->get_future().get(), JSON::Value("promised"));

  // A time-out withdraws the entry; a reply after that is dropped.
  EXPECT_FALSE(second.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_TRUE(table.withdraw(2));
  EXPECT_FALSE(table.complete(JSON::Value(2), JSON::Value(3)));
  // A reply that came before the withdrawal wins: the caller takes it.
  EXPECT_TRUE(table.complete(JSON::Value(3), JSON::Value("raced")));
  EXPECT_FALSE(table.withdraw(3));
  EXPECT_TRUE(late.wait(std::chrono::steady_clock::now()));
  EXPECT_EQ(late.take(), JSON::Value("raced"));

  // Clearing wakes a waiting caller with Velk::CallableExpired and closes the table.
  Waiter cleared;
  table.push(cleared);
  auto expired = expires([&] {
    cleared.wait();
    cleared.take();
  });
  table.clear(true);
  EXPECT_TRUE(expired.get());
  Waiter refused;
  EXPECT_EQ(error_of([&] { table.push(refused); }), "Connection closed.");
}


// What closes a table is what its waiting requests fail with, as Velk::CallableExpired (so
// std::bad_function_call): the first failure given, or what the peer said beforehand;
// without one (a local close) "Connection closed.".
TEST(Shared_Responses, WaitingRequestsFailWithWhatClosedTheTable) {
  using Table = Remote::Shared_Responses;
  const struct {
    const char* name;
    std::function<void(Table&)> close;
    const char* failure;
  } cases[] = {
      {"local close", [](Table& t) { t.clear(true); }, "Connection closed."},
      {"failure", [](Table& t) { t.clear(true, "End of file"); }, "End of file"},
      {"reported failure",
       [](Table& t) {
         EXPECT_TRUE(t.refuse("Connection reset by peer"));
         EXPECT_FALSE(t.refuse("End of file"));  // the first holds
         t.clear(true, "Broken pipe");
       },
       "Connection reset by peer"},
      {"explained",
       [](Table& t) {
         t.explain("Too many connections.");
         t.explain("Later.");
         t.clear(true, "End of file");
       },
       "Too many connections."},
      {"explained, closed locally",
       [](Table& t) {
         t.explain("Too many connections.");
         t.clear(true);
       },
       "Connection closed."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Table table;
    auto promise = new_promise();
    auto future = promise->get_future();
    Table::Waiter waiter;
    table.push(promise);
    table.push(waiter);
    k.close(table);
    EXPECT_EQ(expired_text([&] { future.get(); }), k.failure);
    EXPECT_TRUE(waiter.wait(std::chrono::steady_clock::now()));
    EXPECT_EQ(expired_text([&] { waiter.take(); }), k.failure);
    EXPECT_THROW(waiter.take(), std::bad_function_call);
    EXPECT_EQ(error_of([&] { table.push(new_promise()); }), "Connection closed.");
  }
}

// While a failure is reported (from refuse(why) to clear), a request made on another
// thread is one that the failure ends: it waits until the report is over, then fails with
// the failure's text. On the reporting thread (the last that took the report over) it
// fails at once. After the report, requests are refused as on any closed table.
TEST(Shared_Responses, ARequestMadeDuringAReportFailsOnceItIsOver) {
  Remote::Shared_Responses table;
  ASSERT_TRUE(table.refuse("End of file"));
  table.take_report();
  EXPECT_EQ(expired_text([&] { table.push(new_promise()); }), "End of file");
  EXPECT_EQ(expired_text([&] { table.throw_closed(); }), "End of file");
  auto taken = std::async(std::launch::async, [&] {
    table.take_report();
    return expired_text([&] { table.push(new_promise()); });
  });
  EXPECT_EQ(taken.get(), "End of file");
  // This thread no longer reports: its request waits for the report like any other's.
  std::atomic<bool> reported{false};
  auto reporter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reported = true;
    table.clear(true);
  });
  Remote::Shared_Responses::Waiter waiter;
  EXPECT_EQ(expired_text([&] { table.push(waiter); }), "End of file");
  EXPECT_TRUE(reported);
  reporter.get();
  EXPECT_EQ(error_of([&] { table.push(new_promise()); }), "Connection closed.");
  EXPECT_EQ(error_of([&] { table.throw_closed(); }), "Connection closed.");
}

TEST(Shared_Map, IndexInsertsGetCopiesWithoutInserting) {
  Remote::Shared_Map<unsigned long, std::function<int()>> map;
  EXPECT_FALSE(map.get(1));
  EXPECT_TRUE(map.map.empty());
  EXPECT_FALSE(map[1]);
  EXPECT_EQ(map.map.size(), 1u);
  map.set(1, [] { return 5; });
  auto copy = map.get(1);
  map.set(1, nullptr);  // replacing the entry leaves the copy intact
  EXPECT_EQ(copy(), 5);
  EXPECT_FALSE(map.get(1));
  EXPECT_EQ(map.locked([](auto& m) { return m.count(1); }), 1u);
}

}  // namespace
