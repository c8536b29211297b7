# The JSON bridge as scripts see it: json_value converts to JSON and back,
# test_to_json_value_string shows the JSON text in between.
import math

import numpy as np
import pytest

import _lythpy as m


class Sized:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i * 10


class Unsized:
    # A sequence without a length, whose items never run out.
    def __getitem__(self, i):
        return i


class NoLength:
    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        return i


class Shrinking:
    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError("gone")
        return i


class StrDict(dict):
    pass


# (Python value, JSON text)
TEXTS = [
    (None, "null"), (True, "true"), (False, "false"),
    (1, "1"), (-2**63, "-9223372036854775808"), (2**63 - 1, "9223372036854775807"),
    (1.5, "1.5"), (float("nan"), '"NaN"'), (float("inf"), '"Infinity"'),
    (float("-inf"), '"-Infinity"'), (1 + 2j, '{"":1,"i":2}'),
    (complex(float("nan"), 0), '{"":"NaN","i":0}'),
    ("é", '"é"'), ("a\0b", '"a\\u0000b"'),
    ((1, "a"), '[1,"a"]'), ([1, "a"], '[1,"a"]'), (b"ab", "[97,98]"),
    (bytearray(b"\x00\xff"), "[0,255]"), (range(3), "[0,1,2]"), (Sized(), "[0,10,20]"),
    ({"b": [1], "a": {}}, '{"a":{},"b":[1]}'), (StrDict(k=1), '{"k":1}'),
    ({"a\0b": 1, "a\0c": 2}, '{"a\\u0000b":1,"a\\u0000c":2}'),
    ([], "[]"), ({}, "{}"),
    # NumPy scalars by type; booleans become unsigned numbers
    (np.bool_(True), "1"), (np.int8(-3), "-3"), (np.uint8(255), "255"),
    (np.int16(-300), "-300"), (np.uint16(65535), "65535"), (np.int32(-7), "-7"),
    (np.uint32(2**32 - 1), "4294967295"), (np.int64(-2**63), "-9223372036854775808"),
    (np.uint64(2**64 - 1), "18446744073709551615"), (np.float32(1.5), "1.5"),
    (np.float32("inf"), '"Infinity"'), (np.float32("nan"), '"NaN"'), (np.float64(0.25), "0.25"),
    (np.complex64(1 + 2j), '{"":1,"i":2}'), (np.complex128(-1j), '{"":-0,"i":-1}'),
    # arrays: items in order; 0-d arrays as their element
    (np.array([True, False]), "[1,0]"), (np.array([1, 2]), "[1,2]"),
    (np.array([[1, 2], [3, 4]], dtype=np.uint8), "[[1,2],[3,4]]"),
    (np.array(5), "5"), (np.array(2.5, dtype=">f8"), "2.5"), (np.array(1 + 1j), '{"":1,"i":1}'),
]


@pytest.mark.parametrize("value,text", TEXTS, ids=[repr(t) for _, t in TEXTS])
def test_json_text_of_python_values(value, text):
    assert m.test_to_json_value_string(value) == text


# (Python value, what json_value gives back)
ROUND_TRIPS = [
    ((1, 2), [1, 2]), (1 + 2j, 1 + 2j), (float("inf"), "Infinity"), (True, True),
    ({"": 1, "i": 2}, 1 + 2j), ({"": 1, "i": 2, "x": 3}, 1 + 2j),
    ({"": 2**60 + 1, "i": 0}, {"": 2**60 + 1, "i": 0}), ({"": "1", "i": 0}, {"": "1", "i": 0}),
    ({"i": 1}, {"i": 1}), ({}, {}), ([], []), ("a\0b", "a\0b"),
    (np.uint64(2**64 - 1), 2**64 - 1), (np.bool_(False), 0), ([[1.5, None]], [[1.5, None]]),
]


@pytest.mark.parametrize("value,back", ROUND_TRIPS, ids=[repr(v) for v, _ in ROUND_TRIPS])
def test_json_value_round_trip(value, back):
    result = m.json_value(value)
    assert result == back and type(result) is type(back)


def test_nan_strings_read_as_complex_parts():
    result = m.json_value({"": "NaN", "i": 0})
    assert isinstance(result, complex) and math.isnan(result.real) and result.imag == 0


def _cycle_list():
    a = []
    a.append(a)
    return a


def _cycle_dict():
    d = {}
    d["self"] = d
    return d


def _deep(n):
    x = []
    for _ in range(n):
        x = [x]
    return x


RECURSION = "RecursionError: maximum recursion depth exceeded while converting a Python object to JSON"

# (value, RuntimeError text)
REFUSALS = [
    (2**63, "Value conversion overflow."), (2**64, "Value conversion overflow."),
    (-2**63 - 1, "Value conversion overflow."),
    (object(), "Unsupported value type."), ({1, 2}, "Unsupported value type."),
    ((i for i in range(3)), "Unsupported value type."), (Unsized(), "Unsupported value type."),
    (NoLength(), "Unsupported value type."), (m.IsConvertible(), "Invalid object."),
    (m.Promise(), "Invalid object."), (m.make_ready_future(1), "Invalid object."),
    (m.Log(), "Unsupported value type."),
    ({1: "a"}, "basic_string: construction from null is not valid"),
    ("\ud800", "basic_string: construction from null is not valid"),
    (Shrinking(), "IndexError: gone"),
    (np.str_("a"), "Unsupported array type."), (np.float16(1), "Unsupported array type."),
    (np.longdouble(1), "Unsupported array type."), (np.clongdouble(1), "Unsupported array type."),
    (np.longlong(1), "Unsupported array type."), (np.array("x"), "Unsupported array type."),
    (np.array(None, dtype=object), "Unsupported array type."),
    (np.datetime64("2020-01-01"), "Unsupported array type."),
    ([np.clongdouble(1)], "Unsupported array type."),
    (_cycle_list(), RECURSION), (_cycle_dict(), RECURSION), (_deep(100000), RECURSION),
]


@pytest.mark.parametrize("value,text", REFUSALS, ids=[t for _, t in REFUSALS])
def test_refusals(value, text):
    with pytest.raises(RuntimeError) as error:
        m.json_value(value)
    assert str(error.value) == text
    with pytest.raises(RuntimeError) as error:
        m.test_to_json_value_string(value)
    assert str(error.value) == text


def test_nesting_up_to_the_limit_converts_both_ways():
    x = _deep(900)
    assert m.json_value(x) == x


def test_sequence_is_read_by_index_and_may_not_mutate_under_the_conversion():
    class Mutating(list):
        def __getitem__(self, i):
            value = super().__getitem__(i)
            outer.clear()
            return value

    outer = [Mutating([1, 2]), 5, 6]
    # The items already taken stay valid while the outer list is emptied.
    with pytest.raises(RuntimeError, match="^IndexError"):
        m.json_value(outer)
