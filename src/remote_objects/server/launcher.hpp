// How a host publishes its application: Remote::Server::Launcher<Remote::Application>.
//
//   Remote::Server::Launcher<Remote::Application> launcher;
//   launcher.create(application);          // a stopped server for it
//   Remote::Server::Configuration c;       // port 12345, 4 I/O threads, [::]
//   c.endpoints = {{"127.0.0.1", 0}};      // loopback, a port the system chooses
//   launcher.start(c);
//   auto port = launcher.listening_endpoints().at(0).port();
//   launcher.status();                     // running, created, "address:port" per client
//   launcher.destroy();                    // stops, drops the server and the application
//
// Every connection reaches the application as object 0 of the wire class "Lyth", and
// every object reachable from it through the object tables of its connection.
//
//   state     instance  running  status()
//   empty     none      -        running false, created false, no connections
//   created   set       no       running false, created true, no connections
//   running   set       yes      running true, created true, one entry per readable peer
//
// create leads from any state to created (a running server is stopped with its instance),
// start from created to running, stop from running to created, destroy from any state to
// empty. start without an instance, or on a running one, throws std::logic_error. The
// operations take no lock of their own: call them from one thread at a time, and never
// from a call that runs on one of the server's I/O threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "remote_objects/server/server.hpp"
#include "remote_transport/server.hpp"

namespace Remote::Server {

// The server of one published root object X: every accepted socket becomes a connection
// whose adapter of X holds `application` under the object id 0.
template <class X>
class Instance : public Abstract_Instance {
 public:
  // `application` must not be empty (std::invalid_argument).
  explicit Instance(std::shared_ptr<X> application);
  // Stops a running instance, then releases the application.
  ~Instance() override;

  std::shared_ptr<Connection> create_connection(boost::asio::ip::tcp::socket socket) override;

  const std::shared_ptr<X> application;
};

struct Launcher_Status {
  bool running = false;
  bool created = false;
  // "address:port" of every open connection's peer (IPv6 addresses without brackets).
  std::vector<std::string> connections;
};

template <class X>
class Launcher {
 public:
  class Instance : public Server::Instance<X> {
   public:
    using Server::Instance<X>::Instance;
    ~Instance() override;
  };
  using Status = Launcher_Status;

  Launcher() = default;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  // Drops the instance (stopping it), then the application.
  virtual ~Launcher();

  // Publishes `application` (not empty: std::invalid_argument) on a new, stopped instance;
  // the previous instance is stopped and dropped.
  void create(std::shared_ptr<X> const& application);
  // std::logic_error without an instance, or when it runs already; the transport's errors
  // (endpoints, bind, threads) leave it stopped.
  void start(Configuration const& configuration);
  // Stops a running instance; nothing otherwise.
  void stop();
  // Stops a running instance, then drops it and the application.
  void destroy();
  Status status();
  // Where the running instance listens, with the ports the system chose for port 0; empty
  // when there is none.
  std::vector<boost::asio::ip::tcp::endpoint> listening_endpoints() const;

  std::shared_ptr<X> application;
  std::shared_ptr<Instance> instance;
};

extern template class Instance<Application>;
extern template class Launcher<Application>;

}  // namespace Remote::Server
