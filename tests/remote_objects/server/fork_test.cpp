// A child made by fork has its parent's server without the threads that serve it. However
// the child ends (exit() in a request's handler or on the main thread, which runs the
// static destructors, or a return from main, which lets go of main's locals first), the
// parent's server goes on serving every connection it had and takes new ones; and a worker
// made by fork holds no socket of the server: the port binds again while it lives. Those
// hosts are the program lyth_fork_host, so that its exit is a process's. In this process,
// whatever the child does with the server (its queries, stop, start, a callback to a
// client, letting go of it, its normal exit), also while a request's handler runs or inside
// one, ends in the child at once, and the parent serves on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "VelkIo/json/json.hpp"
#include "remote_transport/client.hpp"
#include "served.hpp"
#include "support/forked.hpp"
#include "support/gate.hpp"
#include "support/program.hpp"
#include "support/test_thread.hpp"

namespace {

using test_support::forked_child;
using test_support::Program;

// A client of the host program that counts the failures it is told of.
struct Client {
  explicit Client(std::uint16_t port) {
    Remote::Client::Configuration c;
    c.host = "127.0.0.1";
    c.port = port;
    c.threads = 2;
    c.error_callback = [failures = failures](const std::string&) { ++*failures; };
    client = Remote::Client::create(c);
  }
  // The call's result, or what went wrong: "hung" when it had not come back within the
  // tests' bound.
  std::string call(const std::string& method) {
    auto outcome = std::make_shared<std::string>();
    auto done = std::make_shared<test_support::Gate>();
    test_support::Thread calling([client = client, method, outcome, done] {
      try {
        *outcome = JSON::dump(client->call(method, JSON::Array{0}, false));
      } catch (const std::exception& e) {
        *outcome = std::string("failed: ") + e.what();
      }
      done->open();
    });
    if (!done->opens()) {
      calling.detach();  // the host program's end ends it
      return "hung";
    }
    calling.join();
    return *outcome;
  }
  // "serving" when a call comes back and the connection reported no failure.
  std::string state() {
    const std::string answer = call("Lyth.device_names");
    if (answer != "[]") return answer;
    if (closed()) return "its connection is closed";
    return *failures == 0 ? "serving" : "it reported a failure";
  }
  bool closed() const {
    return client->closed_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  const std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Remote::Client> client;
};

TEST(Fork, HoweverAChildEndsTheParentsServerGoesOnServing) {
  const struct Row {
    const char* mode;  // where the host keeps its server
    const char* how;   // how the child is made and ends
    // Makes the child and tells how it ended.
    std::string (*child)(Program& host, Client& caller);
  } rows[] = {
      {"static", "a request's handler forks and the child calls exit(3)",
       [](Program& host, Client& caller) {
         if (host.command("handler-exit 3") != R"({"result":null})") return std::string("no script");
         const std::string pid = caller.call("Lyth.version");  // the child's, as text
         if (pid.size() < 3 || pid.front() != '"') return "the call gave " + pid;
         return host.command("wait " + pid.substr(1, pid.size() - 2), test_support::must_happen_ms);
       }},
      {"static", "the main thread forks and the child calls exit(0)",
       [](Program& host, Client&) { return host.command("fork-exit 0", test_support::must_happen_ms); }},
      {"local", "the main thread forks and the child returns from main",
       [](Program& host, Client&) { return host.command("fork-return 4", test_support::must_happen_ms); }},
  };
  const std::string ends[] = {R"({"child":"exit 3"})", R"({"child":"exit 0"})",
                              R"({"child":"exit 4"})"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.how) + ", the server kept in a " + row.mode);
    Program host({LYTH_FORK_HOST_PROGRAM, row.mode});
    const std::uint16_t port = host.port();
    Client first(port), second(port);
    ASSERT_EQ(first.state(), "serving");
    ASSERT_EQ(second.state(), "serving");
    EXPECT_EQ(row.child(host, first), ends[i]);
    EXPECT_EQ(first.state(), "serving");
    EXPECT_EQ(second.state(), "serving");
    Client later(port);
    EXPECT_EQ(later.state(), "serving");
  }
}

TEST(Fork, AWorkerMadeByForkHoldsNoSocketOfTheServer) {
  // While the worker lives, the parent stops its server and listens on the same port again
  // (a worker that held the listening socket would keep the port bound), and the client of
  // a connection that the stop closed sees its end; the worker finds no socket of the port
  // among its descriptors.
  Program host({LYTH_FORK_HOST_PROGRAM, "static"});
  const std::uint16_t port = host.port();
  Client client(port);
  ASSERT_EQ(client.state(), "serving");
  const std::string worker = host.command("worker");
  ASSERT_EQ(worker.rfind(R"({"result":)", 0), 0u) << worker;
  EXPECT_EQ(host.command("restart", test_support::must_happen_ms),
            R"({"result":)" + std::to_string(port) + "}");
  EXPECT_TRUE(test_support::eventually([&] { return client.closed(); }));
  Client later(port);
  EXPECT_EQ(later.state(), "serving");
  EXPECT_EQ(host.command("end-worker", test_support::must_happen_ms), R"({"child":"exit 0"})");
}

// ---- in this process ---------------------------------------------------------------------

using server_test::Served;

// Let go of by the static destructors, as a child that ends normally exits.
std::unique_ptr<Served> kept_until_exit;

// What the child does with the server it inherits: the faults it finds ("" for none).
struct Operation {
  const char* name;
  std::string (*run)(std::unique_ptr<Served>& served);
  bool exits = false;  // it ends by std::exit, the static destructors letting go of the server
};

const Operation operations[] = {
    {"queries",
     [](std::unique_ptr<Served>& served) {
       std::string faults;
       const auto status = served->launcher.status();
       if (status.running || !status.connections.empty()) faults += "status: running; ";
       const auto& instance = *served->launcher.instance;
       if (!instance.inherited()) faults += "not inherited; ";
       if (!served->launcher.listening_endpoints().empty()) faults += "listening; ";
       if (served->launcher.instance->budgets()) faults += "budgets; ";
       return faults;
     }},
    {"stop",
     [](std::unique_ptr<Served>& served) {
       served->launcher.stop();
       served->launcher.instance->stop();
       return std::string();
     }},
    {"start",
     [](std::unique_ptr<Served>& served) {
       try {
         served->launcher.start(server_test::loopback());
         return std::string("the start went through");
       } catch (const std::logic_error& e) {
         const std::string expected =
             "The server is the parent process's: a child made by fork starts a server of its own.";
         return e.what() == expected ? std::string() : std::string(e.what());
       }
     }},
    {"a callback to the client",
     [](std::unique_ptr<Served>& served) {
       const JSON::Array outcomes = served->host.fire("measurement_cb", {});
       const JSON::Value closed(JSON::Object{{"error", "Connection closed."}});
       return outcomes == JSON::Array{closed} ? std::string() : JSON::dump(JSON::Value(outcomes));
     }},
    {"letting go",
     [](std::unique_ptr<Served>& served) {
       served->launcher.destroy();
       served.reset();
       return std::string();
     }},
    {"normal exit", [](std::unique_ptr<Served>&) { return std::string(); }, true},
};

// What goes on in the parent as it forks.
enum class At_Fork {
  nothing,
  // A request's handler runs on an I/O thread of the server.
  handler_running,
  // The child is made inside a request's handler, on the I/O thread that runs it: that
  // thread is the child's only one, and the child ends as the handler returns.
  inside_handler,
};

// In the child: runs `operation`, writes its faults to `out` and ends (inside a handler
// without faults and without exit: by returning into it).
void child_runs(std::unique_ptr<Served>& served, const Operation& operation, At_Fork at_fork,
                int out) {
  std::string faults;
  try {
    faults = operation.run(served);
  } catch (const std::exception& e) {
    faults = std::string("threw ") + e.what();
  }
  for (std::size_t done = 0; done < faults.size();) {
    const ssize_t n = ::write(out, faults.data() + done, faults.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(out);
  const int status = faults.empty() ? 0 : 1;
  if (operation.exits) {
    kept_until_exit = std::move(served);
    std::exit(status);
  }
  if (status != 0 || at_fork != At_Fork::inside_handler) ::_exit(status);
}

TEST(Fork, WhatAChildDoesWithTheServerLeavesTheParentsServing) {
  for (const auto at_fork : {At_Fork::nothing, At_Fork::handler_running, At_Fork::inside_handler}) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) +
                   (at_fork == At_Fork::nothing           ? ", nothing going on"
                    : at_fork == At_Fork::handler_running ? ", a handler running"
                                                          : ", inside a handler"));
      auto served = std::make_unique<Served>();
      const std::uint16_t port = served->port();
      auto client = served->client();
      ASSERT_EQ(server_test::ask(*client, "Lyth.connect_measurement_cb", "[0,5,1]"),
                server_test::ok("true"));
      int pipe[2];
      ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
      const auto gates = std::make_shared<std::pair<test_support::Gate, test_support::Gate>>();
      std::atomic<pid_t> child{-1};
      // Makes the child, which runs the operation; in the parent, its pid.
      const auto fork_child = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
          forked_child = true;
          ::close(pipe[0]);
          child_runs(served, operation, at_fork, pipe[1]);
        }
        return pid;
      };
      test_support::Thread asking;
      if (at_fork == At_Fork::nothing) {
        child = fork_child();
      } else {
        // A second client's request runs the handler; the test forks while it runs, or the
        // handler forks (and the child returns from it once it has run the operation).
        served->host.on("Lyth.version", [&, gates](const test_host::Call&) {
          if (at_fork == At_Fork::inside_handler) {
            const pid_t pid = fork_child();
            if (pid == 0) return JSON::Value("the child's");  // never sent: the child ends here
            child = pid;
          }
          gates->first.open();
          gates->second.wait();
          return JSON::Value("1");
        });
        asking = test_support::Thread([port, gates] {
          Raw_Client handler_client("127.0.0.1", port);
          handler_client.send(server_test::request("Lyth.version", "[0]"));
          handler_client.receive();
          gates->second.open();
        });
        ASSERT_TRUE(gates->first.opens());
        if (at_fork == At_Fork::handler_running) child = fork_child();
      }
      ::close(pipe[1]);
      ASSERT_GT(child.load(), 0);
      EXPECT_EQ(test_support::end_of(child), "exit 0");
      std::string faults;
      char chunk[256];
      for (ssize_t n; (n = ::read(pipe[0], chunk, sizeof chunk)) > 0;) faults.append(chunk, n);
      ::close(pipe[0]);
      EXPECT_EQ(faults, "");
      gates->second.open();
      if (asking.joinable()) asking.join();
      // The parent's server: its connection, the callback over it and a new client.
      EXPECT_EQ(server_test::ask(*client, "Lyth.device_names", "[0]"), server_test::ok("[]"));
      auto fired = std::async(std::launch::async, [&] { return served->host.fire("measurement_cb", {}); });
      EXPECT_EQ(client->receive(), R"({"id":0,"method":"call","params":[5]})");
      client->send(R"({"id":0,"result":null})");
      EXPECT_EQ(JSON::Value(fired.get()), JSON::Value(JSON::Array{JSON::Object{{"result", JSON::Value()}}}));
      auto later = served->client();
      EXPECT_EQ(server_test::ask(*later, "Lyth.device_names", "[0]"), server_test::ok("[]"));
      EXPECT_TRUE(served->launcher.status().running);
    }
  }
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer ends a child of a process with threads that starts a thread: there a
// child takes the server's locks through its queries and its stop instead of a start. Its
// forks take half a second each, and it looks for races of the parent's threads, not for
// the child that waits: a few of them serve.
constexpr bool child_may_start_threads = false;
constexpr int forks_beside_a_monitor = 12;
constexpr int forks_alone = 2;
#else
constexpr bool child_may_start_threads = true;
// Before the fix, a child in 10 to 40 found the server its parent's while a monitor asked it.
constexpr int forks_beside_a_monitor = 300;
constexpr int forks_alone = 20;
#endif

// What another thread of the parent does with a server that is not running, without pause,
// as the process forks.
enum class Beside {
  nothing,
  // Asks it: is_running(), connections(), listening_endpoints(), whose locks the fork may
  // find held.
  queries,
  // Stops it again: a stop() that finds nothing to do, holding the lock of starts and stops
  // meanwhile.
  stops,
};

// A server that is not running as the process forks is the child's, whole, whatever
// `beside` does in the parent then: every child starts it and stops it, or lets it go at
// its exit() (whose static destructors do), and none waits on a lock that the absent thread
// held. So it is for a server never started and for one stopped; and the parent's server
// starts and serves after.
void every_child_has_the_server_whole(Beside beside) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(std::string(stopped ? "a stopped server" : "a server never started") +
                 (beside == Beside::queries ? ", asked by a monitor"
                  : beside == Beside::stops ? ", stopped again and again by another thread"
                                            : ", nobody else asking"));
    auto served = stopped ? std::make_unique<Served>(server_test::loopback(test_support::peer_wait_ms, 1))
                          : std::make_unique<Served>(Served::not_started);
    if (stopped) served->launcher.stop();
    auto& instance = *served->launcher.instance;
    const bool monitored = beside != Beside::nothing;
    std::atomic<bool> asking{monitored};
    test_support::Gate asks;
    test_support::Thread monitor([&asking, &asks, &instance, beside] {
      do {
        if (beside == Beside::stops) {
          instance.stop();
        } else {
          static_cast<void>(instance.is_running());
          static_cast<void>(instance.connections());
          static_cast<void>(instance.listening_endpoints());
        }
        asks.open();
      } while (asking.load(std::memory_order_relaxed));
    });
    // Not while the monitor is being started: a thread's start under AddressSanitizer takes
    // its allocator's locks, which that runtime does not hand over to a child made by fork
    // (the child's first thread would wait on them for ever).
    ASSERT_TRUE(asks.opens());
    if (!monitored) monitor.join();
    // Until the first child that does not end as it should: one that waits for ever costs
    // the tests' whole bound.
    const int forks = monitored ? forks_beside_a_monitor : forks_alone;
    const char* const uses = child_may_start_threads ? "start and stop" : "queries and stop";
    std::map<std::string, int> ends;
    bool ended_well = true;
    for (int i = 0; i < forks && ended_well; ++i) {
      const bool exits = i % 2 == 1;
      const pid_t pid = ::fork();
      if (pid == 0) {
        forked_child = true;
        // 3: the child found the server its parent's; 4: its start was refused.
        if (instance.inherited()) ::_exit(3);
        if (exits) {
          kept_until_exit = std::move(served);
          std::exit(0);
        }
        try {
          if (child_may_start_threads) {
            served->launcher.start(server_test::loopback(test_support::peer_wait_ms, 1));
            if (!instance.is_running() || instance.listening_endpoints().size() != 1) ::_exit(5);
          } else {
            static_cast<void>(instance.is_running());
            static_cast<void>(instance.connections());
            static_cast<void>(instance.listening_endpoints());
            instance.stop();  // takes the lock of starts and stops
          }
          served->launcher.stop();
        } catch (const std::logic_error&) {
          ::_exit(4);
        }
        ::_exit(0);
      }
      const std::string end = test_support::end_of(pid);
      ended_well = end == "exit 0";
      ++ends[std::string(exits ? "exit()" : uses) + ": " + end];
    }
    asking = false;
    if (monitor.joinable()) monitor.join();
    EXPECT_EQ(ends, (std::map<std::string, int>{{"exit(): exit 0", forks / 2},
                                                 {std::string(uses) + ": exit 0", forks / 2}}));
    // The parent's server starts and serves as before.
    served->launcher.start(server_test::loopback());
    auto client = served->client();
    EXPECT_EQ(server_test::ask(*client, "Lyth.device_names", "[0]"), server_test::ok("[]"));
  }
}

TEST(Fork, AServerThatIsNotRunningIsTheChildsWhateverOtherThreadsAskIt) {
  for (const Beside beside : {Beside::queries, Beside::nothing}) {
    ASSERT_NO_FATAL_FAILURE(every_child_has_the_server_whole(beside));
  }
}

// A stop() that changes nothing makes nothing the parent's: it holds the lock of starts and
// stops, but only a start that goes ahead and the stop that ends its run mark the server in
// use for the children made meanwhile.
TEST(Fork, AServerThatIsNotRunningIsTheChildsWhileAnotherThreadStopsItAgain) {
  every_child_has_the_server_whole(Beside::stops);
}

}  // namespace
