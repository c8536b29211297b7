// A server whose I/O thread runs out of memory: while it looks at the waits of a
// connection, while it writes a long reply, accepts and reads, and while a stop is under
// way. This program replaces the global allocation functions to fail one allocation of the
// I/O thread; it is a program of its own so that the other tests keep the sanitizer's
// allocator checks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "remote_transport/raw_server.hpp"
#include "remote_transport/server.hpp"
#include "support/allocation_failure.hpp"
#include "support/gate.hpp"
#include "support/loopback.hpp"
#include "support/test_thread.hpp"

namespace {

using Remote::Server::Connection;
using transport_test::Raw_Client;

// "Wait.looks" [n]: a wait answered 1 at its n-th look. Its second look (the first on the
// timer) arms the failure of the I/O thread's allocation number `fail_at` after it.
class Wait_Adapter final : public Connection::Abstract_Adapter {
 public:
  Wait_Adapter(Connection& connection, long fail_at)
      : Abstract_Adapter(connection.converter), fail_at_(fail_at) {
    add_waiting("looks", [this](const JSON::Value& params) {
      const int looks = params.get<JSON::Array>().at(0).get<int>();
      return Remote::Server::Wait{
          std::nullopt,
          [this, looks, seen = 0](bool) mutable -> std::optional<JSON::Value> {
            if (++seen == 2) test_support::allowed_allocations = fail_at_;
            if (seen < looks) return std::nullopt;
            return JSON::Value(1);
          }};
    });
  }
  char const* name() const override { return "Wait"; }
  void delete_object(unsigned long) override {}

 private:
  const long fail_at_;
};

class Instance final : public Remote::Server::Abstract_Instance {
 public:
  explicit Instance(long fail_at) : fail_at_(fail_at) {}
  ~Instance() override {
    try {
      stop();
    } catch (...) {
    }
  }
  std::shared_ptr<Connection> create_connection(boost::asio::ip::tcp::socket socket) override {
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    std::lock_guard lock(connection->adapters_mutex);
    connection->adapters["Wait"] = std::make_shared<Wait_Adapter>(*connection, fail_at_);
    return connection;
  }

 private:
  const long fail_at_;
};

// Each allocation of the looks that follow fails in turn, on the server's one I/O thread
// (the timer's handlers among them: taking the due waits, keeping them, setting the timer
// again, answering). The wait is answered (with its result, or with the failure of a look
// that had no memory), or the connection closes: a connection whose waits are left with no
// timer would keep its client waiting for ever.
TEST(WaitTimerFailure, AWaitIsAnsweredOrItsConnectionCloses) {
  for (long n = 0; n < 40; ++n) {
    SCOPED_TRACE(fmt::format("allocation {} after the first look on the timer", n));
    Instance server(n);
    Remote::Server::Configuration c;
    c.threads = 1;
    c.endpoints = {{"127.0.0.1", 0}};
    server.start(c);
    Raw_Client client("127.0.0.1", server.listening_endpoints().at(0).port());
    client.send(R"({"id":1,"method":"Wait.looks","params":[4]})");
    const std::string reply = client.receive();
    if (reply.empty()) {
      EXPECT_TRUE(client.closed_by_peer()) << "neither answered nor closed";
    } else if (reply != R"({"id":1,"result":1})") {  // or the failure of a look without memory
      EXPECT_EQ(reply,
                R"({"error":{"code":-32603,"message":"Internal error: std::bad_alloc"},"id":1})");
    }
  }
}

// ---- a long reply -----------------------------------------------------------------------

// The client ports of the server's connections that exist.
class Live_Ports {
 public:
  void add(unsigned short port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
  }
  void remove(unsigned short port) {
    std::lock_guard lock(mutex_);
    ports_.erase(ports_.find(port));
    gone_.notify_all();
  }
  // Whether the connection of the client on `port` has gone (waiting a few seconds at most:
  // only a connection that is kept for ever takes that long).
  bool gone(unsigned short port) {
    std::unique_lock lock(mutex_);
    return gone_.wait_for(lock, std::chrono::milliseconds(test_support::peer_wait_ms),
                          [&] { return ports_.count(port) == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable gone_;
  std::multiset<unsigned short> ports_;
};

// A connection that is counted as long as it exists: it exists while the server's set
// holds it (or one of its handlers runs).
class Counted_Connection final : public Connection {
 public:
  Counted_Connection(Remote::Server::Abstract_Instance& owner, boost::asio::ip::tcp::socket socket,
                     Live_Ports& live)
      : Connection(owner, std::move(socket)), live_(live), port_(peer() ? peer()->second : 0) {
    live_.add(port_);
  }
  ~Counted_Connection() override { live_.remove(port_); }

 private:
  Live_Ports& live_;
  const unsigned short port_;
};

constexpr std::size_t long_reply_bytes = std::size_t(256) << 10;

// "Write.long" [n]: a long text, made after the failure of the I/O thread's allocation `n`
// from then on was armed. "Write.short" []: 1.
class Write_Adapter final : public Connection::Abstract_Adapter {
 public:
  explicit Write_Adapter(Connection& connection) : Abstract_Adapter(connection.converter) {
    add("long", [](const JSON::Value& params) {
      const long n = params.get<JSON::Array>().at(0).get<long>();
      return [n] {
        test_support::fail_on_this_thread(n);
        return JSON::Value(std::string(long_reply_bytes, 'L'));
      };
    });
    add("short", [](const JSON::Value&) { return [] { return JSON::Value(1); }; });
  }
  char const* name() const override { return "Write"; }
  void delete_object(unsigned long) override {}
};

// One I/O thread, whose sockets take little at a time: a long reply goes out in several
// pieces, each started by the completion of the one before. The send queue's cap is below
// the long reply, so that a request read behind it pauses reading until the reply drains.
class Write_Instance final : public Remote::Server::Abstract_Instance {
 public:
  ~Write_Instance() override {
    try {
      stop();
    } catch (...) {
    }
  }
  std::shared_ptr<Connection> create_connection(boost::asio::ip::tcp::socket socket) override {
    socket.set_option(boost::asio::socket_base::send_buffer_size(16384));
    // The connection's own making fails no allocation: the strand of the I/O context that
    // it makes for its waits does not survive a failed allocation of its own (the
    // strand's implementation is destroyed before it is set up, and its destructor uses
    // what is not set up yet).
    const long allowed = std::exchange(test_support::allowed_allocations, -1);
    auto connection = std::make_shared<Counted_Connection>(*this, std::move(socket), live);
    test_support::allowed_allocations = allowed;
    std::lock_guard lock(connection->adapters_mutex);
    connection->adapters["Write"] = std::make_shared<Write_Adapter>(*connection);
    return connection;
  }
  void start() {
    Remote::Server::Configuration c;
    c.threads = 1;
    c.endpoints = {{"127.0.0.1", 0}};
    c.limits.max_send_queue_bytes = std::size_t(192) << 10;
    Abstract_Instance::start(c);
  }
  Live_Ports live;
};


// How a request ended for its client.
enum class Outcome { answered, closed, silent };

void PrintTo(Outcome outcome, std::ostream* out) {
  *out << (outcome == Outcome::answered ? "answered"
           : outcome == Outcome::closed ? "closed"
                                        : "silent");
}

// Takes the reply to request `id`: its result must be `result` (or the failure of a method
// that had no memory for it). Else the server has closed the connection, or it is silent
// (a connection left open with its reply never coming).
Outcome reply_to(Raw_Client& client, int id, const JSON::Value& result) {
  const std::string text = client.receive();
  if (text.empty()) return client.closed_by_peer() ? Outcome::closed : Outcome::silent;
  const auto reply = JSON::parse(text);
  EXPECT_EQ(reply.get<int>("id"), id);
  const auto& body = reply.get<JSON::Object>();
  if (body.count("result"))
    EXPECT_TRUE(body.at("result") == result) << "reply to " << id << " of " << text.size()
                                             << " bytes";
  else
    EXPECT_EQ(JSON::dump(body.at("error")),
              R"({"code":-32603,"message":"Internal error: std::bad_alloc"})");
  return Outcome::answered;
}

// Each allocation of the server's I/O thread fails in turn from the moment a long reply is
// made: those of writing it in pieces (each piece's completion starts the next one), of
// pausing reading for the request read behind it and resuming it as the reply drains, of
// reading and answering the requests after it, and of accepting and serving the next
// client. Every request is answered, or its connection fails: the client finds it closed
// and the server's connection goes (it leaves the server's set, which holds it). A client
// whose connection failed is followed by another one, which the server accepts and answers.
TEST(WriteFailure, ALongReplyIsDeliveredOrItsConnectionFails) {
  const JSON::Value long_result(std::string(long_reply_bytes, 'L'));
  const JSON::Value short_result(1);
  for (long n = 0;; ++n) {
    SCOPED_TRACE(fmt::format("allocation {} after the long reply was made", n));
    test_support::left_at_thread_exit = test_support::unarmed;
    Write_Instance server;
    server.start();
    const auto port = server.listening_endpoints().at(0).port();
    // Sends `requests` and takes their replies in order, until one is not answered: then the
    // connection must be closed, and gone from the server.
    const auto serve = [&](Raw_Client& client, const std::string& requests,
                           std::vector<std::pair<int, JSON::Value>> expected) {
      client.send(requests);
      for (const auto& [id, result] : expected) {
        const Outcome outcome = reply_to(client, id, result);
        if (outcome == Outcome::answered) continue;
        if (outcome == Outcome::silent) return outcome;
        EXPECT_TRUE(server.live.gone(test_support::bound_port(client.fd())))
            << "the connection closed for its client, and the server still holds it";
        return outcome;
      }
      return Outcome::answered;
    };

    Raw_Client first("127.0.0.1", port);
    // Both requests in one write: the second is read while the long reply is queued.
    Outcome outcome = serve(first,
                            fmt::format(R"({{"id":1,"method":"Write.long","params":[{}]}})"
                                        R"({{"id":2,"method":"Write.short","params":[]}})",
                                        n),
                            {{1, long_result}, {2, short_result}});
    if (outcome == Outcome::answered)
      outcome = serve(first, R"({"id":3,"method":"Write.short","params":[]})",
                      {{3, short_result}});
    ASSERT_NE(outcome, Outcome::silent) << "the first client is neither answered nor closed";
    // The next client is accepted, read and answered; or its connection fails, and the
    // server goes on accepting: a third one is answered.
    Raw_Client second("127.0.0.1", port);
    outcome = serve(second, R"({"id":1,"method":"Write.short","params":[]})", {{1, short_result}});
    ASSERT_NE(outcome, Outcome::silent) << "the second client is neither answered nor closed";
    if (outcome == Outcome::closed) {
      Raw_Client third("127.0.0.1", port);
      ASSERT_EQ(serve(third, R"({"id":1,"method":"Write.short","params":[]})", {{1, short_result}}),
                Outcome::answered)
          << "the server took no client after the second one's connection failed";
    }
    server.stop();  // the I/O thread ends: whether allocation n came shows
    const long left = test_support::left_at_thread_exit;
    ASSERT_NE(left, test_support::unarmed);
    if (left >= 0) break;  // every allocation after the long reply has failed once
  }
}

// ---- a stop that meets a failure -------------------------------------------------------

// What the server's connections let go of while a stop is under way is released on the
// stopping thread, once its I/O threads have ended: the host objects that they hold (here
// those of the waits' looks and the adapters) notice on which thread they go.
struct Releases {
  std::atomic<std::thread::id> stopping{};
  std::atomic<int> live{0};
  std::mutex mutex;
  std::vector<std::string> elsewhere;  // released on another thread than the stopping one
};

class Host_Object {
 public:
  Host_Object(Releases& releases, std::string name)
      : releases_(releases), name_(std::move(name)) {
    ++releases_.live;
  }
  Host_Object(const Host_Object&) = delete;
  Host_Object& operator=(const Host_Object&) = delete;
  ~Host_Object() {
    if (std::this_thread::get_id() != releases_.stopping.load()) {
      std::lock_guard lock(releases_.mutex);
      releases_.elsewhere.push_back(name_);
    }
    --releases_.live;
  }

 private:
  Releases& releases_;
  const std::string name_;
};

// What the look of a wait does once the stop is under way and its connection still open.
enum class Meanwhile {
  answers,  // the wait answers: its reply is sent and the wait is let go of
  brings,   // a request runs after the look and waits: the waits' strand takes its wait in
};

// The stop of a server of two connections, each with one wait: the stop is held as it closes
// the first connection, until the other connection's look, with the failure of the I/O
// thread's allocation `fail_at` armed after it, has had its effects.
struct Stop_Scene {
  Stop_Scene(Meanwhile meanwhile, long fail_at) : meanwhile(meanwhile), fail_at(fail_at) {}
  const Meanwhile meanwhile;
  const long fail_at;
  Releases releases;
  std::atomic<int> first_looks{0};
  std::atomic<bool> holding{false};  // the stop holds, closing the first connection
  test_support::Gate stop_may_go_on;
  std::atomic<bool> looked{false};  // the look of the open connection ran
  std::atomic<bool> came{false};    // allocation `fail_at` came, and failed

  // As a connection closes: the first close holds the stop.
  void closed() {
    if (holding.exchange(true)) return;
    stop_may_go_on.wait();
  }
  // Called on the I/O thread (the server has one) by the look of the connection still
  // open, or by what it posted: arms the failure, and lets the stop go on once what was
  // started until then is done. That is behind the handler that arms it and behind what
  // that handler queued: two posts, which allocate nothing counted.
  void arm(boost::asio::any_io_executor executor) {
    boost::asio::post(executor, [this, executor] {
      const long left = std::exchange(test_support::allowed_allocations, -1);
      boost::asio::post(executor, [this] {
        came = test_support::allowed_allocations < 0;
        test_support::allowed_allocations = -1;
        stop_may_go_on.open();
      });
      test_support::allowed_allocations = left;
    });
    looked = true;
    test_support::allowed_allocations = fail_at;
  }
};

class Stop_Connection final : public Connection {
 public:
  Stop_Connection(Remote::Server::Abstract_Instance& owner, boost::asio::ip::tcp::socket socket,
                  Stop_Scene& scene)
      : Connection(owner, std::move(socket)), scene_(scene) {}
  // The executor of the server's I/O threads.
  Socket::executor_type executor() { return socket.get_executor(); }

 protected:
  void on_close() override {
    Connection::on_close();
    scene_.closed();
  }

 private:
  Stop_Scene& scene_;
};

// "Stop.held" []: a wait whose first look on the timer once the stop holds does, on the
// connection still open, what the scene says (its looks before hold no thread, so that the
// other connection is served meanwhile). "Stop.arrives" []: a wait that
// never answers. (A request that runs inside a handler of the waits' strand would hand its
// wait to the strand while it runs: Asio's strand then allocates as that handler ends, where
// a failure ends the process.)
class Stop_Adapter final : public Connection::Abstract_Adapter {
 public:
  Stop_Adapter(Stop_Connection& connection, Stop_Scene& scene)
      : Abstract_Adapter(connection.converter), object_(scene.releases, "an adapter") {
    add_waiting("held", [&connection, &scene](const JSON::Value&) {
      auto object = std::make_shared<Host_Object>(scene.releases, "a held wait's");
      return Remote::Server::Wait{
          std::nullopt, [&connection, &scene, object, seen = 0, acted = false](bool) mutable
                            -> std::optional<JSON::Value> {
            if (++seen == 1) {
              ++scene.first_looks;
              return std::nullopt;
            }
            if (acted || !scene.holding) return std::nullopt;
            acted = true;
            if (!connection.is_open()) return std::nullopt;  // the first closed
            if (scene.meanwhile == Meanwhile::answers) {
              scene.arm(connection.executor());
              return JSON::Value(1);
            }
            // The request runs once the strand's handler has ended, as one read meanwhile
            // would: its wait is handed to the strand from outside.
            boost::asio::post(connection.executor(), [&connection, &scene] {
              connection.process_input(
                  JSON::parse(R"({"id":2,"method":"Stop.arrives","params":[]})"));
              scene.arm(connection.executor());
            });
            return std::nullopt;
          }};
    });
    add_waiting("arrives", [&scene](const JSON::Value&) {
      return Remote::Server::Wait{
          std::nullopt,
          [object = std::make_shared<Host_Object>(scene.releases, "an arrived wait's")](
              bool) -> std::optional<JSON::Value> { return std::nullopt; }};
    });
  }
  char const* name() const override { return "Stop"; }
  void delete_object(unsigned long) override {}

 private:
  Host_Object object_;
};

class Stop_Instance final : public Remote::Server::Abstract_Instance {
 public:
  explicit Stop_Instance(Stop_Scene& scene) : scene_(scene) {}
  ~Stop_Instance() override {
    scene_.stop_may_go_on.open();
    try {
      stop();
    } catch (...) {
    }
  }
  std::shared_ptr<Connection> create_connection(boost::asio::ip::tcp::socket socket) override {
    auto connection = std::make_shared<Stop_Connection>(*this, std::move(socket), scene_);
    executor = connection->executor();
    std::lock_guard lock(connection->adapters_mutex);
    connection->adapters["Stop"] = std::make_shared<Stop_Adapter>(*connection, scene_);
    return connection;
  }
  // The executor of the I/O thread, once a connection is made.
  std::optional<Stop_Connection::Socket::executor_type> executor;

 private:
  Stop_Scene& scene_;
};

// Each allocation of the server's one I/O thread fails in turn from a look that a stop meets
// on a connection it has not closed yet (it is held closing the other one): the look answers
// (its reply is sent, and the wait let go of), or, from when another request's wait has
// arrived, the waits' strand takes that wait in. Whatever the failure cuts short, the waits
// and the adapters, with the host objects they hold, are released on the stopping thread,
// none on the I/O thread, and all of them before the stop returns.
TEST(StopFailure, WhatTheConnectionsLetGoOfIsReleasedOnTheStoppingThread) {
  for (const auto meanwhile : {Meanwhile::answers, Meanwhile::brings}) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(fmt::format("{}, allocation {} after the look",
                               meanwhile == Meanwhile::answers ? "the look answers"
                                                               : "a wait arrives",
                               n));
      Stop_Scene scene(meanwhile, n);
      {
        Stop_Instance server(scene);
        Remote::Server::Configuration c;
        c.threads = 1;
        c.endpoints = {{"127.0.0.1", 0}};
        server.start(c);
        const auto port = server.listening_endpoints().at(0).port();
        Raw_Client a("127.0.0.1", port), b("127.0.0.1", port);
        a.send(R"({"id":1,"method":"Stop.held","params":[]})");
        b.send(R"({"id":1,"method":"Stop.held","params":[]})");
        ASSERT_TRUE(test_support::eventually([&] { return scene.first_looks == 2; }));
        // The requests have ended (the I/O thread has run what was queued behind them): the
        // stop meets the waits alone. (A request that ends as a stop closes its connection
        // may let go of the connection's last reference to its adapter on its I/O thread.)
        test_support::Gate served;
        boost::asio::post(*server.executor, [&served] { served.open(); });
        ASSERT_TRUE(served.opens());
        test_support::Gate stopped;
        test_support::Thread stopping([&] {
          scene.releases.stopping = std::this_thread::get_id();
          server.stop();
          stopped.open();
        });
        if (!stopped.opens()) {
          ADD_FAILURE() << "the stop never ended";
          std::abort();  // the threads wait for each other: nothing else can end this test
        }
        stopping.join();
        ASSERT_TRUE(scene.looked) << "no look met the stop on an open connection";
        EXPECT_EQ(scene.releases.live, 0) << "host objects outlive the stop";
        std::lock_guard lock(scene.releases.mutex);
        EXPECT_EQ(scene.releases.elsewhere, std::vector<std::string>{})
            << "host objects released on the I/O thread";
      }
      if (!scene.came) break;  // every allocation after the look has failed once
    }
  }
}

}  // namespace
