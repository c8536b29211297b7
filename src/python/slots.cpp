#include "python/slots.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "python/json_bridge.hpp"
#include "remote_transport/peer.hpp"

namespace Python {

namespace {

namespace mi = boost::multi_index;

struct Callable_Key {};

using Slot_Registry = mi::multi_index_container<
    std::shared_ptr<Abstract_Slot>,
    mi::indexed_by<
        mi::ordered_unique<mi::tag<Callable_Key>,
                           mi::const_mem_fun<Abstract_Slot, Abstract_Slot::Key, &Abstract_Slot::key>>,
        mi::ordered_non_unique<mi::tag<Function>,
                               mi::const_mem_fun<Abstract_Slot, PyObject*, &Abstract_Slot::function>>,
        mi::ordered_non_unique<mi::tag<Self>,
                               mi::const_mem_fun<Abstract_Slot, PyObject*, &Abstract_Slot::self>>>>;

// Guarded by the interpreter lock. Never destroyed: slots left in it at process exit must
// not touch an interpreter that is gone (the module empties it at interpreter teardown).
Slot_Registry& shared_slots_() {
  static Slot_Registry* registry = new Slot_Registry;
  return *registry;
}

// Removes the slots of one index's equal range; they are destroyed after the registry is
// consistent again, since destroying them releases Python objects.
template <class Tag>
void _s_erase_all(PyObject* key) {
  auto& index = shared_slots_().get<Tag>();
  auto [first, last] = index.equal_range(key);
  std::vector<std::shared_ptr<Abstract_Slot>> gone(first, last);
  index.erase(first, last);
}

// Writes `text` to sys.stderr; nothing when it cannot.
void _s_tell(PyObject* text) {
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (!stream || stream == Py_None || PyFile_WriteObject(text, stream, Py_PRINT_RAW) != 0 ||
      PyFile_WriteString("\n", stream) != 0)
    PyErr_Clear();
}

// Flushes sys.stdout and sys.stderr; a stream that cannot be flushed is left as it is.
void _s_flush_standard_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream && stream != Py_None) {
      Object flushed(PyObject_CallMethod(stream, "flush", nullptr));
      if (!flushed) PyErr_Clear();
    }
  }
}

// Whether the calling thread runs a callback (Abstract_Slot::call).
thread_local bool _s_in_callback = false;

// Python's preparation of every fork (os.register_at_fork): a child made inside a callback
// flushes the standard streams as it ends (_s_end_forked_child), so what the parent wrote
// to them and that they still buffer is written before the fork, as multiprocessing does
// before it forks, else the child would write it once more.
PyObject* _s_flush_before_fork(PyObject*, PyObject*) {
  if (_s_in_callback) _s_flush_standard_streams();
  Py_RETURN_NONE;
}

PyMethodDef _s_flush_before_fork_def = {"_lythpy_flush_before_fork", &_s_flush_before_fork,
                                        METH_NOARGS, nullptr};

// A child made by fork inside a callback, on the I/O thread that ran it: the child's only
// thread, whose loop and connection are the parent's. The child ends as the callback
// returns, with the status a script's end would give: SystemExit's code (None 0, a number
// itself, anything else printed and 1), 1 after another exception (printed as an uncaught
// one is), else 0. It ends as Python's own children made by fork end (multiprocessing's):
// sys.stdout and sys.stderr are flushed (what the child wrote to them: the parent's part
// was written before the fork) and the process ends at once, without the interpreter's
// finalisation, which would run atexit handlers and destructors over the parent's state.
// Holds the interpreter lock.
[[noreturn]] void _s_end_forked_child(PyObject* result) {
  int status = 0;
  if (!result) {
    Object error(PyErr_GetRaisedException());
    status = 1;
    if (error && PyErr_GivenExceptionMatches(error, PyExc_SystemExit)) {
      Object code(PyObject_GetAttrString(error, "code"));
      if (!code || code.get() == Py_None) {
        PyErr_Clear();
        status = 0;
      } else if (PyLong_Check(code.get())) {
        status = static_cast<int>(PyLong_AsLong(code));
        PyErr_Clear();
      } else {
        Object text(PyObject_Str(code));
        if (text) _s_tell(text);
        PyErr_Clear();
      }
    } else if (error) {
      PyErr_SetRaisedException(error.release());
      PyErr_Print();
    }
  }
  _s_flush_standard_streams();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

PyMethodDef Abstract_Slot::erase_self_ = {
    "erase_self", reinterpret_cast<PyCFunction>(&Abstract_Slot::erase<Self>), METH_VARARGS, nullptr};
PyMethodDef Abstract_Slot::erase_function_ = {
    "erase_function", reinterpret_cast<PyCFunction>(&Abstract_Slot::erase<Function>), METH_VARARGS,
    nullptr};

template <class Tag>
PyObject* Abstract_Slot::erase(PyObject* capsule, PyObject*) {
  if (PyCapsule_IsValid(capsule, nullptr))
    _s_erase_all<Tag>(static_cast<PyObject*>(PyCapsule_GetPointer(capsule, nullptr)));
  Py_RETURN_NONE;
}

template PyObject* Abstract_Slot::erase<Self>(PyObject*, PyObject*);
template PyObject* Abstract_Slot::erase<Function>(PyObject*, PyObject*);

PyObject* weak_reference(PyObject* object, PyMethodDef* callback) {
  if (!object) return nullptr;
  Object capsule(PyCapsule_New(object, nullptr, nullptr));
  if (!capsule) throw fetch_error();
  Object function(PyCMethod_New(callback, capsule, nullptr, nullptr));
  if (!function) throw fetch_error();
  PyObject* reference = PyWeakref_NewRef(object, function);
  if (!reference) throw std::invalid_argument("Object has been deleted.");
  return reference;
}

Abstract_Slot::Abstract_Slot(std::pair<PyObject*, PyObject*> const& callable,
                             std::type_index signature, int count, bool varargs)
    : function_(callable.first),
      self_(callable.second),
      weak_function_(weak_reference(callable.first, &erase_function_)),
      weak_self_(weak_reference(callable.second, &erase_self_)),
      count_(count),
      varargs_(varargs),
      signature_(signature) {}

Abstract_Slot::~Abstract_Slot() {
  if (!weak_function_ && !weak_self_) return;
  // The last owner may be a client I/O thread that has just run the callback.
  try {
    Global_Interpreter_Lock lock;
    weak_self_ = Object();
    weak_function_ = Object();
  } catch (const Interpreter_Closed&) {
    // The interpreter is going away: its objects are left to it.
    weak_self_.release();
    weak_function_.release();
  }
}

JSON::Value Abstract_Slot::call(JSON::Value const& args) const {
  std::optional<Global_Interpreter_Lock> lock;
  try {
    lock.emplace();
  } catch (const Interpreter_Closed&) {
    throw std::runtime_error("Slot vanished");
  }
  try {
    Object function, self;
    if (PyWeakref_GetRef(weak_function_, &function) != 1 ||
        (weak_self_ && PyWeakref_GetRef(weak_self_, &self) != 1))
      throw std::runtime_error("Slot vanished");

    const auto* list = std::get_if<JSON::Array>(&args);
    if (!list) throw std::bad_variant_access();
    const Py_ssize_t offset = self ? 1 : 0;
    const Py_ssize_t total = static_cast<Py_ssize_t>(list->size()) + offset;
    if (count_ >= 0) {
      if (total < count_) throw std::runtime_error("Not enough arguments.");
      if (!varargs_ && total > count_) throw std::runtime_error("Too many arguments.");
    }
    Object arguments(PyTuple_New(total));
    if (!arguments) throw fetch_error();
    if (self) PyTuple_SET_ITEM(arguments.get(), 0, self.steal_reference());
    Py_ssize_t i = offset;
    for (const auto& item : *list) {
      PyObject* converted = python_value(item);
      if (!converted) throw fetch_error();
      PyTuple_SET_ITEM(arguments.get(), i++, converted);
    }
    const bool was_in_callback = std::exchange(_s_in_callback, true);
    Object result(PyObject_CallObject(function, arguments));
    _s_in_callback = was_in_callback;
    if (Remote::detail::forked_on_io_thread()) _s_end_forked_child(result);
    if (!result) throw fetch_error();
    return json_value(result);
  } catch (const std::exception&) {
    // Errors are reported by the exception alone: nothing is left pending on the thread.
    PyErr_Clear();
    throw;
  }
}

void clear_slots() {
  Slot_Registry gone;
  gone.swap(shared_slots_());
}

int install_fork_flush() {
  if (register_at_fork("before", &_s_flush_before_fork_def)) return 0;
  PyErr_SetString(PyExc_RuntimeError,
                  "os.register_at_fork refused the module's preparation of forks.");
  return -1;
}

namespace detail {

Callable inspect(PyObject* callable, int n) {
  if (!PyCallable_Check(callable)) throw std::invalid_argument("Object not callable");
  Callable info;
  int bound = 0;
  if (Py_IS_TYPE(callable, &PyMethod_Type)) {
    info.function = PyMethod_GET_FUNCTION(callable);
    info.self = PyMethod_GET_SELF(callable);
    bound = 1;
  } else {
    info.function = callable;
  }
  // Only a Python function has a code object to count parameters in; other callables
  // (built-ins, partial objects, classes, instances with __call__) take whatever the host
  // sends.
  if (!PyFunction_Check(info.function.get())) return info;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(info.function.get()));
  info.count = code->co_argcount;
  info.varargs = (code->co_flags & CO_VARARGS) != 0;
  if (info.count - bound > n)
    throw std::runtime_error("Signature mismatch: Callback expects too many arguments.");
  if (!info.varargs && info.count - bound != n)
    throw std::runtime_error("Signature mismatch: Callback expects less arguments than provided.");
  return info;
}

std::shared_ptr<Abstract_Slot> find(Abstract_Slot::Key const& key) {
  auto& index = shared_slots_().get<Callable_Key>();
  auto it = index.find(key);
  return it == index.end() ? nullptr : *it;
}

void insert(std::shared_ptr<Abstract_Slot> const& slot) { shared_slots_().insert(slot); }

}  // namespace detail

}  // namespace Python
