# The module under test is the one the test build made: <build>/python/_lythpy (the test
# script sets LYTHPY_BUILD_DIR; by default the sanitizer build of scripts/test.sh).
# With LYTHPY_INSTALLED set it is the installed package's instead (lythpy._lythpy, found
# on sys.path as a user finds it), and only the tests that need no more than the package
# run: the host program and the test double _lythpy_testing come with test builds alone.
import importlib
import os
import pathlib
import sys

_root = pathlib.Path(__file__).resolve().parents[2]
_build = pathlib.Path(os.environ.get("LYTHPY_BUILD_DIR", _root / "build" / "test"))
if os.environ.get("LYTHPY_INSTALLED"):
    sys.modules["_lythpy"] = importlib.import_module("lythpy._lythpy")
    collect_ignore = ["test_application.py", "test_host_objects.py", "test_host_program.py",
                      "test_wrappers.py"]
else:
    sys.path.insert(0, str(_build / "python"))


import faulthandler
import json
import select
import socket
import subprocess
import threading

import pytest


# ---- a watchdog for every test ------------------------------------------------------------
# A test that has not finished after this long (a wait that nothing ends) would keep the
# run, and the test command, waiting until something outside kills it without saying which
# test hung: the watchdog names it, shows where every thread stands and ends the run with a
# failure. Far beyond what any test takes, under the sanitizers on a busy machine too.
TEST_TIME_LIMIT_S = 600
_watchdog_stderr = None  # the run's own standard error, which captured output does not hide


def pytest_configure(config):
    global _watchdog_stderr
    _watchdog_stderr = os.dup(sys.stderr.fileno())


def _time_is_up(nodeid):
    os.write(_watchdog_stderr, f"\n[  TIMEOUT ] {nodeid} has not finished after "
                               f"{TEST_TIME_LIMIT_S} s: the run ends here with a failure.\n"
                               .encode())
    faulthandler.dump_traceback(file=_watchdog_stderr, all_threads=True)
    os._exit(1)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # The timer thread names the test; should it never get the interpreter (a call that
    # holds it hangs), the fault handler's own thread, which needs none, ends the run a
    # little later with every thread's stack, the test's function among them.
    timer = threading.Timer(TEST_TIME_LIMIT_S, _time_is_up, args=(item.nodeid,))
    timer.daemon = True
    timer.start()
    faulthandler.dump_traceback_later(TEST_TIME_LIMIT_S + 30, exit=True, file=_watchdog_stderr)
    try:
        return (yield)
    finally:
        faulthandler.cancel_dump_traceback_later()
        timer.cancel()


HOST_PROGRAM = _build / "bin" / "lyth_test_host"
HOST_START_S = 120


class TestHost:
    """The program lyth_test_host on a free loopback port, driven through its input."""

    __test__ = False

    def __init__(self, *scripts, wrapper=()):
        # In a process group of its own: tests stop the host (SIGSTOP) to hold its answers,
        # and the kernel continues every stopped process of a group that is orphaned (as a
        # run started in the background by a shell that has ended is, once a process of it
        # exits), which would answer a call that the test holds. The host's own group keeps
        # its parent, the test run, in the session, so it is never orphaned while the run
        # lives; it ends as its input does. `wrapper`: command words that run the program,
        # which execs it in the end (room_limits.prefix()).
        self.process = subprocess.Popen([*wrapper, str(HOST_PROGRAM), "0", *scripts],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        process_group=0)
        self.port = self._port()
        # Tests drive the host from timer threads too: one command and its answer at a time.
        self._exchange = threading.Lock()

    def _port(self):
        """The port of the host's first line, {"port": N}: a host that writes no such line
        within HOST_START_S (a bound that only ends a hang, on a busy machine under the
        sanitizers too) is named as one that did not start."""
        line = ""
        if select.select([self.process.stdout], [], [], HOST_START_S)[0]:
            line = self.process.stdout.readline()
        try:
            return json.loads(line)["port"]
        except (ValueError, KeyError, TypeError):
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"{HOST_PROGRAM.name} did not start: "
                               + (f"its first line is {line!r}" if line else
                                  f"it wrote no line within {HOST_START_S} s")) from None

    def command(self, line):
        with self._exchange:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            answer = json.loads(self.process.stdout.readline())
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer["result"]

    def script(self, key, value):
        self.command(f"script {key} {json.dumps(value)}")

    def calls(self, method, object="Lyth"):
        return [c["args"] for c in self.command("journal")
                if c["method"] == method and c["object"] == object]

    def sent(self, object):
        """(method, args) of every call that reached the host for `object`."""
        return [(c["method"], c["args"]) for c in self.command("journal") if c["object"] == object]

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
            except (OSError, ValueError):
                pass
            self.process.stdin.close()
            self.process.wait(timeout=30)
        self.process.stdout.close()


@pytest.fixture
def host():
    h = TestHost('Lyth.version="16.3"')
    yield h
    h.stop()


@pytest.fixture
def refusing_port():
    """A loopback port where connections are refused for as long as the test runs: a
    socket bound to it that does not listen, so no other program can take the port."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


@pytest.fixture
def app(host):
    """The application of the test host, connected."""
    import _lythpy
    return _lythpy.get_application("127.0.0.1", host.port)
