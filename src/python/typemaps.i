// The module's typemap library: how the wrappers convert each native parameter and
// result type, and how native exceptions reach Python. lythpy.i includes it before any
// declaration.
//
// Precedence of the overload tests: objects (Remote::Shared and callbacks) first, then
// numbers (SWIG's own int, size and bool tests), then the types that accept anything at
// the test stage (strings, JSON values, keys, vectors, element types), which convert
// through the JSON bridge. Every conversion failure names the wrapper and the argument:
// "in method 'Stack_label', argument 2 of type 'int'"; JSON values of the wrong kind give
// RuntimeError "bad variant access".

%{
#include "python/module.hpp"
#include "python/wrapping.hpp"
#include "remote_transport/interrupt.hpp"

namespace {

// An instance whose initialiser never attached an object (X.__new__(X), a failed
// constructor, a Python subclass that skipped __init__) has neither pointer nor type
// record, and SWIG's own conversion would read the missing record. Such an instance of the
// wanted class (or of a class derived from it) converts to a null pointer, which the
// typemaps refuse with RuntimeError; of another class, it does not convert.
int lyth_convert_pointer(PyObject* object, void** pointer, swig_type_info* type, int flags,
                         int* own) {
  if (object && object != Py_None) {
    SwigPyObject* held = SWIG_Python_GetSwigThis(object);
    if (held && !held->ty) {
      if (own) *own = 0;
      auto* data = type ? static_cast<SwigPyClientData*>(type->clientdata) : nullptr;
      if (!type || (data && data->pytype && PyObject_TypeCheck(object, data->pytype))) {
        if (pointer) *pointer = nullptr;
        return SWIG_OK;
      }
      return SWIG_ERROR;
    }
  }
  return SWIG_Python_ConvertPtrAndOwn(object, pointer, type, flags, own);
}

}  // namespace

#undef SWIG_ConvertPtrAndOwn
#define SWIG_ConvertPtrAndOwn(obj, pptr, type, flags, own) lyth_convert_pointer(obj, pptr, type, flags, own)
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) lyth_convert_pointer(obj, pptr, type, flags, 0)

namespace {

// The object argument `input` as the std::shared_ptr it holds. None (TypeError) and an
// instance of another class (TypeError, or OverflowError as SWIG reports it) fail with
// `text`, the argument text; an instance that holds nothing with RuntimeError.
template <class T>
bool lyth_shared_argument(PyObject* input, swig_type_info* type, std::shared_ptr<T>& out,
                          const char* text) {
  if (input == Py_None) {
    PyErr_SetString(PyExc_TypeError, text);
    return false;
  }
  void* pointer = nullptr;
  int new_memory = 0;
  const int found = SWIG_ConvertPtrAndOwn(input, &pointer, type, 0, &new_memory);
  if (!SWIG_IsOK(found)) {
    PyErr_SetString(SWIG_Python_ErrorType(SWIG_ArgError(found)), text);
    return false;
  }
  if (pointer) {
    auto* held = static_cast<std::shared_ptr<T>*>(pointer);
    out = *held;
    // A derived class's pointer was converted into a new std::shared_ptr of the base.
    if (new_memory & SWIG_CAST_NEW_MEMORY) delete held;
  }
  if (!out) {
    Python::set_empty_object_error(text);
    return false;
  }
  return true;
}

}  // namespace
%}

// Every std::exception from the native call (and from constructors and destructors)
// becomes RuntimeError with its text, except Python::Error_Set: the Python error that the
// call set is raised as it is, and Remote::Call_Abandoned: on the main thread a signal
// handler that raised (Ctrl-C's KeyboardInterrupt) ended a remote call that waited
// (Python::Interruptible, set up only by the wrappers that may wait for the host), and its
// error is raised. The interpreter lock has been taken back when the handler runs. A
// Python error that the call left pending on this thread (a deprecation warning that the
// warning filters turned into an exception, or a signal handler's error when the call's
// reply came all the same) fails the call after it ran.
%exception {
  try {
    std::optional<Python::Interruptible> interruptible;
    if constexpr (Python::may_wait_for_host("$symname", "$decl")) interruptible.emplace();
    $action
  } catch (const Python::Error_Set&) {
    SWIG_fail;
  } catch (const Remote::Call_Abandoned& e) {
    if (!PyErr_Occurred()) Python::set_runtime_error(e);
    SWIG_fail;
  } catch (const std::exception& e) {
    Python::set_runtime_error(e);
    SWIG_fail;
  }
  if (PyErr_Occurred()) SWIG_fail;
}

// Fields of records are read and written by value, as their declared types convert.
%naturalvar;

%define LYTH_TYPECHECK_UNTESTED 5000 %enddef

// std::size_t is an unsigned integer to SWIG (its int tests and conversions), spelled as
// declared in texts.
namespace std {
typedef unsigned long size_t;
}

// ---- ports: 0 to 65535, never wrapped -----------------------------------------------------

// OverflowError, as Python's own sockets refuse such a port, with the range in the text.
%typemap(check) int port_num {
  if ($1 < 0 || $1 > 0xffff) {
    PyErr_Format(PyExc_OverflowError, "The port %d is outside 0 to 65535.", $1);
    SWIG_fail;
  }
}

// ---- JSON values ------------------------------------------------------------------------

%typemap(in) JSON::Value const & (JSON::Value temp) {
  if (!Python::json_argument($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) JSON::Value const & "$1 = 1;";
%typemap(out) JSON::Value {
  const JSON::Value& value = $1;
  $result = Python::json_result(value);
  if (!$result) SWIG_fail;
}

// ---- strings ------------------------------------------------------------------------------

%typemap(in) std::string const & (std::string temp) {
  if (!Python::string_argument($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(in) std::string {
  if (!Python::string_argument($input, $1)) SWIG_fail;
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) std::string const &, std::string "$1 = 1;";
%typemap(out) std::string {
  const std::string& text = $1;
  $result = Python::string_result(text);
  if (!$result) SWIG_fail;
}
%typemap(out) std::string const & {
  $result = Python::string_result(*$1);
  if (!$result) SWIG_fail;
}

// ---- property trees -------------------------------------------------------------------------

%typemap(in) OProp const & (OProp temp) {
  if (!Python::property_argument($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) OProp const & "$1 = 1;";
%typemap(out) OProp {
  const OProp& value = $1;
  $result = Python::property_result(value);
  if (!$result) SWIG_fail;
}

// ---- JSON lists ------------------------------------------------------------------------------

%typemap(in) JSON::Array const & (JSON::Array temp) {
  if (!Python::array_argument($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) JSON::Array const & "$1 = 1;";
%typemap(out) JSON::Array {
  const JSON::Array& list = $1;
  $result = Python::array_result(list);
  if (!$result) SWIG_fail;
}

// ---- values in their JSON form: vectors, pairs, keys, maps ---------------------------------
// LYTH_WIRE(T): an argument is whatever json_value turns into the JSON form of T (a
// sequence of str for std::vector< std::string >, [int, str] for a key, ...); a result is
// that JSON form converted back (lists, not tuples; non-finite doubles as "NaN" and the
// like).

%define LYTH_WIRE(TYPE...)
%typemap(in) TYPE const & ($*1_ltype temp) {
  if (!Python::wire_argument($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(in) TYPE (TYPE temp) {
  if (!Python::wire_argument($input, temp)) SWIG_fail;
  $1 = std::move(temp);
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) TYPE const &, TYPE "$1 = 1;";
%typemap(out) TYPE {
  $result = Python::wire_result(static_cast< TYPE const & >($1));
  if (!$result) SWIG_fail;
}
%typemap(out) TYPE const & {
  $result = Python::wire_result(*$1);
  if (!$result) SWIG_fail;
}
%enddef

LYTH_WIRE(std::vector< std::string >)
LYTH_WIRE(std::vector< double >)
LYTH_WIRE(std::vector< std::size_t >)
LYTH_WIRE(std::vector< Remote::XYPosition >)
LYTH_WIRE(std::map< std::string,std::string >)
LYTH_WIRE(Remote::Key)
LYTH_WIRE(Remote::Devices)
LYTH_WIRE(Velk::Array::Region)

// ---- stack element types: NumPy types in Python ------------------------------------------------

%typemap(in) Remote::Type {
  if (!Python::type_argument($input, $1)) SWIG_fail;
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) Remote::Type "$1 = 1;";
%typemap(out) Remote::Type {
  $result = Python::type_result($1);
  if (!$result) SWIG_fail;
}

// ---- NumPy arrays as the samples of a new stack ---------------------------------------------
// Only a NumPy array (or an instance of a subclass) passes the overload test. The
// converted samples keep the array (or its C-ordered copy) alive until the call is done.

%typemap(in) Remote::Data (Python::Array_Samples samples) {
  if (!Python::converted_argument([&] { samples = Python::remote_data($input); })) SWIG_fail;
  $1 = samples;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) Remote::Data "$1 = PyArray_Check($input);";

// ---- callbacks ------------------------------------------------------------------------------
// LYTH_CALLBACK(Velk::Shared_Slot< void () >): a callable becomes the registered slot of
// that signature.

%define LYTH_CALLBACK(TYPE...)
%typemap(in) TYPE {
  TYPE slot;
  if (!Python::callback_argument($input, slot)) SWIG_fail;
  $1 = slot;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) TYPE "$1 = PyCallable_Check($input);";
%enddef

// ---- the object behind self ------------------------------------------------------------------
// LYTH_CHECK_SELF(Remote::X): an instance that holds nothing (X.__new__(X), or one whose
// constructor failed) is refused as `self` with RuntimeError before anything is called;
// releasing it does nothing.

%define LYTH_CHECK_SELF(TYPE...)
%typemap(check) TYPE *self, TYPE const *self {
  // Releasing an instance that holds nothing has nothing to release.
  if (!$1 && std::string_view("$symname").substr(0, 7) != "delete_") {
    Python::set_empty_object_error("in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
    SWIG_fail;
  }
}
%enddef

// ---- shared remote objects ------------------------------------------------------------------
// LYTH_SHARED(Remote::X): instances of the class hold a heap copy of a std::shared_ptr to
// X. Results spelled Remote::Shared< X > convert like std::shared_ptr< X >: None for an
// empty pointer, otherwise a new owning instance of the declared class.
//
// An object argument must be an instance of the class (or of a class derived from it): the
// overload test lets None through, so that None reaches the conversion, which refuses it
// with the argument text; remote operations have no form for "no object". An instance that
// holds nothing (X.__new__(X), or one whose constructor failed) is refused with
// RuntimeError, as `self` and as an argument, before anything is called; releasing it
// does nothing.

%define LYTH_SHARED(TYPE...)
%shared_ptr(TYPE)
%apply std::shared_ptr< TYPE > { Remote::Shared< TYPE > };
%typemap(in) Remote::Shared< TYPE >, std::shared_ptr< TYPE > {
  // $1 may be SWIG's value wrapper, which lyth_shared_argument cannot fill.
  std::shared_ptr< TYPE > held;
  if (!lyth_shared_argument($input, $descriptor(std::shared_ptr< TYPE > *), held,
                            "in method '" "$symname" "', argument " "$argnum" " of type '" "$type" "'"))
    SWIG_fail;
  $1 = held;
}
// Records passed by reference (Remote::Query const &): None is a null reference.
%typemap(in) TYPE const & (std::shared_ptr< TYPE > held) {
  if ($input == Py_None) {
    PyErr_SetString(PyExc_TypeError, "invalid null reference " "in method '" "$symname" "', argument " "$argnum" " of type '" "$type" "'");
    SWIG_fail;
  }
  if (!lyth_shared_argument($input, $descriptor(std::shared_ptr< TYPE > *), held,
                            "in method '" "$symname" "', argument " "$argnum" " of type '" "$type" "'"))
    SWIG_fail;
  $1 = held.get();
}
%typemap(out) Remote::Shared< TYPE >, std::shared_ptr< TYPE > {
  const std::shared_ptr< TYPE >& held = $1;
  $result = held ? SWIG_NewPointerObj(new std::shared_ptr< TYPE >(held),
                                      $descriptor(std::shared_ptr< TYPE > *), SWIG_POINTER_OWN)
                 : SWIG_Py_Void();
}
LYTH_CHECK_SELF(TYPE)
%enddef

// The class's docstring is the wrapped type's qualified name.
%define LYTH_DOC(TYPE...)
%feature("docstring") TYPE #TYPE;
%enddef
