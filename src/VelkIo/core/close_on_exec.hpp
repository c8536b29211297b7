// Sockets whose descriptors are close-on-exec from the moment they exist. Every descriptor
// that the libraries make carries the flag, so that no program the process starts holds a
// socket or a connection of the process's: one started by fork and exec, and also one
// started by std::system or posix_spawn, which run no fork handlers. Boost.Asio opens and
// accepts its sockets without the flag, and setting it afterwards would leave a moment in
// which another thread's program inherits the descriptor: the sockets are made here with
// it and handed to Asio.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace Velk::detail {

// A new socket of `protocol`, close-on-exec; -1 with `error` set when the system makes none.
inline int close_on_exec_socket(const boost::asio::ip::tcp& protocol,
                                boost::system::error_code& error) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0)
    error.assign(errno, boost::system::system_category());
  else
    error.clear();
  return fd;
}

// Hands the descriptor `fd`, a socket of `protocol`, to `socket` (an Asio socket or
// acceptor); it is closed when Asio cannot take it, also when Asio throws (no memory to
// register it with the reactor): an accepted client then finds its connection closed
// rather than held open and never served.
template <class Socket>
void adopt_socket(Socket& socket, const boost::asio::ip::tcp& protocol, int fd,
                  boost::system::error_code& error) {
  try {
    socket.assign(protocol, fd, error);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (error) ::close(fd);
}

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol`, as its open() does,
// but close-on-exec.
template <class Socket>
void open_close_on_exec(Socket& socket, const boost::asio::ip::tcp& protocol,
                        boost::system::error_code& error) {
  const int fd = close_on_exec_socket(protocol, error);
  if (fd >= 0) adopt_socket(socket, protocol, fd, error);
}

// The same, throwing boost::system::system_error "open: ..." as Asio's open() does.
template <class Socket>
void open_close_on_exec(Socket& socket, const boost::asio::ip::tcp& protocol) {
  boost::system::error_code error;
  open_close_on_exec(socket, protocol, error);
  if (error) throw boost::system::system_error(error, "open");
}

// Takes the next connection from the listening socket `listener`, close-on-exec; -1 with
// `error` set when none is taken (would_block on a non-blocking listener with nobody
// waiting; connection_aborted for a client gone meanwhile). A signal that interrupts the
// call does not end it.
inline int accept_close_on_exec(int listener, boost::system::error_code& error) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      error.clear();
      return fd;
    }
    if (errno != EINTR) {
      error.assign(errno, boost::system::system_category());
      return -1;
    }
  }
}

}  // namespace Velk::detail
