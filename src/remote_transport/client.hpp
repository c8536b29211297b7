// The client end of a remote-call connection.
//
// `Remote::Client::create` connects synchronously and starts the client's own I/O threads,
// which read the server's messages, complete the waiting calls and run the server's
// callback requests through the callback registry that the object layer fills. A caller
// thread's `call` blocks until its reply arrives. The client lives as long as anyone holds
// it (every proxy does); destroying it closes the connection and ends its I/O threads,
// also when the last holder lets go on one of those threads. A closed client is never
// reopened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "VelkIo/core/function.hpp"
#include "remote_transport/peer.hpp"
#include "remote_transport/response.hpp"

namespace Remote {

class Abstract_Adapter;
class Client;

// The releases of remote objects that the calling thread collects while it serves a
// callback request of `client`; they travel in the "deletions" member of that request's
// reply, with their counts beside them (deletion_counts_member). Outside a callback the
// record is inactive and releases are sent as notifications.
struct PendingDeletions {
  bool active = false;
  std::vector<std::pair<std::string, unsigned long>> deletions;  // wire class name, object id
  // How often each released proxy had received its object, one per entry of `deletions`.
  std::vector<std::uint64_t> counts;
  const Client* client = nullptr;  // whose callback request the thread serves

  // Adds the release of object `id` of class `name`, received `count` times; with no
  // memory for it, nothing is added and std::bad_alloc is thrown.
  void collect(std::string_view name, unsigned long id, std::uint64_t count);
};

// The calling thread's record, made on first use.
PendingDeletions& pending_deletions();

namespace detail {
// Holds the I/O context in shared ownership, so that an I/O thread that ends the client
// can leave the context's loop before the context goes.
struct Client_Context {
  std::shared_ptr<boost::asio::io_context> context = std::make_shared<boost::asio::io_context>();
};
}  // namespace detail

class Client : public std::enable_shared_from_this<Client>,
               private detail::Client_Context,
               public Peer {
 public:
  struct Configuration {
    // Host name, IPv4 literal, or IPv6 literal with an optional "%" and scope (interface
    // name or number). Empty: the resolver's answer for no host (the local machine).
    std::string host;
    std::uint16_t port = 0;
    // Told the text of every failure that closes the connection on its own (end of file,
    // reset, malformed or oversized input, a server that stops reading; or what the
    // server said in an error that answers no request just before it closed, such as its
    // refusal of a connection over its limit), once, on the thread that finds it: an I/O
    // thread, or a calling thread (one that reads its own reply, or whose send fails).
    // The connection future (closed_future) is ready before it is called, so it may wait
    // for that future; a call made once the future is ready, its own included, fails at
    // once with "Connection closed.". It has returned before the calls that the failure
    // ends fail, and so before the client can be released because of them: those that
    // waited, and those made as the failure closed the connection (they wait for it).
    // They fail with its text. Since those calls wait for it, it must not wait for a
    // thread that is in a call of this client, nor for a lock that such a thread holds
    // during its call. An exception from it is dropped. A child made by fork inside it
    // ends as it returns (status 0) or throws (1), on whichever thread it ran.
    std::function<void(std::string const&)> error_callback;
    // I/O threads to start; at least 1. A callback that calls the server needs another
    // free one for the reply.
    int threads = 0;
    Limits limits;

    // The error callback under the name the object layer gives it.
    std::function<void(std::string const&)>& notifier() { return error_callback; }
    const std::function<void(std::string const&)>& notifier() const { return error_callback; }
  };

  // The handle through which the object layer's bound functions reach their client.
  struct Self {
    explicit Self(Client& client) : client(client) {}
    Client& client;
  };

  // Connects, then starts the I/O threads. Connection failures throw
  // boost::system::system_error naming the host and port tried ("resolve: cannot resolve
  // HOST:PORT: ..." or "connect: cannot connect to HOST:PORT: ...", an IPv6 literal in
  // brackets); a thread count below 1 throws std::invalid_argument before anything is
  // connected. A client that a child made by fork lets go of is left as it is there (its
  // socket, reactor and threads are the parent's; the child's copies of its descriptors
  // were closed as the child was made).
  static std::shared_ptr<Client> create(Configuration const& configuration);

  // Connects (see create). Only create() should be used: start() needs shared ownership.
  explicit Client(Configuration const& configuration);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // stop(true), every exception swallowed.
  ~Client() override;

  // Arms the first read, then starts configuration.threads I/O threads.
  void start(Configuration const& configuration);

  // Sends a request and returns its reply's "result", or (with `notify`) a notification,
  // returning null at once. Throws std::runtime_error with the failure text of an error
  // reply, "Connection closed." on a closed connection, Connection_Ended (a
  // Velk::CallableExpired) when the connection closes while the call waits or while its
  // failure is reported, whose text is "Connection closed." for a local close, else the
  // connection and what the error callback is told ("Connection to HOST:PORT closed: End
  // of file"; its reason() is the latter alone), and "No free I/O thread to receive the
  // response: all {threads} I/O threads would wait; ..." when a callback on this client's
  // I/O thread makes a request while every other I/O thread already waits in one (nobody
  // would be left to read the reply).
  // In a child made by fork, every call on a client of the parent's throws inherited_error()
  // at once (it would share the parent's stream).
  JSON::Value call(std::string const& name, JSON::List_Template<JSON::Value> params, bool notify);

  // Runs `f`, an operation of several calls over this client that its caller sees as one
  // (a future's get(), which waits in slices; a measurement's run()). A call of it that the
  // loss of the connection ends throws Connection_Ended naming the connection, as call()
  // does; so does one of its later calls that finds the connection lost since the operation
  // began, which on its own would be a call made on a closed connection ("Connection
  // closed.", as an operation begun after the loss, or after a local close, still gets).
  template <class F>
  decltype(auto) as_one_call(F&& f) {
    const bool began_open = is_open();
    try {
      return std::forward<F>(f)();
    } catch (const Connection_Closed&) {
      if (began_open) throw_loss();
      throw;
    }
  }

  // In a child made by fork since the client was made (inherited()), the connection is the
  // parent's: the child sends nothing on it and releases nothing of it. Its calls, and the
  // exports of callbacks for them (pack), throw inherited_error(); the connection future of
  // its proxies is ready with that error; close() and stop() do nothing (the child's copies
  // of the descriptors were closed as it was made, and their numbers may name files of the
  // child's own by now).
  // std::runtime_error "The connection is the parent process's: a child made by fork
  // connects anew.", what an inherited client refuses its uses with.
  static std::runtime_error inherited_error();

  // Closes the connection, stops the I/O context and ends the I/O threads. On one of the
  // client's own I/O threads that thread is detached when `detach_self`, else
  // std::runtime_error "Peer::stop() called by context thread." is thrown. In a child made
  // by fork nothing: the connection, the context and the threads are the parent's.
  void stop(bool detach_self);

  // Exports a callback for the server: defined by the object layer.
  template <class R, class... Args>
  JSON::Value pack(std::shared_ptr<Velk::Function<R(Args...)>> function);

  Self self{*this};
  // Object id to the live proxy (object layer). Its mutex also guards how often each
  // proxy received its object (Abstract_Adapter::received).
  Shared_Map<unsigned long, std::weak_ptr<Abstract_Adapter>> proxy_cache;
  // Slot id to the dispatcher of callback requests for it, called with the whole
  // "params" list; it throws std::bad_variant_access for arguments that do not fit.
  Shared_Map<unsigned long, std::function<JSON::Value(JSON::Value const&)>> callback_dispatchers;
  // Slot id to the exported callback (object layer; read by the dispatchers).
  Shared_Map<unsigned long, std::weak_ptr<Velk::Abstract_Function>> callback_functions;
  // Ready once the connection is closed; when a failure closed it, just before that
  // failure is reported (the error callback may wait for it). A call made after it is
  // ready throws "Connection closed.".
  std::shared_future<void> closed_future;

 protected:
  std::weak_ptr<Peer> weak_peer() override { return weak_from_this(); }
  bool callers_read() const noexcept override { return true; }
  bool reports_at_once() const noexcept override { return true; }
  std::optional<JSON::Object> execute(const std::string& method, const JSON::Value& params,
                                      const JSON::Value* id) override;
  void on_close() override;
  void failed(const std::string& text) override;
  void error_without_request(const JSON::Object& message) override;

 public:
  // Gives back `count` of the times the host handed out object `id` of class `class_name`
  // (a proxy's release): while this thread serves a callback request of this client, the
  // release rides on that request's reply ("deletions"); otherwise, while the connection
  // is open, the notification "`class_name`.delete" with [id, count] goes at once. The
  // host lets the object go once the client has given back every time it handed it out.
  // A release that cannot be reported is dropped (the server frees the object with the
  // connection). Never throws, and never waits for the server or for another call.
  void release(std::string_view class_name, unsigned long id, std::uint64_t count) noexcept;

 private:
  // Connects the socket to the configured host and port: to the first of the resolver's
  // endpoints that takes the connection. Throws the failure that create() names.
  void connect(const Configuration& configuration);
  // Opens the socket for the endpoint's family and connects it; on failure the socket is
  // closed again.
  boost::system::error_code try_connect(const boost::asio::ip::tcp::endpoint& endpoint);

  void send_release(std::string_view class_name, unsigned long id, std::uint64_t count) noexcept;
  JSON::Object run_callback(const JSON::Value& params, bool answered);
  // Sends what `record` has collected, one notification each, and empties it.
  void send_releases(PendingDeletions& record) noexcept;

  // Makes closed_future ready, once.
  void tell_closed() noexcept;
  // The failure `reason` that ended the connection, named with the connection.
  Connection_Ended named(const char* reason) const;
  // Throws the failure that ended the connection, named (named()); returns after a local
  // close.
  void throw_loss();

  std::function<void(std::string const&)> error_callback_;
  const std::string where_;  // the host and port connected to ("[::1]:12345")
  std::promise<void> closed_promise_;
  std::atomic<bool> closed_told_{false};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> thread_count_{0};
  std::atomic<std::uint64_t> waiting_io_calls_{0};
};

}  // namespace Remote
