#include "remote_objects/client/lyth.hpp"

#include <cstdlib>

namespace Remote::lyth {

namespace {

bool is_loopback(std::string const& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::uint16_t port_from_environment() {
  const auto text = getenv(port_variable);
  if (!text) return 0;
  // Out of range gives the nearest limit; only the low 16 bits count.
  return static_cast<std::uint16_t>(std::strtol(text->c_str(), nullptr, 10));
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
