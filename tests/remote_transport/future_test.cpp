/*
 * Checks futures that hand out a JSON value or a failure, the promise that settles them from the
 * other side, and the sliced waiting helpers. The tests look at a future before and after its
 * promise is settled, so a result that appears too early fails as surely as one that never comes.
 * Waits are given in milliseconds, where 0 or less is a single look. The last test covers what an
 * object offers when it overrides nothing but its name.
 */
#include "remote_transport/future.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "remote_transport/object.hpp"
#include "remote_transport/promise.hpp"
#include "support/error_text.hpp"
#include "support/test_thread.hpp"

namespace {

using test_support::error_of;
using Status = Remote::Future::Status;

TEST(Future, ReadyAndExceptionalFutures) {
  const auto ready = Remote::make_ready_future(JSON::Array{1, "a"});
  EXPECT_EQ(ready->wait_for(0), Status::Ready);
  EXPECT_EQ(ready->get(), JSON::Value(JSON::Array{1, "a"}));
  // A second get() must give the same value: reading leaves the result in place, where a plain
  // std::future would be spent.
  EXPECT_EQ(ready->get(), JSON::Value(JSON::Array{1, "a"}));

  const auto failed = Remote::make_exceptional_future(std::string("it broke"));
  EXPECT_EQ(failed->wait_for(-1), Status::Ready);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error_of([&] { failed->get(); }), "it broke");

  // A failure built from a string is checked by its text, one built from an exception pointer by
  // its type, which has to survive the trip through the future.
  const auto from_pointer =
      Remote::make_exceptional_future(std::make_exception_ptr(std::out_of_range("range")));
  EXPECT_THROW(from_pointer->get(), std::out_of_range);
}

TEST(Future, WaitForGivesUpOrSeesTheResult) {
  std::promise<JSON::Value> promise;
  const Remote::Future_Proxy<JSON::Value> future(promise.get_future().share());
  EXPECT_EQ(future.wait_for(0), Status::Timeout);
  EXPECT_EQ(future.wait_for(-5), Status::Timeout);
  EXPECT_EQ(future.wait_for(1), Status::Timeout);
  test_support::Thread fulfil([&] { promise.set_value(JSON::Value(3)); });
  // The wait ends as soon as the other thread sets the value; the 60 seconds only bound a run that
  // hangs.
  EXPECT_EQ(future.wait_for(60000), Status::Ready);
  fulfil.join();
  EXPECT_EQ(future.get(), JSON::Value(3));
}

// A wait in slices: each slice really waits (one that answers "not yet" at once is filled up
// with a sleep, so no busy loop), the slices end with success or the limit, and what runs
// between them may stop the wait.
TEST(Future, WaitsInSlices) {
  using namespace std::chrono_literals;
  int calls = 0, betweens = 0;
  // Answers at once without waiting, so only the sleep inside the helper keeps the count of calls
  // low.
  const auto not_yet = [&](int ms) {
    ++calls;
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 20);
    return false;
  };
  EXPECT_FALSE(Remote::wait_in_slices(not_yet, 100, 20ms, [&] { ++betweens; }));
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 6);  // 100 ms in slices of 20 (and a last short one)
  // The callback runs between two slices and not after the last one: 5 calls make 4 callbacks.
  EXPECT_EQ(betweens, calls - 1);

  calls = 0;
  const auto third = [&](int) { return ++calls == 3; };
  EXPECT_TRUE(Remote::wait_in_slices(third, -1, 1ms, [] {}));
  EXPECT_EQ(calls, 3);

  calls = 0;
  // With a limit of -1 and a wait that never succeeds, only the throw can end the loop. It comes
  // after the first slice, hence one call.
  EXPECT_THROW(Remote::wait_in_slices(not_yet, -1, 1ms, [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);

  // A future's wait_for of 0 or less looks once, with that very argument.
  std::vector<int> asked;
  const auto look = [&](int ms) {
    asked.push_back(ms);
    return Status::Timeout;
  };
  EXPECT_EQ(Remote::wait_for_in_slices(look, -5, 20ms, [] {}), Status::Timeout);
  EXPECT_EQ(asked, std::vector<int>{-5});
}

TEST(Promise, FulfilledOnceWithNullOnly) {
  std::unique_ptr<Remote::Promise> promise(Remote::create_promise());
  const auto first = promise->get_future(), second = promise->get_future();
  EXPECT_EQ(first->wait_for(0), Status::Timeout);
  EXPECT_THROW(promise->set_value(JSON::Value(1)), std::bad_variant_access);
  EXPECT_EQ(error_of([&] { promise->set_value(JSON::Value("x")); }),
            "std::get: wrong index for variant");
  // The refused values left the promise unsettled, so null can still fulfil it below.
  EXPECT_EQ(first->wait_for(0), Status::Timeout);
  promise->set_value(JSON::Value());
  EXPECT_EQ(second->wait_for(0), Status::Ready);
  EXPECT_EQ(first->get(), JSON::Value());
  EXPECT_THROW(promise->set_value(JSON::Value()), std::future_error);
  EXPECT_THROW(promise->set_exception("late"), std::future_error);
}

TEST(Promise, ExceptionAndBrokenPromise) {
  std::unique_ptr<Remote::Promise> promise(Remote::create_promise());
  const auto future = promise->get_future();
  promise->set_exception("refused");
  EXPECT_EQ(error_of([&] { future->get(); }), "refused");

  promise.reset(Remote::create_promise());
  const auto orphan = promise->get_future();
  // Destroying an unsettled promise settles its future with broken_promise; the future outlives
  // the promise.
  promise.reset();
  try {
    orphan->get();
    ADD_FAILURE() << "no error";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

struct Named : Remote::Object {
  std::string name() const override { return "Named"; }
};

TEST(Object, Defaults) {
  Named object;
  const auto connection = object.connection_future();
  EXPECT_EQ(connection->wait_for(0), Status::Ready);
  EXPECT_EQ(error_of([&] { connection->get(); }), "Not a remote object.");
  EXPECT_TRUE(object.methods().empty());
  EXPECT_EQ(error_of([&] { object.call("reset", {}); }), "Object has no method 'reset'.");
  EXPECT_THROW(object.call("reset", {}), std::invalid_argument);
}

}  // namespace
