// Object tables: what a connection hands out, holds and releases, seen through the host's
// own references; forged object ids and addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "remote_objects/server/launcher.hpp"
#include "served.hpp"
#include "support/loopback.hpp"
#include "support/test_thread.hpp"

namespace {

using namespace server_test;
using test_support::eventually;

TEST(Objects, TheSameObjectHasOneIdAndOneEntry) {
  Served s;
  auto client = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  EXPECT_EQ(id_of(*client, "Lyth.device", "[0,\"cam\"]"), cam);
  EXPECT_NE(id_of(*client, "Lyth.device", "[0,\"other\"]"), cam);
  // The id is the object's address.
  EXPECT_EQ(std::stoull(cam), reinterpret_cast<std::uintptr_t>(s.host.object<Remote::Device>("cam").get()));
  // A release without a count removes it, however often it was handed out.
  EXPECT_EQ(ask(*client, "Device.delete", "[" + cam + "]"), ok("null"));
  EXPECT_EQ(ask(*client, "Device.driver_name", "[" + cam + "]"), unknown_object());
  // Handed out again, it is found again under the same id.
  EXPECT_EQ(id_of(*client, "Lyth.device", "[0,\"cam\"]"), cam);
  EXPECT_EQ(ask(*client, "Device.driver_name", "[" + cam + "]"), ok("\"\""));
}

TEST(Objects, TheTableHoldsWhatTheHostLetsGo) {
  Served s;
  auto client = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  const std::string stage = id_of(*client, "Lyth.device", "[0,\"stage\"]");
  s.host.release("Device:cam");
  s.host.release("Device:stage");
  EXPECT_TRUE(s.host.alive("Device:cam"));
  // A release as a notification: no reply; the request after it is answered first.
  client->send(notification("Device.delete", "[" + cam + "]"));
  EXPECT_EQ(ask(*client, "Lyth.power_up", "[0]"), ok("null"));
  EXPECT_FALSE(s.host.alive("Device:cam"));
  EXPECT_TRUE(s.host.alive("Device:stage"));
  // The end of the connection releases the rest.
  client.reset();
  EXPECT_TRUE(eventually([&] { return !s.host.alive("Device:stage"); }));
}

TEST(Objects, Delete) {
  Served s;
  auto client = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  for (const auto& [params, reply] : std::vector<std::pair<std::string, std::string>>{
           {"[12345]", ok("null")},  // not in the table: nothing happens
           {"[]", invalid_params("[]")},
           {"[\"1\"]", invalid_params("[\"1\"]")},
           {"[-1]", invalid_params("[-1]")},
           {"{\"id\":1}", invalid_params("{\"id\":1}")},
           {"[" + cam + ",\"extra\"]", ok("null")},  // later elements are not read
       }) {
    SCOPED_TRACE(params);
    EXPECT_EQ(ask(*client, "Device.delete", params), reply);
  }
  EXPECT_EQ(ask(*client, "Device.driver_name", "[" + cam + "]"), unknown_object());
}

// The table counts each time it hands an object out; a release that says how many of those
// it gives back lets the object go once all have come back (or more than are left). A
// second element that is no count of 1 or more is none: the object goes at once. Each case
// runs its steps on a fresh connection: "hand" hands the object out once more, any other
// step is the rest of a release's params after the id; `alive` is whether the object is
// still held after each step.
TEST(Objects, ACountedReleaseLetsGoOnceEveryHandOutHasComeBack) {
  const struct {
    int handed;
    std::vector<std::string> steps;
    std::vector<bool> alive;
  } cases[] = {
      {3, {",1", ",1", ",1"}, {true, true, false}},
      {2, {",2"}, {false}},
      {2, {",5"}, {false}},
      {2, {",1.0", ",2.0"}, {true, false}},
      {2, {",1", "hand", ",1", ",1"}, {true, true, true, false}},
      {2, {""}, {false}},
      {2, {",0"}, {false}},
      {2, {",-1"}, {false}},
      {2, {",1.5"}, {false}},
      {2, {",\"1\""}, {false}},
      {2, {",null"}, {false}},
      {2, {",1,\"later elements are not read\""}, {true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.steps));
    Served s;
    auto client = s.client();
    std::string cam;
    for (int i = 0; i < k.handed; ++i) cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
    s.host.release("Device:cam");  // the table alone holds it
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      if (k.steps[i] == "hand") {
        EXPECT_EQ(id_of(*client, "Lyth.device", "[0,\"cam\"]"), cam);
        s.host.release("Device:cam");
      } else
        EXPECT_EQ(ask(*client, "Device.delete", "[" + cam + k.steps[i] + "]"), ok("null"));
      EXPECT_EQ(s.host.alive("Device:cam"), k.alive[i]) << "after step " << i;
    }
  }
}

TEST(Objects, ReleasingTheApplicationEndsItOnThatConnectionOnly) {
  Served s;
  auto one = s.client(), two = s.client();
  EXPECT_EQ(ask(*one, "Lyth.delete", "[0]"), ok("null"));
  EXPECT_EQ(ask(*one, "Lyth.power_up", "[0]"), unknown_object());
  EXPECT_EQ(ask(*two, "Lyth.power_up", "[0]"), ok("null"));
  EXPECT_EQ(s.host.journal().size(), 1u);
}

// Object ids mean something in their own class and connection only; numbers nobody handed
// out are refused, whatever they are.
TEST(Objects, ForgedAndForeignIds) {
  Served s;
  auto client = s.client(), other = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  const std::string m = id_of(*client, "Lyth.measurement", "[0,\"m\"]");
  const std::string theirs = id_of(*other, "Lyth.measurement", "[0,\"m\"]");
  ASSERT_EQ(theirs, m);  // the same host object, handed out on both
  EXPECT_EQ(ask(*other, "Measurement.delete", "[" + theirs + "]"), ok("null"));
  s.host.clear_journal();
  const std::string forged[] = {"1", "8", "4096", "18446744073709551615", "9007199254740993",
                                std::to_string(std::stoull(cam) + 8), std::to_string(std::stoull(cam) - 8)};
  for (const auto& id : forged) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ask(*client, "Device.driver_name", "[" + id + "]"), unknown_object());
    EXPECT_EQ(ask(*client, "Lyth.reset", "[0," + id + "]"), unknown_object());
    EXPECT_EQ(ask(*client, "Stack.share", "[" + id + "]"),
              error(-32601, "Method not found: Stack.share"));
  }
  // A Measurement id where a Device is expected, and the other way round.
  EXPECT_EQ(ask(*client, "Lyth.reset", "[0," + m + "]"), unknown_object());
  EXPECT_EQ(ask(*client, "Device.driver_name", "[" + m + "]"), unknown_object());
  EXPECT_EQ(ask(*client, "Measurement.path", "[" + cam + "]"), unknown_object());
  // Released on the other connection, still held on this one.
  EXPECT_EQ(ask(*client, "Measurement.path", "[" + m + "]"), ok("\"\""));
  EXPECT_EQ(ask(*other, "Measurement.path", "[" + m + "]"), unknown_object());
  EXPECT_EQ(s.host.journal().size(), 1u);
}

// Addresses of the host process travel as numbers. Only those this connection was handed
// with that type come back as pointers; anything else is refused before the host is called.
TEST(Objects, AddressArguments) {
  Served s;
  auto client = s.client(), other = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  const std::string m = id_of(*client, "Lyth.measurement", "[0,\"m\"]");
  const std::string slot = id_of(*client, "Device.slot", "[" + cam + ",[1,\"x\"]]");
  const std::string document = id_of(*client, "Measurement.document", "[" + m + "]");
  const std::string other_cam = id_of(*other, "Lyth.device", "[0,\"cam\"]");
  const std::string other_slot = id_of(*other, "Device.slot", "[" + other_cam + ",[2,\"y\"]]");
  s.host.clear_journal();

  const std::string unknown_address = error(-32603, "Internal error: Unknown address");
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"Lyth.set_observer", "[0,12345]"},
           {"Lyth.set_observer", "[0," + slot + "]"},     // handed out as another type
           {"Measurement.set_observers", "[" + m + "," + document + "," + document + "]"},
           {"Device.detach", "[" + cam + ",12345]"},
           {"Device.detach", "[" + cam + "," + document + "]"},
           {"Device.detach", "[" + cam + "," + other_slot + "]"},  // another connection's
           {"Device.attach", "[" + cam + ",[1,\"x\"]," + std::to_string(std::stoull(slot) + 8) + ",true]"},
       }) {
    SCOPED_TRACE(method + " " + params);
    EXPECT_EQ(ask(*client, method, params), unknown_address);
  }
  EXPECT_TRUE(s.host.journal().empty());

  EXPECT_EQ(ask(*client, "Device.detach", "[" + cam + "," + slot + "]"), ok("null"));
  EXPECT_EQ(ask(*client, "Device.attach", "[" + cam + ",[1,\"x\"]," + slot + ",false]").substr(0, 15),
            "{\"id\":1,\"result");
  // The second device of the same class shares the table of addresses.
  const std::string stage = id_of(*client, "Lyth.device", "[0,\"stage\"]");
  EXPECT_EQ(ask(*client, "Device.detach", "[" + stage + "," + slot + "]"), ok("null"));
  const auto detached = s.host.calls("Device.detach");
  ASSERT_EQ(detached.size(), 2u);
  EXPECT_EQ(JSON::dump(detached[0].args.front()), slot);
  EXPECT_EQ(detached[1].object, "Device:stage");

  // Address 0 is a null pointer: every connection may send it (observers are cleared so),
  // and the host receives null.
  s.host.clear_journal();
  const struct {
    std::string method, params, object, journal;
  } nulls[] = {
      {"Lyth.set_observer", "[0,0]", "Lyth", "[0]"},
      {"Measurement.set_observers", "[" + m + ",0,0.0]", "Measurement:m", "[0,0]"},
      {"Device.detach", "[" + cam + ",0]", "Device:cam", "[0]"},
      {"Device.attach", "[" + other_cam + ",[1,\"x\"],0,true]", "Device:cam", "[[1,\"x\"],0,true]"},
  };
  for (const auto& k : nulls) {
    SCOPED_TRACE(k.method);
    auto& sender = k.method == "Device.attach" ? *other : *client;
    EXPECT_EQ(ask(sender, k.method, k.params).substr(0, 16), "{\"id\":1,\"result\"");
    const auto calls = s.host.calls(k.method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].object, k.object);
    EXPECT_EQ(JSON::dump(JSON::Value(calls[0].args)), k.journal);
  }
}

// ---- releases in the order they were read --------------------------------------------------

// Holds a thread at pass() until the test opens it (at most a few seconds, so that a failed
// test ends); the test learns when a thread got there.
class Gate {
 public:
  void pass() {
    if (!passed_.exchange(true)) reached_.set_value();
    open_future_.wait_for(std::chrono::milliseconds(test_support::peer_wait_ms));
  }
  bool reached() {
    return reached_future_.wait_for(std::chrono::milliseconds(test_support::peer_wait_ms)) ==
           std::future_status::ready;
  }
  void open() {
    if (!opened_.exchange(true)) open_.set_value();
  }
  ~Gate() { open(); }

 private:
  std::atomic<bool> passed_{false}, opened_{false};
  std::promise<void> reached_, open_;
  std::future<void> reached_future_ = reached_.get_future();
  std::shared_future<void> open_future_ = open_.get_future().share();
};

// Whether `message` (as the logger sees it) is a request with this id.
bool is_request(const JSON::Value& message, int id) {
  const auto* map = std::get_if<JSON::Object>(&message);
  if (!map || !map->count("method")) return false;
  const auto found = map->find("id");
  return found != map->end() && found->second == JSON::Value(id);
}

// The replies to `n` requests, by id: several I/O threads answer in any order.
std::map<int, std::string> replies(Raw_Stream& client, std::size_t n) {
  std::map<int, std::string> by_id;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = client.receive();
    if (text.empty()) break;
    const JSON::Value reply = JSON::parse(text);
    by_id[std::get<JSON::Object>(reply).find("id")->second.get<int>()] = text;
  }
  return by_id;
}

// A client that sends requests and then the release of the object they name, without
// waiting for the answers: the requests find their object, as their target or as an
// argument, however the stream falls into reads and whenever they run (on several I/O
// threads at once); requests read after the release find the object gone.
TEST(Objects, ARequestReadBeforeAReleaseFindsItsObject) {
  enum class Arrival {
    one_write,       // requests, release and later requests in one write
    reading_held,    // the release comes in a later read, while the request waits to run
    host_call_held,  // the requests wait behind a host call while the release is sent
  };
  constexpr int k = 16;  // requests on each side of the release
  const struct {
    std::string method, params_before, params_after, result;
  } named[] = {
      {"Device.driver_name", "[", "]", "\"\""},  // the target
      {"Lyth.reset", "[0,", "]", "false"},       // an argument
  };
  for (const auto arrival : {Arrival::one_write, Arrival::reading_held, Arrival::host_call_held}) {
    for (const auto& n : named) {
      SCOPED_TRACE(testing::Message() << n.method << " arrival " << static_cast<int>(arrival));
      Gate gate;
      auto c = loopback(test_support::peer_wait_ms, arrival == Arrival::host_call_held ? 1 : 4);
      // The reading thread waits once it has read request 2, before the request runs. Alone
      // in its read, the request runs on that thread once it has read all there is, the
      // release too.
      if (arrival == Arrival::reading_held)
        c.logger = [&gate](Remote::Server::Connection*, JSON::Value message, bool incoming) {
          if (incoming && is_request(message, 2)) gate.pass();
        };
      Served s(c);
      s.host.on("Lyth.power_up", [&gate](const test_host::Call&) {
        gate.pass();
        return JSON::Value();
      });
      auto client = s.client();
      const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
      s.host.release("Device:cam");  // the connection's table alone holds it
      const std::string params = n.params_before + cam + n.params_after;
      const int before_count = arrival == Arrival::reading_held ? 1 : k;
      std::string before, release_and_after = notification("Device.delete", "[" + cam + "]");
      for (int i = 0; i < before_count; ++i) before += request(n.method, params, 2 + i);
      for (int i = 0; i < k; ++i) release_and_after += request(n.method, params, 2 + k + i);
      std::size_t answers = before_count + k;
      switch (arrival) {
        case Arrival::one_write:
          client->send(before + release_and_after);
          break;
        case Arrival::reading_held:
          client->send(before);
          ASSERT_TRUE(gate.reached());
          client->send(release_and_after);
          gate.open();
          break;
        case Arrival::host_call_held:
          // The one I/O thread runs the host call; the requests wait to run behind it.
          client->send(request("Lyth.power_up", "[0]", 1) + before);
          ASSERT_TRUE(gate.reached());
          client->send(release_and_after);
          gate.open();
          ++answers;
          break;
      }
      auto got = replies(*client, answers);
      for (int i = 0; i < before_count; ++i) EXPECT_EQ(got[2 + i], ok(n.result, 2 + i));
      for (int i = 0; i < k; ++i) EXPECT_EQ(got[2 + k + i], unknown_object(2 + k + i));
      // Once they ran, the requests let the object go: the release has taken it.
      EXPECT_FALSE(s.host.alive("Device:cam"));
    }
  }
}

// An object that a request read before its release still holds goes when the connection
// closes, also while the request has not run.
TEST(Objects, AnObjectHeldForARequestGoesWithItsConnection) {
  Gate gate;
  std::atomic<Remote::Server::Connection*> connection{nullptr};
  auto c = loopback(test_support::peer_wait_ms, 1);
  c.logger = [&connection](Remote::Server::Connection* from, JSON::Value, bool) {
    connection = from;
  };
  Served s(c);
  s.host.on("Lyth.power_up", [&gate](const test_host::Call&) {
    gate.pass();
    return JSON::Value();
  });
  auto client = s.client();
  const std::string cam = id_of(*client, "Lyth.device", "[0,\"cam\"]");
  s.host.release("Device:cam");
  // The one I/O thread runs the host call; the request and the release behind it are read.
  client->send(request("Lyth.power_up", "[0]", 1) + request("Device.driver_name", "[" + cam + "]", 2) +
               notification("Device.delete", "[" + cam + "]"));
  ASSERT_TRUE(gate.reached());
  EXPECT_TRUE(s.host.alive("Device:cam"));
  connection.load()->close();
  EXPECT_FALSE(s.host.alive("Device:cam"));
  gate.open();
  EXPECT_TRUE(client->closed_by_peer());
}

// ---- releases with the table's mutex free ---------------------------------------------------

// A host device whose destructor runs a given function.
class Dying_Device : public Remote::Mirror<Remote::Device> {
 public:
  explicit Dying_Device(std::function<void()> on_destruction) : on_destruction_(std::move(on_destruction)) {}
  ~Dying_Device() override { on_destruction_(); }

 private:
  std::function<void()> on_destruction_;
};

// Runs `f` on a thread of its own and waits for it; a deadlock ends the test program.
void must_return(const char* what, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  test_support::Thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  if (returned.wait_for(std::chrono::milliseconds(test_support::peer_wait_ms)) !=
      std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::abort();
  }
}

TEST(Objects, HostObjectsAreDestroyedOutsideTheTableMutex) {
  In_Process u;
  auto& connection = *u.connection;
  auto adapter = connection.adapter_for<Remote::Device>();
  // Each dying device uses its own class's table of the same connection.
  auto dying = [&] {
    return std::make_shared<Dying_Device>([&connection] {
      connection.pack<Remote::Device>(std::make_shared<Dying_Device>([] {}));
    });
  };
  const std::vector<std::pair<const char*, std::function<void()>>> releases = {
      {"delete_object", [&] {
         const auto id = connection.pack<Remote::Device>(dying()).get<unsigned long>();
         adapter->delete_object(id);
       }},
      {"delete", [&] {
         const auto id = connection.pack<Remote::Device>(dying());
         adapter->call("delete", JSON::Array{id});
       }},
      {"replaced", [&] {
         auto device = dying();
         const auto id = connection.pack<Remote::Device>(device).get<unsigned long>();
         // The entry now holds the only reference; entering another object under its id
         // releases it.
         device.reset();
         adapter->enter(id, std::make_shared<Dying_Device>([] {}));
       }},
      {"close", [&] {
         connection.pack<Remote::Device>(dying());
         adapter.reset();
         connection.close();  // drops the adapters, and with them their tables
       }},
  };
  for (const auto& [name, release] : releases) must_return(name, release);
}

TEST(Objects, AnAdapterIsMadeOnFirstUseOnly) {
  In_Process u;
  auto& connection = *u.connection;
  EXPECT_EQ(connection.find_adapter("Device"), nullptr);
  // An id that is not even a number makes none; a lookup does.
  EXPECT_THROW(connection.unpack<Remote::Device>(JSON::Value("x")), std::bad_variant_access);
  EXPECT_EQ(connection.find_adapter("Device"), nullptr);
  EXPECT_EQ(test_support::error_of([&] { connection.unpack<Remote::Device>(JSON::Value(5)); }),
            "Unknown object");
  const auto adapter = connection.find_adapter("Device");
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(adapter->name(), "Device");
  EXPECT_EQ(connection.adapter_for<Remote::Device>(), adapter);
  // Its method table: every method in registration order, then delete.
  EXPECT_EQ(adapter->methods.count("delete"), 1u);
  EXPECT_EQ(adapter->methods.size(), std::size_t(Remote::Mirror<Remote::Device>::method_count_) + 1);
  // An empty object enters nothing.
  EXPECT_EQ(connection.pack(std::shared_ptr<Remote::Stack>()), JSON::Value());
  EXPECT_EQ(connection.find_adapter("Stack"), nullptr);
}

}  // namespace
