// Stack samples as NumPy arrays over the stack's own memory, and NumPy arrays as the samples
// of new stacks.
#include "python/numpy_api.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "python/handles.hpp"
#include "python/numpy_arrays.hpp"
#include "support/array_stack.hpp"
#include "support/embedded_python.hpp"
#include "support/error_text.hpp"

using test_support::Array_Stack;
using test_support::error_of;
using test_support::run_python;
using test_support::eval;
using test_support::holds;

// What the refusal of a segment of another size than the samples goes on to say.
const std::string changed_or_other_memory =
    "the stack changed while data() asked for it (data() again gives it as it is now), or its "
    "owner shares other memory than its samples.";

namespace {

class Stack_Arrays : public ::testing::Test {
 protected:
  Stack_Arrays() { run_python("import numpy as np\n"); }
  ~Stack_Arrays() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // The arrays of a test hold stack memory: none may outlive it in a global.
    run_python("r = value = None\n");
  }

  // The memory that the array's base object keeps alive.
  static std::weak_ptr<Velk::Array> mapping_of(PyObject* array) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(array));
    EXPECT_TRUE(PyCapsule_CheckExact(base));
    return *static_cast<std::shared_ptr<Velk::Array>*>(PyCapsule_GetPointer(base, nullptr));
  }
  template <class F>
  static std::string error(F&& f) {
    const std::string text = error_of(f);
    PyErr_Clear();
    return text;
  }

  Python::Global_Interpreter_Lock lock_;
};

TEST_F(Stack_Arrays, ElementTypesBothWays) {
  const std::pair<Remote::Type, const char*> types[] = {
      {Remote::UInt8, "np.uint8"},       {Remote::Int8, "np.int8"},
      {Remote::UInt16, "np.uint16"},     {Remote::Int16, "np.int16"},
      {Remote::UInt32, "np.uint32"},     {Remote::Int32, "np.int32"},
      {Remote::Float32, "np.float32"},   {Remote::Float64, "np.float64"},
      {Remote::Complex32, "np.complex64"}, {Remote::Complex64, "np.complex128"}};
  for (const auto& [type, name] : types) {
    Python::Object numpy(Python::numpy_type(type));
    EXPECT_EQ(numpy.get(), eval(name).get()) << name;
    EXPECT_EQ(Python::remote_type(numpy), type) << name;
  }
  EXPECT_EQ(Python::remote_type(eval("np.dtype('int16')")), Remote::Int16);
  EXPECT_EQ(Python::remote_type(eval("'f8'")), Remote::Float64);
  EXPECT_EQ(Python::remote_type(eval("'>u2'")), Remote::UInt16);
  for (const char* refused : {"np.bool_", "np.int64", "int", "np.float16", "'S3'", "1", "'nonsense'"})
    EXPECT_EQ(error([&] { Python::remote_type(eval(refused)); }), "Unsupported stack type.") << refused;
  EXPECT_EQ(error([&] { Python::numpy_type(static_cast<Remote::Type>(velk_dt_uint64)); }),
            "Unsupported stack type.");
}

TEST_F(Stack_Arrays, DataAliasesTheSamples) {
  auto stack = std::make_shared<Array_Stack>(Remote::Float32, std::vector<std::size_t>{4, 3, 2});
  Python::Object array(Python::stack_data(*stack));
  // The private samples were moved into shared memory before the array saw them.
  EXPECT_TRUE(stack->memory()->is_shared());
  EXPECT_TRUE(holds(array, "r.dtype == np.float32 and r.shape == (2, 3, 4) and "
                           "r.flags.c_contiguous and r.flags.aligned and r.flags.writeable and "
                           "not r.flags.owndata and (r == 0).all()"));
  run_python("r[1, 2, 3] = 7.5\n");
  float sample;
  std::memcpy(&sample, stack->memory()->data() + 23 * sizeof(float), sizeof sample);
  EXPECT_EQ(sample, 7.5f);
  // Samples the stack changes show in the array, and in the array of a later call.
  const float written = -1;
  std::memcpy(stack->memory()->data(), &written, sizeof written);
  Python::Object again(Python::stack_data(*stack));
  EXPECT_TRUE(holds(array, "r[0, 0, 0] == -1"));
  EXPECT_TRUE(holds(again, "r[1, 2, 3] == 7.5 and r[0, 0, 0] == -1"));
  EXPECT_EQ(stack->shares(), 2);
  // While an array of the segment lives, the next views the same mapping: NumPy sees them
  // as one memory.
  EXPECT_EQ(PyArray_DATA(reinterpret_cast<PyArrayObject*>(again.get())),
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  std::weak_ptr<Velk::Array> mapping = mapping_of(again);
  EXPECT_EQ(mapping.lock(), mapping_of(array).lock());
  EXPECT_EQ(mapping.use_count(), 2);

  // The array and its views outlive the stack and its memory; the mapping goes with the
  // last of them.
  stack.reset();
  array = Python::Object();
  run_python("view = r[1]\ndel r\n");  // r is the second array
  again = Python::Object();
  EXPECT_FALSE(mapping.expired());
  EXPECT_EQ(run_python("view[2, 3] += 1\nok = bool(view[2, 3] == 8.5)\n", "ok").get(), Py_True);
  run_python("del view\n");
  EXPECT_TRUE(mapping.expired());
}

TEST_F(Stack_Arrays, ShapesWithoutSamples) {
  // No dimensions: one sample, a 0-d array.
  Array_Stack scalar(Remote::Complex64, {});
  Python::Object zero_d(Python::stack_data(scalar));
  EXPECT_TRUE(holds(zero_d, "r.shape == () and r.dtype == np.complex128 and r[()] == 0"));
  run_python("r[()] = 1 + 2j\n");
  double parts[2];
  std::memcpy(parts, scalar.memory()->data(), sizeof parts);
  EXPECT_EQ(parts[0], 1);
  EXPECT_EQ(parts[1], 2);
  Array_Stack empty(Remote::UInt16, {0, 3});
  EXPECT_TRUE(holds(Python::Object(Python::stack_data(empty)), "r.shape == (3, 0) and not r.flags.owndata"));
}

TEST_F(Stack_Arrays, MemorySmallerThanTheSamplesIsRefused) {
  // A segment that holds less than the shape says (a peer's stack): refused at mapping.
  Array_Stack lying(Remote::Float32, {4, 3, 2}, 50);
  const std::string name = lying.memory()->share();
  EXPECT_EQ(error([&] { Python::stack_data(lying); }),
            "The stack's float32 samples of shape [4, 3, 2] take 96 bytes, but its shared memory segment '" +
                name + "' holds 50: " + changed_or_other_memory);
  // So is one that holds more: the array would not be the stack's samples.
  Array_Stack larger(Remote::Float32, {4, 3, 2}, 100);
  EXPECT_EQ(error([&] { Python::stack_data(larger); }),
            "The stack's float32 samples of shape [4, 3, 2] take 96 bytes, but its shared memory segment '" +
                std::string(larger.memory()->share()) + "' holds 100: " + changed_or_other_memory);
  auto small = std::make_shared<Velk::Array>(std::size_t{95});
  EXPECT_EQ(error([&] { Python::numpy_array(Remote::Float32, {4, 3, 2}, small); }),
            "The stack's sample memory holds 95 bytes, fewer than the 96 of its samples.");
  EXPECT_EQ(error([&] { Python::numpy_array(Remote::Float32, {1}, nullptr); }),
            "The stack has no sample memory.");
  EXPECT_EQ(error([&] { Python::numpy_array(Remote::UInt8, {1ul << 62, 4}, small); }),
            "Stack sizes too large.");
  // An element type without NumPy form is refused before the samples are shared.
  Array_Stack wide(static_cast<Remote::Type>(velk_dt_uint64), {2});
  EXPECT_EQ(error([&] { Python::stack_data(wide); }), "Unsupported stack type.");
  EXPECT_EQ(wide.shares(), 0);
  EXPECT_FALSE(wide.memory()->is_shared());
}

// A stack whose type, shape and segment the test sets, and which can change them as its
// segment is named: a host's stack that its console replaces while a client asks for it.
class Named_Stack final : public Array_Stack {
 public:
  Named_Stack(Remote::Type type, std::vector<std::size_t> sizes, std::string segment)
      : Array_Stack(type, sizes, 0), type_(type), sizes_(std::move(sizes)), segment_(std::move(segment)) {}

  Remote::Type type() const override { return type_; }
  std::vector<std::size_t> shape() const override { return sizes_; }
  std::string share() const override {
    if (as_named) std::exchange(as_named, nullptr)();
    return segment_;
  }

  Remote::Type type_;
  std::vector<std::size_t> sizes_;
  std::string segment_;
  mutable std::function<void()> as_named;  // runs once, as share() names the segment
};

// A segment of `bytes` bytes, each `fill`, under a name of this library's form, made with
// the system's own calls as another process makes one; removed as the object goes.
class Raw_Segment {
 public:
  Raw_Segment(std::string name, std::size_t bytes, unsigned char fill) : name_(std::move(name)) {
    const int fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    void* bytes_at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(bytes_at, MAP_FAILED);
    std::memset(bytes_at, fill, bytes);
    ::munmap(bytes_at, bytes);
    ::close(fd);
  }
  ~Raw_Segment() { ::shm_unlink(("/" + name_).c_str()); }
  Raw_Segment(const Raw_Segment&) = delete;
  Raw_Segment& operator=(const Raw_Segment&) = delete;

  // The same segment, made longer or shorter in place (new bytes are zero).
  void resize(std::size_t bytes) {
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
  }

  // A name that no segment has: one this library made, and removed again.
  static std::string free_name() { return Velk::Array(1).share(); }

 private:
  std::string name_;
};

const void* data_of(const Python::Object& array) {
  return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
}

TEST_F(Stack_Arrays, ANameThatNamesAnotherSegmentIsMappedAgain) {
  const std::string name = Raw_Segment::free_name();
  auto segment = std::make_unique<Raw_Segment>(name, 24, 1);
  Named_Stack stack(Remote::UInt8, {4, 3, 2}, name);
  Python::Object first(Python::stack_data(stack));
  EXPECT_TRUE(holds(first, "r.shape == (2, 3, 4) and (r == 1).all()"));

  // Its creator removes the segment and makes another under the same name: the arrays over
  // the first stay on it, and the next array views the new one.
  segment.reset();
  segment = std::make_unique<Raw_Segment>(name, 24, 2);
  Python::Object second(Python::stack_data(stack));
  EXPECT_TRUE(holds(second, "(r == 2).all()"));
  EXPECT_TRUE(holds(first, "(r == 1).all()"));
  EXPECT_NE(data_of(second), data_of(first));
  Python::Object third(Python::stack_data(stack));
  EXPECT_EQ(data_of(third), data_of(second));

  // The same segment made longer, for a stack of the longer shape: mapped again, whole.
  segment->resize(48);
  stack.sizes_ = {4, 3, 4};
  Python::Object longer(Python::stack_data(stack));
  EXPECT_NE(data_of(longer), data_of(second));
  EXPECT_TRUE(holds(longer, "r.shape == (4, 3, 4) and (r[:2] == 2).all() and (r[2:] == 0).all()"));
  run_python("r[3, 2, 3] = 9\n");
  EXPECT_EQ(data_of(Python::Object(Python::stack_data(stack))), data_of(longer));
  // The shorter shape over the longer segment is none of its stacks.
  stack.sizes_ = {4, 3, 2};
  EXPECT_EQ(error([&] { Python::stack_data(stack); }),
            "The stack's uint8 samples of shape [4, 3, 2] take 24 bytes, but its shared memory segment '" +
                name + "' holds 48: " + changed_or_other_memory);
  EXPECT_TRUE(holds(second, "(r == 2).all()"));
}

TEST_F(Stack_Arrays, AStackThatChangesWhileDataAsksIsRefused) {
  const std::string name = Raw_Segment::free_name();
  Raw_Segment segment(name, 24, 1);
  const std::string other_name = Raw_Segment::free_name();
  Raw_Segment other(other_name, 48, 2);
  Named_Stack stack(Remote::UInt8, {4, 3, 2}, name);

  // Replaced after its shape was asked and before its segment was named: the segment is the
  // new stack's, of another size.
  stack.as_named = [&] {
    stack.segment_ = other_name;
    stack.sizes_ = {8, 3, 2};
  };
  EXPECT_EQ(error([&] { Python::stack_data(stack); }),
            "The stack's uint8 samples of shape [4, 3, 2] take 24 bytes, but its shared memory segment '" +
                other_name + "' holds 48: " + changed_or_other_memory);
  EXPECT_TRUE(holds(Python::Object(Python::stack_data(stack)), "r.shape == (2, 3, 8) and (r == 2).all()"));

  // Replaced after its segment was named, by a stack of another shape or type whose samples
  // take as many bytes: the segment fits the shape asked first, but may be the old stack's
  // or the new one's.
  stack.segment_ = name;
  stack.sizes_ = {4, 3, 2};
  const std::pair<std::function<void()>, std::string> changes[] = {
      {[&] { stack.sizes_ = {2, 3, 4}; }, "uint8 of shape [2, 3, 4]"},
      {[&] { stack.type_ = Remote::Int8; }, "int8 of shape [4, 3, 2]"},
  };
  for (const auto& [change, after] : changes) {
    stack.type_ = Remote::UInt8;
    stack.sizes_ = {4, 3, 2};
    stack.as_named = change;
    EXPECT_EQ(error([&] { Python::stack_data(stack); }),
              "The stack changed while data() asked for it: uint8 of shape [4, 3, 2] before its shared "
              "memory segment was named, " + after + " after; data() again gives it as it is now.");
  }
  EXPECT_TRUE(holds(Python::Object(Python::stack_data(stack)), "r.dtype == np.int8 and r.shape == (2, 3, 4)"));

  // Replaced, and the old stack's segment removed, before the segment named was mapped.
  const std::string gone = Raw_Segment::free_name();
  stack.segment_ = gone;
  EXPECT_EQ(error([&] { Python::stack_data(stack); }),
            "Cannot open the shared memory segment '" + gone +
                "' in /dev/shm: No such file or directory. The stack changed while data() asked for it (data() "
                "again gives it as it is now), or its owner keeps its samples where this process "
                "cannot see them (on another machine, or in another /dev/shm).");
}

// Threads that ask for arrays at once, of a stack whose mapping a view holds and of one
// whose arrays come and go: each array views the one mapping of its segment that lives.
TEST_F(Stack_Arrays, ThreadsThatAskAtOnceShareOneMapping) {
  Array_Stack held_stack(Remote::UInt16, {64, 8});
  Array_Stack passing_stack(Remote::UInt8, {100});
  Python::Object held(Python::stack_data(held_stack));
  std::atomic<int> elsewhere{0};
  {
    Python::Released_Interpreter_Lock unlocked;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          Python::Global_Interpreter_Lock lock;
          Python::Object array(Python::stack_data(held_stack));
          Python::Object passing(Python::stack_data(passing_stack));
          Python::Object again(Python::stack_data(passing_stack));
          elsewhere += data_of(array) != data_of(held);
          elsewhere += data_of(again) != data_of(passing);
        }
      });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(Stack_Arrays, ArraysForNewStacks) {
  Python::Object bytes = eval("np.arange(10, dtype=np.uint8).reshape(2, 5)");
  Python::Array_Samples samples = Python::remote_data(bytes);
  EXPECT_EQ(samples.type, Remote::UInt8);
  EXPECT_EQ(samples.sizes, (std::vector<std::size_t>{5, 2}));
  EXPECT_EQ(samples.data, PyArray_DATA(reinterpret_cast<PyArrayObject*>(bytes.get())));
  EXPECT_EQ(samples.imag, nullptr);
  EXPECT_EQ(samples.array, nullptr);

  // Other layouts are copied into C order, native byte order.
  const std::pair<const char*, std::vector<std::size_t>> copied[] = {
      {"np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3))", {3, 2}},
      {"np.arange(6, dtype=np.int16)[::-1]", {6}},
      {"np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2]", {2, 3}},
      {"np.arange(6, dtype='>i2').reshape(3, 2)", {2, 3}},
  };
  for (const auto& [expression, sizes] : copied) {
    Python::Object given = eval(expression);
    Python::Array_Samples s = Python::remote_data(given);
    EXPECT_EQ(s.type, Remote::Int16) << expression;
    EXPECT_EQ(s.sizes, sizes) << expression;
    EXPECT_NE(s.owner.get(), given.get()) << expression;
    Python::Object expected = eval("np.ascontiguousarray(value, np.int16)");
    EXPECT_EQ(std::memcmp(s.data, PyArray_DATA(reinterpret_cast<PyArrayObject*>(expected.get())),
                          6 * sizeof(short)),
              0)
        << expression;
  }
  EXPECT_EQ(error([&] { Python::remote_data(eval("[1, 2]")); }), "Unsupported value type.");
  for (const char* refused : {"np.zeros(2, np.int64)", "np.zeros(2, bool)", "np.zeros(2, 'S2')"})
    EXPECT_EQ(error([&] { Python::remote_data(eval(refused)); }), "Unsupported stack type.") << refused;
}

}  // namespace
