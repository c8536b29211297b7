# The conventions every wrapper follows: argument conversion and its exact texts, counts,
# overloads and keywords, what reaches the native operation, results, empty instances,
# and the deprecation warnings. The native side is a journal stack (_lythpy_testing),
# which records every operation it receives with its arguments.
import math
import warnings

import numpy as np
import pytest

import _lythpy as m
import _lythpy_testing as testing


@pytest.fixture
def stack():
    s = testing.journal_stack(np.uint16, [4, 3])
    testing.journal(s)
    return s


def arg_text(method, number, declared):
    return f"in method 'Stack_{method}', argument {number} of type '{declared}'"


SIGNAL_OVERLOADS = ("Wrong number or type of arguments for overloaded function "
                    "'Stack_signal_data_changed'.\n  Possible C/C++ prototypes are:\n"
                    "    Remote::Stack::signal_data_changed(Velk::Array::Region const &) const\n"
                    "    Remote::Stack::signal_data_changed() const\n")


@pytest.mark.parametrize("method,args,error,text", [
    # int: a Python int (bool included) in the 32-bit range
    ("label", (1.5,), TypeError, arg_text("label", 2, "int")),
    ("label", ("1",), TypeError, arg_text("label", 2, "int")),
    ("label", (2**31,), OverflowError, arg_text("label", 2, "int")),
    ("label", (-2**31 - 1,), OverflowError, arg_text("label", 2, "int")),
    ("label", (2**63,), OverflowError, arg_text("label", 2, "int")),
    # size: 0 to 2**64 - 1
    ("col_labels", (-1,), OverflowError, arg_text("col_labels", 2, "std::size_t")),
    ("col_labels", (2**64,), OverflowError, arg_text("col_labels", 2, "std::size_t")),
    ("col_labels", (0.0,), TypeError, arg_text("col_labels", 2, "std::size_t")),
    # double: a float or an int a double can take
    ("set_length", (0, "x"), TypeError, arg_text("set_length", 3, "double")),
    ("set_offset", (0, None), TypeError, arg_text("set_offset", 3, "double")),
    ("set_length", (0, 10**400), TypeError, arg_text("set_length", 3, "double")),
    # texts through the JSON bridge: another kind is a bad variant access
    ("set_name", (5,), RuntimeError, "bad variant access"),
    ("set_name", (None,), RuntimeError, "bad variant access"),
    ("set_name", (b"x",), RuntimeError, "bad variant access"),
    ("set_name", (object(),), RuntimeError, "Unsupported value type."),
    ("set_labels", (["a", 1],), RuntimeError, "bad variant access"),
    ("set_labels", ("ab",), RuntimeError, "bad variant access"),
    ("set_lengths", ([1.0, "x"],), RuntimeError, "bad variant access"),
    ("set_lengths", ([2**53 + 1],), RuntimeError, "bad variant access"),
    ("set_col_labels", (0, [None]), RuntimeError, "bad variant access"),
    ("set_xy_col_positions", (0, [(1, 2, 3)]), RuntimeError, "bad variant access"),
    ("set_xy_col_positions", (0, [(1, "x")]), RuntimeError, "bad variant access"),
    ("set_xy_col_positions", (0, (1, 2)), RuntimeError, "bad variant access"),
    # regions: pairs of non-negative integers below 2**64
    ("signal_data_changed", ([(0, 10, 2)],), RuntimeError, "bad variant access"),
    ("signal_data_changed", ([(-1, 2)],), RuntimeError, "bad variant access"),
    ("signal_data_changed", ([(0, 1.5)],), RuntimeError, "bad variant access"),
    ("signal_data_changed", ([(0, 2**64)],), RuntimeError, "Value conversion overflow."),
    ("set_tag", ("k", {1: 2}), RuntimeError, "basic_string: construction from null is not valid"),
    # counts: fixed arity, and an overloaded method (at most 2 counting self)
    ("set_label", (0,), TypeError, "Stack_set_label expected 2 arguments, got 1"),
    ("set_label", (0, "a", 1), TypeError, "Stack_set_label expected 2 arguments, got 3"),
    ("signal_data_changed", (1, 2), TypeError, SIGNAL_OVERLOADS),
    ("signal_data_changed", (1, 2, 3), TypeError,
     "Stack_signal_data_changed expected at most 2 arguments, got 3\nAdditional information:\n"
     + SIGNAL_OVERLOADS),
])
def test_refused_arguments_name_the_argument_and_call_nothing(stack, method, args, error, text):
    with pytest.raises(error) as raised:
        getattr(stack, method)(*args)
    assert str(raised.value) == text
    assert testing.journal(stack) == []


def test_the_interpreter_refuses_counts_and_keywords_of_simple_methods(stack):
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        stack.labels(1)
    with pytest.raises(TypeError, match=r"takes exactly one argument \(0 given\)"):
        stack.label()
    for call in (lambda: stack.label(dimension=1), lambda: stack.set_label(0, to="x")):
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            call()


def test_arguments_reach_the_operation_unchanged(stack):
    stack.set_length(0, True)
    stack.set_offset(1, 3)
    stack.set_name(float("nan"))          # a non-finite float is the JSON text "NaN"
    stack.set_labels(("x", "y"))           # any sequence of str
    stack.set_lengths([1, 2.5, "Infinity"])
    stack.set_col_positions(2**64 - 1, [])
    stack.set_xy_col_positions(0, [(1, 2), [3.5, "NaN"]])
    stack.signal_data_changed()
    stack.signal_data_changed([])
    stack.signal_data_changed(((0, 10), [2.0, 3]))
    with pytest.raises(RuntimeError):
        stack.label(-1)                    # passed on; the stack decides about bounds
    assert testing.journal(stack) == [
        ["set_length", 0, 1.0], ["set_offset", 1, 3.0], ["set_name", "NaN"],
        ["set_labels", ["x", "y"]], ["set_lengths", [1.0, 2.5, "Infinity"]],
        ["set_col_positions", 2**64 - 1, []],
        ["set_xy_col_positions", 0, [[1.0, 2.0], [3.5, "NaN"]]],
        ["signal_data_changed", []], ["signal_data_changed", []],
        ["signal_data_changed", [[0, 10], [2, 3]]], ["label", -1]]


@pytest.mark.parametrize("given,passed", [
    ([2, "x"], [2, "x"]),
    ((2.0, "x"), [2, "x"]),
    ((-2**31, ""), [-2**31, ""]),
    ((2.5, "x"), "bad variant access"),
    ((True, "x"), "bad variant access"),
    ((2, "x", 3), "bad variant access"),
    ((2**31, "x"), "bad variant access"),
    (("x", 2), "bad variant access"),
    ({"2": "x"}, "bad variant access"),
])
def test_keys_are_an_int_and_a_text(given, passed):
    if isinstance(passed, str):
        with pytest.raises(RuntimeError, match=f"^{passed}$"):
            testing.echo_key(given)
    else:
        assert testing.echo_key(given) == passed


def test_devices_come_back_in_the_container_order():
    assert testing.echo_devices([("b", "1"), ("a", "2"), ("b", "0")]) == [
        ["a", "2"], ["b", "1"], ["b", "0"]]
    with pytest.raises(RuntimeError, match="^bad variant access$"):
        testing.echo_devices({"a": "b"})


def test_results_convert_by_their_declared_type(stack):
    stack.set_lengths([1.0, float("nan")])
    stack.set_xy_col_positions(1, [(1, 2)])
    stack.set_tag("t", {"a": [1, None, True]})
    stack.set_tag_("p", {"b": np.arange(3, dtype=np.int16)})
    assert stack.set_name("n") is None
    assert stack.name() == "n" and type(stack.name()) is str
    assert stack.shape() == [4, 3] and stack.number_of_elements() == 12
    assert stack.type() is np.uint16
    assert stack.lengths() == [1.0, "NaN"] and math.isnan(stack.length(1))
    assert stack.xy_col_positions(1) == [[1.0, 2.0]]
    assert stack.col_labels(5) == []
    assert stack.tag("t") == {"a": [1, None, True]} and stack.safe_tag("t") == stack.tag("t")
    prop = stack.tag_("p")
    assert prop["b"].dtype == np.int16 and list(prop["b"]) == [0, 1, 2]
    with pytest.raises(RuntimeError, match="^map::at$"):
        stack.tag("missing")
    assert stack.methods() == [] and m.Stack.name.__doc__ == "name(Object self) -> std::string"


def test_data_shares_the_stack_samples(stack):
    a = stack.data()
    assert a.shape == (3, 4) and a.dtype == np.uint16 and a.flags.c_contiguous
    a[2, 1] = 7
    assert stack.data()[2, 1] == 7
    del stack
    assert a.sum() == 7   # the array keeps the memory


def test_object_methods_on_a_local_object(stack):
    with pytest.raises(RuntimeError, match=r"^Object has no method 'm'\.$"):
        stack.call("m", ())
    with pytest.raises(RuntimeError, match=r"^TypeError: object of type 'int' has no len\(\)$"):
        stack.call("m", 5)
    with pytest.raises(RuntimeError, match="^bad variant access$"):
        stack.call(1, [])
    future = stack.connection_future()
    assert type(future) is m.Future and future.wait_for(0) == m.Future.Status_Ready
    with pytest.raises(RuntimeError, match=r"^Not a remote object\.$"):
        future.get()


@pytest.mark.parametrize("method,args,old", [
    ("sizes", (), "Stack.sizes()"),
    ("number_of_dimensions", (), "Stack.number_of_dimensions()"),
    ("size", (1,), "Stack.size(...)"),
])
def test_deprecated_methods_warn_once_per_call_then_answer_from_shape(stack, method, args, old):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = getattr(stack, method)(*args)
    assert result == {"sizes": [4, 3], "number_of_dimensions": 2, "size": 3}[method]
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, f"{old} will be removed.\nPlease use Stack.shape() instead.")]
    assert testing.journal(stack) == [["shape"]]


def test_deprecation_warnings_go_through_the_filters(stack):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="5"):
            stack.size(5)                  # warned, then the shape has no size 5
        with pytest.raises(OverflowError, match=r"^in method 'Stack_size', argument 2 of type 'std::size_t'$"):
            stack.size(-1)                 # refused before the warning
    assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=r"^Stack\.sizes\(\) will be removed\."):
            stack.sizes()
    assert testing.journal(stack) == [["shape"], ["shape"]]   # the operation still ran


def test_docstrings_are_the_native_declarations():
    assert m.Stack.set_xy_col_positions.__doc__ == (
        "set_xy_col_positions(Stack self, std::size_t ax, std::vector< Remote::XYPosition > const & pos)")
    assert m.Stack.signal_data_changed.__doc__ == (
        "signal_data_changed(Stack self, Velk::Array::Region const & at=Velk::Array::Region())")
    assert m.Stack.data.__doc__ == "data(Stack self) -> Remote::Data"
    assert m.Stack.size.__doc__ == "size(Stack self, std::size_t ax) -> std::size_t"
    assert m.Object.call.__doc__ == (
        "call(Object self, std::string const & method, JSON::Array const & arguments) -> JSON::Value")
    assert m.Future.wait_for.__doc__ == "wait_for(Future self, int time_ms) -> Remote::Future::Status"
    assert m.Promise.get_future.__doc__ == "get_future(Promise self) -> Remote::Shared< Remote::Future >"
    assert m.MeasurementGuiLock.unlock.__doc__ == "unlock(MeasurementGuiLock self)"
    assert m.File.write.__doc__ == (
        "write(File self, Remote::Shared< Remote::Stack > stack, bool const compression=True)")
    assert m.File.read_by_sid.__doc__ == "read_by_sid(File self, std::string sid) -> Remote::Shared< Remote::Stack >"
    assert m.File.unpack.__doc__ == (
        "unpack(File self, std::string const & aid, std::string const & path) -> JSON::Value")
    assert m.File.close.__doc__ == "close(File self)"
    assert m.File.__enter__.__doc__ == "__enter__(File self) -> File"
    assert m.File.__exit__.__doc__ == (
        "__exit__(File self, PyObject * type, PyObject * value, PyObject * traceback)")
    file_methods = [n for n in vars(m.File) if not n.startswith("_") and n not in ("this", "thisown")]
    assert file_methods == ["description", "set_description", "number_of_stacks", "read", "write",
                            "metadata", "trevix_liveviews", "trevix_datasets", "unpack",
                            "read_by_sid", "pack", "close", "Read", "Write"]
    stack_methods = [n for n in vars(m.Stack) if not n.startswith("_") and n not in ("this", "thisown")]
    assert len(stack_methods) == 38 and stack_methods[33:35] == ["signal_data_changed", "share"]


class SkipsInit(m.Promise):
    def __init__(self):
        pass


class FailedOpen(m.File):
    def __init__(self):
        with pytest.raises(RuntimeError, match="Invalid file mode"):
            super().__init__("never.vbf", 7)


@pytest.mark.parametrize("make,call,where", [
    (lambda: m.Stack.__new__(m.Stack), lambda s: s.labels(),
     "in method 'Stack_labels', argument 1 of type 'Remote::Stack const *'"),
    (lambda: m.Stack.__new__(m.Stack), lambda s: s.data(),
     "in method 'Stack_data', argument 1 of type 'Remote::Stack *'"),
    (lambda: m.Object.__new__(m.Object), lambda o: o.call("m", []),
     "in method 'Object_call', argument 1 of type 'Remote::Object *'"),
    (lambda: m.Future.__new__(m.Future), lambda f: f.get(),
     "in method 'Future_get', argument 1 of type 'Remote::Future const *'"),
    (SkipsInit, lambda p: p.get_future(),
     "in method 'Promise_get_future', argument 1 of type 'Remote::Promise *'"),
    (FailedOpen, lambda f: f.number_of_stacks(),
     "in method 'File_number_of_stacks', argument 1 of type 'Remote::File const *'"),
    (FailedOpen, lambda f: f.write(m.Stack(np.uint8, [1])),
     "in method 'File_write', argument 1 of type 'Remote::File *'"),
    (FailedOpen, lambda f: f.close(), "in method 'File_close', argument 1 of type 'Remote::File *'"),
    (lambda: m.Query.__new__(m.Query), lambda q: q.tasks_,
     "in method 'Query_tasks__get', argument 1 of type 'Remote::Query *'"),
    (lambda: m.Error.__new__(m.Error), lambda e: setattr(e, "line_", 1),
     "in method 'Error_line__set', argument 1 of type 'Remote::Error *'"),
])
def test_an_instance_without_object_is_refused_never_dereferenced(make, call, where):
    empty = make()
    with pytest.raises(RuntimeError) as raised:
        call(empty)
    assert str(raised.value) == where + ": the object is empty"
    empty.thisown = True   # releasing it releases nothing
    del empty



@pytest.mark.parametrize("argument,error,text", [
    (None, TypeError, "in method 'journal', argument 1 of type 'Remote::Shared< Remote::Stack >'"),
    (m.Query(), TypeError, "in method 'journal', argument 1 of type 'Remote::Shared< Remote::Stack >'"),
    (m.Object.__new__(m.Object), TypeError,
     "in method 'journal', argument 1 of type 'Remote::Shared< Remote::Stack >'"),
    (m.Stack.__new__(m.Stack), RuntimeError,
     "in method 'journal', argument 1 of type 'Remote::Shared< Remote::Stack >': the object is empty"),
])
def test_object_arguments_refuse_none_other_classes_and_empty_instances(argument, error, text):
    # journal() takes its stack through the module's object typemap.
    with pytest.raises(error) as raised:
        testing.journal(argument)
    assert str(raised.value) == text
