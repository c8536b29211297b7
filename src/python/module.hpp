// The module's own native functions, besides the conversions and callbacks.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/value.hpp"

namespace Remote {

class Application;

// Connecting to the host: to a host name and port, or from inside the host application.
std::shared_ptr<Application> get_application(std::string const& host, int port = 0);
std::shared_ptr<Application> get_application();
// Deprecated aliases of the two above.
std::shared_ptr<Application> get_lyth(std::string const& host);
std::shared_ptr<Application> get_lyth();

// The compact JSON text of `v`.
std::string test_to_json_value_string(JSON::Value const& v);
// Calls a JSON slot with no arguments and returns its result; anything else throws
// std::invalid_argument "Not a JSON::Abstract_Slot".
JSON::Value test_call_callable(std::shared_ptr<Velk::Function<void()>> cb);

}  // namespace Remote

namespace Python {

// Warns that a call will go, as RuntimeWarning at stack level 3: "{old} will be
// removed.\nPlease use {replacement} instead.". Takes the interpreter lock itself, so it may
// be called with the lock released. When the warning filters turn the warning into an
// exception, that exception stays pending on the calling thread (the wrapper raises it
// once the call is done).
void warn_deprecated(std::string const& old, std::string const& replacement);

// Part of the module's start-up: arranges for the callback registry to be emptied, and
// for threads the interpreter did not start to keep out of it, when the interpreter
// begins to finalise. Returns -1 with a Python error set on failure.
int install_teardown(PyObject* module);

}  // namespace Python
