// The Python module's property and stack-array bridges beside their peers, in one run,
// in an embedded interpreter (the venv's, with its NumPy). A table of ratios closes the run.
//
// - tag: np.zeros(10**7) (80 MB of doubles) converted to a property value and back to a
//   NumPy array, what setting a stack tag and reading it back costs in this process, beside
//   one memcpy of its bytes into fresh memory (malloc'd: the system's small pages), into
//   memory in place already, and beside NumPy's arr.copy() (fresh memory on huge pages).
// - data/N: a stack's samples (N bytes in shared memory) as a NumPy array, as Stack.data()
//   makes it, called from a Python function, beside np.ndarray(buffer=SharedMemory(name).buf)
//   over the same segment. Both map the segment, make the array and drop both again.
//
// Ratios above 1 mean the module is faster than its peer.
#define LYTHPY_NUMPY_IMPORT
#include "python/numpy_api.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/handles.hpp"
#include "python/json_bridge.hpp"
#include "python/numpy_arrays.hpp"
#include "python/properties.hpp"
#include "support/array_stack.hpp"
#include "support/embedded_python.hpp"
#include "support/file_bench.hpp"

// Nothing here wraps a remote object.
std::shared_ptr<Remote::IsConvertible> Remote::to_object(PyObject*) { return nullptr; }

namespace {

using test_support::run_python;

constexpr std::size_t tag_elements = 10'000'000;

void tag_round_trip(benchmark::State& state) {
  Python::Global_Interpreter_Lock lock;
  Python::Object zeros = run_python("import numpy as np\nzeros = np.zeros(10**7)\n", "zeros");
  for (auto _ : state) {
    OProp tag;
    ompy_py2prop(zeros, tag);
    Python::Object back(ompy_prop2py(tag));
    benchmark::DoNotOptimize(back.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tag_elements * 8));
}

void memcpy_fresh(benchmark::State& state) { test_support::memcpy_fresh(state, tag_elements * sizeof(double)); }

// The copy alone: into memory whose pages are in place already.
void memcpy_warm(benchmark::State& state) {
  const std::size_t bytes = tag_elements * sizeof(double);
  std::vector<double> source(tag_elements), copy(tag_elements, 1.0);
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void numpy_copy(benchmark::State& state) {
  Python::Global_Interpreter_Lock lock;
  Python::Object zeros = run_python("import numpy as np\nzeros = np.zeros(10**7)\n", "zeros");
  for (auto _ : state) {
    Python::Object copy(PyObject_CallMethod(zeros, "copy", nullptr));
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tag_elements * 8));
}

// Stack.data() of the stack in the capsule `self`.
PyObject* _s_data(PyObject* self, PyObject*) {
  auto* stack = static_cast<Remote::Stack*>(PyCapsule_GetPointer(self, nullptr));
  try {
    return Python::stack_data(*stack);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}
PyMethodDef _s_data_def = {"data", &_s_data, METH_NOARGS, nullptr};

// A stack of `bytes` bytes of float32 samples, already in shared memory.
std::unique_ptr<test_support::Array_Stack> shared_stack(std::size_t bytes) {
  auto stack = std::make_unique<test_support::Array_Stack>(Remote::Float32,
                                                           std::vector<std::size_t>{bytes / 4});
  stack->share();
  return stack;
}

void stack_data(benchmark::State& state) {
  auto stack = shared_stack(static_cast<std::size_t>(state.range(0)));
  Python::Global_Interpreter_Lock lock;
  Python::Object capsule(PyCapsule_New(stack.get(), nullptr, nullptr));
  Python::Object data(PyCFunction_New(&_s_data_def, capsule));
  PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "data", data);
  Python::Object ours = run_python("def ours():\n    a = data()\n    del a\n", "ours");
  for (auto _ : state) {
    Python::Object done(PyObject_CallNoArgs(ours));
    if (!done) state.SkipWithError(Python::fetch_error().what());
  }
}

void shared_memory_view(benchmark::State& state) {
  auto stack = shared_stack(static_cast<std::size_t>(state.range(0)));
  Python::Global_Interpreter_Lock lock;
  Python::Object peer = run_python(
      "import numpy as np\n"
      "from multiprocessing.shared_memory import SharedMemory\n"
      "def peer(name, n):\n"
      "    shm = SharedMemory(name, track=False)\n"
      "    a = np.ndarray((n,), np.float32, buffer=shm.buf)\n"
      "    del a\n"
      "    shm.close()\n",
      "peer");
  Python::Object name(PyUnicode_FromString(stack->share().c_str()));
  Python::Object count(PyLong_FromSsize_t(state.range(0) / 4));
  for (auto _ : state) {
    Python::Object done(PyObject_CallFunctionObjArgs(peer, name.get(), count.get(), nullptr));
    if (!done) state.SkipWithError(Python::fetch_error().what());
  }
}

void print_ratios(const std::map<std::string, double>& seconds, std::FILE* out) {
  test_support::print_ratio_heading(out);
  const auto row = [&](const std::string& ours, const std::string& peer) {
    test_support::print_ratio_row(out, seconds, ours, peer);
  };
  row("tag", "memcpy");
  row("tag", "memcpy_warm");
  row("tag", "numpy_copy");
  for (const auto& [name, time] : seconds)
    if (name.rfind("data/", 0) == 0) row(name, "shared_memory_view/" + name.substr(5));
}

}  // namespace

int main(int argc, char** argv) {
  test_support::start_python();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("tag", tag_round_trip)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memcpy", memcpy_fresh)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memcpy_warm", memcpy_warm)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("numpy_copy", numpy_copy)->Unit(benchmark::kMillisecond);
  for (const std::int64_t bytes : {std::int64_t{1} << 20, std::int64_t{16} << 20,
                                   std::int64_t{256} << 20, std::int64_t{1} << 30}) {
    benchmark::RegisterBenchmark("data", stack_data)->Arg(bytes)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("shared_memory_view", shared_memory_view)
        ->Arg(bytes)
        ->Unit(benchmark::kMicrosecond);
  }
  return test_support::run_benchmarks(print_ratios);
}
