// Proxies against a host played byte for byte: the requests they write, how they read
// replies, the proxy cache, releases and object arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/props/oprop.hpp"
#include "raw_host.hpp"
#include "remote_transport/interrupt.hpp"
#include "support/error_text.hpp"
#include "support/type_helpers.hpp"

namespace {

using namespace client_test;
using JSON::Value;
using test_support::error_of;

std::string address_text(void const* p) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(p));
}

// ---- requests ---------------------------------------------------------------------------

TEST(Proxy, RequestsCarryTheCallNameTheObjectIdAndTheArguments) {
  Raw_Host host;
  auto& lyth = *host.lyth;
  auto stack = host.proxy<Remote::Stack>(7);
  auto measurement = host.proxy<Remote::Measurement>(5);
  auto device = host.proxy<Remote::Device>(9);
  auto value = host.proxy<Remote::Value>(11);
  OProp tree;
  tree["gain"] = OProp(2.5);
  const Remote::Application::Is_Running observer;
  const struct {
    std::function<Value()> call;
    std::string request, result;
    Value expected;
  } cases[] = {
      // Requests are numbered per client from 0.
      {[&] { return js(lyth.version()); }, R"({"id":0,"method":"Lyth.version","params":[0]})",
       R"("2.1")", Value("2.1")},
      {[&] { stack->set_label(2, "x"); return Value(); },
       R"({"id":1,"method":"Stack.set_label","params":[7,2,"x"]})", "null", Value()},
      {[&] { measurement->save_as("/data/a.vbf", true); return Value(); },
       R"({"id":2,"method":"Measurement.save_as","params":[5,"/data/a.vbf",true]})", "null",
       Value()},
      // Overloads share the call name; the host tells them apart by their parameters.
      {[&] { return host.keep(lyth.start(4)); }, R"({"id":3,"method":"Lyth.start","params":[0,4]})",
       "12", Value("Future 12")},
      {[&] { lyth.start(measurement); return Value(); },
       R"({"id":4,"method":"Lyth.start","params":[0,5]})", "null", Value()},
      {[&] { return host.keep(lyth.open("f", Remote::MeasurementFlags::Invisible)); },
       R"({"id":5,"method":"Lyth.open","params":[0,"f",1]})", "5", Value("Measurement 5")},
      // The non-virtual root overload asks for the empty path.
      {[&] { return host.keep(device->value_at(Remote::ValueTree::Status)); },
       R"({"id":6,"method":"Device.value_at","params":[9,"",1]})", "11", Value("Value 11")},
      {[&] { return host.keep(lyth.value_at("a/b", Remote::ValueTree::Hardware)); },
       R"({"id":7,"method":"Lyth.value_at","params":[0,"a/b",0]})", "null", Value()},
      {[&] { return lyth.call("run", JSON::Array{1, "two"}); },
       R"({"id":8,"method":"Lyth.call","params":[0,"run",[1,"two"]]})", R"({"ok":true})",
       JSON::parse(R"({"ok":true})")},
      {[&] {
         return host.keep(measurement->create_stack(Remote::Float64, {2, 3}, true));
       },
       R"({"id":9,"method":"Measurement.create_stack","params":[5,128,[2,3],true]})", "7",
       Value("Stack 7")},
      {[&] { return host.keep(lyth.call_hook("h", Remote::HookAction::Run, JSON::parse("{\"a\":1}"))); },
       R"({"id":10,"method":"Lyth.call_hook","params":[0,"h",5,{"a":1}]})", "null",
       Value("<local object>")},
      {[&] { lyth.set({3, "x"}, Value(1.5)); return Value(); },
       R"({"id":11,"method":"Lyth.set","params":[0,[3,"x"],1.5]})", "null", Value()},
      {[&] { lyth.set_observer(&observer); return Value(); },
       R"({"id":12,"method":"Lyth.set_observer","params":[0,)" + address_text(&observer) + "]}",
       "null", Value()},
      {[&] { stack->set_offset(0, -std::numeric_limits<double>::infinity()); return Value(); },
       R"({"id":13,"method":"Stack.set_offset","params":[7,0,"-Infinity"]})", "null", Value()},
      {[&] { return js(value->set_quiet_(tree)); },
       R"({"id":14,"method":"Value.set_quiet_","params":[11,)" + JSON::dump(js(tree)) + "]}",
       "true", Value(true)},
      {[&] { stack->signal_data_changed({{1, 4}}); return Value(); },
       R"({"id":15,"method":"Stack.signal_data_changed","params":[7,[[1,4]]]})", "null", Value()},
      {[&] { return js(lyth.path_to(Remote::Folder::Temp)); },
       R"({"id":16,"method":"Lyth.path_to","params":[0,8]})", R"("/tmp")", Value("/tmp")},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.request);
    auto [request, outcome] = host.exchange(k.call, k.result);
    EXPECT_EQ(request, k.request);
    EXPECT_EQ(outcome.shown(), k.expected);
  }
}

using test_support::is_shared;

// Every bound method of a proxy of X, called with value-initialised arguments
// (objects: proxies of id 3 of their class; callbacks: new function objects): its request
// names "{wire class}.{method}" and carries [object id, the arguments' wire forms...], and the
// reply converts to its result.
template <class X>
struct Every_Request {
  Raw_Host& host;
  std::shared_ptr<X> proxy;
  unsigned long id;

  template <class T>
  std::pair<T, Value> sample() {
    if constexpr (is_shared<T>::value) {
      using Y = typename T::element_type;
      if constexpr (std::is_base_of_v<Velk::Abstract_Function, Y>) {
        auto function = std::make_shared<Y>();
        return {function, Value(address_text(function.get()))};
      } else {
        auto object = host.proxy<Y>(3);
        host.keep(object);  // held: its release would be sent meanwhile
        return {object, Value(std::string("3"))};
      }
    } else {
      T value{};
      return {value, Value(JSON::dump(Remote::wire::write(value)))};
    }
  }

  template <class R, class... P>
  void visit(char const* method, std::function<R(P...)> Remote::Mirror<X>::*member) {
    const std::string call_name = std::string(Remote::Mirror<X>::wire_name_) + "." + method;
    SCOPED_TRACE(call_name);
    // Braces: made in order. The second members are JSON texts.
    std::tuple<std::pair<std::remove_cvref_t<P>, Value>...> samples{
        sample<std::remove_cvref_t<P>>()...};
    std::string params = "[" + std::to_string(id);
    std::apply([&](auto const&... s) { ((params += "," + std::get<std::string>(s.second)), ...); },
               samples);
    params += "]";
    // The reply: an object id for objects, an address for addresses, else the result
    // type's value-initialised form.
    std::string reply = "null";
    Value expected;
    if constexpr (is_shared<R>::value) {
      reply = "4";
      expected = Value(std::string(Remote::Mirror<typename R::element_type>::wire_name_) + " 4");
    } else if constexpr (std::is_pointer_v<R>) {
      reply = "4096";
      expected = Value("4096");
    } else if constexpr (!std::is_void_v<R>) {
      expected = Remote::wire::write(R{});
      reply = JSON::dump(expected);
    }
    auto& mirror = static_cast<Remote::Mirror<X>&>(*proxy);
    auto [request, outcome] = host.exchange(
        [&]() -> Value {
          if constexpr (std::is_void_v<R>) {
            std::apply([&](auto const&... s) { (mirror.*member)(s.first...); }, samples);
            return Value();
          } else {
            auto result =
                std::apply([&](auto const&... s) { return (mirror.*member)(s.first...); }, samples);
            if constexpr (is_shared<R>::value)
              return host.keep(result);  // held: its release would be sent meanwhile
            else if constexpr (std::is_pointer_v<R>)
              return Value(address_text(result));
            else
              return Remote::wire::write(result);
          }
        },
        reply);
    const auto sent = JSON::parse(request);
    EXPECT_EQ(sent["method"], Value(call_name));
    EXPECT_EQ(JSON::dump(sent["params"]), params);
    EXPECT_EQ(outcome.shown(), expected);
  }
};

template <class... X>
void request_every_method(Raw_Host& host) {
  (Remote::Mirror<X>::accept_(Every_Request<X>{host, host.proxy<X>(7), 7}), ...);
}

TEST(Proxy, EveryMethodOfEveryInterfaceSendsItsCallNameAndArguments) {
  Raw_Host host;
  Remote::Mirror<Remote::Application>::accept_(Every_Request<Remote::Application>{host, host.lyth, 0});
  request_every_method<Remote::Device, Remote::Measurement, Remote::Configuration, Remote::Stack,
                       Remote::PhotonStream, Remote::Value, Remote::Object,
                       Remote::MeasurementGuiLock, Remote::Future, Remote::Promise>(host);
}

// ---- results ----------------------------------------------------------------------------

TEST(Proxy, RepliesConvertToTheResultTypeOrAreRefused) {
  Raw_Host host;
  auto& lyth = *host.lyth;
  auto device = host.proxy<Remote::Device>(9);
  auto measurement = host.proxy<Remote::Measurement>(5);
  auto stack = host.proxy<Remote::Stack>(7);
  const std::string refused = "<bad variant access>";
  const struct {
    char const* what;
    std::function<Value()> call;
    std::string result;
    Value expected;
  } cases[] = {
      {"bool", [&] { return js(lyth.loop_enabled()); }, "true", Value(true)},
      {"bool", [&] { return js(lyth.loop_enabled()); }, "1", Value(refused)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, "7", Value(7)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, "7.0", Value(7)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, "-2147483648",
       Value(-2147483648)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, "7.5", Value(refused)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, "2147483648",
       Value(refused)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, R"("7")",
       Value(refused)},
      {"int", [&] { return js(measurement->number_of_configurations()); }, "null", Value(refused)},
      {"unsigned enum", [&] { return js(device->status()); }, "4294967295", Value(4294967295ul)},
      {"unsigned enum", [&] { return js(device->status()); }, "-1", Value(refused)},
      {"signed enum", [&] { return js(static_cast<int>(lyth.power_status())); }, "2", Value(2)},
      {"signed enum", [&] { return js(static_cast<int>(lyth.power_status())); }, "4294967295",
       Value(refused)},
      {"size", [&] { return js(stack->number_of_elements()); }, "18446744073709551615",
       Value(18446744073709551615ul)},
      {"string", [&] { return js(lyth.version()); }, "null", Value(refused)},
      {"JSON", [&] { return lyth.system_info(); }, "null", Value()},
      {"void", [&] { lyth.power_up(); return Value(); }, R"({"anything":[1]})", Value()},
      {"double", [&] { return js(stack->length(0)); }, R"("NaN")", Value("NaN")},
      {"list", [&] { return js(lyth.measurement_names()); }, R"(["a","b"])",
       JSON::parse(R"(["a","b"])")},
      {"list", [&] { return js(lyth.measurement_names()); }, R"(["a",1])", Value(refused)},
      {"pairs", [&] { return js(lyth.devices()); }, R"({"a":"b"})", Value(refused)},
      {"address", [&] { return js(device->slot({1, "k"}) == nullptr); }, "0", Value(true)},
      // Object results: an id, or null for none.
      {"object", [&] { return named(lyth.device("d")); }, "9", Value("Device 9")},
      {"object", [&] { return named(lyth.device("d")); }, "null", Value()},
      {"object", [&] { return named(lyth.device("d")); }, "-1", Value(refused)},
      {"object", [&] { return named(lyth.device("d")); }, "1.5", Value(refused)},
      {"object", [&] { return named(lyth.device("d")); }, R"("9")", Value(refused)},
      {"object", [&] { return named(lyth.device("d")); }, "9.0", Value("Device 9")},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(std::string(k.what) + " from " + k.result);
    EXPECT_EQ(host.exchange(k.call, k.result).second.shown(), k.expected);
  }
}

TEST(Proxy, ANullFutureIsReadyWithNull) {
  Raw_Host host;
  auto value = host.proxy<Remote::Value>(11);
  std::shared_ptr<Remote::Future> future;
  auto [request, outcome] = host.exchange([&] { future = value->trigger(); }, "null");
  EXPECT_EQ(request, R"({"id":0,"method":"Value.trigger","params":[11]})");
  ASSERT_TRUE(future);
  EXPECT_EQ(dynamic_cast<Remote::Abstract_Adapter*>(future.get()), nullptr);
  EXPECT_EQ(future->wait_for(0), Remote::Future::Status::Ready);
  EXPECT_EQ(future->get(), Value());
  EXPECT_EQ(host.client->proxy_cache.map.count(0), 0u);
}

TEST(Proxy, ErrorRepliesThrowTheHostsMessage) {
  Raw_Host host;
  auto pending = host.start([&] { return host.lyth->version(); });
  const auto request = host.server.receive();
  host.reply(request, R"("error":{"code":-32601,"message":"Method not found: Lyth.version"})");
  EXPECT_EQ(Raw_Host::wait(pending).error, "Method not found: Lyth.version");

  // The proxy is unchanged by a failure: the next call is made normally.
  EXPECT_EQ(host.exchange([&] { return host.lyth->version(); }, R"("2")").second.shown(), Value("2"));
}

// ---- proxy identity and releases --------------------------------------------------------

TEST(Proxy, OneLiveProxyPerIdReleasedOnceWhenTheLastHolderLetsGo) {
  Raw_Host host;
  auto& lyth = *host.lyth;
  std::shared_ptr<Remote::Measurement> first, second;
  host.exchange([&] { first = lyth.measurement("m"); }, "5");
  host.exchange([&] { second = lyth.active_measurement(); }, "5");
  EXPECT_EQ(first, second);
  EXPECT_EQ(named(first), Value("Measurement 5"));
  first.reset();
  EXPECT_TRUE(host.server.quiet(50));
  second.reset();
  // It gives back both hand-outs.
  EXPECT_EQ(host.server.receive(), R"({"method":"Measurement.delete","params":[5,2]})");
  // The cache forgets the released proxy; the id returned again gives a new proxy.
  EXPECT_TRUE(host.client->proxy_cache.map.empty());
  host.exchange([&] { first = lyth.measurement("m"); }, "5");
  EXPECT_EQ(named(first), Value("Measurement 5"));
  EXPECT_EQ(host.client->proxy_cache.map.size(), 1u);
  first.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Measurement.delete","params":[5,1]})");
}

TEST(Proxy, AnIdOfAnotherClassGetsAProxyOfTheRequestedClass) {
  Raw_Host host;
  auto& lyth = *host.lyth;
  std::shared_ptr<Remote::Object> object;
  std::shared_ptr<Remote::PhotonStream> stream;
  host.exchange([&] { object = lyth.photon_stream_server(); }, "21");
  host.exchange([&] { stream = lyth.photon_stream("s"); }, "21");
  ASSERT_TRUE(stream);
  EXPECT_EQ(named(object), Value("Object 21"));
  EXPECT_EQ(named(stream), Value("PhotonStream 21"));
  // Each releases its own object.
  stream.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"PhotonStream.delete","params":[21,1]})");
  object.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Object.delete","params":[21,1]})");
}

TEST(Proxy, TheRootIsNeverTakenFromTheCache) {
  Raw_Host host;
  std::shared_ptr<Remote::Device> device;
  host.exchange([&] { device = host.lyth->device("zero"); }, "0");
  EXPECT_EQ(named(device), Value("Device 0"));
  EXPECT_NE(dynamic_cast<void*>(device.get()), dynamic_cast<void*>(host.lyth.get()));
  device.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Device.delete","params":[0,1]})");
  host.lyth.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Lyth.delete","params":[0,1]})");
}

// A future's get() asks with wait_for slices until the value is there, then for the value;
// wait_for(ms) waits in slices of its own, one when ms is within a slice.
TEST(Proxy, FutureWaitsAreRemoteWaitForSlices) {
  Raw_Host host;
  auto future = host.proxy<Remote::Future>(12);
  const std::string slice = std::to_string(Remote::Sliced_Future::slice.count());
  auto got = host.start([&] { return future->get(); });
  EXPECT_EQ(host.answer("0"), R"({"id":0,"method":"Future.wait_for","params":[12,)" + slice + "]}");
  EXPECT_EQ(host.answer("0"), R"({"id":1,"method":"Future.wait_for","params":[12,)" + slice + "]}");
  EXPECT_EQ(host.answer("1"), R"({"id":2,"method":"Future.wait_for","params":[12,)" + slice + "]}");
  EXPECT_EQ(host.answer("[5]"), R"({"id":3,"method":"Future.get","params":[12]})");
  EXPECT_EQ(Raw_Host::wait(got).shown(), JSON::parse("[5]"));

  auto waited = host.start([&] { return static_cast<int>(future->wait_for(50)); });
  EXPECT_EQ(host.answer("0"), R"({"id":4,"method":"Future.wait_for","params":[12,50]})");
  EXPECT_EQ(Raw_Host::wait(waited).shown(), Value(0));
  EXPECT_TRUE(host.server.quiet(50));
}

// A future's get() and wait_for(ms) are one call each to their caller, however many slices
// they wait in: a connection lost between two slices ends them as it ends a call that
// waits, naming the connection, not as a call made on a closed one. A wait begun after the
// loss is such a call: "Connection closed.".
TEST(Proxy, AFutureWaitThatTheLossOfTheConnectionEndsNamesIt) {
  for (const bool get : {true, false}) {
    SCOPED_TRACE(get ? "get()" : "wait_for(ms)");
    Raw_Host host;
    auto future = host.proxy<Remote::Future>(12);
    auto waiting = host.start([&] {
      if (get)
        future->get();
      else
        future->wait_for(600000);
    });
    host.answer("0");  // the first slice: not ready yet
    host.server.close_connection();
    EXPECT_EQ(Raw_Host::wait(waiting).error,
              fmt::format("Connection to 127.0.0.1:{} closed: End of file", host.server.port()));
    EXPECT_EQ(error_of([&] { future->get(); }), "Connection closed.");
    EXPECT_EQ(error_of([&] { future->wait_for(600000); }), "Connection closed.");
  }
}

TEST(Proxy, ConnectionFutureIsLocalAndReadyOnceTheConnectionCloses) {
  Raw_Host host;
  auto device = host.proxy<Remote::Device>(9);
  auto value = host.proxy<Remote::Value>(11);
  auto connection = device->connection_future();
  EXPECT_EQ(connection->wait_for(0), Remote::Future::Status::Timeout);
  EXPECT_TRUE(host.server.quiet(50));

  host.server.close_connection();
  EXPECT_EQ(connection->wait_for(test_support::peer_wait_ms), Remote::Future::Status::Ready);
  EXPECT_EQ(connection->get(), Value());
  // Interfaces without an Object base have it through the proxy's adapter part.
  EXPECT_EQ(dynamic_cast<Remote::Abstract_Adapter&>(*value).connection_future()->wait_for(0),
            Remote::Future::Status::Ready);
  // Once closed: calls fail without waiting for a reply (one made while the failure is
  // reported waits for the report, then fails with its text), releases send nothing and
  // do not fail.
  const auto first = error_of([&] { device->driver_name(); });
  EXPECT_TRUE(first == fmt::format("Connection to 127.0.0.1:{} closed: End of file",
                                    host.server.port()) ||
              first == "Connection closed.")
      << first;
  EXPECT_EQ(error_of([&] { device->driver_name(); }), "Connection closed.");
  EXPECT_NO_THROW(device.reset());
  EXPECT_NO_THROW(host.lyth.reset());
}

TEST(Proxy, ACallWaitingWhenTheConnectionClosesEndsExpired) {
  Raw_Host host;
  std::atomic<bool> expired{false};
  auto pending = host.start([&] {
    try {
      host.lyth->power_up();
    } catch (const Velk::CallableExpired&) {
      expired = true;
    }
  });
  host.server.receive();
  host.server.close_connection();
  EXPECT_TRUE(Raw_Host::wait(pending).value);
  EXPECT_TRUE(expired);
}

TEST(Proxy, TheLastProxyClosesTheConnection) {
  Raw_Host host;
  auto stack = host.proxy<Remote::Stack>(7);
  std::weak_ptr<Remote::Client> client = host.client;
  host.client.reset();  // only the proxies hold it now
  host.lyth.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Lyth.delete","params":[0,1]})");
  EXPECT_FALSE(client.expired());
  stack.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Stack.delete","params":[7,1]})");
  EXPECT_TRUE(host.server.closed_by_peer());
  EXPECT_TRUE(client.expired());
}

// ---- releases ---------------------------------------------------------------------------

// The host may hand an object out again while the release of its last proxy is on its way;
// it counts what it hands out and lets the object go once every hand-out has come back. So
// a release goes at once, whatever calls are outstanding, with how often its proxy received
// the object; a reply that names the object once its proxy has been let go makes a new
// proxy, which counts its own.
TEST(Proxy, AReleaseGoesAtOnceWithHowOftenItsProxyReceivedTheObject) {
  Raw_Host host(3);
  auto& lyth = *host.lyth;
  auto camera = host.proxy<Remote::Device>(5);
  std::shared_ptr<Remote::Device> again;
  auto asking = host.start([&] { again = lyth.device("cam"); });
  const auto asked = host.server.receive();
  EXPECT_EQ(asked, R"({"id":0,"method":"Lyth.device","params":[0,"cam"]})");
  camera.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Device.delete","params":[5,1]})");
  host.reply(asked, R"("result":5)");
  EXPECT_EQ(Raw_Host::wait(asking).error, "");
  EXPECT_EQ(named(again), Value("Device 5"));
  // Received twice more while it lives: its release gives back three.
  for (int i = 0; i < 2; ++i) host.exchange([&] { lyth.device("cam"); }, "5");
  EXPECT_TRUE(host.server.quiet(50));
  again.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Device.delete","params":[5,3]})");
}

// A call of a class that the host keeps waiting holds back neither the releases of the
// class nor other threads' calls of it, whatever was released before it: the host may
// even answer it only once the next call has reached it.
TEST(Proxy, NoCallWaitsForAnotherCallOfItsClassOrForARelease) {
  Raw_Host host(3);
  auto& lyth = *host.lyth;
  auto six = host.proxy<Remote::Device>(6);
  auto first = host.start([&] { return host.keep(lyth.device("a")); });
  const auto a = host.server.receive();
  six.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Device.delete","params":[6,1]})");
  auto slow = host.start([&] { return host.keep(lyth.device("slow")); });
  const auto s = host.server.receive();
  host.reply(a, R"("result":7)");
  EXPECT_EQ(Raw_Host::wait(first).shown(), Value("Device 7"));
  auto next = host.start([&] { return host.keep(lyth.device("c")); });
  EXPECT_EQ(host.answer("8"), R"({"id":2,"method":"Lyth.device","params":[0,"c"]})");
  EXPECT_EQ(Raw_Host::wait(next).shown(), Value("Device 8"));
  host.reply(s, R"("result":9)");
  EXPECT_EQ(Raw_Host::wait(slow).shown(), Value("Device 9"));
}

// A query callback that the client connects to the host; the host calls it with
// `query_call`.
using Query_Callback = Velk::Function<std::string(Remote::Query const&)>;
std::shared_ptr<Query_Callback> connected_query(Raw_Host& host,
                                                std::function<std::string(Remote::Query const&)> f) {
  auto query = std::make_shared<Query_Callback>(std::move(f));
  EXPECT_EQ(host.exchange([&] { return host.lyth->connect_query_cb(query); }, "true").second.shown(),
            Value(true));
  return query;
}
std::string query_call(int id, const Query_Callback& query, const Remote::Query& q) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"call","params":[)" +
         address_text(&query) + "," + JSON::dump(js(q)) + "]}";
}

// A release made inside a callback rides on the callback's reply, its count beside the
// two-element entry that every host reads, also while a call that may hand the object out
// again is outstanding. A callback that lets an object's last proxy go and then receives
// the object again keeps it: its reply gives back the old proxy's hand-out, and the new
// proxy counts its own.
TEST(Proxy, AReleaseInsideACallbackRidesOnItsReplyWithItsCount) {
  Raw_Host host(3);
  auto& lyth = *host.lyth;
  auto nine = host.proxy<Remote::Device>(9);
  auto ten = host.proxy<Remote::Device>(10);
  std::shared_ptr<Remote::Device> kept;
  const auto query = connected_query(host, [&](Remote::Query const& q) {
    if (q.message_ == "ten") {
      ten.reset();
    } else {
      nine.reset();
      kept = lyth.device("cam");
    }
    return std::string("ok");
  });
  const auto ask = [&](int id, const char* message) {
    Remote::Query q;
    q.message_ = message;
    host.server.send(query_call(id, *query, q));
  };
  ask(1, "ten");
  EXPECT_EQ(host.server.receive(),
            R"({"deletion_counts":[1],"deletions":[["Device",10]],"id":1,"result":"ok"})");

  auto asking = host.start([&] { return host.keep(lyth.device("other")); });
  const auto asked = host.server.receive();
  ask(2, "nine");
  EXPECT_EQ(host.answer("9"), R"({"id":2,"method":"Lyth.device","params":[0,"cam"]})");
  EXPECT_EQ(host.server.receive(),
            R"({"deletion_counts":[1],"deletions":[["Device",9]],"id":2,"result":"ok"})");
  EXPECT_EQ(named(kept), Value("Device 9"));
  host.reply(asked, R"("result":11)");
  EXPECT_EQ(Raw_Host::wait(asking).shown(), Value("Device 11"));
  kept.reset();
  EXPECT_EQ(host.server.receive(), R"({"method":"Device.delete","params":[9,1]})");
}

// A call whose result is an object, given up on (Remote::Call_Interrupt) before its reply
// came: the object that the late reply names is released as a dropped proxy's is, so the
// host holds nothing for it; so too when the decision throws, whose exception the caller
// gets.
TEST(Proxy, TheObjectThatTheLateReplyOfACallGivenUpOnNamesIsReleased) {
  for (const bool throws : {false, true}) {
    for (const unsigned long named_id : {5ul, 7ul}) {
      SCOPED_TRACE(std::to_string(named_id) + (throws ? ", a decision that throws" : ""));
      Raw_Host host(3);
      auto& lyth = *host.lyth;
      Remote::Call_Interrupt interrupt;
      auto camera = host.proxy<Remote::Device>(5);
      auto asking = host.start([&] {
        const Remote::Call_Interrupt::Scope scope(interrupt, [throws]() -> bool {
          if (throws) throw std::runtime_error("decided");
          return true;
        });
        return host.keep(lyth.device("cam"));
      });
      const auto asked = host.server.receive();
      EXPECT_EQ(asked, R"({"id":0,"method":"Lyth.device","params":[0,"cam"]})");
      interrupt.interrupt();
      EXPECT_EQ(Raw_Host::wait(asking).error, throws ? "decided" : "Call abandoned.");
      camera.reset();
      EXPECT_EQ(host.server.receive(), R"({"method":"Device.delete","params":[5,1]})");
      host.reply(asked, R"("result":)" + std::to_string(named_id));
      // Released once more, even the object released just before: the host counted that
      // hand-out too.
      EXPECT_EQ(host.server.receive(),
                R"({"method":"Device.delete","params":[)" + std::to_string(named_id) + ",1]}");
      EXPECT_TRUE(host.version_is_next(1)) << "nothing more";
      EXPECT_EQ(host.client->responses.late_replies(), 0u);
    }
  }
}

// ---- object arguments -------------------------------------------------------------------

TEST(Proxy, ObjectArgumentsMustBeProxiesOfTheSameConnection) {
  Raw_Host host, other;
  auto mine = host.proxy<Remote::Measurement>(5);
  auto theirs = other.proxy<Remote::Measurement>(5);
  auto local = std::make_shared<Remote::Mirror<Remote::Device>>();

  auto [request, outcome] =
      host.exchange([&] { return host.keep(host.lyth->clone_measurement(mine, 1)); }, "6");
  EXPECT_EQ(request, R"({"id":0,"method":"Lyth.clone_measurement","params":[0,5,1]})");
  EXPECT_EQ(outcome.shown(), Value("Measurement 6"));

  const struct {
    std::function<void()> call;
    std::string error;
  } refused[] = {
      {[&] { host.lyth->activate(theirs); }, "Not a remote object of this connection."},
      {[&] { host.lyth->activate(nullptr); }, "Empty remote object argument."},
      {[&] { host.lyth->reset(local); }, "Not a remote object of this connection."},
  };
  for (auto const& k : refused) {
    const auto outcome = outcome_of(k.call);
    EXPECT_TRUE(outcome.invalid_argument);
    EXPECT_EQ(outcome.error, k.error);
  }
  // Refused before anything was sent.
  EXPECT_TRUE(host.server.quiet(50));
}

// ---- threads ----------------------------------------------------------------------------

TEST(Proxy, ConcurrentCallersEachReceiveTheirOwnResult) {
  Raw_Host host(2);
  auto stack = host.proxy<Remote::Stack>(7);
  constexpr int callers = 6;
  std::vector<std::future<Outcome>> pending;
  for (int i = 0; i < callers; ++i)
    pending.push_back(host.start([&, i] { return stack->label(i); }));
  // Answered in the reverse order of arrival, each with the dimension it asked for.
  std::vector<std::string> requests;
  for (int i = 0; i < callers; ++i) requests.push_back(host.server.receive());
  for (int i = callers - 1; i >= 0; --i) {
    const auto dimension = std::get<JSON::Array>(JSON::parse(requests[i])["params"]).back();
    host.reply(requests[i], R"("result":"label )" + JSON::dump(dimension) + "\"");
  }
  for (int i = 0; i < callers; ++i)
    EXPECT_EQ(Raw_Host::wait(pending[i]).shown(), Value("label " + std::to_string(i)));
}

}  // namespace
