"""Every segment tree ends without a depth limit: no split leaves one side without rows (the other
side would repeat its node, and the tree would grow that node again and again), so a tree of n rows
is at most n deep and holds fewer than 2n nodes, whatever `max_depth` says (0 or -1: no limit)."""
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.decisiontree as dt
import kirv.eda_decisiontree as eda
from kirv.algorithms import (KirvConceptDriftDecisionTree, KirvCorrelationDecisionTree, KirvDriftDecisionTreeDataset,
                             KirvDriftDecisionTreePandas, KirvMetricDecisionTreeDataset, KirvMetricDecisionTreePandas,
                             KirvProxyDecisionTree, KirvSkewDecisionTree)
from kirv.biasparams import BiasParams
from kirv.drift_measures import earth_mover_distance
from kirv.model import Model

def frames(seed=7):
    """A base frame of 179 rows and a comparison frame of 225: an integer, two nullable boolean
    columns, a category with unused levels, a duration, a text column and a binary target."""
    rng = np.random.default_rng(seed)

    def part(n, top):
        return pd.DataFrame({
            "count": rng.integers(0, top, n),
            "flag_a": pd.array(rng.choice([True, False, None], n), dtype="boolean"),
            "flag_b": pd.array(rng.choice([True, False, None], n), dtype="boolean"),
            "grade": pd.Categorical(rng.choice(["a", "b", "c"], n), categories=["a", "b", "c", "d", "e"]),
            "wait": pd.to_timedelta(rng.integers(0, 4, n), unit="h"),
            "note": rng.choice(["x", "y", "z"], n),
            "y": rng.integers(0, 2, n),
        })

    return part(179, 5), part(225, 6)


@pytest.fixture(scope="module")
def data():
    import warnings

    base, later = frames()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = kirv.SimpleDatasetBuilder.dataset(base, label="y", cat_col=["note", "grade", "wait"])
        e = kirv.SimpleDatasetBuilder.dataset(later, label="y", cat_col=["note", "grade", "wait"])
    names = list(d.feature_names)
    x = d.features[names].assign(y=d.target.to_numpy())
    z = e.features[names].assign(y=e.target.to_numpy())
    kinds = dict(categorical=list(d.categorical_features), continuous=list(d.continuous_features))
    return d, e, x, z, kinds


def guarded(cls, limit, node_method=False):
    """`cls` with a stop rule that fails, rather than growing on, past `limit` levels: no tree whose
    splits divide their rows is deeper than its rows."""
    if node_method:
        def stop_split(self):
            assert self.depth <= limit, "a tree deeper than its rows"
            return super(tree, self).stop_split()
    else:
        def stop_split(self, anode):
            assert anode.depth <= limit, "a tree deeper than its rows"
            return super(tree, self).stop_split(anode)
    tree = type(cls.__name__, (cls,), {"stop_split": stop_split})
    return tree


class Coin:
    def __init__(self, n):
        self.pred = (np.random.default_rng(3).random(n) < 0.5).astype(int)

    def predict(self, rows):
        return self.pred[: len(rows)]


def node_list(tree):
    """(rows of the node in each of its tables, rows of each child likewise) of every node."""
    if hasattr(tree, "nodes"):  # trees holding a node list
        def size(node):
            if not tree.disjoint_mask:
                return (node.number_of_samples,)
            if hasattr(node, "y_dataset"):  # conditions over a dataset; the root's is none
                return node.number_of_samples, node.y_dataset.filter_count(node.y_mask or "", tree.dataset_segment)
            return node.number_of_samples, int(np.sum(node.y_mask))

        return [(size(node), [size(tree.nodes[i]) for i in node.child_indices]) for node in tree.nodes]
    out, stack = [], [tree]  # trees whose nodes are trees
    while stack:
        node = stack.pop()
        out.append(((node.number_of_samples,), [(c.number_of_samples,) for c in node.children]))
        stack.extend(node.children)
    return out


def families(data, maximize):
    d, e, x, z, kinds = data
    params = BiasParams(protected="note", privileged="x", unprivileged="y", positive_outcome_label=1,
                        negative_outcome_label=0)
    t = x[["y"]]
    n = len(x) + len(z)
    # Thresholds no score crosses: the trees grow until their nodes are too small.
    far = dict(threshold=99.0 if maximize else -99.0, maximize=maximize, min_samples=2, max_depth=-1)
    frame = dict(far, **kinds)
    pred = Coin(len(x)).pred
    return {
        "metric frame": lambda: guarded(KirvMetricDecisionTreePandas, n)(
            x.drop(columns="y"), t, predictions=pred, **frame),
        "metric dataset": lambda: guarded(KirvMetricDecisionTreeDataset, n)(
            d, Model(model_fitted=Coin(len(d.features_validation))), **far),
        "drift frame": lambda: guarded(KirvDriftDecisionTreePandas, n)(
            x.drop(columns="y"), z.drop(columns="y"), "count", breakpoints=np.arange(-0.5, 6), **frame),
        "drift dataset": lambda: guarded(KirvDriftDecisionTreeDataset, n)(
            d, e, "count", breakpoints=np.arange(-0.5, 6), **far),
        "concept drift": lambda: guarded(KirvConceptDriftDecisionTree, n)(
            x, z, "count", "y", measure=earth_mover_distance, **frame),
        "proxy": lambda: guarded(KirvProxyDecisionTree, n)(x, x[["note"]], "count", params, threshold=99.0,
                                                          min_samples=2, **kinds),
        "correlation": lambda: guarded(KirvCorrelationDecisionTree, n)(x, t, "count", params, threshold=99.0,
                                                                      min_samples=2, **kinds),
        "skew": lambda: guarded(KirvSkewDecisionTree, n)(x, t, "count", params, threshold=99.0, min_samples=2,
                                                        **kinds),
        "skew issue": lambda: guarded(dt.SkewIssueDecisionTree, n, True)(
            x.drop(columns="y"), x.y.to_numpy(), protected="note", threshold=99.0, min_samples=2, max_depth=0, **kinds),
        "proxy issue": lambda: guarded(dt.ProxyIssueDecisionTree, n, True)(
            x.drop(columns="y"), x.y.to_numpy(), protected="note", score_feature="count", threshold=99.0,
            min_samples=2, max_depth=0, **kinds),
        "correlation issue": lambda: guarded(dt.CorrelationIssueDecisionTree, n, True)(
            x.drop(columns="y"), x.y.to_numpy(), protected="note", score_feature="count", threshold=99.0,
            min_samples=2, max_depth=0, **kinds),
        "exploratory": lambda: guarded(eda.KirvEDADecisionTree, n, True)(
            x=x.drop(columns="y"), y=x["count"].to_numpy(dtype=float), min_samples=2, max_depth=0, **kinds),
    }


# The trees searching either side of a threshold, each way; the others once.
SIDED = ["metric frame", "metric dataset", "drift frame", "drift dataset", "concept drift"]
ONE_WAY = ["proxy", "correlation", "skew", "skew issue", "proxy issue", "correlation issue", "exploratory"]
CASES = [pytest.param(f, m, id=f"{f}-{'max' if m else 'min'}") for f in SIDED for m in (True, False)] + \
        [pytest.param(f, True, id=f) for f in ONE_WAY]


@pytest.mark.parametrize("family, maximize", CASES)
def test_every_tree_ends_without_a_depth_limit(data, family, maximize):
    tree = families(data, maximize)[family]()
    if hasattr(tree, "build_decision_tree") and hasattr(tree, "nodes"):
        tree.build_decision_tree()
    nodes = node_list(tree)
    rows = len(data[2]) + len(data[3])
    assert len(nodes) > 3, "the tree did not grow"
    assert len(nodes) < 2 * rows
    for whole, children in nodes:
        # Every split divides its node: each side holds rows, fewer than the node holds.
        if children:
            assert all(sum(c) > 0 for c in children), (whole, children)
            assert all(c != whole for c in children), (whole, children)


def test_the_concept_drift_scan_ends_without_a_depth_limit(tmp_path):
    """The scan of the report, with every depth setting, in a process of bounded memory: the trees
    hold the same segments whatever the depth limit, once it is deeper than they grow."""
    script = inspect.getsource(frames) + textwrap.dedent('''
        import resource, warnings
        import kirv
        warnings.simplefilter("ignore")
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        base, later = frames()
        d = kirv.SimpleDatasetBuilder.dataset(base, label="y")
        e = kirv.SimpleDatasetBuilder.dataset(later, label="y")
        snapshot = kirv.projects.open("growth").snapshots.create(name="s", dataset=d, comparison_dataset=e,
                                                                 model=None)
        for depth in (0, -1, 30, 1000):
            segments, _, _ = snapshot.scan_concept_drift_metrics_rca(
                concept_drift_measures=["earth_mover_distance"], thresholds={"earth_mover_distance": (0.05, 1.0)},
                ignore_lower_threshold=False, max_depth=depth)
            rules = sorted(segments["raw_business_rule"].astype(str))
            print(depth, len(segments), hash(tuple(rules)))
    ''')
    program = tmp_path / "scan.py"
    program.write_text("import numpy as np, pandas as pd\n" + script, encoding="utf-8")
    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(tmp_path / "scan.db"), OPENBLAS_NUM_THREADS="1",
               PYTHONHASHSEED="0")
    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = [line.split() for line in done.stdout.splitlines() if line[:1] in "-0123456789"]
    assert [line[0] for line in lines] == ["0", "-1", "30", "1000"]
    assert len({(line[1], line[2]) for line in lines}) == 1 and int(lines[0][1]) > 0


@pytest.mark.parametrize("maximize", [True, False], ids=["maximize", "minimize"])
def test_the_search_through_the_hooks_never_takes_a_split_without_rows_either(data, maximize, caplog):
    # A logger that records debug lines makes the tree score its candidates one by one through its
    # hooks: that search passes over the same splits and grows the same tree.
    swept = families(data, maximize)["concept drift"]()
    swept.build_decision_tree()
    caplog.set_level(logging.DEBUG, logger="KirvConceptDriftDecisionTree")
    hooked = families(data, maximize)["concept drift"]()
    hooked.build_decision_tree()
    assert any(r.getMessage().startswith("Expanding node ") for r in caplog.records)
    assert [n.segment_name for n in hooked.nodes] == [n.segment_name for n in swept.nodes]
    assert len(swept.nodes) > 3
