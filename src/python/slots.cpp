#include "python/slots.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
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

// Whether the calling thread runs a callback (Abstract_Slot::call).
thread_local bool _s_in_callback = false;

// ---- the streams of a child made inside a callback ----------------------------------------
// A child made by fork inside a callback (os.fork() in the callable, on the I/O thread that
// runs it) finds sys.stdout and sys.stderr as the parent's threads left them: another
// thread may have held one of their locks as the child was made (a thread that writes,
// one whose write waits for a full pipe), which stays held in the child, where that thread
// is absent, and whatever they buffered is the parent's to write. The child never touches
// them: as it is made, it gets streams of its own over the same descriptors, which write
// what it prints as the parent's would (buffered or not, encoding, errors, line buffering,
// write-through), and the parent's objects are kept aside, never flushed or finalised there. The fork itself waits for no
// stream, and the parent writes what it had buffered later, as it would have without the
// fork. The same holds for the handlers of the logging module that write to those streams
// (logging.basicConfig()'s, most often), which keep the parent's objects: they write to the
// child's own streams instead.

// The parent's stream objects that the child kept aside. Never destroyed.
std::vector<PyObject*>& _s_parents_streams() {
  static auto* kept = new std::vector<PyObject*>;
  return *kept;
}

bool _s_is_parents_stream(PyObject* stream) {
  const auto& kept = _s_parents_streams();
  return std::find(kept.begin(), kept.end(), stream) != kept.end();
}

// The streams that this process got as it was made inside a callback, which it flushes as
// it ends. Never destroyed: in a child made from this one they are the parent's.
std::vector<PyObject*>& _s_childs_streams() {
  static auto* made = new std::vector<PyObject*>;
  return *made;
}

// A text stream of the child's own over the descriptor of `stream`, made as the interpreter
// makes its standard streams (io.open() over the descriptor, buffered or not, and a text
// wrapper) and set as `stream` is: unbuffered where `stream` writes straight to its file
// (python -u, PYTHONUNBUFFERED), with its encoding, errors, line buffering and
// write-through. (A newline other than "\n" set by reconfigure() is not carried over: io
// tells it nowhere.) None, and no error pending, where `stream` is not a text file of the
// kind the interpreter makes: io.TextIOWrapper itself (not the program's own subclass) over
// an io.FileIO, directly or through an io.BufferedWriter. Any other stream is the program's
// own, which the child keeps as it is.
Object _s_own_stream_like(PyObject* stream) {
  Object io_name(PyUnicode_FromString("io"));
  Object io(io_name ? PyImport_GetModule(io_name) : nullptr);  // loaded as the interpreter started
  Object open(io ? PyObject_GetAttrString(io, "open") : nullptr);
  Object text_class(io ? PyObject_GetAttrString(io, "TextIOWrapper") : nullptr);
  Object file_class(io ? PyObject_GetAttrString(io, "FileIO") : nullptr);
  Object buffer_class(io ? PyObject_GetAttrString(io, "BufferedWriter") : nullptr);
  auto is = [](PyObject* object, const Object& type) {
    return object && type && reinterpret_cast<PyObject*>(Py_TYPE(object)) == type.get();
  };
  if (!open || !is(stream, text_class)) {
    PyErr_Clear();
    return {};
  }
  // Attributes of the parent's objects alone: no lock of theirs is taken.
  Object parents_buffer(PyObject_GetAttrString(stream, "buffer"));
  const bool unbuffered = is(parents_buffer, file_class);
  Object parents_file;
  if (unbuffered)
    parents_file = parents_buffer.get();
  else if (is(parents_buffer, buffer_class))
    parents_file = Object(PyObject_GetAttrString(parents_buffer, "raw"));
  if (!is(parents_file, file_class)) {
    PyErr_Clear();
    return {};
  }
  Object fd(PyObject_CallMethod(parents_file, "fileno", nullptr));
  Object encoding(PyObject_GetAttrString(stream, "encoding"));
  Object errors(PyObject_GetAttrString(stream, "errors"));
  Object line_buffering(PyObject_GetAttrString(stream, "line_buffering"));
  Object write_through(PyObject_GetAttrString(stream, "write_through"));
  Object open_arguments(fd ? Py_BuildValue("(Osi)", fd.get(), "wb", unbuffered ? 0 : -1)
                           : nullptr);
  Object open_keywords(Py_BuildValue("{sO}", "closefd", Py_False));
  Object buffer(open_arguments && open_keywords
                    ? PyObject_Call(open, open_arguments, open_keywords)
                    : nullptr);
  Object raw(!buffer || unbuffered ? buffer : Object(PyObject_GetAttrString(buffer, "raw")));
  Object text_arguments(buffer ? PyTuple_Pack(1, buffer.get()) : nullptr);
  Object text_keywords(encoding && errors && line_buffering && write_through
                           ? Py_BuildValue("{sOsOsssOsO}", "encoding", encoding.get(), "errors",
                                           errors.get(), "newline", "\n", "line_buffering",
                                           line_buffering.get(), "write_through",
                                           write_through.get())
                           : nullptr);
  Object made(raw && text_arguments && text_keywords
                  ? PyObject_Call(text_class, text_arguments, text_keywords)
                  : nullptr);
  if (made) {
    // What the parent's stream says of itself ("<stdout>", "w" for the interpreter's own).
    Object name(PyObject_GetAttrString(stream, "name"));
    if (!name || PyObject_SetAttrString(raw, "name", name) != 0) PyErr_Clear();
    Object mode(PyObject_GetAttrString(stream, "mode"));
    if (!mode || PyObject_SetAttrString(made, "mode", mode) != 0) PyErr_Clear();
  }
  PyErr_Clear();
  return made;
}

// The child's own streams in place of the parent's standard streams, one for each of the
// parent's objects (sys.__stdout__ is sys.stdout, or another object).
class _S_Own_Streams {
 public:
  // The child's stream in place of the parent's `stream`; where none was made yet, one is
  // made when `make` says so. Null where none is made: `stream` is not the io module's
  // text file over a descriptor.
  PyObject* in_place_of(PyObject* stream, bool make) {
    for (const auto& [parents, own] : made_)
      if (parents == stream) return own;
    if (!make) return nullptr;
    Object own = _s_own_stream_like(stream);
    if (own) {
      // Kept before anything lets go of it: the last reference to one of the parent's
      // streams would close it, which writes what the parent buffered.
      if (!_s_is_parents_stream(stream)) _s_parents_streams().push_back(Py_NewRef(stream));
      _s_childs_streams().push_back(Py_NewRef(own.get()));
    }
    made_.emplace_back(stream, std::move(own));
    return made_.back().second;
  }

 private:
  std::vector<std::pair<PyObject*, Object>> made_;  // the parent's object: borrowed
};

// Each of the logging module's stream handlers whose stream is one of `parents` writes to
// the child's own stream in its place. The stream is set as an attribute: the handler's
// setStream() would flush the parent's object, under the handler's lock. (logging's own
// hook of every fork makes the child's handler locks anew.) Every handler lists itself in
// logging._handlerList as it is made. Nothing where the program never imported logging.
void _s_handlers_write_to_own_streams(std::span<const Object> parents, _S_Own_Streams& own) {
  Object name(PyUnicode_FromString("logging"));
  Object logging(name ? PyImport_GetModule(name) : nullptr);
  Object handler_class(logging ? PyObject_GetAttrString(logging, "StreamHandler") : nullptr);
  Object listed(logging ? PyObject_GetAttrString(logging, "_handlerList") : nullptr);
  Object handlers(listed ? PySequence_List(listed) : nullptr);  // weak references
  if (!handler_class || !handlers) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
    Object handler;
    if (PyWeakref_GetRef(PyList_GET_ITEM(handlers.get(), i), &handler) != 1 ||
        PyObject_IsInstance(handler, handler_class) != 1) {
      PyErr_Clear();
      continue;
    }
    Object stream(PyObject_GetAttrString(handler, "stream"));
    auto is_stream = [&](const Object& parent) { return parent.get() == stream.get(); };
    if (!stream || std::none_of(parents.begin(), parents.end(), is_stream)) {
      PyErr_Clear();
      continue;
    }
    // A handler that finds its stream otherwise (lastResort's looks sys.stderr up each
    // time) refuses the attribute.
    PyObject* in_place = own.in_place_of(stream, true);
    if (in_place && PyObject_SetAttrString(handler, "stream", in_place) != 0) PyErr_Clear();
  }
  PyErr_Clear();
}

// Python's part of every fork in the child (os.register_at_fork): a child made inside a
// callback, which ends as the callback returns (_s_end_forked_child), gets sys.stdout and
// sys.stderr of its own, and so do logging's stream handlers over them or over
// sys.__stdout__ and sys.__stderr__; sys.__stdout__ and sys.__stderr__ become the child's
// streams that took their objects' place. A stream that is not a text file of the kind the
// interpreter makes (the program's own object, a subclass of io's classes too) stays as it
// is, and so does a handler over it.
PyObject* _s_streams_of_its_own(PyObject*, PyObject*) {
  if (!_s_in_callback || !Remote::detail::forked_on_io_thread()) Py_RETURN_NONE;
  try {
    // What this process made as it was made is the parent's now.
    for (PyObject* stream : std::exchange(_s_childs_streams(), {}))
      if (_s_is_parents_stream(stream))
        Py_DECREF(stream);
      else
        _s_parents_streams().push_back(stream);
    const char* const names[] = {"stdout", "stderr", "__stdout__", "__stderr__"};
    Object parents[4];
    for (int i = 0; i < 4; ++i) {
      PyObject* stream = PySys_GetObject(names[i]);  // borrowed
      if (stream && stream != Py_None) parents[i] = stream;
    }
    _S_Own_Streams own;
    for (int i = 0; i < 2; ++i)
      if (parents[i]) own.in_place_of(parents[i], true);
    _s_handlers_write_to_own_streams(parents, own);
    for (int i = 0; i < 4; ++i) {
      PyObject* in_place = parents[i] ? own.in_place_of(parents[i], false) : nullptr;
      if (in_place) PySys_SetObject(names[i], in_place);
    }
  } catch (const std::exception&) {
    // Out of memory: the streams not yet replaced stay the parent's.
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef _s_streams_of_its_own_def = {"_lythpy_streams_of_its_own", &_s_streams_of_its_own,
                                         METH_NOARGS, nullptr};

// Flushes sys.stdout and sys.stderr, unless they are streams of the parent's that the child
// kept aside, and the streams that the child got as it was made (a logging handler's may
// be none of them); a stream that cannot be flushed is left as it is.
void _s_flush_standard_streams() {
  std::vector<Object> streams;  // held: a flush may run code that replaces sys.stdout
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream && stream != Py_None && !_s_is_parents_stream(stream))
      streams.emplace_back(Py_NewRef(stream));
  }
  for (PyObject* stream : _s_childs_streams())
    if (std::none_of(streams.begin(), streams.end(),
                     [&](const Object& listed) { return listed.get() == stream; }))
      streams.emplace_back(Py_NewRef(stream));
  for (const Object& stream : streams) {
    Object flushed(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
  }
}

// A child made by fork inside a callback, on the I/O thread that ran it: the child's only
// thread, whose loop and connection are the parent's. The child ends as the callback
// returns, with the status a script's end would give: SystemExit's code (None 0, a number
// itself, anything else printed and 1), 1 after another exception (printed as an uncaught
// one is), else 0. It ends as Python's own children made by fork end (multiprocessing's):
// sys.stdout and sys.stderr are flushed (the child's own since it was made: what the child
// wrote to them) and the process ends at once, without the interpreter's finalisation,
// which would run atexit handlers and destructors over the parent's state.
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

int install_fork_streams() {
  if (register_at_fork("after_in_child", &_s_streams_of_its_own_def)) return 0;
  PyErr_SetString(PyExc_RuntimeError,
                  "os.register_at_fork refused the module's part of forks.");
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
