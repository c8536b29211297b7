// The extension module _lythpy: every remote interface as a Python class (SWIG builtin
// types), the module's constants and its functions.
//
// The order of declarations below is the module's order of creation: module constants
// and classes are made (and listed in __all__) in exactly this order, after the module
// functions. Each class is declared here as Python sees it, not by including the native
// headers: the declared parameter and result types are what docstrings and error texts
// show. Methods are added to a class inside its declaration; typemaps.i says how each
// parameter and result type converts.
%module lythpy

%feature("autodoc", "1");

// Start-up, before the first constant: NumPy's C API (its import prints the cause of a
// failure and raises ImportError "numpy._core.multiarray failed to import"), then the
// teardown hook of the callback registry.
%init %{
  import_array1(-1);
  if (Python::install_teardown(m) < 0 || Python::install_fork_streams() < 0) return -1;
%}

%{
#define LYTHPY_NUMPY_IMPORT
#include "python/numpy_api.hpp"

#include "python/handles.hpp"
#include "python/json_bridge.hpp"
#include "python/module.hpp"
#include "python/slots.hpp"
#include "python/wrapping.hpp"
#include "remote_objects/client/proxy.hpp"
#include "remote_objects/interfaces/application.hpp"
#include "remote_objects/interfaces/device.hpp"
#include "remote_objects/interfaces/measurement.hpp"
#include "remote_objects/interfaces/objects.hpp"
#include "remote_objects/interfaces/records.hpp"
#include "remote_objects/interfaces/value.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "remote_transport/file.hpp"
#include "remote_transport/future.hpp"
#include "remote_transport/object.hpp"
#include "remote_transport/promise.hpp"
#include "remote_transport/stack.hpp"
%}

%include "typemaps.i"
%include <std_shared_ptr.i>

LYTH_SHARED(Remote::IsConvertible)
LYTH_SHARED(Remote::Query)
LYTH_SHARED(Remote::Error)
LYTH_SHARED(Remote::Future)
LYTH_SHARED(Remote::Promise)
LYTH_SHARED(Remote::Object)
LYTH_SHARED(Remote::Stack)
LYTH_SHARED(Remote::Configuration)
LYTH_SHARED(Remote::PhotonStream)
LYTH_SHARED(Remote::Measurement)
LYTH_SHARED(Remote::Value)
LYTH_SHARED(Remote::Device)
LYTH_SHARED(Remote::MeasurementGuiLock)
LYTH_SHARED(Remote::Application)

LYTH_CALLBACK(Velk::Shared_Slot< void () >)
LYTH_CALLBACK(Velk::Shared_Slot< Velk::Ignore_Result () >)
LYTH_CALLBACK(Velk::Shared_Slot< std::string (Remote::Query const &) >)
LYTH_CALLBACK(Velk::Shared_Slot< Velk::Ignore_Result (Remote::Error) >)
LYTH_CALLBACK(Velk::Shared_Slot< std::shared_ptr< Remote::Future > (Remote::HookCbAction, JSON::Value const &) >)
LYTH_CALLBACK(Velk::Shared_Slot< Remote::Trevix::JSON_Signature >)
LYTH_CALLBACK(Velk::Shared_Slot< void (JSON::Value) >)
LYTH_CALLBACK(Velk::Shared_Slot< JSON::Value (JSON::Value) >)
LYTH_CALLBACK(Velk::Shared_Slot< Velk::Ignore_Result (Remote::ValueNotification::flags) >)

// File holds the Remote::File itself, not shared.
LYTH_CHECK_SELF(Remote::File)

// ---- the wrapper layer's own helper ---------------------------------------------------------
%{
namespace Remote {
std::shared_ptr<IsConvertible> to_object(PyObject* object) {
  void* pointer = nullptr;
  int new_memory = 0;
  const int found = SWIG_ConvertPtrAndOwn(object, &pointer,
                                          SWIGTYPE_p_std__shared_ptrT_Remote__IsConvertible_t, 0,
                                          &new_memory);
  if (!SWIG_IsOK(found) || !pointer) return nullptr;
  auto* held = static_cast<std::shared_ptr<IsConvertible>*>(pointer);
  std::shared_ptr<IsConvertible> result = *held;
  // A derived class's pointer was converted into a new std::shared_ptr of the base.
  if (new_memory & SWIG_CAST_NEW_MEMORY) delete held;
  return result;
}
}  // namespace Remote
%}

// ---- module functions, in the order of the module's function table ---------------------------

%nothread Remote::get_application;
%nothread Remote::get_lyth;
%nothread Python::json_value;

namespace Remote {
std::shared_ptr< Remote::Future > make_ready_future(JSON::Value const & v);
std::shared_ptr< Remote::Future > make_exceptional_future(std::string const & what);
Remote::Shared< Remote::Application > get_application(std::string const & host, int port_num = 0);
Remote::Shared< Remote::Application > get_application();
Remote::Shared< Remote::Application > get_lyth(std::string const & host);
Remote::Shared< Remote::Application > get_lyth();
}
namespace Python {
JSON::Value json_value(PyObject * value);
}
namespace Remote {
std::string test_to_json_value_string(JSON::Value const & v);
JSON::Value test_call_callable(Velk::Shared_Slot< void () > cb);
}

// Class docstrings: the wrapped type's qualified name.
LYTH_DOC(Remote::MeasurementGuiLockFlags)
LYTH_DOC(Remote::MeasurementResult)
LYTH_DOC(Remote::ValueTree)
LYTH_DOC(Remote::Log)
LYTH_DOC(Remote::MeasurementSignal)
LYTH_DOC(Remote::MeasurementFlags)
LYTH_DOC(Remote::ValueNotification)
LYTH_DOC(Remote::ValueMode)
LYTH_DOC(Remote::ValueNotifyReason)
LYTH_DOC(Remote::Folder)
LYTH_DOC(Remote::MeasurementStartFlags)
LYTH_DOC(Remote::DeviceStatus)
LYTH_DOC(Remote::HardwareStatus)
LYTH_DOC(Remote::Trevix)
LYTH_DOC(Remote::IsConvertible)
LYTH_DOC(Remote::Query)
LYTH_DOC(Remote::Error)
LYTH_DOC(Remote::HookRegistrationFlags)
LYTH_DOC(Remote::Future)
LYTH_DOC(Remote::Promise)
LYTH_DOC(Remote::Object)
LYTH_DOC(Remote::Stack)
LYTH_DOC(Remote::File)
LYTH_DOC(Remote::Configuration)
LYTH_DOC(Remote::PhotonStream)
LYTH_DOC(Remote::Measurement)
LYTH_DOC(Remote::Value)
LYTH_DOC(Remote::Device)
LYTH_DOC(Remote::MeasurementGuiLock)
LYTH_DOC(Remote::Application)

// ---- constants and classes, in creation order -------------------------------------------------

namespace Remote {

enum class PowerStatus { AllOn = 0, AllOff = 1, SomeOn = 2, Unavailable = 3 };

struct MeasurementGuiLockFlags {
  typedef int flags;
  static const int SetHardwareValuesReadonly = 1;
  static const int SetMeasurementValuesReadonly = 2;
  static const int SetStatusValuesReadonly = 4;
  static const int LockActivation = 8;
  static const int LockRunPauseStop = 16;
  static const int LockMainWindow = 32;
  static const int Default = 26;
};

struct MeasurementResult {
  static const int Success = 0;
  static const int Cancelled = 1;
};

struct ValueTree {
  enum root { Hardware = 0, Status = 1, Measurement = 2 };
};

struct Log {
  static const int DBUG = 100;
  static const int DBG = 101;
  static const int INFO = 300;
  static const int NOTICE = 301;
  static const int WARNING = 500;
  static const int ERR = 501;
  static const int CRIT = 502;
  static const int ALERT = 503;
  static const int EMERG = 504;
};

struct MeasurementSignal {
  enum signal {
    beg_step = 0,
    upd_step = 1,
    end_step = 2,
    beg_measurement = 11,
    upd_measurement = 12,
    end_measurement = 13,
    beg_sequence = 15,
    end_sequence = 14,
    reserved_0 = 30,
    reserved_1 = 31,
    reserved_2 = 32
  };
};

struct MeasurementFlags {
  typedef int flags;
  static const int Default = 0;
  static const int Invisible = 1;
};

struct ValueNotification {
  typedef int flags;
  static const int ValueChanged = 1;
  static const int ModeChanged = 8;
  static const int CaptionChanged = 16;
  static const int Disconnected = 256;
  static const int Reconnected = 512;
  static const int All = -1;
};

struct ValueMode {
  static const int ReadOnly = 1;
  static const int Invisible = 2;
  static const int Locked = 4;
  static const int Error = 8;
};

struct ValueNotifyReason {
  typedef int flags;
  static const int All = 0;
};

struct Folder {
  enum id {
    ConfigRoot = 0,
    CurrentConfig = 1,
    Startup = 2,
    Log = 4,
    UserConfigRoot = 5,
    CurrentUserConfig = 6,
    AppData = 7,
    Temp = 8,
    LythConfigRoot = 9,
    LythUserConfigRoot = 10,
    LythAppData = 14,
    LythProgramData = 15,
    TrevixData = 20
  };
};

struct MeasurementStartFlags {
  typedef int flags;
  static const int Default = 0;
  static const int Continue = 2;
  static const int OnFrameOnly = 4;
};

struct DeviceStatus {
  enum id {
    Initialized = 0,
    Standby = 1,
    Warning = 2,
    NotInitialized = 3,
    UnknownPowerState = 4,
    PoweredOff = 5,
    Error = 6
  };
};

struct HardwareStatus {
  typedef int flags;
  static const int Initialized = 1;
  static const int Standby = 2;
  static const int NotInitialized = 4;
  static const int UnknownPowerState = 8;
  static const int PoweredOff = 16;
  static const int Warning = 32;
  static const int Error = 64;
};

struct Trevix {
  typedef int connection;
  static const int dataupdate = 0;
  static const int main = 1;
  static const int dataops = 2;
};

// The stack element types.
enum Type {
  Int8 = 2,
  UInt8 = 1,
  Int16 = 8,
  UInt16 = 4,
  Int32 = 32,
  UInt32 = 16,
  Float32 = 64,
  Float64 = 128,
  Complex32 = 0x40000040,
  Complex64 = 0x40000080
};

class IsConvertible {
 public:
  IsConvertible();
  virtual ~IsConvertible();
};

// The records' fields are read and written, and queries compared, with the interpreter
// lock held: a record has no lock of its own, and two threads may share an instance.
%nothread Query::type_;
%nothread Query::id_;
%nothread Query::message_;
%nothread Query::buttons_;
%nothread Query::tasks_;
%nothread Query::operator==;
%nothread Error::type_;
%nothread Error::id_;
%nothread Error::line_;
%nothread Error::message_;
%nothread Error::function_;
%nothread Error::module_;
%nothread Error::file_;
%nothread Error::device_;

struct Query {
  enum type { none = 0, info = 1, question = 2, error = 3, warning = 4 };
  Remote::Query::type type_;
  std::string id_;
  std::string message_;
  std::vector< std::string > buttons_;
  std::map< std::string,std::string > tasks_;
  bool operator==(Query const & rhs) const;
};

struct Error {
  enum type { warning = 0, error = 1, info = 2 };
  Remote::Error::type type_;
  int id_;
  int line_;
  std::string message_;
  std::string function_;
  std::string module_;
  std::string file_;
  std::string device_;
};

struct HookRegistrationFlags {
  typedef int value;
  static const int Initialize = 1;
  static const int Reset = 2;
  static const int Run = 4;
  static const int Disconnect = 8;
  static const int All = 255;
  static const int OverwriteExisitingHook = 256;
};

enum class HookAction {
  Connect = 0,
  Reconnect = 1,
  Initialize = 2,
  ReconnectAndInitialize = 3,
  InitializeIfConnected = 4,
  Run = 5,
  ReconnectAndRun = 6,
  Reset = 7,
  Disconnect = 8
};

enum class HookCbAction { Initialize = 2, Run = 5, Reset = 7, Disconnect = 8 };

// The waits end at once on Ctrl-C (KeyboardInterrupt), see Python::future_value.
%nodefaultctor Future;
class Future : public IsConvertible {
 public:
  enum class Status { Timeout = 0, Ready = 1 };
  %extend {
    JSON::Value get() const { return Python::future_value(*$self); }
    Remote::Future::Status wait_for(int time_ms) const { return Python::future_wait_for(*$self, time_ms); }
  }
};

%extend Promise {
  Promise() { return Remote::create_promise(); }
}
class Promise : public IsConvertible {
 public:
  virtual Remote::Shared< Remote::Future > get_future();
  virtual void set_value(JSON::Value const & v);
  virtual void set_exception(std::string const & error);
};

%nodefaultctor Object;
class Object : public IsConvertible {
 public:
  virtual Remote::Shared< Remote::Future > connection_future() const;
  virtual std::string name() const;
  virtual std::vector< std::string > methods() const;
  virtual JSON::Value call(std::string const & method, JSON::Array const & arguments);
};

// A new local stack, of an element type and sizes (stack order) with every sample zero, or
// with the element type, reversed shape and a copy of the samples of a NumPy array. Any
// two arguments take the first form; one argument must be an array.
%extend Stack {
  Stack(Remote::Type type, std::vector< std::size_t > const & sizes) {
    return Remote::create_stack(Remote::Data{type, sizes, nullptr, nullptr, nullptr});
  }
  Stack(Remote::Data data) { return Remote::create_stack(data); }
}
class Stack : public Object {
 public:
  virtual void set_name(std::string const & to);
  virtual std::string description() const;
  virtual void set_description(std::string const & to);
  virtual Remote::Type type() const;
  virtual std::size_t number_of_elements() const;
  virtual std::vector< std::size_t > shape() const;
  virtual std::string label(int dimension) const;
  virtual void set_label(int dimension, std::string const & to);
  virtual std::vector< std::string > labels() const;
  virtual void set_labels(std::vector< std::string > const & to);
  virtual double length(int dimension) const;
  virtual void set_length(int dimension, double to);
  virtual std::vector< double > lengths() const;
  virtual void set_lengths(std::vector< double > const & to);
  virtual double offset(int dimension) const;
  virtual void set_offset(int dimension, double to);
  virtual std::vector< double > offsets() const;
  virtual void set_offsets(std::vector< double > const & to);
  virtual std::vector< std::string > col_labels(std::size_t ax) const;
  virtual void set_col_labels(std::size_t ax, std::vector< std::string > const & labels);
  virtual std::vector< double > col_positions(std::size_t ax) const;
  virtual void set_col_positions(std::size_t ax, std::vector< double > const & pos);
  virtual std::vector< Remote::XYPosition > xy_col_positions(std::size_t ax) const;
  virtual void set_xy_col_positions(std::size_t ax, std::vector< Remote::XYPosition > const & pos);
  virtual void set_tag(std::string const & key, JSON::Value const & to);
  virtual JSON::Value tag(std::string const & key) const;
  virtual void set_tag_(std::string const & key, OProp const & to);
  virtual OProp tag_(std::string const & key) const;
  virtual void set_safe_tag(std::string const & key, JSON::Value const & to);
  virtual JSON::Value safe_tag(std::string const & key) const;
  virtual JSON::Value parameters(std::string const & at) const;
  virtual OProp parameters_(std::string const & at) const;
  // The samples as a NumPy array over the stack's shared memory, not copied (the lock is
  // released around the stack's operations inside).
  %feature("autodoc", "data(Stack self) -> Remote::Data") data;
  %nothread data;
  %extend {
    PyObject * data() { return Python::stack_data(*$self); }
  }
  virtual void signal_data_changed(Velk::Array::Region const & at=Velk::Array::Region()) const;
  virtual std::string share() const;
  // Deprecated: each warns, then answers from shape().
  %extend {
    std::size_t number_of_dimensions() const {
      Python::warn_deprecated("Stack.number_of_dimensions()", "Stack.shape()");
      return $self->shape().size();
    }
    std::size_t size(std::size_t ax) const {
      Python::warn_deprecated("Stack.size(...)", "Stack.shape()");
      return $self->shape().at(ax);
    }
    std::vector< std::size_t > sizes() const {
      Python::warn_deprecated("Stack.sizes()", "Stack.shape()");
      return $self->shape();
    }
  }
};

// A container file on the local disk, owned by its instance. The mode is passed on
// unchecked (the file refuses what it cannot open). close(), or the end of a with block,
// ends the file and raises what failed; after it every other method fails with "The file
// is closed.". An instance released with its file open closes it (its finalizer, which
// runs while the instance is still whole) and reports a failure as Python reports what
// fails while its own files are released: through sys.unraisablehook. Its methods, and
// those of the stacks it gave, run one at a time (Remote::File's lock), each waiting for
// its turn with the interpreter lock released; __enter__, and the finalizer before it lets
// the interpreter lock go, only look whether the file is open, which waits for nothing.
%{
extern "C" {
SWIGINTERN PyObject* _wrap_delete_File(PyObject* self, PyObject* args);
}

namespace {

void lyth_file_finalize(PyObject* self) {
  SwigPyObject* held = SWIG_Python_GetSwigThis(self);
  if (held && held->own && held->ptr)
    Python::close_released_file(self, *static_cast<Remote::File*>(held->ptr));
}

// A type of the module's own runs its finalizer itself (the interpreter does so only for
// the types that Python code makes); one that brought the instance back keeps it.
void lyth_file_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  SwigPyBuiltin_destructor_closure(_wrap_delete_File, "_wrap_delete_File", self);
}

}  // namespace
%}
%feature("python:tp_finalize") File "lyth_file_finalize";
%feature("python:tp_dealloc") File "lyth_file_dealloc";
// __enter__ hands back the instance itself.
%typemap(in, numinputs=0) PyObject * lyth_instance "$1 = self;"
class File {
 public:
  enum Mode { Read = 0, Write = 1 };
  File(std::string const & path, Remote::File::Mode mode);
  ~File();
  std::string description() const;
  void set_description(std::string const & to);
  std::size_t number_of_stacks() const;
  Remote::Shared< Remote::Stack > read(std::size_t index) const;
  void write(Remote::Shared< Remote::Stack > stack, bool const compression=true);
  JSON::Value metadata() const;
  JSON::Array trevix_liveviews() const;
  JSON::Array trevix_datasets() const;
  JSON::Value unpack(std::string const & aid, std::string const & path) const;
  Remote::Shared< Remote::Stack > read_by_sid(std::string sid) const;
  void pack(std::string const & path, std::string const & label) const;
  void close();
  %feature("autodoc", "__enter__(File self) -> File") __enter__;
  %nothread __enter__;
  %nothread __exit__;
  %extend {
    PyObject * __enter__(PyObject * lyth_instance) {
      $self->ensure_open();
      return Py_NewRef(lyth_instance);
    }
    // Closes as close() does and raises its failure; an exception that leaves the block
    // goes on as it is, a failure to close added to it as a note.
    void __exit__(PyObject * type, PyObject * value, PyObject * traceback) {
      Python::close_file_block(*$self, value);
    }
  }
};

%nodefaultctor Configuration;
class Configuration : public Object {
 public:
  virtual int id() const;
  virtual void set_name(std::string const & name);
  virtual JSON::Value parameters(std::string const & at) const;
  virtual void set_parameters(std::string const & at, JSON::Value const & _from);
  virtual OProp parameters_(std::string const & at) const;
  virtual void set_parameters_(std::string const & at, OProp const & _from);
  virtual std::size_t number_of_stacks() const;
  virtual std::vector< std::string > stack_names() const;
  virtual Remote::Shared< Remote::Stack > stack(std::size_t index) const;
  virtual Remote::Shared< Remote::Stack > stack(std::string const & name) const;
};

%nodefaultctor PhotonStream;
class PhotonStream : public Object {
};

// document() and set_observers() carry process-local pointers: the document's address
// comes back as a pointer object that owns nothing and is never dereferenced here, and the
// observers are pointer objects of their own types made elsewhere, or None.
%nodefaultctor Measurement;
class Measurement : public Object {
 public:
  virtual Remote::MeasurementDocument * document() const;
  virtual void set_observers(Remote::Measurement::Set_Stacks const * set_stacks, Remote::Measurement::Update_Stack const * update_stack);
  virtual JSON::Value parameters(std::string const & at) const;
  virtual void set_parameters(std::string const & at, JSON::Value const & _from);
  virtual OProp parameters_(std::string const & at) const;
  virtual void set_parameters_(std::string const & at, OProp const & _from);
  virtual int number_of_configurations() const;
  virtual std::vector< std::string > configuration_names() const;
  virtual Remote::Shared< Remote::Configuration > active_configuration() const;
  virtual Remote::Shared< Remote::Configuration > configuration(int index) const;
  virtual Remote::Shared< Remote::Configuration > configuration(std::string const & name) const;
  virtual void activate(Remote::Shared< Remote::Configuration > that);
  virtual Remote::Shared< Remote::Configuration > clone(Remote::Shared< Remote::Configuration > that);
  virtual void remove(Remote::Shared< Remote::Configuration > that);
  virtual std::size_t number_of_stacks() const;
  virtual std::vector< std::string > stack_names() const;
  virtual Remote::Shared< Remote::Stack > stack(std::size_t index) const;
  virtual Remote::Shared< Remote::Stack > stack(std::string const & name) const;
  virtual Remote::Shared< Remote::Stack > create_stack(Remote::Type type, std::vector< std::size_t > const & sizes, bool noview=false);
  virtual void update();
  virtual void save_as(std::string const & path, bool compression=true);
  virtual void save(bool compression=true);
  virtual std::string path();
  virtual void show(bool b_show);
};

// The notification callback of a value, as its docstrings name it.
typedef Velk::Shared_Slot< Velk::Ignore_Result (Remote::ValueNotification::flags) > ValueNotificationCb;

%nodefaultctor Value;
class Value {
 public:
  virtual int mode();
  virtual std::string path() const;
  virtual std::string caption();
  virtual std::string error();
  virtual void reconnect();
  virtual bool try_reconnect();
  virtual void enable_auto_reconnect(bool b_enable=true);
  virtual bool connect_notification_cb(Remote::ValueNotificationCb cb, Remote::ValueNotification::flags to=ValueChanged);
  virtual bool disconnect_notification_cb(Remote::ValueNotificationCb cb);
  virtual void notify(Remote::ValueNotifyReason::flags flags=All);
  virtual Remote::Shared< Remote::Future > trigger();
  virtual JSON::Value get();
  virtual void set(JSON::Value const & v);
  virtual bool set_quiet(JSON::Value const & v);
  virtual Remote::Shared< Remote::Future > set_async(JSON::Value const & v);
  virtual JSON::Value traits();
  virtual OProp get_();
  virtual void set_(OProp const & v);
  virtual bool set_quiet_(OProp const & v);
  virtual Remote::Shared< Remote::Future > set_async_(OProp const & v);
  virtual Remote::Shared< Remote::Value > value_at(std::string const & path);
};

// Observers are process-local function objects handled by raw pointer: pointer objects of
// their type that own nothing, or None; no Python callable becomes one.
%nodefaultctor Device;
class Device : public Object {
 public:
  virtual std::string driver_name() const;
  virtual Remote::DeviceStatus::id status() const;
  virtual Remote::Shared< Remote::Value > value_at(std::string const & path, Remote::ValueTree::root root=Measurement) const;
  Remote::Shared< Remote::Value > value_at(Remote::ValueTree::root root=Measurement);
  virtual JSON::Value get(Remote::Key const & key) const;
  virtual JSON::Value values(Remote::Key const & key) const;
  virtual void set(Remote::Key const & key, JSON::Value const & to);
  virtual Remote::Device::Slot * attach(Remote::Key const & key, Remote::Device::Slot * observer, bool set=true);
  virtual void detach(Remote::Device::Slot * observer);
  virtual Remote::Device::Slot * slot(Remote::Key const & key) const;
  virtual bool connect_signal0(Velk::Shared_Slot< void (JSON::Value) > to);
  virtual bool disconnect_signal0(Velk::Shared_Slot< void (JSON::Value) > _from);
  virtual bool connect_signal1(Velk::Shared_Slot< JSON::Value (JSON::Value) > to);
  virtual bool disconnect_signal1(Velk::Shared_Slot< JSON::Value (JSON::Value) > _from);
};

%nodefaultctor MeasurementGuiLock;
class MeasurementGuiLock {
 public:
  virtual void unlock();
};

// The callback kinds of the application, as their docstrings name them.
typedef Velk::Shared_Slot< void () > MeasurementCb;
typedef Velk::Shared_Slot< Velk::Ignore_Result () > MeasurementNotificationCb;
typedef Velk::Shared_Slot< std::string (Remote::Query const &) > QueryCb;
typedef Velk::Shared_Slot< Velk::Ignore_Result (Remote::Error) > ErrorNotificationCb;
typedef Velk::Shared_Slot< std::shared_ptr< Remote::Future > (Remote::HookCbAction, JSON::Value const &) > HookCb;

// host() and set_host() copy the native object's member, which has no lock of its own:
// they keep the interpreter lock, so two Python threads never race on it.
%nothread Application::host;
%nothread Application::set_host;

%nodefaultctor Application;
class Application : public Object {
 public:
  static const int infinite = -1;

  std::string host() const;
  void set_host(std::string const & host);
  virtual std::string version() const;
  virtual Remote::PowerStatus power_status();
  virtual void power_up();
  virtual void power_down();
  virtual JSON::Value get(Remote::Key const & key) const;
  virtual void set(Remote::Key const & key, JSON::Value const & to);
  virtual JSON::Value device_drivers() const;
  virtual std::vector< std::string > device_names() const;
  virtual Remote::Devices devices() const;
  virtual Remote::Shared< Remote::Device > device(std::string const & name) const;
  virtual bool reset(Remote::Shared< Remote::Device > that);
  virtual bool initialize(Remote::Shared< Remote::Device > that);
  virtual Remote::Shared< Remote::Value > value_at(std::string const & path, Remote::ValueTree::root root=Measurement) const;
  Remote::Shared< Remote::Value > value_at(Remote::ValueTree::root root=Measurement);
  virtual std::vector< std::string > photon_stream_names() const;
  virtual Remote::Shared< Remote::PhotonStream > photon_stream(std::string const & name) const;
  virtual std::vector< std::string > measurement_names() const;
  virtual Remote::Shared< Remote::Measurement > active_measurement() const;
  virtual Remote::Shared< Remote::Measurement > measurement(std::string const & name) const;
  virtual Remote::Shared< Remote::Measurement > create_measurement();
  virtual Remote::Shared< Remote::Measurement > create_measurement(Remote::MeasurementFlags::flags);
  virtual Remote::Shared< Remote::Measurement > clone_measurement(Remote::Shared< Remote::Measurement > clone_source);
  virtual Remote::Shared< Remote::Measurement > clone_measurement(Remote::Shared< Remote::Measurement > clone_source, Remote::MeasurementFlags::flags);
  virtual Remote::Shared< Remote::Measurement > open(std::string const & path);
  virtual Remote::Shared< Remote::Measurement > open(std::string const & path, Remote::MeasurementFlags::flags flags);
  virtual void activate(Remote::Shared< Remote::Measurement > that);
  virtual void close(Remote::Shared< Remote::Measurement > that);
  virtual void set_observer(Remote::Application::Is_Running const * is_running);
  virtual void enable_loop(bool b_activate);
  virtual bool loop_enabled();
  virtual Remote::Shared< Remote::Stack > active_stack() const;
  virtual void log(int const level, std::string const & message) const;
  virtual std::string query(Query const & that);
  virtual void report_error(Error const & that) const;
  virtual std::string path_to(Remote::Folder::id) const;
  virtual Remote::Shared< Remote::MeasurementGuiLock > acquire_measurement_gui_lock(Remote::MeasurementGuiLockFlags::flags flags=Default);
  virtual Remote::HardwareStatus::flags hardware_status() const;
  virtual Remote::Shared< Remote::Promise > create_promise();
  virtual JSON::Value system_info();
  virtual Remote::Shared< Remote::Stack > stack(std::string const & uid) const;
  virtual Remote::Shared< Remote::Object > photon_stream_server();

  // ---- callbacks and hooks ----
  virtual bool connect_measurement_cb(Remote::MeasurementCb cb, Remote::MeasurementSignal::signal to, int timout_ms);
  virtual bool connect_measurement_cb(Remote::MeasurementCb cb, Remote::MeasurementSignal::signal to);
  virtual bool disconnect_measurement_cb(Remote::MeasurementCb cb, Remote::MeasurementSignal::signal _from);
  virtual bool connect_measurement_notification_cb(Remote::MeasurementNotificationCb cb, Remote::MeasurementSignal::signal to);
  virtual bool disconnect_measurement_notification_cb(Remote::MeasurementNotificationCb cb, Remote::MeasurementSignal::signal _from);
  virtual bool connect_query_cb(Remote::QueryCb cb, int timout_ms);
  virtual bool connect_query_cb(Remote::QueryCb cb);
  virtual bool disconnect_query_cb(Remote::QueryCb cb);
  virtual bool connect_error_notification_cb(Remote::ErrorNotificationCb cb);
  virtual bool disconnect_error_notification_cb(Remote::ErrorNotificationCb cb);
  virtual bool connect_hook_cb(std::string const & id, Remote::HookCb cb, Remote::HookRegistrationFlags::value actions=Run);
  virtual bool disconnect_hook_cb(std::string const & id, Remote::HookCb cb);
  virtual Remote::Shared< Remote::Future > call_hook(std::string const & id, Remote::HookAction action, JSON::Value const & params);
  virtual bool connect_trevix(Remote::Trevix::connection con, Velk::Shared_Slot< Remote::Trevix::JSON_Signature > to);
  virtual bool disconnect_trevix(Remote::Trevix::connection con, Velk::Shared_Slot< Remote::Trevix::JSON_Signature > _from);

  // ---- run control ----
  %extend {
    // activate(that), start(Default), then the value of the future start gives, as an int
    // (waited for as Future.get waits).
    int run(Remote::Shared< Remote::Measurement > that) {
      // One call to the script, whichever of its steps the loss of the connection ends.
      return Remote::as_one_call(*$self, [&] {
        $self->activate(that);
        const auto future = $self->start(Remote::MeasurementStartFlags::Default);
        if (!future) throw std::runtime_error("Application.start() gave no future to wait for.");
        return Python::future_value(*future).get<int>();
      });
    }
  }
  virtual Remote::Shared< Remote::Future > start(Remote::MeasurementStartFlags::flags flags=Default);
  %extend {
    void start(Remote::Shared< Remote::Measurement > that) {
      Python::warn_deprecated("Application.start(m)", "Application.activate(m); Application.start()");
      $self->start(that);
    }
  }
  virtual void pause();
  %extend {
    void pause(Remote::Shared< Remote::Measurement > that) {
      Python::warn_deprecated("Application.pause(m)", "Application.pause()");
      $self->pause(that);
    }
    void loop(Remote::Shared< Remote::Measurement > that) {
      Python::warn_deprecated("Application.loop(m)",
                              "Application.enable_loop(m); Application.activate(Measurement); Application.start()");
      $self->loop(that);
    }

    // ---- deprecated value accessors ----
    JSON::Value parameters(std::string const & at) {
      Python::warn_deprecated("Application.parameters(at)", "Application.value_at(at, lythpy.ValueTree.Hardware).get()");
      return $self->parameters(at);
    }
    void set_parameters(std::string const & at, JSON::Value const & _from) {
      Python::warn_deprecated("Application.set_parameters(at, from)", "Application.value_at(at, lythpy.ValueTree.Hardware).set(from)");
      $self->set_parameters(at, _from);
    }
    OProp parameters_(std::string const & at) {
      Python::warn_deprecated("Application.parameters_(at)", "Application.value_at(at, lythpy.ValueTree.Hardware).get_()");
      return $self->parameters_(at);
    }
    void set_parameters_(std::string const & at, OProp const & _from) {
      Python::warn_deprecated("Application.set_parameters_(at, from)", "Application.value_at(at, lythpy.ValueTree.Hardware).set_(from)");
      $self->set_parameters_(at, _from);
    }
    JSON::Value state(std::string const & at) {
      Python::warn_deprecated("Application.state(at)", "Application.value_at(at, lythpy.ValueTree.Status).get()");
      return $self->state(at);
    }
    void set_state(std::string const & at, JSON::Value const & _from) {
      Python::warn_deprecated("Application.set_state(at, from)", "Application.value_at(at, lythpy.ValueTree.Status).set(from)");
      $self->set_state(at, _from);
    }
    OProp state_(std::string const & at) {
      Python::warn_deprecated("Application.state_(at)", "Application.value_at(at, lythpy.ValueTree.Status).get_()");
      return $self->state_(at);
    }
    void set_state_(std::string const & at, OProp const & _from) {
      Python::warn_deprecated("Application.set_state_(at, from)", "Application.value_at(at, lythpy.ValueTree.Status).set_(from)");
      $self->set_state_(at, _from);
    }

    // ---- deprecated measurement callbacks ----
    bool connect(Remote::MeasurementCb cb, Remote::MeasurementSignal::signal to, int timeout_ms=infinite) {
      Python::warn_deprecated("Application.connect(...)", "Application.connect_measurement_cb(...)");
      return $self->connect_measurement_cb(cb, to, timeout_ms);
    }
    bool disconnect(Remote::MeasurementCb cb, Remote::MeasurementSignal::signal _from) {
      Python::warn_deprecated("Application.disconnect(...)", "Application.disconnect_measurement_cb(...)");
      return $self->disconnect_measurement_cb(cb, _from);
    }
    void connect_begin(Remote::MeasurementCb to, int flag) {
      Python::warn_deprecated("Application.connect_begin(...)", "Application.connect_measurement_cb(...)");
      if (flag == 0 || flag == 1)
        $self->connect(to, flag == 0 ? Remote::MeasurementSignal::beg_sequence : Remote::MeasurementSignal::beg_step, -1);
    }
    void disconnect_begin(Remote::MeasurementCb _from, int flag) {
      Python::warn_deprecated("Application.disconnect_begin(...)", "Application.disconnect_measurement_cb(...)");
      if (flag == 0 || flag == 1)
        $self->disconnect(_from, flag == 0 ? Remote::MeasurementSignal::beg_sequence : Remote::MeasurementSignal::beg_step);
    }
    void connect_end(Remote::MeasurementCb to, int flag) {
      Python::warn_deprecated("Application.connect_end(...)", "Application.connect_measurement_cb(...)");
      if (flag == 0 || flag == 1)
        $self->connect(to, flag == 0 ? Remote::MeasurementSignal::end_sequence : Remote::MeasurementSignal::end_step, -1);
    }
    void disconnect_end(Remote::MeasurementCb _from, int flag) {
      Python::warn_deprecated("Application.disconnect_end(...)", "Application.disconnect_measurement_cb(...)");
      if (flag == 0 || flag == 1)
        $self->disconnect(_from, flag == 0 ? Remote::MeasurementSignal::end_sequence : Remote::MeasurementSignal::end_step);
    }
  }
};

}  // namespace Remote
