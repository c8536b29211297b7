/*
 * Stands in for a host program in tests: fake objects answer calls from scripts or defaults, and
 * what they were asked is kept for checking. A fake's methods are std::function members that lead
 * into one handler, which journals the call, keeps or removes a callback, and then turns the
 * script's JSON into the method's return type. The scripts, journal, objects, callbacks and
 * unsettled futures live in one mutex-guarded State that the Host shares with its fakes. Calls go
 * the other way when fire() runs the kept callbacks with JSON arguments and collects their
 * outcomes. A test drives all this through Host's methods or as text lines through command(),
 * which answers in JSON.
 */
#include "support/test_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "VelkIo/core/escape.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "remote_objects/server/server.hpp"
#include "remote_transport/future.hpp"
#include "remote_transport/promise.hpp"

namespace test_host {

namespace {

using Remote::Mirror;
namespace wire = Remote::wire;

// The answer set for one key. An action uses `run` and leaves `value` null; the other kinds leave
// `run` empty.
struct Script {
  enum Kind { result, failure, bad_variant, action } kind = result;
  JSON::Value value;  // the result, or the failure's text
  Host::Action run;
};

// A future result that the host fulfils later (resolve, reject).
struct Pending {
  std::promise<JSON::Value> promise;
  // Initialised from `promise`, so it must stay declared after it. Being shared, it can be handed
  // to several calls that name the same label.
  std::shared_future<JSON::Value> future = promise.get_future().share();
  // Read and set under the State's mutex, so that a second resolve or reject is refused with the
  // label in its text before it touches the promise.
  bool settled = false;
};

using Remote::Shared_Pointer;

// The inner test names Element only for shared pointers, hence the nested if constexpr instead of
// one && condition.
template <class T>
constexpr bool is_callback() {
  if constexpr (Shared_Pointer<T>::value)
    return std::is_base_of_v<Velk::Abstract_Function, typename Shared_Pointer<T>::Element>;
  else
    return false;
}

// "Device" of "Device:cam", "Lyth" of "Lyth".
std::string_view wire_of(std::string_view name) { return name.substr(0, name.find(':')); }

// Drops the object's label: a call of `m` on "Device:cam" has the key "Device.m". Scripts, calls()
// and wait_for() therefore speak of a class's method, not of one object's.
std::string key_of(Call const& call) {
  return std::string(wire_of(call.object)) + "." + call.method;
}

// The first word of `text` and what follows it (one space dropped).
std::pair<std::string, std::string_view> split(std::string_view text) {
  // With "script K 1" this gives "script" and "K 1", and splitting the rest again gives "K" and
  // "1". The second part is a view into `text` and lives no longer than it. A second space in a
  // row is kept, so the next split would yield an empty first word.
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, space)), text.substr(space + 1)};
}

bool blank(std::string_view text) { return trimmed(text).empty(); }

}  // namespace

// Fakes hold this by shared_ptr, so it outlives the Host while a client still holds an object. The
// mutex is not recursive: a member that locks it must not be called with it held, and callbacks
// and actions run without it.
struct State {
  struct Entry {
    // The host's own hold on the object, given up by release().
    std::shared_ptr<void> held;
    // Stays after release(), so that alive() can tell whether somebody else still holds the
    // object, and object_of() can find that same object again.
    std::weak_ptr<void> watched;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Atomic because handle() reads it without the lock.
  std::atomic<bool> recording{true};
  std::vector<Call> journal;
  std::map<std::string, Script, std::less<>> scripts;
  std::map<std::string, Entry, std::less<>> objects;
  // Keyed by the signal's name as track() cuts it from the method's name, over all objects;
  // Connected tells which object a callback belongs to.
  std::map<std::string, std::vector<Connected>, std::less<>> signals;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending;

  // Returns a copy, so that the caller can move the value out or run the action after the lock is
  // gone, even if another thread replaces the script meanwhile.
  std::optional<Script> script_of(std::string const& key) const {
    std::lock_guard lock(mutex);
    const auto it = scripts.find(key);
    if (it == scripts.end()) return std::nullopt;
    return it->second;
  }
  void record(Call call) {
    {
      std::lock_guard lock(mutex);
      journal.push_back(std::move(call));
    }
    changed.notify_all();
  }
  // Makes the entry when the label is new, so the call that returns the future and the resolve
  // that settles it may come in either order. The shared_ptr keeps the entry usable if reset()
  // empties the map meanwhile.
  std::shared_ptr<Pending> pending_of(std::string const& label) {
    std::lock_guard lock(mutex);
    auto& entry = pending[label];
    if (!entry) entry = std::make_shared<Pending>();
    return entry;
  }
};

namespace {

// Declared ahead because the two need each other: a fake's method may return another object, and
// making an object instantiates the fakes.
std::shared_ptr<void> object_of(std::shared_ptr<State> const& state, std::string const& wire,
                                std::string const& label);

// The results of unscripted methods that are not value-initialised.
std::optional<JSON::Value> default_result(std::string_view key) {
  if (key == "Lyth.version") return JSON::Value(default_version);
  return std::nullopt;
}

// What every fake object has besides its interface: its name and the host's state.
class Named {
 public:
  Named(std::shared_ptr<State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  virtual ~Named() = default;
  std::string const& journal_name() const { return name_; }

 protected:
  std::shared_ptr<State> state_;
  const std::string name_;
};

// The journal's form of an argument.
template <class P>
JSON::Value journal_form(P const& argument) {
  using D = std::remove_cvref_t<P>;
  if constexpr (is_callback<D>()) {
    // A callback is journaled as its slot id when it is a server slot; another kind, or a null
    // one, is journaled as null.
    auto* slot = dynamic_cast<Remote::Server::Abstract_Slot const*>(argument.get());
    return slot ? wire::write_id(slot->slot_id) : JSON::Value();
  } else if constexpr (Shared_Pointer<D>::value) {
    // Casts across from the interface to the fake's other base, since the interface knows nothing
    // of names. A null pointer or an object not made here gives null.
    auto* named = dynamic_cast<Named const*>(argument.get());
    return named ? JSON::Value(named->journal_name()) : JSON::Value();
  } else {
    return wire::write(argument);
  }
}

// Without a script the future is ready and holds null; a script of null gives a null pointer
// instead of a future. Otherwise the script is an object with one member: {"value": 5} is ready
// with 5, {"error": "x"} fails with that text, and {"pending": "a"} waits until "a" is resolved or
// rejected.
std::shared_ptr<Remote::Future> future_of(std::shared_ptr<State> const& state,
                                          std::optional<JSON::Value> const& scripted) {
  if (!scripted) return Remote::make_ready_future(JSON::Value());
  if (std::holds_alternative<std::monostate>(*scripted)) return nullptr;
  const auto& map = std::get<JSON::Object>(*scripted);
  // Checked before begin() is dereferenced, which an empty object would not allow.
  if (map.size() != 1) throw std::invalid_argument("A future's script has one member.");
  const auto& [key, value] = *map.begin();
  if (key == "value") return Remote::make_ready_future(value);
  if (key == "error") return Remote::make_exceptional_future(std::get<std::string>(value));
  if (key == "pending")
    return std::make_shared<Remote::Future_Proxy<JSON::Value>>(
        state->pending_of(std::get<std::string>(value))->future);
  throw std::invalid_argument("A future's script is value, error or pending.");
}

template <class X>
class Fake final : public Mirror<X>, public Named {
 public:
  Fake(std::shared_ptr<State> state, std::string name) : Named(std::move(state), std::move(name)) {
    // Has the interface show each of its methods to the Binder, which puts a lambda into the
    // matching std::function member.
    Mirror<X>::accept_(Binder{this});
  }

 private:
  struct Binder {
    // A plain pointer is enough: the lambdas that copy it are stored in this same fake and go with
    // it.
    Fake* fake;
    template <class R, class... P>
    void visit(char const* method, std::function<R(P...)> Mirror<X>::*member) {
      (fake->*member) = [fake = fake, method](P... args) -> R {
        // P is spelled out because deduction would turn reference parameters into values.
        return fake->template handle<R, P...>(method, std::forward<P>(args)...);
      };
    }
  };

  // The order matters to tests: the call is journaled and its callback kept or removed before the
  // script is looked at. So a call scripted to fail still appears in the journal and still changes
  // the connections.
  template <class R, class... P>
  R handle(char const* method, P... args) {
    const std::string key = std::string(Mirror<X>::wire_name_) + "." + method;
    auto script = state_->script_of(key);
    std::optional<JSON::Array> arguments;
    // Converts the arguments at most once, on first need: for the journal, for an action, or for a
    // label or block key. With recording off, many calls skip the work.
    const auto arguments_json = [&]() -> JSON::Array const& {
      if (!arguments) {
        arguments.emplace();
        (arguments->push_back(journal_form(args)), ...);
      }
      return *arguments;
    };
    const bool recording = state_->recording;
    const bool acting = script && script->kind == Script::action;
    // An action is given the arguments even when nothing is recorded.
    Call call{name_, method, recording || acting ? arguments_json() : JSON::Array()};
    if (recording) state_->record(call);
    // Empty for a method without a callback parameter; otherwise the answer that a bool method
    // gives when no script says otherwise.
    const std::optional<bool> changed = track(method, args...);

    std::optional<JSON::Value> scripted;
    if (!script)
      scripted = default_result(key);
    else
      switch (script->kind) {
        case Script::result:
          // Moving is fine here: `script` is this call's own copy, and the stored one answers the
          // next call.
          scripted = std::move(script->value);
          break;
        case Script::failure:
          throw std::runtime_error(std::get<std::string>(script->value));
        case Script::bad_variant:
          throw std::bad_variant_access();
        case Script::action:
          // Runs on the caller's thread with no lock held, so an action may itself use the Host.
          scripted = script->run(call);
          break;
      }

    // A scripted result has no use here, but a failure has already been thrown and an action
    // already run.
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (Shared_Pointer<R>::value) {
      using Y = typename Shared_Pointer<R>::Element;
      // Futures and promises are shared pointers too, so they must be picked out before the branch
      // that looks up a host object by label.
      if constexpr (std::is_same_v<Y, Remote::Future>) {
        return future_of(state_, scripted);
      } else if constexpr (std::is_same_v<Y, Remote::Promise>) {
        // A script of null gives a null pointer; with another value or none, the method returns a
        // new promise.
        if (scripted && std::holds_alternative<std::monostate>(*scripted)) return nullptr;
        return std::shared_ptr<Remote::Promise>(Remote::create_promise());
      } else {
        std::string label;
        if (scripted) {
          if (std::holds_alternative<std::monostate>(*scripted)) return nullptr;
          // The script names the object by label: "cam" for a method that returns a Device gives
          // "Device:cam", the same object that other calls with this label get.
          label = std::get<std::string>(*scripted);
        } else {
          label = default_label(method, arguments_json, args...);
        }
        // The cast back from void is valid because the wire name looked up is Y's own, and make()
        // stored the pointer as exactly that interface.
        return std::static_pointer_cast<Y>(object_of(state_, Mirror<Y>::wire_name_, label));
      }
    } else if constexpr (std::is_pointer_v<R>) {
      // Scripted, the pointer is the given number itself, an address that need not point to
      // anything here. Unscripted, it leads to a real block, the same one for equal arguments.
      if (scripted) return reinterpret_cast<R>(static_cast<std::uintptr_t>(wire::read_id(*scripted)));
      return reinterpret_cast<R>(block(method + JSON::dump(JSON::Value(arguments_json()))));
    } else {
      if (scripted) return wire::take<R>(std::move(*scripted));
      // Unscripted, a connect answers true, and a disconnect tells whether it removed anything.
      // Other bool methods fall through to false.
      if constexpr (std::is_same_v<R, bool>)
        if (changed) return *changed;
      return R{};
    }
  }

  // A leading string names the object, so a call with ("cam", 3) gets the label "cam" whatever
  // follows. With another first argument the label is the method and all arguments, so equal calls
  // get the same object and different ones different objects.
  template <class F, class First, class... Rest>
  static std::string default_label(char const* method, F const& arguments_json, First const& first,
                                   Rest const&...) {
    if constexpr (std::is_same_v<std::remove_cvref_t<First>, std::string>)
      return first;
    else
      return method + JSON::dump(JSON::Value(arguments_json()));
  }
  template <class F>
  static std::string default_label(char const* method, F const&) {
    return method;
  }

  // connect_X and disconnect_X with a callback: the host keeps the callback under X.
  template <class... P>
  std::optional<bool> track(std::string_view method, P const&... args) {
    // Settled at compile time, so methods that take no callback pay nothing here and cannot touch
    // the signals.
    if constexpr (!(is_callback<std::remove_cvref_t<P>>() || ...)) {
      return std::nullopt;
    } else {
      const bool connecting = method.starts_with("connect");
      // 7 and 10 are the lengths of "connect" and "disconnect", so "disconnect_x" becomes "_x" and
      // then "x". A plain "connect" or "disconnect" leaves nothing and is kept under "connect". A
      // method that takes a callback must begin with one of the two words. Vocabulary's Learner
      // cuts names the same way and must be changed along with this.
      method.remove_prefix(connecting ? 7 : 10);
      if (method.starts_with("_")) method.remove_prefix(1);
      const std::string signal = method.empty() ? "connect" : std::string(method);
      std::shared_ptr<Velk::Abstract_Function> slot;
      JSON::Array others;
      (
          [&](auto const& argument) {
            if constexpr (is_callback<std::remove_cvref_t<decltype(argument)>>())
              slot = argument;
            else
              others.push_back(journal_form(argument));
          }(args),
          ...);
      std::vector<Connected> released;  // after the lock
      std::lock_guard lock(state_->mutex);
      auto& list = state_->signals[signal];
      if (connecting) {
        // A callback connected twice is kept twice, and a fire then calls it twice.
        list.push_back({name_, std::move(slot), std::move(others)});
        return true;
      }
      for (auto it = list.begin(); it != list.end();) {
        // Matches by object and by the identity of the callback; the other arguments are not
        // compared. One disconnect thus removes every connection of that callback on this object,
        // but leaves those on other objects.
        if (it->object == name_ && it->slot.get() == slot.get()) {
          released.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      return !released.empty();
    }
  }

  // A block of this object that stands for a host-process address.
  void* block(std::string const& key) {
    // A lock of this fake's own, separate from the State's, since the blocks belong to one object.
    std::lock_guard lock(blocks_mutex_);
    auto& block = blocks_[key];
    // Aligned for any ordinary type and zeroed by make_unique. The map owns the array, so its
    // address stays the same as long as the fake lives.
    if (!block) block = std::make_unique<std::max_align_t[]>(4);
    return block.get();
  }

  std::mutex blocks_mutex_;
  std::map<std::string, std::unique_ptr<std::max_align_t[]>> blocks_;
};

template <class X>
std::shared_ptr<void> make(std::shared_ptr<State> const& state, std::string name) {
  // Converted to X before it becomes void: the X part may lie at another address than the whole
  // Fake, and callers cast the void pointer straight back to X.
  return std::shared_ptr<X>(std::make_shared<Fake<X>>(state, std::move(name)));
}

// The interfaces of the host's objects, each given to M.
#define LYTH_TEST_HOST_CLASSES(M) \
  M(Application)                  \
  M(Device)                       \
  M(Measurement)                  \
  M(Configuration)                \
  M(Stack)                        \
  M(Value)                        \
  M(PhotonStream)                 \
  M(Object)                       \
  M(MeasurementGuiLock)

// Compares `wire` with each listed interface in turn. `name` is moved from only in the branch that
// matches and returns, so the later comparisons never see it emptied.
std::shared_ptr<void> make(std::shared_ptr<State> const& state, std::string const& wire,
                           std::string name) {
#define LYTH_TEST_HOST_MAKE(X) \
  if (wire == Mirror<Remote::X>::wire_name_) return make<Remote::X>(state, std::move(name));
  LYTH_TEST_HOST_CLASSES(LYTH_TEST_HOST_MAKE)
#undef LYTH_TEST_HOST_MAKE
  throw std::invalid_argument("The test host makes no objects of class " + wire + ".");
}

// What the host's objects answer: the method names of each wire class, and the signals
// that their connect_X methods take callbacks for. The control input names them when it
// refuses a name it does not know.
struct Vocabulary {
  std::map<std::string, std::set<std::string>, std::less<>> methods;
  std::set<std::string, std::less<>> signals;

  // Visits the interface's methods as a fake's Binder does, but needs no object: it reads the name
  // and the parameter types and ignores the member pointer.
  template <class X>
  struct Learner {
    Vocabulary* vocabulary;
    template <class R, class... P>
    void visit(char const* method, std::function<R(P...)> Mirror<X>::*) {
      vocabulary->methods[Mirror<X>::wire_name_].insert(method);
      std::string_view name(method);
      // Disconnecting methods do not start with "connect" and are passed over; they use the same
      // signal names.
      if (!(is_callback<std::remove_cvref_t<P>>() || ...) || !name.starts_with("connect")) return;
      name.remove_prefix(7);
      if (name.starts_with("_")) name.remove_prefix(1);
      vocabulary->signals.insert(name.empty() ? "connect" : std::string(name));
    }
  };

  static Vocabulary const& get() {
    // Built on first use and unchanged afterwards, so threads may read it without a lock.
    static const Vocabulary vocabulary = [] {
      Vocabulary v;
#define LYTH_TEST_HOST_LEARN(X) Mirror<Remote::X>::accept_(Learner<Remote::X>{&v});
      LYTH_TEST_HOST_CLASSES(LYTH_TEST_HOST_LEARN)
#undef LYTH_TEST_HOST_LEARN
      return v;
    }();
    return vocabulary;
  }
};

// The names, as refusals list them; a label may come from a script and hold any bytes.
template <class Names>
std::string listed(Names const& names) {
  std::string text;
  for (auto const& name : names) append_listed(text, ", ", shown(name));
  return text.empty() ? "none" : text;
}

// The refusal of a command's argument: why, and the command's usage.
std::invalid_argument refusal(std::string const& why, std::string_view usage) {
  return std::invalid_argument(why + "; usage: " + std::string(usage));
}

// The whole of `text` as JSON, else a refusal with `usage`, which calls the argument
// `name`: JSON that does not read, that ends before its value does, or that has more
// than blanks after its value (which a plain parse would drop without a word).
JSON::Value whole_json(std::string_view text, std::string const& name, std::string_view usage) {
  JSON::Reader reader;
  // Read as a stream because the stream then still holds what follows the value.
  std::istringstream in{std::string(text)};
  std::optional<JSON::Value> value;
  try {
    value = reader.read(in);  // the end of the line ends a number, as a blank would
  } catch (std::exception const& e) {
    throw refusal(name + " that does not read: " + shown(trimmed(text)) + " (" + e.what() + ")", usage);
  }
  if (!value)
    throw refusal(name + " that does not read: " + shown(trimmed(text)) + " (it ends before its value does)",
                  usage);
  // Its length also tells where the value ended: with 2 of 4 characters left over, the refusal
  // shows the first 2 as the JSON and the rest as the text after it.
  const std::string after{std::istreambuf_iterator<char>(in), {}};
  if (!blank(after))
    throw refusal("Text after the " + name + " " + shown(trimmed(text.substr(0, text.size() - after.size()))) +
                      ": " + shown(trimmed(after)),
                  usage);
  return std::move(*value);
}

// `key` ("Wire.method") names a method of the host's objects, else std::invalid_argument
// with the classes, or the class's methods.
void check_key(std::string_view key) {
  auto const& methods = Vocabulary::get().methods;
  const auto dot = key.find('.');
  const auto wire = methods.find(key.substr(0, dot));
  // Without a dot, substr takes the whole key, so a bare class name is found in the map and must
  // still be refused for its missing method.
  if (dot == std::string_view::npos || wire == methods.end()) {
    std::vector<std::string_view> classes;
    for (auto const& [name, _] : methods) classes.push_back(name);
    throw std::invalid_argument("No class of the test host in \"" + shown(key) +
                                "\" (KEY is Wire.method); the classes: " + listed(classes) + ".");
  }
  if (!wire->second.contains(std::string(key.substr(dot + 1))))
    throw std::invalid_argument(wire->first + " has no method " + shown(key.substr(dot + 1)) +
                                "; its methods: " + listed(wire->second) + ".");
}

void check_signal(std::string_view signal) {
  auto const& signals = Vocabulary::get().signals;
  if (!signals.contains(signal))
    throw std::invalid_argument("No signal " + shown(signal) + "; the signals: " + listed(signals) + ".");
}

std::shared_ptr<void> object_of(std::shared_ptr<State> const& state, std::string const& wire,
                                std::string const& label) {
  // This full name, such as "Device:cam", is what the journal shows and what alive() and release()
  // expect.
  const std::string name = wire + ":" + label;
  // Held while the object is made, so that two threads asking for one name get one object. The
  // constructor of a fake must therefore not take this lock.
  std::lock_guard lock(state->mutex);
  auto& entry = state->objects[name];
  // After a release() the object may live on in a client's hands; it is then taken back, so that
  // one name does not stand for two live objects.
  if (!entry.held) entry.held = entry.watched.lock();
  if (!entry.held) {
    entry.held = make(state, wire, name);
    entry.watched = entry.held;
  }
  return entry.held;
}

// ---- firing callbacks -------------------------------------------------------------------

template <class Sig>
struct Fire;

// Calls a callback of one signature with arguments read from JSON. An attempt tells by its return
// value whether the signature fits, so outcome_of() can try them one after another.
template <class R, class... A>
struct Fire<R(A...)> {
  // Whether `slot` has this signature; then `outcome` is set.
  static bool attempt(std::shared_ptr<Velk::Abstract_Function> const& slot,
                      JSON::Value const& args, JSON::Value& outcome) {
    auto typed = std::dynamic_pointer_cast<Velk::Function<R(A...)>>(slot);
    if (!typed) return false;
    JSON::Object result;
    try {
      // Inside the try, so that arguments that do not read become an "error" outcome and do not
      // stop the remaining callbacks.
      const auto elements = wire::elements<sizeof...(A)>(args);
      result.emplace("result", call(*typed, elements, std::index_sequence_for<A...>()));
    } catch (Velk::CallableExpired const&) {
      // An outcome of its own, apart from "error", because fire() drops the callback on it.
      result.emplace("expired", true);
    } catch (std::exception const& e) {
      result.emplace("error", std::string(e.what()));
    }
    outcome = JSON::Value(std::move(result));
    return true;
  }

  template <class E, std::size_t... I>
  static JSON::Value call(Velk::Function<R(A...)> const& slot, E const& elements,
                          std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R> || std::is_same_v<R, Velk::Ignore_Result>) {
      slot(wire::read<std::remove_cvref_t<A>>(*elements[I])...);
      return JSON::Value();
    } else if constexpr (std::is_same_v<R, std::shared_ptr<Remote::Future>>) {
      const auto future = slot(wire::read<std::remove_cvref_t<A>>(*elements[I])...);
      if (!future) return JSON::Value();
      // Bounds the wait, so that a reply that does not come turns into an "error" outcome. The
      // firing thread is blocked until then. If the future failed, get() throws and ends up as an
      // "error" too.
      if (future->wait_for(5000) != Remote::Future::Status::Ready)
        throw std::runtime_error("The future is not ready.");
      return future->get();
    } else {
      return wire::write(slot(wire::read<std::remove_cvref_t<A>>(*elements[I])...));
    }
  }
};

// Tries the server's signatures in their listed order and takes the first that fits. What it
// returns is a JSON object in each case, which fire() relies on.
JSON::Value outcome_of(std::shared_ptr<Velk::Abstract_Function> const& slot, JSON::Value const& args) {
  JSON::Value outcome;
#define LYTH_TEST_HOST_FIRE(R, ARGS) \
  if (Fire<R ARGS>::attempt(slot, args, outcome)) return outcome;
  LYTH_SERVER_SIGNATURES(LYTH_TEST_HOST_FIRE)
#undef LYTH_TEST_HOST_FIRE
  return JSON::Value(JSON::Object{{"error", "A callback of no known signature."}});
}

JSON::Value answer(JSON::Value result) { return JSON::Value(JSON::Object{{"result", std::move(result)}}); }

}  // namespace

// ---- Host -------------------------------------------------------------------------------

Host::Host()
    : state_(std::make_shared<State>()),
      application_(std::static_pointer_cast<Remote::Application>(make(state_, "Lyth", "Lyth"))) {}

// The State holds the fakes and each fake holds the State. Emptying the maps breaks that circle,
// which would otherwise keep both alive for good.
Host::~Host() { reset(); }

// Replaces an earlier script of the key and counts from the next call on. The key is not checked
// here, only in command(): one that names no method is stored and has no effect.
void Host::script(std::string const& key, JSON::Value result) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[key] = Script{Script::result, std::move(result), {}};
}

void Host::fail(std::string const& key, std::string text, bool bad_variant) {
  std::lock_guard lock(state_->mutex);
  // For a bad variant the text is stored but not used, since that exception carries none of its
  // own choosing.
  state_->scripts[key] =
      Script{bad_variant ? Script::bad_variant : Script::failure, JSON::Value(std::move(text)), {}};
}

void Host::on(std::string const& key, Action action) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[key] = Script{Script::action, JSON::Value(), std::move(action)};
}

// The method goes back to its default answer; a key without a script is no error.
void Host::unscript(std::string const& key) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.erase(key);
}

std::vector<Call> Host::journal() const {
  std::lock_guard lock(state_->mutex);
  return state_->journal;
}

std::vector<Call> Host::calls(std::string const& key) const {
  std::vector<Call> found;
  std::lock_guard lock(state_->mutex);
  for (auto const& call : state_->journal)
    if (key_of(call) == key) found.push_back(call);
  return found;
}

// Counts the whole journal at each wake-up, so calls made before the wait count too, and a count
// of 0 is met at once. False means that the time ran out. Calls made while recording is off are
// not seen.
bool Host::wait_for(std::string const& key, std::size_t count, int ms) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    std::size_t n = 0;
    for (auto const& call : state_->journal) n += key_of(call) == key;
    return n >= count;
  });
}

void Host::clear_journal() {
  std::lock_guard lock(state_->mutex);
  state_->journal.clear();
}

// Switches the journal alone: scripts still answer and callbacks are still kept.
void Host::set_recording(bool on) { state_->recording = on; }

std::shared_ptr<void> Host::object_of(std::string const& wire, std::string const& label) {
  // Qualified, because the member of the same name hides the free function.
  return test_host::object_of(state_, wire, label);
}

// Takes the full name, such as "Device:cam". Stays true after release() while a client holds the
// object; a name that was not asked for is false.
bool Host::alive(std::string const& name) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->objects.find(name);
  return it != state_->objects.end() && !it->second.watched.expired();
}

void Host::release(std::string const& name) {
  std::shared_ptr<void> released;  // after the lock
  std::lock_guard lock(state_->mutex);
  const auto it = state_->objects.find(name);
  // The entry itself stays, with its weak pointer, so that alive() can report when the last holder
  // has let go.
  if (it != state_->objects.end()) released = std::move(it->second.held);
}

void Host::resolve(std::string const& label, JSON::Value value) {
  // Fetched before the lock below, because pending_of() takes the same mutex itself.
  auto pending = state_->pending_of(label);
  std::lock_guard lock(state_->mutex);
  if (pending->settled) throw std::logic_error("The future " + shown(label) + " is settled already.");
  // Set together with the promise under one lock, so of two threads that settle the same label one
  // succeeds and the other gets the logic_error.
  pending->settled = true;
  pending->promise.set_value(std::move(value));
}

void Host::reject(std::string const& label, std::string const& text) {
  auto pending = state_->pending_of(label);
  std::lock_guard lock(state_->mutex);
  if (pending->settled) throw std::logic_error("The future " + shown(label) + " is settled already.");
  pending->settled = true;
  // Whoever waits on the future gets a std::runtime_error with this text.
  pending->promise.set_exception(std::make_exception_ptr(std::runtime_error(text)));
}

std::vector<Connected> Host::connected(std::string const& signal) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->signals.find(signal);
  return it == state_->signals.end() ? std::vector<Connected>() : it->second;
}

// Works on a copy of the list and calls without the lock, so a callback may connect, disconnect or
// use the Host. One connected meanwhile is not called this time, and one disconnected meanwhile
// still is. The outcomes stand in the order of connection.
JSON::Array Host::fire(std::string const& signal, JSON::Array const& args) {
  const JSON::Value list(args);
  JSON::Array outcomes;
  for (auto const& c : connected(signal)) {
    auto outcome = outcome_of(c.slot, list);
    if (std::get<JSON::Object>(outcome).contains("expired")) drop(signal, c.slot);
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

void Host::drop(std::string const& signal, std::shared_ptr<Velk::Abstract_Function> const& slot) {
  std::vector<Connected> dropped;  // after the lock: a callback may run code of its own as it goes
  std::lock_guard lock(state_->mutex);
  const auto it = state_->signals.find(signal);
  if (it == state_->signals.end()) return;
  // Every connection of that callback: a client may have connected it more than once, and
  // another fire may have dropped it meanwhile.
  std::erase_if(it->second, [&](Connected const& c) {
    if (c.slot != slot) return false;
    // Copied, since the predicate sees the element as const; the copy keeps the callback alive
    // past the erase, until the lock is released.
    dropped.push_back(c);
    return true;
  });
}

// The recording switch and the application object stay as they are. An object that a client still
// holds lives on, but its name is forgotten, so asking for it again makes a new one. Futures still
// unsettled end with a broken promise for those who wait.
void Host::reset() {
  // Released after the lock: a callback or object may run code of its own as it goes.
  std::map<std::string, State::Entry, std::less<>> objects;
  std::map<std::string, std::vector<Connected>, std::less<>> signals;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending;
  std::map<std::string, Script, std::less<>> scripts;
  // Declared after the maps above, so it is unlocked before they are destroyed.
  std::lock_guard lock(state_->mutex);
  objects.swap(state_->objects);
  signals.swap(state_->signals);
  pending.swap(state_->pending);
  scripts.swap(state_->scripts);
  state_->journal.clear();
}

// A label is known once a call has returned its future, or as soon as a script names it, which
// lets a resolve come before the call. Labels that an action's result will name are known only
// after that call. A settled label still passes, and resolve() or reject() then refuses it.
void Host::check_pending(std::string const& label) const {
  std::set<std::string> labels;
  {
    std::lock_guard lock(state_->mutex);
    for (auto const& [name, _] : state_->pending) labels.insert(name);
    for (auto const& [key, script] : state_->scripts) {
      auto const* map = std::get_if<JSON::Object>(&script.value);
      if (script.kind != Script::result || !map || map->size() != 1) continue;
      auto const* pending = std::get_if<std::string>(&map->begin()->second);
      if (map->begin()->first == "pending" && pending) labels.insert(*pending);
    }
  }
  if (!labels.contains(label))
    throw std::invalid_argument("No future is scripted {\"pending\": \"" + shown(label) +
                                "\"}; the pending labels: " + listed(labels) + ".");
}

// Reports failures as {"error": text} instead of throwing, so a bad line does not end the session
// that sends it; success is {"result": value}.
JSON::Value Host::command(std::string_view line) {
  try {
    // An empty line asks nothing; its answer keeps one answer for every line.
    line = trimmed(line);
    if (line.empty()) return answer(JSON::Value());
    const auto [word, rest] = split(line);
    // Named anew for the lambda: clang 14 captures no structured binding.
    const auto usage = std::find_if(
        std::begin(command_usages), std::end(command_usages),
        [&command = word](std::string_view u) { return split(u).first == command; });
    if (usage == std::end(command_usages)) {
      std::vector<std::string> commands;
      for (auto u : command_usages) commands.push_back(split(u).first);
      throw std::invalid_argument("Unknown command: " + shown(word) +
                                  "; the commands: " + listed(commands) + ".");
    }
    const std::invalid_argument wrong("usage: " + std::string(*usage));
    // A usage with a space in it names arguments, so such a command with nothing after it is
    // refused here, before its branch runs.
    if (usage->find(' ') != std::string_view::npos && blank(rest)) throw wrong;
    if (word == "script") {
      const auto [key, json] = split(rest);
      if (blank(json)) throw wrong;
      // Checked before the JSON is read, so a line with both wrong is told about its key.
      check_key(key);
      script(key, whole_json(json, "JSON", *usage));
      return answer(JSON::Value());
    }
    if (word == "fail") {
      const auto [key, text] = split(rest);
      check_key(key);
      // The text may be empty: the failure then has an empty message.
      fail(key, std::string(text));
      return answer(JSON::Value());
    }
    if (word == "unscript") {
      check_key(rest);
      unscript(std::string(rest));
      return answer(JSON::Value());
    }
    if (word == "journal") {
      JSON::Array calls;
      for (auto const& call : journal()) calls.push_back(to_json(call));
      return answer(JSON::Value(std::move(calls)));
    }
    if (word == "clear") {
      clear_journal();
      return answer(JSON::Value());
    }
    if (word == "connected") {
      check_signal(rest);
      JSON::Array list;
      for (auto const& c : connected(std::string(rest))) {
        auto* slot = dynamic_cast<Remote::Server::Abstract_Slot const*>(c.slot.get());
        list.push_back(JSON::Value(JSON::Object{
            {"object", c.object},
            {"slot", slot ? wire::write_id(slot->slot_id) : JSON::Value()},
            {"args", c.args}}));
      }
      return answer(JSON::Value(std::move(list)));
    }
    if (word == "fire") {
      const auto [signal, json] = split(rest);
      check_signal(signal);
      JSON::Array list;
      // Without a list the callbacks are fired with no arguments.
      if (!blank(json)) {
        const auto args = whole_json(json, "JSON-LIST", *usage);
        try {
          list = wire::read<JSON::Array>(args);  // null too, as an empty list
        } catch (std::exception const&) {
          throw refusal("JSON-LIST that is no list: " + shown(trimmed(json)), *usage);
        }
      }
      return answer(JSON::Value(fire(signal, list)));
    }
    if (word == "resolve") {
      const auto [label, json] = split(rest);
      if (blank(json)) throw wrong;
      // Needed because resolve() would make an entry for an unknown label, and a mistyped one
      // would seem to succeed while the real future went on waiting.
      check_pending(label);
      resolve(label, whole_json(json, "JSON", *usage));
      return answer(JSON::Value());
    }
    if (word == "reject") {
      const auto [label, text] = split(rest);
      check_pending(label);
      reject(label, std::string(text));
      return answer(JSON::Value());
    }
    if (word == "alive") return answer(JSON::Value(alive(std::string(rest))));
    if (word == "release") {
      release(std::string(rest));
      return answer(JSON::Value());
    }
    if (word == "reset") {
      reset();
      return answer(JSON::Value());
    }
    // Reached when a usage is added to command_usages without a branch above.
    throw std::logic_error("The command " + word + " has a usage and nothing that runs it.");
  } catch (std::exception const& e) {
    return JSON::Value(JSON::Object{{"error", std::string(e.what())}});
  }
}

std::string shown(std::string_view text) { return Velk::escape_controls(text); }

std::string_view trimmed(std::string_view line) {
  constexpr std::string_view blanks = " \t\r";
  const auto first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. A
  // line of blanks has returned already, so both positions exist.
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

JSON::Value to_json(Call const& call) {
  return JSON::Value(
      JSON::Object{{"object", call.object}, {"method", call.method}, {"args", call.args}});
}

}  // namespace test_host
