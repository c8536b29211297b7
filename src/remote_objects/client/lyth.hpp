// The client's door to the host application: connect and receive the root proxy.
//
//   Remote::lyth::Client::Configuration c;   // host "", port 0: this machine, default port
//   auto lyth = Remote::lyth::get_application(c);
//   lyth->version();                          // "Lyth.version" with [0]
//
// Every call opens a connection of its own (its own I/O threads and proxy cache); it lives
// as long as any proxy made on it.
//
// Host and port defaults, applied to a copy of the configuration:
//  - a port other than 0 is used as given (an empty host becomes "localhost");
//  - port 0 with a host other than exactly "localhost", "127.0.0.1" or "::1" uses 12345;
//  - port 0 with an empty or loopback host uses LYTH_SERVER_PORT when it is set: its text
//    read as strtol(text, nullptr, 10) does; a result of 0 (unset, empty, no digits) means
//    12345, a number outside 0 to 65535 is refused (std::out_of_range naming the variable
//    and its text). An empty host becomes "localhost".
// The root proxy's host() is the host text used (not a resolved address).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote_objects/client/proxy.hpp"
#include "remote_objects/interfaces/application.hpp"

namespace Remote::lyth {

struct Client {
  // The fields of Remote::Client::Configuration, into which it is copied.
  struct Configuration {
    std::string host;
    std::uint16_t port = 0;
    // Told the text of every failure that closes the connection on its own; may be empty.
    std::function<void(std::string const&)> notifier;
    // I/O threads of the client (at least 1; a callback that calls the host needs one more
    // than the callbacks that may wait at once). Passed on unchanged.
    int threads = 3;
  };
};

inline constexpr char const default_host[] = "localhost";
inline constexpr std::uint16_t default_port = 12345;
inline constexpr char const port_variable[] = "LYTH_SERVER_PORT";

// Connects and returns the root proxy (object 0, "Lyth"), never empty. Connection failures
// throw boost::system::system_error naming the host and port tried, the defaults applied
// ("connect: cannot connect to localhost:12345: Connection refused"); a thread count below
// 1 std::invalid_argument; a LYTH_SERVER_PORT beyond the ports std::out_of_range, before any
// connection is tried.
std::shared_ptr<Application> get_application(Client::Configuration const& configuration);

// The value of the environment variable `name`; empty when it is not set.
std::optional<std::string> getenv(std::string const& name);

namespace detail {
// The transport's configuration for `configuration`, with the defaults above applied
// (std::out_of_range for a LYTH_SERVER_PORT beyond the ports, when it is read).
Remote::Client::Configuration with_defaults(Client::Configuration const& configuration);
}  // namespace detail

}  // namespace Remote::lyth
