// Fuzz target for what a remote-call client reads: the input is the server's side of the
// stream, sent to a real client over loopback while one of its callers waits for a reply
// and callback slots answer, release proxies and fail. The client must survive anything:
// no crash, no hang, at most one failure report, and once the stream ends the connection
// is closed and the waiting call released. The client reads with small limits (the text of
// one message, 64 KiB, which the target's options, remote_client_input.options, let an
// input pass; the memory that one message holds as decoded, 128 KiB; the memory of the
// callback requests that the waiting caller reads ahead of its reply and that have not run
// yet, 64 KiB, which one callback request with a long list passes, so that the caller
// leaves the reading to the I/O threads).
//
// A first byte of 1 (a byte no message begins with) makes the server send the rest only
// once the caller's request is there: the caller, waiting for its reply with nothing else
// to read, reads the input itself. Otherwise the input goes out at once, and may come
// before the request.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "remote_transport/client.hpp"
#include "remote_transport/object.hpp"
#include "support/loopback.hpp"
#include "support/stream_exchange.hpp"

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
  configuration.limits.max_message_memory = 1 << 17;
  configuration.limits.max_depth = 64;
  configuration.limits.max_read_ahead_bytes = 1 << 16;
  const bool after_request = size > 0 && data[0] == 1;
  if (after_request) {
    ++data;
    --size;
  }
  auto client = Remote::Client::create(configuration);
  // The client's own connection: one that another program made to the port is dropped.
  const int fd = test_support::accept_own(listener.fd);
  if (fd < 0) std::abort();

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

  if (after_request) {
    // The request is the first message on the stream; the client sends nothing else.
    std::string received;
    JSON::Reader reader;
    std::optional<JSON::Value> request;
    while (!request && test_support::take_some(fd, false, &received)) {
      const char* p = received.data();
      const char* const end = p + received.size();
      while (!request && p != end) request = reader.read(p, end);
      received.clear();
    }
  }
  test_support::exchange(fd, data, size);
  ::shutdown(fd, SHUT_WR);  // the end of the stream closes the client's connection
  test_support::drain(fd);
  caller.join();
  if (client->is_open() || *failures > 1) std::abort();
  // Nothing of this input may run on into the next one: the I/O threads are joined here,
  // and with them every handler that might still hold the client.
  client->stop(false);
  client.reset();
  ::close(fd);
  return 0;
}
