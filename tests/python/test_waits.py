# Blocking waits against the test host in another process: a future waits as long as the
# host needs, beyond the server's call time limit, and Ctrl-C (SIGINT) ends every blocking
# wait with KeyboardInterrupt while the host still keeps its answer back, leaving the
# connection usable.
import os
import signal
import socket
import threading

import pytest

import _lythpy as m
from conftest import TestHost

LIMIT_MS = 300  # the call time limit of the server in `limited_host`

# SIGINT comes this long after a wait has begun; the host answers (and so ends a wait that
# Ctrl-C did not end) a generous bound later, which leaves room for sanitizer builds on a
# busy machine.
INTERRUPT_AFTER_S = 0.3
ANSWER_AFTER_S = INTERRUPT_AFTER_S + 30


@pytest.fixture
def limited_host():
    h = TestHost('Lyth.version="16.3"', "--timeout", str(LIMIT_MS))
    yield h
    h.stop()


@pytest.fixture
def sigint_interrupts():
    """Python's own handler of SIGINT, which raises KeyboardInterrupt, for the test's
    length: a process may start with SIGINT ignored (a background job of a shell without
    job control) or handled otherwise. The handler it found is put back."""
    found = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, found)


@pytest.fixture
def later():
    """later(seconds, action): runs the action on a timer thread; every timer ends with the
    test, before the host stops."""
    timers = []

    def start(seconds, action):
        timer = threading.Timer(seconds, action)
        timers.append(timer)
        timer.start()
        return timer

    yield start
    for timer in timers:
        timer.join()


def test_futures_wait_beyond_the_servers_call_time_limit(limited_host, later):
    host = limited_host
    app = m.get_application("127.0.0.1", host.port)
    three_limits = 3 * LIMIT_MS / 1000

    promise = app.create_promise()
    later(three_limits, lambda: promise.set_value(None))
    assert promise.get_future().get() is None

    host.script("Lyth.start", {"pending": "started"})
    future = app.start()
    later(three_limits, lambda: host.command("resolve started 7"))
    assert future.get() == 7

    host.script("Lyth.start", {"pending": "run"})
    later(three_limits, lambda: host.command("resolve run 8"))
    assert app.run(app.measurement("m")) == 8

    # wait_for(ms) waits the whole ms, not the server's limit, and still times out.
    host.script("Lyth.start", {"pending": "waited"})
    waited = app.start()
    host.script("Lyth.start", {"pending": "never"})
    later(three_limits, lambda: host.command("resolve waited 9"))
    assert waited.wait_for(60_000) == m.Future.Status_Ready and waited.get() == 9
    assert app.start().wait_for(2 * LIMIT_MS) == m.Future.Status_Timeout


class _Silent:
    """A loopback port that completes connections and never answers; closing it resets
    them."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


def _outcome_of(call):
    """How the call ended, as a text; an interrupt that comes only once the call is over is
    caught here too, rather than in the test runner."""
    try:
        try:
            call()
            return "returned"
        except Exception as e:
            return repr(e)
    except KeyboardInterrupt:
        return "KeyboardInterrupt"


@pytest.mark.parametrize("wait", ["get", "run", "wait_for", "connect"])
def test_ctrl_c_ends_a_blocking_wait_and_the_connection_stays_usable(host, app, later, wait,
                                                                      sigint_interrupts):
    host.script("Lyth.start", {"pending": "held"})
    silent = _Silent()
    measurement = app.measurement("m")
    future = app.start() if wait in ("get", "wait_for") else None
    calls = {
        "get": lambda: future.get(),
        "run": lambda: app.run(measurement),
        "wait_for": lambda: future.wait_for(60_000),
        "connect": lambda: m.get_application("127.0.0.1", silent.port),
    }
    answered = []

    def answer():
        answered.append(True)
        silent.close()
        host.command("resolve held 1")

    guard = later(ANSWER_AFTER_S, answer)
    later(INTERRUPT_AFTER_S, lambda: os.kill(os.getpid(), signal.SIGINT))
    assert _outcome_of(calls[wait]) == "KeyboardInterrupt"
    guard.cancel()
    assert not answered, "the wait ended only when the host answered"

    # The host goes on; the client merely stopped waiting.
    assert app.version() == "16.3"
    if future is not None:
        assert future.wait_for(0) == m.Future.Status_Timeout
        host.command("resolve held 1")
        assert future.get() == 1
    assert m.get_application("127.0.0.1", host.port).version() == "16.3"
    silent.close()
