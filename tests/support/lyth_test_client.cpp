// lyth_test_client PORT
//
// A client of the remote-call transport (Remote::Client) in a process of its own, connected
// to 127.0.0.1:PORT, for tests of what the programs that a client's process starts hold of
// its connection. Once connected it writes one line, {"port": P, "socket": I}: the local
// port of its connection and the inode of its socket. Then it reads one command per line
// from its standard input and answers each with one line of JSON:
//   spawn    starts a program by posix_spawn (support/started_program.hpp): {"pid": N}
//   system   starts one by std::system: {"pid": N}
// A command that is none of these answers {"error": "unknown command"}. The client never
// closes its connection: the program ends at the end of its input by _exit, or by the
// test's SIGKILL, as a crash ends a client, so that only the end of the process (and of
// every copy of its socket) ends the connection. The programs it started run on. Bad
// arguments, or a failure to connect, end it with status 2.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "remote_transport/client.hpp"
#include "support/loopback.hpp"
#include "support/started_program.hpp"

int main(int argc, char** argv) {
  unsigned port = 0;
  const std::string text = argc == 2 ? argv[1] : "";
  if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc() ||
      port == 0 || port > 65535) {
    std::cerr << "usage: lyth_test_client PORT\n";
    return 2;
  }
  std::shared_ptr<Remote::Client> client;
  try {
    Remote::Client::Configuration c;
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(port);
    c.threads = 1;
    client = Remote::Client::create(c);
  } catch (const std::exception& e) {
    std::cerr << "lyth_test_client: " << e.what() << "\n";
    return 2;
  }
  const int socket = test_support::connection_to(static_cast<std::uint16_t>(port));
  std::cout << "{\"port\": " << test_support::bound_port(socket)
            << ", \"socket\": " << test_support::socket_inode(socket) << "}" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "spawn" || line == "system") {
      const auto how = line == "spawn" ? test_support::Started_By::posix_spawn
                                       : test_support::Started_By::system;
      std::cout << "{\"pid\": " << test_support::start_program(how) << "}" << std::endl;
    } else {
      std::cout << R"({"error": "unknown command"})" << std::endl;
    }
  }
  std::fflush(nullptr);
  ::_exit(0);
}
