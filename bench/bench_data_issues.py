"""The single-dataset data-issue scan (column orderings, missing ids, duplicated rows) on a large
table with many offending rows, against pandas.

Measures, side by side in one run, on 1,000,000 rows where about 30% of the rows break the ordering,
10% miss their id and 60% repeat another row:
  * kirv: `IdentifySoloDatasetIssuesPipeline(...).run()` with the default issue storage limit (10,000):
    every offending row counted by its position, only the rows the pipeline keeps copied and made
    into issues;
  * pandas, the fastest way a user gets the same counts and the first 10,000 records:
    `(df[lt] > df[gt]).sum()`, `df[id].isna().sum()`, `df.duplicated(subset, keep=False).sum()`, and
    the record texts of the first rows kept (the reference builds no issue objects, so it is a floor);
  * the per-row recipe (every answer row turned into an issue, as a loop over the rows would do),
    timed on a tenth of the rows and extrapolated, for scale.
The counts of kirv and pandas must agree.

    PYTHONPATH=build/dev/stage python bench/bench_data_issues.py
"""
import os
import tempfile
import time

# The benchmark never opens the user's own database.
os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kirv.datasets.pandas import SimplePandasDataset  # noqa: E402
from kirv.pipeline_output import Issue  # noqa: E402
from kirv.pipelines import IdentifySoloDatasetIssuesPipeline  # noqa: E402

import recipes  # noqa: E402

N_ROWS = 1_000_000
LIMIT = 10_000
REPEAT = 3


def make_frame(n, seed=5):
    rng = np.random.default_rng(seed)
    key = np.arange(n, dtype=float)
    key[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({"key": key, "lo": rng.integers(0, 10, n), "hi": rng.integers(2, 12, n),
                         "k": rng.integers(0, 200, n), "c": rng.integers(0, 2000, n), "y": rng.integers(0, 2, n)})


def make_dataset(frame):
    features = ["key", "lo", "hi", "k", "c"]
    return SimplePandasDataset(x_train=frame[features], y_train=frame["y"], feature_names=features,
                               continuous_features=["lo", "hi", "k", "c"], id_features=["key"], target_name="y")


def best(fn):
    return recipes.best(fn, REPEAT)


def run_kirv(dataset):
    p = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("lo", "hi")], filter_ids=["key"], primary_ids=[],
                                          duplicate_features_subset=["k", "y"])
    p.run()
    return {a.name: a.issues_found for a in p.aggregate_issues}, len(p.issues)


def run_pandas(frame):
    above = (frame["lo"] > frame["hi"]).to_numpy()
    missing = frame["key"].isna().to_numpy()
    repeated = frame.duplicated(subset=["k", "y"], keep=False).to_numpy()
    first = np.flatnonzero(above)[:LIMIT]
    records = ("key=" + frame["key"].iloc[first].astype(str)).tolist()
    return {"order_violation": int(above.sum()), "missing_id": int(missing.sum()),
            "duplicate_record": int(repeated.sum())}, len(records)


def run_per_row(dataset):
    """Every answer row becomes an issue: the loop the steps would run without their limit."""
    count = 0
    for _, row in dataset.check_column_ordering_violations(gt_feature="hi", lt_feature="lo"):
        Issue(name="order_violation", feature="lo", segment="all", value=row["lo"], threshold=(np.nan, np.nan),
              record=row["order_violation_id"])
        count += 1
    return count


def main():
    frame = make_frame(N_ROWS)
    dataset = make_dataset(frame)
    t_kirv, (counts_kirv, kept) = best(lambda: run_kirv(dataset))
    t_pandas, (counts_pandas, _) = best(lambda: run_pandas(frame))
    small = make_dataset(make_frame(N_ROWS // 10))
    start = time.perf_counter()
    run_per_row(small)
    t_per_row = (time.perf_counter() - start) * 10
    print(f"rows: {N_ROWS:,}; offending rows: {counts_kirv}; issues kept: {kept:,}")
    print(f"kirv IdentifySoloDatasetIssuesPipeline.run : {t_kirv * 1e3:9.1f} ms")
    print(f"pandas counts + first records (reference) : {t_pandas * 1e3:9.1f} ms   ratio {t_kirv / t_pandas:.2f}")
    print(f"per-row issues, ordering only (extrapol.) : {t_per_row * 1e3:9.1f} ms   ratio {t_kirv / t_per_row:.3f}")
    print("counts agree:", counts_kirv == counts_pandas)
    assert counts_kirv == counts_pandas


if __name__ == "__main__":
    main()
