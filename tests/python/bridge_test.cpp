// The bridge driven from C++ with an embedded interpreter: what scripts cannot reach
// through the module's own functions (callback signatures other than void(), calls from
// threads the interpreter did not start, strings from the host that are not UTF-8, the
// teardown of the interpreter).
#define LYTHPY_NUMPY_IMPORT
#include "python/numpy_api.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/json/slot.hpp"
#include "python/handles.hpp"
#include "python/json_bridge.hpp"
#include "python/slots.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "support/embedded_python.hpp"
#include "support/error_text.hpp"
#include "support/test_thread.hpp"

using test_support::error_of;

// The wrapper layer is not part of this program: nothing here wraps a remote object.
std::shared_ptr<Remote::IsConvertible> Remote::to_object(PyObject*) { return nullptr; }

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NO_THROW(test_support::start_python()); }
};

const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

Python::Object run(const std::string& code, const char* result = nullptr) {
  return test_support::run_python(code, result);
}

template <class Sig>
std::shared_ptr<Velk::Function<Sig>> slot_for(PyObject* callable) {
  return Python::create<std::shared_ptr<Velk::Function<Sig>>>(callable);
}

// What the remote client does: call the slot through its JSON entry.
JSON::Value call(const std::shared_ptr<Velk::Abstract_Function>& slot, JSON::Array args) {
  return dynamic_cast<JSON::Abstract_Slot&>(*slot).call(JSON::Value(std::move(args)));
}

TEST(PythonHandles, ReferenceCountsOfCopiesAndAssignments) {
  Python::Global_Interpreter_Lock lock;
  PyObject* list = PyList_New(0);
  {
    Python::Object owner(list);  // takes the new reference over
    EXPECT_EQ(Py_REFCNT(list), 1);
    Python::Object copy(owner);
    EXPECT_EQ(Py_REFCNT(list), 2);
    copy = list;  // the pointer it holds: unchanged
    EXPECT_EQ(Py_REFCNT(list), 2);
    Python::Borrowed_Object borrowed(list);
    EXPECT_EQ(Py_REFCNT(list), 3);
    borrowed = nullptr;
    EXPECT_EQ(Py_REFCNT(list), 2);
    Python::Object empty(nullptr), empty_copy(empty);
    empty_copy = nullptr;
    EXPECT_EQ(empty.get(), nullptr);
    PyObject* extra = owner.steal_reference();
    EXPECT_EQ(Py_REFCNT(list), 3);
    Py_DECREF(extra);
  }
}

TEST(PythonHandles, TextOfStrKeepsNulAndRefusesOtherKinds) {
  Python::Global_Interpreter_Lock lock;
  Python::Object text(PyUnicode_FromStringAndSize("a\0b", 3));
  EXPECT_EQ(text.as<std::string>(), std::string("a\0b", 3));
  Python::Object number(PyLong_FromLong(5));
  EXPECT_EQ(error_of([&] { number.as<std::string>(); }),
            "basic_string: construction from null is not valid");
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
}

TEST(PythonHandles, FetchErrorLeavesTheErrorPending) {
  Python::Global_Interpreter_Lock lock;
  PyErr_SetString(PyExc_ValueError, "bad");
  EXPECT_STREQ(Python::fetch_error().what(), "ValueError: bad");
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
}

TEST(PythonHandles, NotifyPrintsTheWarningFromAForeignThread) {
  Python::Object stderr_copy;
  {
    Python::Global_Interpreter_Lock lock;
    stderr_copy = run("import io, sys\nsaved, sys.stderr = sys.stderr, io.StringIO()\n", "saved");
  }
  test_support::Thread([] { Python::notify("Connection reset by peer"); }).join();
  Python::Global_Interpreter_Lock lock;
  Python::Object text = run("captured = sys.stderr.getvalue()\nsys.stderr = saved\n", "captured");
  EXPECT_EQ(text.as<std::string>(), "RuntimeWarning: Connection reset by peer\n");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(PythonJson, StringsThatAreNotUtf8FailWithTheDecodeError) {
  Python::Global_Interpreter_Lock lock;
  const std::string bad = "ok\xff";
  for (const JSON::Value& value :
       {JSON::Value(bad), JSON::Value(JSON::Array{1, bad}), JSON::Value(JSON::Object{{"k", bad}}),
        JSON::Value(JSON::Object{{bad, 1}}), JSON::Value(JSON::Array{JSON::Object{{"k", bad}}})}) {
    EXPECT_EQ(Python::python_value(value), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
    PyErr_Clear();
  }
  Python::Object text(Python::python_value(JSON::Value(std::string("a\0b", 3))));
  EXPECT_EQ(PyUnicode_GetLength(text), 3);
}

TEST(PythonJson, DeepJsonEndsInRecursionError) {
  Python::Global_Interpreter_Lock lock;
  JSON::Value deep;
  JSON::Value* innermost = &deep;
  for (int i = 0; i < 100000; ++i) innermost = &*innermost->emplace_back(JSON::Value());
  EXPECT_EQ(Python::python_value(deep), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RecursionError));
  PyErr_Clear();
}

// The eight callback signatures, each with a callable of the right arity and the host's
// argument list.
TEST(PythonSlots, EverySignatureCallsWithTheHostsArguments) {
  Python::Global_Interpreter_Lock lock;
  run("seen = []\n"
      "def none(): seen.append(()); return None\n"
      "def one(x): seen.append(x); return x\n"
      "def query(q): return q['message'] + '!'\n"
      "def hook(action, value): seen.append((action, value)); return None\n");
  auto get = [](const char* name) { return run("", name); };
  Remote::QueryCb query = slot_for<std::string(Remote::Query const&)>(get("query"));
  Remote::Query asked;
  asked.message_ = "hello";
  JSON::Value query_form = Remote::to_json(asked);
  EXPECT_EQ(call(query, {query_form}), JSON::Value("hello!"));

  EXPECT_EQ(call(slot_for<Velk::Ignore_Result()>(get("none")), {}), JSON::Value());
  EXPECT_EQ(call(slot_for<void()>(get("none")), {}), JSON::Value());
  EXPECT_EQ(call(slot_for<Velk::Ignore_Result(Remote::Error)>(get("one")),
                 {Remote::to_json(Remote::Error{})}),
            Remote::to_json(Remote::Error{}));
  EXPECT_EQ(call(slot_for<Remote::HookCbSignature>(get("hook")), {5, JSON::Array{1}}), JSON::Value());
  EXPECT_EQ(call(slot_for<void(JSON::Value)>(get("one")), {"x"}), JSON::Value("x"));
  EXPECT_EQ(call(slot_for<JSON::Value(JSON::Value)>(get("one")), {2.5}), JSON::Value(2.5));
  EXPECT_EQ(call(slot_for<Velk::Ignore_Result(int)>(get("one")), {-1}), JSON::Value(-1));
}

TEST(PythonSlots, OneSlotPerCallableAndSignature) {
  Python::Global_Interpreter_Lock lock;
  run("def anything(*args): return len(args)\n"
      "class C:\n"
      "    def m(self, value): return [self.name, value]\n"
      "a, b = C(), C()\na.name, b.name = 'a', 'b'\n");
  Python::Object anything = run("", "anything");
  auto plain = slot_for<void()>(anything);
  auto json = slot_for<JSON::Value(JSON::Value)>(anything);
  EXPECT_EQ(slot_for<void()>(anything), plain);
  EXPECT_NE(static_cast<void*>(json.get()), static_cast<void*>(plain.get()));
  EXPECT_NE(dynamic_cast<JSON::Slot<JSON::Value(JSON::Value)>*>(json.get()), nullptr);
  EXPECT_NE(dynamic_cast<JSON::Slot<void()>*>(plain.get()), nullptr);
  EXPECT_EQ(call(json, {1}), JSON::Value(1));

  // Two bound-method objects of one method and instance share a slot; another instance
  // has its own, called with its instance first.
  auto a1 = slot_for<void(JSON::Value)>(run("am1 = a.m", "am1"));
  auto a2 = slot_for<void(JSON::Value)>(run("am2 = a.m", "am2"));
  auto b1 = slot_for<void(JSON::Value)>(run("bm = b.m", "bm"));
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(call(b1, {7}), JSON::Value(JSON::Array{"b", 7}));
  // The typed call operator of a Python slot is empty.
  EXPECT_THROW((*a1)(JSON::Value()), std::bad_function_call);
}

TEST(PythonSlots, CountsAreCheckedAtCreationAndCall) {
  Python::Global_Interpreter_Lock lock;
  run("def none(): pass\ndef one(x): pass\ndef var(x, *rest): return len(rest)\n"
      "class C:\n    def alone(self): pass\nc = C()\n");
  EXPECT_EQ(error_of([&] { slot_for<void(JSON::Value)>(run("", "none")); }),
            "Signature mismatch: Callback expects less arguments than provided.");
  EXPECT_EQ(error_of([&] { slot_for<void(JSON::Value)>(run("ca = c.alone", "ca")); }),
            "Signature mismatch: Callback expects less arguments than provided.");
  EXPECT_EQ(error_of([&] { slot_for<void()>(run("", "one")); }),
            "Signature mismatch: Callback expects too many arguments.");
  auto one = slot_for<void(JSON::Value)>(run("", "one"));
  EXPECT_EQ(error_of([&] { call(one, {}); }), "Not enough arguments.");
  EXPECT_EQ(error_of([&] { call(one, {1, 2}); }), "Too many arguments.");
  auto var = slot_for<void(JSON::Value)>(run("", "var"));
  EXPECT_EQ(call(var, {1, 2, 3}), JSON::Value(2));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(PythonSlots, AVanishedCallableAnswersLikeTheClient) {
  std::shared_ptr<Velk::Function<void()>> slot;
  {
    Python::Global_Interpreter_Lock lock;
    run("class C:\n    def m(self): return 1\nc = C()\nf = lambda: 1\n");
    slot = slot_for<void()>(run("cm = c.m", "cm"));
    auto function = slot_for<void()>(run("", "f"));
    run("del c, cm, f\n");
    // The registry no longer holds either; the caller's pointers still work.
    EXPECT_EQ(error_of([&] { call(function, {}); }), "Slot vanished");
  }
  // Called, and released, on a thread the interpreter did not start.
  test_support::Thread([&] {
    EXPECT_EQ(error_of([&] { call(slot, {}); }), "Slot vanished");
    slot.reset();
  }).join();
}

TEST(PythonSlots, CallsFromManyForeignThreads) {
  std::shared_ptr<Velk::Function<JSON::Value(JSON::Value)>> slot;
  {
    Python::Global_Interpreter_Lock lock;
    slot = slot_for<JSON::Value(JSON::Value)>(run("def twice(x): return 2 * x\n", "twice"));
  }
  std::atomic<int> wrong{0};
  std::vector<test_support::Thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (call(slot, {t * 1000 + i}) != JSON::Value(2 * (t * 1000 + i))) ++wrong;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

void tear_down_while_a_foreign_thread_calls() {
  std::shared_ptr<Velk::Function<void()>> slot;
  Python::Object function;
  {
    Python::Global_Interpreter_Lock lock;
    function = run("def g(): return 1\n", "g");
    slot = slot_for<void()>(function);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  test_support::Thread caller([&] {
    while (!stop) {
      try {
        call(slot, {});
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Slot vanished");
      }
      ++calls;
    }
  });
  while (calls < 10) std::this_thread::yield();
  {
    Python::Global_Interpreter_Lock lock;
    Python::teardown(&Python::clear_slots);
    EXPECT_EQ(Python::detail::find({function.get(), nullptr, typeid(void())}), nullptr);
    function = Python::Object();
  }
  const int before = calls;
  while (calls < before + 10) std::this_thread::yield();
  stop = true;
  caller.join();
  test_support::Thread([&] {
    EXPECT_FALSE(Python::Global_Interpreter_Lock::open());
    EXPECT_EQ(error_of([&] { call(slot, {}); }), "Slot vanished");
    Python::notify("nobody listens");
    slot.reset();  // releases nothing of the interpreter's
  }).join();
  EXPECT_TRUE(Python::Global_Interpreter_Lock::open());  // the tearing-down thread
}

// The teardown shuts other threads out of the interpreter for the rest of the process, so
// the case runs in a process of its own: a child that runs this program again for this case
// alone, and ends with the verdict of its checks (their failures are in its output).
TEST(PythonSlots, TeardownEmptiesTheRegistryAndShutsForeignThreadsOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tear_down_while_a_foreign_thread_calls();
        std::exit(::testing::Test::HasFailure() ? EXIT_FAILURE : EXIT_SUCCESS);
      },
      ::testing::ExitedWithCode(EXIT_SUCCESS), "");
}

}  // namespace
