#include "python/module.hpp"

#include <stdexcept>

#include "python/handles.hpp"
#include "python/properties.hpp"
#include "python/slots.hpp"
#include "VelkIo/json/slot.hpp"

namespace Remote {

namespace {

[[noreturn]] void _s_no_client() {
  throw std::runtime_error("Connecting to the host is not available in this build of the module.");
}

}  // namespace

std::shared_ptr<Application> get_application(std::string const&, int) { _s_no_client(); }
std::shared_ptr<Application> get_application() { _s_no_client(); }
std::shared_ptr<Application> get_lyth(std::string const&) { _s_no_client(); }
std::shared_ptr<Application> get_lyth() { _s_no_client(); }

std::string test_to_json_value_string(JSON::Value const& v) {
  // The compact text that a stream at its default settings receives.
  return JSON::dump(v, false);
}

JSON::Value test_call_callable(std::shared_ptr<Velk::Function<void()>> cb) {
  auto* slot = dynamic_cast<JSON::Abstract_Slot*>(cb.get());
  if (!slot) throw std::invalid_argument("Not a JSON::Abstract_Slot");
  return slot->call(JSON::Array());
}

}  // namespace Remote

namespace Python {

namespace {

// Every process-wide registry of Python objects the module keeps.
void _s_release_registries() {
  clear_slots();
  class_registry_.clear();
}

PyObject* _s_teardown(PyObject*, PyObject*) {
  teardown(&_s_release_registries);
  Py_RETURN_NONE;
}

PyMethodDef _s_teardown_def = {"_lythpy_teardown", &_s_teardown, METH_NOARGS, nullptr};

}  // namespace

int install_teardown(PyObject*) {
  Object atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Object function(PyCFunction_New(&_s_teardown_def, nullptr));
  if (!function) return -1;
  Object done(PyObject_CallMethod(atexit, "register", "O", function.get()));
  return done ? 0 : -1;
}

}  // namespace Python
