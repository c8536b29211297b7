// Fuzz target for what a remote-call client reads: the input is the server's side of the
// stream, sent to a real client over loopback while one of its callers waits for a reply
// and callback slots answer, release proxies and fail. The client must survive anything:
// no crash, no hang, at most one failure report, and once the stream ends the connection
// is closed and the waiting call released.
#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "remote_transport/client.hpp"
#include "remote_transport/object.hpp"
#include "support/loopback.hpp"

namespace {

struct Listener {
  Listener() : fd(test_support::listen_loopback(8, port)) {}
  std::uint16_t port = 0;
  int fd;
};

struct Proxy : Remote::Abstract_Adapter {
  Proxy(std::shared_ptr<Remote::Client> client, unsigned long id)
      : Abstract_Adapter(std::move(client), id) {
    name = "Device";
  }
};

// Waits for the events; the fuzzer's own signals may interrupt the wait.
short wait(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n == 1) return p.revents;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

// Sends everything, reading what the client writes meanwhile so that it never stalls.
// (A client that stops reading shows as a hang, which the fuzzer's time-out reports.)
void exchange(int fd, const std::uint8_t* data, std::size_t size) {
  char sink[65536];
  while (size > 0) {
    const short events = wait(fd, POLLIN | POLLOUT);
    if (events & POLLIN) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;  // the client gave up on the input
    } else if (events & POLLOUT) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    } else {
      return;
    }
  }
}

// Reads until the client closes its end.
void drain(int fd) {
  char sink[65536];
  for (;;) {
    wait(fd, POLLIN);  // the client must close after the end
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener listener;
  // The report may come after this function has let the client go: it owns its count.
  auto failures = std::make_shared<std::atomic<int>>(0);
  Remote::Client::Configuration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = listener.port;
  configuration.threads = 2;
  configuration.error_callback = [failures](const std::string&) { ++*failures; };
  configuration.limits.max_message_bytes = 1 << 16;
  configuration.limits.max_depth = 64;
  auto client = Remote::Client::create(configuration);
  int fd;
  while ((fd = ::accept(listener.fd, nullptr, nullptr)) < 0)
    if (errno != EINTR) std::abort();

  Remote::Client& self = *client;
  auto& slots = self.callback_dispatchers;
  slots.set(0, [](const JSON::Value& params) { return params; });
  slots.set(1, [&self](const JSON::Value&) {
    std::make_shared<Proxy>(self.shared_from_this(), 5).reset();
    return JSON::Value();
  });
  slots.set(2, [](const JSON::Value&) -> JSON::Value { throw std::bad_variant_access(); });
  slots.set(3, [](const JSON::Value&) -> JSON::Value { throw std::runtime_error("failed"); });
  std::thread caller([&] {
    try {
      self.call("Lyth.version", JSON::Array{0}, false);
    } catch (const std::exception&) {
    }
  });

  exchange(fd, data, size);
  ::shutdown(fd, SHUT_WR);  // the end of the stream closes the client's connection
  drain(fd);
  caller.join();
  if (client->is_open() || *failures > 1) std::abort();
  // Nothing of this input may run on into the next one: the I/O threads are joined here,
  // and with them every handler that might still hold the client.
  client->stop(false);
  client.reset();
  ::close(fd);
  return 0;
}
