// Stack samples as NumPy arrays over the stack's own memory, and NumPy arrays as the samples
// of new stacks.
#include "python/numpy_api.hpp"

#include <cstring>
#include <memory>
#include <string>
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

  // The array and its views outlive the stack and its memory; the mapping goes with the
  // last of them.
  std::weak_ptr<Velk::Array> mapping = mapping_of(again);
  EXPECT_EQ(mapping.use_count(), 1);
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
  const std::string text = error([&] { Python::stack_data(lying); });
  EXPECT_NE(text.find("holds 50 bytes, fewer than the 96 expected."), std::string::npos) << text;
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
