import copy
import inspect
import pickle
from types import SimpleNamespace

import pytest

from kirv import store as store_module
from kirv.store import Store


def attribute_error_args(fn):
    with pytest.raises(AttributeError) as error:
        fn()
    return error.value.args


def test_surface():
    assert store_module.NO_PICKLE_ITEMS == {"dataset", "model", "repaired_datasets"}
    assert Store.__doc__ == "A very basic store implementation\n\n    Presently an in-memory store.\n    "
    assert str(inspect.signature(Store.__init__)) == "(self, parent_store: 'Store' = None)"
    assert str(inspect.signature(Store.get)) == "(self, name: str, default: Any) -> Any"
    store = Store()
    assert vars(store) == {"_db": {}, "_parent_store": None, "_pipeline_name": None}


def test_empty_store():
    store = Store()
    assert attribute_error_args(lambda: store.x) == ("x",)
    assert store.get("x", 5) == 5
    assert not hasattr(store, "x")
    with pytest.raises(TypeError):
        store.get("x")
    with pytest.raises(AttributeError) as error:
        store.x
    assert isinstance(error.value.__context__, KeyError)


def test_parent_chain():
    parent = Store()
    parent.x = 1
    child = Store(parent)
    assert child.x == 1
    child.set_default("x", 2)
    assert child._db == {}
    child.set_default("y", 2)
    assert child._db == {"y": 2} and not hasattr(parent, "y")
    child.x = 3
    assert (child.x, parent.x) == (3, 1)
    del child.x
    assert child.x == 1
    assert attribute_error_args(lambda: delattr(child, "x")) == ("x",)
    assert parent.x == 1
    grandchild = Store(child)
    assert grandchild.get("x", None) == 1
    assert attribute_error_args(lambda: grandchild.nothing) == ("nothing",)


def test_pipeline_name():
    parent = Store()
    parent.set_pipeline(SimpleNamespace(name="Outer"))
    child = Store(parent)
    child.set_pipeline(SimpleNamespace(name="MyPipe"))
    assert child.mypipe is child
    assert child.outer is parent  # an ancestor's pipeline name yields the ancestor
    assert not hasattr(child, "MyPipe")
    child.mypipe = "shadowed"
    assert child._db["mypipe"] == "shadowed" and child.mypipe is child
    child._pipeline_name = "Abc"
    assert child.Abc is child and child._db.get("_pipeline_name") is None
    assert attribute_error_args(lambda: delattr(child, "_pipeline_name")) == ("_pipeline_name",)
    with pytest.raises(AttributeError):
        child.set_pipeline(object())


def test_fields_and_members_win_over_entries():
    store = Store()
    store._db = "entry"
    store._parent_store = "entry"
    store.get = "entry"
    assert store._db == {"_db": "entry", "_parent_store": "entry", "get": "entry"}
    assert store._parent_store is None
    assert store.get("missing", 0) == 0
    store.set_default("get", 1)
    assert store._db["get"] == "entry"


def test_pickling_leaves_out_dataset_model_and_repaired_datasets():
    parent = Store()
    parent.model = "parent model"
    parent.kept = "parent entry"
    store = Store(parent)
    store.set_pipeline(SimpleNamespace(name="P"))
    for name in ("dataset", "model", "repaired_datasets", "summary"):
        setattr(store, name, name.upper())
    restored = pickle.loads(pickle.dumps(store))
    assert restored._db == {"summary": "SUMMARY"}
    assert restored._pipeline_name == "p"
    assert restored._parent_store._db == {"kept": "parent entry"}
    assert set(store._db) == {"dataset", "model", "repaired_datasets", "summary"}
    state = store.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert state["_parent_store"] is parent


def test_pickling_reads_the_module_set_afresh(monkeypatch):
    store = Store()
    store.summary, store.model = 1, 2
    monkeypatch.setattr(store_module, "NO_PICKLE_ITEMS", {"summary"})
    assert pickle.loads(pickle.dumps(store))._db == {"model": 2}


def test_copy_and_parentless_restore():
    store = Store()
    store.a = [1]
    assert store.__getstate__()["_parent_store"] is None
    clone = copy.deepcopy(store)
    assert clone.a == [1] and clone._parent_store is None and clone.a is not store.a
