# The Measurement and Configuration classes against the test host in another process
# (conftest.TestHost): what each call sends (the host's journal), how results convert, and
# the errors that stop a call before anything is sent.
import numpy as np
import pytest

import _lythpy as m


@pytest.fixture
def app(host):
    return m.get_application("127.0.0.1", host.port)


@pytest.fixture
def measurement(app):
    return app.measurement("m")


@pytest.fixture
def configuration(measurement):
    return measurement.configuration("c")


def overloads(wrapper, owner, *prototypes):
    return (f"Wrong number or type of arguments for overloaded function '{wrapper}'.\n"
            "  Possible C/C++ prototypes are:\n"
            + "".join(f"    Remote::{owner}::{p}\n" for p in prototypes))


def sent(host, obj):
    return [(c["method"], c["args"]) for c in host.command("journal") if c["object"] == obj]


SAVE = overloads("Measurement_save", "Measurement", "save(bool)", "save()")
SAVE_AS = overloads("Measurement_save_as", "Measurement", "save_as(std::string const &,bool)",
                    "save_as(std::string const &)")
CREATE_STACK = overloads("Measurement_create_stack", "Measurement",
                         "create_stack(Remote::Type,std::vector< std::size_t > const &,bool)",
                         "create_stack(Remote::Type,std::vector< std::size_t > const &)")
CONFIGURATION = overloads("Measurement_configuration", "Measurement", "configuration(int) const",
                          "configuration(std::string const &) const")


@pytest.mark.parametrize("method,args,journal", [
    ("document", (), []),
    ("parameters", ("a/b",), ["a/b"]),
    ("set_parameters", ("a", {"x": None}), ["a", {"x": None}]),
    ("parameters_", ("a",), ["a"]),
    ("set_parameters_", ("a", 1.5), "ANY"),
    ("number_of_configurations", (), []),
    ("configuration_names", (), []),
    ("active_configuration", (), []),
    ("configuration", (True,), [1]),
    ("configuration", (-2**31,), [-2**31]),
    ("configuration", ("c",), ["c"]),
    ("activate", ("C",), ["Configuration:c"]),
    ("clone", ("C",), ["Configuration:c"]),
    ("remove", ("C",), ["Configuration:c"]),
    ("number_of_stacks", (), []),
    ("stack_names", (), []),
    ("stack", (False,), [0]),
    ("stack", (2**64 - 1,), [2**64 - 1]),
    ("stack", ("x",), ["x"]),
    ("create_stack", (np.uint16, [4, 3]), [m.UInt16, [4, 3], False]),
    ("create_stack", ("float32", (2.0,), True), [m.Float32, [2], True]),
    ("create_stack", (complex, []), [m.Complex64, [], False]),
    ("update", (), []),
    ("save_as", ("f.vbf",), ["f.vbf", True]),
    ("save_as", ("f.vbf", False), ["f.vbf", False]),
    ("save", (), [True]),
    ("save", (False,), [False]),
    ("path", (), []),
    ("show", (True,), [True]),
])
def test_measurement_calls_reach_the_host(host, measurement, configuration, method, args, journal):
    args = tuple(configuration if a == "C" else a for a in args)
    getattr(measurement, method)(*args)
    last = sent(host, "Measurement:m")[-1]
    assert last[0] == method
    if journal == "ANY":  # a property tree, as its XML text
        assert last[1][0] == "a" and isinstance(last[1][1], str)
    else:
        assert last[1] == journal


@pytest.mark.parametrize("method,args,error,text", [
    ("configuration", (2**31,), RuntimeError, "bad variant access"),
    ("configuration", (1.0,), RuntimeError, "bad variant access"),
    ("configuration", (None,), RuntimeError, "bad variant access"),
    ("configuration", (2**63,), RuntimeError, "Value conversion overflow."),
    ("configuration", (), TypeError, CONFIGURATION),
    ("stack", (-1,), RuntimeError, "bad variant access"),
    ("stack", (2**64,), RuntimeError, "Value conversion overflow."),
    ("save", (1,), TypeError, SAVE),
    ("save", (True, 2), TypeError, SAVE),
    ("save", (True, 2, 3), TypeError,
     "Measurement_save expected at most 2 arguments, got 3\nAdditional information:\n" + SAVE),
    ("save_as", (), TypeError, SAVE_AS),
    ("save_as", ("f", 0), TypeError, SAVE_AS),
    ("save_as", (5,), RuntimeError, "bad variant access"),
    ("create_stack", (m.UInt16, [4, 3]), RuntimeError, "Unsupported stack type."),
    ("create_stack", (int, [4]), RuntimeError, "Unsupported stack type."),
    ("create_stack", ("float64", [2, -1]), RuntimeError, "bad variant access"),
    ("create_stack", ("float64", 5), RuntimeError, "bad variant access"),
    ("create_stack", ("float64", [2, 2], 1), TypeError, CREATE_STACK),
    ("create_stack", ("float64",), TypeError, CREATE_STACK),
    ("set_observers", (1, None), TypeError,
     "in method 'Measurement_set_observers', argument 2 of type 'Remote::Measurement::Set_Stacks const *'"),
    ("set_observers", (None, "x"), TypeError,
     "in method 'Measurement_set_observers', argument 3 of type 'Remote::Measurement::Update_Stack const *'"),
    ("show", (1,), TypeError, "in method 'Measurement_show', argument 2 of type 'bool'"),
    ("activate", (5,), TypeError,
     "in method 'Measurement_activate', argument 2 of type 'Remote::Shared< Remote::Configuration >'"),
    ("clone", ("M",), TypeError,
     "in method 'Measurement_clone', argument 2 of type 'Remote::Shared< Remote::Configuration >'"),
    ("remove", (None,), TypeError,
     "in method 'Measurement_remove', argument 2 of type 'Remote::Shared< Remote::Configuration >'"),
    ("parameters", (1,), RuntimeError, "bad variant access"),
    ("set_parameters", ("a", object()), RuntimeError, None),
])
def test_measurement_argument_errors_send_nothing(host, measurement, method, args, error, text):
    args = tuple(measurement if a == "M" else a for a in args)
    with pytest.raises(error) as caught:
        getattr(measurement, method)(*args)
    if text is not None:
        assert str(caught.value) == text
    assert sent(host, "Measurement:m") == []


def test_measurement_results(host, measurement):
    for key, result in [("number_of_configurations", 3), ("configuration_names", ["a", "b"]),
                        ("number_of_stacks", 2), ("stack_names", ["s", "t"]), ("path", "/d/m.vbf"),
                        ("parameters", {"z": [1.5, "Infinity"]}), ("clone", "copy")]:
        host.script("Measurement." + key, result)
    assert measurement.number_of_configurations() == 3
    assert measurement.configuration_names() == ["a", "b"]
    assert measurement.number_of_stacks() == 2 and measurement.stack_names() == ["s", "t"]
    assert measurement.path() == "/d/m.vbf"
    assert measurement.parameters("a") == {"z": [1.5, "Infinity"]}
    active = measurement.active_configuration()
    assert type(active) is m.Configuration
    assert type(measurement.clone(active)) is m.Configuration
    assert sent(host, "Measurement:m")[-1] == ("clone", ["Configuration:active_configuration"])
    stack = measurement.create_stack(np.uint16, [4, 3])
    assert type(stack) is m.Stack and type(measurement.stack(0)) is m.Stack
    for key in ("active_configuration", "configuration", "clone", "stack", "create_stack"):
        host.script("Measurement." + key, None)
    assert measurement.active_configuration() is None and measurement.configuration(0) is None
    assert measurement.clone(active) is None and measurement.stack("s") is None
    assert measurement.create_stack("int8", [1]) is None
    host.command("fail Measurement.save disk full")
    with pytest.raises(RuntimeError, match="^Internal error: disk full$"):
        measurement.save()


def test_the_document_pointer_is_an_address_that_owns_nothing(host, measurement):
    document = measurement.document()
    assert isinstance(document, m.Value.__mro__[1]) and int(document) != 0  # a pointer object
    assert measurement.document() is not None
    host.script("Measurement.document", 0)
    assert measurement.document() is None


@pytest.mark.parametrize("method,args,journal", [
    ("id", (), []),
    ("set_name", ("n",), ["n"]),
    ("parameters", ("p",), ["p"]),
    ("set_parameters", ("p", [1, "x"]), ["p", [1, "x"]]),
    ("parameters_", ("p",), ["p"]),
    ("number_of_stacks", (), []),
    ("stack_names", (), []),
    ("stack", (3,), [3]),
    ("stack", ("s",), ["s"]),
])
def test_configuration_calls_reach_the_host(host, configuration, method, args, journal):
    getattr(configuration, method)(*args)
    assert sent(host, "Configuration:c")[-1] == (method, journal)


def test_configuration_results_and_errors(host, configuration):
    host.script("Configuration.id", 7)
    host.script("Configuration.parameters_", None)
    assert configuration.id() == 7
    assert configuration.set_parameters_("p", [1, 2]) is None
    assert sent(host, "Configuration:c")[-1][0] == "set_parameters_"
    assert type(configuration.stack("s")) is m.Stack
    stack_overloads = overloads("Configuration_stack", "Configuration", "stack(std::size_t) const",
                                "stack(std::string const &) const")
    for args, error, text in [((-1,), RuntimeError, "bad variant access"), ((), TypeError, stack_overloads),
                              ((1, 2), TypeError, stack_overloads), ((None,), RuntimeError, "bad variant access")]:
        with pytest.raises(error) as caught:
            configuration.stack(*args)
        assert str(caught.value) == text
    for call, text in [(lambda: m.Configuration.id(m.Configuration.__new__(m.Configuration)),
                        "in method 'Configuration_id', argument 1 of type 'Remote::Configuration const *'"),
                       (lambda: m.Measurement.show(m.Measurement.__new__(m.Measurement), True),
                        "in method 'Measurement_show', argument 1 of type 'Remote::Measurement *'")]:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == text + ": the object is empty"


@pytest.mark.parametrize("cls,method,doc", [
    (m.Measurement, "set_observers", "set_observers(Measurement self, Remote::Measurement::Set_Stacks const * "
     "set_stacks, Remote::Measurement::Update_Stack const * update_stack)"),
    (m.Measurement, "document", "document(Measurement self) -> Remote::MeasurementDocument *"),
    (m.Measurement, "parameters", "parameters(Measurement self, std::string const & at) -> JSON::Value"),
    (m.Measurement, "set_parameters_", "set_parameters_(Measurement self, std::string const & at, "
     "OProp const & _from)"),
    (m.Measurement, "number_of_configurations", "number_of_configurations(Measurement self) -> int"),
    (m.Measurement, "configuration_names", "configuration_names(Measurement self) -> std::vector< std::string >"),
    (m.Measurement, "configuration", "\nconfiguration(Measurement self, int index) -> Remote::Shared< "
     "Remote::Configuration >\nconfiguration(Measurement self, std::string const & name) -> Remote::Shared< "
     "Remote::Configuration >\n"),
    (m.Measurement, "clone", "clone(Measurement self, Remote::Shared< Remote::Configuration > that) -> "
     "Remote::Shared< Remote::Configuration >"),
    (m.Measurement, "number_of_stacks", "number_of_stacks(Measurement self) -> std::size_t"),
    (m.Measurement, "stack", "\nstack(Measurement self, std::size_t index) -> Remote::Shared< Remote::Stack >\n"
     "stack(Measurement self, std::string const & name) -> Remote::Shared< Remote::Stack >\n"),
    (m.Measurement, "create_stack", "create_stack(Measurement self, Remote::Type type, std::vector< std::size_t > "
     "const & sizes, bool noview=False) -> Remote::Shared< Remote::Stack >"),
    (m.Measurement, "update", "update(Measurement self)"),
    (m.Measurement, "save_as", "save_as(Measurement self, std::string const & path, bool compression=True)"),
    (m.Measurement, "save", "save(Measurement self, bool compression=True)"),
    (m.Measurement, "path", "path(Measurement self) -> std::string"),
    (m.Measurement, "show", "show(Measurement self, bool b_show)"),
    (m.Configuration, "id", "id(Configuration self) -> int"),
    (m.Configuration, "set_name", "set_name(Configuration self, std::string const & name)"),
    (m.Configuration, "parameters_", "parameters_(Configuration self, std::string const & at) -> OProp"),
    (m.Configuration, "stack_names", "stack_names(Configuration self) -> std::vector< std::string >"),
    (m.Configuration, "stack", "\nstack(Configuration self, std::size_t index) -> Remote::Shared< Remote::Stack >\n"
     "stack(Configuration self, std::string const & name) -> Remote::Shared< Remote::Stack >\n"),
])
def test_docstrings_are_the_native_declarations(cls, method, doc):
    assert getattr(cls, method).__doc__ == doc
