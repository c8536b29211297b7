#include "VelkIo/core/tcp_client.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "VelkIo/core/close_on_exec.hpp"

namespace {

using clock_type = boost::asio::steady_timer::clock_type;

constexpr clock_type::time_point _s_never = clock_type::time_point::max();

// now + timeout, held at the clock's largest value where the sum would overflow.
clock_type::time_point _s_deadline_after(qb::utility::duration timeout) {
  const auto now = clock_type::now();
  if (timeout.count() <= 0) return now;
  const auto room = std::chrono::duration_cast<qb::utility::duration>(_s_never - now);
  if (timeout >= room) return _s_never;
  return now + std::chrono::duration_cast<clock_type::duration>(timeout);
}

}  // namespace

// The outcome of one asynchronous operation. Its completion handler shares ownership, so a
// handler that runs after its caller has gone (an exception left the run loop) writes into
// this object rather than into a finished stack frame.
struct OTcpClient::Pending {
  boost::system::error_code ec = boost::asio::error::would_block;
  std::size_t bytes = 0;
  bool done() const { return ec != boost::asio::error::would_block; }
};

OTcpClient::OTcpClient()
    : socket(io_context), deadline(io_context, _s_never), input(max_input_size) {
  check_deadline();
}

OTcpClient::~OTcpClient() {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void OTcpClient::configure(const Config& c) {
  if (c.read_delimiter.empty()) throw std::invalid_argument("Empty read delimiter.");
  config = c;
}

void OTcpClient::check_deadline() {
  boost::system::error_code close_error;
  if (deadline.expiry() <= clock_type::now()) {
    if (socket.is_open()) timed_out = deadline_step ? deadline_step : "Time-out";
    socket.close(close_error);
    deadline.expires_at(_s_never);
  }
  // Re-armed before anything is thrown, so the client never loses its deadline handler.
  deadline.async_wait([this](const boost::system::error_code&) { check_deadline(); });
  if (close_error) throw boost::system::system_error(close_error);
}

void OTcpClient::close_socket() {
  if (socket.is_open()) socket.close();
}

void OTcpClient::arm(clock_type::time_point until, const char* step) {
  deadline_step = step;
  deadline.expires_at(until);
}

void OTcpClient::throw_if_timed_out() const {
  if (timed_out) throw boost::system::system_error(boost::asio::error::timed_out, timed_out);
}

void OTcpClient::run_until_done(const Pending& op) {
  try {
    while (!op.done()) {
      // The deadline handler always waits, so the context only stops on request.
      if (io_context.run_one() == 0) io_context.restart();
    }
  } catch (...) {
    // Abort the operation and let it complete here, so that no read or write of it is
    // still in flight when the next operation starts.
    boost::system::error_code ignored;
    socket.close(ignored);
    for (int i = 0; i < 64 && !op.done(); ++i) {
      try {
        if (io_context.run_one() == 0) io_context.restart();
      } catch (...) {
      }
    }
    throw;
  }
}

void OTcpClient::connect(const std::string& host, const std::string& port,
                         qb::utility::duration timeout) {
  boost::asio::ip::tcp::resolver resolver(io_context);
  const auto results = resolver.resolve(host, port, boost::asio::ip::resolver_base::flags());
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  endpoints.reserve(results.size());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  connect_to(endpoints, timeout);
}

void OTcpClient::connect_to(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                            qb::utility::duration timeout) {
  close_socket();
  stream_error.clear();
  timed_out = nullptr;
  // A new connection starts with an empty input: what an earlier peer sent must never
  // come out as the answer of this one.
  input.consume(input.size());

  const auto until = _s_deadline_after(timeout);
  boost::system::error_code last = boost::asio::error::host_not_found;
  bool tried = false;
  for (const auto& endpoint : endpoints) {
    // One deadline covers all attempts: once it has passed, no endpoint is tried anymore.
    if (tried && clock_type::now() >= until) break;
    tried = true;
    arm(until, "Connect time-out");
    close_socket();
    // Opened here rather than by the connect, which would open it without close-on-exec.
    boost::system::error_code opened;
    Velk::detail::open_close_on_exec(socket, endpoint.protocol(), opened);
    if (opened) {
      last = opened;
      continue;
    }
    auto op = std::make_shared<Pending>();
    socket.async_connect(endpoint, [op](const boost::system::error_code& ec) {
      op->ec = ec;
    });
    run_until_done(*op);
    if (!op->ec && socket.is_open()) return;
    last = op->ec ? op->ec : boost::asio::error::operation_aborted;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // A time-out stays with the client, as a read's or a write's does: every later read or
  // write reports it again until the next connect or disconnect.
  throw_if_timed_out();
  throw boost::system::system_error(last);
}

void OTcpClient::disconnect() {
  close_socket();
  stream_error.clear();
  timed_out = nullptr;
}

void OTcpClient::write_data(const char* data, std::size_t n) {
  throw_if_timed_out();
  arm(_s_deadline_after(config.write_timeout), "Write time-out");
  auto op = std::make_shared<Pending>();
  boost::asio::async_write(socket, boost::asio::buffer(data, n),
                           [op](const boost::system::error_code& ec, std::size_t bytes) {
                             op->bytes = bytes;
                             op->ec = ec;
                           });
  run_until_done(*op);
  if (op->ec) {
    throw_if_timed_out();
    throw boost::system::system_error(op->ec);
  }
}

void OTcpClient::write_line(const std::string& line) {
  std::string out;
  out.reserve(line.size() + config.write_terminator.size());
  out += line;
  out += config.write_terminator;
  write_data(out.data(), out.size());
}

std::string OTcpClient::read_line() {
  const std::string delimiter = config.read_delimiter;
  const auto take = [this](std::size_t n) {
    const auto begin = boost::asio::buffers_begin(input.data());
    std::string line(begin, begin + static_cast<std::ptrdiff_t>(n));
    input.consume(n);
    return line;
  };
  // A line already buffered is returned without touching the socket, which may be closed.
  {
    const auto begin = boost::asio::buffers_begin(input.data());
    const auto end = boost::asio::buffers_end(input.data());
    const auto found = std::search(begin, end, delimiter.begin(), delimiter.end());
    if (found != end) {
      std::string line = take(static_cast<std::size_t>(found - begin));
      input.consume(delimiter.size());
      return line;
    }
  }

  // The stream has ended on this connection (a time-out, end of file, reset): no byte can
  // follow, and a further read would wait for a readiness change that never comes.
  throw_if_timed_out();
  if (stream_error) throw boost::system::system_error(stream_error);

  arm(_s_deadline_after(config.read_timeout), "Read time-out");
  auto op = std::make_shared<Pending>();
  boost::asio::async_read_until(socket, input, delimiter,
                                [op](const boost::system::error_code& ec, std::size_t bytes) {
                                  op->bytes = bytes;
                                  op->ec = ec;
                                });
  run_until_done(*op);

  if (!op->ec) {
    std::string line = take(op->bytes);
    line.resize(op->bytes >= delimiter.size() ? op->bytes - delimiter.size() : 0);
    return line;
  }
  if (op->ec == boost::asio::error::not_found) {
    // The input is full and holds no delimiter: the peer sends a line longer than the
    // client takes. The rest of that line would arrive as a line of its own, so the
    // connection cannot be used any further.
    input.consume(input.size());
    boost::system::error_code ignored;
    socket.close(ignored);
    throw boost::system::system_error(boost::asio::error::message_size);
  }
  if (socket.is_open()) stream_error = op->ec;
  if (input.size() == 0) {
    throw_if_timed_out();
    throw boost::system::system_error(op->ec);
  }
  return take(input.size());
}

std::string OTcpClient::query(std::string line) {
  write_line(line);
  return read_line();
}
