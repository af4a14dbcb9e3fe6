"""Condition evaluation: the native evaluators against the strongest ways a NumPy or pandas user
gets the same masks, side by side on one frame, at 1M and 10M rows.

    PYTHONPATH=build/dev/stage python bench/bench_query_eval.py [rows ...]

References: the NumPy masks written out by hand for each condition (the columns' arrays compared
and combined with `&` and `~`; categorical columns through their codes), and `DataFrame.eval`
with the numexpr engine when numexpr is installed (the library's default then; run this script in
an environment that has it, such as a venv with numexpr added) or the Python engine otherwise.
For each three-clause condition it prints the best time of each, of `query_eval` and of a
dataset's `get_eval` (its mask cache emptied before every run), the ratio of the fastest reference
to each native evaluator, and checks that all of them select the same rows.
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

try:
    import numexpr  # noqa: F401
    NUMEXPR = True
except ImportError:
    NUMEXPR = False


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=REPEAT))


def selected(mask):
    s = pd.Series(mask)
    return s.fillna(False).to_numpy(dtype=bool) if s.dtype == "boolean" else s.to_numpy(dtype=bool)


def make_frame(n):
    rng = np.random.default_rng(7)
    cities = np.array(["New York", "it's", "a and b", "Iceland", "Paris", "Zürich"], dtype=object)
    return pd.DataFrame({
        "age": rng.integers(18, 90, n),
        "income": np.where(rng.random(n) < 0.05, np.nan, rng.normal(50_000, 15_000, n)),
        "score": rng.random(n).astype(np.float32),
        "city": cities[rng.integers(0, len(cities), n)],
        "segment": pd.Categorical(rng.choice(["a", "b", "c", "d"], n)),
        "flag": rng.random(n) < 0.3,
    })


def code_of(frame, column, value):
    return frame[column].cat.categories.get_loc(value)


# Each condition with its NumPy masks written out (the arrays are taken from the frame inside the
# timed call, as a caller holding only the frame would).
CONDITIONS = [
    ("`age` >= 30 and `income` < 60000.5 and `score` > 0.25",
     lambda f: (f["age"].to_numpy() >= 30) & (f["income"].to_numpy() < 60000.5) & (f["score"].to_numpy() > 0.25)),
    ("`age` < 65 and not `income` > 1e+05 and `flag` == 1",
     lambda f: (f["age"].to_numpy() < 65) & ~(f["income"].to_numpy() > 1e5) & (f["flag"].to_numpy() == 1)),
    ("`city` == 'New York' and `age` > 40 and `income` >= 35000",
     lambda f: (f["city"].to_numpy() == "New York") & (f["age"].to_numpy() > 40) & (f["income"].to_numpy() >= 35000)),
    ("not `city` == 'it\\'s' and `segment` != 'b' and `score` <= 0.75",
     lambda f: ~(f["city"].to_numpy() == "it's") & (f["segment"].cat.codes.to_numpy() != code_of(f, "segment", "b"))
     & (f["score"].to_numpy() <= 0.75)),
    ("`segment` == 'c' and `city` != 'a and b' and `age` != 50",
     lambda f: (f["segment"].cat.codes.to_numpy() == code_of(f, "segment", "c")) & (f["city"].to_numpy() != "a and b")
     & (f["age"].to_numpy() != 50)),
]


def run(n):
    frame = make_frame(n)
    ds = FrameDataset(x_train=frame, feature_names=list(frame.columns), continuous_features=list(frame.columns))
    engine = "numexpr" if NUMEXPR else "python"
    print(f"rows: {n:,}; best of {REPEAT} runs; DataFrame.eval engine: {engine}")
    print(f"{'condition':44} {'numpy ms':>9} {'eval ms':>8} {'query ms':>9} {'ratio':>6} {'get ms':>8} {'ratio':>6}")
    ratios_q, ratios_g = [], []
    for cond, written_out in CONDITIONS:
        reference = selected(frame.eval(cond, engine=engine))

        def run_get():
            ds._eval_cache[DatasetSegment.TRAINING] = Cache()
            return ds.get_eval(DatasetSegment.TRAINING, cond)

        same = (np.array_equal(written_out(frame), reference) and np.array_equal(selected(query_eval(frame, cond)), reference)
                and np.array_equal(selected(run_get()), reference))
        if not same:
            print(f"masks differ: {cond}")
            sys.exit(1)
        t_numpy = best(lambda: written_out(frame))
        t_eval = best(lambda: frame.eval(cond, engine=engine))
        t_query = best(lambda: query_eval(frame, cond))
        t_get = best(run_get)
        t_ref = min(t_numpy, t_eval)
        ratios_q.append(t_ref / t_query)
        ratios_g.append(t_ref / t_get)
        print(f"{cond[:44]:44} {t_numpy * 1e3:9.2f} {t_eval * 1e3:8.2f} {t_query * 1e3:9.2f} {t_ref / t_query:5.1f}x "
              f"{t_get * 1e3:8.2f} {t_ref / t_get:5.1f}x")
    print(f"smallest ratio against the fastest reference: query_eval {min(ratios_q):.1f}x, get_eval {min(ratios_g):.1f}x; "
          "all masks identical\n")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]
    for n in sizes:
        run(n)


if __name__ == "__main__":
    main()
