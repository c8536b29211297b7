// Connecting from an embedded interpreter: what scripts cannot arrange (a host that never
// answers, within a short time limit; the host application's own module "bridge").
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "python/handles.hpp"
#include "python/module.hpp"
#include "support/embedded_python.hpp"
#include "support/error_text.hpp"
#include "support/test_host.hpp"

using test_support::error_of;

namespace {

// A listening socket on a loopback port that accepts nothing: connecting succeeds (the
// system completes the handshake), and no call is ever answered.
class Silent_Host {
 public:
  Silent_Host() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(address.sin_port);
  }
  ~Silent_Host() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PythonConnect, AHostThatNeverAnswersEndsTheWaitAfterTheTimeLimit) {
  Silent_Host silent;
  const auto limit = Remote::connect_limit;
  Remote::connect_limit = std::chrono::milliseconds(200);
  {
    Python::Global_Interpreter_Lock lock;
    EXPECT_EQ(error_of([&] { Remote::get_application("127.0.0.1", silent.port()); }),
              "No answer from the host at 127.0.0.1:" + std::to_string(silent.port()) +
                  " within 200 ms.");
  }
  Remote::connect_limit = limit;
}

TEST(PythonConnect, PortsOutsideSixteenBitsAreRefusedNotWrapped) {
  Python::Global_Interpreter_Lock lock;
  for (int port : {-1, 65536, 70000}) {
    EXPECT_THROW(Remote::get_application("127.0.0.1", port), std::out_of_range) << port;
    EXPECT_EQ(error_of([&] { Remote::get_application("127.0.0.1", port); }),
              "The port " + std::to_string(port) + " is outside 0 to 65535.");
  }
}

// The host's own module: get_application() hands out its application object, unchecked
// and without a remote call.
TEST(PythonConnect, TheHostsBridgeModuleHandsOutItsOwnApplication) {
  test_host::Host host;
  auto application = host.application();
  Python::Global_Interpreter_Lock lock;
  Python::Object capsule(PyCapsule_New(&application, nullptr, nullptr));
  Python::Object bridge(PyModule_New("bridge"));
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyDict_SetItemString(globals, "_capsule", capsule);
  PyDict_SetItemString(globals, "_bridge", bridge);
  test_support::run_python(
      "import sys\n"
      "_bridge.get_application = lambda: _capsule\n"
      "sys.modules['bridge'] = _bridge\n");
  const auto owners = application.use_count();
  auto got = Remote::get_application();
  EXPECT_EQ(got, application);
  EXPECT_EQ(application.use_count(), owners + 1);
  EXPECT_TRUE(host.journal().empty());
  test_support::run_python("del sys.modules['bridge'], _bridge, _capsule\n");
}

}  // namespace
