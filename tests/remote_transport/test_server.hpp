// A small server for tests: every connection registers one adapter under its own class
// name, "Test", whose methods exercise the dispatch, the overload trial, callbacks to the
// client and the release of host objects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "VelkIo/json/json.hpp"
#include "remote_transport/server.hpp"
#include "support/gate.hpp"
#include "support/loopback.hpp"

namespace transport_test {

class Test_Instance;

// A host object handed out by "Test.make". Its destructor uses the server's queries, so a
// release made while the server holds one of its locks would deadlock.
struct Host_Object {
  explicit Host_Object(Test_Instance& instance) : instance(instance) {}
  ~Host_Object();
  Test_Instance& instance;
};

// A connection that lets the test reach its socket, and that runs out of memory for
// messages that say so while its instance's `short_of_memory` is set.
class Test_Connection : public Remote::Server::Connection {
 public:
  using Connection::Connection;
  // Read under the lock that an I/O thread closes the socket under.
  int native_socket() {
    std::lock_guard lock(socket_mutex);
    return socket.native_handle();
  }

 protected:
  void received(const JSON::Value& message) override {
    if (says(message, "no-memory-in")) throw std::bad_alloc();
    Connection::received(message);
  }
  void sending(const JSON::Object& message) override {
    // Copied only while failures are asked for: a benchmark's long replies are not.
    if (short_of_memory() && says(JSON::Value(message), "no-memory-out")) throw std::bad_alloc();
    Connection::sending(message);
  }

 private:
  bool short_of_memory() const;
  bool says(const JSON::Value& message, const char* text) const;
};

// Counts the objects that live at once, and the most that ever did.
struct Live_Count {
  std::atomic<long> now{0};
  std::atomic<long> peak{0};
};

class Counted {
 public:
  explicit Counted(Live_Count& count) : count_(&count) { up(); }
  Counted(const Counted& other) : count_(other.count_) { up(); }
  // Moved, one object lives on: a wait handed from place to place as it is made counts once.
  Counted(Counted&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    if (count_) --count_->now;
  }

 private:
  void up() {
    const long n = ++count_->now;
    long peak = count_->peak.load();
    while (n > peak && !count_->peak.compare_exchange_weak(peak, n)) {
    }
  }
  Live_Count* count_;
};

class Test_Adapter : public Remote::Server::Connection::Abstract_Adapter {
 public:
  using Connection = Remote::Server::Connection;

  explicit Test_Adapter(Connection& connection);

  char const* name() const override { return "Test"; }
  void delete_object(unsigned long id) override {
    if (before_delete) before_delete(id);
    std::shared_ptr<Host_Object> released;  // destroyed after the lock
    {
      std::lock_guard lock(mutex);
      deleted.push_back(id);
      const auto it = objects.find(id);
      if (it != objects.end()) {
        released = std::move(it->second);
        objects.erase(it);
      }
    }
    if (on_delete) on_delete(id);
  }
  std::vector<unsigned long> deleted_ids() {
    std::lock_guard lock(mutex);
    return deleted;
  }

  Connection& connection() { return *converter.context.connection; }

  std::mutex mutex;
  std::map<unsigned long, std::shared_ptr<Host_Object>> objects;
  std::vector<unsigned long> deleted;
  std::function<void(unsigned long)> on_delete;
  std::function<void(unsigned long)> before_delete;  // set before the connection is used
  std::atomic<int> later_overload_runs{0};
  std::atomic<int> sleeps_run{0};
};


class Test_Instance : public Remote::Server::Abstract_Instance {
 public:
  ~Test_Instance() override {
    holds.open();  // the held calls end, so that stopping can join their threads
    try {
      stop();
    } catch (...) {
    }
  }

  std::shared_ptr<Remote::Server::Connection> create_connection(
      boost::asio::ip::tcp::socket socket) override {
    if (refuse_next > 0) {
      --refuse_next;
      throw std::runtime_error("refused");
    }
    // Only the test's own clients are counted: another program may connect to the port.
    const bool own = track_connections && test_support::peer_in_this_process(socket.native_handle());
    const auto executor = socket.get_executor();
    auto connection = std::make_shared<Test_Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(connection->adapters_mutex);
      connection->adapters["Test"] = std::make_shared<Test_Adapter>(*connection);
    }
    if (own) {
      std::lock_guard lock(made_mutex_);
      made_.push_back(connection);
    }
    // Host code that closes a connection before the server has listed it (another thread
    // of the host's may do it at any moment after it is made). The server is then held
    // until what the close handed to the I/O threads has run: on a server of two threads,
    // the other one runs it before a marker posted after it.
    if (close_next > 0) {
      --close_next;
      connection->close();
      // Shared: a marker that runs after the bound (or never) finds its promise still there.
      auto marker = std::make_shared<std::promise<void>>();
      auto marked = marker->get_future();
      boost::asio::post(executor, [marker] { marker->set_value(); });
      marked.wait_for(std::chrono::seconds(30));
    }
    return connection;
  }

  // The port of the first listening endpoint.
  std::uint16_t port() const { return listening_endpoints().at(0).port(); }

  // The n-th connection made for a client of this process (waiting a little for it), or
  // nothing.
  std::shared_ptr<Test_Connection> connection(std::size_t n) {
    std::shared_ptr<Test_Connection> found;
    test_support::eventually([&] {
      std::lock_guard lock(made_mutex_);
      if (made_.size() > n) found = made_[n].lock();
      return made_.size() > n;
    });
    return found;
  }
  static std::shared_ptr<Test_Adapter> adapter_of(Remote::Server::Connection& connection) {
    return std::static_pointer_cast<Test_Adapter>(connection.find_adapter("Test"));
  }

  // Whether connection(n) finds the connections made (a fuzzer makes too many to keep).
  bool track_connections = true;
  // Whether connections run out of memory for messages that say so.
  std::atomic<bool> short_of_memory{false};
  std::atomic<int> refuse_next{0};
  std::atomic<int> close_next{0};
  std::atomic<int> objects_destroyed{0};
  // Calls of "Test.hold" wait until the test opens it (or the instance goes).
  test_support::Gate holds;
  // The calls of "Test.wait" and "Test.latched" that the server holds, on all connections.
  Live_Count waits;
  // Opens the latch that "Test.latched" waits for.
  std::atomic<bool> latch_open{false};

 private:
  std::mutex made_mutex_;
  std::vector<std::weak_ptr<Test_Connection>> made_;
};

inline bool Test_Connection::short_of_memory() const {
  return static_cast<const Test_Instance&>(owner).short_of_memory;
}

inline bool Test_Connection::says(const JSON::Value& message, const char* text) const {
  return short_of_memory() && JSON::dump(message).find(text) != std::string::npos;
}

inline Host_Object::~Host_Object() {
  // Both queries take a lock of the server.
  instance.connections();
  instance.is_running();
  ++instance.objects_destroyed;
}

// Listening on 127.0.0.1 only, on a port the system chooses.
inline Remote::Server::Configuration loopback_configuration(std::uint64_t threads = 4) {
  Remote::Server::Configuration c;
  c.threads = threads;
  c.endpoints = {{"127.0.0.1", 0}};
  return c;
}

// Whether a start failed because another socket holds the port.
inline bool port_taken(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::address_in_use;
}

// Starts `server` with `c` on a port of its own number, for a test that binds it again
// after a stop: a spare port (test_support::spare_port), another one where that one was
// taken meanwhile. The first endpoint of `c` names the port afterwards.
inline void start_on_a_spare_port(Test_Instance& server, Remote::Server::Configuration& c) {
  const bool started = test_support::on_a_spare_port([&](std::uint16_t port) {
    c.endpoints.at(0).port = port;
    try {
      server.start(c);
      return true;
    } catch (const boost::system::system_error& e) {
      if (!port_taken(e)) throw;
      return false;
    }
  });
  if (!started) throw std::runtime_error("no spare port could be bound");
}

// Starts `server` again on the port it had: while another socket holds it (a copy of the
// test side by side that picked the same spare port, for as long as it runs), the start is
// tried again.
inline void restart_on_its_port(Test_Instance& server, const Remote::Server::Configuration& c) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_support::peer_wait_ms);
  for (;;) {
    try {
      server.start(c);
      return;
    } catch (const boost::system::system_error& e) {
      if (!port_taken(e) || std::chrono::steady_clock::now() >= end) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline Test_Adapter::Test_Adapter(Connection& connection) : Abstract_Adapter(connection.converter) {
  using JSON::Value;
  const auto list_of = [](const Value& params, std::size_t n) -> const JSON::Array& {
    const auto& list = params.get<JSON::Array>();
    if (list.size() != n) throw std::bad_variant_access();
    return list;
  };
  add("echo", [](const Value& params) { return [&params] { return params; }; });
  // Two overloads of one name: the kind of the arguments decides.
  add("add", [=](const Value& params) {
    const auto& list = list_of(params, 2);
    const auto a = list.front().get<long long>(), b = list.back().get<long long>();
    return [=] { return Value(a + b); };
  });
  add("add", [=](const Value& params) {
    const auto& list = list_of(params, 2);
    return [a = list.front().get<std::string>(), b = list.back().get<std::string>()] {
      return Value(a + b);
    };
  });
  add("fail", [](const Value&) { return []() -> Value { throw std::runtime_error("failed"); }; });
  add("throw_int", [](const Value&) { return []() -> Value { throw 42; }; });
  // The method itself fails with a bad variant access (a JSON path that is not there):
  // its own error, so the later overload must not run.
  add("path", [](const Value& params) {
    return [&params] { return Value(params.get<int>("missing")); };
  });
  add("path", [this](const Value&) {
    return [this] {
      ++later_overload_runs;
      return Value("later overload");
    };
  });
  // Functions registered directly: a std::bad_variant_access from one of them moves the
  // trial on to the next.
  methods.emplace("direct", [](const Value&) -> Value { throw std::bad_variant_access(); });
  methods.emplace("direct", [](const Value& params) -> Value {
    if (!std::holds_alternative<JSON::Array>(params)) throw std::bad_variant_access();
    return Value("second");
  });
  // [object id]: hands out a new host object under that id.
  add("make", [this, list_of](const Value& params) {
    const auto id = list_of(params, 1).front().get<unsigned long>();
    return [this, id] {
      auto object = std::make_shared<Host_Object>(
          static_cast<Test_Instance&>(this->connection().owner));
      std::lock_guard lock(mutex);
      objects[id] = std::move(object);
      return Value(id);
    };
  });
  // [object id]: the client's release of a host object, as the object layer registers it.
  add("delete", [this, list_of](const Value& params) {
    const auto id = list_of(params, 1).front().get<unsigned long>();
    return [this, id] {
      delete_object(id);
      return Value();
    };
  });
  // [slot id, arguments...]: calls the client's callback and returns its answer, after
  // applying the deletions the answer brought.
  add("callback", [this](const Value& params) {
    const auto& list = params.get<JSON::Array>();
    return [this, list] {
      Value result = this->connection().process_call(list, false);
      this->connection().handle_deletions();
      return result;
    };
  });
  add("notify", [this](const Value& params) {
    const auto& list = params.get<JSON::Array>();
    return [this, list] { return this->connection().process_call(list, true); };
  });
  // [milliseconds]: takes that long, then answers how many "sleep" calls ran so far.
  add("sleep", [this, list_of](const Value& params) {
    const auto ms = list_of(params, 1).front().get<int>();
    return [this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return Value(++sleeps_run);
    };
  });
  // []: takes until the test opens the instance's `holds`, then answers "held".
  add("hold", [this](const Value&) {
    return [this] {
      static_cast<Test_Instance&>(this->connection().owner).holds.wait();
      return Value("held");
    };
  });
  // [milliseconds, value]: a call that waits, as one on a host's future does, and answers
  // `value` once that long has passed.
  add_waiting("wait", [this, list_of](const Value& params) {
    const auto& list = list_of(params, 2);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(list.front().get<int>());
    return Remote::Server::Wait{
        std::nullopt,
        [end, value = list.back(),
         counted = Counted(static_cast<Test_Instance&>(this->connection().owner).waits)](
            bool) -> std::optional<Value> {
          if (std::chrono::steady_clock::now() < end) return std::nullopt;
          return value;
        }};
  });
  // [value]: a call that waits, as one on a host's future does, and answers `value` once
  // the instance's latch is open.
  add_waiting("latched", [this, list_of](const Value& params) {
    auto& instance = static_cast<Test_Instance&>(this->connection().owner);
    return Remote::Server::Wait{
        std::nullopt, [&instance, value = list_of(params, 1).front(),
                       counted = Counted(instance.waits)](bool) -> std::optional<Value> {
          if (!instance.latch_open) return std::nullopt;
          return value;
        }};
  });
  add("stop", [this](const Value&) {
    return [this] {
      this->connection().owner.stop();
      return Value();
    };
  });
}

}  // namespace transport_test
