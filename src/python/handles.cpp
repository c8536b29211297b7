#include "python/handles.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace Python {

template <>
std::string Object::as<std::string>() const {
  Py_ssize_t size = 0;
  const char* text = object_ ? PyUnicode_AsUTF8AndSize(object_, &size) : nullptr;
  if (!text) throw std::logic_error("basic_string: construction from null is not valid");
  return std::string(text, static_cast<std::size_t>(size));
}

// ---- the gate in front of the interpreter lock -------------------------------------------
// Threads that the interpreter did not start (the remote client's I/O threads) may ask
// for the lock at any time, also while the interpreter finalises, when taking it would
// end the thread in the middle of C++ code. Every taker passes this gate; teardown()
// closes it and waits until the takers already inside have left.

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable left;
  bool closed = false;
  std::thread::id closer;
  int inside = 0;
};

// How many of the gate's takers are on this thread (the teardown may run inside one).
thread_local int held_here = 0;

Gate& gate() {
  static Gate* g = new Gate;  // never destroyed: used by threads that outlive statics
  return *g;
}

// In a child made by fork only the thread that forked goes on. Another thread may have
// held the gate's mutex or waited on its condition as the process forked, and the takers
// inside were those of every thread (a client's I/O thread running a callback): the
// child's teardown would wait for threads that it does not have. The child's gate starts
// anew in the same place, with this thread's takers inside and closed as the parent's was:
// a fresh mutex and condition over the old ones, which are never destroyed. Nothing here
// allocates: the handler runs in every child, also one made only to run another program.
void renew_gate_in_child() noexcept {
  Gate& old = gate();
  const bool closed = old.closed;
  const std::thread::id closer = old.closer;
  Gate& fresh = *::new (static_cast<void*>(&old)) Gate;
  fresh.closed = closed;
  fresh.closer = closer;
  fresh.inside = held_here;
}
// The gate is made as the module loads, so that the handler finds it made.
[[maybe_unused]] const bool gate_renewed_in_children =
    (gate(), pthread_atfork(nullptr, nullptr, &renew_gate_in_child) == 0);

}  // namespace

Global_Interpreter_Lock::Global_Interpreter_Lock() {
  auto& g = gate();
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    // Threads that hold the lock already (nested takers, Python code running on the
    // thread) pass.
    if (g.closed && std::this_thread::get_id() != g.closer && held_here == 0 &&
        !PyGILState_Check()) {
      // A thread of the interpreter's own (a daemon thread still running at exit) is ended
      // by the interpreter itself when it next asks for the lock, which would unwind
      // through the wrapper that released the lock; it waits here for the process to end.
      if (PyGILState_GetThisThreadState()) {
        lock.unlock();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      throw Interpreter_Closed();
    }
    ++g.inside;
    ++held_here;
  }
  state_ = PyGILState_Ensure();
}

Global_Interpreter_Lock::~Global_Interpreter_Lock() {
  PyGILState_Release(state_);
  auto& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  --g.inside;
  --held_here;
  g.left.notify_all();
}

bool Global_Interpreter_Lock::open() noexcept {
  auto& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  return !g.closed || std::this_thread::get_id() == g.closer;
}

void teardown(void (*last_work)()) {
  auto& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.closed) return;
    g.closed = true;
    g.closer = std::this_thread::get_id();
  }
  // Those inside may be waiting for the interpreter lock this thread holds.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    const int mine = held_here;
    g.left.wait(lock, [&] { return g.inside == mine; });
  }
  Py_END_ALLOW_THREADS
  if (last_work) last_work();
}

// ---- errors -------------------------------------------------------------------------------

std::runtime_error fetch_error() {
  Object error(PyErr_GetRaisedException());
  std::string type = "NoneType";
  std::string message = "No message.";
  if (error) {
    Object name(PyType_GetName(Py_TYPE(error.get())));
    Object text(PyObject_Str(error));
    // An exception whose str() fails still reports its type; the error of str() is
    // dropped so that the original one is what stays pending.
    if (name && text) {
      try {
        type = name.as<std::string>();
        message = text.as<std::string>();
      } catch (const std::logic_error&) {
        // A message without a UTF-8 form: the defaults stand.
      }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error.release());
  }
  return std::runtime_error(type + ": " + message);
}

void notify(std::string const& text) {
  try {
    Global_Interpreter_Lock lock;
    PyErr_SetString(PyExc_RuntimeWarning, text.c_str());
    PyErr_Print();
  } catch (const Interpreter_Closed&) {
    // Nobody is left to read it.
  }
}

// ---- forks --------------------------------------------------------------------------------

bool register_at_fork(const char* when, PyMethodDef* function) {
  Object os(PyImport_ImportModule("os"));
  Object hook(PyCFunction_New(function, nullptr));
  Object register_hook(os ? PyObject_GetAttrString(os, "register_at_fork") : nullptr);
  Object no_arguments(PyTuple_New(0));
  Object keywords(hook && register_hook && no_arguments ? Py_BuildValue("{sO}", when, hook.get())
                                                         : nullptr);
  Object done(keywords ? PyObject_Call(register_hook, no_arguments, keywords) : nullptr);
  if (!done) PyErr_Clear();
  return done.get() != nullptr;
}

}  // namespace Python
