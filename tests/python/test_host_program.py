# The test host program as a user meets it: the answers of the unscripted host.
import pytest

import lythpy
from conftest import TestHost


@pytest.fixture
def unscripted():
    h = TestHost()
    yield h
    h.stop()


def test_the_unscripted_host_has_a_version_that_reads_as_a_number(unscripted):
    app = lythpy.get_application("127.0.0.1", unscripted.port)  # reads the version as a number
    assert app.version() == "16.3"
    unscripted.command('script Lyth.version "2.4"')
    assert app.version() == "2.4"
    unscripted.command("reset")
    assert app.version() == "16.3"
