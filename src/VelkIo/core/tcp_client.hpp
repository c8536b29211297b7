// A blocking, line-oriented TCP client with time-outs, for devices that answer one text
// line per query. Every blocking call starts one asynchronous operation and drives the
// client's own I/O context on the calling thread until it completes; a deadline handler
// closes the socket when the operation's time-out passes. No thread is created.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

namespace qb::utility {
// A time span as a 64-bit count of microseconds.
using duration = std::chrono::duration<std::int64_t, std::micro>;
}  // namespace qb::utility

// All failures are thrown as boost::system::system_error carrying the Boost.Asio or system
// error code. A deadline that passes gives boost::asio::error::timed_out with the text of
// the step that timed out ("Connect time-out", "Read time-out" or "Write time-out"); it has
// closed the connection, and every later read or write reports that time-out again until
// the next connect or disconnect. One client serves one thread at a time; two clients are
// independent.
class OTcpClient {
 public:
  struct Config {
    qb::utility::duration read_timeout{1000000};   // deadline for one read_line
    qb::utility::duration write_timeout{1000000};  // deadline for one write
    std::string read_delimiter{"\n"};              // ends a received line
    std::string write_terminator{"\n"};            // appended to every line sent
  };

  // Received bytes the client holds while it waits for a delimiter. A peer that sends a
  // longer line makes read_line fail with boost::asio::error::message_size.
  static constexpr std::size_t max_input_size = std::size_t(1) << 20;

  OTcpClient();
  virtual ~OTcpClient();
  OTcpClient(const OTcpClient&) = delete;
  OTcpClient& operator=(const OTcpClient&) = delete;

  // Replaces all settings; they apply from the next operation on. An empty read delimiter
  // could never end a line: it throws std::invalid_argument and nothing changes.
  void configure(const Config& c);

  // Resolves host and port (a service name or decimal number) and connects to the first
  // endpoint that accepts, all attempts together within timeout. Closes a current
  // connection first and discards any input left from it.
  virtual void connect(const std::string& host, const std::string& port,
                       qb::utility::duration timeout);
  // Closes the socket if it is open.
  virtual void disconnect();

  // Sends exactly n bytes under the write time-out.
  void write_data(const char* data, std::size_t n);
  // Sends the line followed by the write terminator.
  void write_line(const std::string& line);
  // Returns the next line without its delimiter. When the connection ends or the time-out
  // passes with a partial line buffered, that partial line is returned as it is and the
  // next call reports the condition.
  std::string read_line();
  // write_line, then read_line.
  std::string query(std::string line);

 protected:
  // Tries the endpoints in order under one deadline; connect() resolves, then calls it.
  void connect_to(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                  qb::utility::duration timeout);

 private:
  struct Pending;

  void check_deadline();
  void close_socket();
  void run_until_done(const Pending& op);
  // Sets the deadline of an operation that `step` names in a time-out.
  void arm(boost::asio::steady_timer::time_point until, const char* step);
  // Throws the time-out that closed the connection, if one did.
  void throw_if_timed_out() const;

  Config config;
  boost::asio::io_context io_context;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer deadline;
  boost::asio::streambuf input;
  // The error that ended the stream of the current connection, reported by later reads.
  boost::system::error_code stream_error;
  // The step the current deadline belongs to, and the step whose deadline closed the
  // connection (null while none has).
  const char* deadline_step = nullptr;
  const char* timed_out = nullptr;
};
