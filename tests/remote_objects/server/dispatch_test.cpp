// Method dispatch as a client sees it: raw JSON text in, exact reply text out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "served.hpp"

namespace {

using namespace server_test;

struct Exchange {
  const char* method;
  const char* params;
  std::string reply;
};

void check_all(Raw_Stream& client, const std::vector<Exchange>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params);
    EXPECT_EQ(ask(client, k.method, k.params), k.reply);
  }
}

TEST(Dispatch, RepliesAndTheirErrors) {
  Served s;
  s.host.script("Lyth.version", "1.2");
  s.host.fail("Lyth.system_info", "the host failed");
  auto client = s.client();
  check_all(*client, {
      {"Lyth.version", "[0]", ok("\"1.2\"")},
      {"Lyth.power_up", "[0]", ok("null")},  // void
      {"Lyth.version", "[]", invalid_params("[]")},
      {"Lyth.version", "[0,1]", invalid_params("[0,1]")},
      {"Lyth.version", "{\"a\":0}", invalid_params("{\"a\":0}")},
      {"Lyth.version", "0", invalid_params("0")},
      {"Lyth.version", "[-1]", invalid_params("[-1]")},
      {"Lyth.version", "[null]", invalid_params("[null]")},
      {"Lyth.version", "[0.5]", invalid_params("[0.5]")},
      {"Lyth.version", "[1]", unknown_object()},
      {"Lyth.version", "[18446744073709551615]", unknown_object()},
      {"Lyth.version", "[0.0]", ok("\"1.2\"")},  // an integral double names 0
      {"Lyth.system_info", "[0]", error(-32603, "Internal error: the host failed")},
      {"Lyth.array", "[0]", error(-32601, "Method not found: Lyth.array")},
      // No Device was ever handed out on this connection: no Device adapter either.
      {"Device.driver_name", "[0]", error(-32601, "Method not found: Device.driver_name")},
      // A valid target with a wrong argument is a mismatch; a missing target with good
      // arguments is an unknown object.
      {"Lyth.log", "[0,\"300\",\"m\"]", invalid_params("[0,\"300\",\"m\"]")},
      {"Lyth.log", "[5,300,\"m\"]", unknown_object()},
      {"Lyth.log", "[0,300,\"m\"]", ok("null")},
  });
  // Only the calls that reached the host are in the journal.
  std::vector<std::string> methods;
  for (const auto& call : s.host.journal()) methods.push_back(call.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"version", "power_up", "version", "system_info", "log"}));
  EXPECT_EQ(s.host.calls("Lyth.log").at(0).args, (JSON::Array{300, "m"}));
}

// Each argument reader takes exactly its JSON forms; a refusal never reaches the host.
TEST(Dispatch, ArgumentReaders) {
  Served s;
  auto client = s.client();
  const std::string m = id_of(*client, "Lyth.measurement", "[0,\"m\"]");
  const struct {
    std::string method, params;
    JSON::Value received;  // the argument as the host got it; null: refused
    int at = -1;           // its position among the arguments (-1: the last)
  } cases[] = {
      // int
      {"Lyth.acquire_measurement_gui_lock", "[0,2.0]", 2},
      {"Lyth.acquire_measurement_gui_lock", "[0,-2147483648]", -2147483648LL},
      {"Lyth.acquire_measurement_gui_lock", "[0,2.5]", {}},
      {"Lyth.acquire_measurement_gui_lock", "[0,\"2\"]", {}},
      {"Lyth.acquire_measurement_gui_lock", "[0,true]", {}},
      {"Lyth.acquire_measurement_gui_lock", "[0,2147483648]", {}},
      // unsigned 64 bits (the first overload of stack)
      {"Measurement.stack", "[" + m + ",2147483648]", 2147483648UL},
      {"Measurement.stack", "[" + m + ",1e19]", 10000000000000000000UL},
      // bool
      {"Lyth.enable_loop", "[0,true]", true},
      {"Lyth.enable_loop", "[0,1]", {}},
      // unsigned enumerations: any value in range, named or not
      {"Lyth.path_to", "[0,3]", 3},
      {"Lyth.path_to", "[0,4294967295]", 4294967295UL},
      {"Lyth.path_to", "[0,-1]", {}},
      {"Lyth.path_to", "[0,4294967296]", {}},
      // signed enumeration
      {"Lyth.call_hook", "[0,\"h\",-1,{\"a\":null}]", -1, 1},
      // device key
      {"Lyth.get", "[0,[3.0,\"k\"]]", JSON::Array{3, "k"}},
      {"Lyth.get", "[0,[\"k\",3]]", {}},
      {"Lyth.get", "[0,[3,\"k\",1]]", {}},
      // shape of create_stack
      {"Measurement.create_stack", "[" + m + ",4,[],false]", JSON::Array{}, 1},
      {"Measurement.create_stack", "[" + m + ",4,[1,-1],false]", {}},
      // property trees arrive as property XML text only
      {"Lyth.set_parameters_", "[0,\"a\",5]", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.params);
    s.host.clear_journal();
    const std::string reply = ask(*client, k.method, k.params);
    if (std::holds_alternative<std::monostate>(k.received)) {
      EXPECT_EQ(reply, invalid_params(k.params));
      EXPECT_TRUE(s.host.journal().empty());
    } else {
      EXPECT_EQ(JSON::parse(reply).get<JSON::Object>().count("result"), 1u) << reply;
      const auto journal = s.host.journal();
      ASSERT_EQ(journal.size(), 1u);
      const auto& args = journal[0].args;
      EXPECT_EQ(k.at < 0 ? args.back() : *std::next(args.begin(), k.at), k.received);
    }
  }
  // set_lengths: one bad element refuses the whole list.
  const std::string stack = id_of(*client, "Lyth.stack", "[0,\"s\"]");
  s.host.clear_journal();
  EXPECT_EQ(ask(*client, "Stack.set_lengths", "[" + stack + ",[1.5,\"x\"]]"),
            invalid_params("[" + stack + ",[1.5,\"x\"]]"));
  EXPECT_EQ(ask(*client, "Stack.set_lengths", "[" + stack + ",[1.5,\"NaN\",2]]"), ok("null"));
  ASSERT_EQ(s.host.journal().size(), 1u);
  EXPECT_EQ(s.host.journal()[0].args.front(), (JSON::Array{1.5, "NaN", 2.0}));
}

TEST(Dispatch, PropertyXmlTheReaderRefusesIsTheParsersError) {
  Served s;
  auto client = s.client();
  // Parsed, not only passed on: the tree reaches the host.
  EXPECT_EQ(ask(*client, "Lyth.set_parameters_", R"([0,"a","<root oprop_version=\"1\" type=\"double\" idx=\"1\">2.5</root>"])"),
            ok("null"));
  ASSERT_EQ(s.host.calls("Lyth.set_parameters_").size(), 1u);
  for (const auto& [xml, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "Error parsing xml.\nError document empty. (line 0, column 0)"},
           {"<a", "Error parsing xml.\nFailed to read Element name (line 1, column 2)"},
           {R"(<root oprop_version=\"2\"/>)", "Xml input of newer version than library."},
       }) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(ask(*client, "Lyth.set_parameters_", "[0,\"a\",\"" + xml + "\"]"),
              error(-32603, "Internal error: " + message));
  }
  EXPECT_EQ(s.host.calls("Lyth.set_parameters_").size(), 1u);
  // The server goes on.
  EXPECT_EQ(ask(*client, "Lyth.power_up", "[0]"), ok("null"));
}

TEST(Dispatch, OverloadChoice) {
  Served s;
  auto client = s.client();
  const std::string m = id_of(*client, "Lyth.measurement", "[0,\"m\"]");
  ASSERT_GT(std::stoull(m), 2147483647ull);  // object ids are addresses
  const struct {
    std::string method, params;
    JSON::Array received;  // the arguments the host got
  } chosen[] = {
      {"Lyth.start", "[0,5]", {5}},                   // start(int)
      {"Lyth.start", "[0," + m + "]", {"Measurement:m"}},  // start(Measurement)
      {"Lyth.create_measurement", "[0]", {}},
      {"Lyth.create_measurement", "[0,1]", {1}},
      {"Lyth.open", "[0,\"p\"]", {"p"}},
      {"Lyth.open", "[0,\"p\",1]", {"p", 1}},
      {"Lyth.pause", "[0]", {}},
      {"Lyth.pause", "[0," + m + "]", {"Measurement:m"}},
      {"Lyth.clone_measurement", "[0," + m + ",1]", {"Measurement:m", 1}},
      {"Measurement.stack", "[" + m + ",3]", {3}},
      {"Measurement.stack", "[" + m + ",\"s\"]", {"s"}},
      {"Measurement.configuration", "[" + m + ",1]", {1}},
      {"Measurement.configuration", "[" + m + ",\"c\"]", {"c"}},
  };
  for (const auto& k : chosen) {
    SCOPED_TRACE(k.method + " " + k.params);
    s.host.clear_journal();
    const JSON::Value reply = JSON::parse(ask(*client, k.method, k.params));
    EXPECT_EQ(reply.get<JSON::Object>().count("result"), 1u) << JSON::dump(reply);
    ASSERT_EQ(s.host.journal().size(), 1u);
    EXPECT_EQ(s.host.journal()[0].args, k.received);
  }
  // start(int) answers a future, start(Measurement) null.
  EXPECT_TRUE(std::holds_alternative<JSON::Number>(result(*client, "Lyth.start", "[0,5]")));
  EXPECT_EQ(ask(*client, "Lyth.start", "[0," + m + "]"), ok("null"));
  // Neither overload: out of int range and no measurement; negative below the int range.
  EXPECT_EQ(ask(*client, "Lyth.start", "[0,3000000000]"), unknown_object());
  EXPECT_EQ(ask(*client, "Lyth.start", "[0,-3000000000]"), invalid_params("[0,-3000000000]"));
  EXPECT_EQ(ask(*client, "Measurement.stack", "[" + m + ",-1]"), invalid_params("[" + m + ",-1]"));

  // A bad variant access thrown by the host method is its own failure: the trial stops
  // there, and start(Measurement) (which would answer "Unknown object") never runs.
  s.host.fail("Lyth.start", "", true);
  s.host.clear_journal();
  EXPECT_EQ(ask(*client, "Lyth.start", "[0,5]"), error(-32603, "Internal error: bad variant access"));
  EXPECT_EQ(s.host.journal().size(), 1u);
}

TEST(Dispatch, Results) {
  Served s;
  s.host.script("Lyth.devices", JSON::Array{JSON::Array{"b", "2"}, JSON::Array{"a", "1"}});
  s.host.script("Lyth.power_status", 3);
  s.host.script("Lyth.device_names", JSON::Array{"x", "y"});
  s.host.script("Lyth.device", JSON::Value());
  s.host.script("Lyth.call_hook", JSON::Value());
  auto client = s.client();
  check_all(*client, {
      {"Lyth.devices", "[0]", ok(R"([["a","1"],["b","2"]])")},
      {"Lyth.power_status", "[0]", ok("3")},
      {"Lyth.device_names", "[0]", ok(R"(["x","y"])")},
      {"Lyth.parameters_", "[0,\"a\"]",
       ok(R"("<root idx=\"1\" isempty=\"1\" type=\"cell\" size=\"0 0\" oprop_version=\"1\" />\n")")},
      // Empty results: null, and nothing enters a table (no Device adapter is made).
      {"Lyth.device", "[0,\"cam\"]", ok("null")},
      {"Device.driver_name", "[0]", error(-32601, "Method not found: Device.driver_name")},
      {"Lyth.call_hook", "[0,\"h\",0,null]", ok("null")},
      {"Future.get", "[null]", error(-32601, "Method not found: Future.get")},
  });
  // A class that registers no such method, on a connection that has its adapter.
  const std::string value = id_of(*client, "Lyth.value_at", "[0,\"v\",2]");
  check_all(*client, {
      {"Value.name", "[0]", error(-32601, "Method not found: Value.name")},
      {"Value.connection_future", "[0]", error(-32601, "Method not found: Value.connection_future")},
  });
  // Value.value_at gives a value of its own, used at once.
  s.host.script("Value.get", 7);
  const std::string sub = id_of(*client, "Value.value_at", "[" + value + ",\"sub\"]");
  EXPECT_NE(sub, value);
  EXPECT_EQ(ask(*client, "Value.get", "[" + sub + "]"), ok("7"));
  EXPECT_EQ(s.host.calls("Value.get").at(0).object, "Value:sub");
}

// Future's own methods: a null id is a ready future with null, and no wait on an I/O
// thread lasts longer than the call time-out.
TEST(Dispatch, FutureMethods) {
  Served s(loopback(200));
  s.host.script("Lyth.start", JSON::Object{{"pending", "f"}});
  s.host.script("Value.trigger", JSON::Object{{"error", "no trigger"}});
  s.host.script("Value.set_async", JSON::Object{{"value", 5}});
  auto client = s.client();
  const std::string pending = id_of(*client, "Lyth.start", "[0,0]");
  const std::string value = id_of(*client, "Lyth.value_at", "[0,\"v\",2]");
  const std::string failed = id_of(*client, "Value.trigger", "[" + value + "]");
  const std::string ready = id_of(*client, "Value.set_async", "[" + value + ",1]");
  check_all(*client, {
      {"Future.wait_for", "[null,0]", ok("1")},
      {"Future.wait_for", "[null,-5]", ok("1")},
      {"Future.get", "[null]", ok("null")},
      {"Future.get", "[7]", unknown_object()},
      {"Future.wait_for", "[null,2.5]", invalid_params("[null,2.5]")},
  });
  EXPECT_EQ(ask(*client, "Future.get", "[" + failed + "]"), error(-32603, "Internal error: no trigger"));
  EXPECT_EQ(ask(*client, "Future.get", "[" + ready + "]"), ok("5"));
  // Pending: a wait of a minute and an unlimited get both end after the time-out.
  EXPECT_EQ(ask(*client, "Future.wait_for", "[" + pending + ",60000]"), ok("0"));
  EXPECT_EQ(ask(*client, "Future.get", "[" + pending + "]"),
            error(-32603, "Internal error: Timed out waiting for the future."));
  s.host.resolve("f", JSON::Array{1, "x"});
  EXPECT_EQ(ask(*client, "Future.wait_for", "[" + pending + ",0]"), ok("1"));
  EXPECT_EQ(ask(*client, "Future.get", "[" + pending + "]"), ok(R"([1,"x"])"));
}

// Waits on pending futures in every I/O thread at once still leave the server answering
// (each ends at the time-out).
TEST(Dispatch, FutureWaitsDoNotHoldEveryIOThread) {
  Served s(loopback(300, 2));
  s.host.script("Lyth.start", JSON::Object{{"pending", "never"}});
  std::vector<std::unique_ptr<Raw_Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(s.client());
    const std::string pending = id_of(*waiting.back(), "Lyth.start", "[0,0]");
    waiting.back()->send(request("Future.get", "[" + pending + "]"));
  }
  auto other = s.client();
  EXPECT_EQ(ask(*other, "Lyth.power_up", "[0]"), ok("null"));
  for (auto& c : waiting)
    EXPECT_EQ(c->receive(), error(-32603, "Internal error: Timed out waiting for the future."));
}

// A wait on a host future holds no I/O thread: with one I/O thread and many clients
// waiting, another client is answered at once, every waiter gets its answer when the
// future is resolved, and stopping the server ends the waits that remain.
TEST(Dispatch, FutureWaitsRunApartFromTheIOThreads) {
  Served s(loopback(60000, 1));
  s.host.script("Lyth.start", JSON::Object{{"pending", "later"}});
  std::vector<std::unique_ptr<Raw_Client>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(s.client());
    const std::string pending = id_of(*waiting.back(), "Lyth.start", "[0,0]");
    waiting.back()->send(i % 2 ? request("Future.get", "[" + pending + "]")
                               : request("Future.wait_for", "[" + pending + ",60000]"));
  }
  auto other = s.client();
  EXPECT_EQ(ask(*other, "Lyth.power_up", "[0]"), ok("null"));
  for (auto& c : waiting) EXPECT_TRUE(c->quiet(0));
  s.host.resolve("later", 7);
  for (std::size_t i = 0; i < waiting.size(); ++i)
    EXPECT_EQ(waiting[i]->receive(), ok(i % 2 ? "7" : "1")) << i;

  s.host.script("Lyth.start", JSON::Object{{"pending", "never"}});
  const std::string pending = id_of(*other, "Lyth.start", "[0,0]");
  other->send(request("Future.get", "[" + pending + "]"));
  EXPECT_TRUE(other->quiet(50));
  s.launcher.stop();
  EXPECT_TRUE(other->closed_by_peer());
}

}  // namespace
