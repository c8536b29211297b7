// Every descriptor that the libraries make is close-on-exec from the moment it exists, so
// that no program the process starts (by fork and exec, or by std::system and posix_spawn,
// which run no fork handlers) holds a socket, a connection or a file of the process's. One
// look at every descriptor of the process while the libraries hold one of each kind they
// make: a server's listening socket, a served connection and a close that lingers, a
// client's socket with its close event, the I/O contexts' own, the TCP line client's
// socket, a data file, and the files that JSON reads and writes (FIFOs, which keep them
// open until the test has looked). The test's own sockets, made without the flag, are left
// out, and so is whatever was open before it began. (The walk of a folder that the archive
// packs holds its descriptors only within the call, where no test can look.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "VelkIo/core/tcp_client.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/json/json.hpp"
#include "raw_server.hpp"
#include "remote_transport/client.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_thread.hpp"
#include "test_server.hpp"

namespace {

using namespace transport_test;
using test_support::eventually;

// The descriptors of this process now, each with the file it names (device and inode),
// looked at through their paths in /proc: the library's threads use them meanwhile.
std::map<int, std::pair<dev_t, ino_t>> descriptors_now() {
  std::map<int, std::pair<dev_t, ino_t>> found;
  for (const int fd : test_support::open_descriptors()) {
    struct stat seen {};
    if (::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &seen) == 0)
      found[fd] = {seen.st_dev, seen.st_ino};
  }
  return found;
}

// What descriptor `fd` names: a socket's ends (a listening one has one), else its link in
// /proc.
std::string described(int fd) {
  if (const auto local = test_support::detail::local_key(fd); !local.empty()) {
    const auto peer = test_support::detail::peer_key(fd);
    return "socket " + local + (peer.empty() ? "" : " to " + peer);
  }
  char target[512];
  const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

// The descriptors open now without close-on-exec, one line each, "" when none: those that
// were open in `before` (the same file under the same number) and the test's `own` left out.
// So are anonymous pipes: the libraries make none, and the runtime of
// UndefinedBehaviorSanitizer makes one for a moment, without the flag, whenever a thread's
// dynamic type check looks whether memory can be read.
std::string without_close_on_exec(const std::map<int, std::pair<dev_t, ino_t>>& before,
                                  const std::set<int>& own) {
  std::string text;
  for (const auto& [fd, file] : descriptors_now()) {
    const auto earlier = before.find(fd);
    if (fd <= 2 || own.count(fd) || (earlier != before.end() && earlier->second == file)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    const std::string what = described(fd);
    if (what.rfind("pipe:", 0) != 0) text += std::to_string(fd) + ": " + what + "\n";
  }
  return text;
}

// Whether a descriptor of this process other than `own` names the file at `path`.
bool opened_elsewhere(const std::filesystem::path& path, int own) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  for (const auto& [fd, named] : descriptors_now())
    if (fd != own && named == std::make_pair(file.st_dev, file.st_ino)) return true;
  return false;
}

// The time-out of the line client's steps, one that a busy machine meets.
constexpr qb::utility::duration line_time = std::chrono::milliseconds(test_support::peer_wait_ms);

TEST(Descriptors, EveryDescriptorThatTheLibrariesMakeIsCloseOnExec) {
  const auto before = descriptors_now();
  std::set<int> own;

  // A server with a served connection and a close that lingers: after malformed text the
  // server ends its stream and then reads the client's until it ends (an hour here).
  auto c = loopback_configuration(2);
  c.limits.linger_time = std::chrono::hours(1);
  Test_Instance server;
  server.start(c);
  Raw_Client served("127.0.0.1", server.port()), lingering("127.0.0.1", server.port());
  own.insert({served.fd(), lingering.fd()});
  served.send(R"({"id":1,"method":"Test.echo","params":[0]})");
  EXPECT_EQ(served.receive(), R"({"id":1,"result":[0]})");
  lingering.send("]");
  EXPECT_TRUE(lingering.closed_by_peer());

  // A client of that server.
  Remote::Client::Configuration client_configuration;
  client_configuration.host = "127.0.0.1";
  client_configuration.port = server.port();
  client_configuration.threads = 1;
  const auto client = Remote::Client::create(client_configuration);

  // A TCP line client, connected to a listener of the test's.
  std::uint16_t port = 0;
  const int listener = test_support::listen_loopback(1, port);
  own.insert(listener);
  OTcpClient line_client;
  line_client.connect("127.0.0.1", std::to_string(port), line_time);
  const int accepted = test_support::accept_own(listener);
  own.insert(accepted);

  // A data file, and JSON read from and written to FIFOs whose other ends the test holds.
  const test_support::TempDir folder("close_on_exec");
  const auto data_file = Velk::open_file(folder / "data.vbf", Velk::bf::DiskFile::Write);
  const auto read_from = folder / "read.json", written_to = folder / "written.json";
  ASSERT_EQ(::mkfifo(read_from.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(written_to.c_str(), 0600), 0);
  JSON::Value value_read;
  test_support::Thread reader([&] { value_read = JSON::read(read_from); });
  int feed = -1;
  EXPECT_TRUE(eventually([&] {
    return (feed = ::open(read_from.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
  }));
  const int drain = ::open(written_to.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(drain, 0);
  // More than the FIFO and the stream's buffer take: the write waits for the test to read.
  const JSON::Value long_text(std::string(std::size_t(1) << 20, 'w'));
  test_support::Thread writer([&] { JSON::write(long_text, written_to); });
  EXPECT_TRUE(eventually([&] { return opened_elsewhere(read_from, feed); }));
  EXPECT_TRUE(eventually([&] { return opened_elsewhere(written_to, drain); }));

  EXPECT_EQ(without_close_on_exec(before, own), "");

  // The JSON calls end: one reads what the test writes, the other's text is read to its end.
  const std::string value = "[1]";
  EXPECT_EQ(::write(feed, value.data(), value.size()), static_cast<ssize_t>(value.size()));
  ::close(feed);
  std::string text;
  char chunk[65536];
  for (ssize_t n; test_support::wait_readable(drain) && (n = ::read(drain, chunk, sizeof chunk)) != 0;)
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(drain);
  reader.join();
  writer.join();
  EXPECT_EQ(value_read, JSON::Value(JSON::Array{1}));
  EXPECT_EQ(text.size(), long_text.get<std::string>().size() + 2);
  ::close(accepted);
  ::close(listener);
}

}  // namespace
