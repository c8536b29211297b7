// Waits on host futures (Future.get and Future.wait_for) as clients of any language send
// them: many at once, from greedy and from vanished peers, and with host code that calls
// the server back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "served.hpp"

namespace future_waits_test {

using namespace server_test;
using namespace std::chrono_literals;
using Remote::Future;
using test_support::eventually;

// An adapter with no methods that says when its connection drops it.
class Signal_Adapter final : public Remote::Server::Connection::Abstract_Adapter {
 public:
  Signal_Adapter(Remote::Server::Connection& connection, std::function<void()> dropped)
      : Abstract_Adapter(connection.converter), dropped_(std::move(dropped)) {}
  ~Signal_Adapter() override { dropped_(); }
  char const* name() const override { return "Signal"; }
  void delete_object(unsigned long) override {}

 private:
  std::function<void()> dropped_;
};

// The test host's server whose every connection also holds the test's own futures in its
// Future table, under the ids the test gives them: a test can then count the references
// that the server's waits hold, and run host code of its own in a future's methods.
class Instance final : public Remote::Server::Instance<Remote::Application> {
 public:
  using Base = Remote::Server::Instance<Remote::Application>;
  using Base::Base;
  ~Instance() override {
    try {
      stop();
    } catch (...) {
    }
  }

  std::shared_ptr<Remote::Server::Connection> create_connection(
      boost::asio::ip::tcp::socket socket) override {
    auto connection = Base::create_connection(std::move(socket));
    const auto adapter = connection->adapter_for<Future>();
    std::lock_guard lock(mutex_);
    for (const auto& [id, future] : futures_) adapter->enter(id, future);
    last_ = connection;
    if (on_adapters_dropped) {
      std::lock_guard adapters(connection->adapters_mutex);
      connection->adapters["Signal"] =
          std::make_shared<Signal_Adapter>(*connection, std::move(on_adapters_dropped));
      on_adapters_dropped = nullptr;
    }
    return connection;
  }

  // The connection made last, for host code that calls its client back.
  std::weak_ptr<Remote::Server::Connection> last_connection() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // Called as the next connection drops its adapters (as it closes).
  std::function<void()> on_adapters_dropped;

  // Connections made from now on hold `future` under `id`.
  void give(unsigned long id, std::shared_ptr<Future> future) {
    std::lock_guard lock(mutex_);
    futures_[id] = std::move(future);
  }
  void take_back(unsigned long id) {
    std::shared_ptr<Future> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(futures_[id]);
    futures_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::map<unsigned long, std::shared_ptr<Future>> futures_;
  std::weak_ptr<Remote::Server::Connection> last_;
};

struct Served {
  explicit Served(const Remote::Server::Configuration& c) : instance(host.application()) {
    instance.start(c);
  }
  std::unique_ptr<Raw_Client> client() const {
    return std::make_unique<Raw_Client>("127.0.0.1", instance.listening_endpoints().at(0).port());
  }
  // A client whose connection holds the test's futures already (the server has set it up).
  std::unique_ptr<Raw_Client> set_up_client() const {
    auto c = client();
    EXPECT_EQ(ask(*c, "Lyth.power_up", "[0]"), ok("null"));
    return c;
  }

  test_host::Host host;  // outlives the server
  Instance instance;
};

// A future of the test: ready once its promise is kept.
std::shared_ptr<Future> future_of(std::promise<JSON::Value>& promise) {
  return std::make_shared<Remote::Future_Proxy<JSON::Value>>(promise.get_future().share());
}

// A future whose methods and destructor run host code of the test; its get() answers 7.
class Hooked_Future final : public Future {
 public:
  explicit Hooked_Future(std::shared_ptr<std::atomic<bool>> ready) : ready_(std::move(ready)) {}
  ~Hooked_Future() override {
    if (in_destructor) in_destructor();
  }
  JSON::Value get() const override {
    if (in_get) in_get();
    return JSON::Value(7);
  }
  Status wait_for(int milliseconds) const override {
    if (in_wait_for) in_wait_for();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!*ready_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return *ready_ ? Status::Ready : Status::Timeout;
  }

  std::function<void()> in_get, in_wait_for, in_destructor;

 private:
  std::shared_ptr<std::atomic<bool>> ready_;
};

// The threads of this process.
int threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The most that `value()` reaches while it lives, sampled every millisecond.
class Peak {
 public:
  explicit Peak(std::function<long()> value)
      : value_(std::move(value)), thread_([this] {
          while (sampling_) {
            peak_ = std::max(peak_.load(), value_());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Peak() { stop(); }
  long stop() {
    sampling_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::function<long()> value_;
  std::atomic<long> peak_{0};
  std::atomic<bool> sampling_{true};
  std::thread thread_;
};

// A request that waits holds no thread while its future is not ready: with no call time
// limit, more clients wait in Future.get than the server ever had threads, and another
// client's get of a ready future is answered meanwhile. All are answered once it is ready.
TEST(Future_Waits, AWaitHoldsNoThread) {
  Served s(loopback(0));
  std::promise<JSON::Value> later;
  s.instance.give(1, future_of(later));
  s.host.script("Lyth.start", JSON::Object{{"value", 5}});
  const int threads_before = threads_now();
  Peak threads([] { return threads_now(); });
  std::vector<std::unique_ptr<Raw_Client>> waiting;
  for (int i = 0; i < 80; ++i) {
    waiting.push_back(s.set_up_client());
    waiting.back()->send(request("Future.get", "[1]"));
  }
  auto other = s.client();
  const std::string ready = id_of(*other, "Lyth.start", "[0,0]");
  EXPECT_EQ(ask(*other, "Future.get", "[" + ready + "]"), ok("5"));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(threads.stop() - threads_before, 16);
  later.set_value("done");
  for (auto& c : waiting) EXPECT_EQ(c->receive(), ok("\"done\""));
}

// A connection that pipelines waits on a pending future is read no faster than its waits
// end: the server holds a bounded number of them, and another client's waits, above all
// one on a ready future, are answered at once. Once the greedy client is gone (it closes
// while its reading is paused), its waits go with it.
TEST(Future_Waits, OneConnectionCannotTakeTheWaitsOfOthers) {
  Served s(loopback(60000));
  std::promise<JSON::Value> never;
  auto pending = future_of(never);
  s.instance.give(1, pending);
  s.host.script("Lyth.start", JSON::Object{{"value", 5}});
  auto other = s.set_up_client();
  const std::string ready = id_of(*other, "Lyth.start", "[0,0]");
  auto greedy = s.set_up_client();
  const long held_before = pending.use_count();
  Peak held([&] { return pending.use_count() - held_before; });
  // The sender gives up once the socket takes no more for a second (its peer stops reading).
  const timeval patience{1, 0};
  ::setsockopt(greedy->fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::thread sender([&] {
    std::string requests;
    for (int i = 0; i < 20000; ++i) requests += request("Future.wait_for", "[1,60000]", i);
    greedy->send(requests);
  });
  EXPECT_TRUE(eventually([&] { return pending.use_count() - held_before >= 100; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ask(*other, "Future.get", "[" + ready + "]"), ok("5"));
  EXPECT_EQ(ask(*other, "Future.wait_for", "[" + ready + ",1000]"), ok("1"));
  sender.join();
  EXPECT_LE(held.stop(), 256 + 1000);
  greedy->close_connection();
  // The greedy connection's table entry goes too.
  EXPECT_TRUE(eventually([&] { return pending.use_count() == held_before - 1; }))
      << pending.use_count() - held_before;
  EXPECT_EQ(ask(*other, "Future.wait_for", "[1,0]"), ok("0"));
}

// Clients that close their socket while they wait, with no call time limit: the server
// finds out that they are gone (its probes meet a reset) and drops their waits and
// connections. A client that only ended its half of the stream gets its reply.
TEST(Future_Waits, WaitsOfAPeerThatIsGoneEnd) {
  Served s(loopback(0));
  std::promise<JSON::Value> later;
  auto pending = future_of(later);
  s.instance.give(1, pending);
  std::vector<std::unique_ptr<Raw_Client>> gone;
  for (int i = 0; i < 8; ++i) gone.push_back(s.set_up_client());
  auto half = s.set_up_client();
  const long base = pending.use_count();
  for (auto& c : gone) c->send(request("Future.get", "[1]"));
  half->send(request("Future.get", "[1]", 7));
  ASSERT_EQ(::shutdown(half->fd(), SHUT_WR), 0);
  EXPECT_TRUE(eventually([&] { return pending.use_count() == base + 9; }));
  for (auto& c : gone) c->close_connection();
  EXPECT_TRUE(eventually([&] { return s.instance.connections().size() == 1; }))
      << s.instance.connections().size();
  // Each of the eight held a table entry and a wait.
  EXPECT_TRUE(eventually([&] { return pending.use_count() == base + 1 - 8; }))
      << pending.use_count() - base;
  // The half-closed client is still there for a while, probed, and then answered.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.instance.connections().size(), 1u);
  later.set_value(3);
  EXPECT_EQ(half->receive(), ok("3", 7));
  EXPECT_TRUE(half->closed_by_peer());
}

// Host code that a wait runs (a future's get and wait_for, the destructor of a future whose
// last reference the wait drops) may call stop(): it is refused, as on any I/O thread, and
// the server goes on.
TEST(Future_Waits, StopCalledFromHostCodeOfAWaitIsRefused) {
  const std::string refused = "A server cannot be stopped on one of its own I/O threads.";
  for (const std::string where : {"get", "wait_for", "destructor"}) {
    SCOPED_TRACE(where);
    Served s(loopback(0));
    std::mutex mutex;
    std::vector<std::string> outcomes;
    const auto stop_here = [&] {
      std::string text = "stopped";
      try {
        s.instance.stop();
      } catch (const std::exception& e) {
        text = e.what();
      }
      std::lock_guard lock(mutex);
      outcomes.push_back(text);
    };
    auto ready = std::make_shared<std::atomic<bool>>(where != "destructor");
    auto future = std::make_shared<Hooked_Future>(ready);
    std::atomic<bool> once{false};
    const auto first_time = [&] {
      if (!once.exchange(true)) stop_here();
    };
    if (where == "get") future->in_get = first_time;
    if (where == "wait_for") future->in_wait_for = first_time;
    if (where == "destructor") future->in_destructor = first_time;
    s.instance.give(1, future);
    auto client = s.set_up_client();
    if (where == "wait_for") {
      EXPECT_EQ(ask(*client, "Future.wait_for", "[1,1000]"), ok("1"));
    } else if (where == "get") {
      EXPECT_EQ(ask(*client, "Future.get", "[1]"), ok("7"));
    } else {
      // The wait holds the last reference once the client released the future (sent once
      // the wait holds it).
      const long held = future.use_count();  // the test, the server's list, the table
      client->send(request("Future.get", "[1]"));
      EXPECT_TRUE(eventually([&] { return future.use_count() == held + 1; }));
      client->send(notification("Future.delete", "[1]"));
      s.instance.take_back(1);
      future.reset();
      EXPECT_TRUE(client->quiet(50));
      *ready = true;
      EXPECT_EQ(client->receive(), ok("7"));
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !outcomes.empty();
    }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(outcomes, std::vector<std::string>{refused});
    }
    EXPECT_TRUE(s.instance.is_running());
    s.instance.stop();  // the hooks refer to this iteration's names
  }
}

// A future's get that calls stop() while another thread stops the server: refused, and
// the other stop ends (no thread waits for the other).
TEST(Future_Waits, StopInAWaitWhileAnotherThreadStops) {
  Served s(loopback(0));
  auto future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(true));
  std::promise<void> entered;
  std::promise<std::string> outcome;
  future->in_get = [&] {
    entered.set_value();
    eventually([&] { return !s.instance.is_running(); });
    try {
      s.instance.stop();
      outcome.set_value("stopped");
    } catch (const std::exception& e) {
      outcome.set_value(e.what());
    }
  };
  s.instance.give(1, future);
  auto client = s.set_up_client();
  client->send(request("Future.get", "[1]"));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto stopping = std::async(std::launch::async, [&] { s.instance.stop(); });
  if (stopping.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop never ended";
    std::abort();  // the threads wait for each other: nothing else can end this test
  }
  auto text = outcome.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get(), "A server cannot be stopped on one of its own I/O threads.");
  s.instance.take_back(1);
}

// A stop closes the connections, and their waits go unanswered: a future whose last
// reference such a wait held goes on the stopping thread, and the stop() that its
// destructor calls returns at once (the stop under way ends the server). So it goes in
// whichever state the stop finds the wait: held between looks; being looked at on an I/O
// thread; or just arrived while another wait's look holds the connection's waits. Such a
// look is held until the stop has closed the connection (it has dropped the connection's
// adapters, of which one says so as it goes).
TEST(Future_Waits, StopCalledAgainByWhatAStopReleases) {
  enum class State { held, looked_at, arriving };
  for (const State state : {State::held, State::looked_at, State::arriving}) {
    SCOPED_TRACE(state == State::held        ? "held between looks"
                 : state == State::looked_at ? "being looked at"
                                             : "arriving behind another look");
    Served s(loopback(0));
    auto future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
    std::string outcome = "not called";
    future->in_destructor = [&] {
      try {
        s.instance.stop();
        outcome = "returned";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    };
    // (Not by the table of futures: a wait holds it.)
    std::promise<void> table_dropped;
    s.instance.on_adapters_dropped = [&] { table_dropped.set_value(); };
    // The future whose look is held: the test's own, or another one's that waits first.
    auto other = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
    std::promise<void> look_entered;
    std::atomic<int> looks{0};
    if (state != State::held)
      (state == State::looked_at ? future : other)->in_wait_for =
          [&, dropped = table_dropped.get_future().share()] {
            // The first look is the request's own; the second is the first of the waits.
            if (++looks != 2) return;
            look_entered.set_value();
            dropped.wait();
          };
    s.instance.give(1, future);
    s.instance.give(2, other);
    auto client = s.set_up_client();
    s.instance.take_back(2);
    const long held = future.use_count();
    if (state == State::arriving) {
      client->send(request("Future.get", "[2]", 2));
      look_entered.get_future().wait();
    }
    client->send(request("Future.get", "[1]"));
    if (state == State::looked_at) look_entered.get_future().wait();
    EXPECT_TRUE(eventually([&] { return future.use_count() == held + 1; }));
    client->send(notification("Future.delete", "[1]"));
    s.instance.take_back(1);
    EXPECT_TRUE(eventually([&] { return future.use_count() == 2; }));  // the test's, the wait's
    future.reset();
    auto stopping = std::async(std::launch::async, [&] { s.instance.stop(); });
    if (stopping.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the stop never ended";
      std::abort();  // the threads wait for each other: nothing else can end this test
    }
    EXPECT_EQ(outcome, "returned");
    EXPECT_FALSE(s.instance.is_running());
  }
}

// A connection that fails (malformed input, a reset) releases the host objects it holds (a
// future in its table, or one that a wait holds) once the failure is reported: a
// destructor that calls the client back then finds the connection closed and its call
// fails at once, and the connection has left the server's set (a new client is taken
// with max_connections 1).
TEST(Future_Waits, AHostObjectThatCallsBackAsTheConnectionFailsFindsItClosed) {
  const struct {
    const char* name;
    bool held_by_wait;  // else by the future table
    bool reset;         // else malformed input
  } cases[] = {
      {"table entry, malformed input", false, false},
      {"table entry, reset", false, true},
      {"wait, malformed input", true, false},
      {"wait, reset", true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback(0);
    c.max_connections = 1;
    Served s(c);
    auto future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
    auto called = std::make_shared<std::promise<std::string>>();
    future->in_destructor = [&s, called] {
      std::string text = "not refused";
      try {
        if (auto connection = s.instance.last_connection().lock())
          connection->process_call(JSON::Array{1, 2}, false);
      } catch (const std::exception& e) {
        text = e.what();
      }
      called->set_value(text);
    };
    s.instance.give(1, future);
    auto client = s.set_up_client();
    if (k.held_by_wait) {
      // The wait holds the last reference once the client released the future.
      const long held = future.use_count();  // the test, the server's list, the table
      client->send(request("Future.get", "[1]"));
      ASSERT_TRUE(eventually([&] { return future.use_count() == held + 1; }));
      client->send(notification("Future.delete", "[1]"));
      ASSERT_TRUE(eventually([&] { return future.use_count() == held; }));
    }
    s.instance.take_back(1);
    future.reset();
    if (k.reset) {
      const linger abort{1, 0};
      ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      client->close_connection();
    } else {
      client->send("]");
    }
    auto text = called->get_future();
    if (text.wait_for(std::chrono::milliseconds(test_support::peer_wait_ms)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "the call from the destructor still waits";
      s.instance.stop();  // ends the wait: the connection's table is cleared
      text.get();
      continue;
    }
    EXPECT_EQ(text.get(), "Connection closed.");
    // The failed connection leaves the list, and its place is free.
    EXPECT_TRUE(eventually([&] { return s.instance.connections().empty(); }));
    auto next = s.client();
    EXPECT_EQ(ask(*next, "Lyth.power_up", "[0]"), ok("null"));
  }
}

}  // namespace future_waits_test
