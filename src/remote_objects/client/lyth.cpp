#include "remote_objects/client/lyth.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace Remote::lyth {

namespace {

bool is_loopback(std::string const& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The port that LYTH_SERVER_PORT names, 0 when it names none. Its text is read as strtol
// reads it (leading blanks and a sign, the digits up to the first other character), so
// that a text without digits is no number and leaves the default. A number beyond the
// ports is refused rather than cut to another port nobody named.
std::uint16_t port_from_environment() {
  const auto text = getenv(port_variable);
  if (!text) return 0;
  const long number = std::strtol(text->c_str(), nullptr, 10);
  if (number < 0 || number > 0xffff)
    throw std::out_of_range(
        fmt::format("{} \"{}\" names no port: ports run from 0 to 65535.", port_variable, *text));
  return static_cast<std::uint16_t>(number);
}

}  // namespace

std::optional<std::string> getenv(std::string const& name) {
  if (char const* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

namespace detail {

Remote::Client::Configuration with_defaults(Client::Configuration const& configuration) {
  Remote::Client::Configuration c;
  c.host = configuration.host;
  c.port = configuration.port;
  c.error_callback = configuration.notifier;
  c.threads = configuration.threads;
  if (c.port == 0) {
    if (!c.host.empty() && !is_loopback(c.host))
      c.port = default_port;
    else if ((c.port = port_from_environment()) == 0)
      c.port = default_port;
  }
  if (c.host.empty()) c.host = default_host;
  return c;
}

}  // namespace detail

std::shared_ptr<Application> get_application(Client::Configuration const& configuration) {
  const auto c = detail::with_defaults(configuration);
  auto application = get_proxy<Application>(c);
  application->set_host(c.host);
  return application;
}

}  // namespace Remote::lyth
