// The launcher's states and status, and the test host as a program of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "served.hpp"
#include "support/error_text.hpp"
#include "support/loopback.hpp"
#include "support/program.hpp"
#include "support/test_thread.hpp"

// Takes a launcher through its life inside the test process, then runs the test host as a process
// of its own. In the launcher tests a test_host::Host supplies the application, Raw_Client
// connections send requests to the port the launcher reports, and the status is compared after
// each change of state. In the program tests the host is driven over two channels, requests on a
// socket and text commands through Program, and what is set on one is looked for on the other. The
// order of steps matters, since each starts from the state the one before left.
extern char** environ;

namespace {

using namespace server_test;
using test_support::error_of;
using test_support::eventually;
using Launcher = Remote::Server::Launcher<Remote::Application>;

// Connections are compared in order, so a test with several clients has to sort both lists itself.
struct Expected_Status {
  bool running, created;
  std::vector<std::string> connections;
};

void expect_status(Launcher& launcher, const Expected_Status& expected) {
  const auto status = launcher.status();
  EXPECT_EQ(status.running, expected.running);
  EXPECT_EQ(status.created, expected.created);
  EXPECT_EQ(status.connections, expected.connections);
}

// The local port of a connected socket.
unsigned short local_port(int fd) {
  // The family is known only after the call, so the buffer has room for either address type. It
  // starts zeroed: if getsockname fails, the family is not AF_INET and the port read below is 0.
  sockaddr_storage address{};
  // Holds the buffer's capacity on entry and the address's real size on return.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is stored in network byte order. On a little-endian machine 8080 (0x1F90) would read
  // as 36895 (0x901F) without ntohs.
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
             : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// One launcher passes through every state in turn: empty, created, running, created, running
// again, empty.
TEST(Launcher, StatesAndStatus) {
  test_host::Host host;
  Launcher launcher;
  expect_status(launcher, {false, false, {}});
  launcher.stop();     // nothing to stop
  launcher.destroy();  // nothing to destroy
  expect_status(launcher, {false, false, {}});
  EXPECT_THROW(launcher.start(loopback()), std::logic_error);  // nothing to start

  launcher.create(host.application());
  expect_status(launcher, {false, true, {}});
  EXPECT_TRUE(launcher.listening_endpoints().empty());
  launcher.start(loopback());
  expect_status(launcher, {true, true, {}});
  // Read only after start, because the list of endpoints is empty until then.
  const auto port = launcher.listening_endpoints().at(0).port();
  EXPECT_NE(port, 0);

  Raw_Client one("127.0.0.1", port), two("127.0.0.1", port);
  // Both clients wait for an answer before the status is read. A TCP connect can succeed before
  // the server has accepted the connection, so connecting alone would not prove that it is listed.
  EXPECT_EQ(ask(one, "Lyth.power_up", "[0]"), ok("null"));
  EXPECT_EQ(ask(two, "Lyth.power_up", "[0]"), ok("null"));
  auto status = launcher.status();
  // The test relies on no order of connections. Both lists are sorted as text, where port 10000
  // comes before 9999; that does no harm as both sides use the same order.
  std::sort(status.connections.begin(), status.connections.end());
  // The server names a connection by its peer's address, which is the client's own local port and
  // not the port it connected to.
  std::vector<std::string> expected = {"127.0.0.1:" + std::to_string(local_port(one.fd())),
                                       "127.0.0.1:" + std::to_string(local_port(two.fd()))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(status.connections, expected);

  // A second start is refused, and the server goes on.
  EXPECT_EQ(error_of([&] { launcher.start(loopback()); }), "The server is already running.");
  EXPECT_EQ(ask(one, "Lyth.power_up", "[0]"), ok("null"));

  launcher.stop();
  expect_status(launcher, {false, true, {}});
  EXPECT_TRUE(one.closed_by_peer());
  // A repeated stop changes nothing. The application is kept, which is why the next start needs no
  // create.
  launcher.stop();
  expect_status(launcher, {false, true, {}});
  // Started again.
  launcher.start(loopback());
  Raw_Client three("127.0.0.1", launcher.listening_endpoints().at(0).port());
  EXPECT_EQ(ask(three, "Lyth.power_up", "[0]"), ok("null"));
  // Id 0 reaches the application, while 5 was not handed out on this new connection.
  EXPECT_EQ(ask(three, "Lyth.power_up", "[5]"), unknown_object());

  // Called while running: it ends the connections and drops the application without a stop before
  // it.
  launcher.destroy();
  expect_status(launcher, {false, false, {}});
  EXPECT_TRUE(three.closed_by_peer());
  EXPECT_EQ(launcher.application, nullptr);
  // The host's own reference alone.
  const std::weak_ptr<Remote::Application> application = host.application();
  // The weak pointer adds nothing to the count, and the shared pointer it was made from has gone
  // by now. A count of 2 would mean that something of the destroyed server still held the
  // application.
  EXPECT_EQ(application.use_count(), 1);
  EXPECT_THROW(launcher.start(loopback()), std::logic_error);
}

TEST(Launcher, CreateReplacesARunningServer) {
  test_host::Host host, other;
  Launcher launcher;
  launcher.create(host.application());
  launcher.start(loopback());
  Raw_Client client("127.0.0.1", launcher.listening_endpoints().at(0).port());
  EXPECT_EQ(ask(client, "Lyth.power_up", "[0]"), ok("null"));
  // Replacing the application closes the old server's connections and leaves the launcher created
  // but not running, so the new one needs its own start.
  launcher.create(other.application());
  expect_status(launcher, {false, true, {}});
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(launcher.application, other.application());
  // An empty application is refused and changes nothing.
  EXPECT_THROW(launcher.create(nullptr), std::invalid_argument);
  EXPECT_EQ(launcher.application, other.application());
  expect_status(launcher, {false, true, {}});
}

TEST(Launcher, StartFailuresLeaveItCreated) {
  test_host::Host host;
  Launcher launcher;
  launcher.create(host.application());
  auto c = loopback();
  // The highest port is 65535. Cut to 16 bits, 70000 would become 4464, so the start has to fail
  // rather than listen there.
  c.endpoints = {{"127.0.0.1", 70000}};
  EXPECT_THROW(launcher.start(c), std::bad_cast);
  expect_status(launcher, {false, true, {}});
  // The bad port is still in c, yet the next start throws invalid_argument and not bad_cast: the
  // thread count is checked before the port.
  c.threads = 0;
  EXPECT_THROW(launcher.start(c), std::invalid_argument);
  // A fresh configuration is enough to recover, with no second create.
  launcher.start(loopback());
  expect_status(launcher, {true, true, {}});
}

// The default endpoint takes IPv4 clients on the IPv6 any-address: they are listed in the
// IPv4-mapped form.
TEST(Launcher, IPv4ClientsOfTheDualStackEndpoint) {
  test_host::Host host;
  Launcher launcher;
  launcher.create(host.application());
  Remote::Server::Configuration c;
  // Port 0 lets the system choose a free port, which is then read back from the listening
  // endpoints.
  c.port = 0;
  launcher.start(c);
  Raw_Client client("127.0.0.1", launcher.listening_endpoints().at(0).port());
  EXPECT_EQ(ask(client, "Lyth.power_up", "[0]"), ok("null"));
  expect_status(launcher, {true, true, {"::ffff:127.0.0.1:" + std::to_string(local_port(client.fd()))}});
}

// ---- lyth_test_host ---------------------------------------------------------------------

using test_support::Program;

TEST(Test_Host_Program, TwoProcesses) {
  // The last argument scripts a method's result as KEY=JSON before any command is sent; the script
  // command below does the same while the host runs.
  Program host({LYTH_TEST_HOST_PROGRAM, "0", "--timeout", "2000", "Lyth.version=\"4.5\""});
  Raw_Client client("127.0.0.1", host.port());
  EXPECT_EQ(ask(client, "Lyth.version", "[0]"), ok("\"4.5\""));
  EXPECT_EQ(host.command("script Lyth.device_names [\"a\"]"), R"({"result":null})");
  EXPECT_EQ(ask(client, "Lyth.device_names", "[0]"), ok(R"(["a"])"));
  // The client picks the number 33. It comes back as the argument in the journal and as the slot
  // in the list of connected callbacks.
  EXPECT_EQ(ask(client, "Lyth.connect_query_cb", "[0,33]"), ok("true"));
  // Calls are listed in the order they arrived, without the leading object id: params [0,33] are
  // recorded as args [33]. Control commands leave no entry.
  EXPECT_EQ(host.command("journal"),
            R"({"result":[{"args":[],"method":"version","object":"Lyth"},)"
            R"({"args":[],"method":"device_names","object":"Lyth"},)"
            R"({"args":[33],"method":"connect_query_cb","object":"Lyth"}]})");
  EXPECT_EQ(host.command("connected query_cb"), R"({"result":[{"args":[],"object":"Lyth","slot":33}]})");
  EXPECT_EQ(host.command("status"), R"({"result":{"connections":["127.0.0.1:)" +
                                        std::to_string(local_port(client.fd())) +
                                        R"("],"created":true,"running":true}})");
  // An empty line asks nothing, and is answered so: one answer for every line.
  EXPECT_EQ(host.command(""), R"({"result":null})");
  EXPECT_EQ(host.command("  "), R"({"result":null})");
  EXPECT_EQ(host.command("clear"), R"({"result":null})");
  EXPECT_EQ(host.command("quit"), R"({"result":null})");
  // The quit command is answered first and the process ends after it; the client then sees its
  // connection closed.
  EXPECT_EQ(host.exit_status(), 0);
  EXPECT_TRUE(client.closed_by_peer());
}

// A name the host does not know is refused with the names it knows, not taken as if it
// worked, and a command without what it needs with its usage; the names it knows still
// work.
TEST(Test_Host_Program, UnknownNamesAreRefusedWithWhatItKnows) {
  // The pending label f gives the refusals of resolve and reject a label to list, and is settled
  // at the end to show that it survived them.
  Program host({LYTH_TEST_HOST_PROGRAM, "0", "Lyth.start={\"pending\":\"f\"}"});
  host.port();
  const struct {
    const char* command;
    std::string begins;    // the error's text begins so
    const char* contains;  // and names this among what the host knows
  } cases[] = {
      {"script Lyth.nonsense 1", "Lyth has no method nonsense; its methods: ", "measurement_names"},
      {"fail Device.nonsense why", "Device has no method nonsense; its methods: ", "driver_name"},
      {"unscript Nosuch.version",
       "No class of the test host in \"Nosuch.version\" (KEY is Wire.method); the classes: ", "Device"},
      {"script version 1", "No class of the test host in \"version\"", "Lyth"},
      {"resolve nosuch 1", R"(No future is scripted {"pending": "nosuch"}; the pending labels: f.)", ""},
      {"reject nosuch why", R"(No future is scripted {"pending": "nosuch"}; the pending labels: f.)", ""},
      {"fire nothing_cb", "No signal nothing_cb; the signals: ", "measurement_cb"},
      {"connected nothing_cb", "No signal nothing_cb; the signals: ", "query_cb"},
      {"stack s 99 4 4", "No stack type 99; the types: 1 (uint8), 2 (int8), 4 (uint16), ", "(double)"},
      {"stack s uint16 4 4", "No stack type uint16; the types: 1 (uint8), ", ""},
      {"stack s 4", "usage: stack LABEL TYPE S0 [S1 ...]", ""},
      // the program's own commands are listed beside those of the host
      {"what", "Unknown command: what; the commands: script, fail, unscript, ", ", stack, "},
      {"Script Lyth.version 1", "Unknown command: Script; the commands: ", ", repeat, quit."},
      {"script Lyth.version", "usage: script KEY JSON", ""},
      {"script", "usage: script KEY JSON", ""},
      {"resolve f", "usage: resolve LABEL JSON", ""},
      {"fire", "usage: fire SIGNAL [JSON-LIST]", ""},
      {"release", "usage: release NAME", ""},
      {"stack", "usage: stack LABEL TYPE S0 [S1 ...]", ""},
      {"record", "usage: record on|off", ""},
      {"record maybe", "usage: record on|off", ""},
      {"spawn", "usage: spawn COMMAND", ""},
      {"repeat", "usage: repeat N COMMAND", ""},
      // a size that the stack cannot have is named, with the limit
      {"stack s 4 -1 3", "The size -1 is not a whole number from 1. ",
       "A test stack has 1 to 4 GiB of samples."},
      {"stack s 4 3 0", "The size 0 is not a whole number from 1. ", "4 GiB"},
      {"stack s 4 3 x", "The size x is not a whole number from 1. ", "4 GiB"},
      {"stack s 4 70000 70000", "The sizes 70000 70000 of uint16 samples make more than 4 GiB. ",
       "A test stack has 1 to 4 GiB of samples."},
      {"stack s 1 2 99999999999999999999", "The sizes 2 99999999999999999999 of uint8 samples ",
       "4 GiB"},
  };
  // All cases go to the same process, so each refusal must also leave it able to answer the next
  // command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = JSON::parse(host.command(c.command)).get<JSON::Object>();
    // Fatal, because reading the error text below would throw if the answer had none.
    ASSERT_TRUE(answer.contains("error")) << JSON::dump(JSON::Value(answer));
    const auto& text = answer.at("error").get<std::string>();
    // With position 0, rfind can match only at the very start of the text.
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << text;
    // An empty string is found in any text, so cases that leave this blank check the beginning
    // alone.
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
  }
  EXPECT_EQ(host.command("script Lyth.measurement_names [\"a\"]"), R"({"result":null})");
  // No client has connected a callback, so firing is no error and gives an empty list of results.
  EXPECT_EQ(host.command("fire measurement_cb"), R"({"result":[]})");
  // Works although no client has called Lyth.start: the label exists from the moment it is
  // scripted.
  EXPECT_EQ(host.command("resolve f 1"), R"({"result":null})");
  EXPECT_EQ(JSON::parse(host.command("stack s 4 4 4")).get<JSON::Object>().count("result"), 1u);
  EXPECT_EQ(host.command("quit"), R"({"result":null})");
  EXPECT_EQ(host.exit_status(), 0);
}

// Callbacks fired through the control channel reach the client in the other process; the
// host's futures are settled there too.
TEST(Test_Host_Program, FireAndResolve) {
  Program host({LYTH_TEST_HOST_PROGRAM, "0", "Lyth.start={\"pending\":\"f\"}"});
  Raw_Client client("127.0.0.1", host.port());
  // The client's number 44 returns below as the first element of the call's params, ahead of the
  // fired arguments.
  EXPECT_EQ(ask(client, "Lyth.connect_trevix", "[0,1,44]"), ok("true"));
  const std::string future = id_of(client, "Lyth.start", "[0,0]");
  // Asked while f is still pending; the resolve that follows supplies the value that Future.get
  // returns.
  EXPECT_EQ(ask(client, "Future.wait_for", "[" + future + ",0]"), ok("0"));
  EXPECT_EQ(host.command("resolve f {\"done\":true}"), R"({"result":null})");
  EXPECT_EQ(ask(client, "Future.get", "[" + future + "]"), ok(R"({"done":true})"));

  // The program answers the command once the client has answered the callback.
  std::string sent;
  // Needs a thread of its own: the command returns only after the client has answered, and this
  // thread plays the client. Called directly, it would wait for a reply that the lines below have
  // yet to send.
  test_support::Thread commander([&] { sent = host.command("fire trevix [\"in\"]"); });
  EXPECT_EQ(client.receive(), R"({"id":0,"method":"call","params":[44,"in"]})");
  // The reply repeats id 0 from the call, which ties it to that call.
  client.send(R"({"id":0,"result":"out"})");
  // Joined before sent is read, since the other thread writes it.
  commander.join();
  EXPECT_EQ(sent, R"({"result":[{"result":"out"}]})");
  EXPECT_EQ(host.command("quit"), R"({"result":null})");
  EXPECT_EQ(host.exit_status(), 0);
}

}  // namespace
