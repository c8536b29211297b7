// Waits on host futures (Future.get and Future.wait_for) as clients of any language send
// them: many at once, from greedy and from vanished peers, and with host code that calls
// the server back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "support/gate.hpp"
#include "support/test_thread.hpp"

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

using test_support::Gate;

// Input on which a connection fails at once, on the I/O thread that reads it: a message
// longer than the limit that the tests which send it set. (Malformed text only ends what
// is read, and the connection closes once it has answered the requests read before it.)
constexpr std::size_t message_limit = 256;
const std::string over_limit =
    request("Lyth.name", "[\"" + std::string(2 * message_limit, 'x') + "\"]");

// Opens `gates` as the test ends, however it returns, before the server goes: no hook of
// the test waits on a server thread for a test that is over.
class Open_At_End {
 public:
  explicit Open_At_End(std::vector<Gate*> gates) : gates_(std::move(gates)) {}
  Open_At_End(const Open_At_End&) = delete;
  Open_At_End& operator=(const Open_At_End&) = delete;
  ~Open_At_End() {
    for (auto* gate : gates_) gate->open();
  }

 private:
  std::vector<Gate*> gates_;
};

// A connection whose close the test sees: `failed` runs while its failure is reported,
// `closed` once its close has let go of what it held (or left it to a stop), `destroyed`
// as the connection goes.
class Test_Connection final : public Remote::Server::Connection {
 public:
  struct Hooks {
    std::function<void(Connection&)> failed = nullptr;
    std::function<void()> closed = nullptr;
    std::function<void()> destroyed = nullptr;
  };
  Test_Connection(Remote::Server::Abstract_Instance& owner, boost::asio::ip::tcp::socket socket,
                  Hooks hooks)
      : Connection(owner, std::move(socket)), hooks_(std::move(hooks)) {}
  ~Test_Connection() override {
    if (hooks_.destroyed) hooks_.destroyed();
  }

 protected:
  void failed(const std::string& text) override {
    Connection::failed(text);
    if (hooks_.failed) hooks_.failed(*this);
  }
  void on_close() override {
    Connection::on_close();
    if (hooks_.closed) hooks_.closed();
  }

 private:
  const Hooks hooks_;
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
    Test_Connection::Hooks hooks;
    {
      std::lock_guard lock(mutex_);
      hooks = std::move(next_hooks_);
      next_hooks_ = {};
    }
    const auto connection =
        std::make_shared<Test_Connection>(*this, std::move(socket), std::move(hooks));
    connection->adapter_for<Remote::Application>()->enter(0, application);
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
  // The hooks of the next connection.
  void hook_next(Test_Connection::Hooks hooks) {
    std::lock_guard lock(mutex_);
    next_hooks_ = std::move(hooks);
  }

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
  Test_Connection::Hooks next_hooks_;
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
    const Status status = *ready_ ? Status::Ready : Status::Timeout;
    if (after_wait_for) after_wait_for();
    return status;
  }

  std::function<void()> in_get, in_wait_for, after_wait_for, in_destructor;

 private:
  std::shared_ptr<std::atomic<bool>> ready_;
};

// The looks at a future (its wait_for calls, one at a time): the first is its request's
// own, the second the first of the connection's waits. Each of the first three opens
// `entered` as it begins and `returned` as it ends; look `held` waits for `go_on` first.
struct Looks {
  explicit Looks(int held = 0) : held(held) {}
  const int held;
  Gate go_on;
  Gate entered[4], returned[4];  // of looks 1 to 3
  std::atomic<int> count{0};
};

void watch_looks(Hooked_Future& future, const std::shared_ptr<Looks>& looks) {
  future.in_wait_for = [looks] {
    const int n = ++looks->count;
    if (n < 4) looks->entered[n].open();
    if (n == looks->held) looks->go_on.wait();
  };
  future.after_wait_for = [looks] {
    const int n = looks->count;
    if (n < 4) looks->returned[n].open();
  };
}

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
  test_support::Thread thread_;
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
  test_support::Thread sender([&] {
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
// adapters, of which one says so as it goes). And so it goes when a connection fails on
// its own (a message over its limit, on an I/O thread) while the stop is held closing
// another one: its future held by a wait in any of these states, or by its object table
// alone; its looks are held until it has closed. And when its client releases the future
// that its table alone held meanwhile (the release is applied on the I/O thread that reads
// it).
TEST(Future_Waits, StopCalledAgainByWhatAStopReleases) {
  enum class Holder { held, looked_at, arriving, table };
  // What the connection does while the stop is held closing another one.
  enum class Meanwhile { nothing, fails, releases };
  const struct {
    const char* name;
    Holder holder;
    Meanwhile meanwhile;  // nothing: a single connection, which the stop closes
  } cases[] = {
      {"held between looks", Holder::held, Meanwhile::nothing},
      {"being looked at", Holder::looked_at, Meanwhile::nothing},
      {"arriving behind another look", Holder::arriving, Meanwhile::nothing},
      {"failing during the stop, held between looks", Holder::held, Meanwhile::fails},
      {"failing during the stop, being looked at", Holder::looked_at, Meanwhile::fails},
      {"failing during the stop, arriving behind another look", Holder::arriving,
       Meanwhile::fails},
      {"failing during the stop, held by its table alone", Holder::table, Meanwhile::fails},
      {"released by the client during the stop, held by its table alone", Holder::table,
       Meanwhile::releases},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool two = k.meanwhile != Meanwhile::nothing;
    auto configuration = loopback(0);
    configuration.limits.max_message_bytes = message_limit;
    Served s(configuration);
    // What the hooks share with the test.
    struct Shared {
      std::mutex mutex;
      std::vector<std::string> outcomes;  // of the stop() that each future's destructor calls
      int first_closed = -1;              // the connection whose close holds the stop
      Gate stop_holding, stop_may_go_on;
    };
    const auto shared = std::make_shared<Shared>();
    // One connection whose future is in the state of the case; for a failing case two: the
    // stop is held closing the first it closes, and the other one fails meanwhile.
    struct Subject {
      std::shared_ptr<Hooked_Future> future, other;  // the other's look holds "arriving"
      std::shared_ptr<Looks> looks, others_looks;
      std::shared_ptr<Gate> closed = std::make_shared<Gate>();
      std::unique_ptr<Raw_Client> client;
    };
    std::vector<Subject> subjects(two ? 2 : 1);
    std::vector<Gate*> gates{&shared->stop_may_go_on};
    for (auto& c : subjects) {
      c.future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
      c.other = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
      c.future->in_destructor = [shared, instance = &s.instance] {
        std::string text = "returned";
        try {
          instance->stop();
        } catch (const std::exception& e) {
          text = e.what();
        }
        std::lock_guard lock(shared->mutex);
        shared->outcomes.push_back(text);
      };
      c.looks = std::make_shared<Looks>(k.holder == Holder::looked_at ? 2 : 0);
      c.others_looks = std::make_shared<Looks>(k.holder == Holder::arriving ? 2 : 0);
      watch_looks(*c.future, c.looks);
      watch_looks(*c.other, c.others_looks);
      gates.insert(gates.end(), {&c.looks->go_on, &c.others_looks->go_on});
    }
    const Open_At_End open_at_end(gates);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      auto& c = subjects[i];
      s.instance.on_adapters_dropped = [shared, two, i, looks = c.looks,
                                        others_looks = c.others_looks] {
        if (!two) {
          looks->go_on.open();
          others_looks->go_on.open();
          return;
        }
        {
          std::lock_guard lock(shared->mutex);
          if (shared->first_closed >= 0) return;
          shared->first_closed = static_cast<int>(i);
        }
        shared->stop_holding.open();
        shared->stop_may_go_on.wait();
      };
      s.instance.hook_next({.closed = [closed = c.closed] { closed->open(); }});
      s.instance.give(1, c.future);
      s.instance.give(2, c.other);
      c.client = s.set_up_client();
      s.instance.take_back(1);
      s.instance.take_back(2);
      const long table = c.future.use_count();  // the test's, the table's
      switch (k.holder) {
        case Holder::held:
          c.client->send(request("Future.get", "[1]"));
          ASSERT_TRUE(c.looks->returned[2].opens());  // the first of the waits' looks
          break;
        case Holder::looked_at:
          c.client->send(request("Future.get", "[1]"));
          ASSERT_TRUE(c.looks->entered[2].opens());
          break;
        case Holder::arriving:
          c.client->send(request("Future.get", "[2]", 2));
          ASSERT_TRUE(c.others_looks->entered[2].opens());
          c.client->send(request("Future.get", "[1]"));
          // Its request's own look has returned and its request is done: the wait arrived.
          ASSERT_TRUE(c.looks->returned[1].opens());
          ASSERT_TRUE(eventually([&] { return c.future.use_count() == table + 1; }));
          break;
        case Holder::table:
          break;
      }
      if (k.holder != Holder::table) {
        c.client->send(notification("Future.delete", "[1]"));
        // The test's and the wait's.
        ASSERT_TRUE(eventually([&] { return c.future.use_count() == 2; }));
      }
      c.future.reset();
    }
    auto stopping = std::async(std::launch::async, [&] { s.instance.stop(); });
    if (two) {
      if (shared->stop_holding.opens()) {
        auto& other = subjects[1 - shared->first_closed];
        if (k.meanwhile == Meanwhile::fails) {
          other.client->send(over_limit);
          EXPECT_TRUE(other.closed->opens());
        } else {
          // The reply to a request read after the release shows it applied.
          other.client->send(notification("Future.delete", "[1]"));
          EXPECT_EQ(ask(*other.client, "Lyth.power_up", "[0]"), ok("null"));
        }
      } else {
        ADD_FAILURE() << "the stop closed no connection";
      }
      for (auto* gate : gates) gate->open();
    }
    if (stopping.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the stop never ended";
      std::abort();  // the threads wait for each other: nothing else can end this test
    }
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->outcomes, std::vector<std::string>(subjects.size(), "returned"));
    EXPECT_FALSE(s.instance.is_running());
  }
}

// A connection that fails (a message over its limit, a reset) releases the host objects it holds (a
// future in its table, or one that a wait holds) once the failure is reported: a
// destructor that calls the client back then finds the connection closed and its call
// fails at once, and the connection has left the server's set (a new client is taken in
// its place). So it is in whichever state the failure finds the wait: held between looks;
// being looked at, or arriving behind another wait's look, with that look let go while the
// failure is reported; or made by a request that runs as the connection fails (its
// request's own look is held until the connection has let go of its waits and left the
// set). The server has two I/O threads. The report is held on one until a call waits for
// it, or until a helper client's requests, answered twice on the other, show that the
// waits' handlers that the released look let run there have ended.
TEST(Future_Waits, AHostObjectThatCallsBackAsTheConnectionFailsFindsItClosed) {
  enum class Holder { table, held, looked_at, arriving, made_as_it_fails };
  const struct {
    const char* name;
    Holder holder;
    bool reset;  // else a message over its limit
  } cases[] = {
      {"table entry, over its limit", Holder::table, false},
      {"table entry, reset", Holder::table, true},
      {"wait held between looks, over its limit", Holder::held, false},
      {"wait held between looks, reset", Holder::held, true},
      {"wait being looked at, over its limit", Holder::looked_at, false},
      {"wait being looked at, reset", Holder::looked_at, true},
      {"wait arriving behind another look, over its limit", Holder::arriving, false},
      {"wait arriving behind another look, reset", Holder::arriving, true},
      {"wait made as the connection fails, over its limit", Holder::made_as_it_fails, false},
      {"wait made as the connection fails, reset", Holder::made_as_it_fails, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback(0, 2);
    c.max_connections = 2;  // the helper and the failing connection
    c.limits.max_message_bytes = message_limit;
    Served s(c);
    // What the hooks share with the test; they touch nothing else of it.
    struct Shared {
      std::mutex mutex;
      std::weak_ptr<Remote::Server::Connection> connection;  // the failing one
      std::string text;  // what the destructor's call came to
      Gate called, reporting, report_may_end;
    };
    const auto shared = std::make_shared<Shared>();
    auto future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
    auto other = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
    auto helpers_future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
    future->in_destructor = [shared] {
      std::string text = "not refused";
      try {
        std::shared_ptr<Remote::Server::Connection> connection;
        {
          std::lock_guard lock(shared->mutex);
          connection = shared->connection.lock();
        }
        if (connection)
          connection->process_call(JSON::Array{1, 2}, false);
        else
          text = "the connection is gone";
      } catch (const std::exception& e) {
        text = e.what();
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->text = text;
      }
      shared->called.open();
    };
    // The future's look held: the first of the waits' (being looked at), or its request's own.
    const int held_look = k.holder == Holder::looked_at          ? 2
                          : k.holder == Holder::made_as_it_fails ? 1
                                                                 : 0;
    const auto looks = std::make_shared<Looks>(held_look);
    const auto others_looks = std::make_shared<Looks>(k.holder == Holder::arriving ? 2 : 0);
    const auto helpers_looks = std::make_shared<Looks>(2);
    watch_looks(*future, looks);
    watch_looks(*other, others_looks);
    watch_looks(*helpers_future, helpers_looks);
    const Open_At_End open_at_end({&shared->report_may_end, &looks->go_on, &others_looks->go_on,
                                   &helpers_looks->go_on});
    // The helper holds none of the test's futures but its own.
    s.instance.give(3, helpers_future);
    auto helper = s.set_up_client();
    s.instance.take_back(3);
    const bool report_held = k.holder == Holder::looked_at || k.holder == Holder::arriving;
    // A report held ends once the test lets it, or once a call made meanwhile waits for it
    // (a call that the report would end).
    s.instance.hook_next({.failed = [shared, report_held](Remote::Server::Connection& connection) {
      if (!report_held) return;
      shared->reporting.open();
      while (!shared->report_may_end.opens_within(1ms))
        if (connection.responses.waiting_for_report() != 0) return;
    }});
    s.instance.give(1, future);
    s.instance.give(2, other);
    auto client = s.set_up_client();
    s.instance.take_back(1);
    s.instance.take_back(2);
    {
      std::lock_guard lock(shared->mutex);
      shared->connection = s.instance.last_connection();
    }
    // The future's holders once the client released it: the test's, and the wait's, or for a
    // wait made as the connection fails its request's (the objects it took, and its call).
    long holders = 2;
    switch (k.holder) {
      case Holder::table:
        break;
      case Holder::held:
        client->send(request("Future.get", "[1]"));
        ASSERT_TRUE(looks->returned[2].opens());  // the first of the waits' looks
        break;
      case Holder::looked_at:
        client->send(request("Future.get", "[1]"));
        ASSERT_TRUE(looks->entered[2].opens());
        break;
      case Holder::arriving:
        client->send(request("Future.get", "[2]", 2));
        ASSERT_TRUE(others_looks->entered[2].opens());
        client->send(request("Future.get", "[1]"));
        ASSERT_TRUE(looks->returned[1].opens());
        break;
      case Holder::made_as_it_fails:
        client->send(request("Future.get", "[1]"));
        ASSERT_TRUE(looks->entered[1].opens());
        holders = 3;
        break;
    }
    if (k.holder != Holder::table) {
      client->send(notification("Future.delete", "[1]"));
      ASSERT_TRUE(eventually([&] { return future.use_count() == holders; }));
    }
    future.reset();
    if (k.reset) {
      const linger abort{1, 0};
      ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      client->close_connection();
    } else {
      client->send(over_limit);
    }
    if (report_held) {
      // The look let go while the failure is reported: the waits' handlers run on the other
      // I/O thread; a request of the helper read after they ended is answered there.
      ASSERT_TRUE(shared->reporting.opens());
      looks->go_on.open();
      others_looks->go_on.open();
      EXPECT_EQ(ask(*helper, "Lyth.power_up", "[0]"), ok("null"));
      EXPECT_EQ(ask(*helper, "Lyth.power_up", "[0]"), ok("null"));
      shared->report_may_end.open();
    }
    if (k.holder == Holder::made_as_it_fails) {
      // The connection has let go of its waits and left the set; the helper's wait holds
      // the other I/O thread; then the request's look returns.
      ASSERT_TRUE(eventually([&] { return s.instance.connections().size() == 1; }));
      helper->send(request("Future.get", "[3]"));
      ASSERT_TRUE(helpers_looks->entered[2].opens());
      looks->go_on.open();
    }
    ASSERT_TRUE(shared->called.opens()) << "the destructor never ran";
    {
      std::lock_guard lock(shared->mutex);
      EXPECT_EQ(shared->text, "Connection closed.");
    }
    helpers_looks->go_on.open();
    // The failed connection leaves the list, and its place is free.
    EXPECT_TRUE(eventually([&] { return s.instance.connections().size() == 1; }));
    auto next = s.client();
    EXPECT_EQ(ask(*next, "Lyth.power_up", "[0]"), ok("null"));
  }
}

// The last reference to the server may go with what a connection lets go of, on one of
// the server's I/O threads: here a future whose last reference a wait of a failed
// connection held, and which held the server's last reference. The server stops there
// (that thread is left to end by itself); the connection's handler goes on without
// touching the server that is gone, and the connection goes as it ends.
TEST(Future_Waits, TheServerStoppedByWhatAFailedConnectionLetsGoOf) {
  test_host::Host host;  // outlives the server
  auto instance = std::make_shared<Instance>(host.application());
  instance->start(loopback(0));
  // A test that ends early stops the server: what its connection holds (the future that
  // holds the server) goes with the stop.
  struct Stop_At_End {
    std::weak_ptr<Instance> server;
    ~Stop_At_End() {
      if (auto server = this->server.lock()) {
        try {
          server->stop();
        } catch (...) {
        }
      }
    }
  } const stop_at_end{instance};
  const auto connection_gone = std::make_shared<Gate>();
  const Open_At_End open_at_end({connection_gone.get()});
  auto future = std::make_shared<Hooked_Future>(std::make_shared<std::atomic<bool>>(false));
  const auto looks = std::make_shared<Looks>();
  watch_looks(*future, looks);
  // The server's last reference, once the test lets go of its own.
  future->in_destructor = [server = std::make_shared<std::shared_ptr<Instance>>(instance)] {
    server->reset();
  };
  instance->hook_next({.destroyed = [connection_gone] { connection_gone->open(); }});
  instance->give(1, future);
  auto client = std::make_unique<Raw_Client>("127.0.0.1",
                                             instance->listening_endpoints().at(0).port());
  ASSERT_EQ(ask(*client, "Lyth.power_up", "[0]"), ok("null"));
  instance->take_back(1);
  client->send(request("Future.get", "[1]"));
  ASSERT_TRUE(looks->returned[2].opens());  // held between looks
  client->send(notification("Future.delete", "[1]"));
  ASSERT_TRUE(eventually([&] { return future.use_count() == 2; }));  // the test's, the wait's
  future.reset();
  const std::weak_ptr<Instance> server = instance;
  instance.reset();
  ASSERT_FALSE(server.expired());
  // The connection fails on an I/O thread and lets go of its waits there.
  const linger abort{1, 0};
  ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client->close_connection();
  EXPECT_TRUE(connection_gone->opens());
  EXPECT_TRUE(server.expired());
}

}  // namespace future_waits_test
