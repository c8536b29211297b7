// The client entry: host and port defaults, the environment variable, connecting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/system/system_error.hpp>

#include "raw_host.hpp"
#include "support/error_text.hpp"

namespace {

using namespace client_test;
using Remote::lyth::Client;
using test_support::error_of;

// Sets LYTH_SERVER_PORT (or unsets it for nullopt) for the scope.
class Port_Variable {
 public:
  explicit Port_Variable(std::optional<std::string> const& text) {
    if (char const* old = std::getenv("LYTH_SERVER_PORT")) saved_ = old;
    set(text);
  }
  ~Port_Variable() { set(saved_); }

 private:
  static void set(std::optional<std::string> const& text) {
    if (text)
      ::setenv("LYTH_SERVER_PORT", text->c_str(), 1);
    else
      ::unsetenv("LYTH_SERVER_PORT");
  }
  std::optional<std::string> saved_;
};

TEST(Entry, HostAndPortDefaults) {
  const std::nullopt_t unset = std::nullopt;
  const struct {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> variable;
    std::string used_host;
    std::uint16_t used_port;
  } cases[] = {
      {"", 0, unset, "localhost", 12345},
      {"", 0, "4000", "localhost", 4000},
      {"127.0.0.1", 0, "4000", "127.0.0.1", 4000},
      {"::1", 0, "4000", "::1", 4000},
      {"localhost", 0, "4000", "localhost", 4000},
      // Only the three loopback texts, byte for byte, read the variable.
      {"LOCALHOST", 0, "4000", "LOCALHOST", 12345},
      {"lab-pc", 0, "4000", "lab-pc", 12345},
      {" localhost", 0, "4000", " localhost", 12345},
      // A port of its own wins, and the variable is not read.
      {"", 5000, "4000", "localhost", 5000},
      {"lab-pc", 5000, unset, "lab-pc", 5000},
      // The variable's text is read as strtol reads it; a text that is no number, and 0,
      // leave the default.
      {"", 0, "  4000", "localhost", 4000},
      {"", 0, "4000abc", "localhost", 4000},
      {"", 0, "+4000", "localhost", 4000},
      {"", 0, "65535", "localhost", 65535},
      {"", 0, "abc", "localhost", 12345},
      {"", 0, "", "localhost", 12345},
      {"", 0, "0", "localhost", 12345},
      {"", 0, "-0", "localhost", 12345},
      // A number beyond the ports is not read where the variable is not.
      {"lab-pc", 0, "70000", "lab-pc", 12345},
      {"", 5000, "70000", "localhost", 5000},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.host + ":" + std::to_string(k.port) + " " + k.variable.value_or("<unset>"));
    Port_Variable variable(k.variable);
    Client::Configuration c;
    c.host = k.host;
    c.port = k.port;
    c.threads = -2;
    c.notifier = [](std::string const&) {};
    const auto used = Remote::lyth::detail::with_defaults(c);
    EXPECT_EQ(used.host, k.used_host);
    EXPECT_EQ(used.port, k.used_port);
    // The rest is copied unchanged; the caller's record is not touched.
    EXPECT_EQ(used.threads, -2);
    EXPECT_TRUE(used.error_callback);
    EXPECT_EQ(c.host, k.host);
    EXPECT_EQ(c.port, k.port);
  }
}

// A number outside the ports is refused, naming the variable and its text, before any
// connection is tried: cut to 16 bits it would name a port nobody named.
TEST(Entry, APortVariableBeyondThePortsIsRefused) {
  for (const std::string text : {"65536", "70000", "-1", " 70000abc", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    Port_Variable variable(text);
    Client::Configuration c;
    c.host = "127.0.0.1";
    const std::string expected = "LYTH_SERVER_PORT \"" + text + "\" names no port: ports run from 0 to 65535.";
    EXPECT_THROW(Remote::lyth::detail::with_defaults(c), std::out_of_range);
    EXPECT_EQ(error_of([&] { Remote::lyth::detail::with_defaults(c); }), expected);
    c.host = "";
    EXPECT_EQ(error_of([&] { Remote::lyth::get_application(c); }), expected);
  }
}

TEST(Entry, TheVariableSetButEmptyIsAnEmptyText) {
  {
    Port_Variable variable("");
    EXPECT_EQ(Remote::lyth::getenv("LYTH_SERVER_PORT"), std::optional<std::string>(""));
  }
  Port_Variable variable(std::nullopt);
  EXPECT_EQ(Remote::lyth::getenv("LYTH_SERVER_PORT"), std::nullopt);
}

TEST(Entry, ConnectsToTheDefaultHostOnThePortOfTheVariable) {
  Raw_Server server;
  Port_Variable variable(std::to_string(server.port()));
  Client::Configuration c;
  c.threads = 1;
  auto lyth = Remote::lyth::get_application(c);
  ASSERT_TRUE(server.accept());
  EXPECT_EQ(lyth->host(), "localhost");
  // No handshake: the first thing on the wire is the first call.
  EXPECT_TRUE(server.quiet(50));
  lyth->set_host("elsewhere");
  EXPECT_EQ(lyth->host(), "elsewhere");
  EXPECT_TRUE(server.quiet(50));
  lyth.reset();
  EXPECT_EQ(server.receive(), R"({"method":"Lyth.delete","params":[0,1]})");
  EXPECT_TRUE(server.closed_by_peer());
}

TEST(Entry, EveryCallIsAConnectionOfItsOwn) {
  Raw_Host a, b;
  auto& client_a = adapter_of(*a.lyth).client;
  EXPECT_NE(client_a, adapter_of(*b.lyth).client);
  auto device = a.proxy<Remote::Device>(4);
  EXPECT_EQ(client_a->proxy_cache.map.size(), 1u);
  EXPECT_TRUE(b.client->proxy_cache.map.empty());
}

TEST(Entry, FailuresToConnectReachTheCaller) {
  const test_support::Refusing_Port refusing;  // on IPv4 and IPv6 alike
  const std::uint16_t port = refusing.port();
  Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = port;
  EXPECT_THROW(Remote::lyth::get_application(c), boost::system::system_error);
  // The text names the host and port that were tried, the defaults applied.
  c.host = "";
  std::string text = error_of([&] { Remote::lyth::get_application(c); });
  EXPECT_EQ(text.rfind("connect: cannot connect to localhost:" + std::to_string(port) + ": ", 0), 0u)
      << text;
  {
    Port_Variable variable(std::to_string(port));
    c.host = "::1";
    c.port = 0;
    text = error_of([&] { Remote::lyth::get_application(c); });
    EXPECT_EQ(text.rfind("connect: cannot connect to [::1]:" + std::to_string(port) + ": ", 0), 0u)
        << text;
  }
  c.host = "127.0.0.1";

  Raw_Server server;
  c.port = server.port();
  c.threads = 0;
  EXPECT_THROW(Remote::lyth::get_application(c), std::invalid_argument);
}

}  // namespace
