#include "remote_transport/future.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>

#include "remote_transport/object.hpp"
#include "remote_transport/promise.hpp"
#include "support/error_text.hpp"

namespace {

using test_support::error_of;
using Status = Remote::Future::Status;

TEST(Future, ReadyAndExceptionalFutures) {
  const auto ready = Remote::make_ready_future(JSON::Array{1, "a"});
  EXPECT_EQ(ready->wait_for(0), Status::Ready);
  EXPECT_EQ(ready->get(), JSON::Value(JSON::Array{1, "a"}));
  EXPECT_EQ(ready->get(), JSON::Value(JSON::Array{1, "a"}));

  const auto failed = Remote::make_exceptional_future(std::string("it broke"));
  EXPECT_EQ(failed->wait_for(-1), Status::Ready);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error_of([&] { failed->get(); }), "it broke");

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
  std::thread fulfil([&] { promise.set_value(JSON::Value(3)); });
  EXPECT_EQ(future.wait_for(60000), Status::Ready);
  fulfil.join();
  EXPECT_EQ(future.get(), JSON::Value(3));
}

TEST(Promise, FulfilledOnceWithNullOnly) {
  std::unique_ptr<Remote::Promise> promise(Remote::create_promise());
  const auto first = promise->get_future(), second = promise->get_future();
  EXPECT_EQ(first->wait_for(0), Status::Timeout);
  EXPECT_THROW(promise->set_value(JSON::Value(1)), std::bad_variant_access);
  EXPECT_EQ(error_of([&] { promise->set_value(JSON::Value("x")); }),
            "std::get: wrong index for variant");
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
