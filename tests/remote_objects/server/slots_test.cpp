// Server-held slots: callbacks of a raw client, connected to the test host and fired from
// a host thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "remote_objects/server/server.hpp"
#include "served.hpp"
#include "support/error_text.hpp"
#include "support/loopback.hpp"
#include "support/test_thread.hpp"

namespace {

using namespace server_test;
using test_support::eventually;
using Query_Signature = std::string(Remote::Query const&);

// Fires `signal` on a thread of its own (a host thread).
std::future<JSON::Array> fire(test_host::Host& host, std::string signal, JSON::Array args = {}) {
  return std::async(std::launch::async,
                    [&host, signal, args] { return host.fire(signal, args); });
}

// The outcome of a firing that reached one callback.
JSON::Value outcome(std::future<JSON::Array>& fired) {
  if (fired.wait_for(transport_test::guard) != std::future_status::ready) {
    ADD_FAILURE() << "the callback still waits";
    return JSON::Value();
  }
  const auto outcomes = fired.get();
  if (outcomes.size() != 1) {
    ADD_FAILURE() << "fired " << outcomes.size() << " callbacks";
    return JSON::Value();
  }
  return outcomes.front();
}

JSON::Value result_is(JSON::Value value) { return JSON::Value(JSON::Object{{"result", std::move(value)}}); }
JSON::Value error_is(std::string text) { return JSON::Value(JSON::Object{{"error", std::move(text)}}); }
const JSON::Value expired = JSON::Value(JSON::Object{{"expired", true}});

TEST(Slots, RequestsAndNotificationsPerSignature) {
  Served s;
  auto client = s.client();
  const std::string value = id_of(*client, "Lyth.value_at", "[0,\"v\",2]");
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  const struct {
    std::string connect, params, signal;
    JSON::Array args;   // fired with
    std::string sent;   // the callback message, "ID" for a request's id
    std::string answer; // the client's result (requests only)
    JSON::Value outcome;
  } cases[] = {
      {"Lyth.connect_measurement_notification_cb", "[0,11,1]", "measurement_notification_cb", {},
       R"({"method":"call","params":[11]})", "", result_is({})},
      {"Lyth.connect_error_notification_cb", "[0,12]", "error_notification_cb",
       {JSON::Object{{"id", 4}, {"type", 1}, {"message", "m"}, {"device", "d"}, {"module", "o"},
                     {"file", "f"}, {"function", "g"}, {"line", 9}}},
       R"({"method":"call","params":[12,{"device":"d","file":"f","function":"g","id":4,"line":9,"message":"m","module":"o","type":1}]})",
       "", result_is({})},
      {"Value.connect_notification_cb", "[" + value + ",13,8]", "notification_cb", {-8},
       R"({"method":"call","params":[13,-8]})", "", result_is({})},
      {"Lyth.connect_measurement_cb", "[0,14,1,-1]", "measurement_cb", {},
       R"({"id":ID,"method":"call","params":[14]})", "5", result_is({})},
      {"Device.connect_signal0", "[" + cam + ",15]", "signal0", {JSON::Object{{"a", 1}}},
       R"({"id":ID,"method":"call","params":[15,{"a":1}]})", "null", result_is({})},
      {"Device.connect_signal1", "[" + cam + ",16]", "signal1", {JSON::Array{1}},
       R"({"id":ID,"method":"call","params":[16,[1]]})", R"({"x":[2]})",
       result_is(JSON::Object{{"x", JSON::Array{2}}})},
      {"Lyth.connect_trevix", "[0,2,17]", "trevix", {"t"},
       R"({"id":ID,"method":"call","params":[17,"t"]})", "\"u\"", result_is("u")},
      {"Lyth.connect_query_cb", "[0,18]", "query_cb",
       {JSON::Object{{"message", "?"}, {"id", "q"}, {"type", 2}, {"buttons", JSON::Array{"Yes"}},
                     {"tasks", JSON::Object{}}}},
       R"({"id":ID,"method":"call","params":[18,{"buttons":["Yes"],"id":"q","message":"?","tasks":{},"type":2}]})",
       "\"Yes\"", result_is("Yes")},
      {"Lyth.connect_hook_cb", "[0,\"h\",19,4]", "hook_cb", {5, JSON::Array{"p"}},
       R"({"id":ID,"method":"call","params":[19,5,["p"]]})", "null", result_is({})},
      {"Lyth.connect_begin", "[0,20,1]", "begin", {},
       R"({"id":ID,"method":"call","params":[20]})", "null", result_is({})},
  };
  int request_id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.connect);
    const std::string connected = ask(*client, k.connect, k.params);
    EXPECT_TRUE(connected == ok("true") || connected == ok("null")) << connected;
    auto fired = fire(s.host, k.signal, k.args);
    std::string sent = k.sent;
    const auto at = sent.find("ID");
    if (at != std::string::npos) sent.replace(at, 2, std::to_string(request_id));
    EXPECT_EQ(client->receive(), sent);
    if (at != std::string::npos)
      client->send(R"({"id":)" + std::to_string(request_id++) + R"(,"result":)" + k.answer + "}");
    EXPECT_EQ(outcome(fired), k.outcome);
  }
  EXPECT_TRUE(client->quiet(50));
}

TEST(Slots, OneSlotPerIdAndConnection) {
  Served s;
  auto one = s.client(), two = s.client();
  EXPECT_EQ(ask(*one, "Lyth.connect_query_cb", "[0,7]"), ok("true"));
  EXPECT_EQ(ask(*one, "Lyth.connect_query_cb", "[0,7,100]"), ok("true"));
  EXPECT_EQ(ask(*two, "Lyth.connect_query_cb", "[0,7]"), ok("true"));
  auto connected = s.host.connected("query_cb");
  ASSERT_EQ(connected.size(), 3u);
  EXPECT_EQ(connected[0].slot, connected[1].slot);
  EXPECT_NE(connected[0].slot, connected[2].slot);
  EXPECT_EQ(connected[1].args, (JSON::Array{100}));
  // Each calls back on its own connection.
  auto fired = fire(s.host, "query_cb", {JSON::Object{{"message", ""}, {"id", ""}, {"type", 0},
                                                     {"buttons", JSON::Array{}}, {"tasks", JSON::Array{}}}});
  for (auto* client : {one.get(), two.get()}) {
    const std::string message = client->receive();
    const auto id = JSON::parse(message).get<JSON::Object>().at("id");
    client->send(R"({"id":)" + JSON::dump(id) + R"(,"result":"a"})");
    if (client == one.get()) {  // the second call of the same slot
      const auto again = JSON::parse(client->receive()).get<JSON::Object>().at("id");
      client->send(R"({"id":)" + JSON::dump(again) + R"(,"result":"b"})");
    }
  }
  ASSERT_EQ(fired.wait_for(transport_test::guard), std::future_status::ready);
  EXPECT_EQ(fired.get().size(), 3u);
  // A disconnect hands the host the very slot it was given.
  EXPECT_EQ(ask(*one, "Lyth.disconnect_query_cb", "[0,7]"), ok("true"));
  EXPECT_EQ(ask(*one, "Lyth.disconnect_query_cb", "[0,7]"), ok("false"));
  ASSERT_EQ(s.host.connected("query_cb").size(), 1u);
  EXPECT_EQ(s.host.connected("query_cb")[0].slot, connected[2].slot);
}

// The client's answer "Internal error: Slot vanished" (that exact text) ends the slot: the
// table lets go of it, the host gets Velk::CallableExpired (and drops the callback), and the
// id makes a new slot.
TEST(Slots, SlotVanished) {
  Served s;
  auto client = s.client();
  const struct {
    std::string message;
    JSON::Value outcome;
    bool replaced;
  } cases[] = {
      {"Internal error: Slot vanished", expired, true},
      {"Internal error: Slot vanished.", error_is("Internal error: Slot vanished."), false},
      {"Slot vanished", error_is("Slot vanished"), false},
      {"Python: Internal error: Slot vanished", error_is("Python: Internal error: Slot vanished"), false},
  };
  int request_id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(ask(*client, "Lyth.connect_begin", "[0,9,0]"), ok("null"));
    const auto slot = s.host.connected("begin").at(0).slot;
    auto fired = fire(s.host, "begin");
    EXPECT_EQ(client->receive(), R"({"id":)" + std::to_string(request_id) + R"(,"method":"call","params":[9]})");
    client->send(R"({"error":{"code":-32603,"message":")" + k.message + R"("},"id":)" +
                 std::to_string(request_id++) + "}");
    const auto outcomes = [&] {
      EXPECT_EQ(fired.wait_for(transport_test::guard), std::future_status::ready);
      return fired.get();
    }();
    EXPECT_EQ(outcomes.back(), k.outcome);
    // The host drops the callback that expired, and keeps one that failed.
    EXPECT_EQ(s.host.connected("begin").size(), k.replaced ? 0u : 1u);
    // Id 9 names a new slot once the old one has left the table, else the same one.
    EXPECT_EQ(ask(*client, "Lyth.connect_begin", "[0,9,0]"), ok("null"));
    EXPECT_EQ(s.host.connected("begin").back().slot != slot, k.replaced);
    EXPECT_EQ(ask(*client, "Lyth.disconnect_begin", "[0,9,0]"), ok("null"));
    EXPECT_TRUE(s.host.connected("begin").empty());
    s.host.reset();
  }
}

// The failures of a callback call: no answer within the call time limit (a short one here),
// an error that the client answers, the connection closing under the call. The client's
// answers come with a limit that a busy machine meets: a server of its own.
TEST(Slots, FailuresOfTheCall) {
  {
    Served s(loopback(150));
    auto client = s.client();
    EXPECT_EQ(ask(*client, "Lyth.connect_measurement_cb", "[0,5,1]"), ok("true"));
    // No answer within the time-out; the slot stays.
    auto fired = fire(s.host, "measurement_cb");
    EXPECT_EQ(client->receive(), R"({"id":0,"method":"call","params":[5]})");
    EXPECT_EQ(outcome(fired), error_is("Timed out waiting for response."));
    // A late answer is dropped: the next call, which gets no answer either, does not take it.
    client->send(R"({"id":0,"result":null})");
    EXPECT_EQ(s.host.connected("measurement_cb").size(), 1u);
    fired = fire(s.host, "measurement_cb");
    EXPECT_EQ(client->receive(), R"({"id":1,"method":"call","params":[5]})");
    EXPECT_EQ(outcome(fired), error_is("Timed out waiting for response."));
  }
  Served s(loopback(test_support::peer_wait_ms));
  auto client = s.client();
  EXPECT_EQ(ask(*client, "Lyth.connect_measurement_cb", "[0,5,1]"), ok("true"));
  // The client's own errors reach the host unchanged.
  auto fired = fire(s.host, "measurement_cb");
  EXPECT_EQ(client->receive(), R"({"id":0,"method":"call","params":[5]})");
  client->send(R"({"id":0,"error":{"code":-32603,"message":"Internal error: it failed"}})");
  EXPECT_EQ(outcome(fired), error_is("Internal error: it failed"));
  // The connection closes while the call waits.
  fired = fire(s.host, "measurement_cb");
  EXPECT_EQ(client->receive(), R"({"id":1,"method":"call","params":[5]})");
  const auto held = s.host.slots<void()>("measurement_cb");
  client.reset();
  EXPECT_EQ(outcome(fired), expired);
  // The host dropped it; once the connection is gone, nothing is sent and the slot has
  // expired.
  EXPECT_TRUE(s.host.connected("measurement_cb").empty());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(eventually([&] {
    try {
      (*held[0])();
      return false;
    } catch (Velk::CallableExpired const&) {
      return true;
    } catch (std::exception const&) {
      return false;
    }
  }));
}

TEST(Slots, AnswersConvertedToTheResultType) {
  Served s;
  s.host.script("Value.set_async", JSON::Object{{"value", 9}});
  auto client = s.client(), other = s.client();
  const std::string value = id_of(*client, "Lyth.value_at", "[0,\"v\",2]");
  const std::string future = id_of(*client, "Value.set_async", "[" + value + ",0]");
  const std::string theirs = id_of(*other, "Value.set_async",
                                   "[" + id_of(*other, "Lyth.value_at", "[0,\"w\",2]") + ",0]");
  EXPECT_EQ(ask(*client, "Lyth.connect_query_cb", "[0,1]"), ok("true"));
  EXPECT_EQ(ask(*client, "Lyth.connect_hook_cb", "[0,\"h\",2,4]"), ok("true"));
  const JSON::Value query = JSON::Object{{"message", ""}, {"id", ""}, {"type", 0},
                                         {"buttons", JSON::Array{}}, {"tasks", JSON::Array{}}};
  const struct {
    std::string signal;
    JSON::Array args;
    std::string answer;
    JSON::Value outcome;
  } cases[] = {
      {"query_cb", {query}, "5", error_is("bad variant access")},
      {"query_cb", {query}, "null", error_is("bad variant access")},
      {"hook_cb", {2, 0}, "null", result_is({})},       // a ready future with null
      {"hook_cb", {2, 0}, future, result_is(9)},         // this connection's future
      {"hook_cb", {2, 0}, theirs, error_is("Unknown object")},  // not published here
      {"hook_cb", {2, 0}, "-1", error_is("bad variant access")},
  };
  int request_id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.signal + " answered " + k.answer);
    auto fired = fire(s.host, k.signal, k.args);
    EXPECT_FALSE(client->receive().empty());
    client->send(R"({"id":)" + std::to_string(request_id++) + R"(,"result":)" + k.answer + "}");
    EXPECT_EQ(outcome(fired), k.outcome);
  }
}

// The releases an answer carries are applied once, after the result is converted, also
// when the conversion fails; a later call on the same thread never applies them again.
TEST(Slots, DeletionsOfAnAnswer) {
  Served s;
  s.host.script("Value.set_async", JSON::Object{{"value", 9}});
  auto client = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  const std::string value = id_of(*client, "Lyth.value_at", "[0,\"v\",2]");
  const std::string future = id_of(*client, "Value.set_async", "[" + value + ",0]");
  EXPECT_EQ(ask(*client, "Lyth.connect_hook_cb", "[0,\"h\",2,4]"), ok("true"));
  EXPECT_EQ(ask(*client, "Lyth.connect_query_cb", "[0,1]"), ok("true"));
  const JSON::Value query = JSON::Object{{"message", ""}, {"id", ""}, {"type", 0},
                                         {"buttons", JSON::Array{}}, {"tasks", JSON::Array{}}};

  // One host thread makes every call in turn; the third waits for the test.
  std::promise<void> go_on;
  std::mutex mutex;
  std::vector<JSON::Value> outcomes;
  test_support::Thread host([&] {
    auto call = [&](std::string signal, JSON::Array args) {
      auto out = s.host.fire(signal, args);
      std::lock_guard lock(mutex);
      outcomes.push_back(out.front());
    };
    call("hook_cb", {2, 0});      // the future released in the same answer is still found
    call("query_cb", {query});    // a conversion that fails still applies the deletions
    go_on.get_future().wait();
    call("query_cb", {query});    // an answer without deletions applies nothing left over
  });
  const auto answer = [&](int id, std::string const& result, std::string const& deletions) {
    EXPECT_FALSE(client->receive().empty());
    client->send(R"({"id":)" + std::to_string(id) + R"(,"result":)" + result +
                 (deletions.empty() ? "" : R"(,"deletions":)" + deletions) + "}");
  };
  answer(0, future, R"([["Future",)" + future + "]]");
  answer(1, "5", R"([["Device",)" + cam + R"(],["Nobody",1]])");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return outcomes.size() == 2;
  }));
  EXPECT_EQ(ask(*client, "Device.driver_name", "[" + cam + "]"), unknown_object());
  // Handed out again before the next answer: it must stay.
  EXPECT_EQ(id_of(*client, "Lyth.device", "[0,\"cam\"]"), cam);
  go_on.set_value();
  answer(2, "\"fine\"", "");
  host.join();
  EXPECT_EQ(outcomes, (std::vector<JSON::Value>{result_is(9), error_is("bad variant access"),
                                                result_is("fine")}));
  EXPECT_EQ(ask(*client, "Future.get", "[" + future + "]"), unknown_object());
  EXPECT_EQ(ask(*client, "Device.driver_name", "[" + cam + "]"), ok("\"\""));
}

// A release made inside a callback travels in its answer, which the host applies once its
// call of the callback has the answer; meanwhile another request of the client may have
// handed the object out again. With their counts (one per entry, beside the entries) the
// deletions give back only the hand-outs they release, and the object stays for the new
// holder; counts that do not match the entries one for one are none.
TEST(Slots, CountedDeletionsLeaveWhatWasHandedOutMeanwhile) {
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "one count per entry" : "counts that do not match");
    Served s;
    auto client = s.client();
    const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
    s.host.release("Device:cam");  // the table alone holds it
    EXPECT_EQ(ask(*client, "Lyth.connect_query_cb", "[0,1]"), ok("true"));
    const JSON::Value query = JSON::Object{{"message", ""}, {"id", ""}, {"type", 0},
                                           {"buttons", JSON::Array{}}, {"tasks", JSON::Array{}}};
    std::promise<JSON::Value> fired;
    test_support::Thread host([&] { fired.set_value(s.host.fire("query_cb", {query}).front()); });
    const auto call = client->receive();
    EXPECT_NE(call.find(R"("method":"call")"), std::string::npos) << call;
    // Handed out again while the callback's answer, which releases it, is on its way.
    EXPECT_EQ(id_of(*client, "Lyth.device", "[0,\"cam\"]"), cam);
    s.host.release("Device:cam");
    client->send(R"({"deletion_counts":)" + std::string(matching ? "[1]" : "[1,1]") +
                 R"(,"deletions":[["Device",)" + cam + R"(]],"id":0,"result":"ok"})");
    host.join();
    EXPECT_EQ(fired.get_future().get(), result_is("ok"));
    EXPECT_EQ(s.host.alive("Device:cam"), matching);
    if (!matching) continue;
    EXPECT_EQ(ask(*client, "Device.driver_name", "[" + cam + "]"), ok("\"\""));
    EXPECT_EQ(ask(*client, "Device.delete", "[" + cam + ",1]"), ok("null"));
    EXPECT_FALSE(s.host.alive("Device:cam"));
  }
}

// ---- the slot table -------------------------------------------------------------------------

TEST(Slot_Table, AnIdOfAnotherSignatureReplacesTheEntry) {
  In_Process u;
  auto& connection = *u.connection;
  const auto first = connection.get_slot<void()>(5);
  EXPECT_EQ(connection.get_slot<void()>(5), first);
  const auto query = connection.get_slot<Query_Signature>(5);
  ASSERT_NE(query, nullptr);
  EXPECT_NE(static_cast<void*>(query.get()), static_cast<void*>(first.get()));
  EXPECT_EQ(connection.get_slot<Query_Signature>(5), query);
  const auto again = connection.get_slot<void()>(5);
  EXPECT_NE(again, first);
  EXPECT_EQ(dynamic_cast<Remote::Server::Abstract_Slot&>(*again).slot_id, 5u);
  // The host's old slots still call through the same id.
  EXPECT_EQ(dynamic_cast<Remote::Server::Abstract_Slot&>(*first).slot_id, 5u);
  connection.erase_slot(5);
  EXPECT_NE(connection.get_slot<void()>(5), again);
}

TEST(Slot_Table, BoundedAgainstAPeersIds) {
  In_Process u;
  auto& connection = *u.connection;
  const auto size = [&] {
    std::lock_guard lock(connection.slots_mutex);
    return connection.slots.size();
  };
  // Slots the host does not keep make room for new ones.
  for (unsigned long id = 0; id < Remote::Server::max_slots + 100; ++id) connection.get_slot<void()>(id);
  EXPECT_LE(size(), Remote::Server::max_slots);
  // When the host keeps them all, a new id is refused; known ids are still served.
  std::vector<std::shared_ptr<Velk::Function<void()>>> kept;
  for (unsigned long id = 0; id < Remote::Server::max_slots; ++id)
    kept.push_back(connection.get_slot<void()>(id));
  EXPECT_EQ(test_support::error_of([&] { connection.get_slot<void()>(1u << 30); }),
            "Too many callback slots.");
  EXPECT_EQ(connection.get_slot<void()>(7), kept[7]);
  kept.pop_back();
  EXPECT_NE(connection.get_slot<void()>(1u << 30), nullptr);
}

TEST(Slot_Table, ASlotOutlivesItsConnection) {
  std::shared_ptr<Velk::Function<void()>> slot;
  std::shared_ptr<Velk::Function<Velk::Ignore_Result()>> notification;
  {
    In_Process u;
    slot = u.connection->get_slot<void()>(3);
    notification = u.connection->get_slot<Velk::Ignore_Result()>(4);
  }
  EXPECT_THROW((*slot)(), Velk::CallableExpired);
  EXPECT_THROW((*notification)(), Velk::CallableExpired);
}

}  // namespace
