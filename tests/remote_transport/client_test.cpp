#include "remote_transport/client.hpp"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "raw_server.hpp"
#include "stray_messages.hpp"
#include "remote_transport/interrupt.hpp"
#include "remote_transport/object.hpp"
#include "support/error_text.hpp"
#include "support/gate.hpp"
#include "support/program.hpp"
#include "support/small_stack.hpp"
#include "support/started_program.hpp"
#include "support/test_thread.hpp"
#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::error_of;
using namespace transport_test;

// A client connected to a raw server that the test drives.
struct Connection {
  explicit Connection(int threads = 2, Remote::Limits limits = {}, std::string host = "127.0.0.1",
                      bool ipv6 = false)
      : server(ipv6) {
    auto c = configuration(server, threads, limits);
    c.host = std::move(host);
    c.error_callback = errors.callback();
    client = Probe_Client::create(c);
    EXPECT_TRUE(server.accept());
  }
  // Closes the connection before the calling threads are joined, so that no call can
  // keep a failed test waiting.
  ~Connection() {
    client->stop(false);
    for (auto& t : callers) t.join();
  }
  // Runs a call on a thread of its own.
  std::future<Outcome> call(std::string name, JSON::Array params = {}) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    callers.emplace_back([client = client, name, params, promise] {
      promise->set_value(outcome_of([&] { return client->call(name, params, false); }));
    });
    return promise->get_future();
  }
  void on_slot(unsigned long slot, std::function<JSON::Value(const JSON::Value&)> dispatcher) {
    client->callback_dispatchers.set(slot, std::move(dispatcher));
  }

  Raw_Server server;
  Error_Log errors;
  std::shared_ptr<Probe_Client> client;
  std::vector<test_support::Thread> callers;
};

// A call of `c` that the server answers at once with `result` (JSON text), from the test's
// thread: its result. The first of a connection leaves the reading nobody's as the next
// call begins, so that its caller reads.
template <class Fixture>
JSON::Value answered(Fixture& c, std::string name, const std::string& result) {
  auto f = c.call(std::move(name));
  const JSON::Value request = JSON::parse(c.server.receive());
  c.server.send(fmt::format(R"({{"id":{},"result":{}}})", request.get<unsigned long>("id"), result));
  return result_of(f);
}

// ---- requests and replies ---------------------------------------------------------------

TEST(Client, RequestBytesAndReplyResult) {
  Connection c;
  auto version = c.call("Lyth.version", JSON::Array{0});
  EXPECT_EQ(c.server.receive(), R"({"id":0,"method":"Lyth.version","params":[0]})");
  c.server.send_bytewise(R"({"id":0,"result":"2.1"})");
  EXPECT_EQ(result_of(version), JSON::Value("2.1"));

  auto next = c.call("Lyth.measurement", JSON::Array{0, "name"});
  EXPECT_EQ(c.server.receive(), R"({"id":1,"method":"Lyth.measurement","params":[0,"name"]})");
  c.server.send(R"({"result":17,"id":1})");
  EXPECT_EQ(result_of(next), JSON::Value(17));
}

TEST(Client, NotificationIsSentWithoutIdAndWaitsForNothing) {
  Connection c;
  EXPECT_EQ(c.client->call("Lyth.ping", JSON::Array{1, "a"}, true), JSON::Value());
  EXPECT_EQ(c.server.receive(), R"({"method":"Lyth.ping","params":[1,"a"]})");
}

TEST(Client, RepliesInAnyOrderReachTheirOwnCallers) {
  Connection c;
  auto first = c.call("Lyth.first");
  auto second = c.call("Lyth.second");
  std::map<unsigned long, std::string> method_of;
  for (int i = 0; i < 2; ++i) {
    const auto request = JSON::parse(c.server.receive());
    method_of[request.get<unsigned long>("id")] = request.get<std::string>("method");
  }
  ASSERT_EQ(method_of.size(), 2u);
  // Both replies in one piece, the later request answered first.
  std::string replies;
  for (auto it = method_of.rbegin(); it != method_of.rend(); ++it)
    replies += fmt::format(R"({{"id":{},"result":"{}"}})", it->first, it->second);
  c.server.send(replies);
  EXPECT_EQ(result_of(first), JSON::Value("Lyth.first"));
  EXPECT_EQ(result_of(second), JSON::Value("Lyth.second"));
}

TEST(Client, LongReplyOverManyReadsAndShortOnesAfterIt) {
  // Far longer than the first reads: the reads grow while it comes, and the connection
  // keeps reading messages of any size after it.
  Connection c;
  const std::string long_result(3 << 20, 'L');
  auto first = c.call("Lyth.long");
  const auto first_id = JSON::parse(c.server.receive()).get<unsigned long>("id");
  auto second = c.call("Lyth.short");
  const auto second_id = JSON::parse(c.server.receive()).get<unsigned long>("id");
  c.server.send(fmt::format(R"({{"id":{},"result":"{}"}} {{"id":{},"result":2}})", first_id,
                            long_result, second_id));
  EXPECT_EQ(result_of(first), JSON::Value(long_result));
  EXPECT_EQ(result_of(second), JSON::Value(2));
  auto third = c.call("Lyth.third");
  const auto third_id = JSON::parse(c.server.receive()).get<unsigned long>("id");
  c.server.send_bytewise(fmt::format(R"({{"id":{},"result":[3]}})", third_id));
  EXPECT_EQ(result_of(third), JSON::Value(JSON::Array{3}));
}

TEST(Client, ReplyForms) {
  // ID stands for the request's id.
  const struct {
    const char* reply;
    const char* result;   // JSON text of the expected result, or
    const char* failure;  // the expected failure text
  } cases[] = {
      {R"({"id":ID.0,"result":5})", "5", nullptr},
      {R"({"id":ID,"method":7,"result":"m"})", R"("m")", nullptr},
      {R"({"id":ID,"result":null})", "null", nullptr},
      {R"({"id":ID})", nullptr, R"(Invalid response: {"id":ID})"},
      {R"({"error":{"message":"x"},"id":ID,"result":1})", nullptr,
       R"(Invalid response: {"error":{"message":"x"},"id":ID,"result":1})"},
      {R"({"error":{"code":-32603,"message":"Bad thing"},"id":ID})", nullptr, "Bad thing"},
      {R"({"error":"boom","id":ID})", nullptr, R"(Invalid error in response: "boom")"},
      {R"({"error":{"code":-1},"id":ID})", nullptr, R"(Invalid error in response: {"code":-1})"},
      {R"({"error":{"message":3},"id":ID})", nullptr,
       R"(Invalid error in response: {"message":3})"},
  };
  Connection c;
  unsigned long id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply);
    auto f = c.call("Lyth.x");
    EXPECT_EQ(JSON::parse(c.server.receive()).get<unsigned long>("id"), id);
    auto with_id = [&](std::string text) {
      const auto at = text.find("ID");
      return at == std::string::npos ? text : text.replace(at, 2, std::to_string(id));
    };
    c.server.send(with_id(k.reply));
    if (k.result)
      EXPECT_EQ(result_of(f), JSON::parse(k.result));
    else
      EXPECT_EQ(failure_of(f), with_id(k.failure));
    ++id;
  }
}

TEST(Client, RepliesThatNameNoWaitingRequestAndValuesBetweenMessagesAreDropped) {
  Connection c;
  auto f = c.call("Lyth.x");
  c.server.receive();
  c.server.send(R"({"id":"0","result":1} {"id":-0.5,"result":1} {"id":-1,"result":1})"
                R"({"id":0.5,"result":1} {"id":1e300,"result":1})"
                R"({"id":18446744073709551616.0,"result":1})"
                R"({"id":1,"result":1} {"result":1} 7 [1,2] "text" {} )");
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  c.server.send(R"({"id":0,"result":"right"})");
  EXPECT_EQ(result_of(f), JSON::Value("right"));

  // A second reply to request 0 completes nothing, not even the next request.
  auto next = c.call("Lyth.y");
  EXPECT_EQ(JSON::parse(c.server.receive()).get<unsigned long>("id"), 1u);
  c.server.send(R"({"id":0,"result":"duplicate"})");
  c.server.send_bytewise(R"({"id":1,"result":"second"})");
  EXPECT_EQ(result_of(next), JSON::Value("second"));
  EXPECT_TRUE(c.errors.texts().empty());
}

// A peer that answers the call at once and then streams notifications without a pause
// (callbacks for a slot the client does not have, which it drops), as a host does that
// reports changes while a script calls it. The caller that reads its own reply returns as
// soon as it has it, though the socket never runs dry, and the I/O threads read on: a
// request at the end of the stream is answered.
TEST(Client, ACallReturnsWhileThePeerStreamsNotifications) {
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += R"({"method":"call","params":[999]})";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Connection c(3);
    // Buffers that a stream fills faster than the client reads, but that hold little of it.
    const int size = 65536;
    ASSERT_EQ(::setsockopt(c.server.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::setsockopt(c.client->native_socket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    c.on_slot(1, [](const JSON::Value&) { return JSON::Value("through"); });
    struct Stream {
      explicit Stream(Connection& c) : c(c) {}
      Connection& c;
      std::atomic<bool> on{true};
      test_support::Thread thread;
      ~Stream() {
        on = false;
        c.client->stop(false);  // ends a send that blocks
        if (thread.joinable()) thread.join();
      }
    } stream{c};
    auto f = c.call("X.y", JSON::Array{0});
    const auto id = JSON::parse(c.server.receive()).get<unsigned long>("id");
    stream.thread = test_support::Thread([&] {
      c.server.send(fmt::format(R"({{"id":{},"result":"mine"}})", id));
      while (stream.on) c.server.send(batch);
      c.server.send(R"({"id":77,"method":"call","params":[1]})");
    });
    ASSERT_EQ(f.wait_for(guard), std::future_status::ready) << "the call never returned";
    EXPECT_EQ(result_of(f), JSON::Value("mine"));
    stream.on = false;
    stream.thread.join();
    EXPECT_EQ(c.server.receive(), R"({"id":77,"result":"through"})");
    EXPECT_TRUE(c.errors.texts().empty());
  }
}

// Many callers at once while the peer streams notifications between its replies, answered
// in any order; then the peer ends the connection: half-closing, closing, or dying with a
// reset. Every reply reaches its own caller, the calls still waiting fail with the text the
// error callback was told, and the end is reported once, before any of them returns. The
// peer answers half of the calls and holds the others: calls wait when it ends, however
// fast or slowly the callers run.
// `callback`: what a notification's callback takes; without one the client has no such
// slot and drops them.
void many_callers_amid_a_stream_then_the_peer_ends(std::chrono::microseconds callback,
                                                  const Remote::Limits& limits = {}) {
  constexpr int threads = 32, calls = 10;
  enum End { half_close, close, reset };
  for (const End end : {half_close, close, reset}) {
    SCOPED_TRACE(end == half_close ? "half-close" : end == close ? "close" : "reset");
    Connection c(3, limits);
    std::atomic<long> notes_taken{0};  // by the callbacks
    if (callback.count() != 0)
      for (unsigned long slot : {998, 999})
        c.on_slot(slot, [callback, &notes_taken](const JSON::Value&) {
          std::this_thread::sleep_for(callback);
          ++notes_taken;
          return JSON::Value();
        });
    std::atomic<bool> streaming{true};
    std::mutex mutex;
    std::vector<std::string> due;  // replies, under the mutex
    // What the client has not read yet of the stream: in the peer's send queue and in its
    // own receive queue.
    const int client_socket = c.client->native_socket();
    const auto unread = [&] {
      int sending = 0, received = 0;
      ::ioctl(c.server.fd(), SIOCOUTQ, &sending);
      ::ioctl(client_socket, FIONREAD, &received);
      return sending + received;
    };
    test_support::Thread writer([&] {
      const std::string notes = R"({"method":"call","params":[999]} {"method":"call","params":[998]})";
      long notes_sent = 0;
      while (streaming) {
        std::vector<std::string> replies;
        {
          std::lock_guard lock(mutex);
          replies.swap(due);
        }
        // The later requests answered first.
        for (auto it = replies.rbegin(); it != replies.rend(); ++it) c.server.send(*it + notes);
        c.server.send(notes);
        notes_sent += 2 * static_cast<long>(replies.size() + 1);
        // A steady stream, not a flood: a few dozen notifications ahead of the client's
        // reading and of the callbacks at most, however slowly a busy machine runs them.
        // Ahead by the socket buffers' worth, a reply would wait behind tens of thousands.
        std::this_thread::sleep_for(100us);
        test_support::eventually([&] {
          return !streaming || (unread() <= 4096 &&
                                (callback.count() == 0 || notes_sent - notes_taken <= 64));
        });
      }
    });
    constexpr int answerable = threads * calls / 2;
    test_support::Thread answerer([&] {
      for (int received = 0;; ++received) {
        const auto text = c.server.receive();
        if (text.empty()) return;
        if (received >= answerable) continue;  // held until the end
        const auto request = JSON::parse(text);
        std::lock_guard lock(mutex);
        due.push_back(fmt::format(R"({{"id":{},"result":{}}})", request.get<unsigned long>("id"),
                                  JSON::dump(std::get<JSON::Object>(request).at("params"))));
      }
    });
    std::atomic<int> mismatched{0}, unreported{0}, misreported{0}, answered{0}, ended{0};
    std::vector<test_support::Thread> callers;
    for (int t = 0; t < threads; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < calls; ++i) {
          const auto outcome = outcome_of([&] { return c.client->call("X.y", JSON::Array{t, i}, false); });
          if (outcome.value) {
            ++answered;
            if (*outcome.value != JSON::Value(JSON::Array{t, i})) ++mismatched;
          } else {
            ++ended;
            // A call that the end cut short: the error callback has been told by then, and
            // the call fails with what it was told.
            if (!outcome.expired) continue;
            const auto reported = c.errors.texts();
            if (reported.size() != 1)
              ++unreported;
            else if (outcome.error != ended_by(reported.front(), c.server))
              ++misreported;
          }
        }
      });
    // Half of the calls answered, the rest waiting: the connection ends under them.
    EXPECT_TRUE(test_support::eventually([&] { return answered == answerable; })) << answered;
    streaming = false;
    writer.join();
    if (end == reset) {
      // A peer that dies with the client's requests unread: its socket goes with a reset.
      ::shutdown(c.server.fd(), SHUT_RD);
      answerer.join();
      const linger abort{1, 0};
      ::setsockopt(c.server.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      c.server.close_connection();
    } else {
      ::shutdown(c.server.fd(), end == half_close ? SHUT_WR : SHUT_RDWR);
    }
    for (auto& caller : callers) caller.join();
    c.client->stop(false);
    if (answerer.joinable()) answerer.join();
    EXPECT_EQ(mismatched, 0) << "replies that reached another caller";
    EXPECT_EQ(unreported, 0) << "calls that the end cut short before it was reported";
    EXPECT_EQ(misreported, 0) << "calls that failed with another text than the report's";
    EXPECT_EQ(answered + ended, threads * calls);
    EXPECT_EQ(answered, threads * calls / 2);
    EXPECT_EQ(c.errors.texts().size(), 1u);
  }
}

TEST(Client, ManyCallersAmidAStreamThenThePeerEnds) {
  many_callers_amid_a_stream_then_the_peer_ends(0us);
}

// The same with callbacks that take a while: the callers' reading stops behind the tasks
// they posted and hands over to the I/O threads, again and again, while the peer ends.
TEST(Client, ManyCallersAmidSlowCallbacksThenThePeerEnds) {
  many_callers_amid_a_stream_then_the_peer_ends(100us);
}

// The same with a read-ahead bound of a few notifications: a caller's reading is left
// behind the callbacks it posted at almost every read, and the callers are offered their
// turns as those run below the bound, again and again.
TEST(Client, ManyCallersAmidSlowCallbacksWithLittleReadAheadThenThePeerEnds) {
  Remote::Limits limits;
  limits.max_read_ahead_bytes = 2048;
  many_callers_amid_a_stream_then_the_peer_ends(100us, limits);
}

// A peer that streams callback notifications for a slot whose callback takes a while (a
// script's callback waits for the interpreter lock), while a caller calls now and then and
// each reply comes only after more of the stream. The caller that reads its own reply posts
// the notifications it meets to the I/O threads, and reads no further ahead of them than a
// bound (here a small one, about 150 of them): the stream is held back by the socket's flow
// control, not buffered in the client. What the peer has sent and no callback has run yet
// stays within what the socket buffers hold and that bound, and every call still gets its
// own reply.
TEST(Client, ACallerAmidSlowCallbacksReadsNoFasterThanTheyRun) {
  Remote::Limits limits;
  limits.max_read_ahead_bytes = std::size_t(256) << 10;
  Connection c(4, limits);
  const int size = 65536;
  ASSERT_EQ(::setsockopt(c.server.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  ASSERT_EQ(::setsockopt(c.client->native_socket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  std::atomic<long> sent{0}, ran{0};
  c.on_slot(1, [&](const JSON::Value&) {
    std::this_thread::sleep_for(1ms);
    ++ran;
    return JSON::Value();
  });
  // About a kilobyte each: the socket buffers hold a few hundred.
  const std::string note = R"({"method":"call","params":[1,")" + std::string(1000, 'n') + R"("]})";
  std::atomic<bool> streaming{true};
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> due;  // under mutex
  struct Ending {
    Connection& c;
    std::atomic<bool>& streaming;
    std::vector<test_support::Thread> threads;
    ~Ending() {
      streaming = false;
      c.client->stop(false);  // ends a send that blocks
      for (auto& t : threads) t.join();
    }
  } ending{c, streaming, {}};
  ending.threads.emplace_back([&] {
    while (streaming) {
      std::vector<std::string> replies;
      {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(due, [&](auto& entry) {
          if (entry.first > now) return false;
          replies.push_back(std::move(entry.second));
          return true;
        });
      }
      for (const auto& reply : replies) c.server.send(reply);
      c.server.send(note);
      ++sent;
    }
  });
  ending.threads.emplace_back([&] {
    for (;;) {
      const auto text = c.server.receive();
      if (text.empty()) return;
      const auto request = JSON::parse(text);
      // Answered behind twenty milliseconds more of the stream.
      std::lock_guard lock(mutex);
      due.emplace_back(std::chrono::steady_clock::now() + 20ms,
                       fmt::format(R"({{"id":{},"result":{}}})", request.get<unsigned long>("id"),
                                   JSON::dump(std::get<JSON::Object>(request).at("params"))));
    }
  });
  std::atomic<int> answered{0}, wrong{0};
  ending.threads.emplace_back([&] {
    for (int i = 0; streaming; ++i) {
      const auto outcome = outcome_of([&] { return c.client->call("X.y", JSON::Array{i}, false); });
      if (!streaming) return;
      if (outcome.value == JSON::Value(JSON::Array{i}))
        ++answered;
      else
        ++wrong;
      std::this_thread::sleep_for(10ms);
    }
  });
  // Sampled for a second and a half at least, and until a few calls have been answered
  // amid the stream, however slowly the machine runs them.
  long most_behind = 0;
  for (int i = 0; (i < 1500 || answered < 3) && i < test_support::peer_wait_ms && wrong == 0; ++i) {
    most_behind = std::max(most_behind, sent.load() - ran.load());
    std::this_thread::sleep_for(1ms);
  }
  streaming = false;
  EXPECT_LT(most_behind, 1000) << "notifications read and not yet handled";
  EXPECT_GT(answered, 0);
  EXPECT_EQ(wrong, 0);
}

// Callbacks that wait for a lock that the calling thread holds until its call returns: every
// I/O thread stops in one of them, and the caller, which reads its own reply, reads on past
// the burst of callbacks that the peer sent ahead of the reply (far below the read-ahead
// bound), so the call returns, and then the callbacks run.
TEST(Client, ACallerReadsPastCallbacksThatWaitForIt) {
  Connection c(2);
  constexpr int burst = 200;
  std::mutex held_by_the_caller;
  std::atomic<int> ran{0};
  c.on_slot(1, [&](const JSON::Value&) {
    const std::lock_guard lock(held_by_the_caller);
    ++ran;
    return JSON::Value();
  });
  // A first call: reading is nobody's when the second one begins, so its caller reads.
  ASSERT_EQ(answered(c, "X.first", "0"), JSON::Value(0));

  std::unique_lock lock(held_by_the_caller);
  auto call = c.call("X.y");
  ASSERT_EQ(c.server.receive(), R"({"id":1,"method":"X.y","params":[]})");
  // A few reads' worth: the caller reads on after the first read's callbacks.
  const std::string note = R"({"method":"call","params":[1,")" + std::string(100, 'n') + R"("]})";
  std::string burst_then_reply;
  for (int i = 0; i < burst; ++i) burst_then_reply += note;
  c.server.send(burst_then_reply + R"({"id":1,"result":"reply"})");
  EXPECT_EQ(result_of(call), JSON::Value("reply"));
  lock.unlock();
  EXPECT_TRUE(test_support::eventually([&] { return ran == burst; })) << ran;
}

// A message nested as deep as the reader takes, read by a caller ahead of its reply, is
// counted against the read-ahead bound without the caller's stack growing with its depth
// (the caller runs on a small one here).
TEST(Client, AMessageNestedToTheReadersLimitIsReadAheadOfAReply) {
  Connection c(2);
  // A first call: reading is nobody's when the second one begins, so its caller reads.
  ASSERT_EQ(answered(c, "X.first", "0"), JSON::Value(0));

  JSON::Value result;
  test_support::Thread caller([&] {
    test_support::on_small_stack([&] { result = c.client->call("X.y", {}, false); },
                                 std::size_t(256) << 10);
  });
  ASSERT_EQ(c.server.receive(), R"({"id":1,"method":"X.y","params":[]})");
  const int depth = JSON::Reader::default_max_depth - 3;
  c.server.send(R"({"method":"call","params":[1,)" + std::string(depth, '[') +
                std::string(depth, ']') + R"(]})" + R"({"id":1,"result":"reply"})");
  caller.join();
  EXPECT_EQ(result, JSON::Value("reply"));
  EXPECT_TRUE(c.errors.texts().empty());
}

// A caller that waits while another one reads sleeps until something it needs happens: with
// one caller reading for a reply that never comes, a second caller whose reply never comes
// either, and a third one whose calls come and go (each reply read by the first and handed
// over), no waiting caller ever wakes without its reply.
TEST(Client, CallersThatWaitWhileAnotherReadsSleep) {
  Connection c(2);
  // A first call: reading is nobody's when the next one begins, so its caller reads.
  ASSERT_EQ(answered(c, "X.first", "0"), JSON::Value(0));

  auto reading = c.call("X.never");
  ASSERT_EQ(c.server.receive(), R"({"id":1,"method":"X.never","params":[]})");
  auto waiting = c.call("X.never");
  ASSERT_EQ(c.server.receive(), R"({"id":2,"method":"X.never","params":[]})");
  ASSERT_TRUE(test_support::eventually([&] { return c.client->callers_waiting() == 1; }));
  const auto woken = c.client->callers_woken();
  test_support::Thread answering([&] {
    for (;;) {
      const auto text = c.server.receive();
      if (text.empty()) return;
      c.server.send(fmt::format(R"({{"id":{},"result":1}})", JSON::parse(text).get<unsigned long>("id")));
    }
  });
  constexpr int calls = 1000;
  int answered = 0;
  for (int i = 0; i < calls; ++i) answered += c.client->call("X.c", {}, false) == JSON::Value(1);
  EXPECT_EQ(answered, calls);
  EXPECT_EQ(c.client->callers_woken() - woken, 0u) << "wake-ups of callers without their reply";
  c.client->stop(false);
  answering.join();
  EXPECT_TRUE(reading.get().expired);
  EXPECT_TRUE(waiting.get().expired);
}

// A client whose reading thread stops at a marker message until the test lets it go.
class Stalling_Client : public Probe_Client {
  std::promise<void> stalled_, go_;
  std::shared_future<void> go_future_ = go_.get_future().share();

 public:
  using Probe_Client::Probe_Client;
  static std::shared_ptr<Stalling_Client> create(const Configuration& c) {
    auto client = std::make_shared<Stalling_Client>(c);
    client->start(c);
    return client;
  }
  // Lets the stalled thread go on (at once when it comes later).
  void go() { go_.set_value(); }
  std::future<void> stalled = stalled_.get_future();

 protected:
  void received(const JSON::Value& message) override {
    if (JSON::dump(message).find("stall") == std::string::npos) return;
    stalled_.set_value();
    go_future_.wait();
  }
};

// An I/O thread that reads while a caller waits, and leaves the rest of the reading behind
// the callbacks it read, which wait for a lock that the caller holds during its call (both
// I/O threads end up in them): the caller is woken by that, once, reads on past the
// callbacks and gets its reply; then the callbacks run.
TEST(Client, ACallerWhoseReadingIsLeftBehindCallbacksIsWokenByThat) {
  Raw_Server server;
  auto client = Stalling_Client::create(configuration(server, 2));
  ASSERT_TRUE(server.accept());
  // What the caller and the callbacks use outlives the ending, which stops them.
  std::mutex held_by_the_caller;
  std::atomic<int> ran{0};
  std::promise<Outcome> outcome;
  std::atomic<bool> locked{false};
  struct Ending {
    Stalling_Client& client;
    test_support::Thread caller;
    ~Ending() {
      try {
        client.go();
      } catch (const std::future_error&) {
      }
      client.stop(false);
      if (caller.joinable()) caller.join();
    }
  } ending{*client, {}};
  client->callback_dispatchers.set(1, [&](const JSON::Value&) {
    const std::lock_guard lock(held_by_the_caller);
    ++ran;
    return JSON::Value();
  });
  server.send(R"({"method":"call","params":[2,"stall"]})");
  ASSERT_EQ(client->stalled.wait_for(guard), std::future_status::ready);
  const auto woken = client->callers_woken();
  ending.caller = test_support::Thread([&] {
    const std::lock_guard lock(held_by_the_caller);
    locked = true;
    outcome.set_value(outcome_of([&] { return client->call("X.y", {}, false); }));
  });
  ASSERT_EQ(server.receive(), R"({"id":0,"method":"X.y","params":[]})");
  ASSERT_TRUE(locked);
  ASSERT_TRUE(test_support::eventually([&] { return client->callers_waiting() == 1; }));
  // More than one read of callbacks, then the reply.
  constexpr int burst = 200;
  const std::string note = R"({"method":"call","params":[1,")" + std::string(100, 'n') + R"("]})";
  std::string burst_then_reply;
  for (int i = 0; i < burst; ++i) burst_then_reply += note;
  server.send(burst_then_reply + R"({"id":0,"result":"reply"})");
  EXPECT_EQ(client->callers_woken() - woken, 0u) << "woken while the reading thread stalls";
  client->go();
  auto f = outcome.get_future();
  EXPECT_EQ(result_of(f), JSON::Value("reply"));
  ending.caller.join();
  EXPECT_EQ(client->callers_woken() - woken, 1u) << "wake-ups of the caller without its reply";
  EXPECT_TRUE(test_support::eventually([&] { return ran == burst; })) << ran;
}

// ---- requests from the server -----------------------------------------------------------

TEST(Client, ServerRequestsAreAnsweredOnce) {
  Connection c;
  c.on_slot(1, [](const JSON::Value& params) { return params; });
  c.on_slot(2, [](const JSON::Value&) -> JSON::Value { throw std::bad_variant_access(); });
  c.on_slot(3, [](const JSON::Value&) -> JSON::Value {
    throw std::runtime_error("slot three failed");
  });
  const std::string bad_function = std::bad_function_call().what();
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"id":5,"method":"Lyth.version"})",
       R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":5,\"method\":\"Lyth.version\"}"},"id":5})"},
      {R"({"id":6,"method":"Lyth.version","params":[0]})",
       R"({"error":{"code":-32601,"message":"Method not found: Lyth.version"},"id":6})"},
      {R"({"id":7,"method":"call","params":[]})",
       R"({"error":{"code":-32602,"message":"Invalid params: []"},"id":7})"},
      {R"({"id":7,"method":"call","params":[-1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: [-1]"},"id":7})"},
      {R"({"id":7,"method":"call","params":[1.5]})",
       R"({"error":{"code":-32602,"message":"Invalid params: [1.5]"},"id":7})"},
      {R"({"id":7,"method":"call","params":["1"]})",
       R"({"error":{"code":-32602,"message":"Invalid params: [\"1\"]"},"id":7})"},
      {R"({"id":7,"method":"call","params":{"1":1}})",
       R"({"error":{"code":-32602,"message":"Invalid params: {\"1\":1}"},"id":7})"},
      {R"({"id":"a","method":"call","params":[1,"x",[2]]})", R"({"id":"a","result":[1,"x",[2]]})"},
      {R"({"id":null,"method":"call","params":[1.0e0]})", R"({"id":null,"result":[1]})"},
      {R"({"id":8,"method":"call","params":[2,"y"]})",
       R"({"error":{"code":-32602,"message":"Invalid params: [2,\"y\"]"},"id":8})"},
      {R"({"id":9,"method":"call","params":[3]})",
       R"({"error":{"code":-32603,"message":"Internal error: slot three failed"},"id":9})"},
      {R"({"id":10,"method":"call","params":[99]})",
       R"({"error":{"code":-32603,"message":"Internal error: )" + bad_function + R"("},"id":10})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    c.server.send_bytewise(k.request);
    EXPECT_EQ(c.server.receive(), k.reply);
  }
  // Without "id" nothing is answered: the next reply is the marker's.
  c.server.send(R"({"method":"Lyth.version"} {"method":"Lyth.version","params":[0]})"
                R"({"method":"call","params":[3]} {"method":"call","params":[]})"
                R"({"id":11,"method":"call","params":[1]})");
  EXPECT_EQ(c.server.receive(), R"({"id":11,"result":[1]})");
}

// A message that is neither a request nor a reply to one of the client's requests is
// answered when its sender may wait for an answer (table in stray_messages.hpp).
TEST(Client, MessagesThatAreNeitherRequestsNorRepliesAreAnsweredUnlessTheyAreReplies) {
  Connection c;
  c.on_slot(1, [](const JSON::Value& params) { return params; });
  for (const auto& k : stray_messages) {
    SCOPED_TRACE(k.message);
    c.server.send(std::string(k.message) + R"({"id":11,"method":"call","params":[1]})");
    if (k.reply) {
      EXPECT_EQ(c.server.receive(), k.reply);
    }
    EXPECT_EQ(c.server.receive(), R"({"id":11,"result":[1]})");
  }
  EXPECT_TRUE(c.errors.texts().empty());
}

TEST(Client, ReleasesDuringACallbackTravelWithItsReply) {
  Connection c(1);
  auto& client = c.client;
  // Slot 4 releases two proxies; slot 5 releases one, then rejects its arguments.
  c.on_slot(4, [&](const JSON::Value&) {
    proxy(client, 7, "Device").reset();
    proxy(client, 0, "Lyth").reset();
    return JSON::Value("done");
  });
  c.on_slot(5, [&](const JSON::Value&) -> JSON::Value {
    proxy(client, 8, "Device").reset();
    throw std::bad_variant_access();
  });

  c.server.send(R"({"id":1,"method":"call","params":[4]})");
  EXPECT_EQ(c.server.receive(), R"({"deletion_counts":[1,1],"deletions":[["Device",7],["Lyth",0]],"id":1,"result":"done"})");

  // A notification has no reply to carry them: they are sent as they happen. A failed
  // callback's error reply carries them like a result.
  c.server.send(R"({"method":"call","params":[4]})");
  EXPECT_EQ(c.server.receive(), R"({"method":"Device.delete","params":[7,1]})");
  EXPECT_EQ(c.server.receive(), R"({"method":"Lyth.delete","params":[0,1]})");
  c.server.send(R"({"id":2,"method":"call","params":[5]})");
  EXPECT_EQ(c.server.receive(),
            R"({"deletion_counts":[1],"deletions":[["Device",8]],"error":{"code":-32602,"message":"Invalid params: [5]"},"id":2})");

  // A notification's release is on the wire while the callback still runs.
  std::promise<void> seen;
  c.on_slot(7, [&, seen = seen.get_future().share()](const JSON::Value&) {
    proxy(client, 10, "Value").reset();
    seen.wait_for(guard);
    return JSON::Value();
  });
  c.server.send(R"({"method":"call","params":[7]})");
  EXPECT_EQ(c.server.receive(), R"({"method":"Value.delete","params":[10,1]})");
  seen.set_value();

  // After its callbacks the I/O thread is an ordinary thread again.
  std::promise<std::pair<bool, std::size_t>> after;
  c.on_slot(6, [&](const JSON::Value&) {
    client->run_on_io_thread([&] {
      const auto& record = Remote::pending_deletions();
      after.set_value({record.active, record.deletions.size()});
      proxy(client, 9, "Device").reset();
    });
    return JSON::Value();
  });
  c.server.send(R"({"id":3,"method":"call","params":[6]})");
  EXPECT_EQ(c.server.receive(), R"({"id":3,"result":null})");
  EXPECT_EQ(after.get_future().get(), std::make_pair(false, std::size_t(0)));
  EXPECT_EQ(c.server.receive(), R"({"method":"Device.delete","params":[9,1]})");
}

TEST(Client, ReleasesOfAnotherClientsProxiesGoToThatClient) {
  Connection a(1), b(1);
  a.on_slot(1, [&](const JSON::Value&) {
    proxy(b.client, 3, "Device").reset();
    return JSON::Value();
  });
  a.server.send(R"({"id":1,"method":"call","params":[1]})");
  EXPECT_EQ(a.server.receive(), R"({"id":1,"result":null})");
  EXPECT_EQ(b.server.receive(), R"({"method":"Device.delete","params":[3,1]})");
}

// ---- closing ----------------------------------------------------------------------------

TEST(Client, ReleaseOfAProxyAndItsConnectionFuture) {
  Connection c;
  auto device = proxy(c.client, 42, "Device");
  const auto connection = device->connection_future();
  EXPECT_EQ(connection->wait_for(0), Remote::Future::Status::Timeout);
  device.reset();
  EXPECT_EQ(c.server.receive(), R"({"method":"Device.delete","params":[42,1]})");

  auto value = proxy(c.client, 43, "Value");
  c.server.close_connection();
  EXPECT_EQ(c.errors.wait_for(1), std::vector<std::string>{"End of file"});
  EXPECT_EQ(connection->wait_for(test_support::peer_wait_ms), Remote::Future::Status::Ready);
  EXPECT_EQ(connection->get(), JSON::Value());
  EXPECT_EQ(value->connection_future()->wait_for(0), Remote::Future::Status::Ready);
  EXPECT_NO_THROW(value.reset());
  EXPECT_EQ(refused_after_report(*c.client, ended_by("End of file", c.server)),
            "Connection closed.");
  EXPECT_EQ(c.client->call("Lyth.x", {}, true), JSON::Value());
  EXPECT_EQ(c.errors.texts().size(), 1u);
}

// Releases read whether the connection is open while it closes under them (a race that
// ThreadSanitizer watches in its run of these tests).
TEST(Client, ProxiesReleasedWhileTheConnectionCloses) {
  Connection c;
  std::atomic<bool> go{false};
  std::vector<test_support::Thread> releasers;
  for (int t = 0; t < 2; ++t)
    releasers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (unsigned long i = 0; i < 300; ++i) proxy(c.client, i, t ? "Device" : "Value").reset();
    });
  go = true;
  c.server.close_connection();
  for (auto& r : releasers) r.join();
  EXPECT_EQ(c.errors.wait_for(1).size(), 1u);
  EXPECT_FALSE(c.client->is_open());
}

TEST(Client, ClosingWakesEveryWaitingCallThenRefusesNewOnes) {
  Connection c;
  std::vector<std::future<Outcome>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(c.call("Lyth.wait"));
  for (int i = 0; i < 3; ++i) c.server.receive();
  c.server.close_connection();
  // They fail with what the error callback was told, not with a text about a function.
  for (auto& f : waiting)
    EXPECT_EQ(expired_text([&] { result_of(f); }), ended_by("End of file", c.server));
  EXPECT_EQ(error_of([&] { c.client->call("Lyth.x", {}, false); }), "Connection closed.");
  EXPECT_EQ(c.errors.wait_for(1), std::vector<std::string>{"End of file"});
}

TEST(Client, LocalStopIsNotReportedAsAnError) {
  Connection c;
  auto f = c.call("Lyth.wait");
  c.server.receive();
  c.client->stop(false);
  EXPECT_EQ(expired_text([&] { result_of(f); }), "Connection closed.");
  EXPECT_TRUE(c.server.closed_by_peer());
  EXPECT_TRUE(c.errors.texts().empty());
}

// A peer that reads the request and closes: the caller's call fails and the caller lets go
// of the client at once. The failure closed the connection on its own, so the error
// callback has been told by then, once, and is never called after the release returned
// (what it captured may be gone by then).
TEST(Client, AFailureIsReportedBeforeTheReleaseReturns) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Raw_Server server;
    Error_Log errors;
    auto configured = configuration(server, 2);
    configured.error_callback = errors.callback();
    auto client = Remote::Client::create(configured);
    ASSERT_TRUE(server.accept());
    test_support::Thread peer([&] {
      server.receive();
      server.close_connection();
    });
    EXPECT_EQ(expired_text([&] { client->call("Lyth.x", {}, false); }),
              ended_by("End of file", server));
    client.reset();
    EXPECT_EQ(errors.texts(), std::vector<std::string>{"End of file"});
    peer.join();
    if (round % 50 == 0) {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(errors.texts().size(), 1u);
    }
  }
}

// A client whose error callback holds the report of a failure until the test lets it end;
// `during`, when given, runs in the report first, with the client.
struct Held_Report {
  explicit Held_Report(std::function<void(Remote::Client&)> during = {}) {
    auto c = configuration(server, 2);
    c.error_callback = [this, during](const std::string& text) {
      told = text;
      if (during) during(*self.load());
      reporting.open();
      reported.wait();
    };
    client = Probe_Client::create(c);
    self = client.get();
    EXPECT_TRUE(server.accept());
  }
  // The report ends before the client stops: stopping joins the I/O thread that reports.
  ~Held_Report() {
    reported.open();
    client->stop(false);
    for (auto& t : callers) t.join();
  }
  std::future<Outcome> call() {
    auto promise = std::make_shared<std::promise<Outcome>>();
    callers.emplace_back([client = client, promise] {
      promise->set_value(outcome_of([&] { return client->call("Lyth.x", {}, false); }));
    });
    return promise->get_future();
  }

  test_support::Gate reporting, reported;
  std::string told;  // written before `reporting` opens
  Raw_Server server;
  std::shared_ptr<Probe_Client> client;
  std::atomic<Probe_Client*> self{nullptr};  // for the reporting thread
  std::vector<test_support::Thread> callers;
};

// The connection future is ready before the failure that closed the connection is
// reported: an error callback that waits for it goes on at once. A call made once it is
// ready is refused as on any closed connection, the callback's own and another thread's
// made while the report runs alike, whereas a call that waited fails with the failure.
TEST(Client, AnErrorCallbackThatWaitsForTheConnectionFutureGoesOn) {
  std::shared_ptr<Remote::Future> connection;
  Remote::Future::Status seen{};
  std::string own_call;  // both written before the report is held
  Held_Report h([&](Remote::Client& client) {
    seen = connection->wait_for(test_support::peer_wait_ms);
    own_call = error_of([&] { client.call("Lyth.inner", {}, false); });
  });
  connection = proxy(h.client, 42, "Device")->connection_future();
  h.server.receive();  // the proxy's release
  auto waited = h.call();
  h.server.receive();
  h.server.close_connection();
  ASSERT_TRUE(h.reporting.opens());
  EXPECT_EQ(seen, Remote::Future::Status::Ready);
  EXPECT_EQ(own_call, "Connection closed.");
  EXPECT_EQ(error_of([&] { h.client->call("Lyth.x", {}, false); }), "Connection closed.");
  h.reported.open();
  EXPECT_EQ(expired_text([&] { result_of(waited); }), ended_by("End of file", h.server));
}

// While a failure that closed the connection is reported (the error callback has not
// returned), the connection future is ready already; the calls that waited fail with the
// failure's text once the report is over.
TEST(Client, TheConnectionFutureIsReadyAsTheFailureIsReported) {
  Held_Report h;
  const auto device = proxy(h.client, 42, "Device");
  const auto connection = device->connection_future();
  auto waited = h.call();
  h.server.receive();
  h.server.close_connection();
  ASSERT_TRUE(h.reporting.opens());
  EXPECT_EQ(h.told, "End of file");
  EXPECT_EQ(connection->wait_for(0), Remote::Future::Status::Ready);
  EXPECT_EQ(error_of([&] { h.client->call("Lyth.x", {}, false); }), "Connection closed.");
  h.reported.open();
  EXPECT_EQ(expired_text([&] { result_of(waited); }), ended_by("End of file", h.server));
}

// Without a failure to report, the connection future is ready as soon as the connection
// is closed: by a local stop, or as the last holder of the client lets go (which may be an
// I/O thread that ran a task of the client's as the test let go).
TEST(Client, TheConnectionFutureIsReadyAfterALocalClose) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "stopped");
    Raw_Server server;
    Error_Log errors;
    auto c = configuration(server, 2);
    c.error_callback = errors.callback();
    auto client = Remote::Client::create(c);
    ASSERT_TRUE(server.accept());
    const auto connection = proxy(client, 42, "Device")->connection_future();
    server.receive();  // the proxy's release
    EXPECT_EQ(connection->wait_for(0), Remote::Future::Status::Timeout);
    if (destroyed)
      client.reset();
    else
      client->stop(false);
    EXPECT_EQ(connection->wait_for(destroyed ? test_support::peer_wait_ms : 0),
              Remote::Future::Status::Ready);
    EXPECT_EQ(connection->get(), JSON::Value());
    if (client) {
      EXPECT_EQ(error_of([&] { client->call("Lyth.x", {}, false); }), "Connection closed.");
    }
    EXPECT_TRUE(errors.texts().empty());
  }
}

// A server over its connection limit accepts, says why in an error that answers no request
// ("id" null), and closes. That text is the failure that ends the connection: the error
// callback hears it, and a call that waited fails with it (also when the server's close
// resets the connection, as it does with the call's request unread). Other messages with a
// null "id" are dropped as before.
TEST(Client, AServersReasonForClosingIsTheFailure) {
  const std::string reason = "Too many connections: the server takes at most 1 at once.";
  const std::string refusal =
      R"({"error":{"code":-32000,"message":")" + reason + R"("},"id":null})";
  const struct {
    std::string sent;
    bool waiting;  // a call waits, its request unread
    std::string failure;
  } cases[] = {
      {refusal, false, reason},
      {refusal, true, reason},
      {refusal + R"( {"error":{"message":"later"},"id":null})", false, reason},
      {R"({"error":{"code":-32000},"id":null})", false, "End of file"},
      {R"({"error":"Too many connections","id":null})", false, "End of file"},
      {R"({"error":{"message":7},"id":null})", false, "End of file"},
      {R"({"id":null,"result":"Too many connections"})", false, "End of file"},
      {R"({"error":{"message":"Too many connections"},"id":5})", false, "End of file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    Connection c;
    std::optional<std::future<Outcome>> f;
    if (k.waiting) {
      f = c.call("Lyth.version", JSON::Array{0});
      ASSERT_TRUE(test_support::wait_readable(c.server.fd()));
    }
    c.server.send(k.sent);
    c.server.close_connection();
    EXPECT_EQ(c.errors.wait_for(1), std::vector<std::string>{k.failure});
    if (f) {
      EXPECT_EQ(expired_text([&] { result_of(*f); }), ended_by(k.failure, c.server));
    }
    EXPECT_EQ(refused_after_report(*c.client, ended_by(k.failure, c.server)),
              "Connection closed.");
  }
}

// Whatever the reader refuses, or what passes a cap, closes the connection with the reason.
TEST(Client, MalformedOrOversizedInputClosesTheConnection) {
  auto reader_error = [](const std::string& text, std::size_t depth) {
    JSON::Reader reader(depth);
    const char* p = text.data();
    return error_of([&] { reader.read(p, p + text.size()); });
  };
  Remote::Limits small;
  small.max_message_bytes = 64;
  small.max_depth = 3;
  const std::string long_text = R"({"id":0,"result":")" + std::string(60, 'x') + R"("})";
  const struct {
    std::string input, error;
  } cases[] = {
      {R"({"id":0,"result":])", reader_error(R"({"id":0,"result":])", 10000)},
      {"[[[[", reader_error("[[[[", 3)},
      {long_text.substr(0, 70), "Message exceeds the limit of 64 bytes."},
      {long_text, "Message exceeds the limit of 64 bytes."},
      {std::string(65, ' '), "Message exceeds the limit of 64 bytes."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    Connection c(2, small);
    auto f = c.call("Lyth.x");
    c.server.receive();
    c.server.send(R"({"id":7,"result":1} [[[]]] )");  // within both caps
    c.server.send(k.input);
    EXPECT_EQ(c.errors.wait_for(1), std::vector<std::string>{k.error});
    EXPECT_EQ(expired_text([&] { result_of(f); }), ended_by(k.error, c.server));
    EXPECT_TRUE(c.server.closed_by_peer());
  }
}

// A reply whose text is within the cap but whose value, decoded, holds more memory than a
// message may: the connection closes as soon as it passes the limit, not once it is whole.
TEST(Client, AMessageThatHoldsTooMuchMemoryClosesTheConnection) {
  Remote::Limits limits;
  limits.max_message_memory = std::size_t(4) << 20;
  Connection c(2, limits);
  auto f = c.call("Lyth.x");
  c.server.receive();
  std::string text = R"({"id":0,"result":[)";
  for (int i = 0; i < (1 << 20); ++i) text += "1,";  // 2 MiB of text, never closed
  c.server.send(text);
  EXPECT_EQ(c.errors.wait_for(1),
            std::vector<std::string>{"Message exceeds the limit of 4194304 bytes of memory."});
  EXPECT_EQ(expired_text([&] { result_of(f); }),
            ended_by("Message exceeds the limit of 4194304 bytes of memory.", c.server));
}

// ---- sending ----------------------------------------------------------------------------

TEST(Client, MessagesFromManyThreadsNeverInterleave) {
  Connection c;
  constexpr int threads = 4, messages = 25;
  const std::size_t size = 200 * 1024;  // far more than one write of the socket takes
  std::vector<test_support::Thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < messages; ++i)
        c.client->call("Lyth.data", JSON::Array{t, i, std::string(size, char('a' + t))}, true);
    });
  std::vector<int> next(threads, 0);
  for (int n = 0; n < threads * messages; ++n) {
    const auto text = c.server.receive();
    ASSERT_FALSE(text.empty());
    const auto message = JSON::parse(text);
    const auto t = message.get<int>("params", 0);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(message.get<int>("params", 1), next[t]++);
    EXPECT_EQ(message.get<std::string>("params", 2), std::string(size, char('a' + t)));
  }
  for (auto& s : senders) s.join();
}

TEST(Client, PeerThatStopsReadingIsDisconnected) {
  Remote::Limits limits;
  limits.max_send_queue_bytes = 1 << 20;
  Connection c(2, limits);
  const std::string block(256 * 1024, 'z');
  // The server reads nothing: the socket buffers fill, then the queue.
  for (int i = 0; i < 4096 && c.client->is_open(); ++i)
    c.client->call("Lyth.data", JSON::Array{block}, true);
  EXPECT_FALSE(c.client->is_open());
  EXPECT_EQ(c.errors.wait_for(1),
            std::vector<std::string>{
                "Send queue exceeds twice the limit of 1048576 bytes: the peer does not read."});
  EXPECT_EQ(error_of([&] { c.client->call("Lyth.x", {}, false); }), "Connection closed.");
}

TEST(Client, TcpNoDelayIsSet) {
  Connection c;
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(c.client->native_socket(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

// ---- I/O threads ------------------------------------------------------------------------

TEST(Client, CallbackMayCallTheServerWhenAnotherIOThreadIsFree) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    Connection c(threads);
    Remote::Client& client = *c.client;
    c.on_slot(1, [&](const JSON::Value&) { return client.call("Lyth.nested", {}, false); });
    c.server.send(R"({"id":1,"method":"call","params":[1]})");
    if (threads == 1) {
      EXPECT_EQ(c.server.receive(),
                R"({"error":{"code":-32603,"message":"Internal error: No free I/O thread to receive the )"
                R"(response: all 1 I/O threads would wait; configure more threads."},"id":1})");
    } else {
      EXPECT_EQ(c.server.receive(), R"({"id":0,"method":"Lyth.nested","params":[]})");
      c.server.send(R"({"id":0,"result":"inner"})");
      EXPECT_EQ(c.server.receive(), R"({"id":1,"result":"inner"})");
    }
  }
}

TEST(Client, DestroyedOnItsOwnIOThread) {
  Raw_Server server;
  Error_Log errors;
  auto c = configuration(server, 3);
  c.error_callback = errors.callback();
  std::mutex mutex;  // orders the test thread after the reset of `holder`
  auto holder = Remote::Client::create(c);
  std::weak_ptr<Remote::Client> weak = holder;
  ASSERT_TRUE(server.accept());
  holder->callback_dispatchers.set(1, [&](const JSON::Value&) {
    std::lock_guard lock(mutex);
    holder.reset();  // the task's own reference is the last one now
    return JSON::Value();
  });
  server.send(R"({"method":"call","params":[1]})");
  EXPECT_TRUE(server.closed_by_peer());
  EXPECT_TRUE(test_support::eventually([&] { return weak.expired(); }));
  std::lock_guard lock(mutex);
  EXPECT_FALSE(holder);
  EXPECT_TRUE(errors.texts().empty());
}

TEST(Client, StopOnItsOwnIOThread) {
  Connection c(2);
  std::promise<std::string> refused;
  c.on_slot(1, [&](const JSON::Value&) {
    refused.set_value(error_of([&] { c.client->stop(false); }));
    return JSON::Value();
  });
  c.server.send(R"({"method":"call","params":[1]})");
  auto text = refused.get_future();
  ASSERT_EQ(text.wait_for(guard), std::future_status::ready);
  EXPECT_EQ(text.get(), "Peer::stop() called by context thread.");
  EXPECT_TRUE(c.server.closed_by_peer());
}

// ---- interrupted calls ------------------------------------------------------------------

// The calling thread's number in /proc/self/task.
long own_thread_number() { return static_cast<long>(::syscall(SYS_gettid)); }

// Whether thread `number` of this process sleeps in one of the system calls `calls` now.
bool asleep_in(long number, std::initializer_list<long> calls) {
  std::ifstream state("/proc/self/task/" + std::to_string(number) + "/syscall");
  long call = -1;
  if (!(state >> call)) return false;  // "running"
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Where a caller that reads sleeps for bytes, and where one that waits for its reply or
// turn sleeps.
const std::initializer_list<long> poll_calls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};
const std::initializer_list<long> futex_calls = {SYS_futex};

// A client whose calls the test interrupts: each runs on a thread of its own, with the
// test's Remote::Call_Interrupt installed when it is given a decision, and with what it
// leaves for a late reply when it is given that. An I/O thread may be made to stall in
// the middle of its reading (stall), so that callers sleep until their reply or turn.
struct Interrupted_Calls {
  Interrupted_Calls() {
    client = Stalling_Client::create(configuration(server, 2));
    EXPECT_TRUE(server.accept());
  }
  ~Interrupted_Calls() {
    try {
      client->go();
    } catch (const std::future_error&) {
    }
    client->stop(false);
    for (auto& t : callers) t.join();
  }
  std::future<Outcome> call(std::string name, std::function<bool()> decide = nullptr,
                            std::function<Remote::Shared_Responses::Late_Reply()> late = nullptr) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    callers.emplace_back([this, name, decide = std::move(decide), late = std::move(late), promise] {
      std::optional<Remote::Call_Interrupt::Scope> scope;
      if (decide) scope.emplace(token, decide);
      std::optional<Remote::Call_Interrupt::Late_Reply_Scope> leaves;
      if (late) leaves.emplace(late);
      caller = own_thread_number();
      promise->set_value(outcome_of([&] { return client->call(name, {}, false); }));
    });
    return promise->get_future();
  }
  bool stall() {
    server.send(R"({"method":"call","params":[2,"stall"]})");
    return client->stalled.wait_for(guard) == std::future_status::ready;
  }

  Remote::Call_Interrupt token;
  Raw_Server server;
  std::shared_ptr<Stalling_Client> client;
  std::atomic<long> caller{0};
  std::vector<test_support::Thread> callers;
};

// An interrupt wakes a call wherever it waits for its reply: reading the socket itself (in
// poll), or asleep while an I/O thread reads. Each interrupt asks the call's decision on
// its own thread: one that says no lets it go on waiting where it waited, one that says
// yes ends it with Call_Abandoned. The peer's reply that comes later is dropped, and the
// connection goes on.
TEST(Client, AnInterruptAsksACallWhetherToGoOnWhereverItWaits) {
  for (const bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "asleep while an I/O thread reads" : "reading its reply itself");
    Interrupted_Calls c;
    // A first call: reading is nobody's when the next one begins, so its caller reads.
    ASSERT_EQ(answered(c, "X.first", "0"), JSON::Value(0));
    if (asleep) {
      ASSERT_TRUE(c.stall());
    }
    std::atomic<int> asked{0};
    auto call = c.call("X.held", [&] { return ++asked == 2; });
    ASSERT_EQ(c.server.receive(), R"({"id":1,"method":"X.held","params":[]})");
    const auto waits = [&] { return asleep_in(c.caller, asleep ? futex_calls : poll_calls); };
    ASSERT_TRUE(test_support::eventually(waits));
    if (asleep) {
      EXPECT_TRUE(test_support::eventually([&] { return c.client->callers_waiting() == 1u; }));
    }
    c.token.interrupt();
    ASSERT_TRUE(test_support::eventually([&] { return asked == 1; }));
    ASSERT_TRUE(test_support::eventually(waits)) << "waits again where it waited";
    EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
    c.token.interrupt();
    EXPECT_EQ(failure_of(call), "Call abandoned.");
    EXPECT_EQ(asked, 2);
    if (asleep) c.client->go();
    c.server.send(R"({"id":1,"result":"late"})");
    EXPECT_EQ(answered(c, "X.next", R"("next")"), JSON::Value("next"));
    EXPECT_EQ(c.client->responses.late_replies(), 0u);
    EXPECT_EQ(c.client->callers_waiting(), 0u);
  }
}

// An interrupt that comes while the thread has no call waiting stays for its next call,
// which asks at once; a decision that says no lets that call go on to its reply. A thread
// without the interrupt installed is not woken by it.
TEST(Client, AnInterruptBetweenCallsIsAskedByTheNextCall) {
  Interrupted_Calls c;
  c.token.interrupt();
  std::atomic<int> asked{0};
  auto plain = c.call("X.plain");
  ASSERT_EQ(c.server.receive(), R"({"id":0,"method":"X.plain","params":[]})");
  auto call = c.call("X.asks", [&] {
    ++asked;
    return false;
  });
  ASSERT_EQ(c.server.receive(), R"({"id":1,"method":"X.asks","params":[]})");
  ASSERT_TRUE(test_support::eventually([&] { return asked == 1; }));
  c.server.send(R"({"id":1,"result":1} {"id":0,"result":0})");
  EXPECT_EQ(result_of(call), JSON::Value(1));
  EXPECT_EQ(result_of(plain), JSON::Value(0));
  EXPECT_EQ(asked, 1);
}

// What a call given up on leaves for its reply (Late_Reply_Scope) runs on an I/O thread
// with the reply's result once it comes, and is destroyed after it; an error reply, or
// the close of the connection before the reply, destroys it without running it.
TEST(Client, WhatACallGivenUpOnLeavesForItsReplyRunsOnceItComes) {
  struct Late_Log {
    std::mutex mutex;
    std::optional<JSON::Value> result;  // under the mutex
    bool on_io_thread = false;          // under the mutex
    test_support::Gate ran, destroyed;
  };
  struct Mark {
    std::shared_ptr<Late_Log> log;
    ~Mark() { log->destroyed.open(); }
  };
  const struct {
    const char* name;
    std::string reply;  // empty: the connection closes instead
    bool runs;
  } cases[] = {
      {"result", R"({"id":0,"result":"late"})", true},
      {"error", R"({"id":0,"error":{"code":-32000,"message":"no"}})", false},
      {"closed before the reply", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Interrupted_Calls c;
    const auto log = std::make_shared<Late_Log>();
    const Remote::Client* const client = c.client.get();
    auto call = c.call(
        "X.late", [] { return true; },
        [log, client]() -> Remote::Shared_Responses::Late_Reply {
          const std::shared_ptr<Mark> mark(new Mark{log});
          return [log, client, mark](JSON::Value result) {
            std::lock_guard lock(log->mutex);
            log->result = std::move(result);
            log->on_io_thread = Remote::detail::is_io_thread_of(client);
            log->ran.open();
          };
        });
    ASSERT_EQ(c.server.receive(), R"({"id":0,"method":"X.late","params":[]})");
    c.token.interrupt();
    EXPECT_EQ(failure_of(call), "Call abandoned.");
    EXPECT_EQ(c.client->responses.late_replies(), 1u);
    if (k.reply.empty())
      c.server.close_connection();
    else
      c.server.send(k.reply);
    ASSERT_TRUE(log->destroyed.opens());
    EXPECT_EQ(c.client->responses.late_replies(), 0u);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->result.has_value(), k.runs);
    if (k.runs) {
      EXPECT_EQ(*log->result, JSON::Value("late"));
      EXPECT_TRUE(log->on_io_thread);
    }
    if (!k.reply.empty()) {
      EXPECT_EQ(answered(c, "X.next", "2"), JSON::Value(2));
    }
  }
}

// ---- connecting -------------------------------------------------------------------------

TEST(Client, ConnectsToAddressLiteralsAndResolvedNames) {
  const struct {
    const char* host;
    bool ipv6;
  } cases[] = {{"127.0.0.1", false}, {"::1", true}, {"localhost", false}, {"", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    if (!Raw_Server(k.ipv6).listening()) continue;  // no IPv6 here
    Connection c(2, {}, k.host, k.ipv6);
    auto f = c.call("Lyth.x");
    c.server.receive();
    c.server.send(R"({"id":0,"result":1})");
    EXPECT_EQ(result_of(f), JSON::Value(1));
  }
}

// The text begins with the step that failed and names what was tried, as given: the
// host (an IPv6 literal in brackets) and the port; the system's reason follows.
TEST(Client, ConnectFailuresAndRefusedConfigurations) {
  const test_support::Refusing_Port refusing;  // on IPv4 and IPv6 alike
  Remote::Client::Configuration c;
  c.port = refusing.port();
  c.threads = 1;
  const auto port = std::to_string(c.port);
  const struct {
    const char* host;
    std::string begins;
    const char* reason;  // nullptr: the system's, whichever it is
  } cases[] = {
      {"127.0.0.1", "connect: cannot connect to 127.0.0.1:" + port + ": ", "Connection refused"},
      // the reason of the last address tried (::1 may not be there)
      {"localhost", "connect: cannot connect to localhost:" + port + ": ", nullptr},
      {"no-such-host.invalid", "resolve: cannot resolve no-such-host.invalid:" + port + ": ", nullptr},
      // a scope that names nothing reads as 0
      {"fe80::1%no-such-interface",
       "connect: cannot connect to [fe80::1%no-such-interface]:" + port + ": ", nullptr},
  };
  for (const auto& k : cases) {
    c.host = k.host;
    const auto text = error_of([&] { Remote::Client::create(c); });
    ASSERT_EQ(text.substr(0, k.begins.size()), k.begins);
    if (k.reason)
      EXPECT_EQ(text.substr(k.begins.size()), k.reason);
    else
      EXPECT_GT(text.size(), k.begins.size()) << text;
  }

  Raw_Server server;
  for (int threads : {0, -1}) {
    auto refused = configuration(server, threads);
    EXPECT_THROW(Remote::Client::create(refused), std::invalid_argument);
  }
  EXPECT_FALSE(server.connection_pending());  // refused before connecting
}

// ---- programs that the client's process starts ------------------------------------------

// The programs that a client's process starts while it is connected (by std::system, whose
// shell runs no fork handlers, and by posix_spawn) hold none of its socket: once that
// process ends without closing the connection, as a crash ends it, the server sees the
// connection end while those programs still run. The client is the program
// lyth_test_client, so that its end is a process's.
TEST(Client, ProgramsThatItsProcessStartsHoldNoneOfItsSocket) {
  Test_Instance server;
  server.start(loopback_configuration(2));
  test_support::Program client({LYTH_TEST_CLIENT_PROGRAM, std::to_string(server.port())});
  const std::string line = client.line(test_support::must_happen_ms);
  ASSERT_FALSE(line.empty()) << "lyth_test_client did not start";
  const auto said = std::get<JSON::Object>(JSON::parse(line));
  const auto port = said.at("port").get<unsigned long>();
  const auto socket = static_cast<ino_t>(said.at("socket").get<unsigned long>());
  ASSERT_NE(socket, 0u);
  const auto served = [&] {
    const auto peers = server.connections();
    return std::any_of(peers.begin(), peers.end(), [&](const auto& peer) { return peer.second == port; });
  };
  ASSERT_TRUE(test_support::eventually(served));
  std::vector<test_support::Started_Program> programs;
  programs.reserve(2);
  for (const auto how : {test_support::Started_By::system, test_support::Started_By::posix_spawn}) {
    SCOPED_TRACE(test_support::name_of(how));
    const auto answer = std::get<JSON::Object>(
        JSON::parse(client.command(how == test_support::Started_By::system ? "system" : "spawn")));
    programs.emplace_back(static_cast<pid_t>(answer.at("pid").get<long>()));
    ASSERT_GT(programs.back().pid(), 0);
    EXPECT_EQ(test_support::sockets_held(programs.back().pid(), {socket}), "");
  }
  client.kill();
  EXPECT_TRUE(test_support::eventually([&] { return !served(); }))
      << "the server still has the connection of the client's process, which has ended";
  for (const auto& program : programs) EXPECT_TRUE(program.runs());
}

}  // namespace
