// The test host published by a launcher on loopback, and raw clients that speak to it in
// JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VelkIo/json/json.hpp"
#include "remote_objects/server/launcher.hpp"
#include "remote_transport/raw_server.hpp"
#include "support/loopback.hpp"
#include "support/test_host.hpp"

namespace server_test {

using transport_test::Raw_Client;
using transport_test::Raw_Stream;

inline Remote::Server::Configuration loopback(std::int64_t timeout_ms = test_support::peer_wait_ms,
                                              std::uint64_t threads = 4) {
  Remote::Server::Configuration c;
  c.threads = threads;
  c.timeout = timeout_ms;
  c.endpoints = {{"127.0.0.1", 0}};
  return c;
}

// A started launcher publishing a test host.
struct Served {
  explicit Served(const Remote::Server::Configuration& c = loopback()) {
    launcher.create(host.application());
    launcher.start(c);
  }
  // Published by a launcher that has not been started.
  static constexpr struct Not_Started {
  } not_started{};
  explicit Served(Not_Started) { launcher.create(host.application()); }
  std::uint16_t port() const { return launcher.listening_endpoints().at(0).port(); }
  std::unique_ptr<Raw_Client> client() const {
    return std::make_unique<Raw_Client>("127.0.0.1", port());
  }

  test_host::Host host;  // outlives the server
  Remote::Server::Launcher<Remote::Application> launcher;
};

// {"id":id,"method":method,"params":params} with `params` as JSON text.
inline std::string request(std::string_view method, std::string_view params, int id = 1) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
         "\",\"params\":" + std::string(params) + "}";
}
inline std::string notification(std::string_view method, std::string_view params) {
  return "{\"method\":\"" + std::string(method) + "\",\"params\":" + std::string(params) + "}";
}

// The reply text to one request.
inline std::string ask(Raw_Stream& client, std::string_view method, std::string_view params) {
  client.send(request(method, params));
  return client.receive();
}

// The "result" of the reply to a request; a failure of the test when there is none.
inline JSON::Value result(Raw_Stream& client, std::string_view method, std::string_view params) {
  const std::string text = ask(client, method, params);
  const JSON::Value reply = JSON::parse(text);
  const auto* map = std::get_if<JSON::Object>(&reply);
  if (!map || !map->count("result")) {
    ADD_FAILURE() << method << " " << params << " answered " << text;
    return JSON::Value();
  }
  return map->at("result");
}

// The object id a request answers, as JSON text to put into later params.
inline std::string id_of(Raw_Stream& client, std::string_view method, std::string_view params) {
  const JSON::Value id = result(client, method, params);
  EXPECT_TRUE(std::holds_alternative<JSON::Number>(id)) << method << " " << params;
  return JSON::dump(id);
}

inline std::string ok(const std::string& result_text, int id = 1) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + result_text + "}";
}
inline std::string error(int code, std::string_view message, int id = 1) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" +
         JSON::dump(JSON::Value(std::string(message))) + "},\"id\":" + std::to_string(id) + "}";
}
inline std::string unknown_object(int id = 1) { return error(-32603, "Internal error: Unknown object", id); }
inline std::string invalid_params(std::string_view params, int id = 1) {
  return error(-32602, "Invalid params: " + std::string(params), id);
}

// A connection on an open loopback socket that nobody reads: its tables work, and the test
// calls it directly.
struct In_Process {
  In_Process() : instance(host.application()) {
    std::uint16_t port = 0;
    listener = test_support::listen_loopback(1, port);
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    peer = test_support::accept_own(listener);
    connection = std::make_shared<Remote::Server::Connection>(instance, std::move(socket));
  }
  ~In_Process() {
    connection.reset();
    ::close(peer);
    ::close(listener);
  }
  test_host::Host host;
  Remote::Server::Instance<Remote::Application> instance;
  boost::asio::io_context context;
  int listener = -1, peer = -1;
  std::shared_ptr<Remote::Server::Connection> connection;
};

}  // namespace server_test
