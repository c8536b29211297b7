// A client program of the host application: it connects with Remote::lyth::get_application
// and drives the host through proxies: a few calls, a callback that the host calls back
// (and that calls the host from inside), the samples of the active stack mapped from the
// host's shared memory by the name the host gives, and a call that the host refuses.
//
//   lyth_client_demo [HOST [PORT]]    this machine and LYTH_SERVER_PORT (else 12345) by default
//
// It needs the installed libraries alone (the README: "Using the libraries"):
//
//   export PKG_CONFIG_PATH=/opt/lyth/lib/pkgconfig
//   g++ lyth_client_demo.cpp -o lyth_client_demo $(pkg-config --cflags --libs LythRemote)
//
// scripts/client_demo.sh runs it against the test host program, which it has do what a
// host does on its own: share the samples of an active stack, refuse to open a file that
// is missing, and ask the client a question.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "VelkIo/core/array.hpp"
#include "VelkIo/core/function.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_objects/client/lyth.hpp"

namespace {

void heading(const char* title) { fmt::print("\n== {}\n", title); }

// How long the client listens for the host's question before it goes on.
constexpr std::chrono::seconds question_wait{5};

int run(Remote::lyth::Client::Configuration const& c) {
  heading("connecting");
  auto lyth = Remote::lyth::get_application(c);  // the root proxy, object 0
  fmt::print("connected to {}, host version \"{}\"\n", lyth->host(), lyth->version());

  heading("proxies");
  auto camera = lyth->device("cam");
  fmt::print("device(\"cam\") twice gives one proxy: {}\n", camera == lyth->device("cam"));
  fmt::print("measurements: {}\n", fmt::join(lyth->measurement_names(), ", "));

  heading("a callback");
  // The host calls it on one of the client's I/O threads while it waits for the answer; a
  // remote call from inside is read by another I/O thread.
  std::mutex mutex;
  std::condition_variable asked;
  std::optional<std::string> question;
  auto answer = std::make_shared<Velk::Function<std::string(Remote::Query const&)>>(
      [&](Remote::Query const& q) {
        const auto text = fmt::format("Yes (host {})", lyth->version());
        {
          std::lock_guard lock(mutex);
          question = fmt::format("\"{}\" ({}), answered \"{}\"", q.message_,
                                 fmt::join(q.buttons_, ", "), text);
        }
        asked.notify_all();
        return text;
      });
  // The client holds callbacks weakly: `answer` must live as long as it is connected.
  lyth->connect_query_cb(answer);
  fmt::print("waiting up to {} s for the host to ask something\n", question_wait.count());
  {
    std::unique_lock lock(mutex);
    if (asked.wait_for(lock, question_wait, [&] { return question.has_value(); }))
      fmt::print("the host asked {}\n", *question);
    else
      fmt::print("the host asked nothing\n");
  }
  lyth->disconnect_query_cb(answer);

  heading("samples in shared memory");
  if (auto stack = lyth->active_stack()) {
    const auto type = stack->type();
    fmt::print("the active stack: {}, shape [{}]\n", velk_dt_get_name(type), fmt::join(stack->shape(), ", "));
    // The host names the segment that holds the samples; the client maps it (the host
    // must run on this machine).
    const std::string name = stack->share();
    if (name.empty()) {
      fmt::print("the host shares no samples of it\n");
    } else {
      auto samples = stack->array();  // share() again, then the segment mapped by name
      fmt::print("segment {}: {} bytes mapped", name, samples->size());
      if (type == Remote::UInt16 && samples->size() >= sizeof(std::uint16_t)) {
        std::uint16_t first = 0, last = 0;
        std::memcpy(&first, samples->data(), sizeof first);
        std::memcpy(&last, samples->data() + samples->size() - sizeof last, sizeof last);
        fmt::print(", the first sample is {}, the last {}", first, last);
      }
      fmt::print("\n");
    }
  } else {
    fmt::print("the host has no active stack\n");
  }

  heading("errors");
  try {
    lyth->open("/data/missing.vbf");
    fmt::print("open(\"/data/missing.vbf\") opened a measurement\n");
  } catch (const std::exception& e) {
    fmt::print("open(\"/data/missing.vbf\") failed on the host: \"{}\"\n", e.what());
  }
  return 0;
}

int usage() {
  fmt::print(stderr, "usage: lyth_client_demo [HOST [PORT]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Remote::lyth::Client::Configuration c;  // host "" and port 0: the defaults of lyth.hpp
  if (argc > 3 || (argc > 1 && argv[1][0] == '-')) return usage();
  if (argc > 1) c.host = argv[1];
  if (argc > 2) {
    const std::string_view port = argv[2];
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), c.port);
    if (error != std::errc() || end != port.data() + port.size()) return usage();
  }
  try {
    return run(c);
  } catch (const std::exception& e) {
    fmt::print(stderr, "lyth_client_demo: {}\n", e.what());
    return 1;
  }
}
