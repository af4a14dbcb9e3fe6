"""The concept drift scan: its constructor, and the largest change of the target's distribution
within a feature's classes, checked against tables written with pandas' crosstab."""
import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy

import kirv.drift_measures as dm
import kirv.pipelines.identify_concept_drift_pipeline as concept
from _pandas_datasets import make_dataset
from kirv.pipeline import Pipeline, PipelineState
from kirv.pipelines import IdentifyConceptDriftPipeline
from kirv.store import Store


def dataset(frame, target, categorical=()):
    cont = [c for c in frame.columns if c not in categorical]
    return make_dataset(frame, pd.Series(target, name="y"), categorical_features=list(categorical),
                        continuous_features=cont, target_name="y")


@pytest.fixture
def pair():
    base = pd.DataFrame({"c": list("aabbccaabb"), "d": list("xxyyxxyyxx")})
    comparison = pd.DataFrame({"c": list("aabbddaab"), "d": list("xyxyxyxyx")})
    return (dataset(base, [0, 1, 1, 1, 0, 0, 1, 0, 1, 1], categorical=["c", "d"]),
            dataset(comparison, [1, 1, 0, 1, 0, 1, 0, 0, 1], categorical=["c", "d"]))


def test_constructor(pair):
    with pytest.raises(ValueError, match="needs a pair of Dataset objects"):
        IdentifyConceptDriftPipeline(ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        IdentifyConceptDriftPipeline(datasets=pair, ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="too many values to unpack"):
        IdentifyConceptDriftPipeline(datasets=[*pair, pair[0]])
    for bins in (0, -1):  # fewer than one bin would merge every value of a continuous column
        with pytest.raises(ValueError, match="number_of_bins"):
            IdentifyConceptDriftPipeline(datasets=list(pair), number_of_bins=bins)
        with pytest.raises(ValueError, match="number_of_bins"):
            concept.CalculateConceptDriftMetricsStep(datasets=list(pair), number_of_bins=bins)
    p = IdentifyConceptDriftPipeline(datasets=list(pair), concept_drift_measures=[], issue_storage_limit=3)
    assert p.concept_drift_measures is concept.REGISTERED_DRIFT_MEASURES is dm.CONCEPT_DRIFT_MEASURES
    # The snapshot scan's default: a concept drift above 0.2 is an issue, none never is.
    assert (p.threshold_interval, p.ignore_lower, p.ignore_upper, p.number_of_bins) == ((0.0, 0.2), True, False, 10)
    assert p.issue_storage_limit == 3 and p.kwargs == {"issue_storage_limit": 3}
    assert p.store.concept_drift_measures == {} and p.dataset1 is pair[0]
    store = Store()
    store.concept_drift_measures = "kept"
    assert IdentifyConceptDriftPipeline(datasets=pair, store=store).store.concept_drift_measures == "kept"


def expected_values(base, comparison, feature):
    """Per measure, the largest value over the feature's classes, classes paired by label."""
    tables = [pd.crosstab(ds.target.rename("y"), ds.feature(feature), normalize="columns") for ds in (base, comparison)]
    classes = sorted(set(tables[0].columns) | set(tables[1].columns))
    targets = sorted(set(tables[0].index) | set(tables[1].index))
    tables = [t.reindex(index=targets, columns=classes) for t in tables]
    measures = {"earth_mover_distance": lambda p, q: dm.earth_mover_distance(p, q).value,
                "jensen_shannon_distance": lambda p, q: jensenshannon(p, q),
                "kl_divergence": lambda p, q: entropy(p, q)}
    out = {}
    for name, f in measures.items():
        values = [f(tables[0][c].to_numpy(), tables[1][c].to_numpy()) for c in classes]
        values = [v for v in values if not math.isnan(v)]
        out[name] = max(values) if values else math.nan
    return out


def test_values_agree_with_crosstab_tables(pair, caplog):
    p = IdentifyConceptDriftPipeline(datasets=pair, threshold_lower=0.05, threshold_upper=0.3,
                                     ignore_lower=False)
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.COMPLETE
    values = p.store.concept_drift_measure_values
    assert list(values) == ["c", "d"]
    for feature in ("c", "d"):
        assert values[feature] == pytest.approx(expected_values(*pair, feature), rel=1e-12, nan_ok=True)
    # Class "c" of the base and "d" of the comparison have no rows on the other side: their columns
    # compare nothing and never a shifted class.
    assert not math.isnan(values["c"]["jensen_shannon_distance"])
    (whole,) = p.get_segments()
    assert whole.is_global and whole.number_of_samples == pair[0].number_of_samples
    assert "Calculated concept drift measures" in caplog.text and "Testing concept drift for d" in caplog.text
    assert {i.name for i in p.get_issues_output()} <= {"concept_drift_below_threshold",
                                                       "concept_drift_above_threshold"}


class Fixed:
    """A measure that answers the values of a list, class by class."""

    def __init__(self, values, name="fixed"):
        self.values, self.__name__, self.i = list(values), name, 0

    def __call__(self, p, q):
        v = self.values[self.i % len(self.values)]
        self.i += 1
        return dm.DriftMeasure(self.__name__, v)


@pytest.mark.parametrize("values, expected", [
    ([0.2, 0.7, 0.4], 0.7),
    ([math.nan, 0.3, 0.1], 0.3),
    ([0.3, math.nan, 0.1], 0.3),   # the maximum does not depend on where a NaN falls
    ([math.nan, math.nan, math.nan], math.nan),
])
def test_largest_value_over_classes_skips_nan(values, expected):
    base = dataset(pd.DataFrame({"c": list("abc")}), [0, 1, 0], categorical=["c"])
    comparison = dataset(pd.DataFrame({"c": list("abc")}), [1, 1, 0], categorical=["c"])
    step = concept.CalculateConceptDriftMetricsStep(datasets=[base, comparison], concept_drift_measures=[Fixed(values)],
                                                    threshold_on_significance=True)
    assert step.threshold_on_siginificance is True
    p = Pipeline(name="p", steps=[step])
    p.run()
    got = p.store.concept_drift_measure_values["c"]["fixed"]
    assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_tables_of_different_classes_are_refused(pair, monkeypatch):
    monkeypatch.setattr(concept, "calculate_conditional_probs",
                        lambda a, b, number_of_bins: {"c": (np.ones((2, 3)), np.ones((2, 2)))})
    p = IdentifyConceptDriftPipeline(datasets=pair)
    with pytest.raises(ValueError, match="do not cover the same classes"):
        p.run()
    assert p.state == PipelineState.FAILED


def test_execute_takes_no_further_keywords(pair):
    step = concept.CalculateConceptDriftMetricsStep(datasets=pair, concept_drift_measures=[])
    with pytest.raises(TypeError):
        step.execute(logging.getLogger(), IdentifyConceptDriftPipeline(datasets=pair), extra=1)


def test_default_interval_reports_a_moved_concept():
    rng = np.random.default_rng(8)
    n = 3000
    x1, x2 = rng.choice(["a", "b"], n), rng.choice(["a", "b"], n)
    y1 = (rng.random(n) < np.where(x1 == "a", 0.2, 0.8)).astype(int)
    y2 = (rng.random(n) < np.where(x2 == "a", 0.8, 0.2)).astype(int)  # the concept turned round
    pair = [make_dataset(pd.DataFrame({"k": x}), pd.Series(y, name="y"), categorical_features=["k"],
                         continuous_features=[], target_name="y") for x, y in ((x1, y1), (x2, y2))]
    p = IdentifyConceptDriftPipeline(datasets=pair, concept_drift_measures=[dm.jensen_shannon_distance])
    p.run()
    assert [i.feature for i in p.get_issues_output()] == ["k"]


def one_concept(rng, n):
    frame = pd.DataFrame({"w": rng.integers(0, 30, n).astype(float), "c": rng.choice(list("abcd"), n).astype(object)})
    frame["y"] = (rng.random(n) < 1 / (1 + np.exp(-(frame.w - 15) / 5))).astype(float)
    return frame


@pytest.mark.parametrize("column, feature", [("w", "w"), ("c", "c"), ("y", "c")])
def test_missing_values_are_left_out(column, feature):
    """A missing value is no class of a feature nor of the target: a few of them give the values of the
    rows that hold both, not those of a class of a few rows' noise (for "w": an earth mover's distance
    of 0.16 in place of 0.06)."""
    rng = np.random.default_rng(0)
    frames = [one_concept(rng, 2000), one_concept(rng, 2000)]
    for frame in frames:
        frame.loc[rng.random(len(frame)) < 0.02, column] = None

    def values(frames):
        pair = [dataset(f[["w", "c"]], f["y"].to_numpy(), categorical=["c"]) for f in frames]
        p = IdentifyConceptDriftPipeline(datasets=pair, concept_drift_measures=list(dm.CONCEPT_DRIFT_MEASURES))
        p.run()
        return p.store.concept_drift_measure_values[feature]

    got = values(frames)
    assert got == pytest.approx(values([f.dropna(subset=[column]) for f in frames]), rel=1e-12)


@pytest.mark.parametrize("base_t, comparison_t, kl", [
    ([0, 1, 0], [1, 1, 0], math.inf),   # target 0 left the comparison's "a", not the comparison
    ([0, 1, 0], [1, 1, 1], math.nan),   # no comparison row holds target 0
    ([0, 2, 2], [2, 1, 1], math.inf),   # untestable in "a", a change of concept in "b"
    ([2, 0, 2], [2, 1, 2], math.nan),   # untestable in "a" beside 0 in "b": the largest value is unknown
])
def test_divergence_infinite_only_through_an_absent_target_class_is_untestable(base_t, comparison_t, kl, caplog):
    pair = [dataset(pd.DataFrame({"f": list("aab")}), t, categorical=["f"]) for t in (base_t, comparison_t)]
    p = IdentifyConceptDriftPipeline(datasets=pair)
    with caplog.at_level(logging.WARNING):
        p.run()
    values = p.store.concept_drift_measure_values["f"]
    assert values["kl_divergence"] == kl or (math.isnan(kl) and math.isnan(values["kl_divergence"]))
    assert math.isfinite(values["earth_mover_distance"]) and math.isfinite(values["jensen_shannon_distance"])
    # Infinite or untestable, the divergence is an issue; only the untestable one is warned of.
    assert any(i.measure is dm.kl_divergence and i.name == "concept_drift_above_threshold"
               for i in p.get_issues_output())
    assert ("'kl_divergence' of 'f' has no value (NaN)" in caplog.text) == math.isnan(kl)


def test_equal_distributions_counted_differently_do_not_drift():
    # Target shares 1/3, 2/3 of "a" from 3 base rows, and from 6 of 10 comparison rows: equal but for
    # the last digit, where SciPy's Jensen-Shannon distance is the square root of a negative number.
    base = dataset(pd.DataFrame({"f": list("aaa")}), [0, 1, 1], categorical=["f"])
    comparison = dataset(pd.DataFrame({"f": list("aaaaaabbbb")}), [0, 0, 1, 1, 1, 1, 0, 0, 0, 0], categorical=["f"])
    p = IdentifyConceptDriftPipeline(datasets=[base, comparison])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p.run()
    assert p.store.concept_drift_measure_values["f"]["jensen_shannon_distance"] == 0.0
    assert p.get_issues_output() == []
