// A fake host application for tests of the remote objects, in process (link the
// LythTestHost library) or as the program `lyth_test_host PORT` (tests/support/
// lyth_test_host.cpp, driven through its standard input with the commands of command()).
//
// It implements every method of every remote interface through the method lists of
// Remote::Mirror. Each call is recorded in a thread-safe journal and answers a scripted
// result, or a default one:
//
//   journal      one Call per method call: the object's name, the method's name and the
//                arguments in declaration order, in their wire JSON form, except that
//                objects appear as their names and callbacks as their slot ids (null for
//                a callback that is no server slot).
//   names        the application is "Lyth"; every other object is "Wire:label", for
//                example "Device:cam" or "Stack:s1" (Wire: the interface's wire name).
//   scripts      keyed "Wire.method" ("Lyth.version", "Device.get"), for every object of
//                that class and every overload of that name:
//                  script(key, json)  the result, read as the method's result type:
//                                     an object result is the label of the object
//                                     ("cam" gives Device:cam) or null (no object); a
//                                     Future result is null (none), {"value": v} (ready
//                                     with v), {"error": text} (failed) or
//                                     {"pending": label} (see resolve);
//                  fail(key, text)    the method throws std::runtime_error(text), or
//                                     std::bad_variant_access when `bad_variant`;
//                  on(key, action)    C++ only: action(call) runs in place of the method
//                                     (on the server's I/O thread) and returns the
//                                     scripted JSON result; it may throw, block or fire.
//   defaults     an unscripted method returns the value-initialised result (0, "", null,
//                empty list, an empty property tree), except the application's version(),
//                which answers default_version, a number as a real host's version is
//                (clients read it as one); connect_* and disconnect_* answer whether they
//                added or removed the callback; an object result is the host
//                object of that class under the label "the first argument when it is a
//                string, else the method name followed by the JSON text of the arguments
//                when there are any" (device("cam") gives Device:cam, active_stack() gives
//                Stack:active_stack, configuration(2) gives Configuration:configuration[2]),
//                made on first use and kept by the host; a Future result is a ready future
//                holding null; a Promise result a new promise; an address result (attach,
//                slot, document) the address of a block the host object keeps for that
//                method and those arguments.
//   objects      made on first use and held by the host until release(name); alive(name)
//                tells whether anything (a server's object table) still holds one.
//   signals      every connect_X / disconnect_X (and the plain connect / disconnect of
//                the application, signal "connect") adds or removes its callback under
//                the signal X ("measurement_cb", "query_cb", "hook_cb", "trevix",
//                "signal0", "notification_cb", "begin", ...); a test fires them from its
//                own thread with slots<Sig>(signal) or fire(signal, args).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/json.hpp"
#include "remote_objects/interfaces/mirror.hpp"

namespace test_host {

// What the application's version() answers while "Lyth.version" is not scripted.
inline constexpr char default_version[] = "16.3";

// The commands of Host::command, each with what it takes, as its usage shows it.
inline constexpr std::string_view command_usages[] = {
    "script KEY JSON", "fail KEY TEXT", "unscript KEY", "journal", "clear", "connected SIGNAL",
    "fire SIGNAL [JSON-LIST]", "resolve LABEL JSON", "reject LABEL TEXT", "alive NAME",
    "release NAME", "reset"};

struct Call {
  std::string object;  // "Lyth", "Device:cam", ...
  std::string method;  // "version"
  JSON::Array args;
};

struct Connected {
  std::string object;                             // whose connect method took it
  std::shared_ptr<Velk::Abstract_Function> slot;  // the callback as the host got it
  JSON::Array args;                               // the connect call's other arguments
};

struct State;

class Host {
 public:
  using Action = std::function<JSON::Value(Call const&)>;

  Host();
  // Drops the host's objects and callbacks; objects still held elsewhere keep working.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The object to publish (object id 0, "Lyth").
  std::shared_ptr<Remote::Application> application() const { return application_; }

  // ---- scripts, keyed "Wire.method" -------------------------------------------------------
  void script(std::string const& key, JSON::Value result);
  void fail(std::string const& key, std::string text, bool bad_variant = false);
  void on(std::string const& key, Action action);
  void unscript(std::string const& key);

  // ---- journal ----------------------------------------------------------------------------
  std::vector<Call> journal() const;
  // The calls of "Wire.method" (every object of that class), in order.
  std::vector<Call> calls(std::string const& key) const;
  // Waits (at most `ms`) until `count` calls of `key` are in the journal.
  bool wait_for(std::string const& key, std::size_t count, int ms = 5000) const;
  void clear_journal();
  // Off: nothing is recorded and arguments are not converted (benchmarks).
  void set_recording(bool on);

  // ---- objects ----------------------------------------------------------------------------
  // The host object of X under `label`, made on first use.
  template <class X>
  std::shared_ptr<X> object(std::string const& label) {
    return std::static_pointer_cast<X>(object_of(Remote::Mirror<X>::wire_name_, label));
  }
  // Whether the object `name` ("Device:cam") still lives.
  bool alive(std::string const& name) const;
  // The host lets go of `name`; whoever else holds it keeps it.
  void release(std::string const& name);

  // ---- pending futures ({"pending": label} results) --------------------------------------
  void resolve(std::string const& label, JSON::Value value);
  void reject(std::string const& label, std::string const& text);

  // ---- callbacks --------------------------------------------------------------------------
  std::vector<Connected> connected(std::string const& signal) const;
  // The callbacks of `signal` that have signature Sig.
  template <class Sig>
  std::vector<Velk::Shared_Slot<Sig>> slots(std::string const& signal) const {
    std::vector<Velk::Shared_Slot<Sig>> found;
    for (auto const& c : connected(signal))
      if (auto slot = std::dynamic_pointer_cast<Velk::Function<Sig>>(c.slot)) found.push_back(slot);
    return found;
  }
  // Calls every callback of `signal` with `args` (read as its signature's arguments) on the
  // calling thread. One outcome per callback, in connection order: {"result": value} (null
  // for callbacks without result; a future's value once ready, waiting at most 5 s),
  // {"error": text}, or {"expired": true} (Velk::CallableExpired: the callback has gone for
  // good, its client or connection with it, and the host drops it as it finds it so; the
  // next fire no longer calls it).
  JSON::Array fire(std::string const& signal, JSON::Array const& args);

  // ---- control ----------------------------------------------------------------------------
  // One command line; the answer is {"result": value} or {"error": text}:
  //   script KEY JSON | fail KEY TEXT | unscript KEY      scripts
  //   journal | clear                                      [{"object","method","args"}...]
  //   connected SIGNAL                                     [{"object","slot","args"}...]
  //   fire SIGNAL [JSON-LIST]                              outcomes as fire()
  //   resolve LABEL JSON | reject LABEL TEXT               pending futures
  //   alive NAME | release NAME | reset
  // Names it does not know are refused with what it knows: a command that is none of
  // these, a KEY that no method of the host's classes has, a SIGNAL that no connect method
  // takes, a LABEL that no script and no call named in {"pending": LABEL}; a command
  // without its first argument (or the JSON of script and resolve) with its usage
  // ("usage: script KEY JSON"); JSON that does not read, or text after it, with the reader's
  // error or that text, and the usage. The blanks around a line are not part of it
  // (trimmed()), and a line of nothing but blanks asks nothing and is answered
  // {"result": null}, so that every line gets its answer. Refusals quote what the line
  // said with its control bytes and bytes that are no UTF-8 as escapes (\xFF), so that
  // the answer is valid JSON in UTF-8 whatever the line held.
  JSON::Value command(std::string_view line);
  // Forgets scripts, journal, callbacks, objects and pending futures (not the application).
  void reset();

 private:
  void check_pending(std::string const& label) const;
  // Drops every connection of `slot` to `signal`.
  void drop(std::string const& signal, std::shared_ptr<Velk::Abstract_Function> const& slot);
  std::shared_ptr<void> object_of(std::string const& wire, std::string const& label);

  std::shared_ptr<State> state_;
  std::shared_ptr<Remote::Application> application_;
};

// `line` without the blanks around it (spaces, tabs, and the carriage return of a line
// that ended in CR LF), as command() reads it.
std::string_view trimmed(std::string_view line);

// What a refusal quotes of a command line, with its control bytes and bytes that are no
// UTF-8 as escapes (\xFF): the answer stays one line of JSON in UTF-8.
std::string shown(std::string_view text);

// Appends `item` to the list `text`, after `separator` unless the list is empty. (Written
// out rather than as `(text.empty() ? "" : separator) + item`, whose concatenation g++ 12
// warns of with -Wrestrict in optimised builds.)
inline void append_listed(std::string& text, std::string_view separator, std::string_view item) {
  if (!text.empty()) text += separator;
  text += item;
}

// The JSON form of a call, as the control channel gives it.
JSON::Value to_json(Call const& call);

}  // namespace test_host
