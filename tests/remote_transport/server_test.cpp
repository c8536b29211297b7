#include "remote_transport/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "raw_server.hpp"
#include "stray_messages.hpp"
#include "remote_transport/network.hpp"
#include "support/error_text.hpp"
#include "support/forked.hpp"
#include "support/started_program.hpp"
#include "support/test_thread.hpp"
#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace transport_test;
using test_support::error_of;
using test_support::eventually;

// A started test server.
struct Served {
  explicit Served(const Remote::Server::Configuration& c = loopback_configuration()) {
    server.start(c);
  }
  struct Idle {};
  explicit Served(Idle) {}  // for a start of the test's own
  Raw_Client client() { return Raw_Client("127.0.0.1", server.port()); }
  Test_Instance server;
};

std::string ask(Raw_Stream& client, std::string_view request) {
  client.send(request);
  return client.receive();
}

constexpr const char* echo_request = R"({"id":1,"method":"Test.echo","params":[0]})";
constexpr const char* echo_reply = R"({"id":1,"result":[0]})";

// The request text `id` replaced by the number.
std::string with_id(std::string text, unsigned long id) {
  for (auto at = text.find("ID"); at != std::string::npos; at = text.find("ID"))
    text.replace(at, 2, std::to_string(id));
  return text;
}

// ---- configuration and listening ------------------------------------------------------

TEST(Server_Configuration, Defaults) {
  const Remote::Server::Configuration c;
  EXPECT_EQ(c.port, 12345);
  EXPECT_FALSE(c.all_interfaces);
  EXPECT_EQ(c.timeout, 60000);
  EXPECT_EQ(c.threads, 4u);
  EXPECT_TRUE(c.endpoints.empty());
  EXPECT_FALSE(c.logger);
  EXPECT_EQ(Remote::Server::Configuration::Endpoint().port, -1);
  EXPECT_EQ(c.message_memory_budget, std::size_t(1) << 30);
  EXPECT_EQ(c.send_memory_budget, std::size_t(256) << 20);
  EXPECT_EQ(c.max_connections, 4096u);
  EXPECT_EQ(c.max_lingering, 64u);
}

TEST(Server, DefaultListenerTakesIPv4AndIPv6Clients) {
  Remote::Server::Configuration c;
  c.port = 0;  // the system chooses; the bound endpoint tells which
  Served s(c);
  const auto endpoints = s.server.listening_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].address(), boost::asio::ip::address_v6::any());
  EXPECT_NE(endpoints[0].port(), 0);

  Raw_Client v4("127.0.0.1", s.server.port());
  EXPECT_EQ(ask(v4, echo_request), echo_reply);
  std::size_t clients = 1;
  if (Raw_Server(true).listening()) {  // IPv6 loopback here
    Raw_Client v6("::1", s.server.port());
    EXPECT_EQ(ask(v6, echo_request), echo_reply);
    ++clients;
    EXPECT_EQ(s.server.connections().size(), clients);
  }
  EXPECT_TRUE(s.server.is_running());
}

TEST(Server, ListensOnEveryInterfaceAddressOnce) {
  auto c = loopback_configuration();
  c.all_interfaces = true;
  c.port = 0;
  Served s(c);
  auto unique = Remote::interfaces(Remote::InterfaceTypes::all);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  const auto endpoints = s.server.listening_endpoints();
  EXPECT_EQ(endpoints.size(), unique.size());
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.address().to_string());
    EXPECT_EQ(std::count_if(endpoints.begin(), endpoints.end(),
                            [&](const auto& e) { return e.address() == endpoint.address(); }),
              1);
    if (endpoint.address() == boost::asio::ip::make_address("127.0.0.1")) {
      Raw_Client client("127.0.0.1", endpoint.port());
      EXPECT_EQ(ask(client, echo_request), echo_reply);
    }
  }
}

TEST(Server, StartStopStartOnTheSamePort) {
  Test_Instance server;
  auto c = loopback_configuration(2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 0)
      start_on_a_spare_port(server, c);
    else
      restart_on_its_port(server, c);
    EXPECT_EQ(server.port(), c.endpoints[0].port);
    EXPECT_TRUE(server.is_running());
    Raw_Client client("127.0.0.1", server.port());
    EXPECT_EQ(ask(client, echo_request), echo_reply);
    EXPECT_EQ(server.connections().size(), 1u);
    server.stop();
    EXPECT_FALSE(server.is_running());
    EXPECT_TRUE(server.connections().empty());
    EXPECT_TRUE(server.listening_endpoints().empty());
    EXPECT_TRUE(client.closed_by_peer());
  }
  server.stop();  // stopping a stopped server does nothing
}

// The tag that the logger of a configuration of the test below wrote last on this thread.
thread_local std::int64_t logger_tag = -1;

// Another thread reads the configuration without pause while the server starts and stops,
// each start with a configuration of its own (its time-out, its connection limit and the tag
// its logger writes all say which): every copy it gets is one whole configuration that a
// start was given, or the default one before the first start, never one that a start is
// replacing.
TEST(Server, TheConfigurationIsReadWhileTheServerStartsAndStops) {
  Test_Instance server;
  const auto configuration_of = [](std::int64_t tag) {
    auto c = loopback_configuration(1);
    c.timeout = tag;
    c.max_connections = static_cast<std::size_t>(tag);
    c.logger = [tag = std::make_shared<const std::int64_t>(tag)](Remote::Server::Connection*,
                                                                 JSON::Value, bool) {
      logger_tag = *tag;
    };
    return c;
  };
  constexpr std::int64_t first_tag = 1000, starts = 40;
  std::atomic<bool> reading{true};
  std::atomic<long> reads{0};
  std::string faults;  // the reader's
  test_support::Gate read_once;
  test_support::Thread reader([&] {
    const Remote::Server::Configuration unstarted;
    do {
      const Remote::Server::Configuration seen = server.configuration();
      ++reads;
      read_once.open();
      if (!seen.logger) {
        if (seen.timeout != unstarted.timeout || seen.max_connections != unstarted.max_connections ||
            !seen.endpoints.empty())
          faults += fmt::format("an unstarted configuration with time-out {} and limit {}\n",
                                seen.timeout, seen.max_connections);
        continue;
      }
      seen.logger(nullptr, JSON::Value(), true);
      if (seen.timeout < first_tag || seen.timeout >= first_tag + starts ||
          static_cast<std::int64_t>(seen.max_connections) != seen.timeout ||
          logger_tag != seen.timeout || seen.endpoints.size() != 1 ||
          seen.endpoints[0].address != "127.0.0.1")
        faults += fmt::format("a configuration with time-out {}, limit {} and tag {}\n",
                              seen.timeout, seen.max_connections, logger_tag);
    } while (reading && faults.size() < 1000);
  });
  ASSERT_TRUE(read_once.opens());
  for (std::int64_t tag = first_tag; tag < first_tag + starts; ++tag) {
    server.start(configuration_of(tag));
    EXPECT_EQ(server.configuration().timeout, tag);
    server.stop();
    EXPECT_EQ(server.configuration().timeout, tag);  // the stop leaves it
  }
  reading = false;
  reader.join();
  EXPECT_EQ(faults, "");
  EXPECT_GT(reads.load(), 0);
}

// The descriptor of this process's socket that listens on `port`, or -1.
int listening_socket(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in address{};
    socklen_t address_len = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port)
      return fd;
  }
  return -1;
}

// Starts that fail leave no socket of theirs listening. (The port is one that nothing
// binds unless asked to by its number; were another program to take it all the same, the
// starts fail as they should, and what is looked at afterwards is this process's sockets.)
TEST(Server, RefusedAndFailingStarts) {
  const auto free_port = test_support::spare_port();
  auto with = [&](std::vector<Remote::Server::Configuration::Endpoint> endpoints) {
    auto c = loopback_configuration();
    c.endpoints = std::move(endpoints);
    return c;
  };
  auto zero_threads = loopback_configuration();
  zero_threads.threads = 0;
  const struct {
    const char* name;
    Remote::Server::Configuration configuration;
    std::function<void(const std::exception&)> check;
  } cases[] = {
      {"no thread", zero_threads,
       [](const std::exception& e) { EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr); }},
      {"port above 65535", with({{"127.0.0.1", free_port}, {"127.0.0.1", 70000}}),
       [](const std::exception& e) { EXPECT_NE(dynamic_cast<const std::bad_cast*>(&e), nullptr); }},
      {"host name", with({{"127.0.0.1", free_port}, {"localhost", 0}}),
       [](const std::exception& e) {
         EXPECT_NE(dynamic_cast<const boost::system::system_error*>(&e), nullptr);
       }},
      {"same endpoint twice", with({{"127.0.0.1", free_port}, {"127.0.0.1", free_port}}),
       [&](const std::exception& e) {
         // The step first, then the address that is taken.
         EXPECT_EQ(std::string(e.what()).rfind(fmt::format("bind to 127.0.0.1:{}: ", free_port), 0), 0u)
             << e.what();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Test_Instance server;
    try {
      server.start(k.configuration);
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      k.check(e);
    }
    EXPECT_FALSE(server.is_running());
    EXPECT_EQ(listening_socket(free_port), -1);
  }

  // A running server refuses a second start and keeps serving.
  Served s;
  EXPECT_EQ(error_of([&] { s.server.start(loopback_configuration()); }),
            "The server is already running.");
  auto client = s.client();
  EXPECT_EQ(ask(client, echo_request), echo_reply);
  EXPECT_EQ(s.server.listening_endpoints().size(), 1u);
}

// A program that the server's process starts while it serves (by posix_spawn, or by
// std::system, whose shell runs no fork handlers) holds none of the server's sockets: once
// the server stops, its port binds again at once while the program runs on, and a client
// that connects then is served. A copy of the listening socket in the program would keep
// the port bound, and take the next clients into a backlog that nobody accepts.
TEST(Server, AProgramStartedWhileItServesHoldsNoneOfItsSockets) {
  for (const auto how : {test_support::Started_By::posix_spawn, test_support::Started_By::system}) {
    SCOPED_TRACE(test_support::name_of(how));
    Test_Instance server;
    auto c = loopback_configuration(2);
    start_on_a_spare_port(server, c);
    Raw_Client client("127.0.0.1", server.port());
    ASSERT_EQ(ask(client, echo_request), echo_reply);
    const auto connection = server.connection(0);
    ASSERT_TRUE(connection);
    const std::vector<ino_t> sockets{test_support::socket_inode(listening_socket(server.port())),
                                     test_support::socket_inode(connection->native_socket())};
    ASSERT_NE(sockets[0], 0u);
    ASSERT_NE(sockets[1], 0u);
    const test_support::Started_Program program(how);
    ASSERT_GT(program.pid(), 0);
    EXPECT_EQ(test_support::sockets_held(program.pid(), sockets), "");
    server.stop();
    EXPECT_TRUE(client.closed_by_peer());
    try {
      restart_on_its_port(server, c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no new start on its port: " << e.what();
      continue;
    }
    Raw_Client next("127.0.0.1", server.port());
    EXPECT_EQ(ask(next, echo_request), echo_reply);
    EXPECT_TRUE(program.runs());
  }
}

// A child made by fork at any moment of a server's work (as it listens, accepts a client,
// hands it to its connection, refuses one beyond its limit, lingers on a close after
// malformed text, or closes) holds none of the server's sockets: it either never had one
// or closed its copy as it was made. Clients come and go on threads of the test's while
// the test thread forks children, each of which looks at its descriptors and ends.
TEST(Server, AChildMadeWhileClientsComeAndGoHoldsNoneOfItsSockets) {
  auto c = loopback_configuration(2);
  c.max_connections = 2;  // the third client at once is refused
  Served s(c);
  const std::uint16_t port = s.server.port();
  std::atomic<bool> making{true};
  std::atomic<unsigned long> made{0};
  std::vector<test_support::Thread> makers;
  for (const char* request : {echo_request, echo_request, "{]"}) {
    makers.emplace_back([&, request] {
      while (making) {
        Raw_Client client("127.0.0.1", port);
        if (!client.connected()) continue;
        client.send(request);
        client.receive();
        ++made;
      }
    });
  }
  // Enough for each step of the server's to be caught many times over: where a child could
  // keep a socket, every one kept the listening one.
  constexpr int children = 400;
  int kept = 0;
  std::string ends;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(test_support::holds_socket_of(port, test_support::Port_Of::local) ? 1 : 0);
    if (pid < 0) {
      ends = "no child";
      break;
    }
    const std::string end = test_support::end_of(pid);
    if (end == "exit 1")
      ++kept;
    else if (end != "exit 0")
      ends = end;
  }
  making = false;
  for (auto& maker : makers) maker.join();
  EXPECT_EQ(ends, "");
  EXPECT_GT(made.load(), 0u);
  EXPECT_EQ(kept, 0) << "of " << children << " children, made while " << made.load()
                     << " clients came and went";
}

TEST(Server, StopOnItsOwnIOThreadIsRefused) {
  Served s;
  auto client = s.client();
  EXPECT_EQ(
      ask(client, R"({"id":1,"method":"Test.stop","params":[]})"),
      R"({"error":{"code":-32603,"message":"Internal error: A server cannot be stopped on one of its own I/O threads."},"id":1})");
  EXPECT_EQ(ask(client, echo_request), echo_reply);
}

// ---- dispatch ---------------------------------------------------------------------------

TEST(Server, RequestsAreAnsweredOnceWithTheirId) {
  Served s;
  auto client = s.client();
  const std::string path_error =
      error_of([] { JSON::Value(JSON::Array{0}).get<int>("missing"); });
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"id":7,"method":"Test.echo","params":[0,"a"]})", R"({"id":7,"result":[0,"a"]})"},
      {R"({"id":"a","method":"Test.echo","params":[0]})", R"({"id":"a","result":[0]})"},
      {R"({"id":[1.5],"method":"Test.echo","params":{"k":null}})",
       R"({"id":[1.5],"result":{"k":null}})"},
      {R"({"id":2,"method":"Test.echo"})",
       R"({"error":{"code":-32600,"message":"Invalid request: {\"id\":2,\"method\":\"Test.echo\"}"},"id":2})"},
      {R"({"id":3,"method":"Test","params":[]})",
       R"({"error":{"code":-32601,"message":"Method not found: Test.Test"},"id":3})"},
      {R"({"id":3,"method":"Test.","params":[]})",
       R"({"error":{"code":-32601,"message":"Method not found: Test."},"id":3})"},
      {R"({"id":3,"method":"Test.none","params":[]})",
       R"({"error":{"code":-32601,"message":"Method not found: Test.none"},"id":3})"},
      {R"({"id":4,"method":"Nobody.echo.x","params":[]})",
       R"({"error":{"code":-32601,"message":"Method not found: Nobody.echo.x"},"id":4})"},
      // Bytes that are no UTF-8 are quoted escaped: the reply stays UTF-8.
      {R"({"id":4,"method":"Nobody.)" "\xFF\xFE" R"(","params":[0]})",
       R"({"error":{"code":-32601,"message":"Method not found: Nobody.\\xFF\\xFE"},"id":4})"},
      {R"({"id":4,"method":"Test.)" "\xFF" R"(","params":[0]})",
       R"({"error":{"code":-32601,"message":"Method not found: Test.\\xFF"},"id":4})"},
      // Overloads in registration order; the kind of the arguments decides.
      {R"({"id":5,"method":"Test.add","params":[1,2.0]})", R"({"id":5,"result":3})"},
      {R"({"id":5,"method":"Test.add","params":["a","b"]})", R"({"id":5,"result":"ab"})"},
      {R"({"id":5,"method":"Test.add","params":[true,1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: [true,1]"},"id":5})"},
      {R"({"id":5,"method":"Test.add","params":{"x":1}})",
       R"({"error":{"code":-32602,"message":"Invalid params: {\"x\":1}"},"id":5})"},
      // What a method throws is its own error.
      {R"({"id":6,"method":"Test.fail","params":[]})",
       R"({"error":{"code":-32603,"message":"Internal error: failed"},"id":6})"},
      {R"({"id":6,"method":"Test.throw_int","params":[]})",
       R"({"error":{"code":-32603,"message":"Internal error: unknown exception"},"id":6})"},
      {R"({"id":6,"method":"Test.path","params":[0]})",
       R"({"error":{"code":-32603,"message":"Internal error: )" + path_error + R"("},"id":6})"},
      // Registered directly: a bad variant access tries the next function.
      {R"({"id":8,"method":"Test.direct","params":[]})", R"({"id":8,"result":"second"})"},
      {R"({"id":8,"method":"Test.direct","params":0})",
       R"({"error":{"code":-32602,"message":"Invalid params: 0"},"id":8})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    client.send_bytewise(k.request);
    EXPECT_EQ(client.receive(), k.reply);
  }
  EXPECT_EQ(Test_Instance::adapter_of(*s.server.connection(0))->later_overload_runs, 0);

  // Notifications, replies to nothing and values between messages get no answer: the next
  // text on the stream is the marker's reply. All of it arrives in one piece.
  client.send(R"({"method":"Test.echo","params":[1]} {"method":"Test.fail","params":[]})"
              R"({"method":"Nobody.x","params":[]} {"method":"Test.echo"} 17 [1] "x" {})"
              R"({"id":5,"result":1} {"id":-1,"result":1} {"id":"0","error":1})"
              R"({"id":9,"method":"Test.echo","params":["marker"]})");
  EXPECT_EQ(client.receive(), R"({"id":9,"result":["marker"]})");
}

// A message that is neither a request nor a reply to one of the server's callback requests
// is answered when its sender may wait for an answer (table in stray_messages.hpp).
TEST(Server, MessagesThatAreNeitherRequestsNorRepliesAreAnsweredUnlessTheyAreReplies) {
  Served s;
  auto client = s.client();
  for (const auto& k : stray_messages) {
    SCOPED_TRACE(k.message);
    client.send(std::string(k.message) + echo_request);
    if (k.reply) {
      EXPECT_EQ(client.receive(), k.reply);
    }
    EXPECT_EQ(client.receive(), echo_reply);
  }
}

// ---- callbacks to the client ------------------------------------------------------------

// The client's side of callback requests, played on a thread of its own while the test
// thread waits in process_call.
class Answering {
 public:
  // Receives the next request and answers it with `answer` ("ID": the request's id), or
  // closes the connection for an empty answer.
  Answering(Raw_Client& client, std::string answer)
      : thread_([&client, answer = std::move(answer), this] {
          request_ = client.receive();
          const auto id = JSON::parse(request_).get<unsigned long>("id");
          if (answer.empty())
            client.close_connection();
          else
            client.send(with_id(answer, id));
        }) {}
  ~Answering() {
    if (thread_.joinable()) thread_.join();
  }
  std::string request() {
    thread_.join();
    return request_;
  }

 private:
  std::string request_;
  test_support::Thread thread_;
};

Remote::Server::Configuration waiting_configuration(std::int64_t timeout) {
  auto c = loopback_configuration();
  c.timeout = timeout;
  return c;
}

TEST(Server, CallbackRequestsAndTheirAnswers) {
  Served s(waiting_configuration(test_support::peer_wait_ms));
  auto client = s.client();
  auto connection = s.server.connection(0);
  ASSERT_TRUE(connection);
  auto adapter = Test_Instance::adapter_of(*connection);

  const struct {
    const char* answer;
    const char* result;   // JSON text of the result, or
    const char* failure;  // the failure text
    std::vector<unsigned long> deleted;
  } cases[] = {
      {R"({"deletions":[["Test",42]],"id":ID,"result":3})", "3", nullptr, {42}},
      {R"({"id":ID.0,"result":null})", "null", nullptr, {}},
      {R"({"deletions":"none","id":ID,"result":[1]})", "[1]", nullptr, {}},
      {R"({"error":{"code":-32603,"message":"Internal error: Slot vanished"},"id":ID})", nullptr,
       "Internal error: Slot vanished", {}},
      // Deletions of a failed answer are applied before the failure is thrown.
      {R"({"deletions":[["Test",43]],"error":{"message":"x"},"id":ID})", nullptr, "x", {43}},
      {R"({"id":ID})", nullptr, R"(Invalid response: {"id":ID})", {}},
      {R"({"error":"boom","id":ID})", nullptr, R"(Invalid error in response: "boom")", {}},
      {R"({"error":{"message":1},"id":ID,"result":1})", nullptr,
       R"(Invalid response: {"error":{"message":1},"id":ID,"result":1})", {}},
  };
  unsigned long id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    Answering answering(client, k.answer);
    if (k.result) {
      EXPECT_EQ(connection->process_call(JSON::Array{5, "x"}, false), JSON::parse(k.result));
      // The deletions wait for the caller, who has used the result first.
      EXPECT_TRUE(adapter->deleted_ids().empty());
      connection->handle_deletions();
    } else {
      EXPECT_EQ(error_of([&] { connection->process_call(JSON::Array{5, "x"}, false); }),
                with_id(k.failure, id));
    }
    EXPECT_EQ(answering.request(), with_id(R"({"id":ID,"method":"call","params":[5,"x"]})", id));
    EXPECT_EQ(adapter->deleted_ids(), k.deleted);
    adapter->deleted.clear();
    ++id;
  }

  // A notification waits for nothing.
  EXPECT_EQ(connection->process_call(JSON::Array{5}, true), JSON::Value());
  EXPECT_EQ(client.receive(), R"({"method":"call","params":[5]})");
}

TEST(Server, DeletionListsAreAppliedOnce) {
  Served s(waiting_configuration(test_support::peer_wait_ms));
  auto client = s.client();
  auto connection = s.server.connection(0);
  auto adapter = Test_Instance::adapter_of(*connection);
  auto answer_with = [&](const std::string& deletions) {
    Answering answering(client, R"({"deletions":)" + deletions + R"(,"id":ID,"result":0})");
    connection->process_call(JSON::Array{1}, false);
  };

  // A deletion whose object calls back into handle_deletions finds the list taken already.
  adapter->on_delete = [&](unsigned long id) {
    if (id == 1) connection->handle_deletions();
  };
  answer_with(R"([["Test",1],["Nobody",2],["Test",3.0]])");
  connection->handle_deletions();
  connection->handle_deletions();
  EXPECT_EQ(adapter->deleted_ids(), (std::vector<unsigned long>{1, 3}));
  adapter->deleted.clear();

  const char* malformed[] = {R"([["Test",4],["Test",-1],["Test",5]])",
                             R"([["Test",4],["Test",1.5],["Test",5]])",
                             R"([["Test",4],["Test"],["Test",5]])",
                             R"([["Test",4],[7,5],["Test",5]])",
                             R"([["Test",4],"Test",["Test",5]])"};
  for (const char* list : malformed) {
    SCOPED_TRACE(list);
    answer_with(list);
    EXPECT_THROW(connection->handle_deletions(), std::bad_variant_access);
    connection->handle_deletions();  // what followed the bad entry is dropped
    EXPECT_EQ(adapter->deleted_ids(), std::vector<unsigned long>{4});
    adapter->deleted.clear();
  }
}

// A callback whose answer does not come within the call time limit (a short one here)
// fails; its late answer is dropped, and the connection goes on. The calls after it must
// be answered, however slowly the client's thread runs: they are the same request with a
// limit that a busy machine meets.
TEST(Server, CallbackTimeOutAndClose) {
  Served s(waiting_configuration(100));
  auto client = s.client();
  auto connection = s.server.connection(0);
  const std::chrono::milliseconds in_time(test_support::peer_wait_ms);
  const auto result_of = [](const JSON::Value& reply) {
    return std::get<JSON::Object>(reply).at("result");
  };
  {
    std::promise<void> gave_up;
    test_support::Thread late([&] {
      client.receive();
      gave_up.get_future().wait();
      client.send(R"({"id":0,"result":"late"})");
      client.send(with_id(R"({"id":ID,"result":"next"})",
                          JSON::parse(client.receive()).get<unsigned long>("id")));
    });
    EXPECT_EQ(error_of([&] { connection->process_call(JSON::Array{1}, false); }),
              "Timed out waiting for response.");
    gave_up.set_value();
    EXPECT_EQ(result_of(connection->request("call", JSON::Array{1}, in_time)), JSON::Value("next"));
    late.join();
  }
  {
    Answering closing(client, "");
    EXPECT_EQ(expired_text([&] { connection->request("call", JSON::Array{1}, in_time); }),
              "End of file");
  }
  EXPECT_EQ(error_of([&] { connection->process_call(JSON::Array{1}, false); }),
            "Connection closed.");
}

// A connection that holds the most waits it may reads no further requests, but it still
// reads the answer to a callback that the host sends its client meanwhile (the host's
// future may need that answer to end the waits). Afterwards the connection is held again:
// a further wait is read only once one ends.
TEST(Server, AnswersAreReadWhileWaitsHoldReading) {
  for (const std::size_t limit : {std::size_t(1), Remote::Limits().max_waiting_requests}) {
    SCOPED_TRACE(limit);
    auto c = waiting_configuration(test_support::peer_wait_ms);
    c.limits.max_waiting_requests = limit;
    Served s(c);
    auto client = s.client();
    auto connection = s.server.connection(0);
    ASSERT_TRUE(connection);
    std::string waits;
    for (std::size_t i = 0; i < limit; ++i)
      waits += fmt::format(R"({{"id":{},"method":"Test.wait","params":[3600000,0]}})", i);
    client.send(waits);
    ASSERT_TRUE(test_support::eventually([&] { return s.server.waits.now == long(limit); }));

    Answering answering(client, R"({"id":ID,"result":"answered"})");
    EXPECT_EQ(connection->process_call(JSON::Array{1}, false), JSON::Value("answered"));
    EXPECT_EQ(s.server.waits.now, long(limit));
  }
}

// The waits of the connection at their limit of `limit`, each latched until the test opens the
// latch, and a request read behind them held: what the tests of requests held at the limit
// start from.
void hold_at_the_waits_limit(Raw_Client& client, Test_Connection& connection, int limit) {
  std::string latched;
  for (int i = 0; i < limit; ++i)
    latched += fmt::format(R"({{"id":{},"method":"Test.latched","params":[{}]}})", i, i);
  client.send(latched);
  ASSERT_TRUE(test_support::eventually([&] { return connection.holds_requests(); }));
}

// Waits that end at once, with the ids from `first` to before `end`, each answered with its id.
std::string ended_waits(int first, int end) {
  std::string requests;
  for (int i = first; i < end; ++i)
    requests += fmt::format(R"({{"id":{},"method":"Test.wait","params":[0,{}]}})", i, i);
  return requests;
}

// The client receives `count` replies, one to each id below `count`, each with its id.
void expect_each_answered_once(Raw_Client& client, int count) {
  std::vector<bool> answered(count, false);
  for (int i = 0; i < count; ++i) {
    const auto reply = client.receive();
    if (reply.empty()) {
      ADD_FAILURE() << i << " replies";
      return;
    }
    const auto message = JSON::parse(reply);
    const auto id = message.get<int>("id");
    EXPECT_TRUE(id >= 0 && id < count && !answered[id] && message.get<int>("result") == id)
        << reply;
    if (id >= 0 && id < count) answered[id] = true;
  }
}

// A method whose call waits, called on its adapter directly rather than by a request of the
// client, is waited for on the calling thread: until it answers, or until its time is up,
// when its last look answers or fails. Parameters that fit no function start no wait.
TEST(Server, AWaitingMethodCalledDirectlyWaitsOnTheCallingThread) {
  Served s;
  auto client = s.client();
  ASSERT_EQ(ask(client, echo_request), echo_reply);
  const auto adapter = Test_Instance::adapter_of(*s.server.connection(0));
  ASSERT_TRUE(adapter);
  // [ms]: a wait of at most `ms` that answers nothing before its time is up, and then fails.
  adapter->add_waiting("limited", [](const JSON::Value& params) {
    const auto ms = params.get<JSON::Array>().at(0).get<int>();
    return Remote::Server::Wait{std::chrono::milliseconds(ms),
                                [](bool due) -> std::optional<JSON::Value> {
                                  if (!due) return std::nullopt;
                                  throw std::runtime_error("time is up");
                                }};
  });
  s.server.latch_open = true;
  const char* const time_is_up =
      R"({"error":{"code":-32603,"message":"Internal error: time is up"}})";
  const struct {
    const char* method;
    JSON::Value params;
    const char* body;
  } cases[] = {
      {"wait", JSON::Array{3, "later"}, R"({"result":"later"})"},
      {"wait", JSON::Array{-1, "at once"}, R"({"result":"at once"})"},
      {"latched", JSON::Array{"open"}, R"({"result":"open"})"},
      {"limited", JSON::Array{3}, time_is_up},
      {"limited", JSON::Array{0}, time_is_up},
      {"limited", JSON::Array{"x"},
       R"({"error":{"code":-32602,"message":"Invalid params: [\"x\"]"}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + JSON::dump(k.params));
    EXPECT_EQ(JSON::dump(JSON::Value(adapter->call(k.method, k.params))), k.body);
  }
  EXPECT_EQ(s.server.waits.now, 0);
  EXPECT_EQ(ask(client, echo_request), echo_reply);
}

// A connection at its most waits whose host waits for its client's answer to a callback
// reads that answer past the requests that the client sends before it (20,000 of them, as
// many as the read-ahead limit holds), but starts none of them: they are held until a wait
// ends, and then each is answered.
TEST(Server, AnAnswerIsReadPastRequestsHeldAtTheWaitsLimit) {
  constexpr int limit = 4, flood = 20000;
  // No time limit: reading the flood takes what it takes on a busy machine.
  auto c = waiting_configuration(0);
  c.limits.max_waiting_requests = limit;
  Served s(c);
  auto client = s.client();
  auto connection = s.server.connection(0);
  ASSERT_TRUE(connection);
  ASSERT_NO_FATAL_FAILURE(hold_at_the_waits_limit(client, *connection, limit));
  ASSERT_EQ(s.server.waits.now, limit);
  const auto requests = ended_waits(limit, limit + flood);
  {
    Answering answering(client, requests + R"({"id":ID,"result":"answered"})");
    EXPECT_EQ(connection->process_call(JSON::Array{1}, false), JSON::Value("answered"));
  }
  EXPECT_EQ(s.server.waits.peak, limit) << "requests started past the limit";
  s.server.latch_open = true;
  expect_each_answered_once(client, limit + flood);
}

// The same client ends its half of the stream, right behind the answer or once the host has
// it: the requests held are all started once the waits end, each is answered, and then the
// connection closes. (A wait that ends as the end of the stream is read resumes reading
// while the end's reader still holds it: a few rounds of each.)
TEST(Server, RequestsHeldAtTheWaitsLimitAreAnsweredAfterThePeersEnd) {
  constexpr int limit = 4, held = 300;
  for (const bool behind : {true, false, true, false, true, false}) {
    SCOPED_TRACE(behind ? "end behind the answer" : "end once the answer is taken");
    auto c = waiting_configuration(0);
    c.limits.max_waiting_requests = limit;
    Served s(c);
    auto client = s.client();
    auto connection = s.server.connection(0);
    ASSERT_TRUE(connection);
    ASSERT_NO_FATAL_FAILURE(hold_at_the_waits_limit(client, *connection, limit));
    const auto requests = ended_waits(limit, limit + held);
    test_support::Thread answering([&] {
      const auto id = JSON::parse(client.receive()).get<unsigned long>("id");
      client.send(requests + with_id(R"({"id":ID,"result":"answered"})", id));
      if (behind) ::shutdown(client.fd(), SHUT_WR);
    });
    EXPECT_EQ(connection->process_call(JSON::Array{1}, false), JSON::Value("answered"));
    answering.join();
    if (!behind) {
      EXPECT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    }
    EXPECT_EQ(s.server.waits.peak, limit) << "requests started past the limit";
    s.server.latch_open = true;
    expect_each_answered_once(client, limit + held);
    EXPECT_TRUE(client.closed_by_peer());
    // What they held was charged to the shared budget until they started; the charge is
    // recounted once the started requests have run, which may be after their answers.
    const auto& reading = s.server.budgets()->reading;
    EXPECT_TRUE(eventually([&] { return reading.used.load() == 0; }))
        << reading.used.load();
  }
}

// A client that sends more than the read-ahead limit ahead of the answer that its host waits
// for while its waits are at their limit is disconnected, with a text that names the limit
// (which the host's callback fails with); another client is served.
TEST(Server, RequestsHeldPastTheReadAheadLimitCloseTheirConnection) {
  constexpr int limit = 4;
  auto c = waiting_configuration(0);
  c.limits.max_waiting_requests = limit;
  c.limits.max_read_ahead_bytes = std::size_t(256) << 10;
  Served s(c);
  auto client = s.client();
  auto connection = s.server.connection(0);
  ASSERT_TRUE(connection);
  auto other = s.client();
  ASSERT_NO_FATAL_FAILURE(hold_at_the_waits_limit(client, *connection, limit));
  const auto requests = ended_waits(limit, limit + 20000);
  {
    Answering answering(client, requests + R"({"id":ID,"result":"answered"})");
    EXPECT_EQ(expired_text([&] { connection->process_call(JSON::Array{1}, false); }),
              "Requests held while the waits are at their limit exceed the read-ahead limit of "
              "262144 bytes of memory.");
  }
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(s.server.waits.peak, limit);
  EXPECT_EQ(ask(other, echo_request), echo_reply);
}

// What connections hold of the requests held at their waits limit counts against the budget
// that the server's connections share for what they read, as the messages being read do.
// Three clients at their limit each send 500 requests ahead of an answer (some 400 KB as
// held, under each one's own read-ahead limit of 512 KiB); the budget of 1 MiB takes two
// of them, and the third is disconnected as a connection whose message passes the budget
// is, while the other two go on. What each holds is given back as it closes (by failure
// or by the server) and as its held requests start: the budget is spent on nothing once
// they have.
TEST(Server, RequestsHeldAtTheWaitsLimitCountAgainstTheSharedBudget) {
  constexpr int limit = 4, held = 500;
  auto c = waiting_configuration(0);
  c.limits.max_waiting_requests = limit;
  c.limits.max_read_ahead_bytes = std::size_t(512) << 10;
  c.message_memory_budget = std::size_t(1) << 20;
  Served s(c);
  const auto budgets = s.server.budgets();
  ASSERT_TRUE(budgets);
  const auto used = [&] { return budgets->reading.used.load(); };
  std::vector<std::unique_ptr<Raw_Client>> clients;
  std::vector<std::shared_ptr<Test_Connection>> connections;
  std::vector<std::size_t> used_after;  // what the budget holds once each has its requests
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<Raw_Client>("127.0.0.1", s.server.port()));
    auto& client = *clients.back();
    connections.push_back(s.server.connection(static_cast<std::size_t>(i)));
    auto& connection = connections.back();
    ASSERT_TRUE(connection);
    ASSERT_NO_FATAL_FAILURE(hold_at_the_waits_limit(client, *connection, limit));
    Answering answering(client, ended_waits(limit, limit + held) + R"({"id":ID,"result":"answered"})");
    if (i < 2) {
      EXPECT_EQ(connection->process_call(JSON::Array{1}, false), JSON::Value("answered"));
      used_after.push_back(used());
      EXPECT_GT(used_after.back(), i == 0 ? std::size_t(300000) : used_after.front() + 300000)
          << "the requests held are not counted";
    } else {
      EXPECT_EQ(expired_text([&] { connection->process_call(JSON::Array{1}, false); }),
                "Messages being read on all connections exceed the budget of 1048576 bytes of "
                "memory.");
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
  ASSERT_EQ(used_after.size(), 2u);
  // The one disconnected gave back all it held; the others hold what they held.
  EXPECT_TRUE(eventually([&] { return used() == used_after[1]; })) << used();
  auto other = s.client();
  EXPECT_EQ(ask(other, echo_request), echo_reply);
  // Closed by the server while it holds its requests: its part goes with it.
  connections[1]->close();
  EXPECT_TRUE(clients[1]->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return used() == used_after[0]; })) << used();
  // The first one's requests start once its waits end, and are each answered.
  s.server.latch_open = true;
  expect_each_answered_once(*clients[0], limit + held);
  // The charge is recounted once the started requests have run, which may be after their
  // answers are out.
  EXPECT_TRUE(eventually([&] { return used() == 0; })) << used();
  EXPECT_EQ(s.server.waits.peak, 3 * limit) << "requests started past the limit";
  clients.clear();
  ASSERT_TRUE(eventually([&] { return s.server.connections().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return used() == 0; })) << used();
}

// An answer that comes as the time-out ends is taken when it was there first; otherwise
// the request is withdrawn and the answer dropped.
TEST(Server, AnswerAndTimeOutRace) {
  Served s(waiting_configuration(1));
  auto client = s.client();
  auto connection = s.server.connection(0);
  for (int i = 0; i < 50; ++i) {
    Answering answering(client, R"({"id":ID,"result":3})");
    try {
      EXPECT_EQ(connection->process_call(JSON::Array{1}, false), JSON::Value(3));
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Timed out waiting for response.");
    }
  }
  EXPECT_EQ(ask(client, echo_request), echo_reply);
}

TEST(Server, CallbackOnTheOnlyIOThreadIsRefused) {
  Served s(loopback_configuration(1));
  auto client = s.client();
  EXPECT_EQ(
      ask(client, R"({"id":1,"method":"Test.callback","params":[5]})"),
      R"({"error":{"code":-32603,"message":"Internal error: No free I/O thread to receive the )"
      R"(response: all 1 I/O threads would wait; configure more threads."},"id":1})");
}

TEST(Server, NestedCallbacksWithTheClient) {
  Served s;
  Remote::Client::Configuration c;
  c.host = "127.0.0.1";
  c.port = s.server.port();
  c.threads = 2;
  auto client = Remote::Client::create(c);
  // The callback calls the server back, and releases a proxy, whose release travels with
  // the callback's answer.
  client->callback_dispatchers.set(9, [&client](const JSON::Value& params) {
    proxy(client, 77, "Test").reset();
    return client->call("Test.echo", JSON::Array{"inner", params}, false);
  });
  EXPECT_EQ(client->call("Test.callback", JSON::Array{9, "x"}, false),
            JSON::parse(R"(["inner",[9,"x"]])"));
  EXPECT_EQ(Test_Instance::adapter_of(*s.server.connection(0))->deleted_ids(),
            std::vector<unsigned long>{77});
  client->stop(false);
}

// ---- faults of one connection -----------------------------------------------------------

TEST(Server, BadInputClosesOnlyThatConnection) {
  auto logger = [](Remote::Server::Connection*, JSON::Value message, bool incoming) {
    const auto text = JSON::dump(message);
    if (incoming && text.find("boom-in") != std::string::npos) throw std::runtime_error("boom");
    if (incoming && text.find("boom-int") != std::string::npos) throw 1;
    if (!incoming && text.find("boom-out") != std::string::npos) throw std::runtime_error("boom");
  };
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"malformed", R"({"id":2,"method":"Test.echo","params":[0]]})"},
      {"too deep", R"({"id":2,"method":"Test.echo","params":[[[[0]]]]})"},
      {"too long", R"({"id":2,"method":"Test.echo","params":[")" + std::string(300, 'x') + R"("]})"},
      {"logger fails on input", R"({"id":2,"method":"Test.echo","params":["boom-in"]})"},
      {"logger throws no exception type", R"({"id":2,"method":"Test.echo","params":["boom-int"]})"},
      {"logger fails on output", R"({"id":2,"method":"Test.echo","params":["boom-out"]})"},
      {"no memory for a message read", R"({"id":2,"method":"Test.echo","params":["no-memory-in"]})"},
      {"no memory for a reply", R"({"id":2,"method":"Test.echo","params":["no-memory-out"]})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback_configuration();
    c.limits.max_depth = 3;
    c.limits.max_message_bytes = 256;
    c.logger = logger;
    Served s(c);
    s.server.short_of_memory = true;
    auto good = s.client();
    auto bad = s.client();
    EXPECT_EQ(ask(bad, R"({"id":1,"method":"Test.make","params":[7]})"), R"({"id":1,"result":7})");
    bad.send(k.input);
    EXPECT_TRUE(bad.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return s.server.objects_destroyed == 1; }));
    EXPECT_TRUE(eventually([&] { return s.server.connections().size() == 1; }));
    EXPECT_EQ(ask(good, echo_request), echo_reply);
  }
}

// A message whose bytes pass the limit is over it whatever its text: a malformed character
// behind the limit, in the read that passes it, does not make it malformed text (which
// would keep the connection until the requests before it are answered, here never). The
// connection closes at once, with a request still waiting.
TEST(Server, AMessageOverTheLimitIsCutWhateverFollows) {
  auto c = loopback_configuration();
  c.limits.max_message_bytes = 1024;
  Served s(c);
  const std::string over = R"({"id":2,"method":"Test.echo","params":[")" + std::string(2000, 'x');
  for (const char* tail : {"\"]]}", "\"]}x", "\"]}"}) {
    SCOPED_TRACE(tail);
    auto client = s.client();
    client.send(R"({"id":1,"method":"Test.latched","params":[1]})");
    ASSERT_TRUE(eventually([&] { return s.server.waits.now == 1; }));
    client.send(over + tail);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return s.server.waits.now == 0; }));
  }
}

// A client that sends without pause must not keep the only I/O thread from the others:
// neither with messages that are read and dropped where they are read (replies to nothing)
// nor with notifications, which run as tasks of their own.
TEST(Server, AChattyClientDoesNotStarveTheOthers) {
  for (const char* chatter : {R"({"id":424242,"result":0} )", R"({"method":"Test.echo","params":[0]})"}) {
    SCOPED_TRACE(chatter);
    Served s(loopback_configuration(1));
    auto chatty = s.client();
    auto other = s.client();
    ASSERT_EQ(ask(other, echo_request), echo_reply);
    std::string batch;
    for (int i = 0; i < 2000; ++i) batch += chatter;
    std::atomic<bool> streaming{true};
    test_support::Thread streamer([&] {
      while (streaming) chatty.send(batch);
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(other, echo_request), echo_reply) << i;
    streaming = false;
    streamer.join();
  }
}

// A client that sends its requests and then ends its half of the stream (shutdown(SHUT_WR),
// as `nc -N` does) still reads: every request received whole runs and is answered, then
// the server closes. Requests that arrive together with the end of the stream included.
TEST(Server, RequestsBeforeAHalfCloseAreAllAnswered) {
  Served s;
  // One client's requests, its end, then every reply: each carries its id and how many
  // requests of the connection had run by then, so each ran once.
  const auto exchange = [&](int count) {
    auto client = s.client();
    std::string requests;
    for (int i = 0; i < count; ++i)
      requests += fmt::format(R"({{"id":{},"method":"Test.sleep","params":[{}]}})", i, i % 3);
    client.send(requests);
    EXPECT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    std::vector<bool> ids(count, false), runs(count + 1, false);
    for (int i = 0; i < count; ++i) {
      const auto reply = client.receive();
      if (reply.empty()) {
        ADD_FAILURE() << count << " requests: " << i << " replies";
        return;
      }
      const auto message = JSON::parse(reply);
      const auto id = message.get<int>("id"), run = message.get<int>("result");
      EXPECT_TRUE(id >= 0 && id < count && !ids[id]) << reply;
      EXPECT_TRUE(run >= 1 && run <= count && !runs[run]) << reply;
      if (id >= 0 && id < count) ids[id] = true;
      if (run >= 1 && run <= count) runs[run] = true;
    }
    EXPECT_TRUE(client.closed_by_peer());
  };
  for (const int count : {1, 10, 50})
    for (int round = 0; round < 5; ++round) exchange(count);
  // Several clients at once.
  std::vector<test_support::Thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) exchange(t % 2 ? 10 : 1);
    });
  for (auto& client : clients) client.join();
  EXPECT_TRUE(eventually([&] { return s.server.connections().empty(); }));

  // A request that calls the client back after the client's end can get no answer: it
  // fails at once instead of waiting for the call time limit, and its reply is sent.
  auto client = s.client();
  client.send(R"({"id":1,"method":"Test.callback","params":[5]})");
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  std::string reply = client.receive();
  if (reply.find(R"("method":"call")") != std::string::npos) reply = client.receive();
  EXPECT_EQ(JSON::parse(reply).get<int>("error", "code"), -32603) << reply;
  EXPECT_TRUE(client.closed_by_peer());
}

// Malformed text ends what the server reads of a client as the end of its stream does: the
// requests read before it run and are answered, and only then does the server close the
// connection. It reads nothing after the fault, so a request behind it is never answered.
// With one I/O thread the requests read with the fault run only after the read that found
// it: a close at the fault would lose every reply. The client ends its half of the stream
// after the fault, or keeps it open and only reads.
TEST(Server, RequestsBeforeMalformedTextAreAllAnswered) {
  const struct {
    const char* name;
    const char* fault;
  } faults[] = {
      {"not JSON", "not json"},
      {"a bracket that closes nothing", R"({"id":99,"method":"Test.sleep","params":[0]]})"},
      {"nested too deep", R"({"id":99,"method":"Test.echo","params":[[[[0]]]]})"},
  };
  for (const std::uint64_t threads : {1, 4}) {
    auto c = loopback_configuration(threads);
    c.limits.max_depth = 3;
    Served s(c);
    for (const auto& fault : faults)
      for (const bool half_close : {true, false})
        for (int round = 0; round < 10; ++round) {
          SCOPED_TRACE(fmt::format("{} threads, {}, {}, round {}", threads, fault.name,
                                   half_close ? "half-closed" : "open", round));
          auto client = s.client();
          std::string requests;
          for (int i = 0; i < 6; ++i)
            requests += fmt::format(R"({{"id":{},"method":"Test.sleep","params":[{}]}})", i, i % 2);
          client.send(requests + fault.fault + R"({"id":7,"method":"Test.sleep","params":[0]})");
          if (half_close) {
            ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
          }
          std::vector<bool> ids(6, false);
          for (int i = 0; i < 6; ++i) {
            const auto reply = client.receive();
            ASSERT_FALSE(reply.empty()) << i << " replies";
            const int id = JSON::parse(reply).get<int>("id");
            ASSERT_TRUE(id >= 0 && id < 6 && !ids[id]) << reply;
            ids[id] = true;
          }
          EXPECT_TRUE(client.closed_by_peer());
        }
    EXPECT_TRUE(eventually([&] { return s.server.connections().empty(); }));
  }
}

// How the peer's stream ends after what was read of it: "end of stream", or what came
// instead (more bytes, a reset, nothing for peer_wait_ms).
std::string end_of(Raw_Stream& client) {
  if (!test_support::wait_readable(client.fd())) return "nothing";
  char byte;
  const ssize_t n = ::recv(client.fd(), &byte, 1, 0);
  if (n == 0) return "end of stream";
  return n > 0 ? "more bytes" : std::strerror(errno);
}

// A client whose text turns malformed may go on sending, not knowing: the server stops
// reading at the fault, and a close with those bytes unread would reset the connection and
// drop the replies still on their way. So it shuts its sending side down after the last
// reply and reads to the client's end (dropping what it reads) before it closes: every
// reply arrives, then a clean end. The client writes on a thread of its own (the server
// reads nothing more until its replies are out, so a writer that also had to read would
// stall). One client reads only once the server is done with it (its replies wait in the
// two ends' buffers), the other reads all along.
TEST(Server, RepliesBeforeMalformedTextSurviveTheClientsLaterInput) {
  const std::string payload(200, 'r');
  for (const bool reads_late : {true, false})
    for (const std::uint64_t threads : {1, 4}) {
      Served s(loopback_configuration(threads));
      for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(fmt::format("{}, {} threads, round {}",
                                 reads_late ? "reads late" : "reads all along", threads, round));
        constexpr int count = 2000;
        auto client = s.client();
        std::string requests;
        for (int i = 0; i < count; ++i)
          requests += fmt::format(R"({{"id":{},"method":"Test.echo","params":["{}"]}})", i, payload);
        std::string later;
        while (later.size() < (std::size_t(64) << 10)) later += echo_request;
        test_support::Thread writer([&] {
          client.send(requests + "]" + later);
          if (reads_late) ::shutdown(client.fd(), SHUT_WR);
        });
        if (reads_late) {
          writer.join();
          ASSERT_TRUE(eventually([&] { return s.server.connections().empty(); }));
        }
        int replies = 0;
        for (; replies < count; ++replies)
          if (client.receive().empty()) break;
        EXPECT_EQ(replies, count);
        EXPECT_EQ(end_of(client), "end of stream");
        if (writer.joinable()) writer.join();
        client.close_connection();
      }
      EXPECT_TRUE(eventually([&] { return s.server.connections().empty(); }));
    }
}

// What a client sends after its malformed text is read and dropped only until it ends its
// stream, sends more than a message's worth, or the linger time has passed: a client that
// never ends, or never stops sending, does not hold the server's socket, nor does one that
// lingers as the server stops. Each gets its reply and the end of the stream first.
TEST(Server, TheCloseAfterMalformedTextLingersWithinBounds) {
  constexpr auto ever = std::chrono::hours(1);
  const struct {
    const char* name;
    std::chrono::milliseconds linger_time;
    bool ends;     // ends its stream once it has read the server's end
    bool streams;  // sends without end from the fault on
    bool stops = false;  // the server stops while the socket lingers
  } cases[] = {
      {"ends its stream", ever, true, false},
      {"keeps its stream open", 50ms, false, false},
      {"never stops sending", ever, false, true},
      {"the server stops", ever, false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback_configuration();
    c.limits.max_message_bytes = std::size_t(64) << 10;
    c.limits.linger_time = k.linger_time;
    Served s(c);
    auto client = s.client();
    client.send(std::string(echo_request) + "]");
    std::atomic<bool> streaming{k.streams};
    test_support::Thread streamer([&] {
      const std::string junk(4096, ' ');
      while (streaming && ::send(client.fd(), junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    EXPECT_EQ(client.receive(), echo_reply);
    if (!k.streams) {
      EXPECT_EQ(end_of(client), "end of stream");
    }
    if (k.ends) ::shutdown(client.fd(), SHUT_WR);
    if (k.stops) s.server.stop();
    EXPECT_TRUE(eventually([&] { return !test_support::peer_in_this_process(client.fd()); }));
    streaming = false;
    streamer.join();
    EXPECT_TRUE(eventually([&] { return s.server.connections().empty(); }));
  }
}

// ---- what lingers, within the configuration's bounds --------------------------------------

// How many descriptors this process has open now.
std::size_t open_descriptors() { return test_support::open_descriptors().size(); }

// The process's soft limit of descriptors set to `soft` for as long as this lives; set()
// is false (nothing changed) when the hard limit is below `needed`.
class Descriptor_Limit {
 public:
  Descriptor_Limit(rlim_t soft, rlim_t needed) {
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0 || before_.rlim_max < needed ||
        before_.rlim_max < soft)
      return;
    rlimit lowered = before_;
    lowered.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~Descriptor_Limit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  Descriptor_Limit(const Descriptor_Limit&) = delete;
  Descriptor_Limit& operator=(const Descriptor_Limit&) = delete;
  bool set() const { return set_; }
  rlim_t hard() const { return before_.rlim_max; }

 private:
  rlimit before_{};
  bool set_ = false;
};

// Clients of the server in a child process, whose sockets count in no table of this one.
// The child is made before the server starts, so it holds none of the server's sockets
// either, and makes only system calls: the threads of this process left their locks as
// they were. Told the port (run), the clients connect one after another and each sends
// `text`; then each reads and drops what comes until the server ends its stream, and the
// child reports how many saw that end. It holds every socket until the flood goes.
class Flood {
 public:
  Flood(int clients, std::string text)
      : text_(std::move(text)), fds_(static_cast<std::size_t>(clients), -1) {
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go[1]);
      ::close(report[0]);
      flood(go[0], report[1]);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
  }
  ~Flood() { end(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  bool started() const { return child_ > 0; }
  // The child lets go of its sockets and ends.
  void end() {
    if (child_ <= 0) return;
    ::close(std::exchange(go_, -1));
    ::close(std::exchange(report_, -1));
    ::waitpid(std::exchange(child_, -1), nullptr, 0);
  }

  // Sends the clients to `port`: how many saw the server's end of their stream within
  // peer_wait_ms, or -1 when the child does not report.
  int run(std::uint16_t port) {
    if (::write(go_, &port, sizeof port) != sizeof port) return -1;
    int ended = -1;
    if (!test_support::wait_readable(report_, 2 * test_support::peer_wait_ms) ||
        ::read(report_, &ended, sizeof ended) != sizeof ended)
      return -1;
    return ended;
  }

 private:
  [[noreturn]] void flood(int go, int report) {
    rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::uint16_t port = 0;
    if (::read(go, &port, sizeof port) != sizeof port) ::_exit(1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int& fd : fds_) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      for (std::size_t sent = 0; sent < text_.size();) {
        const ssize_t n = ::send(fd, text_.data() + sent, text_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + test_support::peer_wait_ms;
    int ended = 0;
    char dropped[4096];
    for (const int fd : fds_)
      while (fd >= 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const ssize_t r = ::recv(fd, dropped, sizeof dropped, 0);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        ++ended;  // the end of the stream (or a reset)
        break;
      }
    [[maybe_unused]] const auto written = ::write(report, &ended, sizeof ended);
    char byte;
    while (::read(go, &byte, 1) > 0) {
    }
    ::_exit(0);
  }

  std::string text_;
  std::vector<int> fds_;  // the child's
  pid_t child_ = -1;
  int go_ = -1, report_ = -1;
};

// The most descriptors this process had open at any look while it lived: a thread looks
// again and again.
class Descriptor_Peak {
 public:
  Descriptor_Peak()
      : thread_([this] {
          while (!done_) peak_ = std::max<std::size_t>(peak_, open_descriptors());
        }) {}
  ~Descriptor_Peak() {
    if (thread_.joinable()) stop();
  }
  Descriptor_Peak(const Descriptor_Peak&) = delete;
  Descriptor_Peak& operator=(const Descriptor_Peak&) = delete;
  std::size_t stop() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> peak_{0};
  test_support::Thread thread_;
};

// A lingering socket reads what is there, a piece at a time, also when no more comes: a
// client that sends a burst after its malformed text and then ends its stream has its
// socket closed once the burst and the end are read. With a linger time of ten minutes,
// only that reading explains the close, which shows in this process's descriptors. The
// burst is all there before the server begins to linger (sent with the malformed text,
// within the sockets' buffers), or comes as it lingers, within the buffers or as the
// server reads.
TEST(Server, ALingeringSocketReadsABurstToItsEnd) {
  const struct {
    const char* name;
    std::size_t burst;
    bool early;  // sent with the malformed text, its end too
  } cases[] = {
      {"sent with the malformed text", std::size_t(300) << 10, true},
      {"sent as the socket lingers", std::size_t(300) << 10, false},
      {"longer than the buffers", std::size_t(16) << 20, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback_configuration();
    c.limits.linger_time = 10min;
    Served s(c);
    const std::size_t before = open_descriptors();
    auto client = s.client();
    const std::string spaces(k.burst, ' ');
    // Sends the burst, without blocking on a server that does not read; its end too.
    const auto send_burst = [&] {
      std::size_t sent = 0;
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(test_support::peer_wait_ms);
      while (sent < k.burst && std::chrono::steady_clock::now() < end) {
        pollfd p{client.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::send(client.fd(), spaces.data() + sent, k.burst - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(sent, k.burst);
      ::shutdown(client.fd(), SHUT_WR);
    };
    client.send(std::string(echo_request) + "]");
    if (k.early) send_burst();
    EXPECT_EQ(client.receive(), echo_reply);
    EXPECT_EQ(end_of(client), "end of stream");
    if (!k.early) send_burst();
    // What is left: the client's socket.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == before + 1; }));
  }
}

// A flood of clients that hold their sockets, at a descriptor limit of 1,024, holds no
// more of the server than its configuration says: max_connections connections and
// max_lingering sockets on their way to a close, whatever the others send. Those beyond
// close at once, so that the server keeps descriptors for its next clients: one that
// comes once a slot is free is served, not refused. The linger time is ten minutes, so
// nothing but the bounds can free a descriptor while the test runs. The flood: clients
// that send a request and malformed text (each is served, then closed), or clients beyond
// the connection limit while it is taken (each is refused).
TEST(Server, AFloodOfClientsThatHoldTheirSocketsHoldsOnlyWhatTheConfigurationAllows) {
  constexpr std::size_t max_connections = 100;
  constexpr std::size_t lingering_cap = 64;
  const struct {
    const char* name;
    bool slots_taken;  // the test holds max_connections connections first
    int clients;
    std::string text;
  } cases[] = {
      {"malformed text", false, int(max_connections) + 1000, std::string(echo_request) + "]"},
      {"refused", true, 1000, echo_request},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Descriptor_Limit limit(1024, rlim_t(k.clients) + 64);
    if (!limit.set())
      GTEST_SKIP() << "the hard limit of descriptors (" << limit.hard()
                   << ") is too low for this test, which needs " << k.clients + 64;
    Flood flood(k.clients, k.text);
    ASSERT_TRUE(flood.started());
    const std::size_t before = open_descriptors();
    auto c = loopback_configuration();
    c.max_connections = max_connections;
    c.max_lingering = lingering_cap;
    c.limits.linger_time = 10min;
    Served s{Served::Idle{}};
    s.server.track_connections = false;  // its look at this process's sockets takes one
    s.server.start(c);
    // The most this process may hold: the server's connections and lingering sockets, its
    // listener, the I/O context's three and one on each I/O thread (a client being refused,
    // or a lingering socket being closed); and the test's own, the clients that hold the
    // slots, the next one and the flood's pipes.
    const std::size_t bound = before + max_connections + lingering_cap + 1 + 3 +
                              static_cast<std::size_t>(c.threads) +
                              (k.slots_taken ? max_connections : 0) + 1 + 2;
    std::vector<std::unique_ptr<Raw_Client>> holders;
    if (k.slots_taken)
      for (std::size_t i = 0; i < max_connections; ++i) {
        holders.push_back(std::make_unique<Raw_Client>("127.0.0.1", s.server.port()));
        ASSERT_EQ(ask(*holders.back(), echo_request), echo_reply);
      }
    // What the test finds is looked at once the flood and the server have gone: a process
    // out of descriptors could not even report it.
    Descriptor_Peak peak;
    const int ended = flood.run(s.server.port());
    // One slot is free now (the served clients of the flood have gone, or a holder goes):
    // the next client is served.
    if (!holders.empty()) holders.pop_back();
    const bool slot_free =
        eventually([&] { return s.server.connections().size() == holders.size(); });
    auto next = s.client();
    const std::string answer = ask(next, echo_request);
    // The flood goes, and with it what the server still holds of it, before a thread of
    // this process ends: a sanitizer's look at memory takes descriptors too.
    flood.end();
    eventually([&] { return open_descriptors() <= bound; });
    const std::size_t most = peak.stop();
    s.server.stop();
    EXPECT_EQ(ended, k.clients);
    EXPECT_TRUE(slot_free);
    EXPECT_EQ(answer, echo_reply);
    EXPECT_LE(most, bound);
  }
}

// Beyond max_lingering, a close that would linger is made at once, once what the client
// sent already is dropped: with a linger time of ten minutes, only the cap explains the
// end of the stream, and the socket's close, that the client sees now. A lingering socket
// counts until its close: once one ends, the next lingers in its place.
TEST(Server, ClosesBeyondTheLingeringCapAreMadeAtOnce) {
  const struct {
    const char* name;
    std::size_t max_connections;
    std::string text;
    std::string reply;
  } cases[] = {
      {"malformed text", 8, std::string(echo_request) + "]", echo_reply},
      {"refused", 0, echo_request,
       R"({"error":{"code":-32000,"message":"Too many connections: the server takes at most 0 )"
       R"(at once."},"id":null})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback_configuration();
    c.max_connections = k.max_connections;
    c.max_lingering = 2;
    c.limits.linger_time = 10min;
    Served s(c);
    // A client closed by the server: it has its reply and the end of the stream.
    const auto closed = [&] {
      auto client = std::make_unique<Raw_Client>("127.0.0.1", s.server.port());
      client->send(k.text);
      EXPECT_EQ(client->receive(), k.reply);
      EXPECT_EQ(end_of(*client), "end of stream");
      return client;
    };
    std::vector<std::unique_ptr<Raw_Client>> lingering;
    for (int i = 0; i < 2; ++i) lingering.push_back(closed());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const auto beyond = closed();
      EXPECT_TRUE(eventually([&] { return !test_support::peer_in_this_process(beyond->fd()); }));
      for (const auto& client : lingering)
        EXPECT_TRUE(test_support::peer_in_this_process(client->fd()));
      // One ends its stream: its socket closes, and the next lingers in its place. The
      // close shows in this process's descriptors: the client's own socket stops naming its
      // peer once the server's kernel has acknowledged the end, before the server reads it.
      const std::size_t open = open_descriptors();
      ::shutdown(lingering.front()->fd(), SHUT_WR);
      EXPECT_TRUE(eventually([&] { return open_descriptors() < open; }));
      lingering.front() = closed();
    }
  }
}

// The bytes the process's heap holds now: the sanitizer's count where one runs (it leaves
// out what it keeps of freed blocks), else the C library's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t live_heap_bytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const auto heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;  // long blocks are mapped apart
}

// The most the heap grew while it lives, sampled every millisecond on a thread of its own.
class Heap_Peak {
 public:
  Heap_Peak() : thread_([this] {
    while (sampling_) {
      const std::size_t now = live_heap_bytes();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(1ms);
    }
  }) {}
  ~Heap_Peak() { stop(); }
  std::size_t growth() {
    stop();
    return peak_ - before_;
  }

 private:
  void stop() {
    sampling_ = false;
    if (thread_.joinable()) thread_.join();
  }
  const std::size_t before_ = live_heap_bytes();
  std::atomic<std::size_t> peak_{before_};
  std::atomic<bool> sampling_{true};
  test_support::Thread thread_;
};

// A client that sends request after request and reads no reply: its requests are read only
// while the replies that wait for it hold less than the send queue's cap, so the server's
// memory for it stays below twice the cap. The other clients are served meanwhile, and
// once the client reads, it gets every reply.
TEST(Server, AClientThatReadsNoRepliesIsHeldOff) {
  constexpr std::size_t cap = std::size_t(1) << 20;
  // As many small requests as 3.5 million are for the default cap of 64 MiB.
  constexpr std::size_t requests = 3'500'000 / (Remote::Limits::default_bytes / cap);
  const std::string request = R"({"id":1,"method":"Test.echo","params":0})";
  const std::string reply = R"({"id":1,"result":0})";
  auto c = loopback_configuration();
  c.limits.max_send_queue_bytes = cap;
  Served s(c);
  // Small socket buffers on the way, so that the replies wait in the server, not in the
  // kernel.
  const int small = 4096;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(s.server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Raw_Client flooder(fd);
  auto other = s.client();
  ASSERT_EQ(ask(other, echo_request), echo_reply);
  ASSERT_EQ(::setsockopt(s.server.connection(0)->native_socket(), SOL_SOCKET, SO_SNDBUF, &small,
                         sizeof small),
            0);

  Heap_Peak heap;
  std::atomic<std::size_t> sent{0};
  test_support::Thread sender([&] {
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += request;
    for (std::size_t n = 0; n < requests; n += 100) {
      flooder.send(batch);
      sent = n + 100;
    }
  });
  // The server has read what it takes once the sender is done or stuck and the heap keeps
  // its size; then it serves the other client.
  for (int i = 0; i < 100; ++i) {
    const std::size_t last = sent, heap = live_heap_bytes();
    std::this_thread::sleep_for(300ms);
    const std::size_t now = live_heap_bytes();
    if (sent == last && (now > heap ? now - heap : heap - now) < 4096) break;
  }
  EXPECT_EQ(ask(other, echo_request), echo_reply);
  EXPECT_LT(heap.growth(), 2 * cap) << "held for a client that reads nothing";

  // Reading resumes as the replies are taken: every request is answered.
  std::size_t received = 0;
  const std::size_t expected = (requests + 99) / 100 * 100 * reply.size();
  char buffer[65536];
  while (received < expected && test_support::wait_readable(flooder.fd())) {
    const ssize_t n = ::recv(flooder.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      ASSERT_EQ(buffer[i], reply[(received + i) % reply.size()]) << "at byte " << received + i;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, expected);
  sender.join();
}

// A client that pipelines calls that wait is read no faster than they end: the server holds
// no more of them at once than its limit, what one read brings and one for each I/O thread
// (a request that a thread has taken up and that has not yet become a wait), however slow
// the threads are, and answers every one.
// With the default limit and a small one; and with the smallest, waits that end at their
// first look after the one at once, sent one by one, so that reading pauses and resumes
// with nearly every request.
TEST(Server, WaitsOfAConnectionAreReadNoFasterThanTheyEnd) {
  struct Case {
    std::size_t limit;
    int wait_ms;
    bool one_by_one;
  };
  for (const auto& k : {Case{Remote::Limits().max_waiting_requests, 20, false},
                        Case{8, 20, false}, Case{1, 1, true}}) {
    SCOPED_TRACE(k.limit);
    auto c = loopback_configuration();
    c.limits.max_waiting_requests = k.limit;
    Served s(c);
    auto client = s.client();
    constexpr int count = 5000;
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i)
      requests.push_back(fmt::format(R"({{"id":{},"method":"Test.wait","params":[{},{}]}})", i,
                                     k.wait_ms, i));
    test_support::Thread sender([&] {
      if (k.one_by_one) {
        for (const auto& r : requests) client.send(r);
      } else {
        std::string all;
        for (const auto& r : requests) all += r;
        client.send(all);
      }
    });
    expect_each_answered_once(client, count);
    sender.join();
    std::size_t shortest = requests.front().size();
    for (const auto& r : requests) shortest = std::min(shortest, r.size());
    // A read may end in a request begun by the one before, and a thread that read one
    // request alone reads once more before it starts it.
    const std::size_t per_read = Remote::Peer::read_size / shortest + 1;
    EXPECT_LE(s.server.waits.peak, static_cast<long>(k.limit + per_read + c.threads + 1));
  }
}

// A call that waits and whose reply cannot be sent (no memory for it), whether it is
// answered at once or later, closes its connection: its client is not left waiting for a
// reply that never comes. Other clients are served.
TEST(Server, AWaitWhoseReplyCannotBeSentClosesItsConnection) {
  Served s;
  s.server.short_of_memory = true;
  for (const int ms : {0, 50}) {
    auto client = s.client();
    client.send(fmt::format(R"({{"id":1,"method":"Test.wait","params":[{},"no-memory-out"]}})", ms));
    EXPECT_TRUE(client.closed_by_peer()) << ms;
  }
  auto other = s.client();
  EXPECT_EQ(ask(other, echo_request), echo_reply);
}

// Messages that stay open while their decoded values grow (a list of small numbers costs
// about forty times its text): the memory one of them may hold, and that all connections'
// unfinished messages hold together, are bounded. A connection that passes a bound is
// disconnected, the server's heap stays within the budget and a small margin, and a client
// that sends ordinary requests keeps being answered.
TEST(Server, MemoryOfMessagesBeingReadIsBounded) {
  constexpr std::size_t budget = std::size_t(64) << 20;
  std::string opening = R"({"id":1,"method":"Test.echo","params":[0,"p",[)";
  std::string numbers;
  for (int i = 0; i < (1 << 18); ++i) numbers += "1,";  // 512 KiB a send
  const struct {
    const char* name;
    int connections;
    std::size_t message_limit;
  } cases[] = {{"one message over its limit", 1, std::size_t(16) << 20},
               {"eight messages over the budget", 8, std::size_t(256) << 20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = loopback_configuration();
    c.limits.max_message_memory = k.message_limit;
    c.message_memory_budget = budget;
    Served s(c);
    auto good = s.client();
    ASSERT_EQ(ask(good, echo_request), echo_reply);
    Heap_Peak heap;
    std::vector<std::unique_ptr<Raw_Client>> greedy;
    std::vector<test_support::Thread> senders;
    for (int i = 0; i < k.connections; ++i) {
      greedy.push_back(std::make_unique<Raw_Client>("127.0.0.1", s.server.port()));
      senders.emplace_back([&, client = greedy.back().get()] {
        client->send(opening);
        for (int n = 0; n < 16; ++n) client->send(numbers);  // sends fail once it is cut
      });
    }
    for (auto& sender : senders) sender.join();
    // Each would hold some 320 MiB: every one of them passes a bound and is cut.
    for (auto& client : greedy) EXPECT_TRUE(client->closed_by_peer());
    EXPECT_EQ(ask(good, echo_request), echo_reply);
    EXPECT_LT(heap.growth(), budget + (std::size_t(32) << 20)) << "held for unfinished messages";
  }
}

// Reads the next expected.size() bytes of the stream, which must be `expected`, without
// keeping them (a long reply taken with receive() would stay in the stream's buffer).
bool take_exactly(Raw_Stream& client, std::string_view expected) {
  char buffer[65536];
  std::size_t at = 0;
  while (at < expected.size()) {
    if (!test_support::wait_readable(client.fd())) return false;
    const ssize_t n =
        ::recv(client.fd(), buffer, std::min(sizeof buffer, expected.size() - at), 0);
    if (n <= 0) return false;
    if (expected.substr(at, static_cast<std::size_t>(n)) != std::string_view(buffer, n))
      return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A client on loopback whose receive buffer is small, so that what it does not read waits
// in the server rather than in the kernel.
std::unique_ptr<Raw_Client> small_window_client(std::uint16_t port) {
  const int small = 4096;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Raw_Client>(fd);
}

// Closes the client's socket with a reset instead of an orderly end.
void reset(Raw_Client& client) {
  const linger abort{1, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.close_connection();
}

// The heap's growth since `before`, 0 when it shrank.
std::size_t grown_since(std::size_t before) {
  const std::size_t now = live_heap_bytes();
  return now > before ? now - before : 0;
}

// A connection that has read a long message, or a long run of white space before a short
// one, keeps only a small read buffer once it is idle: the server's memory for idle
// connections does not follow the longest message each of them once sent.
TEST(Server, IdleConnectionsKeepOnlySmallReadBuffers) {
  constexpr int clients = 8;
  constexpr std::size_t bound = clients * (std::size_t(256) << 10);
  const std::string text(std::size_t(2) << 20, 'x');
  const struct {
    const char* name;
    std::string request, reply;
  } cases[] = {
      {"a long message", R"({"id":1,"method":"Test.echo","params":[")" + text + R"("]})",
       R"({"id":1,"result":[")" + text + R"("]})"},
      {"white space before a short message", std::string(std::size_t(3) << 20, ' ') + echo_request,
       echo_reply},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Served s;
    auto first = s.client();
    ASSERT_EQ(ask(first, echo_request), echo_reply);
    const std::size_t before = live_heap_bytes();
    std::vector<std::unique_ptr<Raw_Client>> idle;
    for (int i = 0; i < clients; ++i) {
      idle.push_back(std::make_unique<Raw_Client>("127.0.0.1", s.server.port()));
      idle.back()->send(k.request);
      ASSERT_TRUE(take_exactly(*idle.back(), k.reply)) << i;
    }
    // The last replies leave the send queues once their writes complete.
    EXPECT_TRUE(eventually([&] { return grown_since(before) < bound; }))
        << grown_since(before) << " bytes held for idle connections";
  }
}

// A connection closed while a message of its client is still open gives that message and
// its part of the budget back as it closes, also while something still holds the
// connection (here the test; in a host, a call that waits): the memory is free at once,
// and a good client's message as long fits the budget again.
TEST(Server, AClosedConnectionGivesBackItsUnfinishedMessage) {
  std::string numbers;
  for (int i = 0; i < (1 << 18); ++i) numbers += "1,";  // 512 KiB, some 20 MiB as decoded
  const std::string opening = R"({"id":1,"method":"Test.fail","params":[0,"p",[)";
  const std::string failed =
      R"({"error":{"code":-32603,"message":"Internal error: failed"},"id":1})";
  auto c = loopback_configuration();
  c.message_memory_budget = std::size_t(32) << 20;  // one such message, not two
  Served s(c);
  const std::size_t before = live_heap_bytes();
  Raw_Client open("127.0.0.1", s.server.port());
  open.send(opening);
  open.send(numbers);
  const auto held = s.server.connection(0);
  ASSERT_TRUE(eventually([&] { return grown_since(before) > (std::size_t(16) << 20); }));
  reset(open);
  ASSERT_TRUE(eventually([&] { return s.server.connections().empty(); }));
  EXPECT_TRUE(eventually([&] { return grown_since(before) < (std::size_t(1) << 20); }))
      << grown_since(before) << " bytes held for a closed connection";
  auto good = s.client();
  good.send(opening);
  good.send(numbers);
  EXPECT_EQ(ask(good, "1]]}"), failed);

  // A client that ends its stream in the middle of a message can never finish it: the
  // message goes at once, while the connection stays for the reply of a request that runs.
  const std::size_t start = live_heap_bytes();
  auto ending = s.client();
  ending.send(R"({"id":7,"method":"Test.hold","params":[]})");  // until the test lets it go
  ending.send(opening);
  ending.send(numbers);
  ASSERT_TRUE(eventually([&] { return grown_since(start) > (std::size_t(16) << 20); }));
  ASSERT_EQ(::shutdown(ending.fd(), SHUT_WR), 0);
  EXPECT_TRUE(eventually([&] { return grown_since(start) < (std::size_t(1) << 20); }))
      << grown_since(start) << " bytes held for a message that cannot end";
  s.server.holds.open();
  EXPECT_EQ(ending.receive(), R"({"id":7,"result":"held"})");
  EXPECT_TRUE(ending.closed_by_peer());
}

// Connections closed at any moment while their clients' long messages are being read, by
// the server (from another thread) or by the client: each frees its message and gives its
// part of the budget back, whether or not a reading session runs as it closes, and while
// the test still holds every one of them.
TEST(Server, ConnectionsClosedWhileReadingGiveBackTheirMessages) {
  const std::string chunk(std::size_t(64) << 10, 'x');
  const std::string opening = R"({"id":1,"method":"Test.fail","params":[0,"p",")";
  const std::string failed =
      R"({"error":{"code":-32603,"message":"Internal error: failed"},"id":1})";
  auto c = loopback_configuration();
  c.message_memory_budget = std::size_t(64) << 20;
  Served s(c);
  const std::size_t before = live_heap_bytes();
  std::vector<std::shared_ptr<Test_Connection>> held;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    Raw_Client client("127.0.0.1", s.server.port());
    client.send(opening);
    held.push_back(s.server.connection(static_cast<std::size_t>(round)));
    std::atomic<bool> streaming{true};
    test_support::Thread streamer([&] {
      // Up to 16 MiB of one string; sends fail once the connection is closed.
      for (int n = 0; n < 256 && streaming; ++n) client.send(chunk);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + round % 6 * 700));
    if (round % 2) held.back()->close();
    streaming = false;
    streamer.join();
    if (round % 2 == 0) reset(client);  // while the server still reads what it sent
  }
  ASSERT_TRUE(eventually([&] { return s.server.connections().empty(); }));
  EXPECT_TRUE(eventually([&] { return grown_since(before) < (std::size_t(2) << 20); }))
      << grown_since(before) << " bytes held for closed connections";
  // The budget takes a long message again.
  auto good = s.client();
  good.send(opening);
  for (int n = 0; n < 512; ++n) good.send(chunk);  // 32 MiB
  EXPECT_EQ(ask(good, "\"]}"), failed);
}

// Clients that send requests and read none of the replies: each is held off at its own
// queue's cap, and all of them together at the server's budget for messages waiting to be
// sent, so that the server's memory does not grow with their number. The other clients are
// served meanwhile, and once they read, every reply comes.
TEST(Server, UnsentMessagesOfAllConnectionsAreBounded) {
  constexpr int clients = 4;
  constexpr int requests = 160;  // 10 MiB of replies each
  constexpr int batch_size = 10;
  constexpr std::size_t budget = std::size_t(4) << 20;
  const std::string text(std::size_t(64) << 10, 'x');
  const std::string request = R"({"id":1,"method":"Test.echo","params":[")" + text + R"("]})";
  const std::string reply = R"({"id":1,"result":[")" + text + R"("]})";
  auto c = loopback_configuration();
  c.send_memory_budget = budget;  // each queue's own cap stays 64 MiB
  Served s(c);
  auto other = s.client();
  ASSERT_EQ(ask(other, echo_request), echo_reply);
  std::vector<std::unique_ptr<Raw_Client>> flooders;
  for (int i = 0; i < clients; ++i) {
    flooders.push_back(small_window_client(s.server.port()));
    ASSERT_TRUE(flooders.back());
    const int small = 4096;
    ASSERT_EQ(::setsockopt(s.server.connection(static_cast<std::size_t>(i) + 1)->native_socket(),
                           SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
              0);
  }

  Heap_Peak heap;
  std::atomic<int> sent{0};
  std::vector<test_support::Thread> senders;
  for (auto& flooder : flooders)
    senders.emplace_back([&, client = flooder.get()] {
      std::string batch;
      for (int i = 0; i < batch_size; ++i) batch += request;
      for (int n = 0; n < requests; n += batch_size) {
        client->send(batch);
        sent += batch_size;
      }
    });
  // The server has read what it takes once the senders are done or stuck and the heap
  // keeps its size; then it serves the other client.
  for (int i = 0; i < 100; ++i) {
    const int last = sent;
    const std::size_t then = live_heap_bytes();
    std::this_thread::sleep_for(300ms);
    const std::size_t now = live_heap_bytes();
    if (sent == last && (now > then ? now - then : then - now) < 4096) break;
  }
  EXPECT_EQ(ask(other, echo_request), echo_reply);
  EXPECT_LT(heap.growth(), budget + clients * (std::size_t(2) << 20))
      << "held for clients that read nothing";

  // Reading resumes as the replies are taken: every request is answered.
  for (auto& flooder : flooders)
    for (int r = 0; r < requests; ++r) ASSERT_TRUE(take_exactly(*flooder, reply)) << r;
  for (auto& sender : senders) sender.join();
}

// The server takes as many connections at once as its configuration says; a client beyond
// them is told why, in a message no request of its own waits for, and disconnected.
TEST(Server, ConnectionsBeyondTheLimitAreRefused) {
  auto c = loopback_configuration();
  c.max_connections = 2;
  Served s(c);
  // One after the other, so that the first connection made is a's.
  auto a = std::make_unique<Raw_Client>("127.0.0.1", s.server.port());
  ASSERT_EQ(ask(*a, echo_request), echo_reply);
  auto b = s.client();
  ASSERT_EQ(ask(b, echo_request), echo_reply);
  const std::string refusal =
      R"({"error":{"code":-32000,"message":"Too many connections: the server takes at most 2 )"
      R"(at once."},"id":null})";
  for (const bool asks : {false, true}) {
    SCOPED_TRACE(asks);
    auto refused = s.client();
    if (asks) refused.send(echo_request);  // a request sent before the refusal arrives
    EXPECT_EQ(refused.receive(), refusal);
    EXPECT_TRUE(refused.closed_by_peer());
  }
  EXPECT_EQ(s.server.connections().size(), 2u);
  EXPECT_EQ(ask(b, echo_request), echo_reply);
  // A connection that ends makes room for the next once it has let go of what its client
  // held (here an object whose release waits for the test): until then it is listed, and
  // counted, still.
  std::promise<void> releasing, release;
  {
    auto adapter = Test_Instance::adapter_of(*s.server.connection(0));
    std::lock_guard lock(adapter->mutex);
    adapter->objects[9] = std::shared_ptr<Host_Object>(
        new Host_Object(s.server), [&, go_on = release.get_future().share()](Host_Object* object) {
          releasing.set_value();
          go_on.wait();
          delete object;
        });
  }
  a.reset();
  releasing.get_future().wait();
  EXPECT_EQ(s.server.connections().size(), 2u);
  {
    auto refused = s.client();
    EXPECT_EQ(refused.receive(), refusal);
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] { return s.server.connections().size() == 1; }));
  auto next = s.client();
  EXPECT_EQ(ask(next, echo_request), echo_reply);
}

TEST(Server, HostObjectsAreReleasedWithTheirConnection) {
  Served s;
  {
    auto client = s.client();
    for (int id : {1, 2})
      EXPECT_EQ(ask(client, fmt::format(R"({{"id":1,"method":"Test.make","params":[{}]}})", id)),
                fmt::format(R"({{"id":1,"result":{}}})", id));
    EXPECT_EQ(s.server.objects_destroyed, 0);
  }
  EXPECT_TRUE(eventually([&] { return s.server.objects_destroyed == 2; }));
  EXPECT_TRUE(eventually([&] { return s.server.connections().empty(); }));

  // Stopping releases them before it returns. (The objects' destructors take the server's
  // locks: destroyed under one of them, they would deadlock.)
  auto client = s.client();
  EXPECT_EQ(ask(client, R"({"id":1,"method":"Test.make","params":[3]})"), R"({"id":1,"result":3})");
  s.server.stop();
  EXPECT_EQ(s.server.objects_destroyed, 3);
}

// A release and a request right after it that hands the same object out again: the
// release is applied first, as it was sent, so the object handed out stays.
TEST(Server, AReleaseIsAppliedBeforeTheMessagesThatFollowIt) {
  Served s;
  auto client = s.client();
  auto adapter = Test_Instance::adapter_of(*s.server.connection(0));
  // A slow release: a request read meanwhile would otherwise run before it ends.
  adapter->before_delete = [](unsigned long) { std::this_thread::sleep_for(2ms); };
  for (int i = 0; i < 100; ++i) {
    client.send(R"({"method":"Test.delete","params":[5]})");
    EXPECT_EQ(ask(client, R"({"id":1,"method":"Test.make","params":[5]})"), R"({"id":1,"result":5})");
    std::lock_guard lock(adapter->mutex);
    ASSERT_TRUE(adapter->objects.count(5)) << i;
  }
}

TEST(Server, AcceptedSocketsKeepAliveWithoutDelay) {
  Served s;
  auto client = s.client();
  EXPECT_EQ(ask(client, echo_request), echo_reply);
  const int fd = s.server.connection(0)->native_socket();
  for (const auto& [level, option] :
       std::initializer_list<std::pair<int, int>>{{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_NODELAY}}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, level, option, &on, &len), 0);
    EXPECT_NE(on, 0);
  }
}

// ---- accepting and stopping -------------------------------------------------------------

TEST(Server, FailedAcceptsAreRetried) {
  // A port given by number stays bound while its socket stops listening below (one the
  // system chose would be let go of).
  Served s(Served::Idle{});
  auto c = loopback_configuration();
  start_on_a_spare_port(s.server, c);
  // A connection that cannot be made costs only its own client.
  s.server.refuse_next = 1;
  auto refused = s.client();
  EXPECT_TRUE(refused.closed_by_peer());
  auto next = s.client();
  EXPECT_EQ(ask(next, echo_request), echo_reply);

  // The listening socket stops listening under the server: its accepts fail (as they do
  // while the process is out of file descriptors) until it listens again.
  const int listener = listening_socket(s.server.port());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  EXPECT_FALSE(Remote::port_is_accepting_connections(s.server.port(), "127.0.0.1", 1s));
  std::this_thread::sleep_for(50ms);  // a few failed accepts
  ASSERT_EQ(::listen(listener, 16), 0);
  auto later = s.client();
  EXPECT_EQ(ask(later, echo_request), echo_reply);
}

// A connection closed before the server lists it (by host code on another thread, a moment
// after it is made) leaves the server's set all the same: kept there, it would hold one of
// max_connections places for good.
TEST(Server, AConnectionClosedBeforeItIsListedLeavesItsPlace) {
  auto c = loopback_configuration(2);
  c.max_connections = 1;
  Served s(c);
  s.server.close_next = 1;
  auto closed = s.client();
  EXPECT_TRUE(closed.closed_by_peer());
  // The server has let go of it, so its accept is over.
  ASSERT_TRUE(eventually([&] { return !s.server.connection(0); }));
  EXPECT_TRUE(s.server.connections().empty());
  auto next = s.client();
  EXPECT_EQ(ask(next, echo_request), echo_reply);
}

TEST(Server, StopWakesHandlersThatWaitAndDestructionStops) {
  auto c = waiting_configuration(0);  // callbacks wait without limit
  auto server = std::make_unique<Test_Instance>();
  server->start(c);
  Raw_Client client("127.0.0.1", server->port());
  client.send(R"({"id":1,"method":"Test.callback","params":[5]})");
  EXPECT_EQ(client.receive(), R"({"id":0,"method":"call","params":[5]})");
  server.reset();  // the handler waiting for the answer is woken, its thread joined
  EXPECT_TRUE(client.closed_by_peer());
}

// Requests, callbacks and replies in flight while the server stops and starts again: what
// one run leaves behind must not reach the next (AddressSanitizer and ThreadSanitizer watch).
TEST(Server, TrafficAcrossStopAndRestart) {
  Test_Instance server;
  auto c = waiting_configuration(test_support::peer_wait_ms);
  c.threads = 3;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 0)
      start_on_a_spare_port(server, c);
    else
      restart_on_its_port(server, c);
    std::atomic<int> flowing{0};
    std::vector<test_support::Thread> clients;
    for (int t = 0; t < 3; ++t)
      clients.emplace_back([&, t] {
        Raw_Client client("127.0.0.1", server.port());
        const std::string request =
            t == 0 ? R"({"id":1,"method":"Test.callback","params":[5]})" : echo_request;
        if (client.connected() && !ask(client, request).empty()) ++flowing;
        for (int i = 0; i < 2000; ++i) client.send(request);
      });
    EXPECT_TRUE(eventually([&] { return flowing == 3; }));
    server.stop();
    for (auto& t : clients) t.join();
  }
}

}  // namespace

// A long reply goes out in many writes while its client takes it piece by piece; the
// client's malformed input closes the connection on the thread that reads it meanwhile.
// Each of those writes is started under the connection's lock, so the close never meets a
// write being started on another I/O thread (the sanitizers see the socket's state torn
// down under it otherwise). Stress: the close falls anywhere in the reply.
TEST(Server, AWriteInProgressMeetsAClose) {
  const std::string text(std::size_t(1) << 20, 'x');
  const std::string request = R"({"id":1,"method":"Test.echo","params":[")" + text + R"("]})";
  Served s(loopback_configuration());
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    auto client = small_window_client(s.server.port());
    ASSERT_TRUE(client);
    const auto connection = s.server.connection(static_cast<std::size_t>(round));
    ASSERT_TRUE(connection);
    const int small = 4096;
    ::setsockopt(connection->native_socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    client->send(request);
    // Taking the reply keeps the server's writes going on its I/O threads; the close comes
    // after a part of it that differs from round to round.
    std::atomic<std::size_t> taken{0};
    test_support::Thread taker([&] {
      char piece[2048];
      for (ssize_t n; (n = ::recv(client->fd(), piece, sizeof piece, 0)) > 0;) taken += std::size_t(n);
      taken = std::size_t(-1);
    });
    const std::size_t before_close = text.size() / rounds * std::size_t(round);
    while (taken < before_close) std::this_thread::yield();
    client->send("]");
    taker.join();  // ends with the close
  }
  auto other = s.client();
  EXPECT_EQ(ask(other, echo_request), echo_reply);
}
