"""Calls of native functions bind and fail exactly as calls of interpreter functions do.

`kirv._toolkit_probe` holds native functions of every parameter shape whose bodies return what
they were given; the interpreter functions below have the same names and signatures, so results and
TypeError messages must agree word for word.
"""
import gc
import inspect
import pickle
import types
import weakref

import pytest

from kirv import _toolkit_probe as native


def shape_plain(a, b=2):
    return (a, b)


def shape_posonly(a, b=2, /):
    return (a, b)


def shape_kwonly(*, a, b=2):
    return (a, b)


def shape_varargs(a, *args):
    return (a, args)


def shape_varkw(a, **kw):
    return (a, kw)


def shape_posonly_varkw(a, /, **kwargs):
    return (a, kwargs)


def shape_full(a, /, b, c=3, *args, d, e=5, **kwargs):
    return (a, b, c, args, d, e, kwargs)


def shape_wide(a, b, c, d, e, f, g, h, i, j=10, *, k=11):
    return (a, b, c, d, e, f, g, h, i, j, k)


def shape_none():
    return ()


class Probe:
    """The interpreter twin of the native `Probe`."""

    def echo(self, x):
        return x

    def mixed(self, x, y=None, *, z=None):
        return (x, y, z)

    @classmethod
    def shapes(cls, *args):
        return (cls, args)


def outcome(fn, args, kwargs):
    try:
        return "returned", fn(*args, **kwargs)
    except TypeError as err:
        return "raised", str(err)


def fresh(name):
    """A keyword name that is not the interned constant the compiler would pass."""
    return "".join(list(name))


CALLS = [
    ("shape_plain", (), {}),
    ("shape_plain", (1,), {}),
    ("shape_plain", (1, 2), {}),
    ("shape_plain", (1, 2, 3), {}),
    ("shape_plain", (1,), {"b": 5}),
    ("shape_plain", (), {"b": 5, "a": 4}),
    ("shape_plain", (), {"b": 5}),
    ("shape_plain", (1,), {"a": 2}),
    ("shape_plain", (1, 2), {"zz": 3}),  # the unknown keyword is reported before the surplus
    ("shape_plain", (1, 2, 3), {"a": 3}),
    ("shape_plain", (), {"zz": 1, "yy": 2}),
    ("shape_plain", (), {fresh("a"): 1, fresh("b"): 2}),
    ("shape_posonly", (1,), {}),
    ("shape_posonly", (1, 2, 3), {}),
    ("shape_posonly", (), {"a": 1}),
    ("shape_posonly", (1,), {"b": 2}),
    ("shape_posonly", (1,), {"a": 1, "b": 2}),
    ("shape_posonly", (1,), {"zz": 1, "b": 2}),  # the positional-only one is named, not the unknown
    ("shape_posonly", (1,), {"zz": 1}),
    ("shape_kwonly", (), {}),
    ("shape_kwonly", (), {"a": 1}),
    ("shape_kwonly", (), {"b": 1, "a": 2}),
    ("shape_kwonly", (1,), {}),
    ("shape_kwonly", (1,), {"a": 2}),
    ("shape_kwonly", (1, 2), {"a": 2, "b": 3}),
    ("shape_kwonly", (), {"a": 1, "c": 2}),
    ("shape_varargs", (), {}),
    ("shape_varargs", (1,), {}),
    ("shape_varargs", (1, 2, 3), {}),
    ("shape_varargs", (), {"a": 1}),
    ("shape_varargs", (1,), {"args": 2}),
    ("shape_varkw", (1,), {"kw": 2, "a": 3}),
    ("shape_varkw", (), {"a": 1, "zz": 2, "kw": 3}),
    ("shape_varkw", (1, 2), {"zz": 2}),
    ("shape_posonly_varkw", (1,), {"a": 2}),
    ("shape_posonly_varkw", (), {"a": 2}),
    ("shape_full", (1, 2), {"d": 4}),
    ("shape_full", (1, 2, 3, 4, 5), {"d": 6, "zz": 7, "a": 8}),
    ("shape_full", (1,), {"b": 2, "d": 3, "e": 4}),
    ("shape_full", (1, 2), {}),
    ("shape_full", (), {}),
    ("shape_full", (1,), {"c": 1}),
    ("shape_full", (1, 2), {"b": 3, "d": 1}),
    ("shape_wide", tuple(range(9)), {}),
    ("shape_wide", tuple(range(10)), {"k": 0}),
    ("shape_wide", tuple(range(11)), {}),
    ("shape_wide", tuple(range(11)), {"k": 1}),
    ("shape_wide", tuple(range(6)), {}),
    ("shape_wide", tuple(range(5)), {"k": 1, "g": 2}),
    ("shape_wide", (), {fresh(n): n for n in "kjihgfedcba"}),
    ("shape_none", (), {}),
    ("shape_none", (1,), {}),
    ("shape_none", (1, 2), {}),
    ("shape_none", (), {"x": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_native_calls_bind_and_fail_like_interpreter_calls(name, args, kwargs):
    expected = outcome(globals()[name], args, kwargs)
    assert outcome(getattr(native, name), args, kwargs) == expected
    # The same through a bound method (the first argument bound) and through an explicit call.
    if args:
        method = types.MethodType(getattr(native, name), args[0])
        twin = types.MethodType(globals()[name], args[0])
        assert outcome(method, args[1:], kwargs) == outcome(twin, args[1:], kwargs)


def test_keyword_names_bind_whatever_string_object_carries_them():
    class Name(str):
        pass

    assert native.shape_plain(**{Name("a"): 1, fresh("b"): 2}) == (1, 2)
    assert native.shape_varkw(1, **{Name("zz"): 2}) == (1, {"zz": 2})
    unencodable = {"\udc80": 1}
    assert outcome(native.shape_plain, (1,), unencodable) == outcome(shape_plain, (1,), unencodable)


@pytest.mark.parametrize(
    "call",
    [
        lambda P, o: o.echo(7),
        lambda P, o: P.echo(o, 7),
        lambda P, o: o.echo(x=7),
        lambda P, o: getattr(o, "echo")(7),
        lambda P, o: o.mixed(1, y=2, z=3),
        lambda P, o: o.mixed(1, z=3),
        lambda P, o: o.mixed(x=1),
        lambda P, o: P.mixed(o, 1, 2),
        lambda P, o: o.shapes(1, 2)[1],
        lambda P, o: P.shapes()[1],
        lambda P, o: o.echo(),
        lambda P, o: o.echo(1, 2),
        lambda P, o: o.echo(1, x=2),
        lambda P, o: o.mixed(1, 2, 3),
        lambda P, o: o.mixed(1, 2, 3, z=4),
        lambda P, o: P.echo(x=1),
        lambda P, o: o.mixed(self=1, x=1),
    ],
)
def test_native_methods_bind_and_fail_like_interpreter_methods(call):
    def run(P):
        try:
            return "returned", call(P, P())
        except TypeError as err:
            return "raised", str(err)

    assert run(native.Probe) == run(Probe)


def test_methods_bind_as_interpreter_methods_do():
    o = native.Probe()
    bound = o.echo
    assert isinstance(bound, types.MethodType) and bound.__self__ is o and bound.__func__ is vars(native.Probe)["echo"]
    assert bound(3) == 3 and native.Probe.echo is vars(native.Probe)["echo"]
    fn = vars(native.Probe)["echo"]
    assert fn.__get__(None, native.Probe) is fn and fn.__get__(o, native.Probe)(4) == 4
    assert list(inspect.signature(o.echo).parameters) == ["x"]
    assert native.Probe.shapes.__self__ is native.Probe

    # An attribute of the instance hides the method, as it would an interpreter one.
    o.echo = lambda x: ("shadow", x)
    assert o.echo(1) == ("shadow", 1)

    # A subclass's override and super() reach the right function.
    class Child(native.Probe):
        def echo(self, x):
            return ("child", super().echo(x))

    assert Child().echo(2) == ("child", 2)


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("value", ValueError, "bad value"),
        ("runtime", RuntimeError, "broken"),
        ("python", KeyError, "'missing'"),
        ("cast", RuntimeError, None),
        ("null", SystemError, None),
    ],
)
def test_errors_of_a_native_body_reach_the_caller(kind, error, message):
    with pytest.raises(error) as err:
        native.fail(kind)
    if message is not None:
        assert str(err.value) == message


def test_recursion_through_native_calls_stops_with_recursion_error():
    def again():
        return native.call(again)

    with pytest.raises(RecursionError):
        again()
    assert native.call(native.call, native.echo, 5) == 5


def test_native_functions_are_objects_like_interpreter_functions():
    fn = native.echo
    assert repr(fn) == "<function echo>" and callable(fn)
    ref = weakref.ref(fn)
    assert ref() is fn
    assert vars(fn)["__signature__"] == inspect.signature(fn) and fn.__doc__ == "Return x."
    fn.marker = "set"
    try:
        assert vars(fn)["marker"] == "set" and pickle.loads(pickle.dumps(fn)) is fn
    finally:
        del fn.marker
    assert not hasattr(fn, "marker")
    with pytest.raises(TypeError):
        type(fn)()
    # Arguments are released after the call: nothing keeps them alive.
    arg = Probe()
    arg_ref = weakref.ref(arg)
    assert native.shape_full(arg, 2, 3, 4, d=5, extra=6)[0] is arg
    del arg
    gc.collect()
    assert arg_ref() is None
