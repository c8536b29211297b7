/*
 * Checks that a Mirror<X> turns calls on interface X into calls of its replaceable std::function
 * members. A visitor passed to Mirror<X>::accept_ decides by the signature of its visit which
 * handle it works on: the bindable member, the interface's method, or either. Members are bound
 * first, through Binder or bind_one; the tests then call in through the interface and look at
 * which member ran, with what arguments, and what came back. The typed tests cover the listed
 * interfaces against the tables named in Expected, and the later ones take up special cases of
 * single interfaces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "remote_objects/interfaces/mirror.hpp"
#include "remote_objects/interfaces/method_tables.hpp"

namespace {

using namespace Remote;

// The expected wire class name and registration order of each interface.
template <class X>
struct Expected;
#define EXPECT_LIST(X, WIRE, NAMES)                                   \
  template <>                                                          \
  struct Expected<X> {                                                 \
    static constexpr char const* wire = WIRE;                          \
    static tables::Names const& names() { return NAMES; }              \
  };
// The wire name need not be the C++ name: Application goes out as "Lyth", so its method version
// has the call name "Lyth.version". PhotonStream is paired with Object's table, so both must
// register the same names in the same order.
EXPECT_LIST(Application, "Lyth", tables::application_registration)
EXPECT_LIST(Device, "Device", tables::device)
EXPECT_LIST(Measurement, "Measurement", tables::measurement)
EXPECT_LIST(Configuration, "Configuration", tables::configuration)
EXPECT_LIST(Stack, "Stack", tables::stack)
EXPECT_LIST(PhotonStream, "PhotonStream", tables::object)
EXPECT_LIST(Object, "Object", tables::object)
EXPECT_LIST(Value, "Value", tables::value)
EXPECT_LIST(MeasurementGuiLock, "MeasurementGuiLock", tables::gui_lock)
EXPECT_LIST(Future, "Future", tables::future)
EXPECT_LIST(Promise, "Promise", tables::promise)
#undef EXPECT_LIST

// Takes whatever handle it is offered and keeps the names.
struct Names_Visitor {
  std::vector<std::string>* names;
  template <class Handle>
  void visit(char const* name, Handle) {
    names->push_back(name);
  }
};

// Keeps the static call name of every visited name.
template <class X>
struct Call_Names {
  std::vector<std::string>* out;
  template <class Handle>
  void visit(char const* name, Handle) {
    out->push_back(Mirror<X>::call_name_(name));
  }
};

// The client's kind of visitor: takes only the member pointer, and binds member i to a
// function that logs i and returns a default result.
template <class X>
struct Binder {
  Mirror<X>* target;
  std::vector<int>* log;
  int index = 0;
  template <class R, class... P>
  void visit(char const*, std::function<R(P...)> Mirror<X>::*member) {
    (target->*member) = [log = log, i = index](P...) -> R {
      // log and i are captured by value because this lambda outlives the visitor: capturing the
      // visitor would leave a dangling pointer, and its index would have moved on.
      log->push_back(i);
      if constexpr (!std::is_void_v<R>) return R{};
    };
    ++index;
  }
};

// The server's kind of visitor: takes only the pointer to the interface's method and
// calls it on `target` with default arguments, handing the call to `check`.
template <class X>
struct Caller {
  X* target;
  std::function<void(int index, std::function<void()> const& call)> check;
  int index = 0;
  template <class R, class... P>
  void visit(char const*, R (X::*method)(P...)) {
    // decay_t strips reference and const so that a value can be made: a Key const& parameter gets
    // a temporary Key{} that lives until the call returns, an int gets 0, a pointer gets null. The
    // captured this means that check must run the call while the visitor still exists.
    check(index++, [this, method] { (target->*method)(std::decay_t<P>{}...); });
  }
  // A pointer to a const method has a type of its own, which the overload above does not match.
  template <class R, class... P>
  void visit(char const*, R (X::*method)(P...) const) {
    check(index++, [this, method] { (target->*method)(std::decay_t<P>{}...); });
  }
};

// Binds the occurrence `nth` of the member named `wanted` to `f`.
template <class X, class F>
struct Bind_One {
  Mirror<X>* target;
  char const* wanted;
  F f;
  int nth = 0;
  template <class R, class... P>
  void visit(char const* name, std::function<R(P...)> Mirror<X>::*member) {
    // nth counts down only on a matching name, since the comparison comes first. With nth 1, the
    // first match sees 1 and returns, the second sees 0 and binds, and a third would see -1 and
    // return.
    if (std::strcmp(name, wanted) != 0 || nth-- != 0) return;
    // visit is also instantiated for members of other signatures, so the test is made at compile
    // time to keep the assignment compiling. A misfit is a failure only for the wanted member. A
    // name that matches nothing binds nothing, and calling that method then throws
    // std::bad_function_call.
    if constexpr (std::is_constructible_v<std::function<R(P...)>, F>)
      (target->*member) = f;
    else
      FAIL() << "member " << name << " does not take this function";
  }
};
template <class X, class F>
void bind_one(Mirror<X>& target, char const* name, F f, int nth = 0) {
  Mirror<X>::accept_(Bind_One<X, F>{&target, name, std::move(f), nth});
}

template <class X>
class MirrorOf : public ::testing::Test {};
using Interfaces = ::testing::Types<Application, Device, Measurement, Configuration, Stack,
                                    PhotonStream, Object, Value, MeasurementGuiLock, Future,
                                    Promise>;
// A new interface needs an entry in Interfaces and an Expected specialization; the typed tests do
// not compile for a type without one.
TYPED_TEST_SUITE(MirrorOf, Interfaces);

TYPED_TEST(MirrorOf, VisitsItsMethodsInRegistrationOrderWithStaticCallNames) {
  using X = TypeParam;
  std::vector<std::string> names;
  std::vector<std::string> call_names;
  Mirror<X>::accept_(Names_Visitor{&names});
  Mirror<X>::accept_(Call_Names<X>{&call_names});

  EXPECT_EQ(names, Expected<X>::names());
  EXPECT_EQ(static_cast<std::size_t>(Mirror<X>::method_count_), names.size());
  ASSERT_EQ(call_names.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(call_names[i], std::string(Expected<X>::wire) + "." + names[i]);
}

TYPED_TEST(MirrorOf, UnboundMethodsThrowBadFunctionCall) {
  using X = TypeParam;
  Mirror<X> mirror;
  int calls = 0;
  // An unbound member is an empty std::function, which throws when called. The lambda counts its
  // runs because the EXPECT_THROW alone would also pass if accept_ visited nothing.
  Mirror<X>::accept_(Caller<X>{&mirror, [&](int i, std::function<void()> const& call) {
                                 SCOPED_TRACE(Expected<X>::names()[i]);
                                 EXPECT_THROW(call(), std::bad_function_call);
                                 ++calls;
                               }});
  EXPECT_EQ(calls, Mirror<X>::method_count_);
}

// Each override forwards to the member bound in its own registration position: the
// server's handle of entry i reaches the client's member of entry i, overloads included.
TYPED_TEST(MirrorOf, EachMethodForwardsToItsOwnMember) {
  using X = TypeParam;
  Mirror<X> mirror;
  std::vector<int> log;
  Mirror<X>::accept_(Binder<X>{&mirror, &log});
  Mirror<X>::accept_(Caller<X>{&mirror, [&](int i, std::function<void()> const& call) {
                                 SCOPED_TRACE(Expected<X>::names()[i]);
                                 // Cleared before the call, so that the log must end up with
                                 // exactly one index: a forward to a sibling overload, a second
                                 // call or no call would show.
                                 log.clear();
                                 call();
                                 EXPECT_EQ(log, std::vector<int>{i});
                               }});
}

TEST(Mirror, PassesArgumentsAndResultsUnchanged) {
  Mirror<Stack> stack;
  int seen_dimension = 0;
  double seen_offset = 0;
  bind_one(stack, "set_offset", [&](int dimension, double to) {
    seen_dimension = dimension;
    seen_offset = to;
  });
  bind_one(stack, "length", [](int dimension) { return dimension * 1.5; });
  Stack& as_stack = stack;
  as_stack.set_offset(-2, 0.25);
  EXPECT_EQ(seen_dimension, -2);
  EXPECT_EQ(seen_offset, 0.25);
  EXPECT_EQ(as_stack.length(4), 6.0);

  Mirror<Device> device;
  Device::Slot observer;
  Key seen_key;
  bool seen_set = true;
  bind_one(device, "attach", [&](Key const& key, Device::Slot* slot, bool set) {
    seen_key = key;
    seen_set = set;
    return slot;
  });
  EXPECT_EQ(static_cast<Device&>(device).attach({3, "x"}, &observer, false), &observer);
  EXPECT_EQ(seen_key, Key(3, "x"));
  EXPECT_FALSE(seen_set);

  // What a bound member throws reaches the caller unchanged.
  Mirror<Application> app;
  // The result type is spelled out because a lambda that only throws would deduce void, which does
  // not fit a string result.
  bind_one(app, "version", []() -> std::string { throw std::out_of_range("gone"); });
  EXPECT_THROW(static_cast<Application&>(app).version(), std::out_of_range);
}

TEST(Mirror, HandsSharedPointersOverAsACopyHeldForTheCall) {
  Mirror<Application> app;
  auto measurement = std::make_shared<Mirror<Measurement>>();
  Shared<Measurement> that = measurement;
  const long before = that.use_count();
  long during = 0;
  // std::function moves its own by-value parameter into this lambda's, so the lambda adds no third
  // count.
  bind_one(app, "activate", [&](Shared<Measurement> received) { during = received.use_count(); });
  static_cast<Application&>(app).activate(that);
  EXPECT_EQ(during, before + 2);  // the override's parameter and the member's copy
  EXPECT_EQ(that.use_count(), before);
}

TEST(Mirror, OverloadsReachTheirOwnMembers) {
  Mirror<Application> app;
  std::vector<std::string> calls;
  bind_one(app, "start", [&](int flags) {
    calls.push_back("start(int " + std::to_string(flags) + ")");
    return Shared<Future>();
  });
  bind_one(app, "start", [&](Shared<Measurement>) { calls.push_back("start(measurement)"); }, 1);
  bind_one(app, "connect_query_cb", [&](QueryCb, int timeout) {
    calls.push_back("connect_query_cb(cb, " + std::to_string(timeout) + ")");
    return true;
  });
  bind_one(app, "connect_query_cb", [&](QueryCb) {
    calls.push_back("connect_query_cb(cb)");
    return false;
  }, 1);
  Application& a = app;
  a.start();
  a.start(MeasurementStartFlags::Continue);
  a.start(Shared<Measurement>());
  // False shows that the mirror's one-argument override ran: the interface's own body would have
  // passed -1 to the longer overload, which returns true here.
  EXPECT_FALSE(a.connect_query_cb(nullptr));
  EXPECT_TRUE(a.connect_query_cb(nullptr, 7));
  EXPECT_EQ(calls, (std::vector<std::string>{"start(int 0)", "start(int 2)", "start(measurement)",
                                             "connect_query_cb(cb)", "connect_query_cb(cb, 7)"}));
}

TEST(Mirror, InterfaceBodiesCallTheLongerOverloads) {
  Mirror<Application> app;
  int measurement_timeout = 0, query_timeout = 0;
  MeasurementSignal::signal seen_signal{};
  bind_one(app, "connect_measurement_cb", [&](MeasurementCb, MeasurementSignal::signal to, int t) {
    seen_signal = to;
    measurement_timeout = t;
    return true;
  });
  bind_one(app, "connect_query_cb", [&](QueryCb, int t) {
    query_timeout = t;
    return true;
  });
  // The interface's own shorter overloads (a host that does not override them).
  EXPECT_TRUE(app.Application::connect_measurement_cb(nullptr, MeasurementSignal::end_step));
  // The qualified name switches off virtual dispatch, so the interface's body runs although the
  // mirror overrides it. Its call to the longer overload is virtual again and reaches the bound
  // member. The mirror's own short overload is unbound here and would throw.
  EXPECT_TRUE(app.Application::connect_query_cb(nullptr));
  EXPECT_EQ(seen_signal, MeasurementSignal::end_step);
  EXPECT_EQ(measurement_timeout, Application::infinite);
  EXPECT_EQ(query_timeout, -1);

  // A device without signals answers false and leaves the callback alone.
  Mirror<Device> device;
  auto callback = std::make_shared<Velk::Function<void(JSON::Value)>>([](JSON::Value) {});
  EXPECT_FALSE(device.Device::connect_signal0(callback));
  EXPECT_FALSE(device.Device::disconnect_signal1(nullptr));
  EXPECT_EQ(callback.use_count(), 1);
}

TEST(Mirror, ValueAtARootAsksForTheEmptyPath) {
  Mirror<Application> app;
  Mirror<Device> device;
  std::vector<std::pair<std::string, ValueTree::root>> asked;
  // bind_one copies this lambda into both mirrors, but the copies share asked by reference, so
  // calls to app and device land in one list in call order.
  auto record = [&](std::string const& path, ValueTree::root root) {
    asked.emplace_back(path, root);
    return Shared<Value>();
  };
  bind_one(app, "value_at", record);
  bind_one(device, "value_at", record);
  app.value_at(ValueTree::Hardware);
  app.value_at();
  device.value_at(ValueTree::Status);
  static_cast<Application&>(app).value_at("a/b");
  using Asked = std::vector<std::pair<std::string, ValueTree::root>>;
  EXPECT_EQ(asked, (Asked{{"", ValueTree::Hardware},
                          {"", ValueTree::Measurement},
                          {"", ValueTree::Status},
                          {"a/b", ValueTree::Measurement}}));
}

TEST(Mirror, HostTextIsNoMethod) {
  Mirror<Application> app;
  EXPECT_EQ(app.host(), "");
  app.set_host("scope-7");
  std::vector<std::string> names;
  Mirror<Application>::accept_(Names_Visitor{&names});
  EXPECT_EQ(app.host(), "scope-7");
  // This number has to follow the interface: a method added to Application changes it, while host
  // and set_host add nothing to the visit.
  EXPECT_EQ(names.size(), 78u);
}

TEST(Mirror, StackArrayMapsTheSegmentThatShareNames) {
  if (auto problem = Velk::test_shared_memory(); !problem.empty())
    GTEST_SKIP() << "no shared memory here: " << problem;
  Velk::Array samples(16);
  const std::string name = samples.share();
  // Written after sharing, so reading 42 through the mapping shows that share() took no snapshot.
  samples.data()[3] = 42;

  Mirror<Stack> stack;
  int shares = 0;
  bind_one(stack, "share", [&] {
    ++shares;
    return name;
  });
  auto first = stack.array();
  auto second = stack.array();
  EXPECT_EQ(shares, 2);  // nothing is cached
  // The mapping may be larger than the 16 samples but not smaller, as elements 3 and 5 are
  // accessed next.
  ASSERT_GE(first->size(), 16u);
  EXPECT_EQ(first->data()[3], 42);
  second->data()[5] = 7;
  EXPECT_EQ(samples.data()[5], 7);  // the samples are shared, not copied

  bind_one(stack, "share", []() -> std::string { throw std::runtime_error("Data not available."); });
  EXPECT_THROW(stack.array(), std::runtime_error);
}

}  // namespace
