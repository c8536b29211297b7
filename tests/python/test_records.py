# The Query and Error records: fields read as copies and written whole, their refusals,
# deletion, and the content comparison of queries.
import pytest

import _lythpy as m


def test_new_records_and_their_field_docstrings():
    q, e = m.Query(), m.Error()
    assert (q.type_, q.id_, q.message_, q.buttons_, q.tasks_) == (0, "", "", [], {})
    assert (e.type_, e.id_, e.line_, e.message_, e.device_, e.module_, e.function_, e.file_) == (
        1, 0, 0, "", "", "", "", "")
    docs = {name: getattr(m.Query, name).__doc__ for name in ("type_", "buttons_", "tasks_")}
    assert docs == {"type_": "type_ : Remote::Query::type",
                    "buttons_": "buttons_ : std::vector<(std::string)>",
                    "tasks_": "tasks_ : std::map<(std::string,std::string)>"}
    assert m.Error.line_.__doc__ == "line_ : int" and m.Error.device_.__doc__ == "device_ : std::string"


@pytest.mark.parametrize("record,field,value,stored", [
    (m.Query, "type_", m.Query.question, 2),
    (m.Query, "type_", 17, 17),
    (m.Query, "type_", True, 1),
    (m.Query, "type_", -2**31, -2**31),
    (m.Error, "type_", m.Error.info, 2),
    (m.Error, "line_", -1, -1),
    (m.Error, "id_", 2**31 - 1, 2**31 - 1),
    (m.Query, "message_", "ü\0x", "ü\0x"),
    (m.Query, "id_", float("inf"), "Infinity"),
    (m.Error, "file_", "f.cpp", "f.cpp"),
    (m.Query, "buttons_", ("a", "b"), ["a", "b"]),
    (m.Query, "buttons_", [], []),
    (m.Query, "tasks_", {"a": "b"}, {"a": "b"}),
    (m.Query, "tasks_", [("c", "d"), ["a", "b"]], {"a": "b", "c": "d"}),
])
def test_fields_store_what_was_written(record, field, value, stored):
    r = record()
    setattr(r, field, value)
    assert getattr(r, field) == stored
    if field == "tasks_":
        assert list(getattr(r, field)) == sorted(stored)     # keys in byte order


def setter_text(cls, field, declared):
    return f"in method '{cls}_{field}_set', argument 2 of type '{declared}'"


@pytest.mark.parametrize("record,field,value,error,text", [
    (m.Query, "type_", 2.0, TypeError, setter_text("Query", "type_", "Remote::Query::type")),
    (m.Query, "type_", 2**31, OverflowError, setter_text("Query", "type_", "Remote::Query::type")),
    (m.Query, "type_", 2**64, OverflowError, setter_text("Query", "type_", "Remote::Query::type")),
    (m.Error, "type_", "1", TypeError, setter_text("Error", "type_", "Remote::Error::type")),
    (m.Error, "id_", "x", TypeError, setter_text("Error", "id_", "int")),
    (m.Error, "line_", -2**31 - 1, OverflowError, setter_text("Error", "line_", "int")),
    (m.Query, "id_", 5, RuntimeError, "bad variant access"),
    (m.Query, "message_", None, RuntimeError, "bad variant access"),
    (m.Error, "device_", ["x"], RuntimeError, "bad variant access"),
    (m.Error, "module_", object(), RuntimeError, "Unsupported value type."),
    (m.Query, "buttons_", ["a", 1], RuntimeError, "bad variant access"),
    (m.Query, "buttons_", "ab", RuntimeError, "bad variant access"),
    (m.Query, "tasks_", [("a", "b"), ("a", "c")], RuntimeError, "bad variant access"),
    (m.Query, "tasks_", [("a", "b", "c")], RuntimeError, "bad variant access"),
    (m.Query, "tasks_", {"a": 1}, RuntimeError, "bad variant access"),
    (m.Query, "tasks_", {1: "a"}, RuntimeError, "basic_string: construction from null is not valid"),
])
def test_refused_values_leave_the_field_unchanged(record, field, value, error, text):
    r = record()
    before = getattr(r, field)
    with pytest.raises(error) as raised:
        setattr(r, field, value)
    assert str(raised.value) == text
    assert getattr(r, field) == before


def test_readings_are_copies():
    q = m.Query()
    q.buttons_ = ["a"]
    q.buttons_.append("b")
    q.tasks_["k"] = "v"
    assert q.buttons_ == ["a"] and q.tasks_ == {}


@pytest.mark.parametrize("record,name", [(m.Query, "tasks_"), (m.Query, "type_"),
                                         (m.Error, "line_"), (m.Error, "device_")])
def test_fields_cannot_be_deleted(record, name):
    r = record()
    with pytest.raises(AttributeError) as raised:
        delattr(r, name)
    assert str(raised.value) == f"Illegal member variable deletion in type 'lythpy.{record.__name__}'"


def test_queries_compare_by_content():
    def query(**fields):
        q = m.Query()
        defaults = dict(message_="m", id_="i", type_=2, buttons_=["a", "b"], tasks_={"t": "u"})
        for name, value in {**defaults, **fields}.items():
            setattr(q, name, value)
        return q

    a, b = query(), query()
    assert a == b and a != b               # != compares the held pointers
    assert hash(a) == hash(a) and a == a and not a != a
    for change in (dict(message_="n"), dict(id_="j"), dict(type_=3), dict(buttons_=["b", "a"]),
                   dict(buttons_=["a"]), dict(tasks_={"t": "v"}), dict(tasks_={"s": "u"})):
        assert not a == query(**change), change
    assert not a == 5 and a.__eq__(5) is NotImplemented and a.__eq__(None) is NotImplemented
    assert not a == m.Error()
    with pytest.raises(RuntimeError, match=r"argument 2 of type 'Remote::Query const &': the object is empty$"):
        a == m.Query.__new__(m.Query)
    e1, e2 = m.Error(), m.Error()
    assert e1 != e2 and not e1 == e2       # errors compare by pointer only


def test_a_task_map_in_the_complex_form_reads_as_that_form():
    q = m.Query()
    q.tasks_ = {"": "NaN", "i": "Infinity"}
    value = q.tasks_
    assert isinstance(value, complex) and value.imag == float("inf") and value.real != value.real
