// The listening end of the remote-call protocol.
//
// `Remote::Server::Abstract_Instance` opens one acceptor per listening endpoint, hands
// every accepted socket to the derived class's create_connection, keeps the connections in
// a set and runs everything on I/O threads of its own. A program publishes objects by
// deriving from it: create_connection makes the connection and registers its adapters.
//
// Each start runs a fresh I/O context; stop closes the acceptors and connections, stops
// that context and joins its threads, so that nothing of one run (a queued completion, a
// request not yet handled) reaches the next. Host objects held by connections are released
// while no lock of the server is held, so their destructors may call the server's queries.
// Once a stop has begun, they are released on the stopping thread: as it closes the
// connections, or, what other threads let go of meanwhile (a connection that fails on its
// own, a request or a wait that ends), once the I/O threads have ended.
//
// There is no authentication and no encryption: whoever reaches a listening endpoint can
// call every published method. Listen on loopback only (endpoints "127.0.0.1" and "::1")
// unless the network is trusted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VelkIo/json/json.hpp"
#include "remote_transport/connection.hpp"
#include "remote_transport/peer.hpp"

namespace Remote::Server {

struct Configuration {
  struct Endpoint {
    // An IPv4 or IPv6 address literal; an IPv6 one may end in "%" and an interface name or
    // number. Host names are not resolved.
    std::string address;
    // Negative: the configuration's port. 0 lets the system choose.
    int port = -1;
  };

  // The port of the default endpoint, of every interface address and of endpoints whose
  // own port is negative; 0 lets the system choose (see listening_endpoints()).
  std::uint16_t port = 12345;
  // Listen on every address of every interface that is up instead of `endpoints`.
  bool all_interfaces = false;
  // Milliseconds a callback request waits for the client's answer; 0 or less: no limit.
  std::int64_t timeout = 60000;
  // I/O threads; at least 1. A host method that calls a client callback needs a second
  // one free to read the answer.
  std::uint64_t threads = 4;
  // Where to listen when `all_interfaces` is false; empty: the dual-stack IPv6
  // any-address [::], which takes IPv4 clients too.
  std::vector<Endpoint> endpoints;
  // Called with the connection, a copy of every message received (true) or about to be
  // sent (false), on the thread that handles it; several threads may call it at once. An
  // exception from it closes that connection.
  std::function<void(Connection*, JSON::Value, bool)> logger;
  // What a connection accepts from its client and holds for it.
  Limits limits;
  // Memory that the messages being read on all connections may hold together, with the
  // requests that connections at their waits limit hold unstarted (see
  // limits.max_waiting_requests); a connection that holds less than Memory_Budget::unit is
  // not counted. A connection whose message or held requests grow beyond it is
  // disconnected.
  std::size_t message_memory_budget = std::size_t(1) << 30;
  // Memory that the messages waiting to be sent on all connections may hold together,
  // counted as the send queue counts them; a queue under Memory_Budget::unit is not
  // counted. While they hold more, a connection whose own queue is counted is not read from
  // (as when its replies exceed limits.max_send_queue_bytes); it is looked at again as each
  // of its own writes completes, and read once its counted replies are under
  // Memory_Budget::unit or the budget has room (the others' queues draining do not wake it
  // by themselves): a client that does not read holds back itself, not the others.
  std::size_t send_memory_budget = std::size_t(256) << 20;
  // Connections at once (a closed one counts until it has let go of what its client held,
  // as connections() lists it). A client beyond them is sent one message, {"error": {"code":
  // -32000, "message": "Too many connections: the server takes at most {max_connections}
  // at once."}, "id": null}, and is disconnected.
  std::size_t max_connections = 4096;
  // Sockets that linger at once on their way to a close (see limits.linger_time): after
  // malformed text, or refused beyond max_connections. Each holds a descriptor and the
  // kernel's buffers until its client ends its stream, sends more than
  // limits.max_message_bytes or the linger time has passed; all of them are read on one I/O
  // thread at a time, a piece each in turn. Beyond them, such a close is made at once, after
  // what the client sent already (up to 256 KiB) is dropped without waiting: the client
  // still gets its replies unless it sends more as the socket closes, which resets the
  // connection. So the server's descriptors stay within max_connections + max_lingering +
  // one per listening endpoint + one per I/O thread (a client being refused, or a lingering
  // socket being closed) + the I/O context's own three (its epoll instance, its wake-up
  // event and its timer), however many clients connect and hold their sockets.
  std::size_t max_lingering = 64;
};

class Abstract_Instance {
 public:
  using Address = boost::asio::ip::address;

  Abstract_Instance();
  Abstract_Instance(const Abstract_Instance&) = delete;
  Abstract_Instance& operator=(const Abstract_Instance&) = delete;
  // Stops a running instance: never throws, joins every I/O thread (on one of them, the
  // destroying thread is left to end by itself once its handler returns). A derived class
  // stops the instance in its own destructor, while create_connection is still there. In
  // a child made by fork where the instance is the parent's (inherited()) it touches
  // nothing.
  virtual ~Abstract_Instance();

  // Opens the acceptors, arms the accepts and starts configuration.threads I/O threads.
  // Refused, before anything is touched: 0 threads (std::invalid_argument), a running
  // instance (std::logic_error "The server is already running.") and, in a child made by
  // fork where the instance is the parent's (inherited()), that one (std::logic_error "The
  // server is the parent process's: a child made by fork starts a server of its own.").
  // Failures leave the instance stopped and throw: std::bad_cast for an endpoint port
  // above 65535, boost::system::system_error for an address that is no address literal
  // and for "open", "set_option", "bind" or "listen" failures, std::system_error when a
  // thread cannot be started. Addresses that the interface list names twice are listened
  // on once.
  void start(Configuration const& configuration);
  // Closes the acceptors and every connection, stops the I/O context and joins the
  // threads. Does nothing on a stopped instance, nor when a stop of this instance is under
  // way on the calling thread (a host object that the stop releases calls it), nor in a
  // child made by fork where the instance is the parent's (inherited()). Refused on one of
  // the instance's own I/O threads (std::logic_error), which it could not join: requests
  // and the waits on host futures run their host code there.
  void stop();

  // Whether this process is a child made by fork while the instance ran, started or
  // stopped: the run, with its listening sockets, connections, I/O context and threads, and
  // the locks are the parent's. The child's copies of the sockets were closed as it was
  // made; there the instance is stopped (is_running() false, no connections, no
  // endpoints), stop() and the destructor do nothing, and start() is refused: nothing of the
  // instance sends, shuts down, takes out of a reactor, locks, joins or closes anything of
  // the parent's, so that however the child ends, the parent's server serves on. An
  // instance that was not running, starting or stopping as the process forked is the
  // child's whole, its locks free, to start, whatever other threads asked it then or told
  // it without changing it (a stop() of the stopped instance, a start() refused before it
  // began): only a start that goes ahead, and the stop that ends its run, make it the
  // parent's in a child made meanwhile.
  bool inherited() const noexcept;

  bool is_running() const;
  // The peer address and port of every connection that counts against max_connections:
  // from its accept until it has closed and let go of what its client held (objects and
  // waits). A connection whose socket has closed is listed until then.
  std::vector<std::pair<Address, unsigned short>> connections();
  // The endpoints the running instance listens on, in the order of its acceptors, with the
  // ports the system chose for port 0. Empty when stopped.
  std::vector<boost::asio::ip::tcp::endpoint> listening_endpoints() const;
  // The budgets that the running instance's connections share, with what they hold now
  // (a look for tests and diagnostics); empty when stopped.
  std::shared_ptr<const Shared_Budgets> budgets() const {
    return inherited() ? nullptr : current_budget();
  }
  // Takes `connection` out of the set; nothing when it is not there.
  void remove(std::shared_ptr<Connection> connection);
  // A copy of the configuration of the last start (a default one before the first): taken
  // under a lock that a start holds for a moment as it replaces it, so any thread may ask,
  // also while another starts or stops the instance.
  Configuration configuration() const;

  // Makes the connection for an accepted socket: a std::shared_ptr to a connection
  // constructed from *this and the socket, set up as the derived class needs (adapters).
  // Runs on an I/O thread; an exception drops that socket only.
  virtual std::shared_ptr<Connection> create_connection(boost::asio::ip::tcp::socket socket) = 0;

 private:
  friend class Connection;
  struct Listener;
  struct Listener_Completion;
  struct Run;

  // Waits for the next client, or after a failed accept for a pause first.
  void accept_connection(const std::shared_ptr<Listener>& listener);  // connections_mutex_ held
  void accept_later(const std::shared_ptr<Listener>& listener);       // connections_mutex_ held
  // The completions of those: accepts the client and sets its connection up; waits again.
  void accepted(const std::shared_ptr<Listener>& listener, const boost::system::error_code& error);
  void retried(const std::shared_ptr<Listener>& listener, const boost::system::error_code& error);
  // A completion of the listener failed (no memory to accept the client or to set it up):
  // that client is lost, not the listener, which waits for the next one.
  void listen_again(const std::shared_ptr<Listener>& listener) noexcept;
  // Tells a client beyond max_connections why, and disconnects it; `copy` records the
  // socket's number for the children made by fork.
  void refuse(boost::asio::ip::tcp::socket& socket, Remote::detail::Child_Closes& copy) const;
  // stop() without the check: on one of the I/O threads (the destructor's case) that thread
  // is detached instead of joined.
  void halt();
  std::shared_ptr<boost::asio::io_context> current_context() const;
  std::shared_ptr<Shared_Budgets> current_budget() const;
  std::shared_ptr<Remote::detail::Lingering_Sockets> current_lingering() const;
  // Whether the calling thread is an I/O thread of `instance` (which is not dereferenced).
  static bool is_io_thread_of(const Abstract_Instance* instance);
  // Whether a stop of `instance` runs on the calling thread (`instance` is not
  // dereferenced).
  static bool is_stopping_thread_of(const Abstract_Instance* instance);
  // Whether `instance` runs, starts or stops (run_forks_; asked by every fork under
  // Child_Closes::lock(), under which a start and a stop that change the instance mark it).
  static bool runs(const void* instance) noexcept;

  // The configuration of the last start, replaced by the next one under instance_mutex_
  // and Child_Closes::lock(), which every fork holds as it makes its child (so a child finds
  // the pointer whole). The run's own threads, which the start makes after it and the stop
  // joins, read it without a lock.
  std::shared_ptr<const Configuration> configuration_ = std::make_shared<const Configuration>();
  // The forks of the process as the run began, from the start of start() (once it has found
  // the instance stopped, before it changes anything) to the end of the stop that ends the
  // run; no_run while stopped. Set and cleared under Child_Closes::lock(), only by a start
  // and a stop that change the instance; read without a lock (inherited(), and every fork:
  // see Fork_Locks).
  static constexpr std::uint64_t no_run = ~std::uint64_t(0);
  std::atomic<std::uint64_t> run_forks_{no_run};
  // Serialises start and stop; no handler or query takes it.
  std::mutex control_mutex_;
  // Guards run_ (context, acceptors, threads) and the configuration's replacement.
  mutable std::mutex instance_mutex_;
  std::unique_ptr<Run> run_;
  // Guards the set and every operation on the acceptors and their timers.
  std::mutex connections_mutex_;
  // A child made by fork never lets go of the parent's connections (their destructors
  // would be the parent's business), however it ends.
  Remote::detail::Parent_Only<std::set<std::shared_ptr<Connection>, std::owner_less<>>> connections_;
  // A child made by fork while the instance was not in use (runs()) has it whole: the three
  // locks above are made anew there, whichever thread held one to ask the instance
  // (is_running(), connections()) or to stop it again; one made while it was in use finds it
  // its parent's (inherited()).
  Remote::detail::Fork_Locks fork_locks_{control_mutex_, instance_mutex_, connections_mutex_,
                                         &runs, this};
  // Accepted sockets whose connections are being made: they count as connections.
  std::size_t accepting_ = 0;
  // I/O threads, and those of them waiting in a callback request (process_call).
  std::atomic<std::uint64_t> thread_count_{0};
  std::atomic<std::uint64_t> waiting_calls_{0};
};

}  // namespace Remote::Server
