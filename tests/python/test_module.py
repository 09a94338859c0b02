import inspect
import pickle

import pytest
import ralo_sdk
from ralo_sdk import _ralo


def test_version_and_error_type():
    assert _ralo.__version__ == "0.0.35"
    assert ralo_sdk.__version__ == "0.0.35"
    assert issubclass(_ralo.RaloError, Exception)
    assert _ralo.RaloError.__module__ == "ralo_sdk._ralo"
    assert _ralo.RaloError.__name__ == "RaloError"
    err = _ralo.RaloError("boom")
    assert str(err) == "boom"
    assert err.args == ("boom",)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_ralo_error_pickles_back_whole(protocol):
    """So that an error raised in a worker process (multiprocessing,
    concurrent.futures) comes back to its caller as what it is."""
    err = _ralo.RaloError("option `cwd`: path contains a NUL byte: \"/tmp/\u00e9\\0\"")
    back = pickle.loads(pickle.dumps(err, protocol))
    assert type(back) is _ralo.RaloError and back.args == err.args and str(back) == str(err)


CLASSES = [
    ("Session", "One embeddable conversation with the agent."),
    ("EventStream", "An async iterator over session events."),
    ("MockProvider", "Start the scripted offline provider used by the tests and the demo."),
]


@pytest.mark.parametrize("name,doc", CLASSES)
def test_classes_are_neither_instantiable_nor_subclassable(name, doc):
    cls = getattr(_ralo, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("ralo_sdk._ralo", name, name)
    assert cls.__bases__ == (object,)
    assert cls.__doc__.startswith(doc)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_module_attributes_in_order_and_signatures():
    names = [n for n in vars(_ralo) if not n.startswith("__") or n == "__version__"]
    assert names == ["__version__", "RaloError", "Session", "EventStream", "MockProvider"]
    assert str(inspect.signature(_ralo.Session.prompt)) == "(self, /, message, images=None, streaming_behavior=None)"
    assert str(inspect.signature(_ralo.Session.create)) == "(options)"
    assert str(inspect.signature(_ralo.MockProvider.start)) == "(directory, script)"
    assert _ralo.Session.wait_idle.__doc__ == "Wait until no prompt run is in flight."


# The protocol methods a class defines itself that help() shows: each says
# what it does in this class.
OWN_PROTOCOL = {"__enter__", "__exit__", "__aenter__", "__aexit__", "__aiter__"}


def test_every_public_call_has_a_docstring():
    """help() on any class of the package or any call of one says what it
    does: the classes, their methods, properties and static methods, the
    exception, and the shapes of ralo_sdk.types."""
    import ralo_sdk

    undocumented = []
    for name in ralo_sdk.__all__:
        value = getattr(ralo_sdk, name)
        if not isinstance(value, type):
            continue
        if not (value.__doc__ or "").strip():
            undocumented.append(name)
        if value.__module__ != "ralo_sdk._ralo":
            continue
        for attr, member in vars(value).items():
            if attr.startswith("_") and attr not in OWN_PROTOCOL:
                continue
            doc = inspect.getdoc(getattr(value, attr)) if not isinstance(member, property) else member.__doc__
            if not (doc or "").strip():
                undocumented.append(f"{name}.{attr}")
    assert undocumented == []
    assert "models.json" in _ralo.MockProvider.start.__doc__


CALL_ERRORS = [
    (lambda: _ralo.Session.create(), "Session.create() missing 1 required positional argument: 'options'"),
    (lambda: _ralo.Session.create({}, {}), "Session.create() takes 1 positional arguments but 2 were given"),
    (lambda: _ralo.Session.create(option={}), "Session.create() got an unexpected keyword argument 'option'"),
    (lambda: _ralo.Session.create({}, options={}), "Session.create() got multiple values for argument 'options'"),
    (lambda: _ralo.MockProvider.start(), "MockProvider.start() missing 2 required positional arguments: 'directory' and 'script'"),
    (lambda: _ralo.MockProvider.start("d", script=[], x=1), "MockProvider.start() got an unexpected keyword argument 'x'"),
    (lambda: _ralo.MockProvider.start(script=[]), "MockProvider.start() missing 1 required positional argument: 'directory'"),
]


@pytest.mark.parametrize("call,message", CALL_ERRORS)
def test_call_signature_errors_name_the_method(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
