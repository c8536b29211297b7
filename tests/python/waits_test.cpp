// The main thread's interruptible calls and waits from an embedded interpreter, against a
// host played by the test: what a script cannot arrange, such as the order in which the
// reply of a wait's slice and the decision of an interrupt of that slice meet.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "python/handles.hpp"
#include "python/module.hpp"
#include "python/wrapping.hpp"
#include "remote_objects/client/raw_host.hpp"
#include "support/embedded_python.hpp"
#include "support/gate.hpp"

namespace {

using client_test::Raw_Host;

// Which wrappers set up the main thread's Ctrl-C, by their names and native declarations
// as SWIG gives them.
TEST(PythonWaits, OnlyWrappersThatMayWaitForTheHostSetUpTheirInterrupt) {
  struct Case {
    const char* wrapper;
    const char* declaration;
    bool waits;
  };
  const Case cases[] = {
      {"Application_version", "Remote::Application::version() const", true},
      {"Application_run", "Remote::Application::run(Remote::Shared< Remote::Measurement >)", true},
      {"Future_get", "Remote::Future::get() const", true},
      {"Stack_number_of_elements", "Remote::Stack::number_of_elements() const", true},
      {"File_write", "Remote::File::write(Remote::Shared< Remote::Stack >,bool const)", true},
      {"File_read", "Remote::File::read(std::size_t) const", false},
      {"new_Stack", "Remote::Stack::Stack(Remote::Type,std::vector< std::size_t > const &)", false},
      {"new_Query", "Remote::Query::Query()", false},
      {"delete_Application", "Remote::Application::~Application()", false},
      {"Query___eq__", "Remote::Query::operator ==(Remote::Query const &) const", false},
      {"make_ready_future", "Remote::make_ready_future(JSON::Value const &)", false},
      {"json_value", "Python::json_value(PyObject *)", false},
      {"echo_key", "echo_key(Remote::Key const &)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Python::may_wait_for_host(c.wrapper, c.declaration), c.waits) << c.wrapper;
}

// The test's SIGINT handler calls hold_decision(): the decision of the interrupted slice is
// held back, with the interpreter lock released, until the test has let the slice's reply
// in.
struct Held_Decision {
  test_support::Gate begun, goes_on;
};
Held_Decision* held_decision = nullptr;

PyObject* hold_decision(PyObject*, PyObject*) {
  held_decision->begun.open();
  Py_BEGIN_ALLOW_THREADS
  held_decision->goes_on.wait();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef hold_decision_def = {"hold_decision", &hold_decision, METH_NOARGS, nullptr};

// Ctrl-C comes while a slice of Future.get's wait (a remote wait_for) waits for its reply:
// the handler raises KeyboardInterrupt, but only once the slice's reply has come, so the
// slice returns it ("not yet") instead of being given up on. The error that the handler
// set ends the wait there; no further slice is asked for.
TEST(PythonWaits, AnErrorThatAHandlerSetDuringASliceEndsTheWaitAlthoughTheSliceAnswered) {
  Held_Decision held;
  held_decision = &held;
  Raw_Host host(3);
  auto future = host.proxy<Remote::Future>(12);
  {
    Python::Global_Interpreter_Lock lock;
    Python::Object hold(PyCFunction_New(&hold_decision_def, nullptr));
    ASSERT_TRUE(hold);
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "hold_decision", hold.get());
    test_support::run_python(
        "import signal\n"
        "def _held_handler(signum, frame):\n"
        "    hold_decision()\n"
        "    raise KeyboardInterrupt\n"
        "_found_handler = signal.signal(signal.SIGINT, _held_handler)\n");
  }
  bool decided = false;
  int slices_after = 0;
  std::thread hosting([&] {
    const std::string slice = host.server.receive();
    EXPECT_NE(slice.find("\"Future.wait_for\""), std::string::npos) << slice;
    ::kill(::getpid(), SIGINT);
    decided = held.begun.opens();
    host.reply(slice, R"("result":0)");  // not yet
    if (decided) {
      // A call of another thread answered behind the slice's reply: once it has its answer,
      // the client has taken the slice's reply in.
      auto behind = host.start([&] { return host.lyth->version(); });
      host.reply(host.server.receive(), R"("result":"1")");
      Raw_Host::wait(behind);
    }
    held.goes_on.open();
    // Whatever the wait asks for next is answered, until the test's own version() comes.
    for (;;) {
      const std::string message = host.server.receive();
      if (message.empty()) break;
      if (message.find("\"Future.wait_for\"") != std::string::npos) {
        ++slices_after;
        host.reply(message, R"("result":1)");
      } else if (message.find("\"Future.get\"") != std::string::npos) {
        host.reply(message, R"("result":5)");
      } else {
        host.reply(message, R"("result":"1")");
        break;
      }
    }
  });

  bool ended = false, interrupted = false;
  {
    Python::Global_Interpreter_Lock lock;
    try {
      const Python::Interruptible interruptible;
      Python::Released_Interpreter_Lock released;
      Python::future_value(*future);
    } catch (const Python::Error_Set&) {
      ended = true;
    }
    interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    test_support::run_python("signal.signal(signal.SIGINT, _found_handler)\n");
  }
  host.lyth->version();
  hosting.join();
  EXPECT_TRUE(decided) << "the slice's call was not interrupted";
  EXPECT_TRUE(ended && interrupted);
  EXPECT_EQ(slices_after, 0) << "the wait went on after the handler raised";
}

}  // namespace
