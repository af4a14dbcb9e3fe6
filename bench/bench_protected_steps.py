"""The protected-group statistics, leakage and profiler steps against NumPy, pandas and SciPy.

Measures, side by side in one run, over 500k training rows (8 continuous features, 2 categorical
ones, a two-valued protected attribute and target) cut into 40 segments by boolean masks:
  * `ProtectedStatsStep` (the whole step: cells, verdicts, proxies, per-group correlations, tables,
    summary) vs the fastest plain recipe for its figures: the four cells of every segment with one
    `numpy.bincount` of segment x group x outcome codes, then per segment the rows selected once by
    mask and, per feature, SciPy's `pointbiserialr` or Cramér's V (`contingency.association` of
    `contingency.crosstab`, no correction) for the proxy and for each group's correlation;
  * `TargetLeakageStep` vs one `numpy.corrcoef` of each segment's rows (all features and the target
    at once, `rowvar=False`);
  * `TargetCustomMetricLeakageStep` (the measure by the kinds of the columns) vs per segment, the rows
    selected once by mask, SciPy's `pointbiserialr` of the target and each continuous feature and
    Cramér's V of each categorical feature and the target;
  * `ProfilerStep` vs the same tables made with pandas: `DataFrame.groupby(labels).mean()` and the
    column means, the index arithmetic in NumPy, then the long table ranked within segments, merged
    with the bias differences, sorted, filtered, cut to five rows per segment and written as JSON.

    PYTHONPATH=build/dev/stage python bench/bench_protected_steps.py
"""
import os
import warnings

os.environ.setdefault("KIRV_DSN", "sqlite:////tmp/kirv-bench-protected.db")

import numpy as np
import pandas as pd
from scipy import stats
from scipy.stats import contingency

from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.pipeline import Pipeline
from kirv.pipelines.pipeline_steps import TargetCustomMetricLeakageStep
from kirv.pipelines.steps import ProfilerStep, ProtectedStatsStep, TargetLeakageStep

from recipes import best as best_of, report as report_line

N, SEGMENTS = 500_000, 40
CONT = [f"x{i}" for i in range(8)]
CAT = ["k0", "k1"]


def best(fn):
    return best_of(fn, repeat=3)


def report(label, ours, reference, reference_name, agree):
    report_line(label, ours, reference, f"{reference_name:<30}", agree, width=20)


def data():
    rng = np.random.default_rng(0)
    s = rng.integers(0, 2, N)
    x = pd.DataFrame({c: rng.normal(size=N) + 0.2 * i * s for i, c in enumerate(CONT)})
    for c in CAT:
        x[c] = rng.integers(0, 5, N)
    y = (x["x0"] + 0.5 * s + rng.normal(size=N) > 0.3).astype(int).to_numpy()
    labels = rng.integers(0, SEGMENTS, N)
    d = BiasPandasDataset(x_train=x, y_train=pd.Series(y), protected_train=pd.Series(s),
                          col={"features_col": CONT + CAT, "cat_col": CAT, "cont_col": CONT}, protected_name="s")
    masks = {k: labels == k for k in range(SEGMENTS)}
    return x, y, s, labels, d, masks


def pipeline(step, d, masks):
    p = Pipeline(name="bench", steps=[step])
    for name, value in dict(dataset=d, segment_masks=masks, segment_business_rules={k: f"s{k}" for k in masks},
                            bias_params=BiasParams("s", 1, 0, 1, 0),
                            segment_bias_metrics={k: 0.1 for k in masks}).items():
        setattr(p.store, name, value)
    return p


def cramer(a, b):
    return contingency.association(contingency.crosstab(a, b).count, method="cramer", correction=False)


def stats_recipe(x, y, s, labels):
    cells = np.bincount(labels * 4 + s * 2 + y, minlength=SEGMENTS * 4).reshape(SEGMENTS, 4)
    values = x.to_numpy(dtype=float)
    proxies, correlations = {}, {}
    for k in range(SEGMENTS):
        m = labels == k
        xs, ys, ss = values[m], y[m], s[m]
        groups = [ss == 1, ss == 0]
        for i, name in enumerate(CONT + CAT):
            if name in CAT:
                proxies[k, name] = cramer(xs[:, i], ss)
                correlations[k, name] = [cramer(xs[g, i], ys[g]) for g in groups]
            else:
                proxies[k, name] = stats.pointbiserialr(ss, xs[:, i]).statistic
                correlations[k, name] = [stats.pointbiserialr(ys[g], xs[g, i]).statistic for g in groups]
    return cells, proxies, correlations


def leakage_recipe(x, y, labels):
    values = x.to_numpy(dtype=float)
    out = {}
    for k in range(SEGMENTS):
        m = labels == k
        r = np.corrcoef(np.column_stack([values[m], y[m]]), rowvar=False)[-1, :-1]
        out.update({(k, name): r[i] for i, name in enumerate(x.columns)})
    return out


def custom_leakage_recipe(x, y, labels):
    values = x.to_numpy(dtype=float)
    out = {}
    for k in range(SEGMENTS):
        m = labels == k
        xs, ys = values[m], y[m]
        for i, name in enumerate(x.columns):
            out[k, name] = cramer(xs[:, i], ys) if name in CAT else stats.pointbiserialr(ys, xs[:, i]).statistic
    return out


def profiler_recipe(x, labels, bias):
    whole = x.mean()
    by = x.groupby(labels).mean()
    index = np.trunc(100 * (1 + (by - whole) / whole.abs())).astype("int64")
    segments = np.repeat(by.index.to_numpy(), len(x.columns))
    table = pd.DataFrame({"segment": segments, "feature_name": np.tile(x.columns.to_numpy(), len(by)),
                          "feature_all_statistic": np.tile(whole.to_numpy(), len(by)),
                          "feature_segment_statistic": by.to_numpy().ravel(),
                          "feature_segment_index": index.to_numpy().ravel()})
    table["feature_index_ranking"] = (table["feature_segment_index"] - 100).abs()
    table["comparison_with_average"] = np.select(
        [table["feature_segment_index"] > 120, table["feature_segment_index"] < 80],
        ["above_average", "below_average"], "within_avg_interval")
    table["group_volume"] = np.repeat(np.bincount(labels), len(x.columns))
    table["rank_index"] = table.groupby("segment")["feature_index_ranking"].rank(ascending=False)
    table = table.merge(bias, how="outer", on="segment")
    table["limited_features_issue"] = np.where(table["equal_opp_diff"] > 0.2, "limited_features_issue", "no_issue")
    clean = table.sort_values(["segment", "rank_index"], ascending=False)
    top5 = clean.sort_values(["segment", "rank_index"]).groupby("segment").head(5)
    return clean, clean.to_json(orient="split"), top5.to_json(orient="records")


def main():
    x, y, s, labels, d, masks = data()
    warnings.simplefilter("ignore")

    t_ours, _ = best(lambda: pipeline(ProtectedStatsStep(group_threshold=1), d, masks).run())
    p = pipeline(ProtectedStatsStep(group_threshold=1), d, masks)
    p.run()
    t_ref, (cells, proxies, correlations) = best(lambda: stats_recipe(x, y, s, labels))
    sampling = p.store.sampling_dataframe_clean.set_index("segment")
    proxy = p.store.proxy_dataframe_clean.set_index(["segment", "feature_name"])["correlation"]
    corr = p.store.corr_dataframe_clean.set_index(["segment", "feature_name"])
    agree = (np.array_equal(sampling[["vol_unpriv_neg", "vol_unpriv_pos", "vol_priv_neg", "vol_priv_pos"]]
                            .sort_index().to_numpy(), cells)
             and all(np.isclose(proxy[key], v, atol=1e-9) for key, v in proxies.items())
             and all(np.allclose(corr.loc[key, ["corr_privileged", "corr_unprivileged"]].to_numpy(float), v, atol=1e-9)
                     for key, v in correlations.items()))
    report("ProtectedStatsStep", t_ours, t_ref, "bincount + SciPy per segment", agree)

    t_ours, _ = best(lambda: pipeline(TargetLeakageStep(group_threshold=1), d, masks).run())
    p = pipeline(TargetLeakageStep(group_threshold=1), d, masks)
    p.run()
    t_ref, ref = best(lambda: leakage_recipe(x, y, labels))
    agree = all(np.isclose(value, ref[label, name], atol=1e-9) for label, name, value, *_ in p.store.target_leakage_data)
    report("TargetLeakageStep", t_ours, t_ref, "numpy.corrcoef per segment", agree)

    t_ours, _ = best(lambda: pipeline(TargetCustomMetricLeakageStep(group_threshold=1), d, masks).run())
    p = pipeline(TargetCustomMetricLeakageStep(group_threshold=1), d, masks)
    p.run()
    t_ref, ref = best(lambda: custom_leakage_recipe(x, y, labels))
    agree = all(np.isclose(row.issue_measure_value, ref[row.segment_label, row.feature_name], atol=1e-9)
                for row in p.store.target_leakage_data)
    report("CustomMetricLeakage", t_ours, t_ref, "SciPy per segment and feature", agree)

    t_ours, _ = best(lambda: pipeline(ProfilerStep(group_threshold=1), d, masks).run())
    p = pipeline(ProfilerStep(group_threshold=1), d, masks)
    p.run()
    bias = pd.DataFrame({"equal_opp_diff": 0.1, "segment": range(SEGMENTS)})
    t_ref, (clean, _, _) = best(lambda: profiler_recipe(x, labels, bias))
    ours = p.store.profiler_dataframe_clean
    agree = (list(ours["feature_name"]) == list(clean["feature_name"])
             and np.allclose(ours["feature_segment_statistic"], clean["feature_segment_statistic"], rtol=1e-12)
             and np.array_equal(ours["feature_segment_index"], clean["feature_segment_index"])
             and np.array_equal(ours["rank_index"], clean["rank_index"]))
    report("ProfilerStep", t_ours, t_ref, "groupby mean + pandas tables", agree)


if __name__ == "__main__":
    main()
