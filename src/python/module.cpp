#include "python/module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "python/handles.hpp"
#include "python/properties.hpp"
#include "python/slots.hpp"
#include "VelkIo/core/error.hpp"
#include "VelkIo/json/slot.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_transport/file.hpp"
#include "remote_transport/interrupt.hpp"

namespace Remote {

namespace {

// One connection attempt, shared by the calling thread and the thread that makes it: the
// caller may stop waiting, and the attempt then ends (or is closed) on its own.
struct _s_Attempt {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<Client> client;  // once connected, so that an abandoned call can be closed
  std::shared_ptr<Application> application;
  std::string version;
  std::exception_ptr error;
};

void _s_connect(std::shared_ptr<_s_Attempt> const& attempt, lyth::Client::Configuration const& c,
                std::string const& where) {
  std::shared_ptr<Application> application;
  std::string version;
  std::exception_ptr error;
  try {
    application = lyth::get_application(c);
    {
      std::lock_guard lock(attempt->mutex);
      if (attempt->abandoned) return;  // the application goes here, and its connection
      if (auto* adapter = dynamic_cast<Abstract_Adapter*>(application.get()))
        attempt->client = adapter->client;
    }
    // The version is the last step of connecting: its failure (a connection reset as it
    // was made) names the host and port tried, as those of the steps before do.
    const auto failed = [&](const char* reason) {
      return std::runtime_error(
          fmt::format("version: cannot read the version of {}: {}", where, reason));
    };
    try {
      version = application->version();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const Connection_Ended& e) {
      throw failed(e.reason());  // the text names the host and port once
    } catch (const std::exception& e) {
      throw failed(e.what());
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(attempt->mutex);
  attempt->client.reset();
  if (attempt->abandoned) return;
  attempt->application = std::move(application);
  attempt->version = std::move(version);
  attempt->error = error;
  attempt->done = true;
  attempt->done_changed.notify_all();
}

// The caller stops waiting for `attempt`, with the interpreter lock held: an attempt still
// connecting ends on its own thread; one that waits for the version is closed here, which
// fails that call; one that ended meanwhile is dropped.
void _s_abandon(_s_Attempt& attempt) {
  std::shared_ptr<Client> client;
  std::shared_ptr<Application> application;
  {
    std::lock_guard lock(attempt.mutex);
    attempt.abandoned = true;
    client = std::move(attempt.client);
    application = std::move(attempt.application);
  }
  // Stopping joins the I/O threads, one of which may wait for the interpreter lock to tell
  // of a failure.
  Python::Released_Interpreter_Lock released;
  if (client) client->stop(false);
  application.reset();
}

// The leading decimal number of the host's version text, as strtod reads it in the "C"
// locale ("16.3.2" is 16.3), whatever the process's locale says.
double _s_version_number(std::string const& text) {
  auto first = text.data();
  const auto last = text.data() + text.size();
  while (first != last && std::string_view(" \t\n\v\f\r").find(*first) != std::string_view::npos) ++first;
  if (first != last && *first == '+' && ++first != last && *first == '-') throw std::invalid_argument("stod");
  double number = 0;
  const auto [end, error] = std::from_chars(first, last, number);
  if (error == std::errc::invalid_argument) throw std::invalid_argument("stod");
  if (error == std::errc::result_out_of_range) throw std::out_of_range("stod");
  return number;
}

// The host and port a configuration connects to, defaults filled in ("[::1]:12345").
std::string _s_where(lyth::Client::Configuration const& c) {
  const auto connected = lyth::detail::with_defaults(c);
  return connected.host.find(':') == std::string::npos
             ? fmt::format("{}:{}", connected.host, connected.port)
             : fmt::format("[{}]:{}", connected.host, connected.port);
}

// Tells the script of its connection's failure on the standard error stream, with the host
// it was connected to (a script may hold several connections) before the reason.
std::function<void(std::string const&)> _s_notifier(lyth::Client::Configuration const& c) {
  return [where = _s_where(c)](std::string const& text) {
    Python::notify(fmt::format("Connection to {} closed: {}", where, text));
  };
}

}  // namespace

std::shared_ptr<Application> get_application(std::string const& host, int port) {
  if (port < 0 || port > 0xffff)
    throw std::out_of_range(fmt::format("The port {} is outside 0 to 65535.", port));
  lyth::Client::Configuration c;
  c.host = host;
  c.port = static_cast<std::uint16_t>(port);
  c.threads = 3;
  c.notifier = _s_notifier(c);
  const std::string where = _s_where(c);

  // The connection is made on a thread of its own, so that the caller can stop waiting for
  // it: on Ctrl-C, and after a time limit, since a host that accepts and never answers
  // must not hold the script for ever.
  auto attempt = std::make_shared<_s_Attempt>();
  std::thread(&_s_connect, attempt, std::move(c), where).detach();
  bool done = false;
  try {
    Python::Released_Interpreter_Lock released;
    done = wait_in_slices(
        [&](int ms) {
          std::unique_lock lock(attempt->mutex);
          return attempt->done_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                                [&] { return attempt->done; });
        },
        connect_limit.count(), Python::signal_interval, &Python::check_signals);
  } catch (...) {
    _s_abandon(*attempt);
    throw;
  }
  if (!done) {
    _s_abandon(*attempt);
    throw std::runtime_error(
        fmt::format("No answer from the host at {} within {} ms.", where, connect_limit.count()));
  }
  std::unique_lock lock(attempt->mutex);
  if (attempt->error) std::rethrow_exception(attempt->error);
  auto application = std::move(attempt->application);
  const std::string version = std::move(attempt->version);
  lock.unlock();
  if (_s_version_number(version) < 0.14 &&
      PyErr_WarnEx(PyExc_RuntimeWarning,
                   "Application.run(measurement) etc. will not work. Please use LythPy 1.1. ", 1) < 0)
    throw Python::Error_Set();
  return application;
}

std::shared_ptr<Application> get_application() {
  // Inside the host application, its module "bridge" (never imported here) hands out the
  // host's own application object. Whatever else goes by that name is refused.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* bridge = PyDict_GetItemString(modules, "bridge");  // borrowed
  if (!bridge) return get_application("", 0);
  PyObject* dict = PyModule_Check(bridge) ? PyModule_GetDict(bridge) : nullptr;  // borrowed
  PyObject* entry = dict ? PyDict_GetItemString(dict, "get_application") : nullptr;  // borrowed
  if (!entry) {
    PyErr_SetString(PyExc_ImportError,
                    "The module bridge is not the host application's: it has no get_application.");
    throw Python::Error_Set();
  }
  if (!PyCallable_Check(entry)) {
    PyErr_SetString(PyExc_TypeError, "bridge.get_application is not callable.");
    throw Python::Error_Set();
  }
  Python::Object capsule(PyObject_CallNoArgs(entry));
  if (!capsule) throw Python::Error_Set();
  void* pointer = nullptr;
  if (PyCapsule_CheckExact(capsule.get()) && PyCapsule_GetName(capsule.get()) == nullptr)
    pointer = PyCapsule_GetPointer(capsule.get(), nullptr);
  PyErr_Clear();
  auto* held = static_cast<std::shared_ptr<Application>*>(pointer);
  if (!held || !*held) {
    PyErr_SetString(PyExc_TypeError,
                    "bridge.get_application() did not return the host application's capsule.");
    throw Python::Error_Set();
  }
  return *held;
}

namespace {

void _s_deprecated(const char* text) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) throw Python::Error_Set();
}

}  // namespace

std::shared_ptr<Application> get_lyth(std::string const& host) {
  _s_deprecated("lythpy.Application(host) will be removed. Please use lythpy.get_application(host) instead. ");
  return get_application(host, 0);
}

std::shared_ptr<Application> get_lyth() {
  _s_deprecated("lythpy.Application() will be removed. Please use lythpy.get_application() instead. ");
  return get_application();
}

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

// ---- interruptible calls ------------------------------------------------------------------

namespace {

// What the watcher thread shares with the main thread's calls. Never freed: the watcher
// may use it until the process ends.
struct _s_Watched {
  Remote::Call_Interrupt token;
  // The main thread's outermost interruptible calls begun and ended: odd while one is under
  // way. Written by the main thread alone.
  std::atomic<unsigned long> calls{0};
  // Whether the call under way may not hear of a signal through the module's descriptor,
  // and is to be interrupted every signal_interval as well.
  std::atomic<bool> ticks{false};
};

// The module's watch over signals for the calls of the main thread (Interruptible). Read
// and changed with the interpreter lock held, and in a forked child's after-fork handler
// (the child's only thread then). Every extension module built on these wrappers has a
// watch of its own: the token that a call asks is the one of the module whose wrapper made
// the call, whose watcher reads the module's own descriptor.
struct _s_Signal_Watch {
  int read_fd = -1;
  int write_fd = -1;  // the wakeup descriptor: non-blocking, as the signal handler needs it
  _s_Watched* watched = nullptr;
  bool failed = false;            // no descriptor or thread to be had: calls wait as before
  unsigned long main_thread = 0;  // the interpreter's main thread, once known
  int depth = 0;                  // interruptible calls of the main thread under way
  // The wakeup descriptor is the module's now, as far as the module knows: set for the call
  // under way where the interpreter exports its setter, else since the module last set it
  // (Python code may have replaced it since).
  bool installed = false;
  bool claimed = false;           // kept descriptor: set once already (or found another's)
  unsigned long generation = 0;   // forks so far: a call made before one is the parent's
  // In a child made by fork where the module's descriptor stays set between calls: the number
  // of the parent's, which may be set still and which the child's own after-fork work
  // takes away before any of the child's code runs (_s_forget_parents_descriptor).
  int parents_fd = -1;
  // In a child: the device and inode of the pipe made for it as it forked (both ends name
  // the same), by which its numbers are known to be still that pipe on first use.
  dev_t child_pipe_device = 0;
  ino_t child_pipe_inode = 0;
};
_s_Signal_Watch _s_watch;

// Reads the bytes that signals write and interrupts the main thread's call for each read.
// A call that has been under way since the last look and may not hear of signals through
// the descriptor is interrupted every signal_interval, so that it runs the handlers (and
// sets the descriptor again where none is set).
void _s_watcher(int fd, _s_Watched* watched) {
  // Signals go to the other threads: nothing interrupts the wait.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  char bytes[64];
  pollfd readable{fd, POLLIN, 0};
  unsigned long seen = 0;
  for (;;) {
    const int ready = ::poll(&readable, 1, static_cast<int>(signal_interval.count()));
    if (ready > 0) {
      const ssize_t n = ::read(fd, bytes, sizeof bytes);
      if (n > 0)
        watched->token.interrupt();
      else if (n == 0 || errno != EINTR)
        return;
      continue;
    }
    if (ready < 0 && errno != EINTR) return;
    const unsigned long calls = watched->calls.load(std::memory_order_acquire);
    if ((calls & 1) != 0 && calls == seen && watched->ticks.load(std::memory_order_relaxed))
      watched->token.interrupt();
    seen = calls;
  }
}

// PySignal_SetWakeupFd where the interpreter exports it; some builds of 3.11 keep it to
// themselves. Looked up once, before any fork that the module must look after.
using _s_Set_Wakeup = int (*)(int);
_s_Set_Wakeup _s_exported_set_wakeup() {
  static const auto exported =
      reinterpret_cast<_s_Set_Wakeup>(::dlsym(RTLD_DEFAULT, "PySignal_SetWakeupFd"));
  return exported;
}

// Where the interpreter does not export it, the module's descriptor stays set between calls:
// signal.set_wakeup_fd checks a descriptor with two system calls each time it sets one.
bool _s_kept() { return _s_exported_set_wakeup() == nullptr; }

// Sets the interpreter's wakeup descriptor for signals (-1: none) and returns the one it
// replaces, or -2 when it could not be set: through the exported function, else through
// signal.set_wakeup_fd.
int _s_set_wakeup_fd(int fd) {
  if (const auto set = _s_exported_set_wakeup()) return set(fd);
  // The call's own error, when it failed, stays pending as it was.
  PyObject* const pending = PyErr_GetRaisedException();
  static PyObject* const set = [] {
    Object module(PyImport_ImportModule("signal"));
    return module ? PyObject_GetAttrString(module, "set_wakeup_fd") : nullptr;  // kept for good
  }();
  Object found(set ? PyObject_CallFunction(set, "i", fd) : nullptr);
  long number = found ? PyLong_AsLong(found) : -2;
  if (PyErr_Occurred()) number = -2;
  PyErr_SetRaisedException(pending);
  return static_cast<int>(number);
}

// Sets the module's wakeup descriptor unless another is set, which stays; whether the
// module's is set now. In a child made by fork, whatever is set is the child's own, whatever
// its number: the parent's setting was taken away as the child was made.
bool _s_claim() {
  const int found = _s_set_wakeup_fd(_s_watch.write_fd);
  // Another's (asyncio's loop reads its own) is put back.
  if (found >= 0 && found != _s_watch.write_fd) _s_set_wakeup_fd(found);
  _s_watch.installed = found == -1 || found == _s_watch.write_fd;
  return _s_watch.installed;
}

// In a child made by fork: the parent's watcher thread is not there, and the descriptors
// are shared with the parent: a byte written to them would wake the parent's call. The
// module's wakeup descriptor may be set as the child is made (the fork came while the main
// thread was in a call, or the descriptor is kept set): the child may close what it
// inherited and give the number to a file of its own, into which the signals' bytes would
// then go. So the setting is taken away before any of the child's code runs: here where the
// interpreter exports its setter, else by the child's own after-fork work
// (_s_forget_parents_descriptor), on its main thread once the interpreter is its own
// again. Until then, and for Python code that holds the number to put it back later (what
// set_wakeup_fd returned), the number is never closed, which would let it go to another
// file (a socket, which the signals' bytes would then reach), but given a pipe of the
// child's own here, which the child's watch reads once the child first needs one and finds
// it still there. Without descriptors for that pipe the number leads to /dev/null. The
// parent's token is left as it is (its lock may be held by a thread that the child does not
// have; a call under way on the thread that forked keeps it installed until the call's
// wrapper ends).
void _s_after_fork_child() {
  const int kept = _s_watch.write_fd;
  if (_s_watch.installed && _s_exported_set_wakeup()) {
    // Another that Python code set meanwhile is left as it is.
    const int found = _s_exported_set_wakeup()(-1);
    if (found >= 0 && found != kept) _s_exported_set_wakeup()(found);
  }
  if (_s_watch.read_fd >= 0) ::close(_s_watch.read_fd);  // first: one more number is free
  int fds[2] = {-1, -1};
  if (kept >= 0 && (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0 ||
                    ::dup3(fds[1], kept, O_CLOEXEC) != kept)) {
    for (int& fd : fds)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    const int nowhere = ::open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (nowhere >= 0) {
      ::dup3(nowhere, kept, O_CLOEXEC);
      ::close(nowhere);
    }
  }
  if (fds[1] >= 0) ::close(fds[1]);
  struct stat pipe {};
  if (fds[0] >= 0) ::fstat(fds[0], &pipe);
  _s_watch = _s_Signal_Watch{.read_fd = fds[0],
                             .write_fd = fds[0] >= 0 ? kept : -1,
                             .generation = _s_watch.generation + 1,
                             .parents_fd = _s_kept() ? kept : -1,
                             .child_pipe_device = pipe.st_dev,
                             .child_pipe_inode = pipe.st_ino};
}

// The child's part of every fork that Python makes (os.register_at_fork), where the module's
// descriptor stays set between calls: the parent's number, if it is what is set, is set no
// longer; a descriptor of another's set as the child was made stays.
PyObject* _s_forget_parents_descriptor(PyObject*, PyObject*) {
  const int parents = std::exchange(_s_watch.parents_fd, -1);
  if (parents >= 0) {
    const int found = _s_set_wakeup_fd(-1);
    if (found >= 0 && found != parents) _s_set_wakeup_fd(found);
  }
  Py_RETURN_NONE;
}

PyMethodDef _s_forget_parents_descriptor_def = {
    "_lythpy_forget_parents_descriptor", &_s_forget_parents_descriptor, METH_NOARGS, nullptr};

// Whether `fd` still names the pipe made for this child as it forked.
bool _s_child_pipe_at(int fd) {
  struct stat seen {};
  return ::fstat(fd, &seen) == 0 && seen.st_dev == _s_watch.child_pipe_device &&
         seen.st_ino == _s_watch.child_pipe_inode;
}

// The watch, started on first use on the main thread; false when it cannot be had. A child
// made by fork has its pipe already.
bool _s_watching() {
  if (_s_watch.watched) return true;
  if (_s_watch.failed) return false;
  if (_s_watch.read_fd >= 0 &&
      !(_s_child_pipe_at(_s_watch.read_fd) && _s_child_pipe_at(_s_watch.write_fd))) {
    // A child that closed what it inherited (a daemon's habit) may have given the numbers of
    // its pipe to files of its own (its own connection's socket, whose replies the watcher
    // would read, or the socket that it set as its own wakeup descriptor): they are never
    // read, written or closed here. The child gets another pipe.
    _s_watch.read_fd = _s_watch.write_fd = -1;
  }
  const bool child_pipe = _s_watch.read_fd >= 0;
  int fds[2] = {_s_watch.read_fd, _s_watch.write_fd};
  try {
    _s_exported_set_wakeup();
    static const bool at_fork =
        pthread_atfork(nullptr, nullptr, &_s_after_fork_child) == 0 &&
        (!_s_kept() || register_at_fork("after_in_child", &_s_forget_parents_descriptor_def));
    if (!at_fork || (!child_pipe && (::pipe2(fds, O_CLOEXEC) != 0 ||
                                     ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)))
      throw std::system_error(errno, std::system_category());
    auto watched = std::make_unique<_s_Watched>();
    std::thread(&_s_watcher, fds[0], watched.get()).detach();
    _s_watch.read_fd = fds[0];
    _s_watch.write_fd = fds[1];
    _s_watch.watched = watched.release();
    return true;
  } catch (...) {
    // A child's pipe stays open: its write end's number may be set.
    if (!child_pipe)
      for (const int fd : fds)
        if (fd >= 0) ::close(fd);
    _s_watch.failed = true;
    return false;
  }
}

// Whether the calling thread is the interpreter's main thread, the one that runs the signal
// handlers (after a fork, the thread that forked).
bool _s_on_main_thread() {
  if (_s_watch.main_thread == 0) {
    Object threading(PyImport_ImportModule("threading"));
    Object main(threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr);
    Object ident(main ? PyObject_GetAttrString(main, "ident") : nullptr);
    const unsigned long number = ident ? PyLong_AsUnsignedLong(ident) : 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    _s_watch.main_thread = number;
  }
  return PyThread_get_thread_ident() == _s_watch.main_thread;
}

// An interrupt of the main thread's call (a signal, or the watcher's look at a call that may
// not hear of one): the descriptor is set again where the module's may be gone, the signal
// handlers run, and one that raised ends the call with its error set.
bool _s_signal_raised() {
  try {
    Global_Interpreter_Lock lock;
    // (A call under way as the process forked keeps the parent's token; the child's watch
    // may not have started.)
    if (_s_watch.watched && (_s_kept() || !_s_watch.installed)) {
      _s_claim();
      _s_watch.watched->ticks.store(_s_kept() || !_s_watch.installed, std::memory_order_relaxed);
    }
    return PyErr_CheckSignals() < 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

Interruptible::Interruptible() {
  if (!_s_on_main_thread()) return;
  counted_ = true;
  generation_ = _s_watch.generation;
  if (_s_watch.depth++ != 0 || !_s_watching()) return;
  // A kept descriptor is set by the first call; later calls leave it to the watcher's looks.
  if (!_s_kept()) {
    _s_claim();
  } else if (!_s_watch.claimed) {
    _s_claim();
    _s_watch.claimed = true;
  }
  auto& watched = *_s_watch.watched;
  watched.ticks.store(_s_kept() || !_s_watch.installed, std::memory_order_relaxed);
  watched.calls.store(watched.calls.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  scope_.emplace(watched.token, &_s_signal_raised);
  // A signal that came before the descriptor was set wrote nothing: its handlers run now.
  if (PyErr_CheckSignals() < 0) {
    leave();
    throw Error_Set();
  }
}

Interruptible::~Interruptible() { leave(); }

void Interruptible::leave() noexcept {
  if (!counted_ || generation_ != _s_watch.generation) return;
  counted_ = false;
  if (--_s_watch.depth != 0 || !scope_) return;
  scope_.reset();
  auto& watched = *_s_watch.watched;
  watched.calls.store(watched.calls.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (_s_kept() || !_s_watch.installed) return;
  _s_watch.installed = false;
  // A descriptor that Python code set meanwhile (the call ran some) stays.
  const int found = _s_set_wakeup_fd(-1);
  if (found >= 0 && found != _s_watch.write_fd) _s_set_wakeup_fd(found);
}

// ---- blocking waits -----------------------------------------------------------------------

void check_signals() {
  Global_Interpreter_Lock lock;
  if (PyErr_CheckSignals() < 0 || PyErr_Occurred()) throw Error_Set();
}

// Each wait is one call to the script, whichever of its slices the loss of the connection
// ends (Remote::as_one_call).
JSON::Value future_value(Remote::Future const& future) {
  return Remote::as_one_call(future, [&] {
    Remote::wait_until_ready([&](int ms) { return future.wait_for(ms); }, signal_interval,
                             &check_signals);
    return future.get();
  });
}

Remote::Future::Status future_wait_for(Remote::Future const& future, int milliseconds) {
  return Remote::as_one_call(future, [&] {
    return Remote::wait_for_in_slices([&](int ms) { return future.wait_for(ms); }, milliseconds,
                                      signal_interval, &check_signals);
  });
}

void warn_deprecated(std::string const& old, std::string const& replacement) {
  const std::string text = fmt::format("{} will be removed.\nPlease use {} instead.", old, replacement);
  Global_Interpreter_Lock lock;
  // A failure (the filters made the warning an error) stays pending for the wrapper.
  PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 3);
}

void close_released_file(PyObject* instance, Remote::File& file) {
  if (!file.is_open()) return;
  PyObject* const pending = PyErr_GetRaisedException();
  std::string failure;
  bool failed = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    file.close_as_destroyed();
  } catch (const std::exception& e) {
    failed = true;
    try {
      failure = e.what();
    } catch (...) {
    }
  }
  Py_END_ALLOW_THREADS
  if (failed) {
    PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    PyErr_WriteUnraisable(instance);
  }
  PyErr_SetRaisedException(pending);
}

void close_file_block(Remote::File& file, PyObject* value) {
  std::optional<std::string> failure;
  // The note carries the failure's message alone: a VelkError's heading ("ERROR") would
  // stand in the middle of the note's sentence.
  std::optional<std::string> note_text;
  Py_BEGIN_ALLOW_THREADS
  try {
    file.close();
  } catch (const std::exception& e) {
    try {
      failure = e.what();
      note_text = velk_failure_message(e);
    } catch (...) {
      failure.emplace();
      note_text.emplace();
    }
  }
  Py_END_ALLOW_THREADS
  if (!failure) return;
  if (!value || value == Py_None) throw std::runtime_error(*failure);
  // Closing may fail with the very failure that leaves the block (a write left its stack
  // short): a note would tell it twice, as if it were a second one.
  Python::Object shown(PyObject_Str(value));
  const char* shown_text = shown ? PyUnicode_AsUTF8(shown) : nullptr;
  if (!shown_text) PyErr_Clear();
  if (shown_text && *failure == shown_text) return;
  Python::Object note(PyUnicode_FromFormat("Closing the file failed too: %s", note_text->c_str()));
  Python::Object added(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
  if (!added) PyErr_Clear();  // the block's exception goes on all the same
}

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
