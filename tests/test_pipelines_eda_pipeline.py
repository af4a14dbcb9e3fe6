import inspect
import os
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import euclidean

from kirv import SimpleDatasetBuilder
from kirv.pipeline import PipelineState
from kirv.pipelines import BiasEDAPipeline
from kirv.pipelines.eda_pipeline import (GetEDASegmentsStep, calculate_hellinger_distance,
                                         calculate_subset_distance_dist, hellinger_distance)
from kirv.store import Store

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from eda_recipe import hellinger, subset_null  # noqa: E402


def data(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "age": rng.integers(18, 80, n),
        "color": rng.choice(["red", "blue", "green"], n),
        "score": rng.normal(size=n).round(2),
    })
    df["y"] = (((df.age > 50) & (df.color == "red")) | (rng.random(n) < 0.3)).astype(int)
    return df


def dataset(df=None, categorical_target=True, **kwargs):
    df = data() if df is None else df
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="y", cat_features=kwargs.pop("cat", ["color"]),
                                            cont_features=kwargs.pop("cont", ["age", "score"]))
    if not categorical_target:
        b = b.set_continuous_target()
    return b.build()


# ---------------------------------------------------------------------------------------------
# The Hellinger distance test
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("a,b,distance", [
    ("aabb", "aaaa", np.sqrt(1 - np.sqrt(0.5))),
    ("ab", "cd", 1.0),
    ("abc", "abc", 0.0),
    ("", "", 0.0),
])
def test_hellinger_distance_values(a, b, distance):
    assert calculate_hellinger_distance(list(a), list(b)) == pytest.approx(distance, abs=1e-15)


def test_hellinger_distance_equals_the_euclidean_form_and_refuses_one_empty_sample():
    rng = np.random.default_rng(4)
    a, b = rng.choice(list("abcde"), 500), rng.choice(list("abcdf"), 120, p=[0.1, 0.1, 0.2, 0.3, 0.3])
    cats = sorted(set(a) | set(b))
    p = np.array([np.mean(a == c) for c in cats])
    q = np.array([np.mean(b == c) for c in cats])
    assert calculate_hellinger_distance(a, b) == pytest.approx(euclidean(np.sqrt(p), np.sqrt(q)) / np.sqrt(2), abs=1e-15)
    assert calculate_hellinger_distance(pd.Series([1, None, None]), [None]) == pytest.approx(hellinger([1, None, None], [None]))
    with pytest.raises(ZeroDivisionError):
        calculate_hellinger_distance(["a"], [])
    assert hellinger_distance([], []) == (0.0, 1.0)


def test_equal_lengths_and_identical_samples():
    assert hellinger_distance(list("aabb"), list("aaaa")) == (pytest.approx(0.541196100146197), 0.0)
    d, p = hellinger_distance(list("aabbc") * 10, list("aabbc") * 10)
    assert (d, p) == (0.0, 1.0)


def _tail(pool, pool0, m, d):
    """Exact share of m-subsets of a two-class pool at Hellinger distance d or more."""
    x = np.arange(max(0, m - (pool - pool0)), min(m, pool0) + 1)
    dist = np.sqrt((np.sqrt(pool0 / pool) - np.sqrt(x / m)) ** 2 + (np.sqrt(1 - pool0 / pool) - np.sqrt(1 - x / m)) ** 2)
    dist /= np.sqrt(2)
    return stats.hypergeom(pool, pool0, m).pmf(x)[dist >= d - 1e-12].sum()


@pytest.mark.parametrize("classes", [2, 3])
def test_pvalues_follow_the_permutation_law(classes):
    rng = np.random.default_rng(7)
    labels = list("abc")[:classes]
    whole = rng.choice(labels, 2000, p=[0.5, 0.3, 0.2][:classes] / np.sum([0.5, 0.3, 0.2][:classes]))
    segment = np.concatenate([whole[:150], np.array(["a"] * 12)])
    d, p = hellinger_distance(whole, segment)
    assert p * 1000 == pytest.approx(round(p * 1000))
    if classes == 2:
        expected = _tail(len(whole), int(np.sum(whole == "a")), len(segment), d)
    else:
        expected = np.mean(subset_null(whole, segment, hellinger, np.random.default_rng(1), 1500) >= d)
    assert abs(p - expected) < 5 * np.sqrt(expected * (1 - expected) / 1000) + 0.02


def test_null_distributions():
    pool = np.array(list("aaabbbbccc") * 30)
    assert calculate_subset_distance_dist(pool, pool[:5], calculate_hellinger_distance, num_samples=0).shape == (0,)
    ours = calculate_subset_distance_dist(pool[:40], pool, calculate_hellinger_distance, num_samples=3000)
    theirs = subset_null(pool[:40], pool, hellinger, np.random.default_rng(3), 800)
    assert ours.shape == (3000,) and abs(ours.mean() - theirs.mean()) < 0.015  # the pool is the longer sample
    sizes = calculate_subset_distance_dist(pool, pool[:7], lambda p, s: float(len(s)), num_samples=4)
    assert list(sizes) == [7.0] * 4


# ---------------------------------------------------------------------------------------------
# The pipeline
# ---------------------------------------------------------------------------------------------

def test_needs_a_dataset():
    with pytest.raises(ValueError, match="^A BiasEDAPipeline object needs a Dataset.$"):
        BiasEDAPipeline()


def test_construction():
    ds = dataset()
    features = ["age", "color"]
    pipe = BiasEDAPipeline(dataset=ds, sensitive_features=features)
    features.append("score")
    assert pipe.sensitive_features == ["age", "color"]
    assert list(BiasEDAPipeline(dataset=ds, sensitive_features=[]).sensitive_features) == list(ds.feature_names)
    assert pipe.distance_metric is hellinger_distance
    assert BiasEDAPipeline(dataset=dataset(categorical_target=False)).distance_metric is stats.ks_2samp
    mine = lambda a, b: (0.0, 1.0)  # noqa: E731
    assert BiasEDAPipeline(dataset=ds, distance_metric=mine).distance_metric is mine
    store = Store()
    given = BiasEDAPipeline(dataset=ds, store=store)
    assert given.store is store and store.dataset is ds and "Bias EDA pipeline" in store.tags
    assert pipe.TYPE == "EDA" and pipe.state == PipelineState.IDLE
    assert list(inspect.signature(BiasEDAPipeline).parameters)[-2:] == ["random_seed", "kwargs"]


def test_run_and_summary():
    pipe = BiasEDAPipeline(dataset=dataset(), min_samples=100)
    with pytest.raises(AttributeError, match="eda_summary"):
        pipe.get_EDA_summary()
    pipe.run()
    assert pipe.state == PipelineState.COMPLETE
    summary = pipe.get_EDA_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    first = summary.segment[0]
    assert first == '`age` > 50.0 and `color` == "red"' or first.startswith('`color` == "red"')
    assert (summary.pvalue < 0.05).all() and (summary.sample_size >= 100).all()
    summary.segment_mask[0][:] = False
    assert pipe.get_EDA_summary().segment_mask[0].any()  # a copy
    assert not (pipe.issues or pipe.segments or pipe.aggregate_issues or pipe.dataissues)


# Names the frame library reads between back quotes, and names it cannot (a double quote).
PANDAS_NAMES = ["x-y", "debt to income", "it's", "and", "café", "1st", "a > 1"]


@pytest.mark.parametrize("name", PANDAS_NAMES + ['say "hi"'])
def test_summary_rules_read_back_as_their_segments_rows(name):
    # Every rule names its columns between back quotes and writes its values as the dataset holds
    # them (numbers bare, texts quoted, texts of digits too), so that the dataset reads it back as
    # the rows of its segment, and so does `DataFrame.query` where it can name the columns; a
    # category holding quotes and " and " stays one value, and "01" stays apart from "1".
    from kirv.datasets.abstract_dataset import DatasetSegment

    rng = np.random.default_rng(5)
    n = 2000
    df = pd.DataFrame({name: rng.random(n).round(4), "debt ratio": rng.normal(30, 8, n).round(1),
                       "grade": rng.choice(["a", 'b "x" and y', "c"], n), "level": rng.integers(1, 4, n),
                       "code": rng.choice(["1", "01", "2"], n)})
    df["y"] = ((df[name] > 0.6) | (df.grade == "a") | (df.level == 2) | (df.code == "01")).astype(int) ^ (
        rng.random(n) < 0.1)
    ds = dataset(df, cat=["grade", "level", "code"], cont=[name, "debt ratio"])
    pipe = BiasEDAPipeline(dataset=ds, min_samples=50)
    pipe.run()
    summary = pipe.get_EDA_summary()
    rules = [r for r in summary.segment if r != "all"]
    assert len(rules) > 5 and any(f"`{name}`" in r for r in rules) and any("`level` == 2" in r for r in rules)
    assert any('`code` == "01"' in r or '`code` != "01"' in r for r in rules)
    frame = ds.features.reset_index(drop=True)
    for rule, size, mask in zip(summary.segment, summary.sample_size, summary.segment_mask):
        if rule == "all":
            continue
        assert ds.filter_count(rule) == size, rule
        assert (np.asarray(ds.get_eval(DatasetSegment.ALL, rule), dtype=bool) == mask).all(), rule
        if name in PANDAS_NAMES:
            assert (frame.eval(rule).to_numpy() == mask).all(), rule


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA], ids=["None", "NaN", "NA"])
def test_texts_missing_as_any_marker_give_rules_that_read_back(missing):
    # A column of texts whose missing values are None, NaN or pandas' NA: the run completes, and
    # every rule of the summary selects its segment's rows through the dataset and the library's
    # reader, the rows without a text among them where the segment holds them.
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    rng = np.random.default_rng(2)
    n = 1500
    color = pd.Series(rng.choice(["red", "blue", "green", "grey", "none"], n), dtype=object)
    color[color == "none"] = missing
    df = pd.DataFrame({"age": rng.integers(18, 80, n), "color": color})
    df["y"] = (((df.age > 50) & df.color.isin(["red", "grey"])) | df.color.isna() | (rng.random(n) < 0.2)).astype(int)
    ds = dataset(df, cont=["age"])
    assert ds.features.color.isna().sum() == (color.isna()).sum()
    pipe = BiasEDAPipeline(dataset=ds, min_samples=20, significance_threshold=0.2)
    pipe.run()
    summary = pipe.get_EDA_summary()
    frame = ds.features.reset_index(drop=True)
    assert any("`color`" in rule for rule in summary.segment)
    for rule, size, mask in zip(summary.segment, summary.sample_size, summary.segment_mask):
        assert query_eval(frame, rule).tolist() == mask.tolist(), rule
        assert ds.filter_count(rule) == size == mask.sum(), rule
    holding = [m for m in summary.segment_mask if (m & frame.color.isna().to_numpy()).any()]
    assert holding, "no segment holds rows without a text"


def test_reseeds_only_its_own_generator():
    ds = dataset()
    np.random.seed(123)
    expected = np.random.random(3)
    np.random.seed(123)
    first = BiasEDAPipeline(dataset=ds, min_samples=200, name="first")
    first.run()
    assert np.array_equal(np.random.random(3), expected)
    second = BiasEDAPipeline(dataset=ds, min_samples=200, name="second")
    second.run()
    pd.testing.assert_frame_equal(first.get_EDA_summary().drop(columns="segment_mask"),
                                  second.get_EDA_summary().drop(columns="segment_mask"))


def test_columns_become_numeric_one_by_one():
    df = data(600)
    df["code"] = df.age.astype(str)  # every value a number written as text
    df["mixed"] = df.age.astype(str)
    df.loc[3, "mixed"] = "n/a"
    ds = dataset(df, cat=["color", "mixed"], cont=["age", "score", "code"])
    pipe = BiasEDAPipeline(dataset=ds, min_samples=50)
    seen = {}
    import kirv.eda_decisiontree as tree_module
    original = tree_module.KirvEDADecisionTree

    class Spy(original):
        def __init__(self, x, y, *args, **kwargs):
            if not seen:
                seen.update(x.dtypes.to_dict())
            super().__init__(x, y, *args, **kwargs)

    tree_module.KirvEDADecisionTree = Spy
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", FutureWarning)
            pipe.run()
    finally:
        tree_module.KirvEDADecisionTree = original
    assert seen["code"].kind in "if" and seen["mixed"] == object


def test_step_signature_and_a_failing_run():
    assert list(inspect.signature(GetEDASegmentsStep).parameters) == [
        "sensitive_features", "distance_metric", "significance_threshold", "min_samples", "simplify_segments"]
    assert inspect.signature(GetEDASegmentsStep).parameters["distance_metric"].default is stats.ks_2samp
    pipe = BiasEDAPipeline(dataset=dataset(), sensitive_features=["nope"])
    with pytest.raises(Exception):
        pipe.run()
    assert pipe.state == PipelineState.FAILED
