/*
 * Publishes one root object to clients: the launcher owns a server instance and swaps, starts,
 * stops or drops it, and the instance turns each accepted socket into a connection that already
 * knows the root. The instance and the launcher each hold a shared reference to the application,
 * so it outlives the server's use of it.
 */
#include "remote_objects/server/launcher.hpp"

#include <sstream>
#include <stdexcept>

#include "VelkIo/core/text_stream.hpp"

namespace Remote::Server {

template <class X>
Instance<X>::Instance(std::shared_ptr<X> application) : application(std::move(application)) {
  if (!this->application) throw std::invalid_argument("There is no application to publish.");
}

template <class X>
Instance<X>::~Instance() {
  // Stopped here, while create_connection is still there to be called.
  try {
    // An exception leaving a destructor would terminate the program, so a failed stop is
    // swallowed.
    stop();
  } catch (...) {
  }
}

template <class X>
std::shared_ptr<Connection> Instance<X>::create_connection(boost::asio::ip::tcp::socket socket) {
  const std::shared_ptr<Connection> connection =
      std::make_shared<Connection>(*this, std::move(socket));
  // Entered before the connection is returned, so that the client's first request already finds
  // object 0.
  connection->template adapter_for<X>()->enter(0, application);
  return connection;
}

template <class X>
Launcher<X>::Instance::~Instance() = default;

template <class X>
Launcher<X>::~Launcher() {
  instance.reset();
  application.reset();
}

template <class X>
void Launcher<X>::create(std::shared_ptr<X> const& published) {
  // Built first: an empty pointer throws here and leaves the previous server and application
  // untouched.
  auto made = std::make_shared<Instance>(published);
  application = published;
  instance = std::move(made);  // the previous one stops as it goes
}

template <class X>
void Launcher<X>::start(Configuration const& configuration) {
  if (!instance) throw std::logic_error("The launcher has no server to start: create one first.");
  instance->start(configuration);
}

template <class X>
void Launcher<X>::stop() {
  if (instance && instance->is_running()) instance->stop();
}

template <class X>
void Launcher<X>::destroy() {
  stop();
  instance.reset();
  application.reset();
}

template <class X>
typename Launcher<X>::Status Launcher<X>::status() {
  Status status;
  status.created = instance != nullptr;
  if (!instance || !instance->is_running()) return status;
  status.running = true;
  for (const auto& [address, port] : instance->connections()) {
    std::ostringstream text;
    // Peer ::1 on port 5000 gives "::1:5000".
    text << address << ':' << port;
    status.connections.push_back(Velk::text_of(std::move(text)));
  }
  return status;
}

template <class X>
std::vector<boost::asio::ip::tcp::endpoint> Launcher<X>::listening_endpoints() const {
  return instance ? instance->listening_endpoints() : std::vector<boost::asio::ip::tcp::endpoint>();
}

// The member bodies are visible only here, so another root type needs its own pair of lines.
template class Instance<Application>;
template class Launcher<Application>;

}  // namespace Remote::Server
