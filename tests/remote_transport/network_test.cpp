#include "remote_transport/network.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "remote_transport/address_literal.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Network, InterfacesListTheAddressesOfInterfacesThatAreUp) {
  const auto addresses = Remote::interfaces(Remote::InterfaceTypes::all);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  for (const auto& text : addresses) {
    SCOPED_TRACE(text);
    const auto address = boost::asio::ip::make_address(text);
    // Link-local IPv6 addresses name their interface.
    if (address.is_v6() && address.to_v6().is_link_local()) {
      const auto scope = text.substr(text.find('%') + 1);
      ASSERT_NE(text.find('%'), std::string::npos);
      EXPECT_FALSE(std::all_of(scope.begin(), scope.end(), ::isdigit));
    }
  }
}

TEST(Network, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.255.3.4", true},         {"::1", true},
               {"::1%1", true},      {"::ffff:127.0.0.1", false},   {"128.0.0.1", false},
               {"10.0.0.1", false},  {"::", false},                 {"fe80::1", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.address);
    EXPECT_EQ(Remote::is_loopback_interface(k.address), k.loopback);
  }
  EXPECT_THROW(Remote::is_loopback_interface("localhost"), boost::system::system_error);
}

TEST(Network, PortAvailability) {
  const bool ipv6 = [] {
    std::uint16_t port;
    const int fd = test_support::try_listen_loopback(1, port, true);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }();
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    // Free on every address when it was picked, and one that nothing binds unless asked to
    // by its number.
    const auto free_port = test_support::spare_port();
    EXPECT_TRUE(Remote::port_is_available(free_port, flag));
    EXPECT_TRUE(Remote::port_is_available(free_port, "127.0.0.1", flag));
    EXPECT_TRUE(Remote::port_is_available(free_port, "", flag));  // the IPv4 any-address
    if (ipv6) {
      EXPECT_TRUE(Remote::port_is_available(free_port, "::1", flag));
    }
    EXPECT_FALSE(Remote::port_is_available(free_port, "localhost", flag));

    std::uint16_t port;
    const int v4 = test_support::listen_loopback(1, port);
    EXPECT_FALSE(Remote::port_is_available(port, flag));
    EXPECT_FALSE(Remote::port_is_available(port, "127.0.0.1", flag));
    ::close(v4);
    if (ipv6) {
      const int v6 = test_support::try_listen_loopback(1, port, true);
      EXPECT_FALSE(Remote::port_is_available(port, flag));
      EXPECT_FALSE(Remote::port_is_available(port, "::1", flag));
      ::close(v6);
    }
  }
}

TEST(Network, PortAcceptingConnections) {
  std::uint16_t port;
  const int fd = test_support::listen_loopback(1, port);
  EXPECT_TRUE(Remote::port_is_accepting_connections(port, "127.0.0.1", 1s));
  EXPECT_FALSE(Remote::port_is_accepting_connections(port, "localhost", 1s));
  ::close(fd);
  const test_support::Refusing_Port refusing;
  EXPECT_FALSE(Remote::port_is_accepting_connections(refusing.port(), "127.0.0.1",
                                                     std::chrono::hours(1)));
  // A listener whose queue is full answers no handshake: the time-out ends the attempt.
  test_support::Stalled_Listener stalled;
  if (stalled.stalls()) {
    EXPECT_FALSE(Remote::port_is_accepting_connections(stalled.port(), "127.0.0.1", 100ms));
  }
  // A time-out beyond the clock's range is held at its limit.
  EXPECT_FALSE(Remote::port_is_accepting_connections(refusing.port(), "127.0.0.1",
                                                     qb::utility::duration::max()));
}

// How the client reads the host it connects to: IPv6 literals first, with a scope after "%"
// that names an interface for the link-local addresses and is a number otherwise, then IPv4
// literals; anything else is a name to resolve.
TEST(Network, AddressLiteralsOfTheClient) {
  const unsigned long lo = ::if_nametoindex("lo");
  const struct {
    const char* text;
    const char* address;  // nullptr: no address literal
    unsigned long scope;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 0},
      {"::1", "::1", 0},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", 0},
      // Link-local unicast and multicast: an interface's name, or its number.
      {"fe80::1%lo", "fe80::1", lo},
      {"ff02::1%lo", "ff02::1", lo},
      {"fe80::1%7", "fe80::1", 7},
      {"fe80::1%no-such-interface", "fe80::1", 0},
      {"fe80::1%", "fe80::1", 0},
      // Any other scope is a number; one that is none reads as 0.
      {"2001:db8::1%12", "2001:db8::1", 12},
      {"2001:db8::1%lo", "2001:db8::1", 0},
      {"ff05::1%lo", "ff05::1", 0},
      // A scope is 32 bits wide: a larger number is none, not its low bits (which would
      // name another interface, and not read back from the address's own text).
      {"2001:db8::1%4294967295", "2001:db8::1", 4294967295},
      {"2001:db8::1%4294967297", "2001:db8::1", 0},
      {"ff02::1%4294967297", "ff02::1", 0},
      {"fe80::1%99999999999999999999999", "fe80::1", 0},
      {"localhost", nullptr, 0},
      {"", nullptr, 0},
      {"1.2.3.4%5", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto address = Remote::detail::address_literal(k.text);
    if (!k.address) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    auto expected = boost::asio::ip::make_address(k.address);
    if (expected.is_v6()) {
      auto v6 = expected.to_v6();
      v6.scope_id(k.scope);
      expected = v6;
    }
    EXPECT_EQ(*address, expected);
    EXPECT_EQ(Remote::detail::address_literal(address->to_string()), address) << "read back";
  }
}

}  // namespace
