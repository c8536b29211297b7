// The module's typemap library: how the wrappers convert each native parameter and
// result type, and how native exceptions reach Python. lythpy.i includes it before any
// declaration.
//
// Precedence of the overload tests: objects (Remote::Shared and callbacks) first, then
// numbers (SWIG's own int, size and bool tests), then the types that accept anything at
// the test stage (strings, JSON values), which convert through the JSON bridge.

%{
#include "python/wrapping.hpp"
%}

// Every std::exception from the native call (and from constructors and destructors)
// becomes RuntimeError with its text. The interpreter lock has been taken back when the
// handler runs.
%exception {
  try {
    $action
  } catch (const std::exception& e) {
    Python::set_runtime_error(e);
    SWIG_fail;
  }
}

%define LYTH_TYPECHECK_UNTESTED 5000 %enddef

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
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) std::string const & "$1 = 1;";
%typemap(out) std::string {
  const std::string& text = $1;
  $result = Python::string_result(text);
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

// ---- stack element types: NumPy types in Python ------------------------------------------------

%typemap(in) Remote::Type {
  if (!Python::type_argument($input, $1)) SWIG_fail;
}
%typemap(typecheck, precedence=LYTH_TYPECHECK_UNTESTED) Remote::Type "$1 = 1;";
%typemap(out) Remote::Type {
  $result = Python::type_result($1);
  if (!$result) SWIG_fail;
}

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

// ---- shared remote objects ------------------------------------------------------------------
// LYTH_SHARED(Remote::X): instances of the class hold a heap copy of a std::shared_ptr to
// X. Results spelled Remote::Shared< X > convert like std::shared_ptr< X >: None for an
// empty pointer, otherwise a new owning instance of the declared class.

%define LYTH_SHARED(TYPE...)
%shared_ptr(TYPE)
%apply std::shared_ptr< TYPE > { Remote::Shared< TYPE > };
%typemap(out) Remote::Shared< TYPE >, std::shared_ptr< TYPE > {
  const std::shared_ptr< TYPE >& held = $1;
  $result = held ? SWIG_NewPointerObj(new std::shared_ptr< TYPE >(held),
                                      $descriptor(std::shared_ptr< TYPE > *), SWIG_POINTER_OWN)
                 : SWIG_Py_Void();
}
%enddef

// The class's docstring is the wrapped type's qualified name.
%define LYTH_DOC(TYPE...)
%feature("docstring") TYPE #TYPE;
%enddef
