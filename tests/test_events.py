import gc
import inspect
import pickle
import typing
import weakref

import pytest

from kirv.db import events
from kirv.db.events import Events


@pytest.fixture
def clean_bus():
    """Raise private events only and leave the global handlers as they were."""
    before = set(events.GLOBAL_HANDLERS)
    yield
    for handler in set(events.GLOBAL_HANDLERS) - before:
        events.remove_global_handler(handler)


def test_module_surface():
    assert events.__doc__ == "\nDecoupling database and rest of apps.\n\n"
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler",
                              "remove_global_handler"]
    assert isinstance(events.EVENT_HANDLERS, events.defaultdict)
    assert events.EVENT_HANDLERS.default_factory is weakref.WeakSet
    assert type(events.GLOBAL_HANDLERS) is set
    assert events.__annotations__["GLOBAL_HANDLERS"] == typing.Set[typing.Callable]


def test_events_enumeration():
    members = list(Events)
    assert len(members) == 13
    assert [m.name for m in members[-2:]] == ["_TEST", "_TEST2"]
    assert Events("test-event-2") is Events._TEST2
    assert Events["SCAN_STARTED"] is Events.SCAN_STARTED
    assert Events.SCAN_STARTED != "scan-started"
    assert Events.DATASET_CREATED.value == "dataset-created"
    assert pickle.loads(pickle.dumps(Events.SCAN_FINISHED)) is Events.SCAN_FINISHED


def test_signatures():
    assert str(inspect.signature(events.register_handler)) == \
        "(event_type: kirv.db.events.Events, handler: Callable[..., Any])"
    sig = inspect.signature(events.register_handler)
    assert sig.parameters["event_type"].annotation is Events
    assert sig.parameters["handler"].annotation == typing.Callable[..., typing.Any]
    assert sig.return_annotation is inspect.Signature.empty
    assert str(inspect.signature(events.handle_event)) == "(event: kirv.db.events.Events, *args: Any)"
    assert inspect.signature(events.add_global_handler).return_annotation is None
    assert events.add_global_handler.__doc__ == "Add a handler to be called for each event"
    assert events.handle_event.__doc__.splitlines()[0] == "Handle the named event"


def test_dispatch_order_and_arguments(clean_bus):
    calls = []

    def handler(*args):
        calls.append(("event", args))

    def global_handler(*args):
        calls.append(("global", args))

    events.register_handler(Events._TEST, handler)
    events.add_global_handler(global_handler)
    assert events.handle_event(Events._TEST, 1, "two", None) is None
    assert calls == [("event", (1, "two", None)), ("global", (Events._TEST, 1, "two", None))]

    # Another event reaches the global handler but not this event's handler.
    calls.clear()
    events.handle_event(Events._TEST2, 5)
    assert calls == [("global", (Events._TEST2, 5))]


def test_no_handlers_leaves_an_empty_entry():
    key = ("a private key", 1)
    assert key not in events.EVENT_HANDLERS
    assert events.handle_event(key) is None
    assert len(events.EVENT_HANDLERS[key]) == 0


def test_same_handler_registered_twice_is_called_once():
    calls = []

    def handler():
        calls.append(1)

    key = "twice"
    events.register_handler(key, handler)
    events.register_handler(key, handler)
    events.handle_event(key)
    assert calls == [1]


def test_handlers_are_held_weakly():
    calls = []

    class Receiver:
        def method(self):
            calls.append("method")

    key = "weak"
    events.register_handler(key, lambda: calls.append("lambda"))
    events.register_handler(key, Receiver().method)

    def kept():
        calls.append("kept")

    events.register_handler(key, kept)
    gc.collect()
    events.handle_event(key)
    assert calls == ["kept"]

    del kept
    gc.collect()
    calls.clear()
    events.handle_event(key)
    assert calls == []


def test_failing_handler_stops_dispatch(clean_bus):
    calls = []

    def failing():
        raise ValueError("boom")

    events.register_handler("failing", failing)
    events.add_global_handler(lambda *a: calls.append(a))
    with pytest.raises(ValueError, match="boom"):
        events.handle_event("failing")
    assert calls == []


def test_error_cases():
    with pytest.raises(TypeError):
        events.register_handler("unweakrefable", 1)  # ints cannot be weakly held
    with pytest.raises(TypeError):
        events.register_handler([], print)
    with pytest.raises(TypeError):
        events.handle_event([])
    with pytest.raises(TypeError):
        events.handle_event(Events._TEST, extra=1)
    with pytest.raises(TypeError):
        events.remove_global_handler([])


def test_global_handler_add_and_remove(clean_bus):
    def handler(*args):
        pass

    assert events.remove_global_handler(handler) is False
    assert events.add_global_handler(handler) is None
    assert events.remove_global_handler(handler) is True
    assert events.remove_global_handler(handler) is False
