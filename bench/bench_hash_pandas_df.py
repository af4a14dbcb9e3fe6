"""Table checksum: the native `hash_pandas_df` against the interpreter recipe it reproduces
(row-wise `apply`, `str` of each value joined by "|", MD5, 128-bit sum), side by side on one frame.

    PYTHONPATH=build/dev/stage python bench/bench_hash_pandas_df.py [rows] [columns]
"""
import sys

import numpy as np
import pandas as pd

from kirv.datasets.utils import hash_pandas_df
from recipes import compare, hash_recipe, timed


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


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    columns = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    df = mixed_frame(rows, columns)
    print(f"frame: {rows} rows x {columns} columns, dtypes {sorted(set(map(str, df.dtypes)))}")
    native, t_native = timed(hash_pandas_df, df)
    reference, t_reference = timed(hash_recipe, df)
    compare("native hash_pandas_df", t_native, "interpreter recipe", t_reference)
    print(f"identical : {native == reference}")
    if native != reference:
        sys.exit(1)


if __name__ == "__main__":
    main()
