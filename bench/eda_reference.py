"""The exploratory trees and summaries of the cases of `eda_cases.py` as a build grows them, written to a
file that a later build's test (`tests/test_eda_tree_growth.py`) compares itself with.

    PYTHONPATH=<build>/stage python bench/eda_reference.py tests/eda_tree_reference.json.gz

Per tree, every node in order (a node before its children): its depth, its own condition (its rule
less its parent's), its rows, score, significance and split; and the summary with and without merging.
"""
import gzip
import hashlib
import json
import logging
import os
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from eda_cases import KINDS, ORDERED, frame  # noqa: E402

N = 48


def tree_cases():
    for kind in KINDS:
        for spread in ("distinct", "pairs", "few"):
            if spread == "few" and kind not in ("texts", "zoned dates"):
                continue
            for target in ("yes/no", "numeric"):
                for place in ("categorical", "continuous"):
                    if place == "continuous" and kind not in ORDERED:
                        continue
                    for min_samples in (1, 4):
                        yield dict(kind=kind, spread=spread, target=target, place=place, min_samples=min_samples)


def pipeline_cases():
    for kind in KINDS:
        for target in ("yes/no", "numeric"):
            yield dict(kind=kind, spread="distinct", target=target, n=120)


def text(v):
    return repr(v) if isinstance(v, float) else str(v)


def reseed(seed=7):
    """Reseeds the generator of the Hellinger test, as an exploratory pipeline does when made."""
    from kirv import SimpleDatasetBuilder
    from kirv.pipelines import BiasEDAPipeline

    tiny = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "y": [0, 1, 0, 1]})
    BiasEDAPipeline(dataset=SimpleDatasetBuilder.from_dataframe(tiny, target_feature="y").build(), random_seed=seed)


def describe_nodes(tree):
    out, stack = [], [(tree, "")]
    while stack:
        node, parent = stack.pop()
        name = node.segment_name
        own = name[len(parent) + 5:] if parent else name
        out.append([node.depth, own, int(node.number_of_samples), text(float(node.score)),
                    text(float(node.significance)), node.split_column, text(node.split_item),
                    type(node.split_item).__name__])
        stack.extend((child, name) for child in reversed(node.children))
    return out


def describe_summary(summary):
    rows = []
    for seg, size, dist, p, mask in zip(summary.segment, summary.sample_size, summary.distance, summary.pvalue,
                                        summary.segment_mask):
        digest = hashlib.sha256(np.flatnonzero(np.asarray(mask, dtype=bool)).astype("int64").tobytes()).hexdigest()
        rows.append([seg, int(size), text(float(dist)), text(float(p)), digest[:16]])
    return rows


def grow(case):
    from kirv.eda_decisiontree import KirvEDADecisionTree
    from kirv.pipelines.eda_pipeline import hellinger_distance

    x, yes_no, numeric = frame(case["kind"], N, case["spread"])
    kinds = dict(categorical=["few"] + (["c"] if case["place"] == "categorical" else []),
                 continuous=["c"] if case["place"] == "continuous" else ["none"])
    if case["target"] == "yes/no":
        reseed()
        metric, y = dict(distance_metric=hellinger_distance), yes_no
    else:
        metric, y = {}, numeric
    tree = KirvEDADecisionTree(x=x, y=y, min_samples=case["min_samples"], **kinds, **metric)
    out = dict(nodes=describe_nodes(tree))
    for key, merge in (("merged", True), ("unmerged", False)):
        try:
            out[key] = describe_summary(tree.get_demographic_summary(merge))
        except Exception as e:  # a summary the build could not make
            out[key] = f"{type(e).__name__}: {e}"
    return out


def run_pipeline(case):
    from kirv import SimpleDatasetBuilder
    from kirv.pipelines import BiasEDAPipeline

    x, yes_no, numeric = frame(case["kind"], case["n"], case["spread"])
    df = x.assign(y=yes_no if case["target"] == "yes/no" else numeric)
    builder = SimpleDatasetBuilder.from_dataframe(df, target_feature="y")
    if case["target"] == "numeric":
        builder = builder.set_continuous_target()
    pipe = BiasEDAPipeline(dataset=builder.build())
    try:
        pipe.run()
    except Exception as e:  # a run the build could not make
        return dict(summary=f"{type(e).__name__}: {e}")
    return dict(summary=describe_summary(pipe.get_EDA_summary()))


def main():
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore")
    out = dict(trees=[dict(case=c, **grow(c)) for c in tree_cases()],
               pipelines=[dict(case=c, **run_pipeline(c)) for c in pipeline_cases()])
    with gzip.open(sys.argv[1], "wt") as f:
        json.dump(out, f, separators=(",", ":"))
    print(f"{len(out['trees'])} trees, {len(out['pipelines'])} pipeline runs written to {sys.argv[1]}")


if __name__ == "__main__":
    main()
