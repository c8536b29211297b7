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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
// reply. Outside a callback the record is inactive and releases are sent as notifications.
// Either way a release waits while requests that may name its object are outstanding
// (Releases), and then goes as a notification.
struct PendingDeletions {
  bool active = false;
  std::vector<std::pair<std::string, unsigned long>> deletions;  // wire class name, object id
  const Client* client = nullptr;  // whose callback request the thread serves
};

// The calling thread's record, made on first use.
PendingDeletions& pending_deletions();

// When the releases of a client's remote objects go. The host reads a connection's messages
// in order, and one release removes an object however often it was handed out: a reply to
// a request read before the release may name the object, which the release then removes
// under the new proxy. So the release of an object's last proxy may go only while no
// request sent before it is outstanding whose reply may name an object of its class; a
// reply that names the object meanwhile cancels it (the object has a proxy again).
// Requests whose replies name no object of the class (values, a future's waits and value)
// hold back no release of it.
//
// Per class, a release held while such requests are outstanding waits first for those
// (the old ones); requests of the class made meanwhile are sent as usual, so that a reply
// of the old ones that names the object again cancels the release without a wait. Once the
// old ones have ended, the requests of the class that are still outstanding have to end
// too (they were sent before the release), and new ones wait to be sent until they have
// and the releases held are on their way, as one batch: while new requests wait, only
// those still outstanding add to it. So a release waits for about two requests' time
// however requests overlap; and new requests wait as well once max_held releases wait for
// old ones that last. Requests of a thread that has a step of its own to take before the
// requests outstanding can end are never held back (the releases wait for them like for any
// other request): one that keeps a request of its own (a signal handler that runs inside a
// call's wait), an I/O thread of the client, which may be the one to read their replies,
// and one that serves a callback request of the client, whose answer the host may need to
// answer them.
class Releases {
  struct Class {
    explicit Class(std::string_view name) : name(name) {}
    const std::string name;
    // Requests whose replies may name its objects: admitted before the generation began
    // (old: what the releases held wait for first), and since (current).
    std::uint64_t generation = 0;
    std::size_t old = 0;
    std::size_t current = 0;
    bool closed = false;              // new requests wait until the releases held are sent
    std::size_t sending = 0;          // threads sending releases of it
    std::vector<unsigned long> held;  // the ids whose releases wait
  };

 public:
  // Releases of a class held while the requests they wait for first last: once there are
  // this many, new requests of the class wait too, so that the batch stays short however
  // long those requests take.
  static constexpr std::size_t max_held = 256;

  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;

  // A request whose reply may name an object of class `name` (a wire class name), counted
  // as outstanding while this lives: made before the request is sent, ended once its reply
  // has become a proxy (or the call failed). It waits while releases of the class are being
  // sent, so that the host reads them before the request, and while the class's requests
  // wait for releases held (not on a thread that has a step of its own to take first, as
  // above; nor once the connection is closed, where the request fails). Its end may send
  // releases (nothing on a closed connection). A moved-from request ends nothing. It ends
  // on the thread that made it.
  class Request {
   public:
    Request(Client& client, std::string_view name);
    Request(Request&& other) noexcept;
    Request& operator=(Request&& other) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() { end(); }

   private:
    void end() noexcept;

    Client* client_;
    Class* class_;
    std::uint64_t generation_;
  };

  // The last proxy of object `id` of class `name` on `client` has gone (its destructor):
  // unless a live proxy of the same object is in the client's proxy cache (made from a
  // reply after this one was let go; the cache's expired entry is erased), the release is
  // collected in `deletions` (a callback request's reply takes it), or sent, or held back
  // while requests that may name the object are outstanding. Nothing on a closed connection.
  // Never waits.
  void release(Client& client, std::string const& name, unsigned long id,
               std::vector<std::pair<std::string, unsigned long>>* deletions);
  // A reply named object `id` of class `name` and a new proxy was made for it: the release
  // that waits for it, if any, is cancelled, and so is one that the calling thread has
  // collected for the reply of the callback it serves. Called under the proxy cache's mutex.
  void revive(Client& client, std::string_view name, unsigned long id);
  // The connection has closed: the requests that wait go on (and fail).
  void closed();

  // Threads whose requests wait to be sent until releases have gone (a look for tests and
  // diagnostics).
  std::size_t waiting() const noexcept { return waiting_.load(); }

 private:
  Class& class_of(std::string_view name);  // mutex_ held
  // After a change of `of`: its state for the requests and releases it has now. The
  // releases to send now are moved to `batch` (counted in its `sending`); true when
  // there are any.
  static bool settle(Class& of, std::vector<unsigned long>& batch);  // mutex_ held
  // Sends the `count` releases `ids` of `of` (counted in its `sending`), then wakes the
  // requests that wait for them.
  void send(Client& client, Class& of, const unsigned long* ids, std::size_t count) noexcept;

  std::mutex mutex_;
  std::condition_variable sent_;
  std::deque<Class> classes_;  // one per class name met; never shrinks
  std::atomic<std::size_t> waiting_{0};
};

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
    // thread, or a calling thread (one that reads its own reply, or whose send fails). It
    // has returned before the calls that the failure ends fail, and so before the client
    // can be released because of them: those that waited, and those made while it runs
    // (they wait for it; a call that it makes itself fails at once). They fail with its
    // text. Since those calls wait for it, it must not wait for a thread that is in a call
    // of this client, nor for a lock that such a thread holds during its call. An
    // exception from it is dropped.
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
  // connected.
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
  // failure is reported, whose text is the failure's ("Connection closed." for a local
  // close, else what the error callback is told), and "No free I/O thread to receive the
  // response: all {threads} I/O threads would wait; ..." when a callback on this client's
  // I/O thread makes a request while every other I/O thread already waits in one (nobody
  // would be left to read the reply).
  JSON::Value call(std::string const& name, JSON::List_Template<JSON::Value> params, bool notify);

  // Closes the connection, stops the I/O context and ends the I/O threads. On one of the
  // client's own I/O threads that thread is detached when `detach_self`, else
  // std::runtime_error "Peer::stop() called by context thread." is thrown.
  void stop(bool detach_self);

  // Exports a callback for the server: defined by the object layer.
  template <class R, class... Args>
  JSON::Value pack(std::shared_ptr<Velk::Function<R(Args...)>> function);

  Self self{*this};
  // Object id to the live proxy (object layer).
  Shared_Map<unsigned long, std::weak_ptr<Abstract_Adapter>> proxy_cache;
  // The releases that wait for replies (object layer).
  Releases releases;
  // Slot id to the dispatcher of callback requests for it, called with the whole
  // "params" list; it throws std::bad_variant_access for arguments that do not fit.
  Shared_Map<unsigned long, std::function<JSON::Value(JSON::Value const&)>> callback_dispatchers;
  // Slot id to the exported callback (object layer; read by the dispatchers).
  Shared_Map<unsigned long, std::weak_ptr<Velk::Abstract_Function>> callback_functions;
  // Ready once the connection is closed and, when a failure closed it, once that failure
  // has been reported (the error callback has returned) and the calls that it ends have
  // failed: a call made after it is ready throws "Connection closed.".
  std::shared_future<void> closed_future;

 protected:
  std::weak_ptr<Peer> weak_peer() override { return weak_from_this(); }
  bool callers_read() const noexcept override { return true; }
  bool reports_at_once() const noexcept override { return true; }
  std::optional<JSON::Object> execute(const std::string& method, const JSON::Value& params,
                                      const JSON::Value* id) override;
  void on_socket_closed() override;
  void on_close() override;
  void failed(const std::string& text) override;
  void error_without_request(const JSON::Object& message) override;

 public:
  // Sends the release "`class_name`.delete" of object `id`; one that cannot be sent is
  // dropped (the server frees the object with the connection).
  void send_release(const std::string& class_name, unsigned long id) noexcept;

 private:
  JSON::Object run_callback(const JSON::Value& params, bool answered);
  void send_releases(std::vector<std::pair<std::string, unsigned long>>& releases) noexcept;

  std::function<void(std::string const&)> error_callback_;
  std::promise<void> closed_promise_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> thread_count_{0};
  std::atomic<std::uint64_t> waiting_io_calls_{0};
};

}  // namespace Remote
