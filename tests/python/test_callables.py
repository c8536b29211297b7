# Python callables as callback slots, through test_call_callable (a slot of the signature
# void() called with no arguments on the calling thread, with the interpreter lock
# released around the call).
import functools
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import _lythpy as m


class Owner:
    def none(self):
        return "bound"

    def one(self, value):
        return value

    def star(self, *args):
        return list(args)

    @staticmethod
    def static():
        return "static"

    @classmethod
    def cls(cls):
        return cls.__name__

    def __call__(self):
        return "called"


class Slotted:
    __slots__ = ("x",)

    def __call__(self):
        return 1


def plain():
    return {"a": [1, 2.5]}


def takes_one(a):
    return a


def takes_two_with_default(a, b=1):
    return a


def keyword_only(*, k=1):
    return k


def raises():
    raise ValueError("bad")


def returns_object():
    return object()


# (callable, result of the call)
ACCEPTED = [
    (plain, {"a": [1, 2.5]}), (lambda: 5, 5), (lambda: None, None), (lambda *a: len(a), 0),
    (keyword_only, 1), (Owner().none, "bound"), (Owner().star, []), (Owner.static, "static"), (Owner.cls, "Owner"),
    # Callables without a Python code object are called without a count check.
    (Owner(), "called"), (functools.partial(takes_one, 7), 7), (dict, {}), (list, []),
]


@pytest.mark.parametrize("callable_,result", ACCEPTED, ids=[repr(r) for _, r in ACCEPTED])
def test_accepted_callables(callable_, result):
    assert m.test_call_callable(callable_) == result


# (callable, RuntimeError text)
REFUSED = [
    (5, "Object not callable"),
    (None, "Object not callable"),
    (takes_one, "Signature mismatch: Callback expects too many arguments."),
    (lambda a, b: 0, "Signature mismatch: Callback expects too many arguments."),
    (takes_two_with_default, "Signature mismatch: Callback expects too many arguments."),
    (Owner().one, "Signature mismatch: Callback expects too many arguments."),
    (raises, "ValueError: bad"),
    (returns_object, "Unsupported value type."),
    (lambda: 2**64, "Value conversion overflow."),
    (Slotted(), "Object has been deleted."),
]


@pytest.mark.parametrize("callable_,text", REFUSED, ids=[t for _, t in REFUSED])
def test_refused_callables(callable_, text):
    with pytest.raises(RuntimeError) as error:
        m.test_call_callable(callable_)
    assert str(error.value) == text


def test_builtin_called_without_arguments():
    # print() with no arguments writes a newline and returns None.
    assert m.test_call_callable(print) is None


def test_slots_keep_no_callable_alive():
    def local():
        return 1

    owner = Owner()
    refs = sys.getrefcount(local), sys.getrefcount(owner)
    for _ in range(3):
        assert m.test_call_callable(local) == 1
        assert m.test_call_callable(owner.none) == "bound"
    assert (sys.getrefcount(local), sys.getrefcount(owner)) == refs
    dead_function, dead_owner = weakref.ref(local), weakref.ref(owner)
    del local, owner
    gc.collect()
    assert dead_function() is None and dead_owner() is None


def test_signature_of_a_registered_callable_is_read_again():
    def f():
        return "first"

    assert m.test_call_callable(f) == "first"
    f.__code__ = (lambda a: a).__code__  # same function object, now one parameter
    with pytest.raises(RuntimeError, match="too many arguments"):
        m.test_call_callable(f)
    f.__code__ = (lambda *a: "varargs").__code__
    assert m.test_call_callable(f) == "varargs"


def test_callbacks_from_other_python_threads():
    results, errors = [], []

    def worker(n):
        try:
            for i in range(200):
                results.append(m.test_call_callable(lambda: n * 1000 + i))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(results) == sorted(n * 1000 + i for n in range(4) for i in range(200))


def test_interpreter_exits_while_daemon_threads_call_back(tmp_path):
    # At exit the callback registry is emptied; threads still in a call wait for the
    # process to end instead of being unwound through the wrappers.
    script = tmp_path / "exit.py"
    script.write_text(textwrap.dedent(f"""
        import sys, threading, time
        sys.path.insert(0, {os.path.dirname(m.__file__)!r})
        import _lythpy

        def hammer():
            while True:
                try:
                    _lythpy.test_call_callable(lambda: time.sleep(0.0001) or 1)
                except RuntimeError:
                    pass

        for _ in range(4):
            threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
    """))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
