"""Setting up a snapshot and scanning it for leakage, on credit-like data, against pandas and NumPy.

Credit-like data: 20 numeric features (whole-number and real), 5 text categorical features, a text
protected attribute and a 0/1 target; a base and a comparison frame of N rows each.

Measures, each in a fresh interpreter of its own (so that its peak memory is its own):
  * setup: two `BiasDatasetBuilder.dataset` calls (base and comparison, default arguments) and
    `project.snapshots.create` with both, against the pandas recipe: each frame split by a seeded
    permutation into training and validation rows, its content hashed with
    `pd.util.hash_pandas_object`, and its histogram summary made with `value_counts` (categories;
    whole numbers of at most 100 values, one entry each) and equal-width bins counted with
    `np.searchsorted`, and stored as JSON in SQLite. Time, and peak memory: the highest resident
    size during the step less the resident size before it, beside the memory of the input frames
    (the resident size they added when made). "peak/input" is (input + peak) / input: the whole
    memory the data takes at the step's peak, in input frames;
  * `snapshot.scan_leakage()` with its defaults on the same data with coded categories and a fitted
    logistic regression as the model, against the `np.corrcoef` recipe: the correlation matrix of
    the training rows' features with the target and the protected attribute. The flagged features
    must agree.

    PYTHONPATH=build/dev/stage python bench/bench_setup_leakage.py [rows ...]   (default 100000 1000000)
    PYTHONPATH=build/dev/stage python bench/bench_setup_leakage.py --setup-only 10000000
    PYTHONPATH=build/dev/stage python bench/bench_setup_leakage.py --leakage-only 1000000 3000000
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

N_NUMERIC, N_CATEGORICAL = 20, 5
CATEGORIES = {
    "employment_type": ["salaried", "self_employed", "contract", "unemployed", "retired"],
    "purpose": ["car", "home", "business", "education", "debt", "travel", "medical"],
    "region": ["north", "south", "east", "west"],
    "housing": ["own", "rent", "mortgage"],
    "marital": ["single", "married", "divorced", "widowed"],
}
PARAMS = dict(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
              negative_outcome_label=0)


def make_frame(n, seed, coded=False):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    columns = {}
    for k in range(N_NUMERIC):
        if k % 4 == 0:
            columns[f"n{k:02d}"] = rng.integers(18, 80, n)              # ages: whole numbers, 62 values
        elif k % 4 == 1:
            columns[f"n{k:02d}"] = rng.integers(0, 100_000, n)          # amounts: many whole numbers
        else:
            columns[f"n{k:02d}"] = rng.normal(50.0, 12.0, n)            # ratios and scores
    for name, levels in CATEGORIES.items():
        codes = rng.integers(0, len(levels), n)
        columns[name] = codes if coded else np.asarray(levels, dtype=object)[codes]
    gender = rng.integers(0, 2, n)
    columns["gender"] = gender if coded else np.where(gender == 1, "male", "female").astype(object)
    score = columns["n02"] / 12.0 + rng.normal(size=n)
    approved = (score > np.median(score)).astype(np.int64)
    # A planted leak: a feature that is the target but for a little noise.
    columns["n03"] = approved + rng.normal(0.0, 0.05, n)
    columns["approved"] = approved
    return pd.DataFrame(columns)


def frames_made(n):
    """The base and comparison frames and the memory they take: the growth of the resident size
    while they are made (their category texts are shared objects, which `memory_usage(deep=True)`
    would count once per row)."""
    before = rss()
    base, comparison = make_frame(n, 1), make_frame(n, 2)
    return base, comparison, rss() - before


def status(field):
    """A memory figure of this process in bytes: "VmRSS" (resident now), "VmHWM" (its peak)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def rss():
    return status("VmRSS")


def peak():
    return status("VmHWM")


def reset_peak():
    # Writing 5 resets the high-water mark of the resident size to the present size.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measured(fn):
    reset_peak()
    before = rss()
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    return result, elapsed, peak() - before


# ---------------------------------------------------------------------------------------------
# Setup
# ---------------------------------------------------------------------------------------------

def kirv_setup(n):
    import kirv
    from kirv.biasparams import BiasParams
    from kirv.model import Model
    from sklearn.dummy import DummyClassifier

    base, comparison, size = frames_made(n)
    model = Model(model_fitted=DummyClassifier().fit([[0]], [0]))
    project = kirv.projects.open("bench-setup")

    def setup():
        params = BiasParams(**PARAMS)
        cat = list(CATEGORIES)
        d1 = kirv.BiasDatasetBuilder.dataset(base, label="approved", cat_col=cat, bias_params=params, name="base")
        d2 = kirv.BiasDatasetBuilder.dataset(comparison, label="approved", cat_col=cat, bias_params=params,
                                             name="comparison")
        snapshot = project.snapshots.create(name="s", dataset=d1, comparison_dataset=d2, model=model)
        return snapshot

    snapshot, elapsed, extra = measured(setup)
    from kirv.db.models import ChartSubmission, get_session
    summaries = {r.hash: r.summary for r in get_session().query(ChartSubmission).all()}
    summary = summaries[str(snapshot.dataset.overall_checksum)]
    return {"time": elapsed, "peak": extra, "frames": size, "summary": summary}


def numeric_histogram(column, bins=15):
    """One entry per value for whole numbers of at most 100 values, else `bins` equal-width bins
    labelled by their left edges, cut as `value_counts(bins=...)` cuts them (right-closed bins, the
    first edge moved down by a thousandth of the range) but counted with `np.searchsorted`."""
    import numpy as np
    import pandas as pd
    values = column.to_numpy(dtype=float)
    values = values[~np.isnan(values)]
    if len(values) == 0:
        return [[], []]
    whole = column.dtype.kind in "iub" or bool(np.all(values == np.round(values)))
    if whole:
        distinct = pd.unique(values)
        if len(distinct) <= 100:
            distinct, counts = np.unique(values, return_counts=True)
            return [[str(int(v)) for v in distinct], [int(c) for c in counts]]
    low, high = values.min(), values.max()
    edges = np.linspace(low, high, bins + 1)
    edges[0] -= (high - low) * 0.001
    counts = np.bincount(np.searchsorted(edges, values, side="left") - 1, minlength=bins)
    # pandas labels its bins by edges rounded to a few significant digits: the labels of the two
    # end values are those of the whole column.
    shown = pd.Series([low, high]).value_counts(bins=bins, sort=False).index
    return [[str(round(i.left, 2)) for i in shown], [int(c) for c in counts]]


def pandas_summary(frame):
    summary = {}
    for name in frame.columns:
        column = frame[name]
        if column.dtype == object:
            counts = column.value_counts(sort=False)
            summary[name] = [[str(v) for v in counts.index], [int(c) for c in counts.to_numpy()]]
        else:
            summary[name] = numeric_histogram(column)
    return summary


def pandas_setup(n):
    import sqlite3

    import numpy as np
    import pandas as pd

    base, comparison, size = frames_made(n)
    db = sqlite3.connect(os.path.join(tempfile.mkdtemp(), "recipe.db"))
    db.execute("create table summary (hash text, summary text)")

    def setup():
        out = []
        for frame in (base, comparison):
            order = np.random.default_rng(2).permutation(len(frame))
            cut = int(0.8 * len(frame))
            training, validation = frame.iloc[order[:cut]], frame.iloc[order[cut:]]
            checksum = int(pd.util.hash_pandas_object(frame, index=False).sum())
            summary = pandas_summary(frame)
            db.execute("insert into summary values (?, ?)", (str(checksum), json.dumps(summary)))
            db.commit()
            out.append((training, validation, summary))
        return out

    result, elapsed, extra = measured(setup)
    return {"time": elapsed, "peak": extra, "frames": size, "summary": result[0][2]}


# ---------------------------------------------------------------------------------------------
# Leakage
# ---------------------------------------------------------------------------------------------

def leakage_frame(n):
    return make_frame(n, 3, coded=True)


def kirv_leakage(n):
    import kirv
    from kirv.biasparams import BiasParams
    from kirv.model import Model
    from sklearn.linear_model import LogisticRegression

    frame = leakage_frame(n)
    params = BiasParams("gender", [1], [0], 1, 0)
    dataset = kirv.BiasDatasetBuilder.dataset(frame, label="approved", cat_col=list(CATEGORIES), bias_params=params)
    warnings.simplefilter("ignore")  # an unscaled fit may stop short of convergence: no matter here
    fitted = LogisticRegression(max_iter=200).fit(dataset.features_training.iloc[:20_000],
                                                  dataset.target_training.iloc[:20_000])
    project = kirv.projects.open("bench-leakage")
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=Model(model_fitted=fitted), bias_params=params)
    (segments, issues, aggregates), elapsed, extra = measured(lambda: snapshot.scan_leakage())
    # The scan's issues come back as a table, one row per issue.
    flagged = sorted({(str(name), str(feature)) for name, feature in zip(issues["name"], issues["feature"])})
    return {"time": elapsed, "peak": extra, "flagged": flagged}


def numpy_leakage(n, threshold=0.9):
    import numpy as np
    frame = leakage_frame(n)
    order = np.random.default_rng(2).permutation(len(frame))
    training = frame.iloc[order[:int(0.8 * len(frame))]]
    features = [c for c in frame.columns if c not in ("approved", "gender")]

    def recipe():
        matrix = np.corrcoef(training[features + ["approved", "gender"]].to_numpy(dtype=float), rowvar=False)
        k = len(features)
        found = set()
        for j, name in enumerate(features):
            if abs(matrix[j, k]) > threshold:
                found.add(("target_leakage_issue", name))
            if abs(matrix[j, k + 1]) > threshold:
                found.add(("demographic_leakage_issue", name))
        return sorted(found)

    flagged, elapsed, extra = measured(recipe)
    return {"time": elapsed, "peak": extra, "flagged": flagged}


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------

WORKERS = {"kirv_setup": kirv_setup, "pandas_setup": pandas_setup, "kirv_leakage": kirv_leakage,
           "numpy_leakage": numpy_leakage}


def run_worker(name, n):
    env = dict(os.environ)
    env["KIRV_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db")
    out = subprocess.run([sys.executable, __file__, "--worker", name, str(n)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{name} at {n} rows failed:\n{out.stderr[-4000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def gb(b):
    return f"{b / 2**30:6.2f} GB"


def same_summary(ours, theirs):
    """The same entries for every column of the dataset (the protected attribute, not a feature here,
    has none); categories may come in another order."""
    if set(ours) != set(theirs) - {"gender"}:
        return False
    return all(dict(zip(*ours[name])) == dict(zip(*theirs[name])) for name in ours)


def main(argv):
    setup_only, leakage_only = "--setup-only" in argv, "--leakage-only" in argv
    if "--help" in argv or "-h" in argv:
        print(__doc__)
        return
    sizes = [int(a) for a in argv if a.isdigit()] or [100_000, 1_000_000]
    for n in sizes:
        if not leakage_only:
            setup(n)
        if setup_only:
            continue
        ours, theirs = run_worker("kirv_leakage", n), run_worker("numpy_leakage", n)
        print(f"scan_leakage {n:>10,} rows  kirv {ours['time']:7.2f} s  np.corrcoef {theirs['time']:7.2f} s   "
              f"speed {theirs['time'] / ours['time']:5.2f}x   flagged agree: {ours['flagged'] == theirs['flagged']} "
              f"{ours['flagged']}")


def setup(n):
    ours, theirs = run_worker("kirv_setup", n), run_worker("pandas_setup", n)
    agree = same_summary(ours["summary"], theirs["summary"])
    print(f"setup {n:>10,} rows  kirv {ours['time']:7.2f} s  peak +{gb(ours['peak'])}   "
          f"pandas {theirs['time']:7.2f} s  peak +{gb(theirs['peak'])}   input frames {gb(ours['frames'])}   "
          f"time ratio {ours['time'] / theirs['time']:5.2f}x   "
          f"peak/input {(ours['frames'] + ours['peak']) / ours['frames']:4.2f}x "
          f"(pandas {(theirs['frames'] + theirs['peak']) / theirs['frames']:4.2f}x)   "
          f"summaries agree: {agree}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        result = WORKERS[sys.argv[2]](int(sys.argv[3]))
        print(json.dumps(result))
    else:
        main(sys.argv[1:])
