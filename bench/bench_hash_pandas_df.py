"""Table checksum: the native `hash_pandas_df` against the fastest interpreter way to the same number
(each column's texts built vectorised, joined per row, one MD5 per row), side by side on one frame
of mixed column types, at 1M and 10M rows; the row-wise recipe the checksum is defined by (`apply`
with `str` of each value) is timed too at the smaller size.

    PYTHONPATH=build/dev/stage python bench/bench_hash_pandas_df.py [columns] [rows ...]
"""
import os
import sys
import tempfile

# The benchmark never opens the user's own database.
os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kirv.datasets.utils import hash_pandas_df  # noqa: E402
from recipes import hash_recipe, hash_vectorised, timed  # noqa: E402


def mixed_frame(rows, columns, seed=7):
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta", "gamma|delta", "épsilon", "", "z" * 20], dtype=object)
    makers = [
        lambda: rng.integers(-10**12, 10**12, rows),
        lambda: rng.normal(0, 1e3, rows),
        lambda: words[rng.integers(0, len(words), rows)],
        lambda: np.where(rng.random(rows) < 0.05, np.nan, rng.random(rows) * 10.0 ** rng.integers(-8, 20, rows)),
        lambda: rng.random(rows) < 0.5,
        lambda: pd.Timestamp("2001-01-01") + pd.to_timedelta(rng.integers(0, 10**17, rows), unit="ns"),
    ]
    return pd.DataFrame({f"c{j}": makers[j % len(makers)]() for j in range(columns)})


def run(rows, columns):
    df = mixed_frame(rows, columns)
    print(f"frame: {rows:,} rows x {columns} columns, dtypes {sorted(set(map(str, df.dtypes)))}")
    native, t_native = timed(hash_pandas_df, df)
    vectorised, t_vectorised = timed(hash_vectorised, df)
    print(f"native hash_pandas_df          : {t_native:9.3f} s")
    print(f"vectorised texts + MD5 per row : {t_vectorised:9.3f} s   ratio {t_vectorised / t_native:6.1f}x   "
          f"identical: {native == vectorised}")
    same = native == vectorised
    if rows <= 1_000_000:
        recipe, t_recipe = timed(hash_recipe, df)
        print(f"row-wise apply recipe          : {t_recipe:9.3f} s   ratio {t_recipe / t_native:6.1f}x   "
              f"identical: {native == recipe}")
        same = same and native == recipe
    print()
    return same


def main():
    columns = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    sizes = [int(a) for a in sys.argv[2:]] or [1_000_000, 10_000_000]
    if not all([run(rows, columns) for rows in sizes]):
        sys.exit(1)


if __name__ == "__main__":
    main()
