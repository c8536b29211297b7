#include "remote_transport/response.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/json.hpp"
#include "remote_transport/protocol.hpp"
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

// What a new request meets: "filed", "Connection closed." (refused at once), or
// "ended: {text}" (the failure's Connection_Ended).
std::string met(Remote::Shared_Responses& table) {
  try {
    table.push(new_promise());
    return "filed";
  } catch (const Remote::Connection_Ended& e) {
    return std::string("ended: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The report of a failure, state by state: what a request meets on the thread that reports
// (it fails at once: it cannot wait for itself) and on another thread (it waits for the end
// of the report, then fails with the failure's text), and how the report ends.
TEST(Shared_Responses, ReportStates) {
  using Table = Remote::Shared_Responses;
  using Report = Table::Report;
  const std::string closed = "Connection closed.";
  const struct {
    const char* name;
    std::function<void(Table&)> before;  // on this thread
    bool report_here;                    // then this thread takes the report
    std::function<void(Table&)> after;   // with the report taken
    Report state;
    std::string here;       // what a request meets on this thread ("" when it would wait)
    std::string elsewhere;  // on another thread
    bool waits;             // the other thread's request waits for the end of the report
  } cases[] = {
      {"open", nullptr, false, nullptr, Report::none, "filed", "filed", false},
      {"refused for a failure, report pending", [](Table& t) { EXPECT_TRUE(t.refuse("End of file")); },
       false, nullptr, Report::pending, "", "ended: End of file", true},
      {"reported here", [](Table& t) { t.refuse("End of file"); }, true, nullptr, Report::taken,
       "ended: End of file", "ended: End of file", true},
      {"a second failure: the first one is reported",
       [](Table& t) {
         t.refuse("End of file");
         EXPECT_FALSE(t.refuse("Broken pipe"));
       },
       true, nullptr, Report::taken, "ended: End of file", "ended: End of file", true},
      {"explained before the failure",
       [](Table& t) {
         t.explain("Too many connections.");
         t.refuse("End of file");
       },
       true, nullptr, Report::taken, "ended: Too many connections.",
       "ended: Too many connections.", true},
      {"taken over after another thread refused",
       [](Table& t) {
         std::async(std::launch::async, [&] { t.refuse("Connection reset by peer"); }).get();
       },
       true, nullptr, Report::taken, "ended: Connection reset by peer",
       "ended: Connection reset by peer", true},
      {"closed locally during the report", [](Table& t) { t.refuse("End of file"); }, true,
       [](Table& t) { t.clear(true); }, Report::none, closed, closed, false},
      {"closed locally before the report is taken",
       [](Table& t) {
         t.refuse("End of file");
         t.clear(true);
       },
       true, nullptr, Report::none, closed, closed, false},
      {"report over",
       [](Table& t) {
         t.refuse("End of file");
         const Table::Reporting reporting(t);
       },
       false, nullptr, Report::none, closed, closed, false},
      {"closed locally", [](Table& t) { t.clear(true); }, false, nullptr, Report::none, closed,
       closed, false},
      {"closed for a failure without a report",
       [](Table& t) {
         t.clear(true, "End of file");
         EXPECT_FALSE(t.refuse("Broken pipe"));
       },
       false, nullptr, Report::none, closed, closed, false},
      {"reopened",
       [](Table& t) {
         t.refuse("End of file");
         t.clear(false);
       },
       false, nullptr, Report::none, "filed", "filed", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Table table;
    if (k.before) k.before(table);
    std::optional<Table::Reporting> reporting;
    if (k.report_here) reporting.emplace(table);
    if (k.after) k.after(table);
    EXPECT_EQ(table.report(), k.state);
    if (!k.here.empty()) {
      EXPECT_EQ(met(table), k.here);
    }
    auto other = std::async(std::launch::async, [&] { return met(table); });
    if (k.waits) {
      // It waits for the report (and for nothing else): only its end lets it go on.
      while (table.waiting_for_report() == 0 &&
             other.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
      ASSERT_EQ(table.waiting_for_report(), 1u) << "did not wait: " << other.get();
      if (reporting)
        reporting.reset();
      else
        table.clear(true);
    }
    EXPECT_EQ(other.get(), k.elsewhere);
    EXPECT_EQ(table.waiting_for_report(), 0u);
    reporting.reset();
    EXPECT_EQ(table.report(), Report::none);
    if (k.state != Report::none || k.here == closed) {
      EXPECT_EQ(met(table), closed);  // the report is over
    }
  }
}

// A waiter's interrupt: wait_turn wakes for it (once: the caller clears what it took), an
// offered turn is not overwritten by it, plain wait() sleeps on through it, and a reply
// wins over it.
TEST(Shared_Responses, AnInterruptWakesOnlyAWaitForTheReplyOrTurn) {
  using Waiter = Remote::Shared_Responses::Waiter;
  using Woken = Waiter::Woken;
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(1); };
  {
    Waiter waiter;
    auto woken = std::async(std::launch::async, [&] { return waiter.wait_turn(std::nullopt); });
    waiter.interrupt();
    EXPECT_EQ(woken.get(), Woken::interrupt);
    EXPECT_EQ(waiter.wait_turn(soon()), Woken::deadline);  // taken once
    waiter.interrupt();
    waiter.clear_interrupt();
    EXPECT_EQ(waiter.wait_turn(soon()), Woken::deadline);
  }
  {
    Waiter waiter;
    waiter.offer();
    waiter.interrupt();
    EXPECT_EQ(waiter.wait_turn(std::nullopt), Woken::turn);
  }
  {
    Remote::Shared_Responses table;
    Waiter waiter;
    table.push(waiter);
    waiter.interrupt();
    EXPECT_FALSE(waiter.wait(soon()));
    auto replied = std::async(std::launch::async, [&] {
      waiter.wait();
      return waiter.take();
    });
    waiter.interrupt();
    EXPECT_TRUE(table.complete(JSON::Value(0), JSON::Value("reply")));
    EXPECT_EQ(replied.get(), JSON::Value("reply"));
    waiter.interrupt();
    EXPECT_EQ(waiter.wait_turn(std::nullopt), Woken::reply);
  }
}

// A request given up on (abandon) keeps its entry for the reply, which runs what was left
// for it (run_late) with the reply's "result", or is dropped when nothing was left. An error
// reply runs nothing; a second reply finds nothing; a reply that came before the caller
// gave up is the caller's; clearing the table destroys what waits, run or not.
TEST(Shared_Responses, TheReplyOfARequestGivenUpOnGoesToWhatWasLeftForIt) {
  using Table = Remote::Shared_Responses;
  Table table;
  Table::Waiter waiters[6];
  for (auto& w : waiters) table.push(w);
  std::vector<JSON::Value> ran;
  int alive = 0;  // handlers not destroyed yet
  const auto handler = [&] {
    struct Count {
      int& alive;
      explicit Count(int& counted) : alive(counted) { ++alive; }
      ~Count() { --alive; }
    };
    return Table::Late_Reply(
        [&ran, count = std::make_shared<Count>(alive)](JSON::Value result) { ran.push_back(result); });
  };
  const auto reply = [](int id, const char* body) {
    return JSON::parse(fmt::format(R"({{"id":{},{}}})", id, body));
  };
  bool late = false;

  EXPECT_TRUE(table.abandon(0, handler()));
  EXPECT_FALSE(table.withdraw(0));
  EXPECT_EQ(table.late_replies(), 1u);
  EXPECT_TRUE(table.complete(JSON::Value(0), reply(0, R"("result":"zero")"), late));
  EXPECT_TRUE(late);
  EXPECT_FALSE(table.complete(JSON::Value(0), reply(0, R"("result":"again")"), late));
  EXPECT_EQ(ran, std::vector<JSON::Value>{});
  table.run_late(0);
  EXPECT_EQ(ran, std::vector<JSON::Value>{JSON::Value("zero")});
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(table.late_replies(), 0u);
  table.run_late(0);  // nothing left
  EXPECT_EQ(ran.size(), 1u);

  EXPECT_TRUE(table.abandon(1, nullptr));
  EXPECT_EQ(table.late_replies(), 0u);
  EXPECT_FALSE(table.complete(JSON::Value(1), reply(1, R"("result":1)"), late));

  EXPECT_TRUE(table.complete(JSON::Value(2), reply(2, R"("result":2)"), late));
  EXPECT_FALSE(late);
  EXPECT_FALSE(table.abandon(2, handler()));
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(waiters[2].wait(std::chrono::steady_clock::now()));
  EXPECT_EQ(Remote::take_result(waiters[2].take()), JSON::Value(2));

  EXPECT_TRUE(table.abandon(3, handler()));
  EXPECT_TRUE(table.complete(JSON::Value(3), reply(3, R"("error":{"message":"no"})"), late));
  table.run_late(3);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(alive, 0);

  EXPECT_TRUE(table.abandon(4, handler()));
  EXPECT_TRUE(table.abandon(5, handler()));
  EXPECT_TRUE(table.complete(JSON::Value(5), reply(5, R"("result":5)"), late));
  EXPECT_EQ(alive, 2);
  table.clear(true);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(table.late_replies(), 0u);
  table.run_late(5);
  EXPECT_EQ(ran.size(), 1u);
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
