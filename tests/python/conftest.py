# The module under test is the one the test build made: <build>/python/_lythpy (the test
# script sets LYTHPY_BUILD_DIR; by default the sanitizer build of scripts/test.sh).
import os
import pathlib
import sys

_root = pathlib.Path(__file__).resolve().parents[2]
_build = pathlib.Path(os.environ.get("LYTHPY_BUILD_DIR", _root / "build" / "test"))
sys.path.insert(0, str(_build / "python"))
