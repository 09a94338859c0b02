import ralo_sdk
from ralo_sdk import _ralo


def test_version_and_error_type():
    assert _ralo.__version__ == "0.0.35"
    assert ralo_sdk.__version__ == "0.0.35"
    assert issubclass(_ralo.RaloError, Exception)
    assert _ralo.RaloError.__module__ == "_ralo"
    assert _ralo.RaloError.__name__ == "RaloError"
    err = _ralo.RaloError("boom")
    assert str(err) == "boom"
    assert err.args == ("boom",)
