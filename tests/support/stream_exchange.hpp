// The far end of a loopback connection in a fuzz target: it sends the input while it reads
// whatever the program under test writes meanwhile, so that neither side stalls, then
// waits for the program to close. A program that never closes shows as a hang, which the
// fuzzer's time-out reports.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "support/loopback.hpp"

namespace test_support {

// Waits for the events; the fuzzer's own signals may interrupt the wait.
inline short wait_for_events(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n == 1) return p.revents;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

// How the far end plays its part, chosen by a first byte of 1 to 8 in the input (a byte no
// message begins with; without one, the default). Bit 1, a peer that stops reading: it
// reads only while it cannot send, and then little at a time, and once it has ended its
// half of the stream it reads nothing until an answer is there and the target lets it
// (end_client_stream), so the program's replies pile up in its send queue. Bit 2, a peer
// that vanishes: it ends with a reset instead of ending its half of the stream and reading
// until the program closes. Bit 4, a crowded server: another client has begun a message
// that it never ends, which holds a part of the server's budget for the messages being
// read on all its connections while the peer plays (Other_Clients). A first byte of 8
// alone, a peer that comes when others hold every place the server takes at once, and
// which the server refuses.
struct Stream_Manner {
  bool lazy = false;
  bool vanish = false;
  bool crowded = false;
  bool refused = false;
};

inline Stream_Manner take_manner(const std::uint8_t*& data, std::size_t& size) {
  Stream_Manner manner;
  if (size == 0 || data[0] < 1 || data[0] > 8) return manner;
  manner.lazy = data[0] & 1;
  manner.vanish = data[0] & 2;
  manner.crowded = data[0] & 4;
  manner.refused = data[0] == 8;
  ++data;
  --size;
  return manner;
}

// What arrives from the program: a lazy peer takes little at a time.
inline bool take_some(int fd, bool lazy, std::string* received) {
  char sink[65536];
  const ssize_t n = ::recv(fd, sink, lazy ? 1024 : sizeof sink, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  if (received) received->append(sink, static_cast<std::size_t>(n));
  return true;
}

// Sends everything, reading what the peer writes meanwhile (into `received` when given):
// first while any is there, or (lazy) only while nothing can be sent. Stops early when the
// peer gives up on the input (closes).
inline void exchange(int fd, const std::uint8_t* data, std::size_t size, bool lazy = false,
                     std::string* received = nullptr) {
  while (size > 0) {
    const short events = wait_for_events(fd, POLLIN | POLLOUT);
    const bool may_send = events & POLLOUT;
    if ((events & POLLIN) && !(lazy && may_send)) {
      if (!take_some(fd, lazy, received)) return;
    } else if (may_send) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    } else {
      return;
    }
  }
}

// Reads until the peer closes its end.
inline void drain(int fd, std::string* received = nullptr) {
  for (;;) {
    wait_for_events(fd, POLLIN);
    if (!take_some(fd, false, received)) return;
  }
}

// Connects to a server on 127.0.0.1:port from a loopback address of its own,
// 127.`network`.x.y in turn, so that many short connections never run out of ports.
inline int connect_client_stream(std::uint16_t port, int network) {
  static std::uint32_t streams = 0;
  const std::uint32_t n = streams++ % (1u << 16);
  const auto source = "127." + std::to_string(network) + "." + std::to_string(n >> 8) + "." +
                      std::to_string(n & 255);
  const int fd = connect_to("127.0.0.1", port, source);
  if (fd < 0) {
    perror("connect_to");
    std::abort();
  }
  return fd;
}

// Ends a client's stream: resets it, or ends its side and reads until the server closes. A
// lazy peer reads nothing before the first byte of an answer is there (or the end) and
// `unread` has returned (a target waits there for something that the server ends by itself).
inline void end_client_stream(int fd, const Stream_Manner& manner,
                              const std::function<void()>& unread = {}) {
  if (manner.vanish) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else {
    ::shutdown(fd, SHUT_WR);  // the end of the stream closes the server's connection
    if (manner.lazy) {
      wait_for_events(fd, POLLIN);
      if (unread) unread();
    }
    drain(fd);
  }
  ::close(fd);
}

// What the other clients of a manner know of the server they share with the peer.
struct Server_Room {
  // A request that the server answers.
  std::string request;
  // The memory that the crowd's message holds as decoded (as JSON::Reader counts it).
  std::size_t crowd_bytes = 0;
  // The connections the server takes beside those that the target keeps open.
  std::size_t places = 0;
};

// The other clients of the server while a peer plays, as its manner asks: the crowd, whose
// message begun holds `crowd_bytes` of the server's shared budget, or clients that take
// every place left. Each is answered a request before the peer comes, so the server holds
// them; the crowd sends its request and its message begun in one piece, and a reading
// session answers its one request once it has read all that is there. They are reset as
// this goes.
class Other_Clients {
 public:
  Other_Clients(const Stream_Manner& manner, std::uint16_t port, int network,
                const Server_Room& room) {
    if (manner.crowded) {
      if (!join(port, network, crowd_text(room))) {
        std::fputs("the server does not answer another client\n", stderr);
        std::abort();
      }
    }
    // A place that another program's connection to the port holds meanwhile leaves the
    // server full sooner: that is the state wanted.
    if (manner.refused)
      for (std::size_t i = 0; i < room.places; ++i)
        if (!join(port, network, room.request)) break;
  }
  Other_Clients(const Other_Clients&) = delete;
  Other_Clients& operator=(const Other_Clients&) = delete;
  ~Other_Clients() {
    const linger reset{1, 0};
    for (const int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }

 private:
  // Whether the server answers a client that sends `text`.
  bool join(std::uint16_t port, int network, const std::string& text) {
    const int fd = connect_client_stream(port, network);
    fds_.push_back(fd);
    exchange(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wait_for_events(fd, POLLIN);
    return take_some(fd, false, nullptr);
  }

  // The crowd's text: the request, then a list begun with as many elements as make the
  // reader hold `crowd_bytes`. Counting them takes longer than many an input takes to
  // play, so each room's text is made once.
  static const std::string& crowd_text(const Server_Room& room) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::size_t>, std::string> made;
    const std::lock_guard lock(mutex);
    std::string& text = made[{room.request, room.crowd_bytes}];
    if (!text.empty()) return text;
    text = room.request + "[";
    JSON::Reader counted;
    for (const char* p = text.data(); p != text.data() + text.size();)
      counted.read(p, text.data() + text.size());
    while (counted.pending_bytes() < room.crowd_bytes) {
      const char* q = "0,";
      counted.read(q, q + 2);
      text += "0,";
    }
    return text;
  }

  std::vector<int> fds_;
};

// The integer ids of the messages of one side of a client's stream, read as they go by: on
// the client's side the requests (which the server answers, each once, unless it closes),
// on the server's side the results of its replies, and the ids of its callback requests.
class Stream_Ids {
 public:
  explicit Stream_Ids(bool replies) : replies_(replies) {}

  void feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    try {
      while (!broken_ && p != end)
        if (auto value = reader_.read(p, end)) take(*value);
    } catch (const std::exception&) {
      broken_ = true;  // the server closes on what it cannot read
    }
  }
  bool broken() const { return broken_; }
  const std::string* find(long long id) const {
    const auto it = found_.find(id);
    return it == found_.end() ? nullptr : &it->second;
  }
  // Whether a request read here (the client's side) has no reply among `replies` yet.
  bool unanswered(const Stream_Ids& replies) const {
    for (const auto& [id, result] : found_)
      if (!replies.find(id)) return true;
    return false;
  }
  // The id of the server's next callback request not handed out yet, as JSON text.
  std::optional<std::string> next_call() {
    if (calls_.empty()) return std::nullopt;
    std::string id = std::move(calls_.front());
    calls_.pop_front();
    return id;
  }

 private:
  void take(const JSON::Value& value) {
    const auto* map = std::get_if<JSON::Object>(&value);
    if (!map) return;
    const auto id = map->find("id");
    const auto method = map->find("method");
    const bool request = method != map->end() && std::holds_alternative<std::string>(method->second);
    if (id == map->end()) return;
    if (replies_ && request) {
      calls_.push_back(JSON::dump(id->second));
      return;
    }
    if (request == replies_) return;
    const auto* number = std::get_if<JSON::Number>(&id->second);
    if (!number || number->index() == 0) return;
    const long long n = number->index() == 1 ? std::get<1>(*number)
                                             : static_cast<long long>(std::get<2>(*number));
    std::string result = "null";
    if (replies_) {
      const auto it = map->find("result");
      if (it != map->end()) result = JSON::dump(it->second);
    }
    found_.emplace(n, std::move(result));  // the first of an id counts
  }

  bool replies_;
  bool broken_ = false;
  JSON::Reader reader_;
  std::map<long long, std::string> found_;
  std::deque<std::string> calls_;
};

// One client's stream to a server on 127.0.0.1:port whose input carries marks that stand
// for what the server sends (a reply's result, the id of a callback request): the text
// between marks goes out as it is, while what comes back is read (answered) and what went
// out is noted (asked), so that a mark is filled in from them. Played in the manner that
// the input's first byte may choose (which it takes off the input), among the other
// clients of that manner; end() ends the stream.
class Marked_Stream {
 public:
  Marked_Stream(std::uint16_t port, int network, const Server_Room& room,
                const std::uint8_t*& data, std::size_t& size)
      : manner(take_manner(data, size)),
        others_(manner, port, network, room),
        fd(connect_client_stream(port, network)) {
    // What a mark stands for goes out as a small piece of its own: without this, the piece
    // after it would wait for the server's delayed acknowledgement of it.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Marked_Stream(const Marked_Stream&) = delete;
  Marked_Stream& operator=(const Marked_Stream&) = delete;

  // Sends `text`, reading what comes meanwhile.
  void send(std::string_view text) {
    asked.feed(text);
    exchange(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), manner.lazy,
             &received_);
    answered.feed(received_);
    received_.clear();
  }
  // Reads what is there now; `open` turns false once the server has closed.
  void take() {
    open = take_some(fd, false, &received_);
    answered.feed(received_);
    received_.clear();
  }
  void end(const std::function<void()>& unread = {}) { end_client_stream(fd, manner, unread); }

  const Stream_Manner manner;

 private:
  const Other_Clients others_;

 public:
  const int fd;
  Stream_Ids asked{false}, answered{true};
  bool open = true;

 private:
  std::string received_;
};

// One client's whole stream to a server on 127.0.0.1:port, played in the manner that the
// input's first byte may choose: connects, sends the input while reading the answers, and
// ends it.
inline void play_client_stream(std::uint16_t port, int network, const Server_Room& room,
                               const std::uint8_t* data, std::size_t size,
                               const std::function<void()>& unread = {}) {
  const Stream_Manner manner = take_manner(data, size);
  const Other_Clients others(manner, port, network, room);
  const int fd = connect_client_stream(port, network);
  exchange(fd, data, size, manner.lazy);
  end_client_stream(fd, manner, unread);
}

}  // namespace test_support
