// A client that runs out of memory: a caller that reads its own reply, and an I/O thread
// that writes a long request and reads its reply. This program replaces the global
// allocation functions to fail one allocation of one thread; it is a program of its own so
// that the other tests keep the sanitizer's allocator checks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "remote_transport/raw_server.hpp"
#include "support/allocation_failure.hpp"
#include "support/test_thread.hpp"

namespace {

using namespace transport_test;

// Answers every request with `result` until `done` is set.
void answer_until(Raw_Server& server, const std::atomic<bool>& done, const std::string& result) {
  while (!done.load()) {
    if (server.quiet(5)) continue;
    const auto request = server.receive();
    if (request.empty()) return;
    server.send(fmt::format(R"({{"id":{},"result":"{}"}})",
                            JSON::parse(request).get<unsigned long>("id"), result));
  }
}

// Each allocation of the call fails in turn, among them those of the read buffer as it
// grows for a long reply, and, for a request longer than the socket takes at once, those
// that queue its rest. The failing call ends (with its result or an error), and the
// connection is either still usable or closed: the next call ends too, and nothing the
// failed call left behind is touched once its caller has gone.
TEST(ReadFailure, ACallThatRunsOutOfMemoryLeavesTheConnectionUsableOrClosed) {
  const std::string long_result(100000, 'L');
  for (const std::size_t request_bytes : {std::size_t(0), std::size_t(8) << 20}) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(fmt::format("request of {} bytes, allocation {}", request_bytes, n));
      const JSON::Array params = request_bytes ? JSON::Array{std::string(request_bytes, 'R')}
                                               : JSON::Array{};
      Raw_Server server;
      auto client = Probe_Client::create(configuration(server));
      ASSERT_TRUE(server.accept());

      std::atomic<bool> done = false;
      test_support::Failed_Run run{};
      test_support::Thread caller([&] {
        run = test_support::fail_allocation(n, [&] {
          try {
            client->call("Lyth.long", params, false);
          } catch (const std::bad_alloc&) {
            throw;
          } catch (const std::exception&) {
            // the call failed otherwise: as good an end as any
          }
        });
        done = true;
      });
      answer_until(server, done, long_result);
      caller.join();

      std::promise<Outcome> next;
      auto next_outcome = next.get_future();
      test_support::Thread second([&] {
        next.set_value(outcome_of([&] { return client->call("Lyth.long", {}, false); }));
      });
      done = false;
      test_support::Thread server_side([&] { answer_until(server, done, long_result); });
      const auto guard = std::chrono::milliseconds(test_support::peer_wait_ms);
      const bool ended = next_outcome.wait_for(guard) == std::future_status::ready;
      done = true;
      client->stop(false);  // ends a call still waiting, so that the threads can be joined
      second.join();
      server_side.join();
      ASSERT_TRUE(ended) << "the call after the failed one still waits";
      const Outcome outcome = next_outcome.get();
      if (outcome.value) {
        EXPECT_EQ(*outcome.value, JSON::Value(long_result));
      }
      if (!run.failed) break;  // every allocation of the call has failed once
    }
  }
}

// Each allocation of the client's one I/O thread fails in turn while a long request goes
// out in pieces (its socket takes little at a time, and each piece's completion starts
// the next one) and its long reply comes in. The call is answered, or the connection fails
// and the call gets its error; a call after an answered one ends the same way. A call that
// waits for ever fails the test: the calls' time-out is only the guard that ends such a
// wait, far beyond what an answer takes.
TEST(WriteFailure, ALongRequestIsAnsweredOrItsConnectionFails) {
  const std::string long_text(std::size_t(256) << 10, 'W');
  constexpr auto guard = std::chrono::seconds(30);
  for (long n = 0;; ++n) {
    SCOPED_TRACE(fmt::format("allocation {} of the I/O thread", n));
    test_support::left_at_thread_exit = test_support::unarmed;
    Raw_Server server;
    auto client = Probe_Client::create(configuration(server, 1));
    ASSERT_TRUE(server.accept());
    const int small = 16384;
    ::setsockopt(client->native_socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::promise<void> armed;
    client->run_on_io_thread([&] {
      armed.set_value();
      test_support::fail_on_this_thread(n);  // before any completion of the call
    });
    ASSERT_EQ(armed.get_future().wait_for(guard), std::future_status::ready);

    std::atomic<bool> done = false;
    test_support::Thread server_side([&] { answer_until(server, done, long_text); });
    bool waits = false;
    // Whether the call was answered; otherwise its connection must have failed.
    const auto answered = [&] {
      const Outcome outcome = outcome_of(
          [&] { return client->request("Lyth.long", JSON::Array{long_text}, guard); });
      if (outcome.value) {
        EXPECT_EQ(outcome.value->get<std::string>("result"), long_text);
        return true;
      }
      waits = outcome.error == "Timed out waiting for response.";
      EXPECT_FALSE(waits || client->is_open())
          << "the call failed with \"" << outcome.error << "\" and the connection is open";
      return false;
    };
    if (answered()) answered();
    done = true;
    client->stop(false);  // the I/O thread ends: whether allocation n came shows
    server_side.join();
    ASSERT_FALSE(waits) << "a call waits for ever";
    const long left = test_support::left_at_thread_exit;
    ASSERT_NE(left, test_support::unarmed);
    if (left >= 0) break;  // every allocation of the I/O thread has failed once
  }
}

}  // namespace
