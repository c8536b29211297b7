// The client against the test host: a real server publishing a fake application that
// records every call it receives. Every method of every interface reaches the host as
// itself, object and callback arguments arrive as the host's own objects and slots,
// callbacks come back, errors are the host's; and the client drives the test host
// program in another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "VelkIo/json/slot.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_objects/server/launcher.hpp"
#include "support/program.hpp"
#include "support/test_host.hpp"
#include "support/test_thread.hpp"
#include "support/type_helpers.hpp"

namespace {

using JSON::Value;

using test_support::is_shared;

std::string text(Value const& v) { return JSON::dump(v); }

template <class X>
std::string wire_name() {
  return Remote::Mirror<X>::wire_name_;
}

// The test host published on loopback, and a client connected to it.
struct Hosted {
  explicit Hosted(int client_threads = 3, int call_time_limit = 10000) {
    launcher.create(host.application());
    Remote::Server::Configuration c;
    c.threads = 4;
    c.timeout = call_time_limit;
    c.endpoints = {{"127.0.0.1", 0}};
    launcher.start(c);
    Remote::lyth::Client::Configuration k;
    k.host = "127.0.0.1";
    k.port = launcher.listening_endpoints().at(0).port();
    k.threads = client_threads;
    lyth = Remote::lyth::get_application(k);
  }
  ~Hosted() { lyth.reset(); }

  // Waits, without a time limit of its own beyond the host's, until `name` has gone from
  // the host (the release is a notification, applied on a server thread).
  bool gone(std::string const& name) {
    for (int i = 0; i < 500 && host.alive(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !host.alive(name);
  }

  test_host::Host host;  // outlives the server
  Remote::Server::Launcher<Remote::Application> launcher;
  std::shared_ptr<Remote::Application> lyth;
};

// Runs call(thread, round) for `rounds` rounds on each of `threads` threads that start
// together; what the calls threw: how many, and the first one's text.
std::pair<int, std::string> on_threads(int threads, int rounds, std::function<void(int, int)> call) {
  std::latch start(threads);
  std::mutex mutex;
  std::pair<int, std::string> failures{0, {}};
  {
    std::vector<test_support::Thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
          try {
            call(t, i);
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            if (failures.first++ == 0) failures.second = e.what();
          }
        }
      });
    for (auto& w : workers) w.join();
  }
  return failures;
}

// One object of every class the host can hand out, with the name its journal gives it
// (empty for the futures and promises, which are the transport's own and record nothing).
struct Objects {
  explicit Objects(Hosted& hosted) : h(hosted) {}

  template <class X>
  std::pair<std::shared_ptr<X>, std::string> get() {
    auto& lyth = *h.lyth;
    if constexpr (std::is_same_v<X, Remote::Application>) {
      return {h.lyth, "Lyth"};
    } else if constexpr (std::is_same_v<X, Remote::Device>) {
      return {lyth.device("cam"), "Device:cam"};
    } else if constexpr (std::is_same_v<X, Remote::Measurement>) {
      return {lyth.measurement("m"), "Measurement:m"};
    } else if constexpr (std::is_same_v<X, Remote::Configuration>) {
      return {lyth.measurement("m")->configuration(std::string("c")), "Configuration:c"};
    } else if constexpr (std::is_same_v<X, Remote::Stack>) {
      return {lyth.stack("s"), "Stack:s"};
    } else if constexpr (std::is_same_v<X, Remote::PhotonStream>) {
      return {lyth.photon_stream("p"), "PhotonStream:p"};
    } else if constexpr (std::is_same_v<X, Remote::Value>) {
      return {lyth.value_at("v", Remote::ValueTree::Hardware), "Value:v"};
    } else if constexpr (std::is_same_v<X, Remote::Object>) {
      return {lyth.photon_stream_server(), "Object:photon_stream_server"};
    } else if constexpr (std::is_same_v<X, Remote::MeasurementGuiLock>) {
      return {lyth.acquire_measurement_gui_lock(),
              "MeasurementGuiLock:acquire_measurement_gui_lock[" +
                  std::to_string(Remote::MeasurementGuiLockFlags::Default) + "]"};
    } else if constexpr (std::is_same_v<X, Remote::Future>) {
      return {lyth.start(Remote::MeasurementStartFlags::Default), ""};
    } else {
      return {lyth.create_promise(), ""};
    }
  }

  // A value of each parameter type and its JSON form in the host's journal.
  template <class T>
  struct Sample {
    T value;
    Value journal;
  };
  template <class T>
  Sample<T> sample() {
    if constexpr (is_shared<T>::value) {
      using Y = typename T::element_type;
      if constexpr (std::is_base_of_v<Velk::Abstract_Function, Y>) {
        auto function = std::make_shared<Y>();
        return {function, Value(static_cast<std::uint64_t>(
                              reinterpret_cast<std::uintptr_t>(function.get())))};
      } else {
        auto [object, name] = get<Y>();
        return {object, Value(name)};
      }
    } else if constexpr (std::is_same_v<T, Remote::Device::Slot*>) {
      auto* slot = get<Remote::Device>().first->slot({});
      return {slot, Remote::wire::write(slot)};
    } else if constexpr (std::is_pointer_v<T>) {
      // No method hands out these observers: null, which every connection may send.
      return {nullptr, Remote::wire::write(static_cast<T>(nullptr))};
    } else {
      T value{};
      return {value, Remote::wire::write(value)};
    }
  }

  Hosted& h;
};

// Calls every bound method of X's proxy with sample arguments and holds the host's journal
// and the converted result to what the host did and answered.
template <class X>
struct Every_Method {
  Objects& objects;

  template <class R, class... P>
  void visit(char const* method, std::function<R(P...)> Remote::Mirror<X>::*member) {
    const std::string key = wire_name<X>() + "." + method;
    SCOPED_TRACE(key);
    // A fresh object per method: a promise is settled once.
    auto [proxy, name] = objects.get<X>();
    ASSERT_TRUE(proxy);
    // Braces: the samples are made in order.
    std::tuple<Objects::Sample<std::remove_cvref_t<P>>...> samples{
        objects.sample<std::remove_cvref_t<P>>()...};
    objects.h.host.clear_journal();
    auto& mirror = static_cast<Remote::Mirror<X>&>(*proxy);
    auto call = [&] {
      return std::apply([&](auto const&... s) { return (mirror.*member)(s.value...); }, samples);
    };
    if constexpr (std::is_void_v<R>) {
      ASSERT_NO_THROW(call());
    } else {
      R result{};
      ASSERT_NO_THROW(result = call());
      check_result(std::string(method), result);
    }
    const auto journal = objects.h.host.journal();
    if (name.empty()) {
      EXPECT_TRUE(journal.empty());
      return;
    }
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].object, name);
    EXPECT_EQ(journal[0].method, method);
    JSON::Array sent;
    std::apply([&](auto const&... s) { (sent.push_back(s.journal), ...); }, samples);
    EXPECT_EQ(text(Value(journal[0].args)), text(Value(sent)));
  }

  template <class R>
  static void check_result(std::string const& method, R const& result) {
    if constexpr (is_shared<R>::value) {
      using Y = typename R::element_type;
      // Every object result is a proxy of its class on this connection.
      auto const* proxy = dynamic_cast<Remote::Abstract_Adapter const*>(result.get());
      ASSERT_TRUE(proxy);
      EXPECT_EQ(proxy->name, wire_name<Y>());
    } else if constexpr (std::is_pointer_v<R>) {
      EXPECT_TRUE(result);  // an address of the host's process
    } else if constexpr (std::is_same_v<X, Remote::Future>) {
      // The host's default future: ready, holding null.
      if constexpr (std::is_same_v<R, Remote::Future::Status>)
        EXPECT_EQ(result, Remote::Future::Status::Ready);
      else
        EXPECT_EQ(result, Value());
    } else if (method.starts_with("connect")) {
      EXPECT_EQ(text(Remote::wire::write(result)), "true");  // the host took the callback
    } else if (std::is_same_v<X, Remote::Application> && method == "version") {
      EXPECT_EQ(text(Remote::wire::write(result)), text(Value(test_host::default_version)));
    } else {
      // The host's default: the value-initialised result.
      EXPECT_EQ(text(Remote::wire::write(result)), text(Remote::wire::write(R{})));
    }
  }
};

template <class... X>
void every_method_of(Objects& objects) {
  (Remote::Mirror<X>::accept_(Every_Method<X>{objects}), ...);
}

TEST(With_Test_Host, EveryMethodOfEveryInterfaceReachesTheHostAsItself) {
  Hosted hosted;
  Objects objects(hosted);
  every_method_of<Remote::Application, Remote::Device, Remote::Measurement, Remote::Configuration,
                  Remote::Stack, Remote::PhotonStream, Remote::Value, Remote::Object,
                  Remote::MeasurementGuiLock, Remote::Future, Remote::Promise>(objects);
}

TEST(With_Test_Host, OneProxyPerObjectAndTheHostReleasesItWithTheLastHolder) {
  Hosted hosted;
  auto& host = hosted.host;
  auto camera = hosted.lyth->device("cam");
  EXPECT_EQ(hosted.lyth->device("cam"), camera);
  // An object the host handed out stays while the client holds its proxy.
  host.release("Device:cam");
  EXPECT_TRUE(host.alive("Device:cam"));
  camera.reset();
  EXPECT_TRUE(hosted.gone("Device:cam"));
  // The same name again: a new object on the host, a new proxy here.
  camera = hosted.lyth->device("cam");
  EXPECT_EQ(camera->name(), "");  // the host's default text
  EXPECT_EQ(host.calls("Device.name").at(0).object, "Device:cam");
}

// The release of a proxy and the request that names its object again right after it: the
// host applies the release first, so the new proxy names a live object.
TEST(With_Test_Host, AnObjectNamedAgainRightAfterItsReleaseStaysWithTheHost) {
  Hosted hosted;
  int unknown = 0;
  for (int i = 0; i < 1000; ++i) {
    auto stack = hosted.lyth->stack("s");
    try {
      stack->offset(0);
    } catch (const std::runtime_error&) {
      ++unknown;
    }
  }
  EXPECT_EQ(unknown, 0);
}

// Threads that each take the same object, call it and let it go: one thread's release of
// the last proxy meets another's request for the object, which the host answers with the
// object before it reads the release. No call may find the object gone, and once every
// proxy has gone, the host lets the object go.
TEST(With_Test_Host, ThreadsThatShareAnObjectNeverFindItUnknown) {
  Hosted hosted(3);
  auto& lyth = *hosted.lyth;
  const auto [failed, first] = on_threads(8, 2000, [&](int, int) { lyth.device("cam")->status(); });
  EXPECT_EQ(failed, 0) << first;
  // Every proxy has gone, so every release has been sent; a request read after them finds
  // them applied.
  hosted.host.release("Device:cam");
  lyth.version();
  EXPECT_FALSE(hosted.host.alive("Device:cam"));
}

// Threads that ask for a new object in every call and let it go at once, the host keeping
// none of them itself (only its table of what it handed out), beside threads that share
// one object. The calls of the class overlap all the time while releases go at once; no
// call finds its object gone, and once the last call has ended every release has reached
// the host.
TEST(With_Test_Host, ThreadsThatTakeANewObjectEachCallLetTheHostFreeIt) {
  Hosted hosted(3);
  auto& lyth = *hosted.lyth;
  constexpr int threads = 8, sharing = 2, rounds = 200;
  const auto name = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
  const auto [failed, first] = on_threads(threads, rounds, [&](int t, int i) {
    if (t < sharing) {
      lyth.device("cam")->status();
    } else {
      auto device = lyth.device(name(t, i));
      device->status();
      hosted.host.release("Device:" + name(t, i));
    }
  });
  EXPECT_EQ(failed, 0) << first;
  hosted.host.release("Device:cam");
  // A request read after every release.
  lyth.version();
  EXPECT_FALSE(hosted.host.alive("Device:cam"));
  int alive = 0;
  for (int t = sharing; t < threads; ++t)
    for (int i = 0; i < rounds; ++i) alive += hosted.host.alive("Device:" + name(t, i));
  EXPECT_EQ(alive, 0);
}

// Releases made inside callbacks ride on their answers, which the host applies only once
// its call of the callback has them, while other threads' calls hand the same object out
// meanwhile: the counts keep the object for those calls, no call finds it gone, and once
// every proxy has gone the host lets it go.
TEST(With_Test_Host, ReleasesInsideCallbacksLeaveTheObjectToCallsThatShareIt) {
  Hosted hosted(3);
  auto& lyth = *hosted.lyth;
  auto query = std::make_shared<Velk::Function<std::string(Remote::Query const&)>>(
      [&](Remote::Query const&) {
        lyth.device("cam")->status();
        return std::string("ok");
      });
  ASSERT_TRUE(lyth.connect_query_cb(query));
  const JSON::Array args{JSON::parse(R"({"buttons":[],"id":"","message":"","tasks":{},"type":0})")};
  std::atomic<bool> done{false};
  std::vector<std::string> outcomes;  // of the host's calls that failed
  test_support::Thread caller([&] {
    do {
      const auto out = hosted.host.fire("query_cb", args);
      if (text(out) != R"([{"result":"ok"}])") outcomes.push_back(text(out));
    } while (!done);
  });
  const auto [failed, first] = on_threads(6, 1000, [&](int, int) { lyth.device("cam")->status(); });
  done = true;
  caller.join();
  EXPECT_EQ(failed, 0) << first;
  EXPECT_TRUE(outcomes.empty()) << outcomes.front();
  hosted.host.release("Device:cam");
  lyth.version();  // read after every release
  EXPECT_FALSE(hosted.host.alive("Device:cam"));
}

TEST(With_Test_Host, ErrorRepliesThrowTheHostsMessage) {
  Hosted hosted;
  auto& host = hosted.host;
  host.fail("Lyth.version", "the host failed");
  host.fail("Lyth.device_names", "", true);
  // An object the host never handed out on this connection.
  auto camera = hosted.lyth->device("cam");
  auto stranger = Remote::make_proxy<Remote::Device>(
      *dynamic_cast<Remote::Abstract_Adapter&>(*hosted.lyth).client, JSON::Value(12345));
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { hosted.lyth->version(); }, "Internal error: the host failed"},
      {[&] { hosted.lyth->device_names(); }, "Internal error: bad variant access"},
      {[&] { stranger->driver_name(); }, "Internal error: Unknown object"},
  };
  for (auto const& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << k.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), k.message);
    }
  }
  // The proxy is unchanged by failures.
  host.unscript("Lyth.version");
  EXPECT_EQ(hosted.lyth->version(), test_host::default_version);
}

// A callback that asks the host something while the host waits for its answer, and lets
// go of a proxy meanwhile: the release rides on the answer and the host applies it.
TEST(With_Test_Host, CallbacksAnswerTheHostAndMayCallItBack) {
  Hosted hosted;
  auto& host = hosted.host;
  host.script("Lyth.version", Value("7.1"));
  auto stack = hosted.lyth->stack("s1");
  host.release("Stack:s1");
  auto query = std::make_shared<Velk::Function<std::string(Remote::Query const&)>>(
      [&](Remote::Query const& q) {
        stack.reset();
        return q.message_ + " " + hosted.lyth->version();
      });
  EXPECT_TRUE(hosted.lyth->connect_query_cb(query));
  // A script's callback receives the parameters as they came.
  class Echo : public JSON::Slot<Value(Value)> {
   public:
    Value call(Value const& args) const override { return Value(JSON::Array{args}); }
  };
  auto echo = std::make_shared<Echo>();
  EXPECT_TRUE(hosted.lyth->connect_trevix(1, echo));

  EXPECT_EQ(text(host.fire("query_cb", JSON::Array{JSON::parse(
                                           R"({"buttons":["Yes"],"id":"q","message":"go on?","tasks":{},"type":2})")})),
            R"([{"result":"go on? 7.1"}])");
  EXPECT_FALSE(host.alive("Stack:s1"));
  EXPECT_EQ(text(host.fire("trevix", JSON::Array{Value("in")})), R"([{"result":[["in"]]}])");

  // A callback that fails, and one that has gone.
  auto failing = std::make_shared<Velk::Function<Value(Value)>>(
      [](Value) -> Value { throw std::runtime_error("no"); });
  EXPECT_TRUE(hosted.lyth->disconnect_trevix(1, echo));
  EXPECT_TRUE(hosted.lyth->connect_trevix(1, failing));
  EXPECT_EQ(text(host.fire("trevix", JSON::Array{Value("in")})),
            R"([{"error":"Internal error: no"}])");
  failing.reset();
  EXPECT_EQ(text(host.fire("trevix", JSON::Array{Value("in")})), R"([{"expired":true}])");
}

TEST(With_Test_Host, ARemoteCallFromACallbackWithOneIoThreadFailsInsteadOfHanging) {
  Hosted hosted(1);
  auto query = std::make_shared<Velk::Function<std::string(Remote::Query const&)>>(
      [&](Remote::Query const&) { return hosted.lyth->version(); });
  EXPECT_TRUE(hosted.lyth->connect_query_cb(query));
  EXPECT_EQ(text(hosted.host.fire("query_cb", JSON::Array{Remote::wire::write(Remote::Query{})})),
            R"([{"error":"Internal error: No free I/O thread to receive the response: )"
            R"(all 1 I/O threads would wait; configure more threads."}])");
}

// The server bounds each wait on a future by its call time limit, so that no I/O thread is
// held for ever; the client's futures still wait as long as the host needs: get() returns a
// value set three time limits later, and wait_for(ms) waits the whole ms.
TEST(With_Test_Host, FutureWaitsOutlastTheServersCallTimeLimit) {
  constexpr int limit = 300;
  Hosted hosted(3, limit);
  auto& lyth = *hosted.lyth;
  auto promise = lyth.create_promise();
  hosted.host.script("Lyth.start", JSON::parse(R"({"pending":"run"})"));
  auto started = lyth.start(Remote::MeasurementStartFlags::Default);
  hosted.host.script("Lyth.start", JSON::parse(R"({"pending":"waited"})"));
  auto waited = lyth.start(Remote::MeasurementStartFlags::Default);
  hosted.host.script("Lyth.start", JSON::parse(R"({"pending":"never"})"));
  auto never = lyth.start(Remote::MeasurementStartFlags::Default);

  const struct {
    const char* what;
    std::function<Value()> wait;
    std::string expected;
  } cases[] = {
      {"a promise's future", [&] { return promise->get_future()->get(); }, "null"},
      {"a started measurement", [&] { return started->get(); }, "7"},
      {"wait_for of a minute", [&] { return Value(static_cast<int>(waited->wait_for(60000))); }, "1"},
      {"wait_for of two limits, never set",
       [&] { return Value(static_cast<int>(never->wait_for(2 * limit))); }, "0"},
  };
  std::vector<std::future<std::string>> waits;
  for (auto const& k : cases)
    waits.push_back(std::async(std::launch::async, [&k] {
      try {
        return text(k.wait());
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * limit + 100));
  promise->set_value(Value());
  hosted.host.resolve("run", Value(7));
  hosted.host.resolve("waited", Value(8));
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(waits[i].get(), cases[i].expected) << cases[i].what;
  EXPECT_EQ(waited->get(), Value(8));
}

// The client in this process, the test host program in another.
TEST(With_Test_Host, TheTestHostProgramInAnotherProcess) {
  test_support::Program program({LYTH_TEST_HOST_PROGRAM, "0", "Lyth.version=\"4.5\""});
  Remote::lyth::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = program.port();
  auto lyth = Remote::lyth::get_application(c);
  EXPECT_EQ(lyth->version(), "4.5");
  auto stack = lyth->measurement("m")->create_stack(Remote::UInt16, {4, 3}, true);
  stack->set_label(0, "x");
  auto seen = std::make_shared<Velk::Function<void(Value)>>([](Value) {});
  EXPECT_TRUE(lyth->device("cam")->connect_signal0(seen));
  EXPECT_EQ(program.command("journal"),
            R"({"result":[{"args":[],"method":"version","object":"Lyth"},)"
            R"({"args":["m"],"method":"measurement","object":"Lyth"},)"
            R"({"args":[4,[4,3],true],"method":"create_stack","object":"Measurement:m"},)"
            R"({"args":[0,"x"],"method":"set_label","object":"Stack:create_stack[4,[4,3],true]"},)"
            R"({"args":["cam"],"method":"device","object":"Lyth"},)"
            R"({"args":[)" + std::to_string(reinterpret_cast<std::uintptr_t>(seen.get())) +
                R"(],"method":"connect_signal0","object":"Device:cam"}]})");
  EXPECT_EQ(program.command("quit"), R"({"result":null})");
  EXPECT_EQ(program.exit_status(), 0);
  // The host has gone: calls fail, and the proxies let go without sending.
  EXPECT_THROW(lyth->version(), std::exception);
}

}  // namespace
