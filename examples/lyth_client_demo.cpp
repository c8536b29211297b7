// The client half at work: starts the test host program (a fake host application that
// records every call) in a process of its own, connects to it with
// Remote::lyth::get_application and drives it through proxies: a few calls, a callback that
// the host calls back, and a stack whose samples are mapped from shared memory by the
// name the host gives.
//
//   lyth_client_demo PATH_OF_lyth_test_host
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "VelkIo/core/array.hpp"
#include "VelkIo/json/json.hpp"
#include "remote_objects/client/lyth.hpp"
#include "support/program.hpp"

namespace {

void heading(const char* title) { fmt::print("\n== {}\n", title); }

int run(char const* host_program) {
  // The host in another process: it says its port, then takes commands on its input.
  test_support::Program host({host_program, "0", "Lyth.version=\"2.4 (test host)\""});
  const auto started = JSON::parse(host.line());
  const auto port = std::get<JSON::Object>(started).at("port").get<unsigned long>();

  heading("connecting");
  Remote::lyth::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = static_cast<std::uint16_t>(port);
  auto lyth = Remote::lyth::get_application(c);  // the root proxy, object 0
  fmt::print("connected to {}:{}, host version \"{}\"\n", lyth->host(), port, lyth->version());

  heading("proxies");
  auto camera = lyth->device("cam");
  fmt::print("device(\"cam\") twice gives one proxy: {}\n", camera == lyth->device("cam"));
  auto measurement = lyth->create_measurement();
  auto stack = measurement->create_stack(Remote::UInt16, {4, 3}, true);
  stack->set_label(0, "x");
  stack->set_name("demo stack");
  fmt::print("the host recorded: {}\n", host.command("journal"));

  heading("a callback");
  auto asked = std::make_shared<Velk::Function<std::string(Remote::Query const&)>>(
      [&](Remote::Query const& q) {
        // On a client I/O thread, while the host waits for the answer; a remote call from
        // here is read by another I/O thread.
        return fmt::format("Yes to \"{}\" (host {})", q.message_, lyth->version());
      });
  lyth->connect_query_cb(asked);  // the host keeps the slot id; `asked` stays here
  fmt::print("the host fires its query signal: {}\n",
             host.command(R"(fire query_cb [{"buttons":["Yes","No"],"id":"q","message":"go on?","tasks":{},"type":2}])"));

  heading("samples in shared memory");
  // The host names the segment that holds a stack's samples; here it is made by this
  // process and named to the host (a real host owns it).
  Velk::Array samples(4 * 3 * sizeof(std::uint16_t));
  const std::string name = samples.share();
  for (std::uint16_t i = 0; i < 12; ++i)
    std::memcpy(samples.data() + i * sizeof i, &i, sizeof i);
  host.command("script Stack.share \"" + name + "\"");
  auto mapped = stack->array();  // share() over the wire, then mapped by name
  std::uint16_t last = 0;
  std::memcpy(&last, mapped->data() + 11 * sizeof last, sizeof last);
  fmt::print("stack->share() names {}; {} bytes mapped, the last sample is {}\n", stack->share(),
             mapped->size(), last);

  heading("errors");
  host.command("fail Lyth.power_up the stage is not ready");
  try {
    lyth->power_up();
  } catch (const std::exception& e) {
    fmt::print("power_up failed on the host: \"{}\"\n", e.what());
  }

  host.command("quit");
  fmt::print("test host exited with status {}\n", host.exit_status());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: lyth_client_demo PATH_OF_lyth_test_host\n");
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "lyth_client_demo: {}\n", e.what());
    return 1;
  }
}
