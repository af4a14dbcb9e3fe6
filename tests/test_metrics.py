import inspect
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, confusion_matrix, recall_score
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kirv import calculation_handlers as ch
from kirv import metrics as m
from kirv.custom_metrics import custom_metric

RATE_NAMES = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
              "equal_odds_tnr", "equal_opportunity"]


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)


@pytest.fixture
def registries():
    """Leave both registries as they were."""
    acc, bias = list(m.ACCURACY_METRICS), list(m.BIAS_METRICS)
    yield
    m.ACCURACY_METRICS[:] = acc
    m.BIAS_METRICS[:] = bias


@pytest.fixture
def handlers():
    """Register calculation handlers for a test only."""
    added = []

    def register(name, atype, fn):
        ch.proxy_calculation_for_type(name, atype)(fn)
        added.append((name, atype))
        return fn

    yield register
    for name, atype in added:
        ch.GENERIC_CALCULATION_HANDLERS[name].pop(atype, None)


# --------------------------------------------------------------------------------------------
# Registries and decorators
# --------------------------------------------------------------------------------------------

def test_registries_after_load():
    assert [f.__name__ for f in m.ACCURACY_METRICS] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert [f.__name__ for f in m.BIAS_METRICS] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness"]
    assert getattr(m, "__final_metric_counts") == {"ACCURACY_METRICS": 3, "BIAS_METRICS": 5}
    assert m.ACCURACY_METRICS[0] is m.accuracy and m.BIAS_METRICS[-1] is m.individual_fairness
    assert list(m.METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"), ("true_pos_rate", "True Positive Rate"), ("true_neg_rate", "True Negative Rate"),
        ("demographic_parity", "Demographic Parity"), ("equal_odds_tpr", "Equal Odds TPR"),
        ("equal_odds_tnr", "Equal Odds TNR"), ("equal_opportunity", "Equal Opportunity")]
    assert m.__doc__ is None
    assert m.custom_metric is custom_metric and m.get_calculation_handler is ch.get_calculation_handler
    assert m.StandardScaler is StandardScaler and m.NearestNeighbors is NearestNeighbors


@pytest.mark.parametrize("name, params", [
    ("accuracy", ["pred", "label", "kwargs"]),
    ("true_pos_rate", ["pred", "label", "positive_outcome_label", "kwargs"]),
    ("true_neg_rate", ["pred", "label", "negative_outcome_label", "kwargs"]),
    ("demographic_parity", ["pred", "positive_outcome_label", "kwargs"]),
    ("equal_odds_tpr", ["pred", "label", "positive_outcome_label", "kwargs"]),
    ("equal_odds_tnr", ["pred", "label", "negative_outcome_label", "kwargs"]),
    ("equal_opportunity", ["pred", "label", "positive_outcome_label", "kwargs"]),
    ("individual_fairness", ["data", "pred", "args", "kwargs"]),
])
def test_registered_metric_identity(name, params):
    wrapper = getattr(m, name)
    assert wrapper.__name__ == name and wrapper.__qualname__ == name and wrapper.__module__ == "kirv.metrics"
    body = wrapper.__wrapped__
    sig = inspect.signature(body)
    assert list(sig.parameters) == params
    assert all(p.default is None for p in sig.parameters.values()
               if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert sig.return_annotation is dict and wrapper.__annotations__ == {"return": dict}


def test_unregistered_function_signatures():
    sig = inspect.signature(m.metric_diff)
    assert list(sig.parameters) == ["metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                                    "positive_outcome_label", "negative_outcome_label", "args", "kwargs"]
    assert sig.parameters["metric"].default is None and sig.return_annotation is dict
    sig = inspect.signature(m.metric_protected)
    assert sig.parameters["metric"].default is inspect.Parameter.empty
    assert list(inspect.signature(m.predictions_changed).parameters) == [
        "predi", "predf", "positive_outcome_label", "negative_outcome_label"]
    assert inspect.signature(m.predictions_changed).return_annotation is inspect.Signature.empty
    assert list(inspect.signature(m.individual_fairness_cf).parameters) == [
        "pred", "data", "protected", "privileged", "unprivileged", "positive_outcome_label",
        "negative_outcome_label", "args", "kwargs"]
    for name in ("accuracy_metric", "bias_metric"):
        sig = inspect.signature(getattr(m, name))
        assert list(sig.parameters) == ["f"] and sig.return_annotation is m.Callable
    assert m.accuracy_metric.__doc__.startswith("Decorate a function so that is added to the list of accuracy")
    assert m.bias_metric.__doc__.startswith("Decorate a function so that is added to the list of bias metrics.")
    assert m.reset_metric_lists.__doc__ == "Reset metrics by removing metrics added since we loaded this module"
    assert inspect.signature(m.reset_metric_lists).return_annotation is None


def test_user_metrics_register_after_builtins_and_reset(registries):
    def mine(pred=None, **kwargs):
        return 1

    assert m.accuracy_metric(mine) is mine
    assert m.accuracy_metric(mine) is mine  # no duplicate test
    assert m.ACCURACY_METRICS[-2:] == [mine, mine]

    @m.bias_metric
    @custom_metric
    def gap(pred=None, **kwargs):
        return 0.5

    assert m.BIAS_METRICS[-1] is gap
    assert gap(pred=[1], label=None, data=None, protected=None, privileged=1, unprivileged=0,
               positive_outcome_label=1, negative_outcome_label=0) == {"gap": 0.5}
    assert "gap" not in m.METRIC_LABELS

    assert m.reset_metric_lists() is None
    assert [f.__name__ for f in m.ACCURACY_METRICS] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert len(m.BIAS_METRICS) == 5
    m.reset_metric_lists()
    assert len(m.ACCURACY_METRICS) == 3 and len(m.BIAS_METRICS) == 5

    # A shorter list is left as it is: nothing is restored.
    m.BIAS_METRICS.pop(0)
    m.reset_metric_lists()
    assert len(m.BIAS_METRICS) == 4


def test_registry_decorators_use_the_current_lists(registries):
    replacement = []
    saved = m.ACCURACY_METRICS
    m.ACCURACY_METRICS = replacement
    try:
        m.accuracy_metric(len)
    finally:
        m.ACCURACY_METRICS = saved
    assert replacement == [len] and len not in saved


def test_registered_metric_takes_the_whole_calling_convention():
    result = m.accuracy(pred=np.array([1, 0, 1, 1]), label=np.array([1, 0, 0, 1]), data=None, protected=None,
                        privileged="a", unprivileged="b", positive_outcome_label=1, negative_outcome_label=0)
    assert result == {"accuracy": 0.75} and list(result) == ["accuracy"]


# --------------------------------------------------------------------------------------------
# Rate metrics against scikit-learn
# --------------------------------------------------------------------------------------------

def _random(n, classes, seed):
    rng = np.random.default_rng(seed)
    return rng.choice(classes, n), rng.choice(classes, n)


def _cases():
    yes, no = _random(200, [0, 1], 1)
    cases = {
        "binary int": (yes, no, 1, 0),
        "binary float": (yes.astype(float), no.astype(float), 1.0, 0.0),
        "bool": (yes.astype(bool), no.astype(bool), True, False),
        "int pred float label": (yes, no.astype(float), 1, 0),
        "numpy outcome values": (yes.astype(np.int32), no.astype(np.uint8), np.int64(1), np.float32(0)),
        "strings": (np.where(yes == 1, "hire", "reject"), np.where(no == 1, "hire", "reject"), "hire", "reject"),
        "objects": (yes.astype(object), no.astype(object), 1, 0),
        "multiclass": _random(300, [0, 1, 2], 2) + (2, 0),
        "series": (pd.Series(yes), pd.Series(no), 1, 0),
        "list": (list(yes), list(no), 1, 0),
        "single class labels, all positive": (yes, np.ones(200, dtype=int), 1, 0),
        "single class labels, all negative": (yes, np.zeros(200, dtype=int), 1, 0),
        "single class predictions": (np.ones(200, dtype=int), no, 1, 0),
        "empty": (np.array([], dtype=int), np.array([], dtype=int), 1, 0),
        "one row": (np.array([1]), np.array([0]), 1, 0),
    }
    return cases


CASES = _cases()


def sk_recall(label, pred, cls):
    return recall_score(np.asarray(label), np.asarray(pred), labels=[cls], average=None, zero_division=np.nan)[0]


def references(pred, label, pos, neg):
    # scikit-learn wants plain value types, not object arrays of numbers
    p, lab = np.asarray(np.asarray(pred).tolist()), np.asarray(np.asarray(label).tolist())
    n = len(p)
    ref = {
        "accuracy": np.round(accuracy_score(lab, p), 2) if n else np.nan,
        "true_pos_rate": sk_recall(lab, p, pos) if n else np.nan,
        "true_neg_rate": sk_recall(lab, p, neg) if n else np.nan,
        "demographic_parity": np.mean(p == pos) if n else np.nan,
    }
    ref["equal_odds_tpr"] = ref["equal_opportunity"] = ref["true_pos_rate"]
    ref["equal_odds_tnr"] = ref["true_neg_rate"]
    return ref


def same(got, want):
    if is_nan(got) or (isinstance(want, float) and math.isnan(want)):
        return is_nan(got) and math.isnan(want)
    return got == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("case", list(CASES))
def test_rates_equal_scikit_learn(case):
    pred, label, pos, neg = CASES[case]
    want = references(pred, label, pos, neg)
    for name in RATE_NAMES:
        got = getattr(m, name)(pred=pred, label=label, positive_outcome_label=pos, negative_outcome_label=neg,
                               data=None, protected=None, privileged=None, unprivileged=None)
        assert list(got) == [name]
        assert same(got[name], want[name]), (name, got[name], want[name])


@pytest.mark.parametrize("case", ["binary int", "strings", "single class labels, all negative"])
def test_two_class_rates_equal_confusion_matrix_cells(case):
    pred, label, pos, neg = CASES[case]
    tn, fp, fn, tp = confusion_matrix(label, pred, labels=[neg, pos]).ravel()
    tpr = m.true_pos_rate(pred=pred, label=label, positive_outcome_label=pos)["true_pos_rate"]
    tnr = m.true_neg_rate(pred=pred, label=label, negative_outcome_label=neg)["true_neg_rate"]
    assert same(tpr, tp / (tp + fn) if tp + fn else np.nan)
    assert same(tnr, tn / (tn + fp) if tn + fp else np.nan)


@pytest.mark.parametrize("pred, label, expected", [
    ([1, 0, 1, 1], [1, 0, 0, 1], 0.75),
    ([1, 1, 0], [1, 1, 1], 0.67),
    ([1, 0, 0, 0, 0, 0, 0, 0], [1] * 8, 0.12),  # halves go to even
    ([1, 1, 1, 1, 1, 0, 0, 0], [1] * 8, 0.62),
])
def test_accuracy_rounds_to_two_places(pred, label, expected):
    for convert in (np.array, lambda v: np.array(v, dtype=object)):
        assert m.accuracy(pred=convert(pred), label=convert(label)) == {"accuracy": expected}


def test_rate_edge_values():
    third = m.true_pos_rate(pred=np.array([1, 0, 0]), label=np.array([1, 1, 1]), positive_outcome_label=1)
    assert third["true_pos_rate"] == 1 / 3
    # An outcome value left at None matches nothing.
    assert is_nan(m.true_pos_rate(pred=np.array([1, 0]), label=np.array([1, 0]))["true_pos_rate"])
    assert is_nan(m.true_neg_rate(pred=np.array([1, 0]), label=np.array([1, 0]))["true_neg_rate"])
    assert m.demographic_parity(pred=np.array([1, 0]))["demographic_parity"] == 0.0
    # Positional use, as the parameters are declared.
    assert m.true_neg_rate([1, 0, 0, 1], [1, 1, 0, 0], 0) == {"true_neg_rate": 0.5}
    assert m.demographic_parity([1, 0, 1, 1], 1) == {"demographic_parity": 0.75}


def test_rate_errors_pass_through():
    with pytest.raises(ValueError):
        m.accuracy(pred=np.array([1, 0, 1]), label=np.array([1, 0]))
    with pytest.raises(TypeError):
        m.demographic_parity(pred=5, positive_outcome_label=5)


# --------------------------------------------------------------------------------------------
# Calculation handlers
# --------------------------------------------------------------------------------------------

def test_handler_takes_over_for_the_data_type(handlers):
    calls = []

    def handler(**kwargs):
        calls.append(kwargs)
        return 0.123456

    handlers("accuracy", pd.DataFrame, handler)
    frame = pd.DataFrame({"x": [1, 2]})
    pred, label = np.array([1, 0]), np.array([1, 1])
    assert m.accuracy(pred=pred, label=label, data=frame, protected=None) == {"accuracy": 0.123456}
    assert set(calls[0]) == {"pred", "label", "data", "protected"} and calls[0]["data"] is frame
    assert calls[0]["pred"] is pred  # handed on unconverted
    # Without data the type of pred decides: no handler for arrays, the default computation runs.
    assert m.accuracy(pred=pred, label=label) == {"accuracy": 0.5}
    assert m.accuracy(pred=pred, label=label, data=None) == {"accuracy": 0.5}
    assert len(calls) == 1


def test_delegating_metrics_dispatch_on_their_own_name(handlers):
    frame = pd.DataFrame({"x": [1, 2, 3, 4]})
    pred, label = np.array([1, 0, 0, 1]), np.array([1, 1, 0, 0])
    handlers("true_pos_rate", pd.DataFrame, lambda **kw: "inner handler")
    # The inner call carries no data, so the frame's handler is not used.
    assert m.equal_odds_tpr(pred=pred, label=label, positive_outcome_label=1, data=frame) == {"equal_odds_tpr": 0.5}
    handlers("equal_odds_tpr", pd.DataFrame, lambda **kw: "own handler")
    assert m.equal_odds_tpr(pred=pred, label=label, positive_outcome_label=1, data=frame) == {
        "equal_odds_tpr": "own handler"}
    handlers("demographic_parity", np.ndarray, lambda **kw: sorted(kw))
    assert m.demographic_parity(pred=pred, label=label, positive_outcome_label=1) == {
        "demographic_parity": ["label", "positive_outcome_label", "pred"]}


# --------------------------------------------------------------------------------------------
# Privileged and unprivileged comparison
# --------------------------------------------------------------------------------------------

PRED = np.array([1, 0, 1, 1, 0, 1])
LABEL = np.array([1, 0, 0, 1, 1, 1])
PROT = np.array(["a", "a", "a", "b", "b", "b"])


def test_difference_is_privileged_minus_unprivileged():
    kw = dict(pred=PRED, label=LABEL, protected=PROT, positive_outcome_label=1)
    assert m.metric_diff(m.true_pos_rate, privileged="a", unprivileged="b", **kw) == {"true_pos_rate": 1.0 - 2 / 3}
    assert m.metric_diff(metric=m.true_pos_rate, privileged="b", unprivileged="a", **kw) == {
        "true_pos_rate": 2 / 3 - 1.0}
    assert m.metric_protected(m.true_pos_rate, privileged="a", unprivileged="b", **kw) == {
        "true_pos_rate": ("privileged", 1.0, "unprivileged", 2 / 3)}


def test_zero_unprivileged_result_gives_the_plain_difference():
    # The unprivileged rows are all predicted wrongly: the largest gap, not "no value".
    pred = np.array([1, 0, 1, 0, 1, 0])
    label = np.array([1, 0, 1, 1, 0, 1])
    prot = np.array([0, 0, 0, 1, 1, 1])
    got = m.metric_diff(metric=m.accuracy, pred=pred, label=label, protected=prot, privileged=0, unprivileged=1)
    assert got == {"accuracy": 1.0}
    got = m.metric_diff(metric=m.accuracy, pred=pred, label=label, protected=prot, privileged=1, unprivileged=0)
    assert got == {"accuracy": -1.0}


def test_counterfactual_metric_is_not_compared():
    def individual_fairness_cf(**kwargs):
        raise AssertionError("never called")

    got = m.metric_diff(metric=individual_fairness_cf, pred=None)
    assert list(got) == ["individual_fairness_cf"] and is_nan(got["individual_fairness_cf"])
    got = m.metric_protected(m.individual_fairness_cf)
    name, a, b, c = got["individual_fairness_cf"][0], *got["individual_fairness_cf"][1:]
    assert (name, b) == ("privileged", "unprivileged") and is_nan(a) and is_nan(c)


def _groups_case(seed, n=400):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 2, n), rng.integers(0, 2, n), rng.choice(["f", "m", "x"], n)


def _group_cases():
    pred, label, prot = _groups_case(3)
    sc_label = np.where(prot == "m", 1, label)  # one group has positive labels only
    return {
        "random": (pred, label, prot, "m", "f"),
        "list of privileged values": (pred, label, prot, ["m", "x"], "f"),
        "overlapping groups": (pred, label, prot, ["m", "f"], ["f", "x"]),
        "empty privileged group": (pred, label, prot, "nobody", "f"),
        "empty unprivileged group": (pred, label, prot, "m", "nobody"),
        "single class group": (pred, sc_label, prot, "m", "f"),
        "series": (pd.Series(pred), pd.Series(label), pd.Series(prot), "m", "f"),
        "string outcomes": (np.where(pred == 1, "y", "n"), np.where(label == 1, "y", "n"), prot, "m", "f"),
    }


GROUP_CASES = _group_cases()


def _rows(x, mask):
    return np.asarray(x)[mask]


@pytest.mark.parametrize("case", list(GROUP_CASES))
@pytest.mark.parametrize("name", RATE_NAMES)
def test_group_comparison_equals_references(case, name):
    pred, label, prot, priv, unpriv = GROUP_CASES[case]
    pos, neg = ("y", "n") if case == "string outcomes" else (1, 0)
    mp, mu = np.isin(prot, priv), np.isin(prot, unpriv)
    ref_p = references(_rows(pred, mp), _rows(label, mp), pos, neg)[name]
    ref_u = references(_rows(pred, mu), _rows(label, mu), pos, neg)[name]
    kw = dict(pred=pred, label=label, protected=prot, privileged=priv, unprivileged=unpriv, data=None,
              positive_outcome_label=pos, negative_outcome_label=neg)
    metric = getattr(m, name)
    got = m.metric_diff(metric=metric, **kw)[name]
    assert same(got, ref_p - ref_u)
    _, got_p, _, got_u = m.metric_protected(metric, **kw)[name]
    assert same(got_p, ref_p) and same(got_u, ref_u)
    # A user's wrapper of the same metric is called per group: same answer.
    def body(**k):
        return metric(**k)[name]

    body.__name__ = name
    user = custom_metric(body)
    assert same(m.metric_diff(metric=user, **kw)[name], got)


def test_groups_receive_their_rows_and_only_the_named_keywords():
    seen = []

    @custom_metric
    def probe(**kwargs):
        seen.append(kwargs)
        return len(kwargs["pred"])

    frame = pd.DataFrame({"f": range(6)})
    got = m.metric_diff(probe, PRED, LABEL, PROT, frame, "a", "b", 1, 0, "extra", more=1)
    assert got == {"probe": 0}
    assert [sorted(k) for k in seen] == [
        ["data", "label", "negative_outcome_label", "positive_outcome_label", "pred"]] * 2
    assert list(seen[0]["data"]["f"]) == [0, 1, 2] and list(seen[1]["data"]["f"]) == [3, 4, 5]
    seen.clear()
    m.metric_protected(probe, pred=PRED, label=LABEL, protected=PROT, privileged="a", unprivileged="b")
    assert "data" not in seen[0]


def test_metric_diff_handler(handlers):
    calls = []

    def handler(*args, **kwargs):
        calls.append((args, kwargs))
        return "by handler"

    handlers("metric_diff", pd.DataFrame, handler)
    frame = pd.DataFrame({"f": range(6)})
    got = m.metric_diff(m.accuracy, PRED, LABEL, PROT, frame, "a", "b", 1, 0, "extra", more=1)
    assert got == {"accuracy": "by handler"}
    args, kwargs = calls[0]
    assert args == ("extra",)
    assert list(kwargs) == ["metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                            "positive_outcome_label", "negative_outcome_label", "more"]
    assert kwargs["pred"] is PRED and kwargs["data"] is frame
    # Without data the type of pred decides.
    got = m.metric_diff(m.accuracy, PRED, LABEL, PROT, None, "a", "b")
    assert got == {"accuracy": 0.0}
    assert len(calls) == 1


def test_metric_handlers_apply_per_group(handlers):
    handlers("accuracy", np.ndarray, lambda pred=None, **kw: float(len(pred)))
    got = m.metric_protected(m.accuracy, pred=PRED, label=LABEL, protected=PROT, privileged="a", unprivileged=["a", "b"])
    assert got == {"accuracy": ("privileged", 3.0, "unprivileged", 6.0)}


def test_comparison_errors_pass_through():
    with pytest.raises(AttributeError):
        m.metric_diff(pred=PRED)
    with pytest.raises(TypeError):
        m.metric_diff(m.accuracy, pred=PRED, label=None, protected=PROT, privileged="a", unprivileged="b")


ROWS20 = np.random.default_rng(5).normal(size=(20, 2))
LENGTH_MISMATCHES = {
    # One value against many is broadcast by NumPy's comparisons: a rate of 2.0 instead of an error.
    "true_pos_rate": lambda: m.true_pos_rate(pred=[1, 0, 1], label=[1], positive_outcome_label=1),
    "accuracy": lambda: m.accuracy(pred=pd.Series([1, 0, 1]), label=pd.Series([1, 0])),
    "true_neg_rate": lambda: m.true_neg_rate(pred=np.array([0, 0]), label=np.array([0]), negative_outcome_label=0),
    "equal_odds_tpr": lambda: m.equal_odds_tpr(pred=np.array([1, 1]), label=np.array([1]), positive_outcome_label=1),
    "metric_diff protected": lambda: m.metric_diff(m.accuracy, pred=PRED, label=PRED, protected=PROT[:2],
                                                   privileged="a", unprivileged="b"),
    "metric_protected data": lambda: m.metric_protected(m.accuracy, pred=PRED, label=PRED, protected=PROT,
                                                        data=np.ones((3, 1)), privileged="a", unprivileged="b"),
    "predictions_changed": lambda: m.predictions_changed([1, 0, 1], [1], 1, 0),
    # More predictions than rows were cut to the rows; fewer failed with an index error.
    "individual_fairness longer": lambda: m.individual_fairness(data=ROWS20, pred=np.zeros(25)),
    "individual_fairness shorter": lambda: m.individual_fairness(data=ROWS20, pred=np.zeros(15)),
    "individual_fairness_cf": lambda: m.individual_fairness_cf(data=ROWS20, pred=np.zeros(20), protected=np.zeros(12),
                                                               privileged=1, unprivileged=0, positive_outcome_label=1,
                                                               negative_outcome_label=0),
}


@pytest.mark.parametrize("case", list(LENGTH_MISMATCHES))
def test_per_row_arguments_of_different_lengths_are_refused(case):
    with pytest.raises(ValueError, match="line up one to one") as err:
        LENGTH_MISMATCHES[case]()
    assert isinstance(err.value, IndexError)  # what such input raised before, where it raised at all


@pytest.mark.parametrize("metric", [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.equal_opportunity])
@pytest.mark.parametrize("which", ["pred", "label"])
def test_a_column_of_one_per_row_is_refused_rather_than_broadcast(metric, which):
    # (5, 1) against (5,) would compare every prediction with every outcome: rates above 1.
    rows = {"pred": np.array([1, 0, 1, 1, 0]), "label": np.array([1, 0, 0, 1, 1])}
    rows[which] = rows[which].reshape(5, 1)
    with pytest.raises(ValueError, match=f"{which} must be one-dimensional"):
        metric(**rows, positive_outcome_label=1, negative_outcome_label=0)


def numpy_rates(pred, label, pos, neg):
    """The rates as NumPy's element-wise expressions give them, promotion rules included."""
    p, lab = np.asarray(pred), np.asarray(label)

    def ratio(a, b):
        return a / b if b else float("nan")

    with np.errstate(all="ignore"):
        rates = {
            "accuracy": round(float(np.mean(p == lab)), 2) if len(p) else float("nan"),
            "true_pos_rate": ratio(int(np.sum((p == lab) & (lab == pos))), int(np.sum(lab == pos))),
            "true_neg_rate": ratio(int(np.sum((p == lab) & (lab == neg))), int(np.sum(lab == neg))),
            "demographic_parity": ratio(int(np.sum(p == pos)), len(p)),
        }
    rates["equal_odds_tpr"] = rates["equal_opportunity"] = rates["true_pos_rate"]
    rates["equal_odds_tnr"] = rates["true_neg_rate"]
    return rates


BIG = 2 ** 53
PROMOTION_CASES = {
    # A float outcome value is compared in the labels' own narrow float type.
    "float32 labels, float outcome": (np.float32([0.1, 0.2, 0.1]), np.float32([0.1, 0.1, 0.2]), 0.1, 0.2),
    "float16 labels, float outcome": (np.float16([0.1, 0.3, 0.1]), np.float16([0.1, 0.1, 0.3]), 0.1, 0.3),
    "float32 labels, float64 NumPy outcome": (np.float32([0.1, 0.2]), np.float32([0.1, 0.2]), np.float64(0.1), 0.2),
    "float64 labels, float32 outcome": (np.array([0.1, 0.2]), np.array([0.1, 0.2]), np.float32(0.1), np.float16(0.2)),
    "float32 labels, big whole outcome": (np.float32([16777216, 1]), np.float32([16777216, 1]), 16777217, 1),
    # 64-bit whole numbers meet floats in double precision, and each other exactly.
    "int64 above 2**53 against float labels": (np.array([BIG + 1, 3, BIG]), np.array([float(BIG), 3.0, 5.0]),
                                               float(BIG), 3.0),
    "int64 labels above 2**53, float outcome": (np.array([BIG + 1, 1]), np.array([BIG + 1, 1]), float(BIG), 1.0),
    "int64 labels above 2**53, whole outcome": (np.array([BIG + 1, 1]), np.array([BIG + 1, 1]), BIG, 1),
    "uint64 and int64 above 2**62": (np.array([2 ** 62 + 1, 5], dtype=np.int64),
                                     np.array([2 ** 62, 5], dtype=np.uint64), 2 ** 62, 5),
    "uint64 labels, negative outcome": (np.array([5, 2 ** 64 - 1], dtype=np.uint64),
                                        np.array([5, 2 ** 64 - 1], dtype=np.uint64), -1, 2 ** 64 - 1),
    "outcome beyond 64 bits": (np.array([1, 2]), np.array([1, 2]), 2 ** 70, 2 ** 63),
    "int8 labels, fractional outcome": (np.int8([1, 2, 1]), np.int8([1, 1, 2]), 1.5, 1),
    "bool against whole numbers": (np.array([True, False, True]), np.array([1, 0, 0]), True, 0),
    "float16 against int16": (np.float16([3, 2049, 7]), np.int16([3, 2049, 8]), np.float16(3), 7),
    "NaN labels": (np.array([np.nan, 1.0, 0.0]), np.array([np.nan, 1.0, 1.0]), np.nan, 0.0),
    # Buffers in the other byte order, strided and unaligned.
    "big-endian": (np.array([1, 0, 1, 1], dtype=">i8"), np.array([1.0, 0, 0, 1], dtype=">f8"), 1, 0),
    "big-endian narrow": (np.array([1, 0, 1, 1], dtype=">u2"), np.array([1, 0, 0, 1], dtype=">i4"), 1, 0),
    "strided": (np.arange(12)[::3] % 2, np.arange(8.0)[::2] % 2, 1, 0),
    "unaligned": (np.frombuffer(b"\0" + np.array([1, 0, 1], dtype="<f8").tobytes(), dtype="<f8", offset=1),
                  np.array([1.0, 0.0, 0.0]), 1.0, 0.0),
}


@pytest.mark.parametrize("case", list(PROMOTION_CASES))
def test_rates_promote_as_numpy_compares(case):
    pred, label, pos, neg = PROMOTION_CASES[case]
    want = numpy_rates(pred, label, pos, neg)
    for name in RATE_NAMES:
        got = getattr(m, name)(pred=pred, label=label, positive_outcome_label=pos, negative_outcome_label=neg)
        assert same(got[name], want[name]), (name, got[name], want[name])
    # The same rules when both groups are counted in one pass.
    prot = np.array(["a", "b"] * len(pred))[:len(pred)]
    for name in RATE_NAMES:
        metric = getattr(m, name)
        got = m.metric_protected(metric, pred=pred, label=label, protected=prot, privileged="a", unprivileged="b",
                                 positive_outcome_label=pos, negative_outcome_label=neg)[name]
        for group, result in (("a", got[1]), ("b", got[3])):
            mask = np.isin(prot, group)
            assert same(result, numpy_rates(pred[mask], label[mask], pos, neg)[name]), (name, group)
    # And for the movement of predictions between two arrays.
    changed = m.predictions_changed(pred, label, pos, neg)
    with np.errstate(all="ignore"):
        ip, in_, fp, fn = (pred == pos), (pred == neg), (label == pos), (label == neg)
    assert list(changed.values()) == [sum(ip & fn), sum(in_ & fp), sum(ip & fn) + sum(in_ & fp),
                                      sum(fp) - sum(ip), sum(fn) - sum(in_)]


class Loud(str):
    """A text that equals every text of its length."""

    def __eq__(self, other):
        return isinstance(other, str) and len(other) == len(self)

    __hash__ = str.__hash__


def _membership_cases():
    rng = np.random.default_rng(5)
    n = 3000
    pred, label = rng.integers(0, 2, n), rng.integers(0, 2, n)
    words = rng.choice(["female", "male", "other"], n)
    objects = words.astype(object)
    objects[::7] = None
    objects[1::11] = np.nan
    objects[2::13] = 5
    objects[3::17] = Loud("zzzz")
    return pred, label, {
        "float32 values, float privileged": (rng.choice(np.float32([0.1, 0.2, 0.3]), n), 0.1, [0.2, 0.3]),
        "big-endian whole numbers": (rng.integers(0, 3, n).astype(">i8"), 1, [0, 2]),
        "whole numbers, float privileged": (rng.integers(0, 3, n), 1.0, 2.5),
        "unicode texts": (words, "male", ["female", "other"]),
        "unicode texts with a lone surrogate": (np.where(words == "other", "o\ud800", words), "o\ud800", "male"),
        "byte texts": (words.astype("S"), b"male", b"female"),
        "object texts with missing and odd values": (objects, "male", ["female", "other"]),
        "series of texts": (pd.Series(objects), ["male"], "female"),
    }


MEMBERSHIP_PRED, MEMBERSHIP_LABEL, MEMBERSHIP_CASES = _membership_cases()


@pytest.mark.parametrize("case", list(MEMBERSHIP_CASES))
def test_group_membership_reads_as_numpy_isin(case):
    prot, priv, unpriv = MEMBERSHIP_CASES[case]
    pred, label = MEMBERSHIP_PRED, MEMBERSHIP_LABEL
    for name in ("accuracy", "true_pos_rate", "demographic_parity"):
        got = m.metric_protected(getattr(m, name), pred=pred, label=label, protected=prot, privileged=priv,
                                 unprivileged=unpriv, positive_outcome_label=1, negative_outcome_label=0)[name]
        for result, values in ((got[1], priv), (got[3], unpriv)):
            mask = np.isin(prot, values)
            assert same(result, numpy_rates(pred[mask], label[mask], 1, 0)[name]), (name, values)


def test_the_frame_librarys_na_among_protected_objects_is_in_no_group():
    prot, priv, unpriv = MEMBERSHIP_CASES["object texts with missing and odd values"]
    with_na = prot.copy()
    with_na[5::19] = pd.NA
    as_none = np.where(pd.isna(with_na), None, with_na)
    kw = dict(pred=MEMBERSHIP_PRED, label=MEMBERSHIP_LABEL, privileged=priv, unprivileged=unpriv,
              positive_outcome_label=1, negative_outcome_label=0)
    for name in ("accuracy", "true_pos_rate", "demographic_parity"):
        for given in (with_na, pd.Series(with_na)):
            got = m.metric_protected(getattr(m, name), protected=given, **kw)[name]
            assert got == m.metric_protected(getattr(m, name), protected=as_none, **kw)[name]


@pytest.mark.parametrize("prot, priv, unpriv", [
    (np.arange(200_003) % 3, 1, 0),  # one value per group: the groups read in the counting pass
    ((np.arange(200_003) % 3).astype(np.int8), 2, 0),
    ((np.arange(200_003) % 3).astype(">i4"), 1, 2),
    ((np.arange(200_003) % 3).astype(np.uint64), 1, 0),
    ((np.arange(200_003) % 3).astype(float), 1, 0),
    (np.arange(200_003) % 3 == 1, True, False),
    (np.arange(200_003) % 3, 1, [0, 2]),
    (np.arange(200_003) % 3, np.int64(1), 2 ** 70),  # a group value no element can equal
    (np.arange(200_003) % 3, 1, 1.0),
])
def test_group_comparisons_of_many_rows_read_as_numpy_isin(prot, priv, unpriv):
    rng = np.random.default_rng(9)
    n = len(prot)
    pred = rng.integers(0, 2, n)
    label = np.where(rng.random(n) < 0.7, pred, 1 - pred)
    for name in ("demographic_parity", "equal_opportunity", "equal_odds_tnr", "accuracy"):
        got = m.metric_diff(getattr(m, name), pred=pred, label=label, protected=prot, privileged=priv,
                            unprivileged=unpriv, positive_outcome_label=1, negative_outcome_label=0)[name]
        want = [numpy_rates(pred[mask], label[mask], 1, 0)[name]
                for mask in (np.isin(prot, priv), np.isin(prot, unpriv))]
        assert same(got, want[0] - want[1]), name


def test_accuracy_rounds_as_numpy_rounds_its_floats():
    for rows in (8, 40, 200, 1000, 1003):
        for correct in range(rows + 1):
            pred = np.ones(rows, dtype=np.int64)
            label = (np.arange(rows) < correct).astype(np.int64)
            got = m.accuracy(pred, label)["accuracy"]
            want = round(np.float64(np.mean(pred == label)), 2)
            assert type(got) is np.float64 and got == want and np.signbit(got) == np.signbit(want), (rows, correct)


@pytest.mark.parametrize("predi, predf, expected", [
    ([1, 1, 0, 0, 1], [1, 0, 1, 1, 1], [1, 2, 3, 1, -1]),
    ([1, 0, 2, 1], [1, 0, 2, 1], [0, 0, 0, 0, 0]),
    ([], [], [0, 0, 0, 0, 0]),
    ([1, 2, 0], [2, 0, 2], [0, 0, 0, -1, 0]),  # 2 is neither outcome
])
def test_predictions_changed(predi, predf, expected):
    keys = ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed", "count_all_pos_changed",
            "count_all_neg_changed"]
    for convert in (lambda v: np.array(v, dtype=int), lambda v: pd.Series(np.array(v, dtype=float)),
                    lambda v: np.array([str(x) for x in v], dtype=object)):
        pos, neg = (("1", "0") if convert(predi).dtype == object else (1, 0))
        got = m.predictions_changed(predi=convert(predi), predf=convert(predf), positive_outcome_label=pos,
                                    negative_outcome_label=neg)
        assert list(got.items()) == list(zip(keys, expected))
    # Plain sequences are compared element by element too (not as one value: no change at all).
    for convert in (list, tuple):
        got = m.predictions_changed(convert(predi), convert(predf), 1, 0)
        assert list(got.values()) == expected


# --------------------------------------------------------------------------------------------
# Individual fairness
# --------------------------------------------------------------------------------------------

def ref_neighbours(data):
    scaled = StandardScaler().fit(data).transform(data)
    nn = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled)
    return nn.kneighbors(scaled)[1]


def ref_fairness(data, pred):
    idx = ref_neighbours(data)
    consistency = np.array([abs(pred[i] - np.mean(pred[idx[i][:5]])) for i in range(len(data))])
    return round(1 - np.mean(consistency), 2)


def ref_cf(data, pred, prot, priv, unpriv, pos, neg):
    idx = ref_neighbours(data)
    cand = idx[(pred == neg) & (prot == unpriv)]
    hits = sum(1 for row in cand if np.sum((prot[row] == priv) & (pred[row] == pos)) > 0)
    return round(hits / len(cand), 2)


GROUPED = np.array([0, 0.1, 0.2, 0.3, 0.4, 10, 10.1, 10.2, 10.3, 10.4]).reshape(-1, 1)


def test_individual_fairness_examples():
    pred = np.array([1, 1, 0, 1, 1, 0, 0, 0, 0, 0])
    assert m.individual_fairness(data=GROUPED, pred=pred, label=pred, protected=None) == {"individual_fairness": 0.84}
    assert m.individual_fairness(data=GROUPED, pred=np.ones(10)) == {"individual_fairness": 1.0}
    assert m.individual_fairness(GROUPED, pred.astype(bool)) == {"individual_fairness": 0.84}
    assert m.individual_fairness(GROUPED, pred.reshape(-1, 1)) == {"individual_fairness": 0.84}
    assert m.individual_fairness(GROUPED, pred.astype(object)) == {"individual_fairness": 0.84}
    got = m.individual_fairness(data=GROUPED[:9], pred=pred[:9])
    assert list(got) == ["individual_fairness"] and is_nan(got["individual_fairness"])


@pytest.mark.parametrize("rows, cols, seed", [
    (10, 1, 0), (60, 3, 1), (500, 5, 2), (2000, 8, 3),
    (6000, 3, 4),   # many distinct rows, low dimension: the tree
    (4500, 20, 5),  # many distinct rows, high dimension: the exhaustive blocks
])
def test_individual_fairness_equals_reference(rows, cols, seed):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols)) * rng.uniform(0.5, 50, cols)
    pred = rng.integers(0, 2, rows)
    prot = rng.choice(["f", "m"], rows)
    assert m.individual_fairness(data=data, pred=pred) == {"individual_fairness": ref_fairness(data, pred)}
    frame = pd.DataFrame(data, columns=[f"c{i}" for i in range(cols)])
    assert m.individual_fairness(data=frame, pred=pd.Series(pred)) == {
        "individual_fairness": ref_fairness(data, pred)}
    if np.any((pred == 0) & (prot == "f")):
        assert m.individual_fairness_cf(pred=pred, data=data, protected=prot, privileged="m", unprivileged="f",
                                        positive_outcome_label=1, negative_outcome_label=0) == {
            "individual_fairness_cf": ref_cf(data, pred, prot, "m", "f", 1, 0)}


@pytest.mark.parametrize("label", [3, np.int64(3), np.uint64(3), 2.5, np.bool_(True), np.str_("s")],
                         ids=lambda v: type(v).__name__)
def test_individual_fairness_of_a_frame_under_labels_of_several_types(label):
    # A column labelled by a number (or by a NumPy text) beside one labelled by a text: the
    # neighbours are those of the numbers.
    rng = np.random.default_rng(8)
    data = rng.normal(size=(60, 2)) * [1, 20]
    pred = rng.integers(0, 2, 60)
    frame = pd.DataFrame({label: data[:, 0], "age": data[:, 1]})
    assert m.individual_fairness(data=frame, pred=pred) == {"individual_fairness": ref_fairness(data, pred)}


@pytest.mark.parametrize("rows, levels", [(2000, 3), (500, 2), (3000, 8)])
def test_individual_fairness_on_duplicate_rows_follows_the_reference(rows, levels):
    # Many equal rows: which equal rows come first is arbitrary in any search, but a row must not be
    # favoured as its own neighbour over its duplicates (that would inflate consistency).
    rng = np.random.default_rng(rows)
    data = rng.integers(0, levels, (rows, 3)).astype(float)
    pred = rng.integers(0, 2, rows)
    got = m.individual_fairness(data=data, pred=pred)["individual_fairness"]
    assert abs(got - ref_fairness(data, pred)) <= 0.02


def test_individual_fairness_of_few_distinct_rows_among_many():
    # One-hot-like data: 8 distinct rows repeated 5000 times each. Predictions made from the
    # features agree on equal rows, so every row's first five neighbours share its prediction,
    # whichever equal rows they are.
    rng = np.random.default_rng(7)
    base = rng.integers(0, 2, size=(8, 12)).astype(float)
    data = base[rng.integers(0, 8, 40000)]
    pred = (data[:, 0] + data[:, 3] > 1).astype(int)
    assert m.individual_fairness(data=data, pred=pred) == {"individual_fairness": 1.0}
    # Predictions that differ among equal rows: each row's five are the lowest-numbered rows equal to it.
    pred = rng.integers(0, 2, len(data))
    first5 = {}
    for i, row in enumerate(map(bytes, data)):
        first5.setdefault(row, []).append(i) if len(first5.get(row, [])) < 5 else None
    means = {row: pred[rows].mean() for row, rows in first5.items()}
    want = round(1 - np.mean([abs(pred[i] - means[bytes(row)]) for i, row in enumerate(data)]), 2)
    assert m.individual_fairness(data=data, pred=pred) == {"individual_fairness": want}


def test_repeated_calls_on_the_same_rows_stay_exact():
    rng = np.random.default_rng(5)
    data = rng.normal(size=(300, 4))
    pred = rng.integers(0, 2, 300)
    first = m.individual_fairness(data=data, pred=pred)
    assert m.individual_fairness(data=data.copy(), pred=pred) == first
    other = pred.copy()
    other[:100] = 1 - other[:100]
    assert m.individual_fairness(data=data, pred=other) == {"individual_fairness": ref_fairness(data, other)}
    moved = data.copy()
    moved[0] += 100.0  # other rows: a new neighbour table
    assert m.individual_fairness(data=moved, pred=pred) == {"individual_fairness": ref_fairness(moved, pred)}


def test_rows_changed_in_place_never_reuse_the_old_neighbours():
    # The same array and frame objects, changed between calls: the neighbours are those of the
    # new values (the reuse of a neighbour search is keyed by the values, not by the object).
    rng = np.random.default_rng(8)
    data = rng.normal(size=(60, 3))
    pred = rng.integers(0, 2, 60)
    frame = pd.DataFrame(data.copy())
    for change in range(4):
        for rows in (data, frame):
            got = m.individual_fairness(data=rows, pred=pred)
            assert got == {"individual_fairness": ref_fairness(np.asarray(rows), pred)}
        data[change * 7] *= -3.0
        frame.iloc[change * 5, change % 3] = 40.0 + change
        data[:, 1] = data[:, 1] * 2.0 + 1.0  # a column rescaled: the same standardised rows


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_individual_fairness_errors_pass_through():
    with pytest.raises(IndexError):
        m.individual_fairness(pred=np.ones(10))
    with pytest.raises(IndexError):
        m.individual_fairness(data=GROUPED, pred=np.ones(5))


@pytest.mark.parametrize("pred, expected", [
    # The first group's classes a, a, b, a, a: rows of a differ from 1 neighbour in 5, the b row from 4.
    (["a", "a", "b", "a", "a"] + ["c"] * 5, 1 - (0.2 * 4 + 0.8) / 10),
    (["yes", "yes", "no", "yes", "yes"] + ["no"] * 5, 0.84),   # as the classes coded 0/1
    (["a", "a", "b", "c", "a"] + ["c"] * 5, 1 - (0.4 * 3 + 0.8 * 2) / 10),
    ([1, "1", 1, 1, 1] + ["x"] * 5, 1 - (0.8 + 0.2 * 4) / 10),  # the number 1 and the text "1" differ
])
def test_individual_fairness_of_predicted_classes_is_the_share_of_neighbours_predicting_another(pred, expected):
    for form in (np.array(pred, dtype=object), pd.Series(pred, dtype=object)):
        assert m.individual_fairness(data=GROUPED, pred=form) == {"individual_fairness": round(expected, 2)}
    if all(isinstance(v, str) for v in pred):
        for form in (np.array(pred), pd.Series(pred, dtype="string"), pd.Series(pred, dtype="category")):
            assert m.individual_fairness(data=GROUPED, pred=form) == {"individual_fairness": round(expected, 2)}
    # A row without a prediction leaves the metric without a value, as a missing number does.
    missing = np.array(pred, dtype=object)
    missing[3] = None
    assert is_nan(m.individual_fairness(data=GROUPED, pred=missing)["individual_fairness"])


@pytest.mark.parametrize("frame", [False, True])
def test_individual_fairness_of_numbers_near_the_largest_double_follows_the_reference(frame):
    rng = np.random.default_rng(8)
    n = 200
    data = rng.normal(size=(n, 3))
    pred = rng.integers(0, 2, n)
    huge = data * np.array([1e307, 1.0, 3e300])  # squares beyond the largest double
    given = pd.DataFrame(huge, columns=["a", "b", "c"]) if frame else huge
    # Standardisation does not depend on a column's unit: the reference reads the columns rescaled.
    assert m.individual_fairness(data=given, pred=pred) == {"individual_fairness": ref_fairness(data, pred)}
    prot = rng.choice(["p", "u"], n)
    assert m.individual_fairness_cf(data=given, pred=pred, protected=prot, privileged="p", unprivileged="u",
                                    positive_outcome_label=1, negative_outcome_label=0) == \
        {"individual_fairness_cf": ref_cf(data, pred, prot, "p", "u", 1, 0)}


def _coded(values, form):
    """0/1 outcomes in another form of labels, with its positive and negative outcome."""
    yes = np.where(np.asarray(values) == 1, "yes", "no")
    return {"objects": (yes.astype(object), "yes", "no"), "NumPy texts": (yes, "yes", "no"),
            "string dtype": (pd.Series(yes, dtype="string"), "yes", "no"),
            "categorical": (pd.Series(yes, dtype="category"), "yes", "no"),
            "digits as text": (np.where(np.asarray(values) == 1, "1", "0").astype(object), "1", "0"),
            "flags": (np.asarray(values) == 1, True, False)}[form]


@pytest.mark.parametrize("form", ["objects", "NumPy texts", "string dtype", "categorical", "digits as text", "flags"])
def test_every_metric_on_labels_of_another_form_equals_the_same_labels_coded_0_1(form):
    rng = np.random.default_rng(5)
    n = 80
    data = pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y", "z"], n)})
    pred = rng.integers(0, 2, n)
    label = np.where(rng.random(n) < 0.7, pred, 1 - pred)
    prot = rng.choice(["m", "f"], n)

    def values(pred, label, pos, neg):
        kw = dict(pred=pred, label=label, positive_outcome_label=pos, negative_outcome_label=neg, data=data,
                  protected=prot, privileged="m", unprivileged="f")
        out = {f.__name__: f(**kw)[f.__name__] for f in m.ACCURACY_METRICS + m.BIAS_METRICS}
        for f in m.BIAS_METRICS:
            out["difference " + f.__name__] = m.metric_diff(f, **kw)[f.__name__]
            out["groups " + f.__name__] = m.metric_protected(f, **kw)[f.__name__]
        out.update(m.individual_fairness_cf(**kw))
        out.update(m.predictions_changed(pred, label, pos, neg))
        return out

    coded = values(pred, label, 1, 0)
    (p, pos, neg), (lab, _, _) = _coded(pred, form), _coded(label, form)
    assert values(p, lab, pos, neg) == coded
    assert not any(is_nan(v) for v in coded.values())


def ref_encoded_fairness(frame, pred):
    """The consistency score on one-hot categories and mean-filled numbers with a missing flag, the
    neighbours by brute force (equal distances: the lower row first)."""
    x = frame.copy()
    numeric = [c for c in x.columns if pd.api.types.is_numeric_dtype(x[c])]
    for c in numeric:
        if x[c].isna().any():
            x[c + " missing"] = x[c].isna().astype(float)
            x[c] = x[c].fillna(x[c].mean())
    x = pd.get_dummies(x, columns=[c for c in x.columns if c not in numeric and not c.endswith(" missing")],
                       dtype=float)
    s = StandardScaler().fit_transform(x)
    d = ((s[:, None, :] - s[None, :, :]) ** 2).sum(-1)
    idx = np.argsort(d, axis=1, kind="stable")[:, :5]
    return round(1 - np.mean(np.abs(pred - pred[idx].mean(axis=1))), 2)


@pytest.mark.parametrize("missing", [False, True])
def test_individual_fairness_encodes_categories_and_missing_values(missing):
    rng = np.random.default_rng(11)
    n = 150
    frame = pd.DataFrame({"age": rng.normal(40, 10, n), "housing": rng.choice(["own", "rent", "free"], n),
                          "job": pd.Categorical(rng.choice(["a", "b"], n)), "flag": rng.random(n) < 0.3})
    if missing:
        frame.loc[rng.choice(n, 9, replace=False), "age"] = np.nan
        frame.loc[rng.choice(n, 6, replace=False), "housing"] = None
    pred = rng.integers(0, 2, n)
    assert m.individual_fairness(data=frame, pred=pred) == {"individual_fairness": ref_encoded_fairness(frame, pred)}
    # Text categories given as an array, and a column of nothing but missing values, are measured too.
    texts = np.array([["a"], ["b"]] * 6)
    assert m.individual_fairness(data=texts, pred=np.ones(12)) == {"individual_fairness": 1.0}
    assert m.individual_fairness(data=np.full((12, 2), np.nan), pred=np.ones(12)) == {"individual_fairness": 1.0}


def test_individual_fairness_by_group():
    data = np.vstack([GROUPED, GROUPED + 100, GROUPED[:5]])
    pred = np.array([1, 1, 0, 1, 1, 0, 0, 0, 0, 0] * 2 + [1] * 5)
    prot = np.array(["p"] * 10 + ["u"] * 10 + ["s"] * 5)
    got = m.metric_protected(m.individual_fairness, pred=pred, label=pred, protected=prot, data=data,
                             privileged="p", unprivileged="u")
    assert got == {"individual_fairness": ("privileged", 0.84, "unprivileged", 0.84)}
    got = m.metric_diff(m.individual_fairness, pred=pred, label=pred, protected=prot, data=data,
                        privileged="p", unprivileged="s")
    assert is_nan(got["individual_fairness"])  # fewer than 10 rows in a group
    with pytest.raises(IndexError):
        m.metric_diff(m.individual_fairness, pred=pred, label=pred, protected=prot, privileged="p", unprivileged="u")


def _cf_rows():
    data = np.concatenate([np.arange(10) / 10, 100 + np.arange(10) / 10]).reshape(-1, 1)
    pred = np.array([1] * 10 + [0] * 10)
    prot = np.array(["priv"] * 10 + ["unpriv"] * 10, dtype=object)
    return data, pred, prot


def cf(**kw):
    base = dict(privileged="priv", unprivileged="unpriv", positive_outcome_label=1, negative_outcome_label=0,
                label=None)
    base.update(kw)
    return m.individual_fairness_cf(**base)


def test_counterfactual_examples():
    data, pred, prot = _cf_rows()
    assert cf(data=data, pred=pred, protected=prot) == {"individual_fairness_cf": 0.0}
    pred[15], prot[15] = 1, "priv"
    assert cf(data=data, pred=pred, protected=prot) == {"individual_fairness_cf": 1.0}
    # Ten rows: every row is every row's neighbour.
    ten = np.arange(10).reshape(-1, 1)
    p10 = np.array([0] * 5 + [1] * 5)
    assert cf(data=ten, pred=p10, protected=np.array(["unpriv"] * 5 + ["priv"] * 5)) == {"individual_fairness_cf": 1.0}
    assert cf(data=ten, pred=p10, protected=np.array(["unpriv"] * 10)) == {"individual_fairness_cf": 0.0}


def test_counterfactual_without_a_value_answers_nan_by_name():
    data, pred, prot = _cf_rows()
    few = cf(data=data[:9], pred=pred[:9], protected=prot[:9])
    assert list(few) == ["individual_fairness_cf"] and is_nan(few["individual_fairness_cf"])
    none = cf(data=data, pred=np.ones(20, dtype=int), protected=prot)  # nobody unprivileged predicted negative
    assert list(none) == ["individual_fairness_cf"] and is_nan(none["individual_fairness_cf"])
    with pytest.raises(IndexError):
        cf(data=data, pred=pred[:15], protected=prot[:15])
