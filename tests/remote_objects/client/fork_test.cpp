// A child made by fork inherits its parent's connection without the threads that serve it.
// Whatever the child does with it ends at once, with the fork's error or quietly: a call, a
// notification, the connection future, close, stop, letting go of the client and its
// proxies, and the child's own normal exit. The parent's connection goes on working, also
// when one of its callbacks was running on an I/O thread as the child was made, or another
// of its threads held the client's locks, or the child was made inside a callback (on the
// I/O thread, which the child must not take back into its parent's loop). A child that
// closed what it inherited and gave the numbers to files of its own keeps them whatever it
// does. The host is the test host program, so that the child inherits nothing of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_transport/client.hpp"
#include "remote_transport/raw_server.hpp"
#include "remote_transport/test_server.hpp"
#include "support/forked.hpp"
#include "support/gate.hpp"
#include "support/loopback.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_thread.hpp"

namespace {

using test_support::end_of;
using test_support::forked_child;

constexpr char fork_error[] =
    "The connection is the parent process's: a child made by fork connects anew.";

// What the child finds of its parent's connection: every holder of the client there is.
struct Inherited {
  std::shared_ptr<Remote::Application> lyth;
  std::shared_ptr<Remote::Device> cam;
  std::shared_ptr<Remote::Client> client;
  int socket = -1;  // the number of the connection's socket
  ino_t socket_inode = 0;  // the socket's own, which tells it from another file of that number
};

// In a child that closed what it inherited (as a daemon does), every number that was open
// is given to a file of the child's own, so that a close by an old number shows: the
// numbers that are not that file any more (checked with its device and inode).
class Own_Numbers {
 public:
  // Closes every descriptor from 3 on but `keep`, and gives each number that was open to
  // the child's own file. False when it could not.
  bool take(int keep) {
    for (const int fd : test_support::open_descriptors())
      if (fd > 2 && fd != keep) numbers_.push_back(fd);
    for (const int fd : numbers_) ::close(fd);
    const int own = ::eventfd(0, EFD_CLOEXEC);
    struct stat seen {};
    if (own < 0 || ::fstat(own, &seen) != 0) return false;
    device_ = seen.st_dev;
    inode_ = seen.st_ino;
    numbers_.push_back(own);
    for (const int fd : numbers_)
      if (fd != own && ::dup2(own, fd) != fd) return false;
    return true;
  }
  // The numbers that are not the child's own file any more, "" when none.
  std::string lost() const {
    std::string text;
    for (const int fd : numbers_) {
      struct stat seen {};
      if (::fstat(fd, &seen) != 0 || seen.st_dev != device_ || seen.st_ino != inode_)
        text += " " + std::to_string(fd);
    }
    return text;
  }
  bool taken() const { return !numbers_.empty(); }

 private:
  std::vector<int> numbers_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The child's own numbers, looked at once more after the static destructors that follow
// (kept_until_exit's), as a child that ends normally exits: constructed before them, it is
// destroyed after them. A number lost then ends the child with status 3.
struct Own_Numbers_At_Exit {
  Own_Numbers numbers;
  ~Own_Numbers_At_Exit() {
    if (numbers.taken() && !numbers.lost().empty()) ::_exit(3);
  }
} own_numbers;

// Let go of by the static destructors, as the child that ends normally exits.
Inherited kept_until_exit;

// The inode of the file that `fd` names; 0 when it names none.
ino_t inode_of(int fd) {
  struct stat seen {};
  return ::fstat(fd, &seen) == 0 ? seen.st_ino : 0;
}

// In the child: what went wrong, one line each.
class Faults {
 public:
  void add(const std::string& fault) { text_ += fault + "\n"; }
  // `f` throws the fork's error.
  template <class F>
  void refused(const char* what, F&& f) {
    try {
      f();
      add(std::string(what) + ": went through");
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != fork_error) add(std::string(what) + ": threw " + e.what());
    } catch (const std::exception& e) {
      add(std::string(what) + ": threw another kind of error, " + e.what());
    }
  }
  // The child's copy of the socket has been let go of (its number may name another file).
  void released(const Inherited& held, const char* after) {
    if (held.socket >= 0 && inode_of(held.socket) == held.socket_inode)
      add(std::string("the child still holds its copy of the socket after ") + after);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The text of the file of `stream`, once this process has written what the stream still
// buffers.
std::string text_of(FILE* stream) {
  std::fflush(stream);
  ::lseek(::fileno(stream), 0, SEEK_SET);
  return read_all(::fileno(stream));
}

// What goes on in the parent as it forks.
enum class At_Fork {
  nothing,
  // A callback of the host's runs on an I/O thread: the child has the client's state as it
  // is in the middle of a callback request, and the thread holds the client.
  callback_running,
  // Another thread holds the mutexes of the client's maps (the proxy cache and the
  // callback registry), as the I/O threads do for a moment in each lookup.
  maps_locked,
  // The child is made inside a callback of the host's, on the I/O thread that runs it: that
  // thread is the child's only one. The child does what it does in the callback and
  // returns from it (which ends the child, status 0), or exits there.
  inside_callback,
  // Nothing goes on; the child first closes what it inherited and gives the numbers to a
  // file of its own (Own_Numbers).
  closed_inherited,
};

// What the child does with the connection it inherits. With `exits`, it ends by
// std::exit, the static destructors letting go of the connection; otherwise by _exit once
// the operation has run (inside a callback: by returning from it).
struct Operation {
  const char* name;
  std::function<void(Inherited&, Faults&, At_Fork)> run;
  bool exits = false;
};

const Operation operations[] = {
    {"call",
     [](Inherited& held, Faults& faults, At_Fork) {
       faults.refused("version()", [&] { held.lyth->version(); });
       faults.refused("a proxy's call", [&] { held.cam->status(); });
       // Its callback is exported first, into the client's registry.
       auto cb = std::make_shared<Velk::Function<void()>>([] {});
       faults.refused("a call with a callback", [&] {
         held.lyth->connect_measurement_cb(cb, Remote::MeasurementSignal::end_measurement);
       });
     }},
    {"notification",
     [](Inherited& held, Faults& faults, At_Fork) {
       faults.refused("a notification",
                      [&] { held.client->call("Lyth.version", JSON::Array{0}, true); });
     }},
    {"connection future",
     [](Inherited& held, Faults& faults, At_Fork) {
       for (const auto& future : {held.lyth->connection_future(), held.cam->connection_future()}) {
         if (future->wait_for(0) != Remote::Future::Status::Ready) {
           faults.add("the connection future is not ready");
           continue;
         }
         faults.refused("the connection future's get()", [&] { future->get(); });
       }
     }},
    {"close",
     [](Inherited& held, Faults& faults, At_Fork) {
       held.client->close();
       faults.released(held, "close()");
       held.client->close();
       faults.refused("a call after close()", [&] { held.lyth->version(); });
     }},
    {"stop",
     [](Inherited& held, Faults& faults, At_Fork) {
       held.client->stop(false);
       faults.released(held, "stop()");
       held.client->stop(true);
       faults.refused("a call after stop()", [&] { held.lyth->version(); });
     }},
    {"letting go",
     [](Inherited& held, Faults& faults, At_Fork) {
       const int socket = held.socket;
       const ino_t inode = held.socket_inode;
       held = Inherited{};
       // A callback that ran as the child was made holds the client too, on a thread that
       // the child does not have, so the child never lets go of the client altogether: its
       // copies of the descriptors go all the same.
       held.socket = socket;
       held.socket_inode = inode;
       faults.released(held, "letting go of the client");
     }},
    {"normal exit", [](Inherited&, Faults&, At_Fork) {}, true},
};

// The test host program, a client connected to it with a device proxy, and the failures
// the client reported.
struct Parent {
  Parent()
      : host({LYTH_TEST_HOST_PROGRAM, "0"}),
        port(host.port()) {
    Remote::lyth::Client::Configuration c;
    c.host = "127.0.0.1";
    c.port = port;
    // The client may outlive the parent (the last holder of it can be an I/O thread that
    // ends a task after the test let go): the count it tells lives as long as it does.
    c.notifier = [failures = failures](std::string const&) { ++*failures; };
    held.lyth = Remote::lyth::get_application(c);
    held.cam = held.lyth->device("cam");
    held.client = dynamic_cast<Remote::Abstract_Adapter&>(*held.lyth).client;
    held.socket = test_support::connection_to(port);
    held.socket_inode = inode_of(held.socket);
  }

  // Sets up what goes on as the child is made (At_Fork); it goes on until go_on(). Inside
  // a callback, the callback makes the child and runs `in_child` there.
  void as_it_forks(At_Fork at_fork) {
    if (at_fork != At_Fork::callback_running && at_fork != At_Fork::inside_callback) {
      // An I/O thread holds the client while it handles something of it, as the end of the
      // last reply's handling may still run now. A child made in that moment keeps that
      // hold for good, as one made while a callback runs: without a callback the child is
      // made once the I/O threads have let go, and its own letting go is then the last.
      ASSERT_TRUE(test_support::eventually([this] { return held.client.use_count() == holders; }))
          << held.client.use_count() << " holders";
    }
    if (at_fork == At_Fork::callback_running) {
      // The callback's thread may end its task after the parent has gone: what it uses
      // lives as long as it does.
      callback = std::make_shared<Velk::Function<void()>>([gates = gates] {
        gates->entered.open();
        gates->go.wait();
      });
      ASSERT_TRUE(
          held.lyth->connect_measurement_cb(callback, Remote::MeasurementSignal::end_measurement));
      ASSERT_EQ(host.command("spawn fire measurement_cb"), R"({"result":null})");
    } else if (at_fork == At_Fork::inside_callback) {
      callback = std::make_shared<Velk::Function<void()>>([gates = gates] {
        const pid_t pid = ::fork();
        if (pid == 0) {
          forked_child = true;
          gates->in_child();  // returns when the child is to return from the callback
          return;
        }
        gates->child = pid;
        gates->entered.open();
      });
      ASSERT_TRUE(
          held.lyth->connect_measurement_cb(callback, Remote::MeasurementSignal::end_measurement));
      return;  // the child is made once the test fires the callback (fork_in_callback)
    } else if (at_fork == At_Fork::maps_locked) {
      locker = test_support::Thread([this] {
        auto& client = *held.client;
        std::scoped_lock locks(client.proxy_cache.mutex, client.callback_dispatchers.mutex,
                               client.callback_functions.mutex);
        gates->entered.open();
        gates->go.wait();
      });
    } else {
      gates->entered.open();
    }
    ASSERT_TRUE(gates->entered.opens());
  }
  void go_on() {
    gates->go.open();
    if (locker.joinable()) locker.join();
  }

  test_support::Program host;
  const std::uint16_t port;
  // The holders of the client that the test makes: held.client, and the proxies of the
  // application and of the device.
  static constexpr long holders = 3;
  const std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  // What goes on as the child is made waits for `go`.
  struct Gates {
    test_support::Gate entered, go;
    // Inside a callback: what the child does, and the child the callback made.
    std::function<void()> in_child;
    pid_t child = -1;
  };
  const std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::shared_ptr<Velk::Function<void()>> callback;
  Inherited held;
  test_support::Thread locker;
  // As the test ends, what goes on ends first: the I/O thread that a callback holds is
  // joined as `held` goes.
  struct Ends {
    Parent& parent;
    ~Ends() { parent.go_on(); }
  } ends{*this};
};

// In the child: runs `operation` and writes its faults to `out`. It ends the child unless
// it is inside a callback and all went well: then the child returns from the callback.
void child_runs(Parent& parent, const Operation& operation, At_Fork at_fork, int out) {
  Faults faults;
  if (at_fork == At_Fork::closed_inherited) {
    if (!own_numbers.numbers.take(out)) faults.add("could not give the numbers a file of its own");
  }
  try {
    operation.run(parent.held, faults, at_fork);
  } catch (const std::exception& e) {
    faults.add(std::string("threw ") + e.what());
  } catch (...) {
    faults.add("threw");
  }
  if (const auto lost = own_numbers.numbers.lost(); !lost.empty())
    faults.add("the child's own numbers" + lost + " were closed or changed");
  write_all(out, faults.text());
  ::close(out);
  const int status = faults.text().empty() ? 0 : 1;
  if (operation.exits) {
    kept_until_exit = std::move(parent.held);
    std::exit(status);
  }
  if (status != 0 || at_fork != At_Fork::inside_callback) ::_exit(status);
}

// Runs `operation` in a child made by fork (inside the host's callback for
// At_Fork::inside_callback); how the child ended, with the faults it wrote.
std::string in_a_child(Parent& parent, const Operation& operation, At_Fork at_fork) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = -1;
  if (at_fork == At_Fork::inside_callback) {
    parent.gates->in_child = [&, out = pipe[1]] {
      ::close(pipe[0]);
      child_runs(parent, operation, at_fork, out);
    };
    if (parent.host.command("spawn fire measurement_cb") == R"({"result":null})" &&
        parent.gates->entered.opens())
      pid = parent.gates->child;
  } else {
    pid = ::fork();
    if (pid == 0) {
      forked_child = true;
      ::close(pipe[0]);
      child_runs(parent, operation, at_fork, pipe[1]);
    }
  }
  ::close(pipe[1]);
  if (pid < 0) {
    ::close(pipe[0]);
    return "no child";
  }
  const std::string end = end_of(pid);
  const std::string faults = read_all(pipe[0]);
  ::close(pipe[0]);
  return end + (faults.empty() ? "" : ": " + faults);
}

// "working" when the parent's connection is as it was: its calls go through, its future is
// not ready and it has reported no failure; else what is wrong. Calls that do not come back
// within the bound are "hung" (the host is stopped then, which ends them).
std::string parents_connection(Parent& parent) {
  std::string failed;
  test_support::Gate answered;
  test_support::Thread calls([&] {
    try {
      if (parent.held.lyth->version() != "16.3") failed = "another version";
      parent.held.cam->status();
    } catch (const std::exception& e) {
      failed = std::string("a call failed: ") + e.what();
    }
    answered.open();
  });
  if (!answered.opens()) {
    parent.host.kill();
    calls.join();
    return "hung";
  }
  calls.join();
  if (!failed.empty()) return failed;
  if (parent.held.lyth->connection_future()->wait_for(0) != Remote::Future::Status::Timeout)
    return "its connection future is ready";
  if (*parent.failures != 0) return "it reported a failure";
  return "working";
}

TEST(Fork, TheChildLeavesTheParentsConnectionAloneInEveryOperation) {
  const std::pair<At_Fork, const char*> columns[] = {
      {At_Fork::nothing, "nothing going on"},
      {At_Fork::callback_running, "a callback running"},
      {At_Fork::maps_locked, "the client's maps locked"},
      {At_Fork::inside_callback, "inside a callback"},
      {At_Fork::closed_inherited, "closing what it inherited"}};
  for (const auto& [at_fork, going_on] : columns) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) + ", " + going_on + " as the child is made");
      Parent parent;
      ASSERT_GE(parent.held.socket, 0);
      ASSERT_NO_FATAL_FAILURE(parent.as_it_forks(at_fork));
      EXPECT_EQ(in_a_child(parent, operation, at_fork), "exit 0");
      parent.go_on();
      EXPECT_EQ(parents_connection(parent), "working");
    }
  }
}

// Where the child is made: inside which of the program's code that the library runs.
enum class Made_In {
  // The client's error callback, run by a calling thread that finds the failure: it reads
  // its own reply, since the client's only I/O thread is busy in a callback.
  error_callback_on_calling_thread,
  // The client's error callback, run by the I/O thread that finds the failure.
  error_callback_on_io_thread,
  // A callback that the server asks the client to run, on the client's I/O thread.
  client_callback,
  // A server's method run for a client's request, on the server's I/O thread.
  server_handler,
};

// How the child made in the library's code ends: it writes its own line and returns, or
// throws, there; or it runs another program at once (a helper started by fork and exec).
enum class Child_End { returns, throws, execs };

// What the parent and the child made in the library's code share: the file both write to,
// fully buffered (as a redirected stdout is), and the child's number.
struct Forking {
  explicit Forking(Child_End end, std::function<void()> in_child = {})
      : end(end), in_child(std::move(in_child)) {}
  ~Forking() {
    if (out) std::fclose(out);
  }
  // In the library's code: makes the child, which ends as `end` says; the parent goes on.
  void fork_here() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      forked_child = true;
      if (end == Child_End::execs) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (in_child)
        in_child();
      else
        std::fputs("child\n", out);
      if (end == Child_End::throws) throw std::runtime_error("thrown in the child");
      return;
    }
    child = pid;
    forked.open();
  }
  // The file's text once the parent has written what it still buffers.
  std::string text() { return text_of(out); }

  const Child_End end;
  // What the child does in place of writing its line to `out`.
  const std::function<void()> in_child;
  FILE* out = std::tmpfile();
  std::atomic<pid_t> child{-1};
  test_support::Gate forked;
  const pid_t parent = ::getpid();
};

// After the library returned to the test's code: a child that came back here went on in
// the caller's code, which is its parent's.
void only_the_parent_goes_on_in(pid_t parent) {
  if (::getpid() != parent) ::_exit(7);
}
void only_the_parent_goes_on(const Forking& forking) { only_the_parent_goes_on_in(forking.parent); }

// A client with one I/O thread of the server on `port` of this machine.
std::shared_ptr<Remote::Client> one_thread_client(
    std::uint16_t port, std::function<void(const std::string&)> error_callback = {}) {
  Remote::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = port;
  c.threads = 1;
  c.error_callback = std::move(error_callback);
  return Remote::Client::create(c);
}

// The child made in `made_in`: how it ended, and the text that the parent and the child
// wrote, the parent's line before the child was made. `in_child`, when given, is what the
// child does in place of writing its line.
std::pair<std::string, std::string> child_made_in(Made_In made_in, Child_End end,
                                                  std::function<void()> in_child = {}) {
  using transport_test::Raw_Server;
  Forking forking(end, std::move(in_child));
  if (!forking.out) return {"no file", ""};
  std::fputs("parent\n", forking.out);  // buffered as the child is made
  test_support::Gate in_callback, go_on;
  // Where the error callback ran: on the test's thread (the calling thread), or elsewhere (an
  // I/O thread).
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> on_test_thread{false};

  if (made_in == Made_In::server_handler) {
    transport_test::Test_Instance server;
    server.start(transport_test::loopback_configuration());
    auto client = one_thread_client(server.port());
    auto connection = server.connection(0);
    if (!connection) return {"no connection", ""};
    transport_test::Test_Instance::adapter_of(*connection)->methods.emplace("forks", [&](const JSON::Value&) {
      forking.fork_here();
      return JSON::Value(1);
    });
    EXPECT_EQ(client->call("Test.forks", JSON::Array{}, false), JSON::Value(1));
    only_the_parent_goes_on(forking);
    client->stop(false);
  } else {
    Raw_Server server;
    const bool in_error_callback = made_in != Made_In::client_callback;
    auto client = one_thread_client(server.port(), [&](const std::string&) {
      if (!in_error_callback) return;
      on_test_thread = std::this_thread::get_id() == test_thread;
      forking.fork_here();
    });
    if (!server.accept()) return {"not connected", ""};
    client->callback_dispatchers.set(1, [&](const JSON::Value&) {
      if (made_in == Made_In::client_callback) {
        forking.fork_here();
      } else {
        in_callback.open();
        go_on.wait();
      }
      return JSON::Value();
    });
    switch (made_in) {
      case Made_In::error_callback_on_calling_thread: {
        // The only I/O thread is held in a callback: the calling thread reads its reply
        // itself, and finds the end.
        server.send(R"({"method":"call","params":[1],"id":1})");
        if (!in_callback.opens()) return {"the callback did not run", ""};
        test_support::Thread closing([&] {
          server.receive();  // the call's request
          server.close_connection();
        });
        try {
          client->call("Test.x", JSON::Array{}, false);
        } catch (const std::exception&) {
        }
        only_the_parent_goes_on(forking);
        closing.join();
        go_on.open();
        EXPECT_TRUE(on_test_thread) << "the error callback ran on the I/O thread";
        break;
      }
      case Made_In::error_callback_on_io_thread:
        server.close_connection();
        if (forking.forked.opens()) {
          EXPECT_FALSE(on_test_thread);
        }
        break;
      case Made_In::client_callback:
        server.send(R"({"method":"call","params":[1],"id":1})");
        EXPECT_NE(server.receive(), "") << "no answer";
        break;
      case Made_In::server_handler:
        break;
    }
    go_on.open();
    client->stop(false);
  }
  if (!forking.forked.opens()) return {"no child", forking.text()};
  return {end_of(forking.child), forking.text()};
}

TEST(Fork, AChildMadeInTheLibrarysCallbacksEndsThereWithTheStatusOfItsEnd) {
  // On whatever thread the program's code runs, the child ends as that code returns (0) or
  // throws (1), and never goes on in its parent's loop or caller. What the parent had
  // buffered is written once, by the parent; what the child wrote reaches the file.
  const std::pair<Made_In, const char*> rows[] = {
      {Made_In::error_callback_on_calling_thread, "the error callback on a calling thread"},
      {Made_In::error_callback_on_io_thread, "the error callback on an I/O thread"},
      {Made_In::client_callback, "a callback of the client's"},
      {Made_In::server_handler, "a server's request handler"}};
  for (const auto& [made_in, where] : rows) {
    for (const bool throws : {false, true}) {
      SCOPED_TRACE(std::string(where) + (throws ? ", throwing" : ", returning"));
      const auto [end, text] =
          child_made_in(made_in, throws ? Child_End::throws : Child_End::returns);
      EXPECT_EQ(end, throws ? "exit 1" : "exit 0");
      EXPECT_EQ(text, "parent\nchild\n");
    }
  }
}

// What another part of the process holds while a callback forks, which the fork must not
// wait for.
class Holder {
 public:
  virtual ~Holder() = default;
  // Whether it holds it.
  virtual bool holding() const = 0;
  // Lets go: a fork that waits for it goes on.
  virtual void release() = 0;
  // Once let go: what is wrong with what it got, "" when nothing.
  virtual std::string faults() { return ""; }
};

// Another thread of the process waits in fgets() for a line on standard input, which is a
// pipe that stays silent while the reader stands: the C library holds the stream's lock
// for as long as it waits, as it does for a console thread that waits for its user.
class Silent_Stdin_Reader : public Holder {
 public:
  Silent_Stdin_Reader() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(pipe_[0], 0) != 0) return;
    reader_ = test_support::Thread([this] {
      char line[64];
      read_ = std::fgets(line, sizeof line, stdin) != nullptr;
    });
    // Once it holds the stream, it waits in the read.
    waiting_ = test_support::eventually([] {
      if (::ftrylockfile(stdin) != 0) return true;
      ::funlockfile(stdin);
      return false;
    });
  }
  Silent_Stdin_Reader(const Silent_Stdin_Reader&) = delete;
  Silent_Stdin_Reader& operator=(const Silent_Stdin_Reader&) = delete;
  ~Silent_Stdin_Reader() override {
    release();
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    }
    for (const int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }
  // Whether the reader waits in fgets() holding the stream.
  bool holding() const override { return waiting_; }
  // Standard input gets the reader's line, and the reader ends.
  void release() override {
    if (!reader_.joinable()) return;
    write_all(pipe_[1], "line\n");
    reader_.join();
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  bool waiting_ = false;
  bool read_ = false;
  test_support::Thread reader_;
};

// A stream that is no file (fopencookie) holds a line of the parent's in its buffer, and
// its write function, which is the program's code, takes a lock that the thread waiting
// for the call whose callback forks holds: the test's thread, which makes this.
class Locked_Cookie_Stream : public Holder {
 public:
  Locked_Cookie_Stream() {
    stream_ = ::fopencookie(this, "w", cookie_io_functions_t{nullptr, &write, nullptr, nullptr});
    if (!stream_) return;
    std::setvbuf(stream_, nullptr, _IOFBF, 4096);
    std::fputs("the parent's line\n", stream_);
    held_ = std::unique_lock(lock_);
  }
  Locked_Cookie_Stream(const Locked_Cookie_Stream&) = delete;
  Locked_Cookie_Stream& operator=(const Locked_Cookie_Stream&) = delete;
  ~Locked_Cookie_Stream() override {
    release();
    if (stream_) std::fclose(stream_);
  }
  bool holding() const override { return stream_ && held_.owns_lock(); }
  void release() override {
    if (held_.owns_lock()) held_.unlock();
  }
  // The parent's line reaches the stream's destination once.
  std::string faults() override {
    std::fflush(stream_);
    std::lock_guard lock(lock_);
    if (written_ == "the parent's line\n") return "";
    return "the stream that is no file got \"" + written_ + "\"";
  }

 private:
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto& self = *static_cast<Locked_Cookie_Stream*>(cookie);
    std::lock_guard lock(self.lock_);
    self.written_.append(data, size);
    return static_cast<ssize_t>(size);
  }

  FILE* stream_ = nullptr;
  std::mutex lock_;
  std::unique_lock<std::mutex> held_;
  std::string written_;  // guarded by lock_
};

TEST(Fork, AForkInTheLibrarysCallbacksWaitsForNoOtherThreadsStream) {
  // A fork inside a server's handler or a client's callback, which starts a helper program
  // or ends in the library, goes on while another thread holds a stream that it reads (the
  // reply comes while standard input stays silent), and runs no write function of a stream
  // that is no file (the reply comes while that function would wait for the thread that
  // waits for the reply). What the parent had buffered is still written once, and what the
  // child wrote before it ended reaches the file.
  const std::pair<Made_In, const char*> rows[] = {
      {Made_In::client_callback, "a callback of the client's"},
      {Made_In::server_handler, "a server's request handler"}};
  const struct {
    const char* what;
    std::unique_ptr<Holder> (*make)();
  } holders[] = {
      {"standard input, which another thread reads",
       [] { return std::unique_ptr<Holder>(std::make_unique<Silent_Stdin_Reader>()); }},
      {"the write function of a stream that is no file",
       [] { return std::unique_ptr<Holder>(std::make_unique<Locked_Cookie_Stream>()); }}};
  for (const auto& holder : holders) {
    for (const auto& [made_in, where] : rows) {
      for (const auto end : {Child_End::execs, Child_End::returns}) {
        SCOPED_TRACE(std::string(where) +
                     (end == Child_End::execs ? ", starting a program" : ", returning") +
                     ", held: " + holder.what);
        const auto held = holder.make();
        ASSERT_TRUE(held->holding());
        std::pair<std::string, std::string> outcome;
        test_support::Gate done;
        test_support::Thread forking([&] {
          outcome = child_made_in(made_in, end);
          done.open();
        });
        const bool answered_while_held = done.opens();
        held->release();  // ends a fork that waits for it
        forking.join();
        EXPECT_TRUE(answered_while_held) << "the fork waited for " << holder.what;
        EXPECT_EQ(outcome.first, "exit 0");
        EXPECT_EQ(outcome.second, end == Child_End::execs ? "parent\n" : "parent\nchild\n");
        EXPECT_EQ(held->faults(), "");
      }
    }
  }
}

// A stream with no descriptor under it: the program's data in memory, which it reads back
// from `area()` once the stream is flushed.
struct Memory_Stream {
  virtual ~Memory_Stream() {
    if (stream) std::fclose(stream);
  }
  virtual std::string area() = 0;
  FILE* stream = nullptr;
};

struct Fixed_Memory : Memory_Stream {
  Fixed_Memory() { stream = ::fmemopen(buffer, sizeof buffer, "w"); }
  std::string area() override { return buffer; }
  char buffer[64] = {};
};

struct Growing_Memory : Memory_Stream {
  Growing_Memory() { stream = ::open_memstream(&data, &size); }
  ~Growing_Memory() override {
    if (stream) std::fclose(std::exchange(stream, nullptr));
    std::free(data);
  }
  std::string area() override { return std::string(data, size); }
  char* data = nullptr;
  std::size_t size = 0;
};

// A stream of the program's own (fopencookie) whose write function appends to a string.
struct Cookie_Memory : Memory_Stream {
  Cookie_Memory() {
    stream = ::fopencookie(this, "w", cookie_io_functions_t{nullptr, &write, nullptr, nullptr});
  }
  std::string area() override { return written; }
  static ssize_t write(void* cookie, const char* data, size_t size) {
    static_cast<Cookie_Memory*>(cookie)->written.append(data, size);
    return static_cast<ssize_t>(size);
  }
  std::string written;
};

TEST(Fork, AChildMadeInTheLibrarysCodeKeepsWhatItsStreamsWithNoDescriptorHold) {
  // A stream with no descriptor (fmemopen, open_memstream, the program's cookie stream) is
  // the program's data, which a child made by fork has as it was: what the parent had
  // written there and not flushed is still there in the child, whose own text follows it,
  // as after a plain fork. The parent's stream is its own.
  const struct {
    const char* what;
    std::unique_ptr<Memory_Stream> (*make)();
  } streams[] = {
      {"fmemopen", [] { return std::unique_ptr<Memory_Stream>(std::make_unique<Fixed_Memory>()); }},
      {"open_memstream", [] { return std::unique_ptr<Memory_Stream>(std::make_unique<Growing_Memory>()); }},
      {"fopencookie", [] { return std::unique_ptr<Memory_Stream>(std::make_unique<Cookie_Memory>()); }}};
  const std::pair<Made_In, const char*> rows[] = {
      {Made_In::client_callback, "a callback of the client's"},
      {Made_In::server_handler, "a server's request handler"}};
  for (const auto& kind : streams) {
    for (const auto& [made_in, where] : rows) {
      SCOPED_TRACE(std::string(kind.what) + ", the child made in " + where);
      const auto memory = kind.make();
      ASSERT_TRUE(memory->stream);
      std::setvbuf(memory->stream, nullptr, _IOFBF, 4096);
      std::fputs("parent-line", memory->stream);  // held in the stream's buffer
      int told[2];
      ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
      const auto [end, text] = child_made_in(made_in, Child_End::returns, [&] {
        std::fputs("+child", memory->stream);
        std::fflush(memory->stream);
        write_all(told[1], memory->area());
      });
      ::close(told[1]);
      const std::string childs = read_all(told[0]);
      ::close(told[0]);
      EXPECT_EQ(end, "exit 0");
      EXPECT_EQ(childs, "parent-line+child");
      std::fflush(memory->stream);
      EXPECT_EQ(memory->area(), "parent-line");
    }
  }
}

// A file that the parent's threads and the children made in the library's code print
// numbered lines to, all of one width, through a stream whose buffer holds a whole number
// of them: each write of the parent's stream is whole lines, so a line is broken only where
// a child wrote part of what the parent's stream held as the child was made.
class Printed_Lines {
 public:
  Printed_Lines() {
    if (out_) std::setvbuf(out_, buffer_, _IOFBF, sizeof buffer_);
  }
  Printed_Lines(const Printed_Lines&) = delete;
  Printed_Lines& operator=(const Printed_Lines&) = delete;
  ~Printed_Lines() {
    if (out_) std::fclose(out_);
  }
  bool ready() const { return out_ != nullptr; }

  // Prints the parent's next line, "p" and its number; the number.
  unsigned long print_parents() {
    const unsigned long n = next_++;
    std::fprintf(out_, "p %013lu\n", n);
    return n;
  }
  // In the library's code: makes a child that prints its line ("c" and `n`) and returns,
  // which ends it there. In the parent, remembers the child and returns.
  void fork_a_child(unsigned long n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      forked_child = true;
      std::fprintf(out_, "c %013lu\n", n);
      return;
    }
    std::lock_guard lock(children_mutex_);
    children_.emplace_back(n, pid);
  }
  std::size_t children() {
    std::lock_guard lock(children_mutex_);
    return children_.size();
  }
  // What is wrong, once every child has ended and the parent has written what its stream
  // still buffers: the children that did not end with status 0, and the lines of the file
  // that are broken, missing or there more than once. "" when nothing is.
  std::string faults() {
    std::string faults;
    // How often each line came: the parent's by their numbers, the children's by the
    // numbers of the lines before them.
    std::vector<unsigned> parents(next_, 0);
    std::map<unsigned long, unsigned> of_children;
    {
      std::lock_guard lock(children_mutex_);
      for (const auto& [n, pid] : children_) {
        if (const std::string end = end_of(pid); end != "exit 0")
          faults += "the child of line " + std::to_string(n) + ": " + end + "\n";
        of_children[n] = 0;
      }
    }
    const std::string text = text_of(out_);
    std::size_t broken = 0;
    std::string example;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view seen = std::string_view(text).substr(at, end - at);
      at = end + 1;
      unsigned long n = 0;
      const bool numbered = seen.size() == line_width - 1 && seen[1] == ' ' &&
                            std::from_chars(seen.data() + 2, seen.data() + seen.size(), n).ptr ==
                                seen.data() + seen.size();
      unsigned* count = nullptr;
      if (numbered && seen[0] == 'p' && n < parents.size()) {
        count = &parents[n];
      } else if (numbered && seen[0] == 'c') {
        const auto found = of_children.find(n);
        if (found != of_children.end()) count = &found->second;
      }
      if (count) {
        ++*count;
      } else if (broken++ == 0) {
        example = seen;
      }
    }
    std::size_t twice = 0, missing = 0;
    for (const unsigned count : parents) twice += count > 1, missing += count == 0;
    for (const auto& [n, count] : of_children) twice += count > 1, missing += count == 0;
    const std::size_t lines = parents.size() + of_children.size();
    if (twice > 0)
      faults += std::to_string(twice) + " of " + std::to_string(lines) +
                " lines written more than once\n";
    if (broken > 0)
      faults += std::to_string(broken) + " lines broken, such as \"" + example + "\"\n";
    if (missing > 0) faults += std::to_string(missing) + " lines missing\n";
    return faults;
  }

 private:
  static constexpr std::size_t line_width = 16;
  char buffer_[256 * line_width];  // outlives the stream, which is closed first
  FILE* out_ = std::tmpfile();
  std::atomic<unsigned long> next_{0};
  std::mutex children_mutex_;
  std::vector<std::pair<unsigned long, pid_t>> children_;
};

TEST(Fork, AChildMadeInTheLibrarysCodeWritesNothingThatTheParentsStreamsHeld) {
  // Other threads of the parent print as the child is made, into a stream that the fork's
  // preparation may have written out a moment before: the child drops whatever the
  // parent's streams held as it was made, by whichever thread, so each line of the
  // parent's is written once and whole, by the parent, and each child's line once.
  {
    SCOPED_TRACE("a server's handlers print and one call in 8 forks, 4 clients calling");
    Printed_Lines printed;
    ASSERT_TRUE(printed.ready());
    transport_test::Test_Instance server;
    server.start(transport_test::loopback_configuration(4));
    constexpr int callers = 4, calls = 96;
    std::vector<std::shared_ptr<Remote::Client>> clients;
    for (int i = 0; i < callers; ++i) {
      clients.push_back(one_thread_client(server.port()));
      auto connection = server.connection(i);
      ASSERT_TRUE(connection);
      transport_test::Test_Instance::adapter_of(*connection)->methods.emplace(
          "prints", [&](const JSON::Value&) {
            const unsigned long n = printed.print_parents();
            if (n % 8 == 7) printed.fork_a_child(n);
            return JSON::Value(1);
          });
    }
    std::vector<test_support::Thread> calling;
    for (const auto& client : clients)
      calling.emplace_back([client] {
        for (int i = 0; i < calls; ++i)
          ASSERT_EQ(client->call("Test.prints", JSON::Array{}, false), JSON::Value(1));
      });
    for (auto& thread : calling) thread.join();
    for (const auto& client : clients) client->stop(false);
    EXPECT_EQ(printed.children(), std::size_t{callers * calls / 8});
    EXPECT_EQ(printed.faults(), "");
  }
  {
    SCOPED_TRACE("a client's callback forks while another thread prints");
    Printed_Lines printed;
    ASSERT_TRUE(printed.ready());
    transport_test::Raw_Server server;
    auto client = one_thread_client(server.port());
    ASSERT_TRUE(server.accept());
    client->callback_dispatchers.set(1, [&](const JSON::Value&) {
      printed.fork_a_child(printed.print_parents());
      return JSON::Value();
    });
    std::atomic<bool> printing{true};
    test_support::Thread printer([&] {
      while (printing) printed.print_parents();
    });
    constexpr int forks = 32;
    for (int i = 0; i < forks; ++i) {
      server.send(R"({"method":"call","params":[1],"id":)" + std::to_string(i) + "}");
      ASSERT_NE(server.receive(), "") << "no answer";
    }
    printing = false;
    printer.join();
    client->stop(false);
    EXPECT_EQ(printed.children(), std::size_t{forks});
    EXPECT_EQ(printed.faults(), "");
  }
}

TEST(Fork, AChildMadeInTheLibrarysCodeWritesOnlyItsOwnTextThroughStdCoutsOwnBuffer) {
  // std::cout with a file buffer of its own (as after std::ios::sync_with_stdio(false), which
  // a test cannot undo in its process: here the program puts one in) holds a line of the
  // parent's as a client's callback forks. The child writes its own line there and returns,
  // with a flush of its own or without one: it writes its line once and none of the
  // parent's, which the parent writes once.
  for (const bool child_flushes : {false, true}) {
    SCOPED_TRACE(child_flushes ? "the child flushes std::cout" : "the child returns");
    test_support::TempDir folder("fork-cout");
    std::filebuf file;
    ASSERT_TRUE(file.open(folder / "out", std::ios::out | std::ios::trunc));
    std::streambuf* const standard = std::cout.rdbuf(&file);
    struct Restore {
      std::streambuf* standard;
      ~Restore() { std::cout.rdbuf(standard); }
    } restore{standard};
    std::cout << "parent\n";  // stays in the buffer as the child is made
    transport_test::Raw_Server server;
    auto client = one_thread_client(server.port());
    ASSERT_TRUE(server.accept());
    std::atomic<pid_t> child{-1};
    client->callback_dispatchers.set(1, [&](const JSON::Value&) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        forked_child = true;
        std::cout << "child\n";
        if (child_flushes) std::cout << std::flush;
        return JSON::Value();
      }
      child = pid;
      return JSON::Value();
    });
    server.send(R"({"method":"call","params":[1],"id":1})");
    EXPECT_NE(server.receive(), "") << "no answer";
    client->stop(false);
    ASSERT_GT(child.load(), 0);
    EXPECT_EQ(end_of(child), "exit 0");
    file.close();
    EXPECT_EQ(test_support::read_file(folder / "out"), "child\nparent\n");
  }
}

// A file of numbered lines, all of one width, that the parent reads through the C library's
// stdio, as a host reads a script, a settings file or its standard input redirected from a
// file: the stream reads ahead a block at a time, and what it holds unread lies behind the
// position that the parent and its children share in the open file.
constexpr int numbered_lines = 20000;

std::string numbered_line(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08d\n", n);
  return text;
}

// How the parent reads the file, a line at a time.
class Line_Reader {
 public:
  virtual ~Line_Reader() = default;
  virtual bool ready() const = 0;
  // The next line without its end; false at the end of the file.
  virtual bool next(std::string& line) = 0;
};

// fgets() from a FILE* of its own. Opened "r+", the stream first writes its first line
// anew and goes back to the start: it is open for writing too, and its last operation
// before each fork is a read.
class Stream_Reader : public Line_Reader {
 public:
  Stream_Reader(const std::filesystem::path& path, bool writes_too)
      : file_(std::fopen(path.c_str(), writes_too ? "re+" : "re")) {
    if (file_ && writes_too &&
        (std::fputs(numbered_line(0).c_str(), file_) < 0 || std::fseek(file_, 0, SEEK_SET) != 0)) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  Stream_Reader(const Stream_Reader&) = delete;
  Stream_Reader& operator=(const Stream_Reader&) = delete;
  ~Stream_Reader() override {
    if (file_) std::fclose(file_);
  }
  bool ready() const override { return file_ != nullptr; }
  bool next(std::string& line) override {
    char text[64];
    if (!std::fgets(text, sizeof text, file_)) return false;
    line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
  }

 private:
  FILE* file_;
};

// std::getline(std::cin, ...) with standard input redirected from the file (std::cin shares
// stdin's buffer, as it does unless the program calls std::ios::sync_with_stdio(false)).
class Standard_Input_Reader : public Line_Reader {
 public:
  explicit Standard_Input_Reader(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (file < 0 || saved_ < 0) {
      if (file >= 0) ::close(file);
      return;
    }
    ::__fpurge(stdin);
    redirected_ = ::dup2(file, 0) == 0;
    ::close(file);
    std::clearerr(stdin);
    std::cin.clear();
  }
  Standard_Input_Reader(const Standard_Input_Reader&) = delete;
  Standard_Input_Reader& operator=(const Standard_Input_Reader&) = delete;
  ~Standard_Input_Reader() override {
    if (saved_ < 0) return;
    ::__fpurge(stdin);
    ::dup2(saved_, 0);
    ::close(saved_);
    std::clearerr(stdin);
    std::cin.clear();
  }
  bool ready() const override { return redirected_; }
  bool next(std::string& line) override { return static_cast<bool>(std::getline(std::cin, line)); }

 private:
  int saved_ = -1;
  bool redirected_ = false;
};

// Reads the whole file through `reader`; each time it has read another `forks`th part of it
// (a part that ends in the middle of the stream's block), a child is made in `made_in`,
// which writes its line ("child" and its number) to a file of its own stream and returns
// there, and the parent reads on once the child has ended. What is wrong, "" when nothing:
// the children that did not end with status 0, the lines of the file read more than once or
// not at all, and the children's lines not written once each.
std::string reads_beside_forks(Made_In made_in, Line_Reader& reader, int forks) {
  FILE* const out = std::tmpfile();
  if (!out) return "no file";
  struct Close {
    FILE* out;
    ~Close() { std::fclose(out); }
  } close{out};
  std::atomic<int> number{0};
  std::atomic<pid_t> child{-1};
  const pid_t parent = ::getpid();
  const auto fork_here = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      forked_child = true;
      std::fprintf(out, "child %d\n", number.load());
      return;  // the library ends the child here
    }
    child = pid;
  };
  // Makes one child in the library's code; false when that could not be done.
  std::function<bool()> make_a_child;
  std::optional<transport_test::Test_Instance> instance;
  std::optional<transport_test::Raw_Server> raw_server;
  std::shared_ptr<Remote::Client> client;
  if (made_in == Made_In::server_handler) {
    instance.emplace();
    instance->start(transport_test::loopback_configuration());
    client = one_thread_client(instance->port());
    auto connection = instance->connection(0);
    if (!connection) return "no connection";
    transport_test::Test_Instance::adapter_of(*connection)->methods.emplace(
        "forks", [&](const JSON::Value&) {
          fork_here();
          return JSON::Value(1);
        });
    make_a_child = [&] { return client->call("Test.forks", JSON::Array{}, false) == JSON::Value(1); };
  } else {
    raw_server.emplace();
    client = one_thread_client(raw_server->port());
    if (!raw_server->accept()) return "not connected";
    client->callback_dispatchers.set(1, [&](const JSON::Value&) {
      fork_here();
      return JSON::Value();
    });
    make_a_child = [&] {
      raw_server->send(R"({"method":"call","params":[1],"id":)" + std::to_string(number.load()) + "}");
      return !raw_server->receive().empty();
    };
  }
  std::string faults;
  std::vector<int> reads(numbered_lines, 0);
  int strange = 0, read = 0, made = 0;
  const int part = numbered_lines / (forks + 1);
  for (std::string line; reader.next(line);) {
    int n = -1;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (error == std::errc() && end == line.data() + line.size() && n >= 0 && n < numbered_lines)
      ++reads[n];
    else
      ++strange;
    if (++read % part != 0 || made == forks) continue;
    number = made;
    child = -1;
    const bool asked = make_a_child();
    only_the_parent_goes_on_in(parent);
    if (!asked || child.load() < 0) {
      faults += "no child " + std::to_string(made) + "\n";
      break;
    }
    if (const std::string end = end_of(child); end != "exit 0")
      faults += "child " + std::to_string(made) + ": " + end + "\n";
    ++made;
  }
  client->stop(false);
  int again = 0, missed = 0;
  for (const int count : reads) again += count > 1 ? count - 1 : 0, missed += count == 0;
  if (again > 0 || missed > 0 || strange > 0)
    faults += std::to_string(made) + " forks, " + std::to_string(again) + " lines read again, " +
              std::to_string(missed) + " not read, " + std::to_string(strange) + " strange\n";
  std::string expected;
  for (int i = 0; i < made; ++i) expected += "child " + std::to_string(i) + "\n";
  if (const std::string text = text_of(out); text != expected)
    faults += "the children wrote \"" + text.substr(0, 200) + "\"\n";
  return faults;
}

TEST(Fork, AChildMadeInTheLibrarysCodeLeavesTheParentsReadPositions) {
  // The parent reads a file through stdio while children made in a server's request
  // handler or a client's callback end there: a child flushes only what its streams hold
  // for output, so a stream that reads (one open for writing too among them) keeps its
  // place in the file that parent and child share. Every line is read once, and every
  // child's line is written once.
  test_support::TempDir folder("fork-reads");
  std::string text;
  for (int i = 0; i < numbered_lines; ++i) text += numbered_line(i);
  test_support::write_file(folder / "lines", text);
  const struct {
    const char* how;
    std::unique_ptr<Line_Reader> (*make)(const std::filesystem::path& path);
  } readers[] = {
      {"fgets() from a FILE*",
       [](const std::filesystem::path& path) {
         return std::unique_ptr<Line_Reader>(std::make_unique<Stream_Reader>(path, false));
       }},
      {"std::cin redirected from the file",
       [](const std::filesystem::path& path) {
         return std::unique_ptr<Line_Reader>(std::make_unique<Standard_Input_Reader>(path));
       }},
      {"fgets() from an \"r+\" stream",
       [](const std::filesystem::path& path) {
         return std::unique_ptr<Line_Reader>(std::make_unique<Stream_Reader>(path, true));
       }},
  };
  const std::pair<Made_In, const char*> rows[] = {
      {Made_In::server_handler, "a server's request handler"},
      {Made_In::client_callback, "a callback of the client's"}};
  for (const auto& reader : readers) {
    for (const auto& [made_in, where] : rows) {
      SCOPED_TRACE(std::string(reader.how) + ", children made in " + where);
      const auto reading = reader.make(folder / "lines");
      ASSERT_TRUE(reading->ready());
      EXPECT_EQ(reads_beside_forks(made_in, *reading, 10), "");
    }
  }
}

// A child made by fork at any moment of a client's making (as it opens its socket and
// connects, sets the socket up, or lists itself for the children) holds no copy of the
// client's socket: it either never had it or closed it as it was made. One thread makes and
// drops clients while the test thread forks a given number of children, each of which
// looks at its descriptors and ends. The host is the test host program, so that every
// socket of this process connected to its port is a client's.
TEST(Fork, AChildMadeWhileClientsAreMadeHoldsNoneOfTheirSockets) {
  test_support::Program host({LYTH_TEST_HOST_PROGRAM, "0"});
  const auto port = host.port();
  std::atomic<bool> making{true};
  std::atomic<unsigned long> made{0};
  std::string failure;
  test_support::Thread maker([&] {
    try {
      while (making) {
        one_thread_client(port);
        ++made;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Enough for the making of a client to be caught at each of its steps many times over:
  // where a child could keep a socket, about one child in eight kept one.
  constexpr int children = 400;
  int kept = 0;
  std::string ends;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      forked_child = true;
      ::_exit(test_support::holds_socket_of(port, test_support::Port_Of::peer) ? 1 : 0);
    }
    if (pid < 0) {
      ends = "no child";
      break;
    }
    const std::string end = end_of(pid);
    if (end == "exit 1")
      ++kept;
    else if (end != "exit 0")
      ends = end;
  }
  making = false;
  maker.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ends, "");
  EXPECT_GT(made.load(), 0u);
  EXPECT_EQ(kept, 0) << "of " << children << " children, made while " << made.load()
                     << " clients were made";
}

}  // namespace
