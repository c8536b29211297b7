// One end of a connection of the remote-call protocol: the machinery that the client and
// every server connection share. Who owns what, each with its rules where it is declared:
//  - detail::Read_Right: who reads the socket now, one thread at a time (an I/O thread woken
//    for bytes, or, on the client, a caller waiting for its reply).
//  - detail::Read_Gate: why the connection is not read now and who resumes it: its reasons
//    (the peer's replies pile up, the waits are at their limit, the peer ended, closed), a
//    reader that stopped, the requests held, the wait for bytes, and the callers waiting
//    for their turn to read.
//  - The thread that holds the right: the JSON reader, the read buffer, the message being
//    read and the requests held, with their charge against the budget (read_session,
//    consume).
//  - posted_bytes_ and tasks_queued_: the tasks posted and not yet run, behind which reading
//    goes on.
//  - The send queue, under socket_mutex: what waits to be sent (send, start_write).
//  - responses (Shared_Responses): the requests of this end that wait for their replies,
//    and the report of the failure that closes the connection (fail).
// Derived classes say what a request does (execute), what closing adds (on_socket_closed,
// on_close) and what happens when the connection fails on its own (failed).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "VelkIo/json/json.hpp"
#include "remote_transport/forks.hpp"
#include "remote_transport/interrupt.hpp"
#include "remote_transport/response.hpp"

namespace Remote {

// What one end accepts from its peer and holds for it.
struct Limits {
  static constexpr std::size_t default_bytes = std::size_t(64) << 20;

  // Text of one incoming message, white space before it included; a peer that sends more
  // is disconnected.
  std::size_t max_message_bytes = default_bytes;
  // Memory that one incoming message may hold while it is read (its lists, maps and texts
  // as decoded, which can be forty times its text); a peer whose message holds more is
  // disconnected.
  std::size_t max_message_memory = std::size_t(256) << 20;
  // Nesting of lists and maps in one incoming message; deeper text is malformed input.
  std::size_t max_depth = JSON::Reader::default_max_depth;
  // Memory that outgoing messages waiting to be sent may hold, counted per message as its
  // text and its bookkeeping. While the peer's replies hold more, its messages are not
  // read; a message that would make the queue hold more than twice as much disconnects a
  // peer that does not read.
  std::size_t max_send_queue_bytes = default_bytes;
  // Requests that wait (on a host's future) that a server holds for one connection
  // (Peer::Counted_Wait). While it holds this many, none of the connection's requests
  // starts: its messages are not read (those read already still run, and may wait too,
  // so the waits stay within this, one read's worth and one for each I/O thread); reading
  // goes on once one ends. While the server waits for an answer of the peer (a callback
  // request, which a future may need) the peer is read all the same, and the requests read
  // on the way to the answer are held, not started, until a wait ends.
  std::size_t max_waiting_requests = 256;
  // Memory that messages read ahead of a reply and not yet run may hold: their decoded
  // values and their tasks. On a client, those that a caller waiting for its reply reads:
  // it reads no further ahead of them; the I/O threads read the rest, each read behind the
  // tasks before it, so that a peer that streams faster than its messages run is held back
  // by the socket's flow control instead of being buffered for. Callbacks that wait for
  // something the calling thread holds during its call therefore wait for ever only once
  // the peer sends more than this ahead of the reply. On a server, the requests held while
  // its waits are at their limit (max_waiting_requests) and it reads on for an answer of
  // the peer: a peer that sends more than this ahead of that answer is disconnected
  // ("Requests held while the waits are at their limit exceed the read-ahead limit of
  // {max_read_ahead_bytes} bytes of memory."). What they hold counts against the server's
  // shared budget for reading as well (Shared_Budgets::reading), with the message being
  // read, so that many connections, each under this limit, hold no more than that together.
  std::size_t max_read_ahead_bytes = std::size_t(32) << 20;
  // How long a server that stopped reading a client at malformed text (or refused it) goes
  // on reading and dropping what the client still sends before it closes the socket, once
  // its last reply is out and its sending side shut down: until the client ends its stream,
  // sends more than max_message_bytes, or this time has passed. A close with the client's
  // bytes unread would reset the connection, and the replies still on their way with it.
  // A server lingers on a few sockets at once (Server::Configuration::max_lingering); beyond
  // them it closes at once.
  std::chrono::milliseconds linger_time = std::chrono::seconds(10);
};

// Memory that several connections may hold together (a server's budget for all its
// connections): of what they have read and not started (the messages being read and the
// requests held), or of the messages waiting to be sent. What one connection holds is
// counted only from `unit` on: connections that hold less never touch the shared count.
struct Memory_Budget {
  static constexpr std::size_t unit = std::size_t(64) << 10;
  explicit Memory_Budget(std::size_t limit) noexcept : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

// The budgets that a server's connections share. `reading` counts, for each connection,
// the message being read and the requests held while its waits are at their limit
// (Limits::max_waiting_requests), as one sum. A connection whose sum grows while all of
// them hold more than `reading` allows is disconnected ("Messages being read on all
// connections exceed the budget of {reading} bytes of memory."); it gives back its part as
// it closes, and what held requests hold as they start. A
// connection whose own replies waiting to be sent are counted is not read from while the
// messages waiting to be sent hold more than `sending` allows; it is looked at again as each
// of its own writes completes, an answer becomes due or one of its waits ends, not when the
// others' queues drain, and read once its counted replies are under `unit` or the budget
// has room.
struct Shared_Budgets {
  Shared_Budgets(std::size_t reading, std::size_t sending) noexcept
      : reading(reading), sending(sending) {}
  Memory_Budget reading;
  Memory_Budget sending;
};

namespace detail {

// The sockets of one server that linger on their way to a close (close_lingering): at most
// `limit` at once, each counted from the start of its lingering to its close, so that what
// they hold (a descriptor each, and the kernel's buffers) stays within the server's
// configuration however many clients it closes so. All of them read on one strand, one
// piece at a time: together they take at most one I/O thread at a time, and the readiness
// of a served connection waits behind at most one piece of each. Lives no longer than the
// I/O context of its strand (the server's run, its connections and the lingering sockets
// hold it).
class Lingering_Sockets {
 public:
  // What one read of a lingering socket drops at most.
  static constexpr std::size_t piece = std::size_t(64) << 10;
  Lingering_Sockets(std::size_t limit, const boost::asio::any_io_executor& executor);
  Lingering_Sockets(const Lingering_Sockets&) = delete;
  Lingering_Sockets& operator=(const Lingering_Sockets&) = delete;
  // Counts one more socket; false (nothing counted) when `limit` of them linger already.
  bool enter() noexcept;
  void leave() noexcept;

  const std::size_t limit;
  const boost::asio::strand<boost::asio::any_io_executor> strand;
  // Where the reads on the strand drop their bytes: they ask the kernel to discard them
  // (MSG_TRUNC), which copies nothing there, but a read names a buffer of its length all
  // the same. Used on the strand only.
  std::array<char, piece> dropped;

 private:
  std::atomic<std::size_t> count_{0};
};

// What a close that does not linger drops at most of what the peer sent already: the reads
// take no longer than a connection's session of reading.
constexpr std::size_t max_drained_at_once = std::size_t(256) << 10;

// Closes `socket` (its last message written already) without losing that message to a
// reset: shuts its sending side down, then, on the strand of `lingering`, reads and drops
// what the peer still sends until the peer ends its stream, more than
// limits.max_message_bytes have come or limits.linger_time has passed, and only then closes
// it. A socket closed with the peer's bytes unread sends a reset, and the kernel drops what
// it still had to deliver. Takes the socket over (`socket` is left closed). While
// `lingering` counts its limit already (or with no memory for the wait) the socket is
// closed at once instead, after its sending side is shut down and what the peer sent
// already (up to max_drained_at_once) is dropped without waiting. Without `lingering` there
// is no limit. `copy` is the entry that records the socket's number for the children made
// by fork: the lingering socket's own takes it over, or it forgets the number as the
// socket closes (the caller does not hold Child_Closes::lock()).
void close_lingering(boost::asio::ip::tcp::socket& socket, const Limits& limits,
                     std::shared_ptr<Lingering_Sockets> lingering, Child_Closes& copy) noexcept;

// Counts the calling I/O thread among those that wait for a reply while it lives. Replies
// are read by the other I/O threads: when none would be left free to read this one, the
// wait is refused with std::runtime_error "No free I/O thread to receive the response: all
// {threads} I/O threads would wait; configure more threads." instead of lasting for ever.
class Waiting_Call {
 public:
  Waiting_Call(std::atomic<std::uint64_t>& waiting, std::uint64_t threads);
  Waiting_Call(const Waiting_Call&) = delete;
  Waiting_Call& operator=(const Waiting_Call&) = delete;
  ~Waiting_Call() { waiting_.fetch_sub(1); }

 private:
  std::atomic<std::uint64_t>& waiting_;
};

// The right to read one connection's socket: one thread at a time holds it and reads (an
// I/O thread woken for bytes, or a caller waiting for its reply). An I/O thread reads when
// the socket has bytes; on the client, a caller waiting for its reply reads itself while no
// other thread does, as a plain blocking socket would, so the reply needs no hand-over
// between threads. Whoever lets go of it offers it to a caller that waits (Read_Gate::Turn).
class Read_Right {
 public:
  enum State : int {
    free,    // nobody reads
    held,    // a thread reads
    marked,  // a thread reads, and an I/O thread woken for bytes found it so: the holder
             // looks once more before it lets go (the bytes may have come after its last
             // receive, and their wait is spent)
  };
  // free -> held: true, this thread reads. Otherwise false; an I/O thread (`io`) marks a
  // held right (held -> marked).
  bool take(bool io) noexcept;
  // free -> held for a close that frees what reading holds, in the total order of the close
  // (sequentially consistent); false while a thread reads (it frees them as it lets go).
  bool claim() noexcept;
  // By the holder: held -> free, true. marked -> held, false: the holder looks once more.
  bool give() noexcept;
  // By the holder: held or marked -> free, whatever the mark (reading is closed, paused, or
  // goes on in a posted task).
  void drop() noexcept;
  // In the total order of give, drop and claim (sequentially consistent).
  State state() const noexcept;

 private:
  std::atomic<int> state_{free};
};

// Why a connection is not read now, and who resumes it. One per connection, under the
// peer's socket_mutex (the wait for bytes excepted, see arm). Reading stops for reasons,
// several at once. A thread about to read looks first (look); when the gate stops it, it
// lets go of reading and the gate is paused: whoever removes the reason resumes reading
// (the peer posts a drain). Who else resumes it: the wait for bytes, once armed; the drain
// that a reading session leaves behind the tasks it posted; and a caller waiting for its
// reply, offered its turn to read whenever nobody reads and it may (Turn).
class Read_Gate {
 public:
  // Why the peer's messages are not read.
  enum Reason : unsigned {
    // The peer's replies waiting to be sent exceed the send queue's cap, or are counted
    // while the shared send budget is spent (Shared_Budgets): reading would make more. A
    // level, set at each look and as each of the connection's writes completes, an answer
    // becomes due or a wait ends.
    replies = 1u << 0,
    // The requests that wait are at Limits::max_waiting_requests: no request of the peer
    // starts. While an answer to a request of this end is due the peer is read all the same
    // (that answer may be what ends a wait), and the requests read meanwhile are held, not
    // started. Set and cleared as the waits come and end (Peer::Counted_Wait).
    waits = 1u << 1,
    // The peer ended its stream: nothing more is read; the requests held still start.
    ended = 1u << 2,
    // The connection is closed: nothing more at all.
    closed = 1u << 3,
  };
  // What the thread about to read does.
  enum class Look : unsigned char {
    read,     // it reads, and the requests it reads start (those held first, one read's
              // worth of them instead of a read)
    hold,     // it reads, and holds the requests it reads
    release,  // it reads nothing (the peer has ended) but starts a read's worth of the
              // requests held
    leave,    // a caller that would read further ahead of the tasks it posted than its bound
              // (Limits::max_read_ahead_bytes) leaves reading to a drain behind them
    stop,     // it reads nothing and lets go; the gate is paused unless closed
  };
  // By the holder of the right to read, before each receive: `replies_over` is the level of
  // `replies` now, `caller_ahead` whether a caller is ahead of its tasks by its bound
  // (always false for an I/O thread).
  Look look(bool replies_over, bool caller_ahead) noexcept;
  // Sets or clears `reason`. True when reading resumes (the peer posts a drain): a reader
  // stopped at the gate and may now read, or requests are held and may now start.
  bool set(Reason reason, bool on) noexcept;
  // An answer to a request of this end is due (true when reading resumes for it), or came.
  bool await() noexcept;
  void answered() noexcept;
  // By the holder of the right to read, before it looks: the requests that it holds now.
  void hold(std::size_t requests) noexcept { held_ = requests; }
  // Whether to start a wait for bytes: the socket is read and no wait is pending; it is
  // pending from then on until its completion calls fired() (without the lock).
  bool arm() noexcept;
  void fired() noexcept { armed_.store(false, std::memory_order_release); }

  // A caller waiting for its reply while another thread reads or none may, in the order
  // they came. Whenever the right to read is let go, the tasks a caller would read ahead of
  // drop below its bound or the gate opens, the first caller that may read is offered its
  // turn (offer); a caller that got its reply before it used the turn passes it on (leave).
  struct Turn {
    Turn* next = nullptr;
    Turn* prev = nullptr;
    bool listed = false;
    bool offered = false;
  };
  void enter(Turn& turn) noexcept;
  // Takes `turn` off the list; true when it had been offered the turn (and so taken off).
  bool leave(Turn& turn) noexcept;
  // With nobody reading: the first caller's turn, taken off the list, when a caller may read
  // now (the socket is read, and the caller is not `ahead` of its tasks); else nothing.
  Turn* offer(bool ahead) noexcept;
  bool callers_may_read(bool ahead) const noexcept { return !ahead && reads(); }
  // Callers listed; read without the lock by a thread that has let go of the right to read
  // (sequentially consistent with enter).
  std::size_t turns() const noexcept { return turns_.load(std::memory_order_seq_cst); }

  bool is(Reason reason) const noexcept { return (reasons_ & reason) != 0; }
  bool paused() const noexcept { return paused_; }
  std::size_t awaited() const noexcept { return awaited_; }
  std::size_t held() const noexcept { return held_; }
  bool armed() const noexcept { return armed_.load(std::memory_order_acquire); }

 private:
  // Whether the socket is read, and whether the requests read start.
  bool reads() const noexcept;
  bool starts() const noexcept;
  // After a change from a gate that read (`read`) and started (`started`): whether reading
  // resumes.
  bool resumes(bool read, bool started) noexcept;

  unsigned reasons_ = 0;
  std::size_t awaited_ = 0;  // answers due to this end's requests
  std::size_t held_ = 0;     // requests read and held, as the reader last told
  bool paused_ = false;      // a reader stopped here; whoever opens the gate resumes reading
  std::atomic<bool> armed_{false};
  Turn* first_ = nullptr;
  Turn* last_ = nullptr;
  std::atomic<std::size_t> turns_{0};
};

}  // namespace detail

class Peer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Reads take up to read_size bytes. A message that goes on beyond a read that filled the
  // buffer doubles it for the next read, up to max_read_size, which the buffer keeps for
  // the connection's later messages: an idle connection holds no more than that, however
  // long the messages it once read. A closed connection frees it, with the message it was
  // reading.
  static constexpr std::size_t read_size = 8192;
  static constexpr std::size_t max_read_size = std::size_t(64) << 10;
  using Read_Buffer = std::vector<char>;

  // Takes over `socket`; an open (connected) socket is ready at once, else the derived
  // class calls socket_ready() once it has connected it. The message being read and the
  // messages waiting to be sent count against `budgets` when they are given; a close that
  // lingers counts against `lingering` (none: no limit).
  Peer(Socket socket, const Limits& limits, std::shared_ptr<Shared_Budgets> budgets = nullptr,
       std::shared_ptr<detail::Lingering_Sockets> lingering = nullptr);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer();

  // Starts reading (on an I/O thread). Needs the owner's shared ownership (else
  // std::bad_weak_ptr).
  void read_some();
  // The completion of the wait for bytes to read: reads what is there (unless another
  // thread reads; on a server, after the tasks that reading posted before), completes
  // replies at once and runs the requests (see Batch), then waits again. An error,
  // malformed text or a message over the cap closes the connection (reported through
  // failed() unless a local close caused it).
  void readable(const boost::system::error_code& error);

  // Handles one received message: requests and notifications go to execute() (a request
  // without "params" is answered -32600), every request is answered with exactly one
  // reply carrying a copy of its "id", and a message with an "id" but no "method" text
  // completes the outstanding request its "id" names. Such a message that names none is
  // dropped when it is a reply (it has "result" or "error"), else answered -32600 with its
  // "id". Anything else is dropped. Replies are handled by the thread that reads them;
  // requests and notifications apart from the reading, on the I/O threads, so with several
  // I/O threads they are handled at the same time and finish in any order.
  void process_input(JSON::Value message);

  // Sends one message as compact JSON text. On a closed connection it does nothing. The
  // texts of two messages never interleave on the stream, whichever threads send them (see
  // the send queue).
  void write(JSON::Object message);
  // Sends a notification: no "id", nothing waits.
  void notify(std::string method, JSON::Array params);
  // Sends a request and waits for its reply, which it returns whole. A positive `timeout`
  // withdraws the request after that long and throws std::runtime_error "Timed out
  // waiting for response."; otherwise it waits as long as the connection stays open. On a
  // thread with a Call_Interrupt installed, an interrupt wakes the wait and asks the
  // scope's decision; a call given up on throws Call_Abandoned (unless its reply was being
  // handed over already: it is returned), and its reply, when it comes, goes to the
  // thread's Late_Reply_Scope as it was then, as a task on the I/O threads, or is dropped.
  // "Connection closed." when the connection is already closed; Connection_Ended (a
  // Velk::CallableExpired) with the failure's text when it closes while the request waits,
  // or, once the report is over, when it is made while a failure is reported. Where callers
  // read (callers_read), the caller reads its reply itself while nobody else reads, and
  // otherwise sleeps until its reply comes, the close, or its turn to read (the reading is
  // let go, or left behind posted tasks, and the caller may read: Read_Gate::Turn); it
  // never wakes merely to look.
  JSON::Value request(std::string method, JSON::Array params,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Fails the waiting requests, refuses new ones, shuts the socket down and closes it.
  // Later calls only fail requests again (there are none). What the connection holds for
  // its peer goes as it closes (on_close); the message being read and the requests held,
  // with their charge against the budget, and the read buffer too (or as the thread that
  // reads lets go), not when its last holder does.
  // In a child made by fork (inherited()) it does nothing: the connection, its locks and
  // its threads are the parent's, and the child's copies of its descriptors were closed as
  // the child was made (detail::Child_Closes).
  void close();
  // Whether the socket is still open; read without a lock by any thread. False in a child
  // made by fork since the connection was made.
  bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
  // Whether this process is a child made by fork since the connection was made: the
  // connection is the parent's, and the threads that serve it are not in this process.
  // There it sends nothing (write and notify do nothing, request throws "Connection
  // closed."), and closing and letting go of it touch nothing of the parent's.
  bool inherited() const noexcept { return detail::forks() != forks_seen_; }
  // Callers asleep until their reply or their turn to read, and the times such a caller
  // was woken for its turn (a look for tests and diagnostics).
  std::size_t callers_waiting() const noexcept { return gate_.turns(); }
  std::uint64_t callers_woken() const noexcept { return callers_woken_.load(); }
  // Whether the peer's requests are held now: its waits are at their limit (a look for
  // tests and diagnostics).
  bool holds_requests() const;

  Shared_Responses responses;

 protected:
  // The owner's weak reference to itself, for the handlers of reads, writes and messages.
  virtual std::weak_ptr<Peer> weak_peer() = 0;
  // Executes a request or notification; returns the reply body ("result" or "error",
  // without "id"). `id` is the request's "id", null for a notification, whose body is
  // dropped. Nothing: the reply is sent later (send_reply), under a Request_Hold.
  virtual std::optional<JSON::Object> execute(const std::string& method,
                                              const JSON::Value& params,
                                              const JSON::Value* id) = 0;
  // Called once, by the call that closed the socket, as it closes it: before a failure is
  // reported, so no host code may run here (a request made here would wait for the report
  // that this thread still has to make).
  virtual void on_socket_closed() {}
  // Called once after on_socket_closed, by the same call, with no lock held and no report
  // under way: after a failure that closed the connection has been reported (or before a
  // report posted to the I/O threads) and the requests that it ends have failed. Releases
  // what the connection holds for its peer; a destructor that runs here may call over the
  // connection, and its request fails at once.
  virtual void on_close() {}
  // The connection failed on its own (read or write error, malformed or oversized input,
  // a peer that does not read): the connection was open and is closed now. Runs once per
  // connection, on the thread that finds the failure (an I/O thread, or with
  // reports_at_once() also a caller's), else from a task on the I/O threads (fail_later).
  // `text` is the peer's own reason when it gave one before it ended the connection
  // (Shared_Responses::explain).
  virtual void failed(const std::string& text) = 0;
  // Every complete message read, before it is posted; every message about to be sent.
  // received() runs on the reading thread in arrival order, and a request goes on to
  // execute() moved, never copied (the server knows a request by the address of its params).
  virtual void received(const JSON::Value& message) {}
  virtual void sending(const JSON::Object& message) {}
  // A reply whose "id" is null: an error of the peer's that answers no request (a server's
  // refusal of a connection over its limit, which it closes next). No request waits for it.
  virtual void error_without_request(const JSON::Object& message) {}
  // Whether a caller waiting for a reply reads the socket itself while no other thread
  // reads it (requests it meets are posted to the I/O threads, never run by the caller).
  // Decided once, as the socket becomes ready.
  virtual bool callers_read() const noexcept { return false; }
  // Whether sending() wants to see every message sent. When not, requests and
  // notifications are written straight from their parts, without a message value.
  virtual bool watches_sent() const noexcept { return false; }
  // Whether the end of the peer's stream ends only its requests: reading stops
  // (Read_Gate::ended), the requests read before it run and are answered while the peer
  // still reads, the message it was in the middle of is dropped, and the connection closes
  // once the last reply is written. Whether such a peer is still there, or closed its
  // socket outright, shows only when writing to it (probe). Otherwise the end of the stream
  // is a failure that closes the connection at once.
  virtual bool answers_after_peer_end() const noexcept { return false; }
  // Whether failed() runs on the thread that finds the failure, also a caller's, rather
  // than from a task on the I/O threads (see fail_later).
  virtual bool reports_at_once() const noexcept { return false; }
  // A request's task failed with `text` after process_input began (for example, no memory
  // for its reply). By default the task just ends and the connection goes on.
  virtual void task_failed(const std::string& text) {}

  // Sends a reply body that carries its "id".
  void send_reply(JSON::Object body) { send_message(std::move(body), true); }
  // Fails the connection with the text of the exception being handled (for a reply that
  // could not be built or sent: the peer must not wait for it for ever).
  void fail_by_exception() noexcept;

  // Writes one byte of white space between messages, when nothing shows otherwise whether
  // the peer is still there: its stream has ended (it may have closed only its half) or is
  // not read (paused). A peer that is gone answers with a reset, and a later write fails
  // the connection. Whether it wrote.
  bool probe();

  // Marks the connected socket open and sets its options (TCP_NODELAY: requests and
  // replies are small and each waits for the other).
  void socket_ready();

  // Opens the socket for `protocol`, close-on-exec, for a connect; the system's error when
  // it cannot. Its number is recorded for the children made by fork as it is made.
  boost::system::error_code open_socket(const boost::asio::ip::tcp& protocol);
  // Closes the socket that open_socket opened before it is ready (a connect that failed);
  // the children forget its number as it closes.
  void close_unready_socket() noexcept;

  // Closes the connection and reports the failure, unless it was closed already: at once,
  // or (fail_later, for threads other than the I/O threads, unless reports_at_once()) from
  // a task on the executor. A failure (read or write error, bad input) closes the
  // connection, refuses new requests, reports the failure (failed) and only then fails the
  // requests that wait, so a caller that learns of the failure from its request finds it
  // reported. A request made while the failure is reported is one that it ends as well: it
  // waits for the report (unless made by the reporting thread, where it fails at once) and
  // fails the same way. They fail with the failure's text (Connection_Ended), "Connection
  // closed." for a local close. What the connection holds for its peer (on_close) goes with
  // no lock held and with no report under way: after the report, or before one posted to
  // the I/O threads, whose table is closed already; so a destructor that calls over the
  // connection fails at once ("Connection closed.").
  void fail(const std::string& text);
  // With `linger`, the socket is closed lingering (detail::close_lingering).
  void fail_later(std::string text, bool linger = false);

  // A completion handler of the connection `owner` (of a write, a wait for bytes, a timer,
  // a task posted or deferred, or run on a strand): calls `f(*owner, arguments...)` while
  // the owner exists. What it throws (no memory to start the next write, to resume reading,
  // to answer) fails the connection as fail_by_exception does, so that the peer's waiting
  // callers get the failure and a server's connection closes: the handler may have stopped
  // half way (a write taken off the queue and none pending, reading paused with nothing to
  // resume it), and a connection left open so would keep its peer waiting for ever.
  template <class Owner, class F>
  class Guarded {
   public:
    Guarded(std::weak_ptr<Owner> owner, F f) : owner_(std::move(owner)), f_(std::move(f)) {}
    template <class... Args>
    void operator()(Args&&... args) {
      const auto owner = owner_.lock();
      if (!owner) return;
      try {
        f_(*owner, std::forward<Args>(args)...);
      } catch (...) {
        detail::leave_if_forked_here(1);
        static_cast<Peer&>(*owner).fail_by_exception();
      }
      // A child made by fork inside what the handler ran never returns into the loop: it is
      // its parent's.
      detail::leave_if_forked_here(0);
    }

   private:
    std::weak_ptr<Owner> owner_;
    F f_;
  };
  template <class Owner, class F>
  static Guarded<Owner, F> guarded(std::weak_ptr<Owner> owner, F f) {
    return Guarded<Owner, F>(std::move(owner), std::move(f));
  }

  // A request whose reply is not sent by the task that ran it: while a hold lives, the
  // connection counts the request as unanswered (it does not close after the peer's end
  // before the reply is written). Copies count once more.
  class Request_Hold {
   public:
    explicit Request_Hold(Peer& peer) noexcept : peer_(&peer) {
      peer_->open_requests_.fetch_add(1);
    }
    Request_Hold(const Request_Hold& other) noexcept : Request_Hold(*other.peer_) {}
    Request_Hold& operator=(const Request_Hold&) = delete;
    ~Request_Hold() { peer_->request_done(); }

   private:
    Peer* peer_;
  };

  // A request that waits (a server's wait on a host's future), counted while it lives
  // against Limits::max_waiting_requests: from the first look that finds that many on, no
  // request of the peer starts (Read_Gate::waits) until one ends.
  class Counted_Wait {
   public:
    explicit Counted_Wait(Peer& peer) noexcept;
    Counted_Wait(const Counted_Wait&) = delete;
    Counted_Wait& operator=(const Counted_Wait&) = delete;
    ~Counted_Wait();

   private:
    Peer* peer_;
  };

  // Guards the start of every socket operation, closing, the send queue and the read gate.
  mutable std::mutex socket_mutex;
  Socket socket;

 private:
  // A message waiting to be sent, and whether it answers one of the peer's requests.
  struct Queued {
    // What one message holds beside its text: the shared string with its reference
    // counts, the allocator's headers, its place in the queue.
    static constexpr std::size_t overhead = 128;
    std::shared_ptr<const std::string> text;
    bool reply = false;
    std::size_t cost() const noexcept { return text->capacity() + overhead; }
  };

  class Batch;

  // ---- the tasks posted -------------------------------------------------------------------
  // Memory that the tasks posted (post_task) and not yet run hold, counted where callers
  // read: a caller's reading session stops while it reaches Limits::max_read_ahead_bytes
  // (Read_Gate::Look::leave), and the I/O threads read the rest, no faster than they run
  // the tasks; a caller that waits is offered its turn again once they drop below it.
  std::atomic<std::size_t> posted_bytes_{0};
  // Tasks posted that have not begun: where callers do not read (a server), reading that the
  // wait for bytes wakes comes after them (readable), as a session's own continuation does,
  // so no read goes ahead of the requests read before it.
  std::atomic<std::size_t> tasks_queued_{0};
  bool tasks_ahead() const noexcept;
  // Lets go of reading and hands it to the I/O threads: a drain posted (behind the tasks
  // queued, or with `deferred` behind what is ready on this I/O thread too). Reading is let
  // go first, so a drain that cannot be posted fails the connection here: the failure path
  // of the session would let go once more, maybe of another thread's reading.
  void leave_reading(bool deferred = false) noexcept;

  // Runs the reply of a call given up on (Shared_Responses::run_late) as a task of its own.
  void post_late_reply(unsigned long id);

  // A posted request: process_input, its escaping exceptions handed to task_failed.
  void run_task(JSON::Value message);
  void post_task(JSON::Value message);

  // ---- reading ------------------------------------------------------------------------------
  // Whoever holds the right to read (reading_) reads: an I/O thread woken by the wait
  // (drain), or a caller waiting for its reply (read_until). Each session receives until
  // nothing is there, with the wait armed before its last receive, or until the gate stops
  // it.
  void post_drain();
  // The rest of a session's reading, after what waits on the I/O threads: queued behind
  // the tasks and reads that are ready, without waking another thread for it.
  void defer_drain();
  void drain();
  void read_until(Shared_Responses::Waiter& waiter,
                  std::optional<std::chrono::steady_clock::time_point> deadline,
                  const Call_Interrupt* interrupt);
  // Who reads in a session, and so how it goes on after each receive.
  enum class Session {
    // An I/O thread: reads until a receive with the wait armed finds nothing, or until it
    // has posted tasks or taken max_session_bytes (the rest comes after them).
    io_thread,
    // A caller waiting for its reply (`waiter`): waits on the socket while nothing is
    // there, until the reply is in, the deadline passed or its call is interrupted; then
    // it hands back.
    caller,
    // A caller with its reply: one receive with the wait armed; what it finds sends an I/O
    // thread on.
    hand_back,
  };
  // One session of the thread that holds the right to read, until it lets go (or leaves
  // reading to a posted drain).
  void read_session(Session session, const Shared_Responses::Waiter* waiter,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    const Call_Interrupt* interrupt = nullptr);
  // Sleeps until the socket `fd` has bytes, the close event or the interrupt's event
  // (`interrupt_event`, -1 for none) is signalled, or the deadline passes.
  static void wait_readable(int fd, int close_event, int interrupt_event,
                            std::optional<std::chrono::steady_clock::time_point> deadline);
  void arm();  // socket_mutex held
  // Lets go of reading; false (still reading) when an I/O thread left its mark meanwhile.
  bool give_reading();
  // Lets go whatever the mark: reading is closed, paused or goes on in a posted task.
  void drop_reading();
  // After letting go of reading: on a closed connection, what reading holds is freed; on
  // an open one, a caller that waits is offered its turn.
  void after_reading() noexcept;
  // Frees the message being read, its charge, the requests held and the read buffer,
  // unless a thread reads (it frees them when it lets go). For a closed connection: the
  // memory goes with the close, not with the last holder of the connection.
  void discard_reading() noexcept;
  // The same, by the thread that reads: the message being read can never be completed.
  void drop_message() noexcept;
  // A reading session ended by an exception (no memory for a buffer or a task): what was
  // taken off the socket may be lost, so the connection fails; reading is let go once it
  // is closed.
  void reading_broke() noexcept;
  // One look at the gate and, when it lets the thread read, one receive into the buffer,
  // which never blocks; for a caller that may wait, what to wait on when nothing was there.
  struct Received {
    detail::Read_Gate::Look look = detail::Read_Gate::Look::stop;
    bool release = false;  // the requests held start (one read's worth) instead of a read
    std::size_t bytes = 0;
    boost::system::error_code error;
    int fd = -1, close_event = -1;
  };
  Received receive(bool arm_first, bool may_wait, bool caller_ahead);
  // Why reading the input stopped: its text, and whether the input was malformed (text
  // that is no JSON, or nested deeper than the limit) rather than over a cap.
  struct Input_Fault {
    std::string text;
    bool malformed = false;
  };
  // Reads the messages in the first `bytes` of the buffer; the fault when the input is
  // malformed or over a cap. With `hold`, the requests read are held.
  std::optional<Input_Fault> consume(std::size_t bytes, Batch& batch, bool caller, bool hold);
  // Counts the memory that the message being read holds now (`pending`), with the requests
  // held; throws when the message passes its limit, or when they grow while the budget is
  // spent.
  void charge(std::size_t pending);
  // Takes in what one receive brought; false when it ended the reading (an error, or
  // malformed or oversized input, which closes the connection; an end that answers after
  // the peer's end takes malformed text as that end).
  bool take_in(const Received& received, Batch& batch, bool caller);
  // Starts one read's worth of the requests held, in the order read; the length of their
  // texts.
  std::size_t release_held(Batch& batch);
  void read_failed(const boost::system::error_code& error, bool later);
  // The end of what is read of the peer on an end that answers after it: the end of its
  // stream (`stream_ended`), or malformed text, after which the peer may still send (`why`:
  // the connection's failure once the replies are out).
  void peer_ended(std::string why, bool stream_ended);
  // A request read earlier has been answered (or needs no answer).
  void request_done() noexcept;
  // Closes the connection once the peer has ended and every request read is answered and
  // written.
  void finish_if_done() noexcept;

  // ---- callers waiting for their turn to read ----------------------------------------------
  // A caller's place among those waiting (Read_Gate::Turn), with the waiter it sleeps in.
  struct Caller_Turn : detail::Read_Gate::Turn {
    Shared_Responses::Waiter* waiter = nullptr;
  };
  // Sleeps until the reply comes (false), the deadline passes (false), the call is
  // interrupted (false; a turn offered meanwhile goes to the next caller) or the caller is
  // offered its turn to read (true); true at once when nobody reads and the caller may.
  bool await_turn(Caller_Turn& turn,
                  std::optional<std::chrono::steady_clock::time_point> deadline);
  // Takes the caller's place off the list; true when it had been offered the turn.
  bool leave_turn(Caller_Turn& turn) noexcept;
  // Offers the first caller that waits its turn, when nobody reads and a caller may (after
  // the right to read was let go, or the tasks dropped below the caller's bound).
  void offer_turn() noexcept;
  void offer_turn_locked() noexcept;  // socket_mutex held

  // ---- the gate's reasons -------------------------------------------------------------------
  // The level of Read_Gate::replies: the replies waiting exceed the cap, or are counted
  // while the shared send budget is spent.
  bool replies_over() const noexcept;  // socket_mutex held
  // Whether the replies waiting are counted while the shared send budget is spent.
  bool over_send_budget() const noexcept;  // socket_mutex held
  // Sets `reason` and the replies' level now; reading resumes if the gate says so.
  void reopen(detail::Read_Gate::Reason reason, bool on);  // socket_mutex held
  // The peer has taken replies (a write completed): reading resumes if it waited for that.
  void resume_reading();  // socket_mutex held
  // A request of this end is about to be sent: its answer is due (reading resumes when the
  // waits held it), until the caller has it.
  void awaiting_answer();
  void answer_taken() noexcept;
  // The waits counted: Read_Gate::waits follows whether they are at the limit.
  std::size_t max_waits() const noexcept;
  void recount_waits() noexcept;

  // ---- writing ------------------------------------------------------------------------------
  void send_message(JSON::Object message, bool reply);
  // A request with `id`, or without one a notification.
  void send_request(std::string method, JSON::Array params, std::optional<unsigned long> id);
  void send(std::shared_ptr<const std::string> text, bool reply);
  void enqueue(const Queued& queued);  // socket_mutex held
  // Charges the send queue to the shared budget when it holds `unit` or more.
  void recount_queue();  // socket_mutex held
  void start_write();  // socket_mutex held
  void write_done(const boost::system::error_code& error, std::size_t bytes);

  // ---- closing ------------------------------------------------------------------------------
  // close(); true when this call closed the socket.
  bool shut_down();
  // Closes the socket and drops the send queue (on_socket_closed); true when this call
  // closed it, and its caller then calls on_close.
  bool close_socket(bool linger = false);
  void report(const std::string& text) noexcept;

  const Limits limits_;
  // What reading holds is charged to the budget, by the thread that reads: the message being
  // read and the requests held, one sum counted from Memory_Budget::unit on. Counted again
  // as either changes; given back when the reader and the requests held, declared after it,
  // are freed, or when the connection closes.
  struct Charge {
    std::shared_ptr<Memory_Budget> budget;
    std::size_t bytes = 0;
    // Charges `held` now; true when it grew while the budget is spent.
    bool count(std::size_t held) noexcept {
      if (!budget) return false;
      const std::size_t counted = held < Memory_Budget::unit ? 0 : held;
      if (counted <= bytes) {
        if (counted < bytes) budget->used.fetch_sub(bytes - counted);
        bytes = counted;
        return false;
      }
      const std::size_t grown = counted - bytes;
      bytes = counted;
      return budget->used.fetch_add(grown) + grown > budget->limit;
    }
    void give_back() noexcept { count(0); }
    ~Charge() { give_back(); }
  } charge_;
  // The shared budget of messages waiting to be sent; queue_charge_ (under socket_mutex)
  // is what this queue is charged to it.
  const std::shared_ptr<Memory_Budget> send_budget_;
  std::size_t queue_charge_ = 0;
  // The server's count of sockets that linger, which a close after malformed text joins.
  const std::shared_ptr<detail::Lingering_Sockets> lingering_;
  // The thread that holds it owns the buffer, the reader, the message being read (and
  // charge_) and the requests held.
  detail::Read_Right reading_;
  std::shared_ptr<Read_Buffer> buffer_;
  JSON::Reader reader_;
  std::size_t partial_bytes_ = 0;
  // A request held while the waits are at their limit (Read_Gate::waits): its text's length
  // and what it holds, counted against Limits::max_read_ahead_bytes and, with the message
  // being read, against the shared budget (charge_).
  struct Held {
    JSON::Value message;
    std::size_t text = 0;
    std::size_t bytes = 0;
  };
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  // Under socket_mutex (see Read_Gate).
  detail::Read_Gate gate_;
  // Why nothing more is read once the gate has ended (peer_ended), under socket_mutex.
  std::string input_end_;
  // Whether the peer may still send after the end noted (malformed text, not the end of its
  // stream): the close lingers then (detail::close_lingering).
  bool input_unread_ = false;
  // The waits counted (Counted_Wait).
  std::atomic<std::size_t> waits_{0};
  // Bytes after which an I/O thread's session lets the others' reads have their turn
  // (the read that passes them is the session's last one): a peer that sends without pause
  // holds nobody.
  static constexpr std::size_t max_session_bytes = std::size_t(256) << 10;
  // Growth of the lists and maps of the message being read between two looks at its memory.
  static constexpr std::size_t memory_watch_step = std::size_t(256) << 10;
  // The send queue, under socket_mutex. Every message is written to a string once. While
  // nothing else is being sent the socket takes it at once on the sending thread; what it
  // does not take is queued, and one write at a time, taking whatever waits (up to
  // max_batch messages), empties the queue. The queue counts what each message really holds
  // (Queued::cost). While the replies waiting for the peer hold more than the cap, its
  // messages are not read (Read_Gate::replies); a peer that stops reading while the queue
  // would hold more than twice the cap is disconnected.
  static constexpr std::size_t max_batch = 64;  // messages in one write
  std::deque<Queued> queue_;                    // the first in_flight_ are being written
  std::size_t in_flight_ = 0;
  std::size_t front_offset_ = 0;   // of the first, written already
  std::size_t queued_bytes_ = 0;   // cost of the queue
  std::size_t reply_bytes_ = 0;    // cost of the replies in it
  // A child made by fork closes the end's socket and close event as it is made, while it
  // is the only thread there and every number is still what the parent had: later the
  // child may have closed them and given the numbers to files of its own (a daemon closes
  // what it inherited), and nothing could tell its copies from those. Each is made and
  // closed under Child_Closes::lock(), so that a child made at any moment either never had
  // it or closes its copy; the child also finds the end closed (open_).
  std::atomic<bool> open_{false};
  const std::uint64_t forks_seen_;  // forks of this process when the end was made
  detail::Child_Closes socket_copy_{&open_};
  // Signalled by the close: a caller that waits for bytes in poll() wakes (the socket may be
  // closed and its number given to another file by then). Made as the socket becomes ready
  // where callers read; without it (no descriptor left) callers leave the reading to the I/O
  // threads. Its number (-1 for none) is the entry's.
  detail::Child_Closes close_event_;
  // Requests read and not yet answered: posted, running, held, or waiting for a later reply.
  std::atomic<std::size_t> open_requests_{0};
  std::atomic<std::uint64_t> callers_woken_{0};
};

}  // namespace Remote
