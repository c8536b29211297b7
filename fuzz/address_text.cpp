// Fuzz target for the readers of address text: the client's reading of the host it connects
// to (an IPv6 literal, maybe with a scope after "%" that names an interface or a number, or
// an IPv4 literal; anything else is a name it resolves, which is not done here), and the
// network utilities' (whether an address is a loopback one, whether a port can be bound on
// it, whether a host accepts connections). Nothing is resolved, nothing leaves the machine
// and no port is counted on: a port is bound only as 0, which the system chooses, and the
// host of the connection test is only ever a text that is no address literal.
//
// Input: the text. Whatever it holds, nothing crashes, and:
// - an address that the client reads is read again from its own text, scope included;
// - a text without "%" is an address for the client exactly when it is one for the
//   utilities, and then the same one;
// - a text that is no address for the utilities (an empty text stands for the IPv4
//   any-address there) gives false from both port tests.
// Once, the addresses that the utilities list for the machine's interfaces (text they make
// from the system's own records, a link-local IPv6 address with its interface's name) are
// read as the input is: each is an address for the client and for the utilities, the same
// one, and reads back from its own text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "remote_transport/address_literal.hpp"
#include "remote_transport/network.hpp"
#include "support/fuzz_fail.hpp"

namespace {

using test_support::fail;

// Whether the utilities read an address in the text (is_loopback_interface throws where they
// read none), and whether it is a loopback one.
std::optional<bool> loopback(const std::string& text) {
  try {
    return Remote::is_loopback_interface(text);
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

// The text of an interface's address, which the system made.
void check_interface_address(const std::string& text) {
  const auto address = Remote::detail::address_literal(text);
  if (!address) fail("an interface's address is no address for the client");
  const auto again = Remote::detail::address_literal(address->to_string());
  if (!again || *again != *address)
    fail("an interface's address does not read back from its own text");
  if (!loopback(text)) fail("an interface's address is no address for the utilities");
  if (boost::asio::ip::make_address(text) != *address)
    fail("the client and the utilities read an interface's address differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool interfaces_read = [] {
    for (const auto& text : Remote::interfaces(Remote::InterfaceTypes::all))
      check_interface_address(text);
    return true;
  }();
  (void)interfaces_read;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto address = Remote::detail::address_literal(text);
  if (address) {
    const auto again = Remote::detail::address_literal(address->to_string());
    if (!again || *again != *address) fail("an address does not read back from its own text");
  }

  const auto is_loopback = loopback(text);
  if (text.find('%') == std::string::npos && address.has_value() != is_loopback.has_value())
    fail("the client and the utilities differ on whether a text is an address");
  if (is_loopback) {
    const auto read = boost::asio::ip::make_address(text);
    if (text.find('%') == std::string::npos && *address != read)
      fail("the client and the utilities read different addresses");
    // Bound or not, as the system allows; the port is its choice.
    Remote::port_is_available(0, text, false);
  } else if (!text.empty()) {
    if (Remote::port_is_available(0, text, false))
      fail("a port is available on a text that is no address");
    if (Remote::port_is_accepting_connections(0, text, qb::utility::duration(0)))
      fail("a text that is no address accepts connections");
  }
  return 0;
}
