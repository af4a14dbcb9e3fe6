import copy
import functools
import inspect
import pickle
import subprocess
import sys

import pytest

import kirv


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, **kwargs)


def test_import_is_silent_and_sets_version():
    out = run_python("import kirv; print(kirv.__version__, kirv.IS_INTERACTIVE, kirv.__file__.endswith('.py'))")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "1.6.0b2 False False\n"
    assert out.stderr == ""


def test_root_is_the_extension_with_a_data_folder():
    import os

    assert not kirv.__file__.endswith(".py")
    assert os.path.isdir(os.path.join(os.path.dirname(kirv.__file__), "kirv", "db", "migrations"))
    assert os.path.isdir(os.path.join(os.path.dirname(kirv.__file__), "kirv", "sample_data"))


def test_public_names_are_bound_and_star_import_binds_only_them():
    assert all(hasattr(kirv, name) for name in kirv.__all__)
    ns = {}
    exec("from kirv import *", ns)
    assert set(ns) - {"__builtins__"} == set(kirv.__all__)
    assert "IS_INTERACTIVE" not in kirv.__all__
    assert not hasattr(kirv, "native_function")  # the toolkit's function type stays private


def test_dir_lists_the_package_names_but_not_the_interpreter_modules_it_binds():
    import atexit
    import types

    names = dir(kirv)
    assert names == sorted(names)
    foreign = [n for n in names if isinstance(getattr(kirv, n), types.ModuleType)
               and not getattr(kirv, n).__name__.startswith("kirv.")]
    assert foreign == []
    # Still attributes of the root, and every other name is listed: public ones, submodules, dunders.
    assert kirv.atexit is atexit and kirv.sys is sys
    assert {"__version__", "__all__", "IS_INTERACTIVE", "db", "datasets", "load_sample"} <= set(names)
    assert set(kirv.__all__) <= set(names)


@pytest.mark.parametrize("name", ["kirv.db", "kirv.db.events", "kirv.snapshot_stage"])
def test_submodules_are_registered_under_their_dotted_names(name):
    module = __import__(name, fromlist=["_"])
    assert sys.modules[name] is module
    parent, _, leaf = name.rpartition(".")
    assert getattr(sys.modules[parent], leaf) is module


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        __import__("kirv.no_such_module")


def test_native_functions_behave_like_interpreter_functions():
    from kirv.db import events

    fn = events.remove_global_handler
    sig = inspect.signature(fn)
    assert list(sig.parameters) == ["handler"]
    assert sig.return_annotation is bool
    assert fn.__name__ == "remove_global_handler"
    assert fn.__qualname__ == "remove_global_handler"
    assert fn.__module__ == "kirv.db.events"
    assert fn.__doc__ == "Remove a global handler"

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__name__ == "remove_global_handler"
    assert inspect.signature(wrapper) == sig
    assert wrapper(object()) is False

    # As a method, a class method and a static method.
    class Holder:
        as_method = fn
        as_class = classmethod(fn)
        as_static = staticmethod(fn)

    assert list(inspect.signature(Holder().as_method).parameters) == []
    assert Holder().as_method() is False  # the instance is the handler
    assert Holder.as_class() is False
    assert Holder.as_static(object()) is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(), "remove_global_handler() missing 1 required positional argument: 'handler'"),
        (lambda f: f(1, 2), "remove_global_handler() takes 1 positional argument but 2 were given"),
        (lambda f: f(1, handler=2), "remove_global_handler() got multiple values for argument 'handler'"),
        (lambda f: f(other=1), "remove_global_handler() got an unexpected keyword argument 'other'"),
    ],
)
def test_native_functions_bind_arguments_like_the_interpreter(call, message):
    from kirv.db import events

    with pytest.raises(TypeError) as err:
        call(events.remove_global_handler)
    assert str(err.value) == message


def test_native_functions_pickle_and_copy_by_reference_like_interpreter_functions():
    from kirv import config, utils
    from kirv.store import Store

    for fn in (utils.load_sample, Store.get, config.use_config_section_for_missing_args):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    # A store holding library functions pickles with them.
    store = Store()
    store.functions = [utils.load_sample, utils.save_obj]
    assert pickle.loads(pickle.dumps(store)).functions == [utils.load_sample, utils.save_obj]
    # A function made inside a call is copied as itself but cannot be pickled by reference.
    inner = config.use_config_section_for_missing_args("section")
    assert copy.deepcopy({"f": inner})["f"] is inner
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(inner)
