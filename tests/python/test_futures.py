# Local promises and futures: waiting, values, errors, and the waits that let other Python
# threads run.
import threading

import pytest

import _lythpy as m

ALREADY_SATISFIED = "std::future_error: Promise already satisfied"


def test_a_local_promise_fulfils_every_future_with_none():
    promise = m.Promise()
    first, second = promise.get_future(), promise.get_future()
    assert first is not second and type(first) is m.Future
    assert first.wait_for(0) == m.Future.Status_Timeout == 0
    assert first.wait_for(-5) == 0
    with pytest.raises(RuntimeError, match="^std::get: wrong index for variant$"):
        promise.set_value(5)               # refused; the promise stays unset
    assert first.wait_for(0) == 0
    promise.set_value(None)
    assert second.wait_for(0) == m.Future.Status_Ready == 1
    assert first.get() is None and first.get() is None
    for again in (lambda: promise.set_value(None), lambda: promise.set_exception("x")):
        with pytest.raises(RuntimeError, match=f"^{ALREADY_SATISFIED}$"):
            again()


def test_a_failed_or_broken_promise_fails_its_futures():
    promise = m.Promise()
    futures = [promise.get_future(), promise.get_future()]
    promise.set_exception("stop")
    for future in futures * 2:
        with pytest.raises(RuntimeError, match="^stop$"):
            future.get()
    with pytest.raises(RuntimeError, match=f"^{ALREADY_SATISFIED}$"):
        promise.set_exception("again")
    orphan = m.Promise().get_future()      # the promise is gone at once
    with pytest.raises(RuntimeError, match="^std::future_error: Broken promise$"):
        orphan.get()
    assert orphan.wait_for(0) == 1


def test_ready_and_exceptional_futures():
    ready = m.make_ready_future({"a": [1, 2.5]})
    assert ready.wait_for(-5) == 1 and ready.get() == {"a": [1, 2.5]} == ready.get()
    failed = m.make_exceptional_future("what")
    with pytest.raises(RuntimeError, match="^what$"):
        failed.get()


@pytest.mark.parametrize("argument,error", [(1.5, TypeError), ("1", TypeError),
                                            (2**31, OverflowError), (-2**31 - 1, OverflowError)])
def test_wait_for_takes_an_int(argument, error):
    with pytest.raises(error, match=r"^in method 'Future_wait_for', argument 2 of type 'int'$"):
        m.make_ready_future(1).wait_for(argument)


@pytest.mark.parametrize("method,argument,text", [
    ("set_exception", 5, "bad variant access"),
    ("set_value", object(), "Unsupported value type."),
])
def test_promise_arguments(method, argument, text):
    promise = m.Promise()
    with pytest.raises(RuntimeError) as raised:
        getattr(promise, method)(argument)
    assert str(raised.value) == text
    assert promise.get_future().wait_for(0) == 0


def test_waits_release_the_interpreter_lock():
    promise = m.Promise()
    future = promise.get_future()
    # The new thread needs the interpreter lock to fulfil the promise; the wait can only
    # end in time if it lets the thread run (else it gives 0 after ten seconds).
    thread = threading.Thread(target=promise.set_value, args=(None,))
    thread.start()
    assert future.wait_for(10_000) == 1
    assert future.get() is None
    thread.join()
