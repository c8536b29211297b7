// The main thread's interruptible calls and waits.
#include <gtest/gtest.h>

#include "python/wrapping.hpp"

namespace {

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

}  // namespace
