"""Importing kirv leaves scikit-learn, SciPy, XGBoost and Great Expectations unloaded; the names the
modules take from them resolve, and are listed, as before."""
import functools
import inspect
import json
import pickle
import subprocess
import sys

import pytest

HEAVY = ["sklearn", "scipy.stats", "scipy.spatial", "scipy.special", "xgboost", "great_expectations"]

# (kirv module, name, library module, library attribute; None: the module itself)
REEXPORTS = [
    ("kirv.model", "RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"),
    ("kirv.model", "LogisticRegression", "sklearn.linear_model", "LogisticRegression"),
    ("kirv.model", "accuracy_score", "sklearn.metrics", "accuracy_score"),
    ("kirv.model", "XGBClassifier", "xgboost", "XGBClassifier"),
    ("kirv.metrics", "NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
    ("kirv.metrics", "StandardScaler", "sklearn.preprocessing", "StandardScaler"),
    ("kirv.measures", "stats", "scipy.stats", None),
    ("kirv.pipelines.steps", "KMeans", "sklearn.cluster", "KMeans"),
    ("kirv.pipelines.steps", "entropy", "scipy.stats", "entropy"),
    ("kirv.pipelines.steps", "NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
    ("kirv.pipelines.steps", "StandardScaler", "sklearn.preprocessing", "StandardScaler"),
    ("kirv.transforms", "LabelEncoder", "sklearn.preprocessing", "LabelEncoder"),
    ("kirv.utils", "train_test_split", "sklearn.model_selection", "train_test_split"),
    ("kirv.drift_measures", "ks_2samp", "scipy.stats", "ks_2samp"),
    ("kirv.drift_measures", "wasserstein_distance", "scipy.stats", "wasserstein_distance"),
    ("kirv.drift_measures", "entropy", "scipy.stats", "entropy"),
    ("kirv.drift_measures", "jensenshannon", "scipy.spatial.distance", "jensenshannon"),
    ("kirv.eda_decisiontree", "ks_2samp", "scipy.stats", "ks_2samp"),
    ("kirv.pipelines.eda_pipeline", "ks_2samp", "scipy.stats", "ks_2samp"),
]

# Runs in a fresh interpreter: what `import kirv` loads, what dir() lists before any use, then
# what the names and the lazily defaulted parameter resolve to.
_SCRIPT = r"""
import importlib, inspect, json, pickle, sys
import kirv
heavy, reexports = json.loads(sys.argv[1])
out = {"after_import": [m for m in heavy if m in sys.modules]}
mods = {r[0]: importlib.import_module(r[0]) for r in reexports}
out["unlisted"] = [r[:2] for r in reexports if r[1] not in dir(mods[r[0]])]
from kirv.pipelines.eda_pipeline import GetEDASegmentsStep
pending = GetEDASegmentsStep.__init__.__signature__
out["signature_type"] = type(pending).__mro__[1].__name__
out["after_dir"] = [m for m in heavy if m in sys.modules]
copied = pickle.loads(pickle.dumps(pending))
step = GetEDASegmentsStep()
import scipy.stats
out["default_is_ks"] = inspect.signature(GetEDASegmentsStep).parameters["distance_metric"].default is scipy.stats.ks_2samp
out["pickled_is_ks"] = type(copied) is inspect.Signature and copied.parameters["distance_metric"].default is scipy.stats.ks_2samp
out["call_default_is_ks"] = step.distance_metric is scipy.stats.ks_2samp
out["wrong"] = []
for module, name, lib, attr in reexports:
    real = importlib.import_module(lib)
    real = getattr(real, attr) if attr else real
    if getattr(mods[module], name) is not real or mods[module].__dict__.get(name) is not real:
        out["wrong"].append([module, name])
print(json.dumps(out))
"""


def test_import_defers_heavy_libraries_and_keeps_their_names():
    run = subprocess.run([sys.executable, "-c", _SCRIPT, json.dumps([HEAVY, REEXPORTS])],
                         capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["after_import"] == []
    assert out["unlisted"] == []
    # Listing names and taking a signature object import nothing either.
    assert out["after_dir"] == []
    assert out["signature_type"] == "Signature"
    assert out["default_is_ks"] and out["pickled_is_ks"] and out["call_default_is_ks"]
    assert out["wrong"] == []


@pytest.mark.parametrize("module", sorted({r[0] for r in REEXPORTS}))
def test_unknown_names_still_raise_attribute_error(module):
    m = __import__(module, fromlist=["_"])
    with pytest.raises(AttributeError, match=f"module '{module}' has no attribute 'no_such_name'"):
        m.no_such_name
    assert not hasattr(m, "no_such_name")
    with pytest.raises(ImportError):
        exec(f"from {module} import no_such_name", {})


def test_label_encoded_xgboost_class_is_made_once_and_used_by_the_default_model():
    import xgboost

    import kirv.model as model

    cls = model.LabelEncodedXGBClassifier
    assert cls is model.LabelEncodedXGBClassifier
    assert issubclass(cls, xgboost.XGBClassifier) and cls.__module__ == "kirv.model"
    assert type(model.DefaultXGBoostClassifier().model_architecture) is cls


def test_lazily_defaulted_signature_behaves_as_the_interpreters():
    import scipy.stats

    from kirv.pipelines.eda_pipeline import GetEDASegmentsStep

    sig = inspect.signature(GetEDASegmentsStep.__init__)
    assert isinstance(sig, inspect.Signature)
    assert repr(sig).startswith("<Signature (self, sensitive_features")
    plain = inspect.Signature(list(sig.parameters.values()), return_annotation=sig.return_annotation)
    assert sig == plain and hash(sig) == hash(plain) and str(sig) == str(plain)
    assert sig.replace(return_annotation=int).return_annotation is int
    assert sig.bind(object()).arguments.keys() == {"self"}

    @functools.wraps(GetEDASegmentsStep.__init__)
    def wrapper(*args, **kwargs):
        return None

    assert inspect.signature(wrapper).parameters["distance_metric"].default is scipy.stats.ks_2samp


_FIRST_USE_IN_THREADS = r"""
import sys, threading
import numpy as np
import kirv.drift_measures as dm
from kirv.model import DefaultXGBoostClassifier

x = np.random.default_rng(0).normal(0, 1, 100_000)
results, errors = [], []

def run(work):
    try:
        results.append(work())
    except Exception as error:  # reported by the parent
        errors.append(repr(error))

# Each library is first imported by whichever thread gets there first while the others wait.
work = [lambda: dm.kolmogorov_smirnov(x, x + 0.1).value, lambda: type(DefaultXGBoostClassifier().model_architecture)]
threads = [threading.Thread(target=run, args=(w,)) for w in work for _ in range(3)]
[t.start() for t in threads]
[t.join() for t in threads]
print(len(results), errors, len({r for r in results if isinstance(r, float)}))
"""


def test_first_use_from_several_threads_at_once_does_not_deadlock():
    run = subprocess.run([sys.executable, "-c", _FIRST_USE_IN_THREADS], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["6", "[]", "1"]
