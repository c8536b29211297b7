// One end of a connection of the remote-call protocol: the machinery that the client and
// every server connection share.
//
// Reading: one thread at a time reads the socket (receives that never block, into a buffer
// of 8 KiB that grows to 64 KiB for long messages) and feeds the connection's JSON reader.
// An I/O thread reads when the socket has bytes; on the client, a caller waiting for its
// reply reads itself while no other thread does, as a plain blocking socket would, so
// the reply needs no hand-over between threads (a caller that found another thread
// reading looks again every 10 ms until its reply came: the I/O threads may all be held
// by callbacks meanwhile). A caller that has its reply hands reading
// back to the I/O threads, and an I/O thread that has taken 256 KiB (at most 320 KiB, with
// its last read) lets the tasks and the other connections' reads that wait go first, so a
// peer that sends without pause holds nobody.
// Replies complete their waiting callers at once. Requests and notifications run apart
// from the reading: a caller hands all of them to the I/O threads; an I/O thread runs the
// one request of a read itself once reading has gone on (the common case, with no
// hand-over), and posts several, each as a task of its own, in arrival order. With several
// I/O threads messages are therefore handled at the same time and finish in any order.
// A caller reads no further ahead of the tasks posted than a bound on the memory they hold
// (Limits::max_read_ahead_bytes): it then leaves the rest to the I/O threads, whose reading
// comes after the tasks posted before it, so a peer that streams faster than its requests
// run is held back by the socket's flow control, not buffered for; the caller's reply
// comes from them.
// Incoming messages are capped (text, nesting depth, and the memory they hold as decoded,
// for one message and, on the server, for all connections together).
//
// Writing: every message is written to a string once. While nothing else is being sent
// the socket takes it at once on the sending thread; what it does not take is queued, and
// one write at a time, taking whatever waits, empties the queue. So the texts of two
// messages never interleave on the stream, whichever threads send them. The queue counts
// what each message really holds (its text and the bookkeeping around it). While the
// replies waiting for the peer hold more than the cap, its messages are not read (a peer
// that sends requests without reading the replies is held off, not buffered for); reading
// resumes once they drain below it. On the server the queues of all connections count
// against a shared budget as well: while it is spent, a connection whose own replies are
// counted is not read either. The derived class may hold reading so too (a server
// connection that holds its most requests that wait). A peer that stops reading while the
// queue would hold more than twice the cap is disconnected.
//
// Closing: a failure (read or write error, bad input) closes the connection, refuses new
// requests, reports the failure (failed) and only then fails the requests that wait, so a
// caller that learns of the failure from its request finds it reported. A request made
// while the failure is reported is one that it ends as well: it waits for the report
// (unless made by the reporting thread, where it fails at once) and fails the same way.
// They fail with the failure's text (Connection_Ended), "Connection closed." for a local
// close. What the connection holds for its peer (on_close: a server's waits and objects)
// goes with no lock held and with no report under way: after the report, or before one
// posted to the I/O threads (fail_later), whose table is closed already; so a destructor
// that calls over the connection fails at once ("Connection closed."). The message
// being read, with its charge against the budget, and the read buffer are freed as the
// connection closes (or as the thread that reads lets go), not when its last holder does.
// An end that answers after the peer's end (the server) treats the end of the peer's
// stream as the end of its requests: reading stops, the requests read before it run and
// are answered, the message it was in the middle of is dropped, and the connection closes
// once the last reply is written. Whether such a peer is still there, or closed its socket
// outright, shows only when writing to it (probe).
//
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
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VelkIo/json/json.hpp"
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
  // Requests that wait (on a host's future) that a server holds for one connection. While
  // it holds this many, the connection's messages are not read (those read already still
  // run, and wait too); reading goes on once one ends, or while the server waits for an
  // answer of the peer (a callback request), which the future may need.
  std::size_t max_waiting_requests = 256;
  // Memory that the messages read by a caller waiting for its reply (on a client) and not
  // yet run may hold: their decoded values and their tasks. A caller reads no further ahead
  // of them; the I/O threads read the rest, each read behind the tasks before it, so that a
  // peer that streams faster than its messages run is held back by the socket's flow
  // control instead of being buffered for. Callbacks that wait for something the calling
  // thread holds during its call therefore wait for ever only once the peer sends more
  // than this ahead of the reply.
  std::size_t max_read_ahead_bytes = std::size_t(32) << 20;
};

// Memory that several connections may hold together (a server's budget for all its
// connections): of the messages being read, or of the messages waiting to be sent. What
// one connection holds is counted only from `unit` on: connections that hold less never
// touch the shared count.
struct Memory_Budget {
  static constexpr std::size_t unit = std::size_t(64) << 10;
  explicit Memory_Budget(std::size_t limit) noexcept : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

// The budgets that a server's connections share. A connection whose message being read
// grows while the messages being read hold more than `reading` allows is disconnected. A
// connection whose own replies waiting to be sent are counted is not read from while the
// messages waiting to be sent hold more than `sending` allows; it is looked at again as each
// of its own writes completes or its hold (Peer::hold_reading) changes, not when the others'
// queues drain, and read once its counted replies are under `unit` or the budget has room.
struct Shared_Budgets {
  Shared_Budgets(std::size_t reading, std::size_t sending) noexcept
      : reading(reading), sending(sending) {}
  Memory_Budget reading;
  Memory_Budget sending;
};

namespace detail {

// Starts an I/O thread of `owner`: it runs `context` until the context is stopped, and an
// exception that escapes a handler ends only that handler's task. The thread holds the
// context, so a thread that ends its owner returns into a loop that is still there.
std::thread start_io_thread(std::shared_ptr<boost::asio::io_context> context, const void* owner);
// Whether the calling thread is an I/O thread of `owner` (which is not dereferenced).
bool is_io_thread_of(const void* owner);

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
// I/O thread woken for bytes, or a caller waiting for its reply).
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
  State state() const noexcept;

 private:
  std::atomic<int> state_{free};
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
  // messages waiting to be sent count against `budgets` when they are given.
  Peer(Socket socket, const Limits& limits, std::shared_ptr<Shared_Budgets> budgets = nullptr);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer();

  // Starts reading (on an I/O thread). Needs the owner's shared ownership (else
  // std::bad_weak_ptr).
  void read_some();
  // The completion of the wait for bytes to read: reads what is there (unless a waiting
  // caller reads), completes replies at once and runs the requests (see above), then waits
  // again. An error, malformed text or a message over the cap closes the connection
  // (reported through failed() unless a local close caused it).
  void readable(const boost::system::error_code& error);

  // Handles one received message: requests and notifications go to execute() (a request
  // without "params" is answered -32600), every request is answered with exactly one
  // reply carrying a copy of its "id", and a reply completes the outstanding request its
  // "id" names. Anything else is dropped.
  void process_input(JSON::Value message);

  // Sends one message as compact JSON text. On a closed connection it does nothing.
  void write(JSON::Object message);
  // Sends a notification: no "id", nothing waits.
  void notify(std::string method, JSON::Array params);
  // Sends a request and waits for its reply, which it returns whole. A positive `timeout`
  // withdraws the request after that long and throws std::runtime_error "Timed out
  // waiting for response."; otherwise it waits as long as the connection stays open.
  // "Connection closed." when the connection is already closed; Connection_Ended (a
  // Velk::CallableExpired) with the failure's text when it closes while the request waits,
  // or, once the report is over, when it is made while a failure is reported.
  JSON::Value request(std::string method, JSON::Array params,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Fails the waiting requests, refuses new ones, shuts the socket down and closes it.
  // Later calls only fail requests again (there are none).
  void close();
  // Whether the socket is still open; read without a lock by any thread.
  bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
  // Callers that wait for their reply without reading, and the times such a caller woke
  // without its reply (a look for tests and diagnostics).
  std::size_t callers_waiting() const noexcept { return callers_waiting_.load(); }
  std::uint64_t callers_woken() const noexcept { return callers_woken_.load(); }
  // Whether the peer's requests are held now (a look for tests and diagnostics).
  bool holds_requests() const noexcept { return reading_held_.load(); }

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
  virtual bool callers_read() const noexcept { return false; }
  // Whether sending() wants to see every message sent. When not, requests and
  // notifications are written straight from their parts, without a message value.
  virtual bool watches_sent() const noexcept { return false; }
  // Whether the end of the peer's stream ends only its requests: those read before it run
  // and are answered while the peer still reads, then the connection closes. Otherwise the
  // end of the stream is a failure that closes the connection at once.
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

  // While held, the peer's messages are not read, as while its replies exceed the send
  // queue's cap (the messages read already still run); reading resumes once released. A
  // hold does not stop the answers to this end's requests: while one of them waits for its
  // answer the peer's messages are read (requests among them too).
  void hold_reading(bool held);
  // Writes one byte of white space between messages, when nothing shows otherwise whether
  // the peer is still there: its stream has ended (it may have closed only its half) or is
  // not read (paused). A peer that is gone answers with a reset, and a later write fails
  // the connection. Whether it wrote.
  bool probe();

  // Marks the connected socket open and sets its options (TCP_NODELAY: requests and
  // replies are small and each waits for the other).
  void socket_ready();

  // Closes the connection and reports the failure, unless it was closed already: at once,
  // or (fail_later, for threads other than the I/O threads, unless reports_at_once()) from
  // a task on the executor.
  void fail(const std::string& text);
  void fail_later(std::string text);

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

  // Guards the start of every socket operation, closing, and the queues below.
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

  // Memory that the tasks posted (post_task) and not yet run hold, counted where callers
  // read. A caller's reading session stops while it reaches Limits::max_read_ahead_bytes:
  // the I/O threads read the rest, no faster than they run the tasks.
  std::atomic<std::size_t> posted_bytes_{0};
  bool tasks_ahead() const noexcept;
  // How often a caller whose reply has not come looks whether nobody reads (request).
  static constexpr std::chrono::milliseconds caller_look_period{10};
  // Hands reading to the I/O threads: a drain posted behind the tasks.
  void leave_reading();

  // A posted request: process_input, its escaping exceptions handed to task_failed.
  void run_task(JSON::Value message);
  void post_task(JSON::Value message);
  // Reading. Whoever holds the right to read (reading_) reads: an I/O thread woken by the
  // wait (drain), or a caller waiting for its reply (read_until). Each session receives
  // until nothing is there, with the wait armed before each receive.
  void post_drain();
  // The rest of a session's reading, after what waits on the I/O threads: queued behind
  // the tasks and reads that are ready, without waking another thread for it.
  void defer_drain();
  void drain();
  void read_until(Shared_Responses::Waiter& waiter,
                  std::optional<std::chrono::steady_clock::time_point> deadline);
  // Who reads in a session, and so how it goes on after each receive.
  enum class Session {
    // An I/O thread: reads until a receive with the wait armed finds nothing, or until it
    // has posted tasks or taken max_session_bytes (the rest comes after them).
    io_thread,
    // A caller waiting for its reply (`waiter`): waits on the socket while nothing is
    // there, until the reply is in or the deadline passed; then it hands back.
    caller,
    // A caller with its reply: one receive with the wait armed; what it finds sends an I/O
    // thread on.
    hand_back,
  };
  // One session of the thread that holds the right to read, until it lets go (or leaves
  // reading to a posted drain). A caller stops while the tasks posted hold too much.
  void read_session(Session session, const Shared_Responses::Waiter* waiter,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
  static void wait_readable(int fd, int close_event,
                            std::optional<std::chrono::steady_clock::time_point> deadline);
  void arm();  // socket_mutex held
  // Lets go of reading; false (still reading) when an I/O thread left its mark meanwhile.
  bool give_reading();
  // Lets go whatever the mark: reading is closed, paused or goes on in a posted task.
  void drop_reading();
  // After letting go of reading: on a closed connection, what reading holds is freed.
  void after_reading() noexcept;
  // Frees the message being read, its charge and the read buffer, unless a thread reads
  // (it frees them when it lets go). For a closed connection: the memory goes with the
  // close, not with the last holder of the connection.
  void discard_reading() noexcept;
  // The same, by the thread that reads: the message being read can never be completed.
  void drop_message() noexcept;
  // A reading session ended by an exception (no memory for a buffer or a task): what was
  // taken off the socket may be lost, so the connection fails; reading is let go once it
  // is closed.
  void reading_broke() noexcept;
  // One receive into the buffer, which never blocks; for a caller that may wait, what
  // to wait on when nothing was there.
  struct Received {
    bool go_on = false;  // false: the connection is closed or reading is paused
    std::size_t bytes = 0;
    boost::system::error_code error;
    int fd = -1, close_event = -1;
  };
  Received receive(bool arm_first, bool may_wait);
  // Reads the messages in the first `bytes` of the buffer; the failure text when the
  // input is malformed or over a cap.
  std::optional<std::string> consume(std::size_t bytes, Batch& batch, bool caller);
  // Counts the memory that the message being read holds now; throws when it passes the
  // message's limit, or grows while the budget is spent.
  void charge(std::size_t pending);
  // Takes in what one receive brought; false when it ended the reading (an error, or
  // malformed or oversized input, which closes the connection).
  bool take_in(const Received& received, Batch& batch, bool caller);
  void read_failed(const boost::system::error_code& error, bool later);
  // The end of the peer's stream on an end that answers after it.
  void peer_ended();
  // A request read earlier has been answered (or needs no answer).
  void request_done() noexcept;
  // Closes the connection once the peer has ended and every request read is answered and
  // written.
  void finish_if_done() noexcept;
  void send_message(JSON::Object message, bool reply);
  // A request with `id`, or without one a notification.
  void send_request(std::string method, JSON::Array params, std::optional<unsigned long> id);
  void send(std::shared_ptr<const std::string> text, bool reply);
  void enqueue(const Queued& queued);  // socket_mutex held
  // Charges the send queue to the shared budget when it holds `unit` or more.
  void recount_queue();  // socket_mutex held
  // Whether the replies waiting are counted while the shared send budget is spent.
  bool over_send_budget() const noexcept;  // socket_mutex held
  // Whether reading pauses now: the peer's replies exceed the cap or the shared budget, or
  // the derived class holds reading while the peer owes no answer.
  bool reading_stopped() const noexcept;  // socket_mutex held
  // Reading paused and may go on again: a drain is posted.
  void resume_reading();  // socket_mutex held
  // A request of this end is about to be sent: reading held by the derived class resumes.
  void awaiting_answer();
  void start_write();  // socket_mutex held
  void write_done(const boost::system::error_code& error, std::size_t bytes);
  // close(); true when this call closed the socket.
  bool shut_down();
  // Closes the socket and drops the send queue (on_socket_closed); true when this call
  // closed it, and its caller then calls on_close.
  bool close_socket();
  void report(const std::string& text) noexcept;

  const Limits limits_;
  // What the message being read is charged to the budget, by the thread that reads. Given
  // back when the reader, declared after it, has freed the message, or when the message is
  // dropped.
  struct Charge {
    std::shared_ptr<Memory_Budget> budget;
    std::size_t bytes = 0;
    void give_back() noexcept {
      if (budget && bytes != 0) budget->used.fetch_sub(bytes);
      bytes = 0;
    }
    ~Charge() { give_back(); }
  } charge_;
  // The shared budget of messages waiting to be sent; queue_charge_ (under socket_mutex)
  // is what this queue is charged to it.
  const std::shared_ptr<Memory_Budget> send_budget_;
  std::size_t queue_charge_ = 0;
  // The thread that holds it owns the three below (and charge_).
  detail::Read_Right reading_;
  std::shared_ptr<Read_Buffer> buffer_;
  JSON::Reader reader_;
  std::size_t partial_bytes_ = 0;
  // Under socket_mutex.
  static constexpr std::size_t max_batch = 64;  // messages in one write
  // Bytes after which an I/O thread's session lets the others' reads have their turn
  // (the read that passes them is the session's last one).
  static constexpr std::size_t max_session_bytes = std::size_t(256) << 10;
  // Growth of the lists and maps of the message being read between two looks at its memory.
  static constexpr std::size_t memory_watch_step = std::size_t(256) << 10;
  std::deque<Queued> queue_;                    // the first in_flight_ are being written
  std::size_t in_flight_ = 0;
  std::size_t front_offset_ = 0;   // of the first, written already
  std::size_t queued_bytes_ = 0;   // cost of the queue
  std::size_t reply_bytes_ = 0;    // cost of the replies in it
  bool reading_paused_ = false;    // no read armed while the replies exceed the cap
  // Or while the derived class holds it (hold_reading), unless the peer owes answers:
  // awaited_ counts this end's requests whose callers wait (request).
  std::atomic<bool> reading_held_{false};
  std::atomic<std::size_t> awaited_{0};
  bool peer_ended_ = false;        // the peer ended its stream; nothing more is read
  std::atomic<bool> wait_armed_{false};  // a wait for bytes to read is pending
  int close_event_ = -1;           // signalled by the close; made for the first waiting caller
  std::atomic<bool> open_{false};
  // Requests read and not yet answered: posted, running, or held for a later reply.
  std::atomic<std::size_t> open_requests_{0};
  std::atomic<std::size_t> callers_waiting_{0};
  std::atomic<std::uint64_t> callers_woken_{0};
};

}  // namespace Remote
