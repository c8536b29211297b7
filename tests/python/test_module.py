# What a script finds when it imports the module: __all__, constants, classes with their
# bases, docstrings and read-only class constants, construction, comparison and release.
import gc
import os
import subprocess
import sys
import textwrap

import pytest

import _lythpy as m

FUNCTIONS = ["make_ready_future", "make_exceptional_future", "get_application", "get_lyth",
             "json_value", "test_to_json_value_string", "test_call_callable"]
ENUM_CLASSES = ["MeasurementGuiLockFlags", "MeasurementResult", "ValueTree", "Log",
                "MeasurementSignal", "MeasurementFlags", "ValueNotification", "ValueMode",
                "ValueNotifyReason", "Folder", "MeasurementStartFlags", "DeviceStatus",
                "HardwareStatus", "Trevix"]
ELEMENT_TYPES = [("Int8", 2), ("UInt8", 1), ("Int16", 8), ("UInt16", 4), ("Int32", 32),
                 ("UInt32", 16), ("Float32", 64), ("Float64", 128),
                 ("Complex32", 0x40000040), ("Complex64", 0x40000080)]
HOOK_ACTIONS = ["Connect", "Reconnect", "Initialize", "ReconnectAndInitialize",
                "InitializeIfConnected", "Run", "ReconnectAndRun", "Reset", "Disconnect"]
LATER_CLASSES = ["Future", "Promise", "Object", "Stack", "File", "Configuration",
                 "PhotonStream", "Measurement", "Value", "Device", "MeasurementGuiLock",
                 "Application"]
CLASSES = ENUM_CLASSES + ["IsConvertible", "Query", "Error", "HookRegistrationFlags"] + LATER_CLASSES


def test_all_lists_functions_then_constants_and_classes_in_creation_order():
    expected = (FUNCTIONS + ["SHARED_PTR_DISOWN"]
                + ["PowerStatus_" + n for n in ("AllOn", "AllOff", "SomeOn", "Unavailable")]
                + ENUM_CLASSES + [n for n, _ in ELEMENT_TYPES]
                + ["IsConvertible", "Query", "Error", "HookRegistrationFlags"]
                + ["HookAction_" + n for n in HOOK_ACTIONS]
                + ["HookCbAction_" + n for n in ("Initialize", "Run", "Reset", "Disconnect")]
                + LATER_CLASSES)
    assert m.__all__ == expected
    assert "infinite" not in m.__all__ and "INFO" not in m.__all__


@pytest.mark.parametrize("name,value", [
    ("SHARED_PTR_DISOWN", 0), ("PowerStatus_AllOn", 0), ("PowerStatus_Unavailable", 3),
    *ELEMENT_TYPES, ("HookAction_Run", 5), ("HookAction_Disconnect", 8),
    ("HookCbAction_Initialize", 2), ("HookCbAction_Disconnect", 8)])
def test_module_constants(name, value):
    assert type(getattr(m, name)) is int and getattr(m, name) == value


@pytest.mark.parametrize("cls,members", [
    ("MeasurementGuiLockFlags", [("SetHardwareValuesReadonly", 1), ("SetMeasurementValuesReadonly", 2),
                                 ("SetStatusValuesReadonly", 4), ("LockActivation", 8),
                                 ("LockRunPauseStop", 16), ("LockMainWindow", 32), ("Default", 26)]),
    ("MeasurementResult", [("Success", 0), ("Cancelled", 1)]),
    ("ValueTree", [("Hardware", 0), ("Status", 1), ("Measurement", 2)]),
    ("Log", [("DBUG", 100), ("DBG", 101), ("INFO", 300), ("NOTICE", 301), ("WARNING", 500),
             ("ERR", 501), ("CRIT", 502), ("ALERT", 503), ("EMERG", 504)]),
    ("MeasurementSignal", [("beg_step", 0), ("upd_step", 1), ("end_step", 2), ("beg_measurement", 11),
                           ("upd_measurement", 12), ("end_measurement", 13), ("beg_sequence", 15),
                           ("end_sequence", 14), ("reserved_0", 30), ("reserved_1", 31),
                           ("reserved_2", 32)]),
    ("MeasurementFlags", [("Default", 0), ("Invisible", 1)]),
    ("ValueNotification", [("ValueChanged", 1), ("ModeChanged", 8), ("CaptionChanged", 16),
                           ("Disconnected", 256), ("Reconnected", 512), ("All", -1)]),
    ("ValueMode", [("ReadOnly", 1), ("Invisible", 2), ("Locked", 4), ("Error", 8)]),
    ("ValueNotifyReason", [("All", 0)]),
    ("Folder", [("ConfigRoot", 0), ("CurrentConfig", 1), ("Startup", 2), ("Log", 4),
                ("UserConfigRoot", 5), ("CurrentUserConfig", 6), ("AppData", 7), ("Temp", 8),
                ("LythConfigRoot", 9), ("LythUserConfigRoot", 10), ("LythAppData", 14),
                ("LythProgramData", 15), ("TrevixData", 20)]),
    ("MeasurementStartFlags", [("Default", 0), ("Continue", 2), ("OnFrameOnly", 4)]),
    ("DeviceStatus", [("Initialized", 0), ("Standby", 1), ("Warning", 2), ("NotInitialized", 3),
                      ("UnknownPowerState", 4), ("PoweredOff", 5), ("Error", 6)]),
    ("HardwareStatus", [("Initialized", 1), ("Standby", 2), ("NotInitialized", 4),
                        ("UnknownPowerState", 8), ("PoweredOff", 16), ("Warning", 32), ("Error", 64)]),
    ("Trevix", [("dataupdate", 0), ("main", 1), ("dataops", 2)]),
    ("Query", [("none", 0), ("info", 1), ("question", 2), ("error", 3), ("warning", 4)]),
    ("Error", [("warning", 0), ("error", 1), ("info", 2)]),
    ("HookRegistrationFlags", [("Initialize", 1), ("Reset", 2), ("Run", 4), ("Disconnect", 8),
                               ("All", 255), ("OverwriteExisitingHook", 256)]),
    ("Future", [("Status_Timeout", 0), ("Status_Ready", 1)]),
    ("File", [("Read", 0), ("Write", 1)]),
    ("Application", [("infinite", -1)]),
])
def test_class_constants_in_creation_order(cls, members):
    c = getattr(m, cls)
    names = [n for n in vars(c) if n in dict(members)]
    assert names == [n for n, _ in members]
    assert [(n, getattr(c, n)) for n in names] == members


def test_classes_names_docstrings_metaclass_and_bases():
    base = m.IsConvertible.__mro__[1]
    assert base.__name__ == "SwigPyObject"
    meta = type(m.Log)
    assert meta is not type and issubclass(meta, type)
    for name in CLASSES:
        c = getattr(m, name)
        assert c.__name__ == name and c.__module__ == "lythpy" and c.__qualname__ == name
        assert c.__doc__ == "Remote::" + name
        assert type(c) is meta
        assert "this" in vars(c) and "thisown" in vars(c)
    assert m.Application.__mro__ == (m.Application, m.Object, m.IsConvertible, base, object)
    assert m.Value.__mro__ == (m.Value, base, object)
    assert m.MeasurementGuiLock.__mro__ == (m.MeasurementGuiLock, base, object)
    for name in ("Future", "Promise", "Object"):
        assert getattr(m, name).__bases__ == (m.IsConvertible,)
    for name in ("Stack", "Configuration", "PhotonStream", "Measurement", "Device", "Application"):
        assert getattr(m, name).__bases__ == (m.Object,)
    for name in ENUM_CLASSES + ["IsConvertible", "Query", "Error", "HookRegistrationFlags", "File"]:
        assert getattr(m, name).__bases__ == (base,)


def test_class_attributes_are_read_only():
    with pytest.raises(AttributeError, match=r"^cannot modify read-only attribute 'lythpy.Folder.Temp'$"):
        m.Folder.Temp = 3
    with pytest.raises(AttributeError, match=r"^type 'lythpy.Folder' has no attribute 'New'$"):
        m.Folder.New = 3
    assert m.Folder.Temp == 8


def test_construction_texts():
    assert m.Log().INFO == 300
    with pytest.raises(TypeError, match=r"^new_Log expected 0 arguments, got 1$"):
        m.Log(1)
    with pytest.raises(TypeError, match=r"^new_Log\(\) does not take keyword arguments$"):
        m.Log(x=1)
    for name in ("Future", "Object", "Configuration", "PhotonStream", "Measurement", "Value",
                 "Device", "MeasurementGuiLock", "Application"):
        with pytest.raises(TypeError, match=rf"^Cannot create new instances of type 'lythpy.{name}'$"):
            getattr(m, name)()
    for name in ENUM_CLASSES + ["IsConvertible", "Query", "Error", "HookRegistrationFlags", "Promise"]:
        assert isinstance(getattr(m, name)(), getattr(m, name))


def test_comparison_and_hash_by_held_pointer():
    a, b = m.IsConvertible(), m.IsConvertible()
    assert a == a and not a != a and hash(a) == hash(a) == int(a)
    assert a != b and not a == b and hash(a) != hash(b)
    assert not a == 5 and a != 5
    with pytest.raises(TypeError):
        a < a
    f = m.make_ready_future(1)
    assert f != m.make_ready_future(1)


def test_python_subclasses_of_module_classes():
    class P(m.Promise):
        pass

    class L(m.Log):
        pass

    assert isinstance(P(), m.IsConvertible) and L().INFO == 300


def test_disowned_instance_is_released_without_its_object():
    future = m.make_exceptional_future("kept")
    assert future.thisown
    future.thisown = False
    assert not future.thisown
    del future
    gc.collect()


def test_promise_refusing_keywords_and_arguments():
    with pytest.raises(TypeError, match=r"^new_Promise expected 0 arguments, got 2$"):
        m.Promise(1, 2)


def test_import_without_numpy_fails_with_the_numpy_texts(tmp_path):
    # A directory named numpy without the C-API modules shadows the real package.
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("")
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{str(tmp_path)!r}, {os.path.dirname(m.__file__)!r}]
        try:
            import _lythpy
        except ImportError as e:
            print("ImportError:", e)
    """)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.stdout.strip() == "ImportError: numpy._core.multiarray failed to import"
    assert "ModuleNotFoundError: No module named 'numpy.core'" in out.stderr
