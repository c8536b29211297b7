// A server whose I/O thread runs out of memory while it looks at the waits of a connection.
// This program replaces the global allocation functions to fail one allocation of the I/O
// thread; it is a program of its own so that the other tests keep the sanitizer's
// allocator checks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "remote_transport/raw_server.hpp"
#include "remote_transport/server.hpp"
#include "support/allocation_failure.hpp"
#include "support/loopback.hpp"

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
    if (reply.empty())
      EXPECT_TRUE(client.closed_by_peer()) << "neither answered nor closed";
    else if (reply != R"({"id":1,"result":1})")  // or the failure of a look without memory
      EXPECT_EQ(reply,
                R"({"error":{"code":-32603,"message":"Internal error: std::bad_alloc"},"id":1})");
  }
}

}  // namespace
