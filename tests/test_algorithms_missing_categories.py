"""Rows without a category: every segment tree that splits categories offers them as a split of their
own, so a weakness, a drift or a bias that lives only in them is isolated however many categories
the column has, and the rules `col`.isna() and `col`.notna() read back as exactly those rows."""
import numpy as np
import pandas as pd
import pytest

from kirv.algorithms import (KirvConceptDriftDecisionTree, KirvCorrelationDecisionTree, KirvDriftDecisionTreeDataset,
                             KirvDriftDecisionTreePandas, KirvMetricDecisionTreeDataset, KirvMetricDecisionTreePandas,
                             KirvProxyDecisionTree, KirvSkewDecisionTree)
from kirv.biasparams import BiasParams
from kirv.datasets.abstract_dataset import DatasetSegment
from kirv.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.drift_measures import kolmogorov_smirnov
from kirv.model import Model

PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                    negative_outcome_label=0)
DTYPES = [object, "string", "category", "string[pyarrow]"]
CATEGORICAL = ["city", "gender"]
CONTINUOUS = ["age", "score"]


def planted(k, dtype, seed, n=1500):
    """`city` of k categories, missing on about 10 % of the rows (`absent`)."""
    rng = np.random.default_rng(seed)
    city = np.array([f"c{i}" for i in range(k)], dtype=object)[rng.integers(0, k, n)]
    absent = rng.random(n) < 0.1
    city[absent] = None
    x = pd.DataFrame({"city": pd.Series(city, dtype=dtype), "age": rng.integers(18, 80, n).astype(float),
                      "gender": np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)],
                      "score": np.round(rng.normal(size=n), 3)})
    return x, absent, rng


def dataset(x, t):
    return SimplePandasDataset(x_train=x, y_train=t, x_valid=x, y_valid=t, feature_names=list(x.columns),
                               target_name="t", categorical_features=CATEGORICAL, continuous_features=CONTINUOUS)


def grow(family, k, dtype):
    """The family's tree over a frame whose rows without a city carry the planted effect, with the
    datasets of the base (and comparison) rows."""
    x, absent, rng = planted(k, dtype, 1)
    n = len(x)
    male = (x["gender"] == "male").to_numpy()
    t = pd.Series(rng.integers(0, 2, n), name="t")
    settings = dict(categorical=CATEGORICAL, continuous=CONTINUOUS, min_samples=40, max_depth=2)
    later = later_t = None
    if family in ("metric", "metric over datasets", "metric over a bias dataset"):
        # Wrong on every row without a city, right on nine rows in ten of the others.
        pred = np.where(absent | (rng.random(n) < 0.1), 1 - t, t)

        class Fixed:
            def predict(self, rows):
                return pred[: len(rows)]

        if family == "metric":
            tree = KirvMetricDecisionTreePandas(x, t.to_frame(), predictions=pred, maximize=False, threshold=0.5,
                                                **settings)
        elif family == "metric over datasets":
            tree = KirvMetricDecisionTreeDataset(dataset(x, t), Model(model_fitted=Fixed()), maximize=False,
                                                 threshold=0.5, min_samples=40, max_depth=2)
        else:
            d = BiasPandasDataset(x_train=x, y_train=t, protected_train=x["gender"], x_valid=x, y_valid=t,
                                  protected_valid=x["gender"], target_name="t", protected_name="gender",
                                  col={"features_col": list(x.columns), "cat_col": CATEGORICAL,
                                       "cont_col": CONTINUOUS})
            tree = KirvMetricDecisionTreeDataset(d, Model(model_fitted=Fixed()), maximize=False, threshold=0.5,
                                                 min_samples=40, max_depth=2)
    elif family.startswith("drift") or family == "concept drift":
        later, later_absent, later_rng = planted(k, dtype, 2)
        if family == "concept drift":
            # The target follows the score, except on the later rows without a city, where it turns.
            t = pd.Series((x["score"] > 0).astype(int), name="t")
            later_t = pd.Series(np.where(later_absent, later["score"] <= 0, later["score"] > 0).astype(int), name="t")
            tree = KirvConceptDriftDecisionTree(x.assign(t=t), later.assign(t=later_t), "score", "t", threshold=99.0,
                                                **settings)
        else:
            later.loc[later_absent, "score"] += 3.0
            later_t = pd.Series(later_rng.integers(0, 2, len(later)), name="t")
            kinds = dict(breakpoints=np.linspace(-4, 7, 12)) if family != "drift by p-value" else dict(
                measure=kolmogorov_smirnov, maximize=False)
            if family == "drift over datasets":
                tree = KirvDriftDecisionTreeDataset(dataset(x, t), dataset(later, later_t), "score", threshold=99.0,
                                                    min_samples=40, max_depth=2, **kinds)
            else:
                tree = KirvDriftDecisionTreePandas(x, later, "score", threshold=99.0 if "maximize" not in kinds else -1.0,
                                                   **kinds, **settings)
    else:
        if family == "skew":
            # Men approved, women refused, where the city is missing; a coin elsewhere.
            t = pd.Series(np.where(absent, male, rng.random(n) < 0.5).astype(int), name="t")
            tree = KirvSkewDecisionTree(x, t.to_frame(), "score", PARAMS, threshold=9.0, **settings)
        elif family == "correlation":
            # The score decides the target, in opposite ways for men and women where the city is missing.
            t = pd.Series(np.where(absent & ~male, x["score"] < 0, x["score"] > 0).astype(int), name="t")
            tree = KirvCorrelationDecisionTree(x, t.to_frame(), "score", PARAMS, threshold=9.0, **settings)
        else:
            # The score gives the gender away where the city is missing.
            x.loc[absent, "score"] = np.where(male[absent], 2.0, -2.0) + rng.normal(0, 0.3, absent.sum())
            tree = KirvProxyDecisionTree(x, x[["gender"]], "score", PARAMS, threshold=9.0, **settings)
    tree.build_decision_tree()
    return tree, x, absent, t, later, later_t


FRAME_FAMILIES = ["metric", "drift", "drift by p-value", "concept drift", "skew", "correlation", "proxy"]
DATASET_FAMILIES = ["metric over datasets", "metric over a bias dataset", "drift over datasets"]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("k", [3, 5])
@pytest.mark.parametrize("family", FRAME_FAMILIES + DATASET_FAMILIES)
def test_the_rows_without_a_category_are_isolated_and_rules_read_back(family, k, dtype):
    tree, x, absent, t, later, later_t = grow(family, k, dtype)
    nodes = tree.nodes
    # The root is split into the rows without a city and the others.
    left, right = (nodes[i] for i in nodes[0].child_indices)
    assert (left.segment_name, right.segment_name) == ("`city`.isna()", "`city`.notna()")
    segment = DatasetSegment.VALIDATION if family.startswith("metric") else DatasetSegment.ALL
    # A tree over datasets grown on every row reads the frame twice (training and validation).
    twice = family in DATASET_FAMILIES and segment == DatasetSegment.ALL
    assert left.number_of_samples == absent.sum() * (2 if twice else 1)
    if family in DATASET_FAMILIES:
        d = tree.x
        for node in nodes[1:]:
            # The node's condition and the rule it is reported under select the same rows.
            rows = d.get_eval(segment, node.x_mask).to_numpy(dtype=bool)
            assert (d.get_eval(segment, node.segment_name).to_numpy(dtype=bool) == rows).all(), node.segment_name
            assert d.filter_count(node.x_mask, segment) == node.number_of_samples == rows.sum()
            if isinstance(d, BiasPandasDataset):
                # The bias dataset reads its metric rows through the restricted evaluator.
                assert (query_eval(d.features_validation, node.x_mask) == rows).all(), node.x_mask
        rows = d.get_eval(segment, left.x_mask).to_numpy(dtype=bool)
        assert (rows == (np.tile(absent, 2) if twice else absent)).all()
    else:
        assert (left.x_mask == absent).all()
        base = dataset(x, t)
        checks = [(base, "x_mask")]
        if tree.disjoint_mask:
            checks.append((dataset(later, later_t), "y_mask"))
        for d, side in checks:
            for node in nodes[1:]:
                mask = getattr(node, side)
                # Each split of the train-and-validation dataset holds the frame's rows once.
                got = d.get_eval(DatasetSegment.VALIDATION, node.segment_name).to_numpy(dtype=bool)
                assert (got == mask).all(), node.segment_name
                assert d.filter_count(node.segment_name, DatasetSegment.VALIDATION) == mask.sum()
                assert (query_eval(d.features_validation, node.segment_name) == mask).all(), node.segment_name
    # The listed rule of the isolated rows, simplified, is the test itself.
    assert tree.simplify_segment_name(left.segment_name) == "`city`.isna()"


@pytest.mark.parametrize("condition, expected", [
    ("`city`.isna()", [False, True, False, True, False, True]),
    ("`city`.notna()", [True, False, True, False, True, False]),
    ("not `city`.isna()", [True, False, True, False, True, False]),
    ("not `city`.notna()", [False, True, False, True, False, True]),
    ("`n` > 1 and `city`.isna()", [False, True, False, True, False, True]),
    ("`city`.notna() and not `city` == 'a'", [False, False, True, False, True, False]),
    ("`two words`.isna()", [True, False, False, False, False, False]),
])
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_missing_value_tests_read_back_on_every_column_type(condition, expected, dtype):
    frame = pd.DataFrame({"city": pd.Series(["a", None, "b", np.nan, "c", pd.NA], dtype=object).astype(dtype),
                          "n": [1, 2, 3, 4, 5, 6], "two words": [np.nan, 1.0, 2.0, 3.0, 4.0, 5.0]})
    d = SimplePandasDataset(x_train=frame, y_train=pd.Series([0, 1] * 3, name="t"), feature_names=list(frame.columns),
                            target_name="t", categorical_features=["city"], continuous_features=["n", "two words"])
    assert list(query_eval(frame, condition)) == expected
    assert list(d.get_eval(DatasetSegment.TRAINING, condition).to_numpy(dtype=bool)) == expected
    assert d.filter_count(condition, DatasetSegment.TRAINING) == sum(expected)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("k", [3, 5])
def test_the_exploratory_tree_isolates_the_rows_without_a_category(k, dtype):
    from kirv.eda_decisiontree import KirvEDADecisionTree

    x, absent, rng = planted(k, dtype, 1)
    # The target lies higher where the city is missing.
    y = rng.normal(size=len(x)) + 3.0 * absent
    tree = KirvEDADecisionTree(x=x, y=y, categorical=CATEGORICAL, continuous=CONTINUOUS, min_samples=40, max_depth=2)
    left, right = tree.children
    assert (left.segment_name, right.segment_name) == ("`city`.isna()", "`city`.notna()")
    assert (left.mask == absent).all() and (right.mask == ~absent).all()
    for child in (left, right):
        assert (x.eval(child.segment_name).to_numpy() == child.mask).all()
    assert tree.simplify_segment_name(left.segment_name) == "`city`.isna()"
    deeper = [c for c in right.children if c.segment_name.startswith("`city`.notna() and `city` ")]
    for node in deeper:
        # After the rows without a value are split off, an exclusion no longer holds them.
        simple = tree.simplify_segment_name(node.segment_name)
        assert "!=" not in simple or simple.startswith("`city`.notna() and "), simple
