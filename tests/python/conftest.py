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


import json
import subprocess

import pytest


HOST_PROGRAM = _build / "bin" / "lyth_test_host"


class TestHost:
    """The program lyth_test_host on a free loopback port, driven through its input."""

    __test__ = False

    def __init__(self, *scripts):
        self.process = subprocess.Popen([str(HOST_PROGRAM), "0", *scripts], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]

    def command(self, line):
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
def app(host):
    """The application of the test host, connected."""
    import _lythpy
    return _lythpy.get_application("127.0.0.1", host.port)
