// Property values and Python objects, both ways: the round trips scripts rely on (a value
// set as a tag comes back as the same kind of object), the layout of the property side,
// and the refusals.
#include "python/numpy_api.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/handles.hpp"
#include "python/properties.hpp"
#include "python/wrapping.hpp"
#include "support/embedded_python.hpp"
#include "support/error_text.hpp"

using test_support::error_of;
using test_support::run_python;
using test_support::eval;
using test_support::holds;

namespace {

// Turns Python values into properties with ompy_py2prop and back with ompy_prop2py, checking the
// property in between as well as the object that returns. The fixture holds the interpreter lock
// and defines, in Python's __main__, the classes and helpers that the expressions of the tests
// name. Where a layout is to be set exactly, properties are built by hand and only the way back is
// run. Converting an object registers its class in Python::class_registry_, so some tests convert
// one first and then read a structure of that name. Refusals are compared by text and their Python
// error is cleared, as the fixture expects none pending at its end.
constexpr int A = velk_dt_array_flag;

// With the interpreter lock held, the classes of the tests defined, and a package "lythpy"
// with a class Struct loaded, as the default structure class is looked up once per process.
class Properties : public ::testing::Test {
 protected:
  // Runs anew for each test, so Point and the other classes are new objects each time. Struct
  // alone is kept once it is loaded: the look-up of the default class is remembered, and a second
  // Struct would no longer be the type that comes back.
  Properties() {
    // Reading the __dict__ of a Shrinker cuts the list to one item and the array to none, so
    // either container shrinks while its first item converts. same() compares types before values,
    // because True == 1 and np.int64(7) == 7 would hide a change of kind; it also compares the
    // order of dictionary keys.
    run_python(
        "import sys, types\n"
        "import numpy as np\n"
        "if not hasattr(sys.modules.get('lythpy'), 'Struct'):\n"
        "    package = types.ModuleType('lythpy')\n"
        "    class Struct: pass\n"
        "    package.Struct = Struct\n"
        "    sys.modules['lythpy'] = package\n"
        "Struct = sys.modules['lythpy'].Struct\n"
        "class Point:\n"
        "    def __init__(self, x=0, y=0): self.x, self.y = x, y\n"
        "class Slotted:\n"
        "    __slots__ = ('a',)\n"
        "class Failing:\n"
        "    def __init__(self): raise ValueError('no')\n"
        "class Raising:\n"
        "    def __len__(self): return 2\n"
        "    def __getitem__(self, i): raise ValueError('boom')\n"
        "class Shrinker:\n"
        "    @property\n"
        "    def __dict__(self):\n"
        "        del shrinking.items[1:]\n"
        "        shrinking.array.resize(0, refcheck=False)\n"
        "        return {}\n"
        "def shrinking(kind):\n"
        "    shrinking.items = [Shrinker(), 1, 2]\n"
        "    shrinking.array = np.array(shrinking.items, dtype=object)\n"
        "    return getattr(shrinking, kind)\n"
        "def same(a, b):\n"
        "    if type(a) is not type(b): return False\n"
        "    if isinstance(a, np.ndarray):\n"
        "        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)\n"
        "    if isinstance(a, (list, tuple)):\n"
        "        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))\n"
        "    if isinstance(a, dict):\n"
        "        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)\n"
        "    if hasattr(a, '__dict__'): return same(vars(a), vars(b))\n"
        "    return a == b\n");
  }
  // An error that a test leaves pending fails that test here, before it can disturb the next one.
  // The body runs before lock_ is destroyed, so the interpreter may still be asked.
  ~Properties() override { EXPECT_EQ(PyErr_Occurred(), nullptr); }

  static std::string repr(PyObject* value) {
    Python::Object text(PyObject_Repr(value));
    return text ? text.as<std::string>() : "<no repr>";
  }
  // The evaluated object is a temporary, released once the conversion returns; what a test then
  // reads must be held by the property itself.
  static OProp to_prop(const std::string& expression) {
    OProp prop;
    ompy_py2prop(eval(expression), prop);
    return prop;
  }
  // The expression is evaluated outside error_of, so only a failure of the conversion counts as
  // the refusal. The error is cleared for the sake of the next case and of the fixture's final
  // check.
  static std::string py2prop_error(const std::string& expression) {
    Python::Object value = eval(expression);
    OProp prop;
    const std::string text = error_of([&] { ompy_py2prop(value, prop); });
    PyErr_Clear();
    return text;
  }
  // The handle takes the new object if the conversion succeeds after all, so a failing test does
  // not leak it.
  static std::string prop2py_error(const OProp& prop) {
    const std::string text = error_of([&] { Python::Object(ompy_prop2py(prop)); });
    PyErr_Clear();
    return text;
  }

  // As a member it is locked before the constructor's body runs and unlocked after the
  // destructor's body, so handles local to a test are released under the lock.
  Python::Global_Interpreter_Lock lock_;
};

// The first of dims varies fastest, the reverse of NumPy's shape: {3, 2} comes back as shape (2,
// 3). Without dims no size is set, and two elements of kind 0 come back as shape (2, 1). The value
// of bits goes to userbits, which selects the Python sequence type.
template <class T>
OProp array_of(std::vector<T> elements, std::vector<std::size_t> dims = {}, std::uint64_t bits = 0) {
  OProparray<T> array(elements.begin(), elements.end());
  if (!dims.empty()) array.set_size(dims, OProparrayBase::reshape_checked);
  array.userbits = bits;
  return OProp(std::move(array));
}

// Returns a reference into prop. Called on a temporary, it is valid only to the end of that full
// expression.
const OPropstruct& members_of(const OProp& prop) { return prop.get<OPropstruct>(); }

std::vector<std::string> names_of(const OProp& prop) {
  std::vector<std::string> names;
  for (const auto& member : members_of(prop)) names.push_back(member.first);
  return names;
}

// Needs no fixture: only integers go in and out, and no Python object is touched.
TEST(PropertyTypes, CodesAndNumPyTypes) {
  // 0x80000040 is above the largest int, so the cast makes it negative. It has to give the same
  // NumPy type as velk_dt_single.
  EXPECT_EQ(ompy_get_npy(static_cast<int>(0x80000040u)), NPY_FLOAT);
  EXPECT_EQ(ompy_get_npy(velk_dt_single), NPY_FLOAT);
  EXPECT_EQ(ompy_get_npy(velk_dt_int64), NPY_LONG);
  EXPECT_EQ(ompy_get_npy(velk_dt_cplx_single), NPY_CFLOAT);
  // Codes without a NumPy element type answer NPY_NOTYPE instead of failing, so a caller has to
  // test for it.
  for (int code : std::initializer_list<int>{velk_dt_struct, velk_dt_rgb, velk_dt_packed_color, velk_dt_empty, 0})
    EXPECT_EQ(ompy_get_npy(code), NPY_NOTYPE) << code;
  // Literals rather than the velk_dt names: a constant that changed its value would go unnoticed
  // if both sides used it.
  EXPECT_EQ(ompy_get_dt(NPY_LONG), 8192);
  EXPECT_EQ(ompy_get_dt(NPY_ULONG), 4096);
  EXPECT_EQ(ompy_get_dt(NPY_BOOL), 0x10000);
  EXPECT_EQ(ompy_get_dt(NPY_OBJECT), 0x4000);
  EXPECT_EQ(ompy_get_dt(NPY_UNICODE), 0x20000);
  EXPECT_EQ(ompy_get_dt(NPY_CDOUBLE), static_cast<int>(0x40000080));
  // Zero is the answer for types without a code, and ompy_get_npy(0) gives NPY_NOTYPE in turn.
  // NPY_LONGLONG is among them although NPY_LONG has a code: the type number decides, not the
  // width.
  for (int type : {NPY_LONGLONG, NPY_ULONGLONG, NPY_STRING, NPY_HALF, NPY_LONGDOUBLE, NPY_NOTYPE})
    EXPECT_EQ(ompy_get_dt(type), 0) << type;
}

TEST_F(Properties, RegistryKeepsOneClassPerNameAndLooksTheDefaultUpOnce) {
  Python::Object first = eval("type('A', (), {})"), second = eval("type('A', (), {})");
  // Counts are compared with this start value, since a class is also referenced from its own
  // internals, such as its method resolution order.
  const Py_ssize_t before = Py_REFCNT(first.get());
  Python::Registry registry;
  EXPECT_EQ(registry.add("A", first), first.get());
  EXPECT_EQ(Py_REFCNT(first.get()), before + 1);
  // Adding under a taken name replaces the class and gives up the reference to the old one, so the
  // count of first falls back to where it began.
  registry.add("A", second);
  EXPECT_EQ(Py_REFCNT(first.get()), before);
  EXPECT_EQ(registry.find("A"), second.get());
  EXPECT_EQ(registry.find("B"), nullptr);
  registry.clear();
  EXPECT_EQ(registry.find("A"), nullptr);

  // Not loaded at the first look-up: not seen later either, and nothing is imported.
  run_python("saved = sys.modules.pop('lythpy')\n");
  // The outcome of the look-up is kept in each registry, so local ones are used here and
  // Python::class_registry_ keeps its own.
  Python::Registry early;
  EXPECT_EQ(early.find_structure_class("lythpy.Struct"), nullptr);
  // The expression does not use r, so None is passed merely to fill the argument.
  EXPECT_TRUE(holds(Py_None, "'lythpy' not in sys.modules"));
  // Put back for the later tests too: without the package the fixture would make another Struct,
  // different from one already looked up.
  run_python("sys.modules['lythpy'] = saved\n");
  EXPECT_EQ(early.find_structure_class("lythpy.Struct"), nullptr);
  Python::Registry late;
  EXPECT_EQ(late.find_structure_class("lythpy.Struct"), eval("Struct").get());
  late.clear();
}

// What comes back is the same kind of object as what went in (or `back` where given), and
// the property in between has the expected type code, sequence kind and dimensions.
TEST_F(Properties, RoundTrips) {
  // bits is 2 for a list, 4 for bytes, 6 for a tuple, 8 for a bytearray and 0 for the rest. dims
  // runs opposite to the NumPy shape. Both are compared only if the property is an array, so their
  // values in scalar and structure rows have no effect.
  struct Row {
    std::string value, back;
    int code;
    std::uint64_t bits;
    std::vector<std::size_t> dims;
  };
  // An empty dictionary gives a structure without members, hence without a class name, and returns
  // as the default class Struct. In the frombuffer row, 17 bytes less the first leave 16, two
  // float64 values that start one byte off the buffer's beginning.
  std::vector<Row> rows = {
      {"None", "", 0, 0, {}},
      {"True", "", velk_dt_logical, 0, {}},
      {"5", "", velk_dt_int32, 0, {}},
      {"-2**31", "", velk_dt_int32, 0, {}},
      {"1.5", "", velk_dt_double, 0, {}},
      {"1+2j", "", velk_dt_cplx_double, 0, {}},
      {"'hé\\0x'", "", velk_dt_char, 0, {}},
      {"b'hi'", "", A | velk_dt_uint8, 4, {}},
      {"bytearray(b'hi')", "", A | velk_dt_uint8, 8, {}},
      {"[1, 'a', None]", "", A | velk_dt_cell, 2, {}},
      {"range(3)", "[0, 1, 2]", A | velk_dt_cell, 2, {}},
      {"(1, (2.5, b''))", "", A | velk_dt_cell, 6, {}},
      {"{'b': 1, 'a': [None, {'c': bytearray()}]}", "", velk_dt_struct, 0, {}},
      {"{}", "Struct()", velk_dt_struct, 0, {}},
      {"Point(1, 2.5)", "", velk_dt_struct, 0, {}},
      {"np.zeros((2, 3), np.float32)", "", A | velk_dt_single, 0, {3, 2}},
      {"np.zeros((0, 3))", "", A | velk_dt_double, 0, {3, 0}},
      {"np.array([True, False, True])", "", A | velk_dt_logical, 0, {3}},
      {"np.array([b'ab', b'xyz'])", "", A | velk_dt_cell, 4, {2}},
      {"np.array([1, 'a', None], dtype=object)", "", A | velk_dt_cell, 0, {3}},
      {"np.array(['a', 'abc'])", "", A | velk_dt_char, 0, {2}},
      {"np.float32(1.5)", "", velk_dt_single, 0, {}},
      {"np.int64(7)", "", velk_dt_int64, 0, {}},
      {"np.uint8(3)", "", velk_dt_uint8, 0, {}},
      {"np.complex64(1j)", "", velk_dt_cplx_single, 0, {}},
      // 0-d arrays convert their element
      {"np.array(2.5)", "2.5", velk_dt_double, 0, {}},
      {"np.array(7, np.int16)", "np.int16(7)", velk_dt_int16, 0, {}},
      {"np.array('ab')", "'ab'", velk_dt_char, 0, {}},
      // arrays that are not C-ordered, aligned and native keep their element order
      {"np.asfortranarray(np.arange(6.).reshape(2, 3))", "np.arange(6.).reshape(2, 3)",
       A | velk_dt_double, 0, {3, 2}},
      {"np.arange(6).reshape(2, 3).T", "np.array([[0, 3], [1, 4], [2, 5]])", A | velk_dt_int64, 0,
       {2, 3}},
      {"np.arange(10)[::2]", "np.arange(0, 10, 2)", A | velk_dt_int64, 0, {5}},
      {"np.arange(5, dtype=np.int8)[::-1]", "np.arange(4, -1, -1, dtype=np.int8)",
       A | velk_dt_int8, 0, {5}},
      {"np.array([1, 2], '>i4')", "np.array([1, 2], np.int32)", A | velk_dt_int32, 0, {2}},
      {"np.frombuffer(bytes(17), np.uint8)[1:].view(np.float64)", "np.zeros(2)",
       A | velk_dt_double, 0, {2}},
      {"np.array(['ab', 'c'], '>U2')[::-1]", "np.array(['c', 'ab'])", A | velk_dt_char, 0, {2}},
  };
  const std::pair<const char*, int> numeric[] = {
      {"uint8", velk_dt_uint8},       {"int8", velk_dt_int8},
      {"uint16", velk_dt_uint16},     {"int16", velk_dt_int16},
      {"uint32", velk_dt_uint32},     {"int32", velk_dt_int32},
      {"uint64", velk_dt_uint64},     {"int64", velk_dt_int64},
      {"float32", velk_dt_single},    {"float64", velk_dt_double},
      {"complex64", velk_dt_cplx_single}, {"complex128", velk_dt_cplx_double}};
  // Three different extents and 24 distinct values make any mix-up of axes visible, and 0 to 23
  // fits even int8. Shape (2, 3, 4) is stored as {4, 3, 2}.
  for (const auto& [dtype, code] : numeric)
    rows.push_back({std::string("np.arange(24, dtype='") + dtype + "').reshape(2, 3, 4)", "",
                    A | code, 0, {4, 3, 2}});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    Python::Object value = eval(row.value);
    OProp prop;
    ompy_py2prop(value, prop);
    EXPECT_EQ(prop.get_id(), row.code);
    // Null for a property that is not an array, which leaves out the two checks for scalars and
    // structures.
    if (const OProparrayBase* array = prop.get_arr(false)) {
      EXPECT_EQ(array->userbits, row.bits);
      EXPECT_EQ(array->stored_dims(), row.dims);
    }
    Python::Object back(ompy_prop2py(prop));
    Python::Object expected = row.back.empty() ? value : eval(row.back);
    // Stored in __main__ because the expression given to holds() can only name Python globals; r
    // there is the object that came back.
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "expected", expected);
    EXPECT_TRUE(holds(back, "same(r, expected)")) << repr(back);
  }
}

TEST_F(Properties, StructuresKeepTheirMembersInOrder) {
  // The class name goes in after the first key, not ahead of it: two keys give the three members
  // b, __classname__, a. For objects such as Point it comes first.
  OProp dict = to_prop("{'b': 1, 'a': None}");
  EXPECT_EQ(names_of(dict), (std::vector<std::string>{"b", "__classname__", "a"}));
  EXPECT_EQ(members_of(dict)[1].second.get<OPropstring>(), L"dict");
  EXPECT_FALSE(members_of(dict)[2].second.has_content());
  // A key of that name is overwritten by the class name.
  OProp named = to_prop("{'__classname__': 'x', 'a': 1}");
  EXPECT_EQ(names_of(named), (std::vector<std::string>{"__classname__", "a"}));
  EXPECT_EQ(members_of(named)[0].second.get<OPropstring>(), L"dict");
  // No class name is added here, as there is no first key to put it after.
  EXPECT_TRUE(members_of(to_prop("{}")).empty());

  OProp point = to_prop("Point(1, 2.5)");
  EXPECT_EQ(names_of(point), (std::vector<std::string>{"__classname__", "x", "y"}));
  EXPECT_EQ(members_of(point)[0].second.get<OPropstring>(), L"Point");
  EXPECT_EQ(members_of(point)[1].second.get<int>(), 1);
  EXPECT_EQ(members_of(point)[2].second.get<double>(), 2.5);
  // Converting the object registered its class, which is how the way back finds Point by name. It
  // must be the Point of this test, not one registered for an earlier fixture under the same name.
  EXPECT_EQ(Python::class_registry_.find("Point"), eval("Point").get());
  // Objects without an attribute dictionary: the class name alone.
  for (const char* bare : {"Slotted()", "object()", "{1, 2}"}) {
    OProp prop = to_prop(bare);
    EXPECT_EQ(names_of(prop), std::vector<std::string>{"__classname__"}) << bare;
  }
  // An attribute of that name is converted into the member, here in place.
  OProp renamed = to_prop("type('Renamed', (), {})()");
  EXPECT_EQ(members_of(renamed)[0].second.get<OPropstring>(), L"Renamed");
  run_python("odd = Point()\nodd.__classname__ = 'Other'\n");
  EXPECT_EQ(members_of(to_prop("odd"))[0].second.get<OPropstring>(), L"Other");
}

TEST_F(Properties, TextsAndSequenceKinds) {
  // NumPy pads shorter texts with zero characters; they are no part of the text.
  OProp texts = to_prop("np.array(['a', 'abc'])");
  const auto& strings = texts.get<OProparray<OPropstring>>();
  // The array's type is <U3, so 'a' is stored with two zero characters behind it, which have to be
  // cut off.
  EXPECT_EQ(strings[0], L"a");
  EXPECT_EQ(strings[1], L"abc");
  // A zero character inside a str is kept.
  EXPECT_EQ(to_prop("'a\\0b'").get<OPropstring>(), std::wstring(L"a\0b", 3));
  // Byte strings: cells of uint8 arrays of the bytes kind.
  OProp bytes = to_prop("np.array([b'ab', b'x'])");
  const auto& cells = bytes.get<OProparray<OProp>>();
  EXPECT_EQ(cells[1].get<OProparray<unsigned char>>().userbits, 4u);
  // In the S2 array b'x' takes two bytes, the second of them padding, and one is left.
  EXPECT_EQ(cells[1].get<OProparray<unsigned char>>().size(), 1u);
  EXPECT_TRUE(cells[0].get<OProparray<unsigned char>>().stored_dims().empty());
}

TEST_F(Properties, PythonValuesThatAreRefused) {
  // Raising counts as a sequence of two items, and its own exception comes through unchanged. In
  // the __classname__ case the class name is already in place after 'a' as text when the list [1]
  // is converted into the same member: it finds char where it wants cell[]. The last expression is
  // a list that contains itself, which only a depth limit can end.
  const std::pair<const char*, const char*> cases[] = {
      {"2**31", "Integer overflow."},
      {"-2**31 - 1", "Integer overflow."},
      {"[1, 2**70]", "Integer overflow."},
      {"np.bool_(True)", "ERROR\n    Unsupported type 'numpy.bool'."},
      {"np.longlong(5)", "ERROR\n    Unsupported type 'numpy.longlong'."},
      {"np.float16(1)", "ERROR\n    Unsupported type 'numpy.float16'."},
      {"{1: 2}", "Cannot handle dictionaries with non-string keys."},
      {"Point(x={(1,): 0})", "Cannot handle dictionaries with non-string keys."},
      {"len", "Callables not supported yet."},
      {"Point", "Callables not supported yet."},
      {"[1, {'f': lambda: 0}]", "Callables not supported yet."},
      {"{'a': 1, '__classname__': [1]}", "Type mismatch: found char, expected cell[]"},
      {"Raising()", "ValueError: boom"},
      // containers that lose items while they convert
      {"shrinking('items')", "IndexError: list index out of range"},
      {"shrinking('array')", "NumPy array changed while it was converted."},
      {"{'\\ud800': 1}",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
       "surrogates not allowed"},
      {"(lambda l: (l.append(l), l)[1])([])",
       "RecursionError: maximum recursion depth exceeded while converting a Python object to "
       "a property"},
  };
  for (const auto& [expression, text] : cases) EXPECT_EQ(py2prop_error(expression), text) << expression;
}

TEST_F(Properties, ArraysBecomeNumPyArraysOrSequences) {
  OProp doubles = array_of<double>({0, 1, 2, 3, 4, 5}, {3, 2});
  Python::Object array(ompy_prop2py(doubles));
  // Property element (2, 1) is element 2 + 3 * 1.
  EXPECT_TRUE(holds(array, "r.dtype == np.float64 and r.shape == (2, 3) and r[1, 2] == 5 and "
                           "r.flags.c_contiguous and r.flags.owndata"))
      << repr(array);
  // The kind bits alone choose: other bits of userbits do not count.
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(array_of<double>({0, 1, 2, 3, 4, 5}, {3, 2}, 0x12))),
                    "r == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]"));
  // Both bits, 2 for a list and 4 for bytes, are set in 6, and together they mean a tuple.
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(array_of<int>({1, 2}, {}, 6))), "r == (1, 2)"));
  // The same two bytes, 104 and 105 ('h' and 'i'), under different kinds. 0x104 still has bit 4
  // set and reads as bytes; with 6 the elements become NumPy scalars, not Python ints.
  const std::pair<std::uint64_t, const char*> kinds[] = {
      {4, "r == b'hi'"},
      {0x104, "r == b'hi'"},
      {8, "type(r) is bytearray and r == b'hi'"},
      {6, "r == (104, 105) and type(r[0]) is np.uint8"},
      {0, "r.dtype == np.uint8 and r.shape == (2, 1)"},  // no dimensions: a row
  };
  for (const auto& [bits, expected] : kinds) {
    Python::Object value(ompy_prop2py(array_of<unsigned char>({104, 105}, {}, bits)));
    EXPECT_TRUE(holds(value, expected)) << bits << ' ' << repr(value);
  }
  // The longest text sets the width: three characters of four bytes each make an itemsize of 12.
  Python::Object texts(ompy_prop2py(array_of<OPropstring>({L"a", L"abc"}, {2})));
  EXPECT_TRUE(holds(texts, "r.dtype == np.dtype('<U3') and r.itemsize == 12 and list(r) == ['a', 'abc']"))
      << repr(texts);
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(array_of<OPropstring>({L"a"}, {}, 2))), "r == ['a']"));
  // The outer kind 4 marks the cells as byte strings, so the result has a fixed-width S type, as
  // wide as the longest element, instead of dtype object.
  OProp byte_strings = array_of<OProp>(
      {array_of<unsigned char>({'a', 'b'}, {}, 4), array_of<unsigned char>({'x', 'y', 'z'}, {}, 4)},
      {2}, 4);
  Python::Object strings(ompy_prop2py(byte_strings));
  EXPECT_TRUE(holds(strings, "r.dtype == np.dtype('S3') and list(r) == [b'ab', b'xyz']"))
      << repr(strings);
  // With kind 0 the cells form an object array, each cell converted on its own; the empty property
  // becomes None.
  Python::Object cells(ompy_prop2py(array_of<OProp>({OProp(1), OProp()}, {2})));
  EXPECT_TRUE(holds(cells, "r.dtype == object and list(r) == [1, None]")) << repr(cells);
  // The list bit is set, yet a logical array comes back as a NumPy array, unlike the doubles with
  // 0x12 above.
  Python::Object logical(ompy_prop2py(array_of<bool>({true, false, true}, {3}, 2)));
  EXPECT_TRUE(holds(logical, "r.dtype == np.bool_ and list(r) == [True, False, True]"));
}

TEST_F(Properties, ScalarsCellsAndStructures) {
  EXPECT_EQ(Python::Object(ompy_prop2py(OProp())).get(), Py_None);
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(OProp(5))), "type(r) is int and r == 5"));
  // Only int becomes a Python int; other integer types keep their width as NumPy scalars, here a
  // long of 64 bits.
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(OProp(7L))), "type(r) is np.int64 and r == 7"));
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(OProp(3u))), "type(r) is np.uint32"));
  // A single cell stands for the value it holds.
  OProp cell;
  cell.set<OProp>() = OProp(OPropstring(L"held"));
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(cell)), "r == 'held'"));

  // The class name "dict" selects a plain dictionary and is itself left out of the result.
  OProp dict;
  dict.set<OPropstruct>() = {{"__classname__", OProp(OPropstring(L"dict"))}, {"a", OProp(1)}};
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(dict)), "r == {'a': 1}"));
  OProp plain;
  // Without a class name the default class is used, and the members become attributes of a new
  // Struct.
  plain.set<OPropstruct>() = {{"a", OProp(1)}};
  EXPECT_TRUE(holds(Python::Object(ompy_prop2py(plain)), "type(r) is Struct and vars(r) == {'a': 1}"));
  // Classes that are not registered, or cannot be made without arguments: dictionaries.
  to_prop("Failing.__new__(Failing)");
  for (const wchar_t* name : {L"Nowhere", L"Failing"}) {
    OProp named;
    named.set<OPropstruct>() = {{"__classname__", OProp(OPropstring(name))}, {"a", OProp(1)}};
    EXPECT_TRUE(holds(Python::Object(ompy_prop2py(named)), "r == {'a': 1}"));
    // The ValueError from the failed construction must not stay pending, since the conversion
    // still returned a dictionary.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

TEST_F(Properties, PropertiesThatAreRefused) {
  OProp structs = array_of<OPropstruct>({OPropstruct()});
  EXPECT_EQ(prop2py_error(structs), "Unsupported array type.");
  // Not the same as OProp() without content, which becomes None: this one holds a value, of a type
  // with no Python form.
  EXPECT_EQ(prop2py_error(OProp(velk_EMPTY{})), "Unsupported type.");
  OProp numbered;
  // The class name has to be text; a number there is refused and not taken for an ordinary member.
  numbered.set<OPropstruct>() = {{"__classname__", OProp(3)}};
  EXPECT_EQ(prop2py_error(numbered), "Type mismatch: found int32, expected char");
  // Kind 4 on cells promises uint8 arrays throughout. The first element is one, the second an int,
  // and that ends the conversion.
  OProp mixed = array_of<OProp>({array_of<unsigned char>({1}), OProp(1)}, {}, 4);
  EXPECT_EQ(prop2py_error(mixed), "Type mismatch: found int32, expected uint8[]");
  // One above the last Unicode code point, 0x10FFFF. The single character takes four bytes in
  // UTF-32, hence positions 0-3 in the message.
  OProp bad_text(OPropstring(1, static_cast<wchar_t>(0x110000)));
  const std::string not_a_code_point =
      "UnicodeDecodeError: 'utf-32-le' codec can't decode bytes in position 0-3: code point not "
      "in range(0x110000)";
  EXPECT_EQ(prop2py_error(bad_text), not_a_code_point);
  EXPECT_EQ(prop2py_error(array_of<OPropstring>({bad_text.get<OPropstring>()})), not_a_code_point);
  OProp deep;
  OProp* innermost = &deep;
  // Each set() puts a new empty property inside the current one and returns it, which builds 3000
  // nested cells. Converting them must end in a Python error, not in an exhausted stack.
  for (int i = 0; i < 3000; ++i) innermost = &innermost->set<OProp>();
  EXPECT_EQ(prop2py_error(deep),
            "RecursionError: maximum recursion depth exceeded while converting a property to a "
            "Python object");
}

// What the wrappers call: failures become RuntimeError with the text.
TEST_F(Properties, WrapperConversions) {
  OProp prop;
  // The result tells success. On failure no C++ exception leaves the call: it returns false and a
  // Python error is pending, which the test has to clear.
  EXPECT_TRUE(Python::property_argument(eval("(1, 'a')"), prop));
  EXPECT_TRUE(holds(Python::Object(Python::property_result(prop)), "r == (1, 'a')"));
  EXPECT_FALSE(Python::property_argument(eval("2**31"), prop));
  EXPECT_STREQ(Python::fetch_error().what(), "RuntimeError: Integer overflow.");
  PyErr_Clear();
  OProp empty_scalar(velk_EMPTY{});
  // A null result with the error set is the way a Python extension function reports failure.
  EXPECT_EQ(Python::property_result(empty_scalar), nullptr);
  EXPECT_STREQ(Python::fetch_error().what(), "RuntimeError: Unsupported type.");
  PyErr_Clear();
  Remote::Type type{};
  EXPECT_TRUE(Python::type_argument(eval("'u2'"), type));
  EXPECT_EQ(type, Remote::UInt16);
  EXPECT_FALSE(Python::type_argument(eval("int"), type));
  EXPECT_STREQ(Python::fetch_error().what(), "RuntimeError: Unsupported stack type.");
  PyErr_Clear();
  // type_result gives a reference that the handle takes over and releases at the end of the
  // statement; the class itself lives on in NumPy.
  EXPECT_EQ(Python::Object(Python::type_result(Remote::Complex32)).get(), eval("np.complex64").get());
}

}  // namespace
