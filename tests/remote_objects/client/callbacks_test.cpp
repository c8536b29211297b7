// Callbacks exported to a host played byte for byte: slot ids, the registry, both kinds of
// dispatcher, the answers and failures the host receives, releases made inside callbacks
// and remote calls made from them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raw_host.hpp"

namespace {

using namespace client_test;
using JSON::Value;

// Wraps a callable in a shared function object of the given signature. The test must keep the
// returned pointer: the client's registry refers to the object weakly, so a dropped callback can
// no longer be called.
template <class Sig, class F>
Velk::Shared_Slot<Sig> callback(F f) {
  return std::make_shared<Velk::Function<Sig>>(std::move(f));
}

template <class T>
std::string slot_of(std::shared_ptr<T> const& function) {
  // The slot id is the object's address in decimal, so it depends on the pointer's static type: a
  // pointer to a derived class may hold another address than the one exported. An empty pointer
  // gives 0.
  return std::to_string(reinterpret_cast<std::uintptr_t>(function.get()));
}

// The reply to the callback request {"id": 1, "method": "call", "params": `params`}.
std::string callback_reply(Raw_Host& host, std::string const& params) {
  // The params are spliced in as JSON text, so a string argument needs its own quotes. The id is
  // fixed at 1, which result_reply and error_reply expect.
  host.server.send(R"({"id":1,"method":"call","params":)" + params + "}");
  // Takes whatever the client sends next, so no other message may be due. A callback that makes a
  // remote call would have its request returned here instead of the reply.
  return host.server.receive();
}

std::string result_reply(std::string const& result) {
  // Takes JSON text as well: the string 2.1 is passed as "2.1" with its quotes. Replies are
  // compared as whole strings, so key order and spacing matter.
  return R"({"id":1,"result":)" + result + "}";
}

std::string error_reply(int code, std::string const& message) {
  // Dumping the message as a JSON value escapes the quotes in it, which is needed where a refusal
  // repeats params such as [1,"two"]. The keys stand in the order the client writes them: error
  // before id, code before message.
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         JSON::dump(Value(message)) + R"(},"id":1})";
}

// A callback that hands its arguments to the host's own JSON conversion (a script's
// callback), and answers [what it received].
class Echo_Slot : public JSON::Slot<Value(Value)> {
 public:
  // Receives the parameters behind the slot id as one array. The two magic lists choose the kind
  // of failure: std::bad_variant_access reaches the host as code -32602, the runtime error as
  // -32603.
  Value call(Value const& args) const override {
    if (args == JSON::parse("[\"refuse\"]")) throw std::bad_variant_access();
    if (args == JSON::parse("[\"fail\"]")) throw std::runtime_error("the script failed");
    // The extra array shows that the list came through as a single value: parameters 1 and 2 are
    // answered with [[1,2]].
    return Value(JSON::Array{args});
  }
};

// ---- export -----------------------------------------------------------------------------

TEST(Callbacks, ACallbackTravelsAsItsSlotIdAndIsFiledOnce) {
  Raw_Host host;
  auto& lyth = *host.lyth;
  auto cb = callback<void()>([] {});
  const auto slot = slot_of(cb);
  const Remote::HookCb no_hook;
  // The order of the rows matters, as the connection numbers its requests from 0 and each expected
  // text contains its row's number. The connect_begin row returns true itself so that the common
  // check of the outcome holds for it too.
  const struct {
    std::function<Value()> call;
    std::string request;
  } cases[] = {
      {[&] { return js(lyth.connect_measurement_cb(cb, Remote::MeasurementSignal::end_measurement, 5)); },
       R"({"id":0,"method":"Lyth.connect_measurement_cb","params":[0,)" + slot + ",13,5]}"},
      // The shorter overload is a method of its own on the wire.
      {[&] { return js(lyth.connect_measurement_cb(cb, Remote::MeasurementSignal::end_measurement)); },
       R"({"id":1,"method":"Lyth.connect_measurement_cb","params":[0,)" + slot + ",13]}"},
      {[&] { return js(lyth.disconnect_measurement_cb(cb, Remote::MeasurementSignal::end_measurement)); },
       R"({"id":2,"method":"Lyth.disconnect_measurement_cb","params":[0,)" + slot + ",13]}"},
      {[&] { lyth.connect_begin(cb, 3); return Value(true); },
       R"({"id":3,"method":"Lyth.connect_begin","params":[0,)" + slot + ",3]}"},
      // An empty callback travels as slot 0.
      {[&] { return js(lyth.connect_hook_cb("h", no_hook, Remote::HookRegistrationFlags::Run)); },
       R"({"id":4,"method":"Lyth.connect_hook_cb","params":[0,"h",0,4]})"},
  };
  for (auto const& k : cases) {
    auto [request, outcome] = host.exchange(k.call, "true");
    EXPECT_EQ(request, k.request);
    EXPECT_EQ(outcome.shown(), Value(true));
  }
  // One pair of entries per function object, however often it was exported.
  EXPECT_EQ(host.client->callback_functions.map.size(), 2u);
  // The two entries are cb, exported by four of the calls, and the empty callback, which is filed
  // under id 0.
  EXPECT_EQ(host.client->callback_dispatchers.map.size(), 2u);

  // Disconnecting leaves the callback filed: a later request still reaches it while it lives.
  std::atomic<int> calls{0};
  // The disconnect below is this callback's first export, so that request alone is enough to file
  // it.
  auto counted = callback<void()>([&] { ++calls; });
  host.exchange([&] { return js(lyth.disconnect(counted, Remote::MeasurementSignal::beg_step)); }, "true");
  // The callback has run by the time its reply is received, so the count can be checked without
  // further waiting.
  EXPECT_EQ(callback_reply(host, "[" + slot_of(counted) + "]"), result_reply("null"));
  EXPECT_EQ(calls, 1);
}

// ---- typed callbacks --------------------------------------------------------------------

TEST(Callbacks, TypedCallbacksReceiveConvertedArgumentsAndAnswerTheirResult) {
  Raw_Host host;
  auto& client = *host.client;
  // The callbacks run on a thread of the client while the test reads the list on its own, so both
  // sides take this mutex.
  std::mutex mutex;
  std::vector<Value> seen;  // what the callbacks received, as JSON
  auto note = [&](Value v) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(v));
  };
  auto future = host.proxy<Remote::Future>(9);
  auto measurement = callback<void()>([&] { note(Value("measurement")); });
  auto notification = callback<Velk::Ignore_Result()>([&] { note(Value("notification")); });
  auto value_changed = callback<Velk::Ignore_Result(int)>([&](int n) { note(Value(n)); });
  auto signal0 = callback<void(Value)>([&](Value v) { note(v); });
  auto signal1 = callback<Value(Value)>([&](Value v) { return Value(JSON::Array{v, v}); });
  auto query = callback<std::string(Remote::Query const&)>(
      [&](Remote::Query const& q) { return q.buttons_.at(0) + ": " + q.message_; });
  auto error = callback<Velk::Ignore_Result(Remote::Error)>(
      [&](Remote::Error e) { note(Value(e.device_ + " " + std::to_string(e.line_))); });
  // Action 5 of the table below is Run and returns the proxy, which is answered as its id 9.
  // Action 2 is neither Run nor Reset, so it gets the null pointer and the answer null.
  auto hook = callback<Remote::HookCbSignature>(
      [&](Remote::HookCbAction action, Value const& params) -> std::shared_ptr<Remote::Future> {
        if (action == Remote::HookCbAction::Run) return future;
        if (action == Remote::HookCbAction::Reset) return Remote::make_ready_future(params);
        return nullptr;
      });
  // Packing files a callback without sending the host anything, so the first message the host
  // reads is the reply to its own request.
  client.pack(measurement);
  client.pack(notification);
  client.pack(value_changed);
  client.pack(signal0);
  client.pack(signal1);
  client.pack(query);
  client.pack(error);
  client.pack(hook);
  const std::string query_json =
      R"({"buttons":["Yes","No"],"id":"q","message":"go on?","tasks":{},"type":2})";
  const std::string error_json =
      R"({"device":"stage","file":"f.cpp","function":"move","id":4,"line":17,"message":"stuck","module":"m","type":1})";
  const std::string refused = "Invalid params: ";
  // The arguments are appended straight behind the slot id, hence their leading comma, and are
  // empty for a callback without parameters. A null in the last column means that the callback
  // notes nothing.
  const struct {
    std::string slot, arguments, reply;
    Value seen;  // what the callback received, if anything
  } cases[] = {
      {slot_of(measurement), "", result_reply("null"), Value("measurement")},
      {slot_of(notification), "", result_reply("null"), Value("notification")},
      {slot_of(value_changed), ",7", result_reply("null"), Value(7)},
      {slot_of(value_changed), ",7.0", result_reply("null"), Value(7)},
      {slot_of(signal0), R"(,[1,"a"])", result_reply("null"), JSON::parse(R"([1,"a"])")},
      {slot_of(signal1), R"(,{"k":null})", result_reply(R"([{"k":null},{"k":null}])"), Value()},
      {slot_of(query), "," + query_json, result_reply(R"("Yes: go on?")"), Value()},
      {slot_of(error), "," + error_json, result_reply("null"), Value("stage 17")},
      // A hook answers with the id of a Future of this connection, or null.
      {slot_of(hook), R"(,5,{"a":1})", result_reply("9"), Value()},
      {slot_of(hook), ",2,null", result_reply("null"), Value()},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.slot + k.arguments);
    {
      // The lock must be released before the request is sent: note() takes it on the client's
      // thread, and the reply awaited below would not come while the test held it.
      std::lock_guard lock(mutex);
      seen.clear();
    }
    EXPECT_EQ(callback_reply(host, "[" + k.slot + k.arguments + "]"), k.reply);
    std::lock_guard lock(mutex);
    if (k.seen == Value())
      EXPECT_TRUE(seen.empty());
    else
      EXPECT_EQ(seen, std::vector<Value>{k.seen});
  }

  // Arguments that do not fit are refused before the callback runs.
  const struct {
    // These miss by count, type or range: 2147483648 is one more than a 32-bit int holds, and 1.5
    // has a fraction, whereas 7.0 above was taken as 7.
    std::string slot, arguments;
  } misfits[] = {
      {slot_of(measurement), ",1"},
      {slot_of(value_changed), ""},
      {slot_of(value_changed), ",2147483648"},
      {slot_of(value_changed), ",1.5"},
      {slot_of(value_changed), R"(,"7")"},
      {slot_of(signal0), ",1,2"},
      {slot_of(query), ""},
      {slot_of(query), "," + query_json + ",1"},
      {slot_of(query), ",[]"},
      {slot_of(hook), ",2147483648,null"},
      {slot_of(hook), ",5"},
  };
  for (auto const& k : misfits) {
    SCOPED_TRACE(k.slot + k.arguments);
    const auto params = "[" + k.slot + k.arguments + "]";
    // The refusal repeats the whole params list, slot id included, not just the argument that did
    // not fit.
    EXPECT_EQ(callback_reply(host, params), error_reply(-32602, refused + params));
  }
  // A params object instead of a list.
  EXPECT_EQ(callback_reply(host, R"({"0":1})"), error_reply(-32602, refused + R"({"0":1})"));
  std::lock_guard lock(mutex);
  // The last accepted case cleared the list and noted nothing, so an entry here could only come
  // from a misfit whose callback ran.
  EXPECT_TRUE(seen.empty());
}

TEST(Callbacks, FailuresReachTheHostAsErrors) {
  Raw_Host host, other;
  auto& client = *host.client;
  // This Future has the id 9 on another connection. Sending that number to this host would name a
  // different object, so the client has to tell whose proxy it is.
  auto theirs = other.proxy<Remote::Future>(9);
  auto hook = callback<Remote::HookCbSignature>(
      [&](Remote::HookCbAction action, Value const&) -> std::shared_ptr<Remote::Future> {
        if (action == Remote::HookCbAction::Reset) return Remote::make_ready_future(Value());
        if (action == Remote::HookCbAction::Run) return theirs;
        throw std::runtime_error("hook failed");
      });
  // The exception comes from the callback's own body although its arguments were fine. It is still
  // reported as invalid params, because the client goes by the exception's type.
  auto query = callback<std::string(Remote::Query const&)>(
      [](Remote::Query const&) -> std::string { throw std::bad_variant_access(); });
  auto gone = callback<std::string(Remote::Query const&)>(
      [](Remote::Query const&) { return std::string("never"); });
  // A function object that exists but holds no callable: it has a real slot id, unlike the empty
  // pointer packed below, and fails only when it is called.
  auto empty = std::make_shared<Velk::Function<void()>>();
  client.pack(hook);
  client.pack(query);
  client.pack(gone);
  client.pack(empty);
  client.pack(Velk::Shared_Slot<void()>());
  // The id has to be taken before the reset, since an empty pointer would give 0 and so name the
  // entry of the empty callback.
  const auto gone_slot = slot_of(gone);
  gone.reset();

  const std::string no_buttons = R"({"id":"q","message":"m","tasks":{},"type":2})";
  const std::string full = R"({"buttons":[],"id":"q","message":"m","tasks":{},"type":2})";
  // The text of this exception is up to the standard library, so it is asked for instead of
  // written out.
  const std::string bad_function = std::bad_function_call().what();
  const struct {
    std::string params, reply;
  } cases[] = {
      // Only Futures of this very connection can answer a hook.
      {"[" + slot_of(hook) + ",7,null]",
       error_reply(-32603, "Internal error: Not a remote object of this connection.")},
      {"[" + slot_of(hook) + ",5,null]",
       error_reply(-32603, "Internal error: Not a remote object of this connection.")},
      {"[" + slot_of(hook) + ",8,null]", error_reply(-32603, "Internal error: hook failed")},
      {"[" + slot_of(query) + "," + full + "]",
       error_reply(-32602, "Invalid params: [" + slot_of(query) + "," + full + "]")},
      {"[" + gone_slot + "," + full + "]", error_reply(-32603, "Internal error: Slot vanished")},
      // Arguments are read before the callback is looked for.
      {"[" + gone_slot + "," + no_buttons + "]",
       error_reply(-32603, "Internal error: Invalid key buttons.")},
      {"[" + slot_of(empty) + "]", error_reply(-32603, "Internal error: " + bad_function)},
      {"[0]", error_reply(-32603, "Internal error: Slot vanished")},
      // An id never exported: nothing to dispatch, and nothing is filed for it.
      {"[12345]", error_reply(-32603, "Internal error: " + bad_function)},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.params);
    EXPECT_EQ(callback_reply(host, k.params), k.reply);
  }
  // Hook, query, gone, empty and id 0 make five. The entry of the destroyed callback stays, and
  // the request for 12345 adds none.
  EXPECT_EQ(client.callback_functions.map.size(), 5u);
  EXPECT_EQ(client.callback_dispatchers.map.size(), 5u);
}

// ---- callbacks of the script's own JSON conversion --------------------------------------

TEST(Callbacks, JsonSlotsReceiveTheParametersAfterTheSlotIdUnchanged) {
  Raw_Host host;
  auto slot = std::make_shared<Echo_Slot>();
  // The id is taken from this converted pointer, the same one that is exported, and not from the
  // pointer to Echo_Slot, whose address could differ.
  Velk::Shared_Slot<Value(Value)> as_function = slot;
  auto& lyth = *host.lyth;
  auto [request, outcome] = host.exchange([&] { return js(lyth.connect_trevix(Remote::Trevix::main, as_function)); }, "true");
  const auto id = slot_of(as_function);
  EXPECT_EQ(request, R"({"id":0,"method":"Lyth.connect_trevix","params":[0,1,)" + id + "]}");

  // The slot id is cut off before the script's slot sees the list, yet a refusal reports the full
  // params with the id in front.
  const struct {
    std::string arguments, reply;
  } cases[] = {
      {R"(,1,"two",[3])", result_reply(R"([[1,"two",[3]]])")},
      {"", result_reply("[[]]")},
      {R"(,"refuse")", error_reply(-32602, "Invalid params: [" + id + R"(,"refuse"])")},
      {R"(,"fail")", error_reply(-32603, "Internal error: the script failed")},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.arguments);
    EXPECT_EQ(callback_reply(host, "[" + id + k.arguments + "]"), k.reply);
  }
}

TEST(Callbacks, TheKindOfDispatchIsThatOfTheObjectFiledWhenTheRequestRuns) {
  Raw_Host host;
  auto& client = *host.client;
  auto typed = callback<Value(Value)>([](Value v) { return v; });
  client.pack(typed);
  const auto id = slot_of(typed);
  // A new object at the same address being exported (its callback filed, its dispatcher
  // not yet): the request is served as the script's slot it now is.
  auto slot = std::make_shared<Echo_Slot>();
  // Replaces only the filed function and leaves the dispatcher that pack() made for the typed
  // callback. The entry is weak, so slot must stay alive until the request has been served.
  client.callback_functions.set(std::stoul(id), std::weak_ptr<Velk::Abstract_Function>(
                                                    Velk::Shared_Slot<Value(Value)>(slot)));
  // Two arguments tell the paths apart: the typed callback takes exactly one and would refuse
  // them, while the script's slot echoes the list.
  EXPECT_EQ(callback_reply(host, "[" + id + ",1,2]"), result_reply("[[1,2]]"));
  // And the other way round.
  client.callback_functions.set(std::stoul(id), std::weak_ptr<Velk::Abstract_Function>(typed));
  // The typed callback returns its argument bare; the script's slot would have answered [[1]].
  EXPECT_EQ(callback_reply(host, "[" + id + ",1]"), result_reply("1"));
}

// ---- releases and calls inside callbacks ------------------------------------------------

TEST(Callbacks, ReleasesInsideACallbackRequestRideOnItsReply) {
  Raw_Host host, other;
  auto& client = *host.client;
  // These locals are the only owners of their proxies, so the resets inside the callbacks destroy
  // them and cause the releases.
  auto measurement = host.proxy<Remote::Measurement>(5);
  auto stack = host.proxy<Remote::Stack>(7);
  auto theirs = other.proxy<Remote::Device>(3);
  auto releasing = callback<void()>([&] {
    measurement.reset();
    theirs.reset();
  });
  // The release comes before the throw, so it must reach the host on the error reply just as it
  // does on a result.
  auto failing = callback<void()>([&] {
    stack.reset();
    throw std::runtime_error("after a release");
  });
  client.pack(releasing);
  client.pack(failing);

  // The two lists run in parallel: one hand-out of Measurement 5 is given back.
  EXPECT_EQ(callback_reply(host, "[" + slot_of(releasing) + "]"),
            R"({"deletion_counts":[1],"deletions":[["Measurement",5]],"id":1,"result":null})");
  // A proxy of another connection is released there at once.
  EXPECT_EQ(other.server.receive(), R"({"method":"Device.delete","params":[3,1]})");
  EXPECT_EQ(callback_reply(host, "[" + slot_of(failing) + "]"),
            R"({"deletion_counts":[1],"deletions":[["Stack",7]],"error":{"code":-32603,"message":"Internal error: after a release"},"id":1})");
  EXPECT_TRUE(client.proxy_cache.map.empty());
  // No separate delete message may follow, or the host would count the same release twice.
  EXPECT_TRUE(host.server.quiet(50));
}

TEST(Callbacks, ARemoteCallInsideACallbackNeedsAFreeIoThread) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    // The argument sets the number of the client's I/O threads. The callback occupies one of them
    // while it waits for the version, so a second is needed to read the answer.
    Raw_Host host(threads);
    auto& lyth = *host.lyth;
    auto asking = callback<std::string(Remote::Query const&)>(
        [&](Remote::Query const&) { return lyth.version(); });
    host.client->pack(asking);
    // Sent by hand rather than through callback_reply(), because with two threads the next message
    // is the callback's own version request and not the reply.
    host.server.send(R"({"id":1,"method":"call","params":[)" + slot_of(asking) +
                     R"(,{"buttons":[],"id":"","message":"","tasks":{},"type":0}]})");
    if (threads == 1) {
      // Nobody would read the reply: refused at once instead of waiting for ever.
      EXPECT_EQ(host.server.receive(),
                error_reply(-32603, "Internal error: No free I/O thread to receive the response: "
                                    "all 1 I/O threads would wait; configure more threads."));
    } else {
      // The client's request has id 0 from its own numbering, apart from the host's id 1. The
      // callback's reply can only follow once this answer has let version() return.
      EXPECT_EQ(host.answer(R"("2.1")"), R"({"id":0,"method":"Lyth.version","params":[0]})");
      EXPECT_EQ(host.server.receive(), result_reply(R"("2.1")"));
    }
  }
}

}  // namespace
