# Where a resource runs out, for a process of the tests' own: a small tmpfs over a folder
# or over /dev/shm, seen only in a mount namespace of the process's own (its mounts made
# private first, as `unshare --mount --propagation private` makes them, so that no other
# process on the machine sees it), a file size limit, a soft resource limit. The functions
# set them up in the process that calls them (a child made for the purpose); prefix() gives
# the command words that run a program under a small /dev/shm, which this file, run as a
# program, makes before it execs the program:
#     python room_limits.py SIZE PROGRAM [ARGUMENT...]
# The test process itself stays as it was; the environment passes on whole (the sanitized
# run's LD_PRELOAD too). Nothing here imports the module under test: the sanitized run and
# the installed wheel's use it alike.
import ctypes
import errno
import functools
import os
import pathlib
import resource
import signal
import subprocess
import sys

# A bound that only ends a hang, under the sanitizers on a busy machine too.
RUN_LIMIT_S = 300

_libc = ctypes.CDLL(None, use_errno=True)
_libc.unshare.argtypes = [ctypes.c_int]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_REMOUNT, MS_REC, MS_PRIVATE = 2, 4, 32, 1 << 14, 1 << 18


class Refused(Exception):
    """The limit cannot be set up here for want of privilege: the text says why, and the
    test skips."""


def _failed(step):
    """Refused where the process may not do `step`; any other failure raises OSError."""
    error = ctypes.get_errno()
    if error not in (errno.EPERM, errno.EACCES):
        raise OSError(error, f"{step}: {os.strerror(error)}")
    raise Refused(f"{step}: {os.strerror(error)}")


def small_tmpfs(target, size):
    """A tmpfs of `size` (bytes, or tmpfs's size= text such as "1m") over `target`, in a
    mount namespace of the process's own; gives what lifts the limit (the tmpfs grows to
    64 MiB)."""
    if _libc.unshare(CLONE_NEWNS) != 0:
        _failed("no mount namespace of its own: unshare")
    if _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        _failed("cannot make the mounts private: mount")
    if _libc.mount(b"tmpfs", os.fsencode(target), b"tmpfs", MS_NOSUID | MS_NODEV,
                   f"size={size}".encode()) != 0:
        _failed(f"cannot mount a tmpfs over {target}")

    return lambda: resize_tmpfs(target, "64m")


def resize_tmpfs(target, size):
    """Gives the small tmpfs over `target` room for `size` (as small_tmpfs takes it), which
    must hold what it holds already."""
    if _libc.mount(b"tmpfs", os.fsencode(target), b"tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   f"size={size}".encode()) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"cannot resize the tmpfs over {target}: {os.strerror(error)}")


def leave_room(folder, room):
    """Fills the file system of `folder` (a small tmpfs) with a file "filler" until no more
    than `room` bytes are left."""
    def left():
        system = os.statvfs(folder)
        return system.f_bavail * system.f_frsize
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        while left() > room:
            filler.write(bytes(4096))


def soft_limit(kind, soft):
    """Sets the soft limit of the resource `kind`; gives what lifts it to the hard one."""
    hard = resource.getrlimit(kind)[1]
    resource.setrlimit(kind, (soft, hard))
    return lambda: resource.setrlimit(kind, (hard, hard))


def limit_file_size(size):
    """Files of at most `size` bytes: a write past that fails with "File too large", as
    SIGXFSZ, which would end the process, is ignored. Gives what lifts the limit."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return soft_limit(resource.RLIMIT_FSIZE, size)


# ---- programs under a small /dev/shm ------------------------------------------------------

# The exit status of this file run as a program where it may not make the namespace.
_REFUSED = 77


@functools.cache
def _refusal(size):
    """Why no namespace with a small /dev/shm can be made here (None when it can)."""
    import pytest
    probe = subprocess.run([*_words(size), "true"], capture_output=True, text=True,
                           timeout=RUN_LIMIT_S)
    if probe.returncode == 0:
        return None
    said = (probe.stderr.strip() or f"exit status {probe.returncode}").splitlines()[-1]
    if probe.returncode == _REFUSED:
        return f"no mount namespace with a small /dev/shm here: {said}"
    pytest.fail(f"making a mount namespace with a small /dev/shm failed: {said}")


def _words(size):
    return [sys.executable, str(pathlib.Path(__file__).resolve()), str(size)]


def prefix(size="1m"):
    """The command words that run a program under a /dev/shm of `size` (tmpfs's size=);
    skips the test, with the reason, where no such namespace can be made."""
    why = _refusal(size)
    if why:
        import pytest
        pytest.skip(why)
    return _words(size)


def _module_import():
    """How the snippet imports the module under test, as conftest.py finds it: `m`."""
    if os.environ.get("LYTHPY_INSTALLED"):
        return "from lythpy import _lythpy as m\n"
    import _lythpy
    folder = str(pathlib.Path(_lythpy.__file__).parent)
    return f"import sys\nsys.path.insert(0, {folder!r})\nimport _lythpy as m\n"


def run_python(code, size="1m"):
    """Runs `code` (with the module as `m`) in a new interpreter under a /dev/shm of
    `size`; the finished process, its output as text."""
    return subprocess.run([*prefix(size), sys.executable, "-c", _module_import() + code],
                          capture_output=True, text=True, timeout=RUN_LIMIT_S)


if __name__ == "__main__":
    try:
        small_tmpfs("/dev/shm", sys.argv[1])
    except Refused as why:
        print(why, file=sys.stderr)
        sys.exit(_REFUSED)
    os.execvp(sys.argv[2], sys.argv[2:])
