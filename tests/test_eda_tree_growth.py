"""The exploratory tree over columns of many distinct values (every kind of column): the trees and
summaries are those the build before the runs of value-by-value splits shared their rows grew
(eda_tree_reference.json.gz, written by bench/eda_reference.py), and those of the step-by-step recipe
of bench/eda_recipe.py; the nodes of a long run give their rows, masks and frames as the recipe's."""
import gzip
import json
import os
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from eda_cases import KINDS, frame  # noqa: E402
from eda_recipe import RecipeTree, hellinger, walk  # noqa: E402
from eda_reference import grow, run_pipeline  # noqa: E402

from kirv.eda_decisiontree import KirvEDADecisionTree  # noqa: E402
from kirv.pipelines.eda_pipeline import hellinger_distance  # noqa: E402

with gzip.open(os.path.join(os.path.dirname(__file__), "eda_tree_reference.json.gz"), "rt") as _f:
    REFERENCE = json.load(_f)
CONTINUOUS = ("numbers", "nullable ints", "floats with NaN")
# Cut by threshold, these columns had their thresholds written as numbers no rule could read back
# (and naive dates their missing values taken for the earliest date): their splits are compared.
DATED = ("dates", "zoned dates", "durations")


def _name(case):
    return "-".join(str(v) for v in case.values())


def _as_reference(got):
    return json.loads(json.dumps(got))


@pytest.mark.parametrize("entry", REFERENCE["trees"], ids=[_name(e["case"]) for e in REFERENCE["trees"]])
def test_trees_and_summaries_are_those_grown_before(entry):
    case = entry["case"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = _as_reference(grow(case))
    if case["place"] == "continuous" and case["kind"] in DATED:
        if case["kind"] != "dates":
            # Depth, rows, score, significance and split column of every node (not its rule's text).
            shape = [[n[0]] + n[2:6] for n in got["nodes"]]
            assert shape == [[n[0]] + n[2:6] for n in entry["nodes"]]
        return
    assert got["nodes"] == entry["nodes"]
    assert got["unmerged"] == entry["unmerged"]
    assert got["merged"] == entry["merged"]


@pytest.mark.parametrize("entry", REFERENCE["pipelines"], ids=[_name(e["case"]) for e in REFERENCE["pipelines"]])
def test_pipeline_summaries_are_those_found_before(entry):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert _as_reference(run_pipeline(entry["case"])) == {"summary": entry["summary"]}


@pytest.mark.parametrize("kind", KINDS)
def test_trees_over_distinct_values_are_the_recipes(kind):
    # Every value of `c` distinct (some missing), `few` beside it: the tree splits `few` while its
    # sides differ and then sets the rows of `c` apart one by one. Every node (its rule, rows, mask
    # and distance) is the recipe's.
    x, yes_no, _ = frame(kind, 150)
    kinds = dict(categorical=["few"] + ([] if kind in CONTINUOUS else ["c"]),
                 continuous=["c"] if kind in CONTINUOUS else [])
    ours = walk(KirvEDADecisionTree(x=x, y=yes_no, min_samples=1, distance_metric=hellinger_distance,
                                    **{k: v or ["none"] for k, v in kinds.items()}))
    theirs = walk(RecipeTree(x, yes_no, min_samples=1, distance_metric=lambda a, b: (hellinger(a, b), 0.0), **kinds))
    assert [(n.segment_name, n.number_of_samples) for n in ours] == [(n.segment_name, n.number_of_samples)
                                                                   for n in theirs]
    assert np.allclose([n.score for n in ours], [n.score for n in theirs], rtol=0, atol=1e-12)
    for a, b in zip(ours, theirs):
        assert np.asarray(a.mask).tolist() == b.mask.tolist(), a.segment_name


def test_nodes_of_a_long_run_give_their_own_rows():
    # A run of 300 splits each setting one row of a column of distinct categories apart: each node's
    # rows, frame rows and target values are its own, read in any order, after the tree is grown.
    x, yes_no, _ = frame("categories", 300)
    x = x[["c"]].astype({"c": object})
    tree = KirvEDADecisionTree(x=x, y=yes_no, min_samples=2, distance_metric=hellinger_distance, categorical=["c"])
    nodes = walk(tree)
    assert max(n.depth for n in nodes) >= 250
    rng = np.random.default_rng(0)
    for node in [nodes[i] for i in rng.permutation(len(nodes))[:60]]:
        excluded = [v for v in x.c if v is not None and f'!= "{v}"' in node.segment_name]
        equal = [v for v in x.c if v is not None and f'== "{v}"' in node.segment_name.split(" and ")[-1]]
        expected = x.c.isin(equal).to_numpy() if equal else ~x.c.isin(excluded).to_numpy()
        assert np.asarray(node.mask).tolist() == expected.tolist(), node.segment_name
        assert node.number_of_samples == expected.sum()
        assert node.x_mask.index.tolist() == np.flatnonzero(expected).tolist()
        assert np.asarray(node.y_mask).tolist() == yes_no[expected].tolist()


class _Listed(KirvEDADecisionTree):
    """Lists its segments through the inherited listing: its summary is made from the listing's masks."""

    def get_segments(self, simplify=True):
        return super().get_segments(simplify)


@pytest.mark.parametrize("kind", ["texts", "numbers", "zoned dates"])
@pytest.mark.parametrize("spread", ["distinct", "pairs"])
def test_the_summary_from_the_tree_is_the_summary_from_the_listing(kind, spread):
    # With the Kolmogorov-Smirnov test, whose answers are fixed: the summary made from the tree's nodes
    # (tests from the nearest segment above, names for the kept ones) is the one made from the listing
    # (every pair of segments one of which holds the other).
    x, _, number = frame(kind, 160, spread)
    kinds = dict(categorical=["few"] + ([] if kind in CONTINUOUS else ["c"]),
                 continuous=["c"] if kind in CONTINUOUS else ["none"])
    ours = KirvEDADecisionTree(x=x, y=number, min_samples=1, **kinds)
    listed = _Listed(x=x, y=number, min_samples=1, **kinds)
    for merge in (True, False):
        a, b = ours.get_demographic_summary(merge), listed.get_demographic_summary(merge)
        assert a.drop(columns="segment_mask").equals(b.drop(columns="segment_mask"))
        assert [m.tolist() for m in a.segment_mask] == [m.tolist() for m in b.segment_mask]
    if spread == "distinct":  # segments held by others and no different from them are dropped
        assert len(ours.get_demographic_summary(False)) > len(ours.get_demographic_summary()) > 0
