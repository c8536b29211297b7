// Python callables as callback slots.
//
// The remote interfaces take callbacks as Velk::Shared_Slot<Sig>. Python::create turns a
// Python function or bound method into such a callback, a Python::Slot<Sig>: a
// JSON::Slot<Sig> that the remote client calls through `call` with the arguments as one
// JSON list, on one of its I/O threads. The slot takes the interpreter lock, converts the
// arguments to Python objects, calls the callable and returns its result as JSON.
//
// A process-wide registry keeps one slot per (function, bound object, signature), so that
// passing the same callable again (to disconnect it, say) gives the same callback object.
// Slots hold only weak references: when the function or the bound object dies, its slot
// leaves the registry, and the client's own weak reference to it expires.
#pragma once

#include <Python.h>

#include <memory>
#include <stdexcept>
#include <tuple>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/slot.hpp"
#include "python/handles.hpp"

namespace Python {

// Index tags of the registry.
struct Function {};
struct Self {};

class Abstract_Slot {
 public:
  // (function, self, signature): one slot per callable and signature.
  using Key = std::tuple<PyObject*, PyObject*, std::type_index>;

  // `count` is the function's positional parameter count (self included), or -1 when the
  // callable has no Python code object to read it from; then the host's argument count is
  // not checked.
  Abstract_Slot(std::pair<PyObject*, PyObject*> const& callable, std::type_index signature,
                int count, bool varargs);
  virtual ~Abstract_Slot();
  Abstract_Slot(const Abstract_Slot&) = delete;
  Abstract_Slot& operator=(const Abstract_Slot&) = delete;

  void set_signature(int count, bool varargs) {
    count_ = count;
    varargs_ = varargs;
  }
  PyObject* function() const { return function_; }
  PyObject* self() const { return self_; }
  std::pair<PyObject*, PyObject*> callable() const { return {function_, self_}; }
  Key key() const { return {function_, self_, signature_}; }

  // Calls the callable with the JSON list `args` (self first for a bound method) and
  // returns its result as JSON; any thread. A callable that has died answers
  // std::runtime_error "Slot vanished", as the client does for an expired callback, so
  // the host forgets it.
  JSON::Value call(JSON::Value const& args) const;

  // The weak-reference callbacks: drop every slot whose self (function) is the object
  // whose address the capsule holds.
  template <class Tag>
  static PyObject* erase(PyObject* capsule, PyObject* args);
  static PyMethodDef erase_self_;
  static PyMethodDef erase_function_;

 private:
  PyObject* function_;  // keys only: no reference is owned
  PyObject* self_;
  Object weak_function_;
  Object weak_self_;
  int count_;
  bool varargs_;
  std::type_index signature_;
};

template <class Sig>
class Slot final : public Abstract_Slot, public JSON::Slot<Sig> {
 public:
  Slot(std::pair<PyObject*, PyObject*> const& callable, int count, bool varargs)
      : Abstract_Slot(callable, typeid(Sig), count, varargs) {}
  JSON::Value call(JSON::Value const& args) const override { return Abstract_Slot::call(args); }
};

// A new weak reference to `object` whose callback is `callback` bound to a capsule that
// holds the object's address; null for a null object. An object that refuses weak
// references throws std::invalid_argument "Object has been deleted.".
PyObject* weak_reference(PyObject* object, PyMethodDef* callback);

// Drops every registered slot (at interpreter teardown).
void clear_slots();

// Part of the module's start-up: a child made by fork inside a callback gets sys.stdout and
// sys.stderr of its own as it is made, and never touches the parent's, which another thread
// may have held as the child was made and whose buffered output is the parent's to write.
// Returns -1 with a Python error set on failure.
int install_fork_streams();

namespace detail {

template <class Sig>
struct arity;
template <class R, class... Args>
struct arity<R(Args...)> {
  static constexpr int value = sizeof...(Args);
};

// What create needs to know of a callable: the function and the object it is bound to
// (both held), the positional count and the *args flag. Checks the count against the
// signature's `n` arguments.
struct Callable {
  Object function;
  Object self;
  int count = -1;
  bool varargs = false;
};
Callable inspect(PyObject* callable, int n);
std::shared_ptr<Abstract_Slot> find(Abstract_Slot::Key const& key);
void insert(std::shared_ptr<Abstract_Slot> const& slot);

}  // namespace detail

// The callback for a Python callable; the caller holds the interpreter lock. P is
// std::shared_ptr<Velk::Function<Sig>>. Throws std::invalid_argument "Object not
// callable", std::runtime_error "Signature mismatch: ..." for a function whose positional
// parameters do not fit the signature, and the error of weak_reference.
template <class P>
P create(PyObject* callable) {
  using Sig = typename Velk::Function_Signature<typename P::element_type>::type;
  auto info = detail::inspect(callable, detail::arity<Sig>::value);
  if (auto found = detail::find(Abstract_Slot::Key(info.function, info.self, typeid(Sig)))) {
    found->set_signature(info.count, info.varargs);
    return std::static_pointer_cast<Slot<Sig>>(found);
  }
  auto slot = std::make_shared<Slot<Sig>>(std::make_pair(info.function.get(), info.self.get()),
                                          info.count, info.varargs);
  detail::insert(slot);
  return slot;
}

}  // namespace Python
