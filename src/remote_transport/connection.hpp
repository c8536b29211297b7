// The server's end of one accepted connection of the remote-call protocol.
//
// A connection reads the client's messages (Peer), hands every request or notification to
// the adapter named by the class part of its call name ("Class.method"), and answers
// requests with the adapter's reply. It also calls the client's callbacks (process_call)
// and applies the releases that the client reports with its callback replies
// (handle_deletions). Adapters are the per-class method tables that the object layer
// registers on each connection; they and the objects they hold live until the connection
// closes.
//
// Requests that wait (on a host's future, add_waiting) hold no thread: the connection
// looks at each without blocking, on its I/O threads, until it answers (see Wait). Each
// counts against max_waiting_requests (Limits, Peer::Counted_Wait) while it lives: at that
// many, none of the client's requests starts until one ends. While a peer that has waits
// has ended its stream, or is not read, the connection probes it (Peer::probe), so that
// one that is gone closes the connection; closing drops the waits unanswered.
//
// Releases: the client releases an object with the notification "Class.delete", which is
// applied as it is read. A table of the object layer counts each time it hands an object
// out, and a release that says how many of those it gives back ([id, count]) lets the
// object go once all have come back: a release on its way while the object was handed out
// again leaves it to the new holder. A release without a count lets it go at once, so that
// no message read after it finds the object. Requests read
// before it still find theirs: each request takes the objects it names from the tables as
// it is read (Abstract_Adapter::pin), and finds them there when it runs, whatever was
// released meanwhile; it lets them go once its call has taken them, and closing the
// connection lets go of those of requests that have not run.
//
// Overloads: several functions may be registered under one method name. They are tried in
// registration order, and the trial goes on to the next one when a function throws
// std::bad_variant_access, which means "these parameters do not fit me". Anything else a
// function throws is that method's own failure and is answered with -32603. add()
// registers a function in two steps (convert the parameters, then call): only its first
// step may move the trial on, and a std::bad_variant_access of the called method is that
// method's failure, so that a method that has acted never runs another overload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/json.hpp"
#include "remote_transport/converter.hpp"
#include "remote_transport/peer.hpp"

namespace Remote {
template <class X>
class Mirror;
}  // namespace Remote

namespace Remote::Server {

class Abstract_Instance;
class Abstract_Slot;

// Thrown by a registered function whose parameters do not fit it, before it has done
// anything: the overload trial moves on to the next function of the same name (as it
// does for any std::bad_variant_access).
class Invalid_Params : public std::bad_variant_access {
 public:
  const char* what() const noexcept override { return "Invalid params"; }
};

// A std::bad_variant_access thrown by a method that add() called: the method's own
// failure, reported with the same text, which ends the overload trial.
class Method_Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many hand-outs of an object a release gives back: a JSON number with an integer
// value from 1 to 2^64 - 1 (in any number kind, as request ids are read). Anything else is
// no count: a release that lets the object go at once, as a client that counts nothing
// sends it.
std::optional<std::uint64_t> release_count(const JSON::Value& value) noexcept;

// A call that waits for something it can look at without blocking, such as a host's
// future. The connection looks at it at once, as it runs any request, and while it has no
// answer, again and again on its I/O threads (after 1 ms at first, then at periods that
// double up to about a tenth of a second), so that no thread waits for it meanwhile.
struct Wait {
  // How long it may wait; nothing: without limit. The look after that time (with `due`)
  // answers or throws.
  std::optional<std::chrono::milliseconds> limit;
  // Looks without blocking: the call's result once it has one, else nothing.
  std::function<std::optional<JSON::Value>(bool due)> look;
};

namespace detail {
// Thrown by a function registered with add_waiting once its parameters fit: it carries the
// wait. It derives from nothing, so that no handler of ordinary failures takes it for one.
struct Waiting {
  Wait wait;
};

// Shares the I/O context of the connection's socket, so that the socket can outlive the
// server's running of it (a host thread may hold a connection after a stop). A child made
// by fork that lets go of a connection of its parent's lets go of none of it.
struct Connection_Context {
  explicit Connection_Context(std::shared_ptr<boost::asio::io_context> context)
      : context(std::move(context)) {}
  Remote::detail::Parent_Only<std::shared_ptr<boost::asio::io_context>> context;
};
}  // namespace detail

class Connection : private detail::Connection_Context,
                   public std::enable_shared_from_this<Connection>,
                   public Peer {
 public:
  // The handle through which the object layer's conversions reach their connection.
  struct Self {
    explicit Self(Connection& connection) : connection(&connection) {}
    Connection* connection;
  };

  class Abstract_Adapter {
   public:
    using Function = std::function<JSON::Value(JSON::Value const&)>;

    explicit Abstract_Adapter(JSON::Converter<Self>& converter) : converter(converter) {}
    Abstract_Adapter(const Abstract_Adapter&) = delete;
    Abstract_Adapter& operator=(const Abstract_Adapter&) = delete;
    virtual ~Abstract_Adapter();

    // The wire class name under which the adapter is registered ("Lyth").
    virtual char const* name() const = 0;
    // Releases the object registered under `id`; nothing when there is none.
    virtual void delete_object(unsigned long id) = 0;
    // The client gives back `count` (1 or more) of the times it was handed the object of
    // `id`: a table that counts what it hands out lets the object go once all of them have
    // come back (or more). By default it counts nothing and lets the object go at once.
    virtual void delete_handed(unsigned long id, std::uint64_t count) { delete_object(id); }

    // An object that a request names, taken from its table as the request is read: a
    // release read after the request leaves it to the request (see Connection::pinned).
    struct Pin {
      const Abstract_Adapter* adapter;  // whose table holds it under `id`
      unsigned long id;
      std::shared_ptr<void> object;
    };
    using Pins = std::vector<Pin>;
    // Adds to `pins` the objects that a call of `method` with `params` names and that the
    // connection's tables hold now. Runs on the reading thread as the request is read,
    // before any later message is looked at; it must not throw but for want of memory. By
    // default: none.
    virtual void pin(std::string_view method, JSON::Value const& params, Pins& pins) {}

    // Runs the overload trial for `method` and returns the reply body without "id":
    // {"result": value} from the first function that does not throw
    // std::bad_variant_access; -32603 "Internal error: {what}" when a function throws
    // anything else ("unknown exception" for an exception not derived from
    // std::exception); -32602 "Invalid params: {params}" when every function threw
    // std::bad_variant_access; -32601 "Method not found: {name}.{method}" when none is
    // registered. On an I/O thread, a child made by fork inside a function ends as the
    // function throws (status 1), or once the request has run (0): its reply is its
    // parent's.
    JSON::Object call(std::string const& method, JSON::Value const& params);
    // The same, except that the wait of a function registered with add_waiting is handed
    // out in `wait` instead of waited for here; the body returned is then empty.
    JSON::Object call(std::string const& method, JSON::Value const& params,
                      std::optional<Wait>& wait);

    // Registers a function under `method`, after those already there, in two steps:
    // `convert(params)` checks and converts the parameters and returns the call to make, a
    // callable without arguments whose result converts to JSON::Value. A
    // std::bad_variant_access thrown by `convert` means that the parameters do not fit;
    // whatever the returned call throws is the method's own failure (a
    // std::bad_variant_access of it arrives as Method_Failure).
    template <class Convert>
    void add(std::string method, Convert convert) {
      methods.emplace(std::move(method),
                      [convert = std::move(convert)](JSON::Value const& params) -> JSON::Value {
                        auto bound = convert(params);
                        return run_bound(bound);
                      });
    }

    // Registers like add() a method whose call waits (on a host's future): `convert`
    // checks and converts the parameters as for add() and returns the Wait. The connection
    // looks at it on its I/O threads until it answers (see Wait), and no thread waits for
    // it meanwhile. Whatever a look throws is the method's own failure. Through call()
    // without `wait` the calling thread waits for it.
    template <class Convert>
    void add_waiting(std::string method, Convert convert) {
      methods.emplace(std::move(method),
                      [convert = std::move(convert)](JSON::Value const& params) -> JSON::Value {
                        Wait wait = convert(params);
                        wait.look = [look = std::move(wait.look)](bool due) {
                          return run_bound([&] { return look(due); });
                        };
                        throw detail::Waiting{std::move(wait)};
                      });
    }

    // Method name to its functions, in registration order per name.
    std::multimap<std::string, Function> methods;
    JSON::Converter<Self>& converter;

   private:
    // The call step of a registered method: its std::bad_variant_access is its own failure.
    template <class Bound>
    static auto run_bound(Bound&& bound) {
      try {
        return bound();
      } catch (const std::bad_variant_access& e) {
        throw Method_Failure(e.what());
      }
    }
  };

  // Takes over the accepted socket (SO_KEEPALIVE and TCP_NODELAY set) and reads the
  // owner's configuration (logger, time-out, limits) once. Starts nothing: the owner calls
  // read_some once the connection is in its set. Made by the owner's create_connection,
  // always owned by a std::shared_ptr.
  Connection(Abstract_Instance& owner, boost::asio::ip::tcp::socket socket);
  ~Connection() override;

  // ---- the object layer's tables (defined with the object layer's server half) ---------
  // The adapter of interface X under its wire class name, holding X's method table and
  // object table.
  template <class Interface_Mirror>
  class Adapter;
  // The adapter of X on this connection, made on first use.
  template <class X>
  std::shared_ptr<Adapter<Mirror<X>>> adapter_for();
  // The object of X that this connection handed out under the object id `id`.
  template <class X>
  std::shared_ptr<X> unpack(JSON::Value const& id);
  // Enters `object` in X's object table and returns its object id.
  template <class X>
  JSON::Value pack(std::shared_ptr<X> const& object);
  // The one slot of this connection for the client's callback `slot_id`.
  template <class Sig>
  std::shared_ptr<Velk::Function<Sig>> get_slot(unsigned long slot_id);
  // Calls the client's callback behind `slot` with `args`.
  template <class R, class... Args>
  R call_slot(Abstract_Slot const& slot, Args... args);

  // Sends the callback request {"method": "call", "params": params} to the client.
  // A notification returns null at once. Otherwise the call waits for the answer (at most
  // the configured time-out when it is positive) and returns its "result". Deletions the
  // answer carries are kept for this thread until handle_deletions applies them: after the
  // caller has used the result, or here, before a failure is thrown. Deletions that an
  // earlier call left on this thread unapplied are dropped first: they belong to that
  // call's connection, not to this one.
  // Throws std::runtime_error: "Connection closed.", "Timed out waiting for response.",
  // "No free I/O thread to receive the response: ..." (called on an I/O thread of the server
  // while every other one waits in such a call), the client's error message, "Invalid
  // error in response: {error}", "Invalid response: {answer}"; Connection_Ended (a
  // Velk::CallableExpired) with the failure's text when the connection closes while the
  // call waits ("End of file" when the client ended its stream, "Connection closed." for
  // a local close). In a child made by fork since the connection was made it is closed:
  // "Connection closed." before anything is touched (a notification: nothing).
  JSON::Value process_call(JSON::List_Template<JSON::Value> params, bool notification);

  // Applies the deletions that the last callback answer on this thread carried: each
  // [wire class name, object id] goes to that adapter's delete_handed with its count when
  // the answer counted its entries (deletion_counts_member: one count per entry, each 1 or
  // more), else to its delete_object (names without adapter are skipped). The list is taken from the thread before it is applied, so each
  // entry is applied once, also when a deletion calls back. A malformed entry throws
  // std::bad_variant_access; the entries before it have been applied, those after it are
  // dropped.
  void handle_deletions();

  // The adapter registered under `name`, or an empty pointer; never creates one.
  std::shared_ptr<Abstract_Adapter> find_adapter(std::string_view name);
  // The object of `adapter`'s table under `id` that the request running on this thread
  // took as it was read (Abstract_Adapter::pin); empty when it took none. An adapter looks
  // here before its table, which may have lost the object to a release read later.
  static std::shared_ptr<void> pinned(const Abstract_Adapter& adapter, unsigned long id);
  // Lets go of an object that a release took out of a table (a client's "Class.delete",
  // or a deletion its callback answer carried): here, or, once a stop has begun, on the
  // stopping thread after its I/O threads ended.
  void let_go_of(std::shared_ptr<void> object) noexcept;
  // Removes the slot stored under `id`; nothing when there is none.
  void erase_slot(unsigned long id);
  // The peer's address and port; empty once the socket is closed (and in a child made by
  // fork). Never throws.
  std::optional<std::pair<boost::asio::ip::address, unsigned short>> info() const;
  // The peer's address and port as the connection was accepted; empty when the socket had
  // none then. Kept after the close.
  const std::optional<std::pair<boost::asio::ip::address, unsigned short>>& peer() const noexcept {
    return peer_;
  }
  // How long a callback request waits for its answer; 0: no limit.
  std::chrono::milliseconds call_timeout() const { return timeout_; }
  // The logger of the configuration the connection was made with.
  std::function<void(Connection*, JSON::Value, bool)> const& logger() const { return logger_; }

  JSON::Converter<Self> converter;
  // Wire class name to adapter; filled by the object layer under adapters_mutex, emptied
  // when the connection closes.
  using Adapter_Table = std::map<std::string, std::shared_ptr<Abstract_Adapter>, std::less<>>;
  Adapter_Table adapters;
  std::mutex adapters_mutex;
  // Slot id to the server-side slot of a client callback (object layer).
  std::map<unsigned long, std::shared_ptr<Velk::Abstract_Function>> slots;
  std::mutex slots_mutex;
  Abstract_Instance& owner;

 protected:
  friend class Abstract_Instance;
  std::weak_ptr<Peer> weak_peer() override { return weak_from_this(); }
  std::optional<JSON::Object> execute(const std::string& method, const JSON::Value& params,
                                      const JSON::Value* id) override;
  // Drops the adapters, and with them every object the client held, then the waits (on
  // their strand); then the connection leaves the owner's set. After a failure this runs
  // once the failure is reported: destructors' calls to the client fail at once. Once a
  // stop has begun, on any other thread than the stopping one, they are left to the stop.
  void on_close() override;
  // Nothing more than the close: the connection leaves the set as it lets go of its waits.
  void failed(const std::string& text) override;
  void received(const JSON::Value& message) override;
  void sending(const JSON::Object& message) override;
  bool watches_sent() const noexcept override { return static_cast<bool>(logger_); }
  // A client that ends its half of the stream after its requests still reads their replies.
  bool answers_after_peer_end() const noexcept override { return true; }
  void task_failed(const std::string& text) override;

 private:
  using Clock = std::chrono::steady_clock;
  // A request that waits: its look and when it is looked at next.
  struct Waiting_Request;
  using Waiting_List = std::vector<std::unique_ptr<Waiting_Request>>;

  // Looks at a request's wait at once; the reply body when it answers, else it arrives
  // for the waits' strand to keep and look at later (a notification's is dropped: nobody
  // waits for its answer).
  std::optional<JSON::Object> start_wait(std::shared_ptr<Abstract_Adapter> adapter, Wait wait,
                                         const JSON::Value* id);

  // ---- the waits: one owner ---------------------------------------------------------------
  // The waits that the connection holds and the timer of their next look belong to one
  // strand of the connection's I/O context (their count against the limit, which stops
  // reading, belongs to the Peer: Waiting_Request::counted): its handlers alone touch
  // them, one at a time, so nothing locks them. (Host code of a look runs in such a
  // handler.) Two things reach them from elsewhere: a request's thread hands a new
  // wait over through `arrivals_`, and a stop releases what is left once its I/O threads
  // have ended (release_left_to_stop). The waits go through these states:
  //   arriving:  in `arrivals_`, until the strand takes it in (take_arrivals);
  //   held:      in the heap `waits_`, counted in `waits_held_`;
  //   due:       taken off the heap by a look (the tail of `waits_`); it answers and goes,
  //              or goes back to the heap for its next look;
  //   closed:    the connection has closed: kept in `waits_`, no longer looked at, until
  //              close_waits ends them. The close posts it once the failure that closed the
  //              connection is reported, so a host object that a wait holds goes with no
  //              report under way (its destructor's calls fail at once, "Connection
  //              closed.");
  //   ended:     close_waits has run (`waits_ended_`): the waits go unanswered (let_go),
  //              and so does one that arrives later, on the strand or on its request's
  //              thread (arrive), while the connection lives.
  // The connection leaves the owner's set once close_waits has let go of them.

  // Hands a new wait to the strand (any thread).
  void arrive(std::unique_ptr<Waiting_Request> request);
  // The strand's handlers: takes in the waits that arrived; looks at the waits that are
  // due (the timer's completion), answers those that have their answer, and probes a peer
  // that nothing else shows to be there; ends the waits of a closed connection.
  void take_arrivals();
  void look_at_waits(const boost::system::error_code& error);
  void close_waits() noexcept;
  // Leaves the owner's set: the connection no longer counts against max_connections.
  void leave_owner() noexcept;
  // Keeps `request` in the heap (on a closed connection, until close_waits); once the
  // waits have ended, lets go of it instead. Throws (no memory) with `request` still held.
  void keep_waiting(std::unique_ptr<Waiting_Request>& request);
  // Sets the timer for the first wait that is due.
  void arm_waits();
  // Once the connection has closed (any thread, after any report of the failure): its
  // waits end unanswered, on their strand.
  void end_waits() noexcept;

  // ---- what the connection lets go of ------------------------------------------------------
  // Closing lets go of the adapters (with the objects of their tables), of the objects that
  // requests not yet run took, and of the waits; a request lets go of what it took as it
  // ends, a release of the object it names. They go on the thread that lets go of them,
  // with no lock held (their destructors may use the connection and the server), unless a
  // stop has begun (leave_to_stop): then what any thread but the stopping one lets go of is
  // left to the stopping thread, which releases it once its I/O threads have ended
  // (release_left_to_stop). So while the server stops, a host object's destructor never
  // runs on an I/O thread (where a stop() it calls would be refused), whoever let go of the
  // object: the stop as it closes the connection, the connection's own failure, a request,
  // a wait or a release. A stop run inside a handler of this connection's strand (the last
  // reference to the server went there) leaves the strand's own waits to the connection's
  // end.

  // Whether what this thread lets go of is left to the stop.
  bool leaves_to_stop() const noexcept;
  // Lets go of `request` (dropped unanswered, or its reply sent): here, or left to the stop.
  void let_go(std::unique_ptr<Waiting_Request>& request) noexcept;
  // The same for what a request took (its objects and adapter) as it ends.
  void let_go(Abstract_Adapter::Pins& pins, std::shared_ptr<Abstract_Adapter>& adapter) noexcept;
  // Takes over what the stopping thread is to release; leaves it with the caller, who lets
  // go of it, once the stop has released what was left. A wait is taken over without
  // allocating; objects need memory to be kept, and without it they go with the caller.
  void leave_for_stop(std::unique_ptr<Waiting_Request>& request) noexcept;
  void leave_for_stop(std::vector<std::shared_ptr<void>>& objects) noexcept;
  // Called by a stop as it takes the connection out of the owner's set, before it closes
  // it: from now on what other threads let go of is left to it.
  void leave_to_stop() noexcept;
  // Called by the stop on its thread once its I/O threads have ended: releases what was
  // left to it, and the waits that its strand still holds.
  void release_left_to_stop() noexcept;

  // Keeps the objects that the request `message` names until it runs (received).
  void pin_objects(const JSON::Value& message);
  // Takes back the objects kept for the request whose params are `params`.
  Abstract_Adapter::Pins unpin(const JSON::Value& params);

  const std::function<void(Connection*, JSON::Value, bool)> logger_;
  const std::chrono::milliseconds timeout_;
  // A strand of the plain executor of the context: its handlers' work is tracked without
  // allocating (a type-erased strand would allocate where no failure can be reported). The
  // strand and the timer are the parent's in a child made by fork (Parent_Only).
  Remote::detail::Parent_Only<boost::asio::strand<boost::asio::io_context::executor_type>>
      waits_strand_;
  // The waits that arrived and are not taken in yet, newest first (linked through the
  // requests); a request's thread pushes, the strand takes all at once.
  std::atomic<Waiting_Request*> arrivals_{nullptr};
  // Set by close_waits; read by arrive on any thread.
  std::atomic<bool> waits_ended_{false};
  // The strand's own:
  // The held waits: a heap by their next look (the first is due first).
  Waiting_List waits_;
  std::size_t waits_held_ = 0;  // in the heap or being looked at
  std::uint64_t waits_made_ = 0;
  // Its completions are bound to the strand. Armed: a wait is pending for the timer's expiry,
  // which is then the first look due; idle: none is, or it has gone off already.
  Remote::detail::Parent_Only<boost::asio::steady_timer> waits_timer_;
  bool timer_armed_ = false;
  Clock::time_point next_probe_;
  // The objects that requests read and not yet run named, by the address of their params:
  // a message is moved, never copied, from its reading to its execution, so that address
  // names the request until it runs. Emptied and closed with the connection.
  std::mutex pins_mutex_;
  std::unordered_map<const JSON::Value*, Abstract_Adapter::Pins> pins_;
  bool pins_closed_ = false;
  // A stop has begun: it took the connection out of the owner's set (leave_to_stop).
  std::atomic<bool> left_to_stop_{false};
  // What other threads let go of for the stopping thread, under left_mutex_; once
  // `left_released_` is set, the stop is over and they let go of it themselves.
  std::mutex left_mutex_;
  Waiting_Request* left_waits_ = nullptr;  // newest first (Waiting_Request::next_listed)
  std::vector<std::shared_ptr<void>> left_objects_;
  std::atomic<bool> left_released_{false};
  const std::optional<std::pair<boost::asio::ip::address, unsigned short>> peer_;
};

}  // namespace Remote::Server
