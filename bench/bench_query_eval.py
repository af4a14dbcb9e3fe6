"""Condition evaluation on 1M rows: the native evaluators against DataFrame.eval, side by side.

    PYTHONPATH=build/dev/stage python bench/bench_query_eval.py [rows]

For each three-clause condition it prints the best time of DataFrame.eval, of `query_eval` and of a
dataset's `get_eval` (its mask cache emptied before every run), the ratios, and checks that all three
select the same rows.
"""
import os
import sys
import tempfile
import timeit

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from _pandas_datasets import FrameDataset  # noqa: E402
from kirv.datasets import DatasetSegment  # noqa: E402
from kirv.datasets.pandas.base_pandas_dataset import query_eval  # noqa: E402
from kirv.datasets.utils import Cache  # noqa: E402

REPEAT = 15


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=REPEAT))


def selected(mask):
    s = pd.Series(mask)
    return s.fillna(False).to_numpy(dtype=bool) if s.dtype == "boolean" else s.to_numpy(dtype=bool)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(7)
    cities = np.array(["New York", "it's", "a and b", "Iceland", "Paris", "Zürich"], dtype=object)
    frame = pd.DataFrame({
        "age": rng.integers(18, 90, n),
        "income": np.where(rng.random(n) < 0.05, np.nan, rng.normal(50_000, 15_000, n)),
        "score": rng.random(n).astype(np.float32),
        "city": cities[rng.integers(0, len(cities), n)],
        "segment": pd.Categorical(rng.choice(["a", "b", "c", "d"], n)),
        "flag": rng.random(n) < 0.3,
    })
    ds = FrameDataset(x_train=frame, feature_names=list(frame.columns), continuous_features=list(frame.columns))
    conditions = [
        "`age` >= 30 and `income` < 60000.5 and `score` > 0.25",
        "`age` < 65 and not `income` > 1e+05 and `flag` == 1",
        "`city` == 'New York' and `age` > 40 and `income` >= 35000",
        "not `city` == 'it\\'s' and `segment` != 'b' and `score` <= 0.75",
        "`segment` == 'c' and `city` != 'a and b' and `age` != 50",
    ]
    print(f"rows: {n:,}; best of {REPEAT} runs")
    print(f"{'condition':58} {'eval ms':>9} {'query ms':>9} {'ratio':>7} {'get ms':>8} {'ratio':>7}")
    ratios_q, ratios_g = [], []
    for cond in conditions:
        reference = selected(frame.eval(cond))

        def run_get():
            ds._eval_cache[DatasetSegment.TRAINING] = Cache()
            return ds.get_eval(DatasetSegment.TRAINING, cond)

        assert np.array_equal(selected(query_eval(frame, cond)), reference), cond
        assert np.array_equal(selected(run_get()), reference), cond
        t_eval = best(lambda: frame.eval(cond))
        t_query = best(lambda: query_eval(frame, cond))
        t_get = best(run_get)
        ratios_q.append(t_eval / t_query)
        ratios_g.append(t_eval / t_get)
        print(f"{cond[:58]:58} {t_eval * 1e3:9.2f} {t_query * 1e3:9.2f} {t_eval / t_query:6.1f}x "
              f"{t_get * 1e3:8.2f} {t_eval / t_get:6.1f}x")
    print(f"smallest ratio: query_eval {min(ratios_q):.1f}x, get_eval {min(ratios_g):.1f}x "
          f"(DataFrame.eval time / native time); all masks identical")


if __name__ == "__main__":
    main()
