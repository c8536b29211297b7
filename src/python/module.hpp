// The module's own native functions, besides the conversions and callbacks.
#pragma once

#include <Python.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/value.hpp"
#include "remote_transport/future.hpp"
#include "remote_transport/interrupt.hpp"

namespace Remote {

class Application;
class File;

// Connecting to the host: to a host name and port (0 to 65535, else std::out_of_range),
// or from inside the host application. Both are called with the interpreter lock held;
// the wait for the host releases it (other Python threads run meanwhile) and ends at once
// when a signal handler raises (KeyboardInterrupt for Ctrl-C: Python::Error_Set). The
// host's version() answers before the application is returned; a version below 0.14 is
// warned about. A failure to connect names the step and the host and port tried:
// "resolve: cannot resolve ...", "connect: cannot connect to ...", and for a connection
// that fails before the version came (reset as it was made) "version: cannot read the
// version of {host}:{port}: {reason}". Connecting and that first call together may take at
// most `connect_limit`, then std::runtime_error "No answer from the host at {host}:{port}
// within N ms." (the host and port as connected to, an IPv6 address in brackets). A
// failure of the connection is printed as "RuntimeWarning: Connection to {host}:{port}
// closed: {reason}" (Python::notify), the host and port as connected to.
std::shared_ptr<Application> get_application(std::string const& host, int port = 0);
// The host's own application when the host's module "bridge" is loaded (a module of that
// name that does not hand out the application's capsule is refused with ImportError or
// TypeError, set as Python errors: Python::Error_Set); else get_application("", 0).
std::shared_ptr<Application> get_application();
inline std::chrono::milliseconds connect_limit{30000};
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

// Thrown where a Python error has been set that should reach the script as it is.
struct Error_Set : std::exception {
  const char* what() const noexcept override { return "A Python error is set."; }
};

// The module's blocking waits (a future's value and wait_for, Application.run, connecting)
// run with the interpreter lock released and wait in slices of at most `signal_interval`;
// between slices they take the lock and run the signal handlers, so that Ctrl-C ends the
// wait at once with KeyboardInterrupt. Whatever was waited for goes on (on the host); only
// the caller stops waiting.
inline constexpr std::chrono::milliseconds signal_interval{100};
// Takes the interpreter lock and runs the pending signal handlers; throws Error_Set when
// one raised, or when a Python error is pending already (a handler that an interrupt of
// the last slice's remote call ran raised, and the call's reply came all the same). For
// waits that run with the lock released.
void check_signals();
// Around every wrapped call that may wait for the host (the %exception of typemaps.i decides
// which, when the wrappers are built: the methods of the remote interfaces), made and
// destroyed with the interpreter lock held; the other wrappers (constructors, conversions,
// records, local files, module functions) have none and pay nothing for it. On the
// interpreter's main thread a signal whose Python handler raises (Ctrl-C:
// KeyboardInterrupt) ends a remote call that waits for the host: the module's wakeup
// descriptor for signals (signal.set_wakeup_fd) takes the byte that the signal writes, and
// the module's watcher thread, woken by it, interrupts the call (Remote::Call_Interrupt),
// which runs the handlers; one that raised makes the call throw Remote::Call_Abandoned with
// its error set. The host goes on with the call; the connection stays usable.
//
// Where the interpreter exports PySignal_SetWakeupFd, the descriptor is set for each call
// and the one found put back after it; where it does not (Debian 12's 3.11 keeps it to
// itself, and signal.set_wakeup_fd costs two system calls), the first call sets it and it
// stays set, so that later calls do not pay for setting it. A descriptor that
// another program part set (asyncio's loops set one) is left as it is. Calls that may not
// hear of a signal through the descriptor (another's is set, or the one left set may have
// been replaced since) are interrupted by the watcher every `signal_interval` as well, and
// end on Ctrl-C within that; each such interrupt also sets the module's descriptor again
// where none is set. A signal that came just before the call runs its handlers here, and
// one that raises throws Error_Set before anything is called. Calls of other threads are
// not interrupted; nested calls (Python code that a call runs) are covered by the
// outermost.
//
// A child made by fork starts with no wakeup descriptor of the module's set: the parent's
// setting is taken away before any of the child's code runs (a child that closed what it
// inherited may have given the number to a file of its own). Its first call sets one of its
// own where none is set; a descriptor that the child set itself is its own, whatever its
// number, and stays.
class Interruptible {
 public:
  Interruptible();
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  // Whether this call counts among the main thread's, in the process it was made in.
  bool counted_ = false;
  unsigned long generation_ = 0;
  // The module's token, installed for the main thread's outermost call.
  std::optional<Remote::Call_Interrupt::Scope> scope_;
  void leave() noexcept;
};

// future.get() and future.wait_for(milliseconds), waiting as above (lock released).
JSON::Value future_value(Remote::Future const& future);
Remote::Future::Status future_wait_for(Remote::Future const& future, int milliseconds);

// Warns that a call will go, as RuntimeWarning at stack level 3: "{old} will be
// removed.\nPlease use {replacement} instead.". Takes the interpreter lock itself, so it may
// be called with the lock released. When the warning filters turn the warning into an
// exception, that exception stays pending on the calling thread (the wrapper raises it
// once the call is done).
void warn_deprecated(std::string const& old, std::string const& replacement);

// The closing of a lythpy.File instance released while its file is open (its finalizer):
// the file is closed as destroying it closes it (an unfinished stack is ended by
// truncation), with the interpreter lock released, and a failure is reported as Python
// reports what fails while its own objects are released: RuntimeError, naming the file and
// giving the reason, to sys.unraisablehook with `instance`. An exception that is pending
// stays pending.
void close_released_file(PyObject* instance, Remote::File& file);
// The end of a `with` block of a lythpy.File: closes the file with the interpreter lock
// released. Without an exception leaving the block (`value` None or null) a failure to
// close is thrown; with one, that exception goes on unmasked (it tells what went wrong
// first), and the failure to close is added to it as a note.
void close_file_block(Remote::File& file, PyObject* value);

// Part of the module's start-up: arranges for the callback registry to be emptied, and
// for threads the interpreter did not start to keep out of it, when the interpreter
// begins to finalise. Returns -1 with a Python error set on failure.
int install_teardown(PyObject* module);

}  // namespace Python
