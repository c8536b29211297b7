// The lowest layer of the Python module: owning handles of Python references, the scoped
// interpreter lock that also works on threads the interpreter did not start, the turning
// of a pending Python error into a C++ exception, and the notice of a broken connection.
//
// Every construction, copy, assignment and destruction of a non-empty handle happens on a
// thread that holds the interpreter lock.
#pragma once

#include <Python.h>

#include "python/python_compat.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace Python {

// Owns one reference to a Python object (or nothing).
class Object {
 public:
  Object() noexcept = default;
  // Takes over the reference the caller owns; adds none.
  Object(PyObject* object) noexcept : object_(object) {}
  Object(const Object& other) noexcept : object_(Py_XNewRef(other.object_)) {}
  Object(Object&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ~Object() { Py_XDECREF(object_); }

  // `object` is borrowed: a reference is added to it. Assigning the held pointer changes
  // nothing.
  Object& operator=(PyObject* object) noexcept {
    if (object != object_) {
      PyObject* old = object_;
      object_ = Py_XNewRef(object);
      Py_XDECREF(old);
    }
    return *this;
  }
  Object& operator=(const Object& other) noexcept { return *this = other.object_; }
  Object& operator=(Object&& other) noexcept {
    if (this != std::addressof(other)) {
      PyObject* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }

  // Borrowed.
  operator PyObject*() const noexcept { return object_; }
  PyObject* get() const noexcept { return object_; }
  // For interpreter calls that fill an out-parameter.
  PyObject** operator&() noexcept { return &object_; }
  // A new reference for calls that take one over (a tuple item); the handle keeps its own.
  PyObject* steal_reference() const noexcept { return Py_XNewRef(object_); }
  // Gives the reference up to the caller.
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

  // The UTF-8 text of a str, all of it (NUL characters included). A non-str, or a str
  // without a UTF-8 form, leaves the interpreter's error pending and throws
  // std::logic_error "basic_string: construction from null is not valid".
  template <class T>
  T as() const;

 private:
  PyObject* object_ = nullptr;
};

template <>
std::string Object::as<std::string>() const;

// A handle made from a borrowed reference: it adds one.
class Borrowed_Object : public Object {
 public:
  explicit Borrowed_Object(PyObject* object) noexcept : Object(Py_XNewRef(object)) {}
  using Object::operator=;
};

// Raised instead of taking the interpreter lock once the interpreter is being torn down:
// threads the interpreter did not start must not touch it any more.
class Interpreter_Closed : public std::runtime_error {
 public:
  Interpreter_Closed() : std::runtime_error("The Python interpreter is shutting down.") {}
};

// Holds the interpreter lock for its lifetime (PyGILState_Ensure / PyGILState_Release),
// on any thread; nests on a thread that holds it already. Once teardown() has begun, a
// thread the interpreter did not start gets Interpreter_Closed instead (unless it holds
// the lock already), and a thread of the interpreter's own waits for the process to end.
class Global_Interpreter_Lock {
 public:
  Global_Interpreter_Lock();
  ~Global_Interpreter_Lock();
  Global_Interpreter_Lock(const Global_Interpreter_Lock&) = delete;
  Global_Interpreter_Lock& operator=(const Global_Interpreter_Lock&) = delete;

  // Whether the interpreter still accepts work from other threads.
  static bool open() noexcept;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock that the calling thread holds for its lifetime, around
// native work that may take long or wait (the lock is taken back on every path out).
class Released_Interpreter_Lock {
 public:
  Released_Interpreter_Lock() noexcept : state_(PyEval_SaveThread()) {}
  ~Released_Interpreter_Lock() { PyEval_RestoreThread(state_); }
  Released_Interpreter_Lock(const Released_Interpreter_Lock&) = delete;
  Released_Interpreter_Lock& operator=(const Released_Interpreter_Lock&) = delete;

 private:
  PyThreadState* state_;
};

// Bounds the nesting of the recursive conversions by the interpreter's recursion limit,
// counted per thread in containers (the interpreter's own C-level count allows far deeper
// nesting than these frames fit in a thread's stack): a container that holds itself, or
// nesting deeper than the limit, ends in RecursionError. False when the limit is reached;
// the RecursionError is then pending.
class Nesting {
 public:
  explicit Nesting(const char* where) : entered_(enter(where)) {}
  ~Nesting() {
    if (entered_) {
      --depth_;
      Py_LeaveRecursiveCall();
    }
  }
  explicit operator bool() const { return entered_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

  // For the conversions that report by exception. The text is fixed: at the limit, even
  // str() of the pending RecursionError would exceed it.
  static std::runtime_error too_deep(const char* where) {
    return std::runtime_error(std::string("RecursionError: maximum recursion depth exceeded") +
                              where);
  }

 private:
  static bool enter(const char* where) {
    if (depth_ >= Py_GetRecursionLimit()) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return false;
    }
    if (Py_EnterRecursiveCall(where)) return false;
    ++depth_;
    return true;
  }
  static inline thread_local int depth_ = 0;
  bool entered_;
};

// Called once, with the interpreter lock held, when the interpreter begins to finalise:
// closes the gate of Global_Interpreter_Lock, waits (with the lock released) until no
// other thread holds or waits for it through this gate, then runs `last_work` (clearing
// the module's registries) with the lock held.
void teardown(void (*last_work)());

// The pending Python error as std::runtime_error "{type name}: {message}" (the message
// "No message." when there is none, or when str() of the error fails). The error stays
// pending.
std::runtime_error fetch_error();

// Prints "RuntimeWarning: {text}" through the interpreter's exception hook, bypassing
// the warning filters; called by the remote client on its I/O threads when the
// connection fails. Does nothing once the interpreter is being torn down.
void notify(std::string const& text);

// Registers `function`, a function of the module's with no arguments, with
// os.register_at_fork under the keyword `when` ("before", "after_in_child"); false, with no
// error left pending, when it cannot. The interpreter lock is held.
bool register_at_fork(const char* when, PyMethodDef* function);

}  // namespace Python
