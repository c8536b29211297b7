#include "VelkIo/core/tcp_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/loopback.hpp"
#include "support/test_thread.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

using test_support::listen_loopback;
using test_support::peer_wait_ms;
using test_support::Refusing_Port;
using test_support::Stalled_Listener;
using test_support::wait_readable;

// The limit of a connect, read or write that must succeed: one that a busy machine meets.
constexpr std::chrono::milliseconds in_time(peer_wait_ms);

tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

// The accepted end of one connection, as seen by a script.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  void send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Sends until the client stops taking bytes; returns the number sent.
  std::size_t flood(char byte) {
    const std::string chunk(64 * 1024, byte);
    std::size_t total = 0;
    for (;;) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, peer_wait_ms) != 1 || !(p.revents & POLLOUT)) return total;
      const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }
  // Reads until the text ends with the terminator, the client closes, or time runs out.
  std::string receive_until(const std::string& terminator) {
    std::string got;
    while (got.size() < terminator.size() ||
           got.compare(got.size() - terminator.size(), terminator.size(), terminator) != 0) {
      char c;
      if (!wait_readable(fd_) || ::recv(fd_, &c, 1, 0) != 1) break;
      got += c;
    }
    return got;
  }
  // Waits for the client to close its end; returns what arrived before.
  std::string receive_all() {
    std::string got;
    char buf[4096];
    while (wait_readable(fd_)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// A loopback server that accepts one connection of the test's own client per script, in
// order, and runs the script on it in its own thread.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptedServer(std::vector<Script> scripts) : fd_(listen_loopback(8, port_)) {
    thread_ = test_support::Thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        const int conn = test_support::accept_own(fd_);
        if (conn < 0) {
          missed_ = true;
          return;
        }
        Peer peer(conn);
        script(peer);
        ::close(conn);
        ++served_;
      }
    });
  }
  ~ScriptedServer() {
    join();
    ::close(fd_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string service() const { return std::to_string(port_); }
  int served() const { return served_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<int> served_{0};
  std::atomic<bool> missed_{false};
  test_support::Thread thread_;
};

// Exposes the endpoint loop of connect for lists a resolver would not give here.
class EndpointClient : public OTcpClient {
 public:
  using OTcpClient::connect_to;
};

boost::system::error_code error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return {};
}

std::string text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    return e.what();
  }
  return "<no error>";
}

// The text of a time-out of the named step ("Read time-out", "Connect time-out", ...).
std::string timeout_text(const char* step) {
  return boost::system::system_error(boost::asio::error::timed_out, step).what();
}

// Reads and writes that must succeed within a busy machine's time.
OTcpClient::Config patient() {
  OTcpClient::Config c;
  c.read_timeout = in_time;
  c.write_timeout = in_time;
  return c;
}

// A read time-out short enough to be waited for.
OTcpClient::Config short_timeouts() {
  OTcpClient::Config c = patient();
  c.read_timeout = 50ms;
  return c;
}

TEST(OTcpClient, QuerySendsTerminatedLineAndReturnsReplyWithoutDelimiter) {
  std::string received;
  ScriptedServer server({[&](Peer& peer) {
    received = peer.receive_until("\n");
    peer.send("world\n");
    peer.receive_all();
  }});
  OTcpClient client;
  client.configure(patient());
  client.connect("127.0.0.1", server.service(), in_time);
  EXPECT_EQ(client.query("hello"), "world");
  client.disconnect();
  server.join();
  EXPECT_EQ(received, "hello\n");
}

TEST(OTcpClient, TwoLinesInOnePacketComeOutInOrderFromTheBuffer) {
  ScriptedServer server({[](Peer& peer) {
    peer.send("one\ntwo\n");
    peer.receive_all();
  }});
  OTcpClient client;
  client.configure(patient());
  client.connect("localhost", server.service(), in_time);
  EXPECT_EQ(client.read_line(), "one");
  // The second line is already buffered: it is returned without the socket.
  client.disconnect();
  EXPECT_EQ(client.read_line(), "two");
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::bad_descriptor);
}

TEST(OTcpClient, DelimiterAndTerminatorSettings) {
  std::string received;
  ScriptedServer server({[&](Peer& peer) {
    received = peer.receive_until("\r\n\r\n");  // an empty line ends the request
    peer.send("a\rb\r\npong\r\n\r\n");
    peer.receive_all();
  }});
  OTcpClient client;
  OTcpClient::Config c = patient();
  c.read_delimiter = "\r\n";
  c.write_terminator = "\r\n";
  client.configure(c);
  // An empty delimiter could never end a line: refused, and the settings stay as they are.
  OTcpClient::Config empty = c;
  empty.read_delimiter.clear();
  EXPECT_THROW(client.configure(empty), std::invalid_argument);
  client.connect("127.0.0.1", server.service(), in_time);
  client.write_line("ping");
  client.write_line("");  // only the terminator
  EXPECT_EQ(client.read_line(), "a\rb");
  EXPECT_EQ(client.read_line(), "pong");
  EXPECT_EQ(client.read_line(), "");
  client.disconnect();
  server.join();
  EXPECT_EQ(received, "ping\r\n\r\n");
}

TEST(OTcpClient, ReadTimesOutAndDisconnectsWhenNothingArrives) {
  ScriptedServer server({[](Peer& peer) { peer.receive_all(); }});
  OTcpClient client;
  client.configure(short_timeouts());
  client.connect("127.0.0.1", server.service(), in_time);
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::timed_out);
  EXPECT_EQ(text_of([&] { client.read_line(); }), timeout_text("Read time-out"));
  // The deadline closed the socket: the next calls fail at once with the time-out.
  EXPECT_EQ(text_of([&] { client.write_line("late"); }), timeout_text("Read time-out"));
  EXPECT_EQ(text_of([&] { client.query("late"); }), timeout_text("Read time-out"));
  client.disconnect();
  EXPECT_EQ(error_of([&] { client.write_line("late"); }), boost::asio::error::bad_descriptor);
}

TEST(OTcpClient, WriteTimesOutWhenThePeerTakesNothing) {
  std::promise<void> client_done;
  ScriptedServer server({[&](Peer&) { client_done.get_future().wait_for(in_time); }});
  OTcpClient client;
  OTcpClient::Config c = patient();
  c.write_timeout = 50ms;
  client.configure(c);
  client.connect("127.0.0.1", server.service(), in_time);
  // More than the socket buffers of both ends take.
  const std::string block(64 << 20, 'x');
  EXPECT_EQ(text_of([&] { client.write_data(block.data(), block.size()); }),
            timeout_text("Write time-out"));
  EXPECT_EQ(text_of([&] { client.read_line(); }), timeout_text("Write time-out"));
  client_done.set_value();
}

// The client reads once the peer's part of a line has arrived (and, the second time, the
// end of the stream after it): the deadline or the end returns it, however late the peer's
// thread ran. The end is read with a deadline that a busy machine does not reach first.
TEST(OTcpClient, PartialLineIsReturnedOnTimeoutAndOnClose) {
  std::promise<void> half_sent;
  ScriptedServer server({[&](Peer& peer) {
                           peer.send("half");
                           half_sent.set_value();
                           peer.receive_all();  // until the client's deadline closes it
                         },
                         [](Peer& peer) { peer.send("partial"); }});
  OTcpClient client;
  client.configure(short_timeouts());
  client.connect("127.0.0.1", server.service(), in_time);
  ASSERT_EQ(half_sent.get_future().wait_for(in_time), std::future_status::ready);
  EXPECT_EQ(client.read_line(), "half");
  EXPECT_EQ(text_of([&] { client.read_line(); }), timeout_text("Read time-out"));

  client.configure(patient());
  client.connect("127.0.0.1", server.service(), in_time);
  server.join();  // the last script has sent its part and closed
  EXPECT_EQ(client.read_line(), "partial");
  // The end of the stream is reported at once, and again for as long as it persists.
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::eof);
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::eof);
}

TEST(OTcpClient, ReconnectDropsWhatThePreviousPeerSent) {
  ScriptedServer server({[](Peer& peer) {
                           peer.send("first\nstale reply\n");
                           peer.receive_all();
                         },
                         [](Peer& peer) {
                           if (peer.receive_until("\n") == "status\n") peer.send("fresh reply\n");
                           peer.receive_all();
                         }});
  OTcpClient client;
  client.configure(patient());
  client.connect("127.0.0.1", server.service(), in_time);
  EXPECT_EQ(client.read_line(), "first");
  client.connect("127.0.0.1", server.service(), in_time);
  EXPECT_EQ(client.query("status"), "fresh reply");
}

TEST(OTcpClient, LineWithoutEndIsRefusedOnceTheInputIsFull) {
  std::size_t sent = 0;
  ScriptedServer server({[&](Peer& peer) { sent = peer.flood('x'); }});
  OTcpClient client;
  OTcpClient::Config c;
  c.read_timeout = 10s;  // the cap, not the deadline, must end the read
  client.configure(c);
  client.connect("127.0.0.1", server.service(), in_time);
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::message_size);
  // The connection is closed: the peer stops being able to send.
  EXPECT_EQ(error_of([&] { client.write_line("more"); }), boost::asio::error::bad_descriptor);
  server.join();
  EXPECT_GE(sent, OTcpClient::max_input_size);
}

TEST(OTcpClient, ConnectFailures) {
  OTcpClient client;
  const Refusing_Port refusing;
  EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", std::to_string(refusing.port()), in_time); }),
            boost::asio::error::connection_refused);
  const auto resolve = error_of([&] { client.connect("127.0.0.1", "no-such-service-zz", in_time); });
  EXPECT_TRUE(resolve);
  EXPECT_NE(resolve, boost::asio::error::connection_refused);

  EndpointClient none;
  EXPECT_EQ(error_of([&] { none.connect_to({}, in_time); }), boost::asio::error::host_not_found);
}

TEST(OTcpClient, NotConnected) {
  OTcpClient client;
  EXPECT_NO_THROW(client.disconnect());
  EXPECT_NO_THROW(client.disconnect());
  EXPECT_EQ(error_of([&] { client.write_line("x"); }), boost::asio::error::bad_descriptor);
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::bad_descriptor);
  EXPECT_EQ(error_of([&] { client.query("x"); }), boost::asio::error::bad_descriptor);
}

TEST(OTcpClient, LaterEndpointIsTriedWhenAnEarlierOneFails) {
  ScriptedServer server({[](Peer& peer) {
    if (peer.receive_until("\n") == "id\n") peer.send("second endpoint\n");
    peer.receive_all();
  }});
  const Refusing_Port refusing;
  EndpointClient client;
  client.configure(patient());
  client.connect_to({loopback(refusing.port()), loopback(server.port())}, in_time);
  EXPECT_EQ(client.query("id"), "second endpoint");
}

TEST(OTcpClient, ConnectTimesOut) {
  Stalled_Listener stalled;
  if (!stalled.stalls()) GTEST_SKIP() << "this network stack completes handshakes beyond the backlog";
  OTcpClient client;
  EXPECT_EQ(text_of([&] { client.connect("127.0.0.1", std::to_string(stalled.port()), 50ms); }),
            timeout_text("Connect time-out"));
  // Every later read or write reports that time-out again, until the next connect or
  // disconnect.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text_of([&] { client.read_line(); }), timeout_text("Connect time-out"));
    EXPECT_EQ(text_of([&] { client.write_line("x"); }), timeout_text("Connect time-out"));
    EXPECT_EQ(text_of([&] { client.query("x"); }), timeout_text("Connect time-out"));
  }
  client.disconnect();
  EXPECT_EQ(error_of([&] { client.read_line(); }), boost::asio::error::bad_descriptor);
}

TEST(OTcpClient, ConnectDeadlineCoversAllEndpoints) {
  Stalled_Listener stalled;
  if (!stalled.stalls()) GTEST_SKIP() << "this network stack completes handshakes beyond the backlog";
  std::uint16_t live_port = 0;
  const int live = listen_loopback(8, live_port);
  EndpointClient client;
  // The first attempt uses up the whole deadline; the live endpoint after it must not be
  // tried without one.
  EXPECT_EQ(error_of([&] {
              client.connect_to({loopback(stalled.port()), loopback(live_port)}, 50ms);
            }),
            boost::asio::error::timed_out);
  EXPECT_FALSE(wait_readable(live, 0)) << "the second endpoint was tried after the deadline";
  ::close(live);
}

// The scripted peers' blocking connect, interrupted by a signal (a fuzzer's timer), goes
// on until the handshake is done.
TEST(LoopbackConnect, GoesOnAfterASignal) {
  Stalled_Listener stalled;
  if (!stalled.stalls()) GTEST_SKIP() << "this network stack completes handshakes beyond the backlog";
  struct sigaction action {}, previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the interrupted connect returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<int> fd{-2};
  test_support::Thread connecting([&] { fd = test_support::connect_to("127.0.0.1", stalled.port()); });
  std::this_thread::sleep_for(50ms);
  ::pthread_kill(connecting.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(50ms);
  stalled.make_room();
  connecting.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(fd.load(), 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
