// The device line protocol of OTcpClient, against a fake device on a loopback connection.
// Whatever bytes the device sends, in whatever pieces, the client hands out the lines that
// a plain reading of those bytes finds, in order; then the partial line that the end of
// the stream leaves, then the end of the stream, reported again on every later read; a
// line longer than the client takes ends the connection with message_size. The lines
// steer the client as a program on a device would: "?text" queries the device with
// "text", "!d" makes d (up to four bytes) the new delimiter, and a lone "!" asks for an
// empty one, which is refused and changes nothing. What the client writes reaches the
// device as it was written. The device sends everything and ends its stream, so no
// reading waits for a time-out.
//
// Input: a header byte (bits 0-1: the delimiter's length less one; bits 2-3: the write
// terminator's length; bit 4: the stream begins with a run of bytes of no delimiter that
// ends n bytes short of the most that the client holds, n in bits 5-7, so that the first
// line ends right at that limit or past it), the delimiter's and the terminator's bytes,
// then the bytes that the device sends (after the run). A run makes an execution slow (the
// client searches a MiB for the delimiter, at the speed of the fuzz build), so bit 4 counts
// only in an input whose last two bytes seal the rest (seal() below; they are not sent),
// which nearly every mutation breaks: the fuzzer mutates around the sealed seeds with fast
// executions, and the seeds reach the limit whenever the corpus is replayed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "VelkIo/core/tcp_client.hpp"
#include "support/fuzz_fail.hpp"
#include "support/loopback.hpp"

namespace {

using test_support::fail;

// Lines read in one execution at most: a stream of a million empty lines would take long,
// and adds nothing after the first few thousand.
constexpr int most_lines = 4096;

// The fake device: sends the stream in the given pieces, then ends it, while it reads
// what the client writes, until the client closes the connection.
class Device {
 public:
  Device(int fd, std::string_view stream, std::vector<std::size_t> cuts)
      : fd_(fd), stream_(stream), cuts_(std::move(cuts)), thread_([this] { run(); }) {}
  ~Device() { ::close(fd_); }

  // What the client wrote, once the device has seen its end of the connection.
  std::string finish() {
    thread_.join();
    if (stuck_) fail("the client neither reads nor closes the connection");
    return received_;
  }

 private:
  void run() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::size_t sent = 0, piece = 0;
    bool sending = true;
    for (;;) {
      if (sending && sent == stream_.size()) {
        ::shutdown(fd_, SHUT_WR);
        sending = false;
      }
      pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      const int n = ::poll(&p, 1, test_support::peer_wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) {
        stuck_ = true;
        return;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // the client closed (a reset when it left bytes unread)
        received_.append(buffer, static_cast<std::size_t>(got));
      } else if (p.revents & POLLOUT) {
        while (piece < cuts_.size() && cuts_[piece] <= sent) ++piece;
        const std::size_t until = piece < cuts_.size() ? cuts_[piece] : stream_.size();
        const ssize_t n_sent = ::send(fd_, stream_.data() + sent, until - sent, MSG_NOSIGNAL);
        if (n_sent < 0 && errno == EINTR) continue;
        if (n_sent <= 0) {
          sending = false;  // the client has gone; what it wrote may still be read
          continue;
        }
        sent += static_cast<std::size_t>(n_sent);
      }
    }
  }

  int fd_;
  std::string_view stream_;
  std::vector<std::size_t> cuts_;
  std::string received_;
  bool stuck_ = false;
  std::thread thread_;
};

// The seal of an input that may begin its stream with a run (little-endian, after it).
std::uint16_t seal(const std::uint8_t* data, std::size_t size) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint16_t>(sum * 31 + data[i]);
  return sum;
}

// What a plain reading of the stream gives, one read at a time.
struct Expected {
  std::string line;
  boost::system::error_code error;
};

class Model {
 public:
  Model(std::string_view stream, std::string delimiter)
      : delimiter(std::move(delimiter)), stream_(stream) {}

  Expected next() {
    if (ended_) return {{}, ended_};
    const std::string_view rest = stream_.substr(at_);
    const std::size_t found = rest.find(delimiter);
    if (found != std::string_view::npos && found + delimiter.size() <= OTcpClient::max_input_size) {
      at_ += found + delimiter.size();
      return {std::string(rest.substr(0, found)), {}};
    }
    if (rest.size() >= OTcpClient::max_input_size) {
      ended_ = boost::asio::error::message_size;
      return {{}, ended_};
    }
    at_ = stream_.size();
    ended_ = boost::asio::error::eof;
    if (!rest.empty()) return {std::string(rest), {}};  // the end is reported next
    return {{}, ended_};
  }

  std::string delimiter;

 private:
  std::string_view stream_;
  std::size_t at_ = 0;
  boost::system::error_code ended_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint16_t port = 0;
  static const int listener = test_support::listen_loopback(8, port);

  if (size == 0) return 0;
  const std::size_t delimiter_size = 1 + (data[0] & 3);
  const std::size_t terminator_size = data[0] >> 2 & 3;
  const bool long_line = (data[0] & 16) && size >= 3 &&
                         (data[size - 2] | data[size - 1] << 8) == seal(data, size - 2);
  if (long_line) size -= 2;
  const std::size_t short_of_limit = data[0] >> 5;
  if (size < 1 + delimiter_size + terminator_size) return 0;
  const char* const text = reinterpret_cast<const char*>(data);
  OTcpClient::Config config;
  config.read_delimiter.assign(text + 1, delimiter_size);
  config.write_terminator.assign(text + 1 + delimiter_size, terminator_size);
  // Nothing here waits for a time-out: the device ends its stream.
  config.read_timeout = config.write_timeout =
      std::chrono::milliseconds(test_support::peer_wait_ms);
  std::string stream;
  if (long_line) {
    // A byte of no delimiter.
    const std::string_view fillers = "#=-_.";
    const char filler = fillers[fillers.find_first_not_of(config.read_delimiter)];
    stream.assign(OTcpClient::max_input_size - short_of_limit, filler);
  }
  stream.append(text + 1 + delimiter_size + terminator_size, text + size);
  // The pieces the device sends: cut where the input's hash says.
  std::vector<std::size_t> cuts;
  if (!stream.empty()) {
    std::size_t hash = std::hash<std::string_view>()(std::string_view(text, size));
    for (int i = 0; i < 8; ++i, hash = hash * 6364136223846793005u + 1442695040888963407u)
      cuts.push_back((hash >> 20) % stream.size());
    std::sort(cuts.begin(), cuts.end());
  }

  OTcpClient client;
  client.configure(config);
  try {
    client.connect("127.0.0.1", std::to_string(port),
                   std::chrono::milliseconds(test_support::peer_wait_ms));
  } catch (const boost::system::system_error& e) {
    fail("connecting to the device failed", &e);
  }
  const int fd = test_support::accept_own(listener);
  if (fd < 0) fail("the client's connection did not arrive");
  Device device(fd, stream, std::move(cuts));

  Model model(stream, config.read_delimiter);
  std::string written;
  std::function<std::string()> action = [&] { return client.read_line(); };
  boost::system::error_code ended;
  for (int lines = 0; lines < most_lines && !ended; ++lines) {
    const Expected expected = model.next();
    std::string line;
    try {
      line = action();
    } catch (const boost::system::system_error& e) {
      ended = e.code();
      if (ended != expected.error) fail("a read failed otherwise than the stream says", &e);
      break;
    }
    if (expected.error) fail("a read gave a line where the stream ends");
    if (line != expected.line) fail("a read gave another line than the stream holds");
    action = [&] { return client.read_line(); };
    if (!line.empty() && line[0] == '?') {
      const std::string question = line.substr(1);
      written += question + config.write_terminator;
      action = [&client, question] { return client.query(question); };
    } else if (!line.empty() && line[0] == '!') {
      OTcpClient::Config changed = config;
      changed.read_delimiter = line.substr(1, 4);
      try {
        client.configure(changed);
        if (changed.read_delimiter.empty()) fail("an empty delimiter was taken");
        config = changed;
        model.delimiter = config.read_delimiter;
      } catch (const std::invalid_argument&) {
        if (!changed.read_delimiter.empty()) fail("a delimiter was refused");
      }
    }
  }
  // Once the stream has ended, every read says so again.
  if (ended) {
    try {
      client.read_line();
      fail("a read after the end gave a line");
    } catch (const boost::system::system_error& e) {
      if (ended == boost::asio::error::eof && e.code() != ended)
        fail("a read after the end of the stream reports something else", &e);
    }
  }

  client.disconnect();
  if (device.finish() != written) fail("the device received other bytes than were written");
  return 0;
}
