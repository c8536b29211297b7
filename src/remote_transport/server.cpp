#include "remote_transport/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "VelkIo/core/close_on_exec.hpp"
#include "remote_transport/network.hpp"
#include "remote_transport/protocol.hpp"

namespace Remote::Server {

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The instance whose stop runs on this thread: closing its connections releases host
// objects (a future a wait held), whose destructors may call stop() again.
thread_local const Abstract_Instance* server_stopping_here = nullptr;

constexpr int backlog = 4096;
// A failing accept (the process is out of file descriptors, say) fails again at once while
// its cause lasts: it is retried after a pause that doubles up to a second.
constexpr auto first_retry = 10ms;
constexpr auto last_retry = 1000ms;

tcp::endpoint endpoint_of(const Configuration::Endpoint& entry, std::uint16_t default_port) {
  if (entry.port > 65535) throw std::bad_cast();
  const auto port = entry.port < 0 ? default_port : static_cast<std::uint16_t>(entry.port);
  return {boost::asio::ip::make_address(entry.address), port};
}

// Every endpoint to listen on, read before the first acceptor opens.
std::vector<tcp::endpoint> endpoints_of(const Configuration& configuration) {
  std::vector<tcp::endpoint> endpoints;
  if (configuration.all_interfaces) {
    for (const auto& text : interfaces(InterfaceTypes::all)) {
      const tcp::endpoint endpoint(boost::asio::ip::make_address(text), configuration.port);
      // The system lists an address once per entry that carries it; one acceptor takes it.
      if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
        endpoints.push_back(endpoint);
    }
  } else if (!configuration.endpoints.empty()) {
    for (const auto& entry : configuration.endpoints)
      endpoints.push_back(endpoint_of(entry, configuration.port));
  } else {
    endpoints.emplace_back(boost::asio::ip::address_v6::any(), configuration.port);
  }
  return endpoints;
}

// The memory of the one wait for a client that a listener has pending at a time, kept from
// its first wait on: waiting again allocates nothing, so a listener whose completion failed
// for want of memory can still wait for the next client.
class Wait_Memory {
 public:
  Wait_Memory() = default;
  Wait_Memory(const Wait_Memory&) = delete;
  Wait_Memory& operator=(const Wait_Memory&) = delete;
  ~Wait_Memory() { ::operator delete(block_); }

  void* allocate(std::size_t bytes) {
    if (in_use_.exchange(true, std::memory_order_acquire)) return ::operator new(bytes);
    if (bytes <= size_) return block_;
    try {
      void* const larger = ::operator new(bytes);
      ::operator delete(block_);
      block_ = larger;
      size_ = bytes;
      return block_;
    } catch (...) {
      in_use_.store(false, std::memory_order_release);
      throw;
    }
  }
  void deallocate(void* p) noexcept {
    if (p == block_)
      in_use_.store(false, std::memory_order_release);
    else
      ::operator delete(p);
  }

 private:
  void* block_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<bool> in_use_{false};
};

// The allocator of a listener's completion: the listener's wait memory, or (without one)
// the heap.
template <class T>
class Wait_Allocator {
 public:
  using value_type = T;
  explicit Wait_Allocator(Wait_Memory* memory) noexcept : memory_(memory) {}
  template <class U>
  Wait_Allocator(const Wait_Allocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(memory_ ? memory_->allocate(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (memory_)
      memory_->deallocate(p);
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const Wait_Allocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }
  template <class U>
  bool operator!=(const Wait_Allocator<U>& other) const noexcept {
    return memory_ != other.memory_;
  }

 private:
  template <class>
  friend class Wait_Allocator;
  Wait_Memory* memory_;
};

// Clients that were there when the wait ended and are not any more: the next wait is
// armed at once.
bool no_client(const boost::system::error_code& error) {
  return error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
         error == boost::asio::error::connection_aborted ||
         (error.category() == boost::system::system_category() && error.value() == EPROTO);
}

}  // namespace

// One listening endpoint. Its waits for clients and its retry timers hold it, so a
// completion that outlives its run finds it still there (closed).
struct Abstract_Instance::Listener {
  explicit Listener(boost::asio::io_context& context) : acceptor(context), timer(context) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }
  // Opens the acceptor for `protocol` (throwing "open: ..." when it cannot), recorded for
  // the children made by fork as it is made.
  void open_for(const tcp& endpoint_protocol) {
    protocol = endpoint_protocol;
    const auto listed = Remote::detail::Child_Closes::lock();
    Velk::detail::open_close_on_exec(acceptor, protocol);
    copy.fd = acceptor.native_handle();
  }
  // Closes the acceptor; the children forget its number as it closes.
  void close() noexcept {
    const auto listed = Remote::detail::Child_Closes::lock();
    copy.fd = -1;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  // The listening socket's number, which a child made by fork closes as it is made.
  Remote::detail::Child_Closes copy;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v6();  // of the acceptor, and of the sockets it accepts
  boost::asio::steady_timer timer;
  std::chrono::milliseconds retry{0};
  bool open = true;  // under connections_mutex_
  // A wait for a client or a retry timer is pending (under connections_mutex_).
  bool armed = false;
  Wait_Memory wait_memory;
};

// A completion of a listener: its wait for a client, or its retry timer. What the step
// throws (no memory to accept the client, or to set its connection up) is the server's and
// ends no connection: the listener goes on (listen_again).
struct Abstract_Instance::Listener_Completion {
  using allocator_type = Wait_Allocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(memory); }

  void operator()(const boost::system::error_code& error) {
    try {
      (instance->*step)(listener, error);
    } catch (...) {
      instance->listen_again(listener);
    }
  }

  Abstract_Instance* instance;
  std::shared_ptr<Listener> listener;
  void (Abstract_Instance::*step)(const std::shared_ptr<Listener>&,
                                  const boost::system::error_code&);
  Wait_Memory* memory;  // where the operation lives; none: the heap
};

// Everything of one start: its own I/O context, so that what one run leaves queued is
// destroyed with it and never runs in the next.
struct Abstract_Instance::Run {
  std::shared_ptr<boost::asio::io_context> context = std::make_shared<boost::asio::io_context>();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(*context);
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<tcp::endpoint> endpoints;
  std::vector<std::thread> threads;
  std::shared_ptr<Shared_Budgets> budget;
  // The server's lingering sockets; declared after the context, so that the run lets go of
  // their strand before it lets go of the context.
  std::shared_ptr<Remote::detail::Lingering_Sockets> lingering;
};

Abstract_Instance::Abstract_Instance() = default;

Abstract_Instance::~Abstract_Instance() {
  if (inherited()) {
    // The parent's run, with its context, threads and listeners, is left as it is; so are
    // the connections (Parent_Only).
    static_cast<void>(run_.release());
    return;
  }
  try {
    std::lock_guard control(control_mutex_);
    halt();
  } catch (...) {
  }
}

bool Abstract_Instance::inherited() const noexcept {
  const std::uint64_t made = run_forks_.load();
  return made != no_run && made != Remote::detail::forks();
}

bool Abstract_Instance::runs(const void* instance) noexcept {
  return static_cast<const Abstract_Instance*>(instance)->run_forks_.load() != no_run;
}

bool Abstract_Instance::is_io_thread_of(const Abstract_Instance* instance) {
  return Remote::detail::is_io_thread_of(instance);
}

bool Abstract_Instance::is_stopping_thread_of(const Abstract_Instance* instance) {
  return server_stopping_here == instance;
}

std::shared_ptr<boost::asio::io_context> Abstract_Instance::current_context() const {
  std::lock_guard lock(instance_mutex_);
  return run_ ? run_->context : nullptr;
}

std::shared_ptr<Shared_Budgets> Abstract_Instance::current_budget() const {
  std::lock_guard lock(instance_mutex_);
  return run_ ? run_->budget : nullptr;
}

std::shared_ptr<Remote::detail::Lingering_Sockets> Abstract_Instance::current_lingering() const {
  std::lock_guard lock(instance_mutex_);
  return run_ ? run_->lingering : nullptr;
}

// ---- start and stop ---------------------------------------------------------------------

void Abstract_Instance::start(Configuration const& given) {
  if (given.threads == 0) throw std::invalid_argument("A server needs at least one I/O thread.");
  if (inherited())
    throw std::logic_error(
        "The server is the parent process's: a child made by fork starts a server of its own.");
  // Copied before any lock is taken: the copy of the logger is the program's code. Once
  // swapped in, `next` holds the previous configuration.
  auto next = std::make_shared<const Configuration>(given);
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(instance_mutex_);
    if (run_) throw std::logic_error("The server is already running.");
    // From here to the end of the stop, a child made by fork finds the run its parent's:
    // marked before anything changes, with the configuration, in one hold of the lock that
    // every fork holds as it makes its child (see Fork_Locks).
    const auto listed = Remote::detail::Child_Closes::lock();
    run_forks_ = Remote::detail::forks();
    configuration_.swap(next);
  }
  const Configuration& configuration = *configuration_;
  try {
    const auto endpoints = endpoints_of(configuration);
    auto run = std::make_unique<Run>();
    run->budget = std::make_shared<Shared_Budgets>(configuration.message_memory_budget,
                                                   configuration.send_memory_budget);
    run->lingering = std::make_shared<Remote::detail::Lingering_Sockets>(
        configuration.max_lingering, run->context->get_executor());
    for (const auto& endpoint : endpoints) {
      auto listener = std::make_shared<Listener>(*run->context);
      run->listeners.push_back(listener);
      auto& acceptor = listener->acceptor;
      listener->open_for(endpoint.protocol());
      // An acceptor on an IPv6 address also takes IPv4 clients (on [::], all of them).
      if (endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(false));
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      boost::system::error_code bind_error;  // said with the address: "bind to [::]:12345: ..."
      if (acceptor.bind(endpoint, bind_error); bind_error)
        throw boost::system::system_error(bind_error, fmt::format("bind to {}", fmt::streamed(endpoint)));
      acceptor.listen(backlog);
      // The client is taken in the wait's completion (accepted); one that is gone by then
      // is told, and the next is waited for.
      acceptor.non_blocking(true);
      acceptor.set_option(tcp::acceptor::enable_connection_aborted(true));
      run->endpoints.push_back(acceptor.local_endpoint());
    }
    std::lock_guard lock(instance_mutex_);
    run_ = std::move(run);
    {
      std::lock_guard accepting(connections_mutex_);
      for (const auto& listener : run_->listeners) accept_connection(listener);
    }
    thread_count_ = 0;
    run_->threads.reserve(configuration.threads);  // a started thread is never dropped
    for (std::uint64_t i = 0; i < configuration.threads; ++i) {
      run_->threads.push_back(Remote::detail::start_io_thread(run_->context, this));
      ++thread_count_;
    }
  } catch (...) {
    try {
      halt();
    } catch (...) {
    }
    throw;
  }
}

void Abstract_Instance::stop() {
  if (inherited()) return;
  if (is_io_thread_of(this))
    throw std::logic_error("A server cannot be stopped on one of its own I/O threads.");
  // Called by what the stop under way on this thread releases: that stop ends the server.
  if (server_stopping_here == this) return;
  std::lock_guard control(control_mutex_);
  halt();
}

void Abstract_Instance::halt() {
  struct Stopping_Here {
    explicit Stopping_Here(const Abstract_Instance* instance) : before(server_stopping_here) {
      server_stopping_here = instance;
    }
    ~Stopping_Here() { server_stopping_here = before; }
    const Abstract_Instance* before;
  } stopping_here(this);
  // Once all is stopped, a child made by fork has nothing of the parent's in the instance:
  // marked, as the start marked the run, under the lock that every fork holds. A stop that
  // finds the instance stopped changes nothing and marks nothing.
  struct Stopped {
    ~Stopped() {
      if (run_forks.load() == no_run) return;
      const auto listed = Remote::detail::Child_Closes::lock();
      run_forks.store(no_run);
    }
    std::atomic<std::uint64_t>& run_forks;
  } stopped{run_forks_};
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(instance_mutex_);
    run = std::move(run_);
  }
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(connections_mutex_);
    if (run)
      for (const auto& listener : run->listeners) {
        listener->open = false;
        listener->close();
        listener->timer.cancel();
      }
    closing.assign(connections_->begin(), connections_->end());
    connections_->clear();
    // From now on, what they let go of on other threads is left to this one.
    for (const auto& connection : closing) connection->leave_to_stop();
  }
  // Outside the server's locks: closing releases the objects the clients held, whose
  // destructors may use the server. It also ends every callback request that waits, so the
  // handlers that wait in them return. What the I/O threads let go of meanwhile (the waits
  // they were looking at, the objects of requests that ended, all that a connection that
  // failed on its own held) is released here too, once those threads have ended.
  struct Release_Left {
    ~Release_Left() {
      for (const auto& connection : closing) connection->release_left_to_stop();
    }
    const std::vector<std::shared_ptr<Connection>>& closing;
  } release_left{closing};
  for (const auto& connection : closing) connection->close();
  if (!run) return;
  run->work.reset();
  run->context->stop();
  const auto me = std::this_thread::get_id();
  for (auto& thread : run->threads) {
    if (thread.get_id() != me)
      thread.join();
    else
      thread.detach();  // it holds the context and leaves its loop when its handler returns
  }
  thread_count_ = 0;
}

// ---- queries ----------------------------------------------------------------------------

Configuration Abstract_Instance::configuration() const {
  std::shared_ptr<const Configuration> current;
  if (inherited()) {
    // The parent's threads may have held the lock; every fork found the pointer whole.
    current = configuration_;
  } else {
    std::lock_guard lock(instance_mutex_);
    current = configuration_;
  }
  return *current;  // copied outside the lock: the logger's copy is the program's code
}

bool Abstract_Instance::is_running() const {
  if (inherited()) return false;
  std::lock_guard lock(instance_mutex_);
  return run_ && !run_->threads.empty() && run_->threads.front().joinable();
}

std::vector<std::pair<Abstract_Instance::Address, unsigned short>> Abstract_Instance::connections() {
  std::vector<std::pair<Address, unsigned short>> peers;
  if (inherited()) return peers;
  std::lock_guard lock(connections_mutex_);
  for (const auto& connection : *connections_)
    if (const auto& peer = connection->peer()) peers.push_back(*peer);
  return peers;
}

std::vector<tcp::endpoint> Abstract_Instance::listening_endpoints() const {
  if (inherited()) return {};
  std::lock_guard lock(instance_mutex_);
  return run_ ? run_->endpoints : std::vector<tcp::endpoint>();
}

void Abstract_Instance::remove(std::shared_ptr<Connection> connection) {
  if (inherited()) return;
  std::shared_ptr<Connection> removed;  // released after the lock
  std::lock_guard lock(connections_mutex_);
  const auto it = connections_->find(connection);
  if (it == connections_->end()) return;
  removed = *it;
  connections_->erase(it);
}

// ---- accepting --------------------------------------------------------------------------

void Abstract_Instance::accept_connection(const std::shared_ptr<Listener>& listener) {
  // A wait, and the accept in its completion: there a failure to set the client's socket up
  // (no memory to register it) is one of this server's handlers, which goes on, where the
  // I/O context's own completion of an accept would drop the listener's only operation.
  listener->acceptor.async_wait(
      tcp::acceptor::wait_read,
      Listener_Completion{this, listener, &Abstract_Instance::accepted, &listener->wait_memory});
  listener->armed = true;
}

void Abstract_Instance::accept_later(const std::shared_ptr<Listener>& listener) {
  listener->retry = std::clamp(listener->retry * 2, std::chrono::milliseconds(first_retry),
                               std::chrono::milliseconds(last_retry));
  listener->timer.expires_after(listener->retry);
  listener->timer.async_wait(
      Listener_Completion{this, listener, &Abstract_Instance::retried, nullptr});
  listener->armed = true;
}

void Abstract_Instance::retried(const std::shared_ptr<Listener>& listener,
                                const boost::system::error_code& error) {
  std::lock_guard lock(connections_mutex_);
  listener->armed = false;
  if (!error && listener->open) accept_connection(listener);
}

void Abstract_Instance::listen_again(const std::shared_ptr<Listener>& listener) noexcept {
  try {
    std::lock_guard lock(connections_mutex_);
    if (!listener->open || listener->armed) return;  // stopped, or waiting already
    try {
      accept_later(listener);  // after a pause, as after a failed accept
    } catch (...) {
      accept_connection(listener);  // no memory for the pause: at once, in its own memory
    }
  } catch (...) {
  }
}

void Abstract_Instance::accepted(const std::shared_ptr<Listener>& listener,
                                 const boost::system::error_code& error) {
  tcp::socket socket(listener->acceptor.get_executor());
  // The accepted socket's number, which a child made by fork closes as it is made, until
  // the connection's own entry takes it over (or the socket closes).
  Remote::detail::Child_Closes in_hand;
  bool room = false;
  {
    std::lock_guard lock(connections_mutex_);
    listener->armed = false;
    if (!listener->open) return;  // stopped
    boost::system::error_code failure = error;
    if (!failure) {
      // Taken close-on-exec, which the acceptor's own accept does not do, and recorded as it
      // is taken.
      const auto listed = Remote::detail::Child_Closes::lock();
      const int fd =
          Velk::detail::accept_close_on_exec(listener->acceptor.native_handle(), failure);
      if (fd >= 0) {
        in_hand.fd = fd;
        try {
          Velk::detail::adopt_socket(socket, listener->protocol, fd, failure);
        } catch (...) {
          in_hand.fd = -1;  // closed
          throw;
        }
        if (failure) in_hand.fd = -1;
      }
    }
    if (no_client(failure)) {
      accept_connection(listener);
      return;
    }
    if (failure) {
      accept_later(listener);
      return;
    }
    listener->retry = {};
    // The next client is accepted while this one is set up.
    accept_connection(listener);
    room = connections_->size() + accepting_ < configuration_->max_connections;
    if (room) ++accepting_;
  }
  if (!room) {
    refuse(socket, in_hand);
    return;
  }
  std::shared_ptr<Connection> connection;
  {
    // The connection takes the socket's number over as it takes the socket (Peer). Host code
    // that lets go of the socket without making one closes it, and the number is forgotten
    // right after.
    struct Handing_Over {
      Remote::detail::Child_Closes& entry;
      ~Handing_Over() {
        Remote::detail::Child_Closes::in_hand() = nullptr;
        const auto listed = Remote::detail::Child_Closes::lock();
        entry.fd = -1;
      }
    } handing_over{in_hand};
    Remote::detail::Child_Closes::in_hand() = &in_hand;
    try {
      connection = create_connection(std::move(socket));
    } catch (...) {
      connection = nullptr;  // this client only
    }
  }
  bool kept = false;
  {
    std::lock_guard lock(connections_mutex_);
    --accepting_;
    // Closed already (by host code that had it from create_connection): its close found it
    // in no set to leave, and listed now it would hold its place for good. A close from now
    // on finds it listed.
    if (connection && listener->open && connection->is_open())
      kept = connections_->insert(connection).second;
  }
  if (!connection) return;
  if (!kept) {
    connection->close();  // stopped meanwhile, or closed already
    return;
  }
  try {
    connection->read_some();
  } catch (...) {
    remove(connection);
    connection->close();
  }
}

void Abstract_Instance::refuse(tcp::socket& socket, Remote::detail::Child_Closes& copy) const {
  // The message fits an empty socket buffer at once, so the write never blocks. The close
  // lingers: what the client sends (it may have sent its first request already, or send it
  // as the refusal arrives) is read and dropped until its end, since a close with its bytes
  // unread would reset the connection, and the client could lose the message with it. While
  // max_lingering sockets linger already, what it sent so far is dropped and it is closed
  // at once: a flood of clients beyond the limit holds no more of the server than that.
  JSON::Object message = error_body(
      Error_Code::server_error,
      fmt::format("Too many connections: the server takes at most {} at once.",
                  configuration_->max_connections));
  message.emplace("id", JSON::Value());
  const std::string text = JSON::dump(JSON::Value(std::move(message)));
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  boost::asio::write(socket, boost::asio::buffer(text), ignored);
  Remote::detail::close_lingering(socket, configuration_->limits, current_lingering(), copy);
}

}  // namespace Remote::Server
