"""Benchmark of the metrics: the group comparisons of a bias scan at 1M and 10M rows, and individual
fairness at 100k rows.

Group comparisons: the four differences a bias scan computes (demographic parity, equal odds TPR and
TNR, equal opportunity), privileged minus unprivileged, with a protected column of texts (a frame
column of objects, as data frames hold them: one object per distinct text as a file reader makes
them, and, the hard case, a new object per row). Measured side by side with
  * the strongest fair reference: group codes taken once (`pd.factorize` of the protected column,
    or equality with the two group values, whichever is faster here), one `np.bincount` over
    group x outcome codes, all four rates derived from its cells;
  * the peer libraries users would otherwise pick: Fairlearn (`MetricFrame` with selection rate,
    TPR and TNR) and AIF360 (`BinaryLabelDataset` + `ClassificationMetric`, timed with the dataset
    construction it needs, and without).

The same comparison on the integer path a model's predictions take: predictions, outcomes and a
protected column of int64 NumPy arrays, four differences (demographic parity, equal opportunity,
equal odds TNR, accuracy), against one `np.bincount` over the three arrays (group x outcome codes,
the protected codes being small whole numbers here) with all four values derived from its cells; at
1M and 10M rows, and per call at 1,000 rows, where the fixed cost of a call shows.

Every figure is the best of several runs (the machine may be shared: the best run is the one least
disturbed by other work).

Individual fairness: 100k rows of Gaussian features (5, 30 and 60 columns) and of one-hot-like data
with 8 distinct rows, against scikit-learn: `NearestNeighbors(algorithm="ball_tree")` as the
metric is specified (single-threaded; abandoned after a time limit), and the strongest reference,
the faster of `kd_tree` and `brute` with `n_jobs=-1`, each followed by the consistency formula in
NumPy. Each run starts from new rows (no cached neighbours).

    PYTHONPATH=build/dev/stage python bench/bench_metrics.py [--rows 1000000,10000000] [--limit 120]

A peer that is not installed is skipped, and the run says so.
"""
import argparse
import multiprocessing
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kirv import metrics

warnings.filterwarnings("ignore")

BIAS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
PRIV, UNPRIV = "male", "female"


def best(fn, repeat, setup=None):
    """Best time of `repeat` runs of fn(setup()), the setup left out of the time."""
    times, value = [], None
    for _ in range(repeat):
        arg = setup() if setup else None
        t = time.perf_counter()
        value = fn(arg) if setup else fn()
        times.append(time.perf_counter() - t)
    return min(times), value


def row(label, seconds, kirv_seconds, agree, note=""):
    ratio = f"{seconds / kirv_seconds:8.2f}x" if kirv_seconds else ""
    agree = "" if agree is None else ("yes" if agree else "NO")
    print(f"  {label:<46}{seconds:10.4f} s {ratio}  {agree:>5}  {note}")


# ------------------------------------------------------------------------------------------------
# Group comparisons
# ------------------------------------------------------------------------------------------------

def kirv_differences(pred, label, prot):
    return [metrics.metric_diff(getattr(metrics, name), pred=pred, label=label, protected=prot, privileged=PRIV,
                                unprivileged=UNPRIV, positive_outcome_label=1, negative_outcome_label=0)[name]
            for name in BIAS]


def rates_from_cells(cells):
    """cells[group][pred + 2 * label]; groups 1 (privileged) and 2 (unprivileged)."""
    out = []
    for g in (1, 2):
        c = cells[g]
        rows, pred_pos = c.sum(), c[1] + c[3]
        tp, fn, tn, fp = c[3], c[2], c[0], c[1]
        out.append((pred_pos / rows, tp / (tp + fn), tn / (tn + fp)))
    (sp, tpp, tnp), (su, tpu, tnu) = out
    return [sp - su, tpp - tpu, tnp - tnu, tpp - tpu]


def reference_factorize(pred, label, prot):
    codes, uniques = pd.factorize(prot)
    groups = np.zeros(len(uniques) + 1, dtype=np.int64)
    groups[:-1][uniques == PRIV] = 1
    groups[:-1][uniques == UNPRIV] = 2
    g = groups[codes]
    cells = np.bincount(g * 4 + pred + 2 * label, minlength=12).reshape(3, 4)
    return rates_from_cells(cells)


def reference_equality(pred, label, prot):
    values = np.asarray(prot)
    g = (values == PRIV).astype(np.int64) + 2 * (values == UNPRIV)
    cells = np.bincount(g * 4 + pred + 2 * label, minlength=12).reshape(3, 4)
    return rates_from_cells(cells)


def fairlearn_differences(pred, label, prot):
    from fairlearn.metrics import MetricFrame, selection_rate, true_negative_rate, true_positive_rate

    frame = MetricFrame(metrics={"sr": selection_rate, "tpr": true_positive_rate, "tnr": true_negative_rate},
                        y_true=label, y_pred=pred, sensitive_features=prot)
    d = frame.by_group.loc[PRIV] - frame.by_group.loc[UNPRIV]
    return [d["sr"], d["tpr"], d["tnr"], d["tpr"]]


def aif360_datasets(pred, label, prot):
    from aif360.datasets import BinaryLabelDataset

    codes = np.where(prot == PRIV, 1, np.where(prot == UNPRIV, 2, 0))
    truth = BinaryLabelDataset(df=pd.DataFrame({"prot": codes, "label": label}), label_names=["label"],
                               protected_attribute_names=["prot"], favorable_label=1, unfavorable_label=0)
    predicted = truth.copy()
    predicted.labels = pred.reshape(-1, 1).astype(float)
    return truth, predicted


def aif360_differences(truth, predicted):
    from aif360.metrics import ClassificationMetric

    m = ClassificationMetric(truth, predicted, unprivileged_groups=[{"prot": 2}], privileged_groups=[{"prot": 1}])
    # AIF360's differences are unprivileged minus privileged.
    tnr = m.true_negative_rate(privileged=True) - m.true_negative_rate(privileged=False)
    return [-m.statistical_parity_difference(), -m.true_positive_rate_difference(), tnr,
            -m.true_positive_rate_difference()]


def installed(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def same(a, b):
    return all(abs(x - y) <= 1e-12 for x, y in zip(a, b))


def group_comparisons(n, rng, shared):
    pred = rng.integers(0, 2, n)
    label = np.where(rng.random(n) < 0.8, pred, 1 - pred)
    words = np.array(["female", "male", "other"])
    codes = rng.choice(3, n, p=[0.45, 0.45, 0.1])

    def fresh():
        # New text objects for every run, so nothing learnt about the objects of an earlier run
        # (their hashes) carries over: one object per distinct text, as a file reader makes them,
        # or one per row, as converting a NumPy text array does.
        if shared:
            return np.array([str(w) for w in words], dtype=object)[codes]
        return pd.Series(words[codes]).to_numpy(object)

    repeat = 5 if n <= 1_000_000 else 3
    kind = "one object per distinct text" if shared else "a new text object per row"
    print(f"\nbias-scan group comparisons (4 differences), {n:,} rows, protected texts: {kind}")
    print(f"  {'':<46}{'time':>12} {'vs kirv':>9}  {'agree':>5}")
    t_k, got = best(lambda prot: kirv_differences(pred, label, prot), repeat, fresh)
    row("kirv metric_diff x 4", t_k, None, None)
    t_f, v_f = best(lambda prot: reference_factorize(pred, label, prot), repeat, fresh)
    t_e, v_e = best(lambda prot: reference_equality(pred, label, prot), repeat, fresh)
    t_ref, v_ref, how = (t_f, v_f, "factorize") if t_f <= t_e else (t_e, v_e, "== per group")
    row(f"reference: codes ({how}) + one bincount", t_ref, t_k, same(got, v_ref))
    if not shared:
        return  # the peers are timed once, on the common case
    prot = fresh()
    if installed("fairlearn"):
        t, v = best(lambda: fairlearn_differences(pred, label, prot), 1)
        row("Fairlearn MetricFrame", t, t_k, same(got, v))
    else:
        print("  Fairlearn: not installed, skipped")
    if installed("aif360"):
        t_build, (truth, predicted) = best(lambda: aif360_datasets(pred, label, prot), 1)
        t_m, v = best(lambda: aif360_differences(truth, predicted), 1)
        row("AIF360 datasets + ClassificationMetric", t_build + t_m, t_k, same(got, v))
        row("AIF360 ClassificationMetric alone", t_m, t_k, same(got, v))
    else:
        print("  AIF360: not installed, skipped")


INTEGER = ["demographic_parity", "equal_opportunity", "equal_odds_tnr", "accuracy"]


def kirv_integer_differences(pred, label, prot):
    return [metrics.metric_diff(getattr(metrics, name), pred=pred, label=label, protected=prot, privileged=1,
                                unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)[name]
            for name in INTEGER]


def reference_integer(pred, label, prot):
    """One bincount over protected x outcome codes (protected values 0, 1, 2), the four differences of
    privileged (1) minus unprivileged (0) from its cells; accuracy rounded to 2 places per group, as
    the metric gives it."""
    cells = np.bincount(prot * 4 + pred + 2 * label, minlength=12).reshape(3, 4)
    rates = []
    for g in (1, 0):
        c = cells[g]
        tn, fp, fn, tp = c[0], c[1], c[2], c[3]
        rates.append(((fp + tp) / c.sum(), tp / (tp + fn), tn / (tn + fp), np.round((tp + tn) / c.sum(), 2)))
    (sp, tpp, tnp, ap), (su, tpu, tnu, au) = rates
    return [sp - su, tpp - tpu, tnp - tnu, ap - au]


def integer_comparisons(n, rng, repeat):
    pred = rng.integers(0, 2, n)
    label = np.where(rng.random(n) < 0.8, pred, 1 - pred)
    prot = rng.choice(3, n, p=[0.45, 0.45, 0.1]).astype(np.int64)
    print(f"\nbias-scan group comparisons (4 differences), {n:,} rows, int64 predictions, outcomes and "
          f"protected codes; best of {repeat}")
    print(f"  {'':<46}{'time':>12} {'vs kirv':>9}  {'agree':>5}")
    t_k, got = best(lambda: kirv_integer_differences(pred, label, prot), repeat)
    t_ref, v_ref = best(lambda: reference_integer(pred, label, prot), repeat)
    if n >= 100_000:
        row("kirv metric_diff x 4", t_k, None, None)
        row("reference: one bincount over the three arrays", t_ref, t_k, same(got, v_ref))
        print(f"  kirv is {t_ref / t_k:.2f}x the reference")
    else:
        print(f"  {'kirv metric_diff, per call':<46}{t_k / 4 * 1e6:10.1f} us")
        print(f"  {'reference: one bincount, per difference':<46}{t_ref / 4 * 1e6:10.1f} us"
              f"            {'yes' if same(got, v_ref) else 'NO':>5}")


# ------------------------------------------------------------------------------------------------
# Individual fairness
# ------------------------------------------------------------------------------------------------

def consistency(indices, pred):
    return round(1 - float(np.mean(np.abs(pred - pred[indices[:, :5]].mean(axis=1)))), 2)


def _search(conn, data, pred, algorithm, jobs):
    t = time.perf_counter()
    scaled = StandardScaler().fit(data).transform(data)
    nn = NearestNeighbors(n_neighbors=10, algorithm=algorithm, n_jobs=jobs).fit(scaled)
    value = consistency(nn.kneighbors(scaled)[1], pred)
    conn.send((time.perf_counter() - t, value))


def reference_fairness(data, pred, algorithm, jobs, limit):
    """scikit-learn in a child process, so that a search past the time limit can be abandoned."""
    ctx = multiprocessing.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=_search, args=(child, data, pred, algorithm, jobs))
    proc.start()
    if parent.poll(limit):
        result = parent.recv()
        proc.join()
        return result
    proc.kill()
    proc.join()
    return None, None


def fairness_case(name, data, pred, limit):
    print(f"\nindividual fairness, {len(data):,} rows, {name}")
    t = time.perf_counter()
    got = metrics.individual_fairness(data=data, pred=pred)["individual_fairness"]
    t_k = time.perf_counter() - t
    row("kirv (first call on these rows)", t_k, None, None, f"-> {got}")
    results = {}
    for algorithm, jobs, label in (("ball_tree", None, "ball_tree, 1 thread (as specified)"),
                                   ("kd_tree", -1, "kd_tree, n_jobs=-1"), ("brute", -1, "brute, n_jobs=-1")):
        seconds, value = reference_fairness(data, pred, algorithm, jobs, limit)
        if seconds is None:
            print(f"  scikit-learn {label:<33} did not finish within {limit:.0f} s")
            continue
        results[algorithm] = seconds
        row(f"scikit-learn {label}", seconds, t_k, value == got, f"-> {value}")
    fast = [a for a in ("kd_tree", "brute") if a in results]
    if fast:
        strongest = min(fast, key=results.get)
        print(f"  strongest reference: {strongest} with n_jobs=-1, kirv {results[strongest] / t_k:.2f}x faster")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--fairness-rows", type=int, default=100_000)
    parser.add_argument("--limit", type=float, default=120.0, help="seconds before a reference search is abandoned")
    parser.add_argument("--skip-groups", action="store_true")
    parser.add_argument("--skip-integers", action="store_true")
    parser.add_argument("--skip-fairness", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    if not args.skip_integers:
        integer_comparisons(1_000, rng, 2000)
        for n in (int(v) for v in args.rows.split(",")):
            integer_comparisons(n, rng, 20 if n <= 1_000_000 else 5)
    if not args.skip_groups:
        for n in (int(v) for v in args.rows.split(",")):
            group_comparisons(n, rng, shared=True)
            group_comparisons(n, rng, shared=False)
    if not args.skip_fairness:
        rows = args.fairness_rows
        for cols in (5, 30, 60):
            data = rng.normal(size=(rows, cols)) * rng.uniform(0.5, 20, cols)
            score = data[:, 0] / data[:, 0].std() + data[:, 1] / data[:, 1].std()
            pred = (score + rng.normal(size=rows) > 0).astype(int)
            fairness_case(f"{cols} Gaussian features", data, pred, args.limit)
        # One-hot-like data: 8 distinct rows. Predictions are a function of the row (as a model's
        # are), so the score does not depend on which of the equal rows come first.
        base = rng.integers(0, 2, size=(8, 12)).astype(float)
        data = base[rng.integers(0, 8, rows)]
        pred = (data[:, 0] + data[:, 5] + data[:, 7] >= 2).astype(int)
        fairness_case("8 distinct rows of 12 binary features", data, pred, args.limit)


if __name__ == "__main__":
    main()
