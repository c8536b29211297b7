// Questions about the local network set-up, for programs that start or look for a server.
// Each call stands alone (it makes its own short-lived I/O context where it needs one),
// blocks until it has its answer and shares nothing with other calls.
//
// Addresses travel as text: IPv4 in dotted decimal, IPv6 in the usual colon form,
// optionally followed by "%" and a scope (interface name or number). Host names are never
// resolved.
#pragma once

#include <string>
#include <vector>

#include "VelkIo/core/tcp_client.hpp"  // qb::utility::duration

namespace Remote {

// Which interfaces `interfaces` lists; every value lists all of them.
enum class InterfaceTypes : int { all = 0 };

// The IPv4 and IPv6 addresses of the interfaces that are up (loopback included), in the
// order the system lists them; an address on two entries is listed twice. Link-local
// IPv6 addresses carry "%" and their interface's name, other scoped ones "%" and the scope
// number. Empty when the system cannot list its interfaces.
std::vector<std::string> interfaces(InterfaceTypes types);

// Whether the address is a loopback address: 127.0.0.0/8 or exactly ::1 (an IPv4-mapped
// ::ffff:127.x.y.z is not). boost::system::system_error for a text that is no address.
bool is_loopback_interface(std::string address);

// Whether `port` can be bound on both the IPv4 and the IPv6 any-address. The last argument
// has no effect.
bool port_is_available(unsigned short port, bool);
// Whether `port` can be bound on `address` (IPv6 addresses dual-stack); an empty text
// stands for the IPv4 any-address, and a text that is no address gives false. The last
// argument has no effect.
bool port_is_available(unsigned short port, std::string address, bool);

// Whether a TCP connection to the address literal `host` and `port` is established before
// `timeout` ends; a refused connection gives false at once, a host name false.
bool port_is_accepting_connections(unsigned short port, std::string host,
                                   qb::utility::duration timeout);

}  // namespace Remote
