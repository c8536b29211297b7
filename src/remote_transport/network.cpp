#include "remote_transport/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "VelkIo/core/close_on_exec.hpp"
#include "remote_transport/address_literal.hpp"

namespace Remote {

namespace {

using boost::asio::ip::tcp;

boost::system::system_error conversion_error() {
  return boost::system::system_error(errno, boost::system::system_category(), "inet_ntop");
}

std::string ipv4_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) throw conversion_error();
  return text;
}

// Link-local unicast (fe80::/10) or multicast of link-local scope: their scope is an
// interface, named by its name.
bool scope_is_interface(const in6_addr& address) {
  const auto* b = address.s6_addr;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

std::string ipv6_text(const sockaddr_in6& address) {
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text)) throw conversion_error();
  std::string result = text;
  if (const auto scope = address.sin6_scope_id) {
    char name[IF_NAMESIZE];
    if (scope_is_interface(address.sin6_addr) && ::if_indextoname(scope, name))
      result += '%' + std::string(name);
    else
      result += '%' + std::to_string(scope);
  }
  return result;
}

// Binds a fresh acceptor to the endpoint (dual-stack for IPv6) and closes it again.
void bind_once(const tcp::endpoint& endpoint) {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context);
  Velk::detail::open_close_on_exec(acceptor, endpoint.protocol());
  if (endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(false));
  acceptor.bind(endpoint);
  acceptor.close();
}

// The timer's span for `timeout`, held at the clock's limit where it would overflow.
std::chrono::steady_clock::duration timer_span(qb::utility::duration timeout) {
  using Span = std::chrono::steady_clock::duration;
  constexpr auto longest = std::chrono::duration_cast<qb::utility::duration>(Span::max());
  if (timeout >= longest) return Span::max();
  return std::chrono::duration_cast<Span>(timeout);
}

// A scope is 32 bits wide (sin6_scope_id): a larger number is none, not its low bits,
// which would name another interface.
std::uint32_t decimal_scope(const std::string& text) {
  std::uint32_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return 0;
  return value;
}

// The scope of an IPv6 literal's "%" suffix: an interface name for the link-local
// addresses (unicast fe80::/10, multicast of link-local scope), else a decimal number.
std::uint32_t scope_of(const boost::asio::ip::address_v6& address, const std::string& text) {
  if (address.is_link_local() || address.is_multicast_link_local())
    if (const unsigned index = ::if_nametoindex(text.c_str())) return index;
  return decimal_scope(text);
}

}  // namespace

namespace detail {

std::optional<boost::asio::ip::address> address_literal(const std::string& text) {
  boost::system::error_code error;
  const auto percent = text.find('%');
  if (percent == std::string::npos) {
    const auto v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) return boost::asio::ip::address(v6);
  } else if (percent < 64) {
    auto v6 = boost::asio::ip::make_address_v6(text.substr(0, percent), error);
    if (!error) {
      v6.scope_id(scope_of(v6, text.substr(percent + 1)));
      return boost::asio::ip::address(v6);
    }
  }
  const auto v4 = boost::asio::ip::make_address_v4(text, error);
  if (!error) return boost::asio::ip::address(v4);
  return std::nullopt;
}

}  // namespace detail

std::vector<std::string> interfaces(InterfaceTypes) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    if (entry->ifa_addr->sa_family == AF_INET)
      addresses.push_back(ipv4_text(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)));
    else if (entry->ifa_addr->sa_family == AF_INET6)
      addresses.push_back(ipv6_text(*reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)));
  }
  return addresses;
}

bool is_loopback_interface(std::string address) {
  const auto parsed = boost::asio::ip::make_address(address);
  if (parsed.is_v4()) return parsed.to_v4().to_bytes()[0] == 127;
  // Only the bytes of ::1: a scope does not matter, and ::ffff:127.0.0.1 is no loopback.
  return parsed.to_v6().to_bytes() == boost::asio::ip::address_v6::loopback().to_bytes();
}

bool port_is_available(unsigned short port, bool) {
  try {
    bind_once({boost::asio::ip::address_v4::any(), port});
    bind_once({boost::asio::ip::address_v6::any(), port});
    return true;
  } catch (...) {
    return false;
  }
}

bool port_is_available(unsigned short port, std::string address, bool) {
  try {
    bind_once({address.empty() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                               : boost::asio::ip::make_address(address),
               port});
    return true;
  } catch (...) {
    return false;
  }
}

bool port_is_accepting_connections(unsigned short port, std::string host,
                                   qb::utility::duration timeout) {
  bool connected = false;
  try {
    boost::asio::io_context context;
    tcp::socket socket(context);
    boost::asio::steady_timer timer(context);
    timer.expires_after(timer_span(timeout));
    timer.async_wait([&](const boost::system::error_code&) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    const tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
    // Opened here rather than by the connect, which would open it without close-on-exec.
    Velk::detail::open_close_on_exec(socket, endpoint.protocol());
    socket.async_connect(endpoint, [&](const boost::system::error_code& error) {
      connected = !error;
      timer.cancel();
    });
    context.run();
  } catch (...) {
    // The answer so far stands.
  }
  return connected;
}

}  // namespace Remote
