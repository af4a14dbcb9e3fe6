"""Frames for the exploratory tree: one column of each kind with many distinct values, beside a column
of few categories, and a yes/no or a numeric target. Shared by the growth benchmark
(`bench_eda_tree.py`) and the test that the trees and summaries stay as they were
(`tests/test_eda_tree_growth.py`, whose reference file `eda_reference.py` writes)."""

import numpy as np
import pandas as pd

KINDS = ["numbers", "nullable ints", "floats with NaN", "texts", "categories", "dates", "zoned dates", "durations",
         "flags"]
# The kinds whose values are numbers or instants, which a tree can also cut at thresholds.
ORDERED = ["numbers", "nullable ints", "floats with NaN", "dates", "zoned dates", "durations"]
# How many rows share a value: every value apart, each value twice, or a few values.
SPREADS = {"distinct": 1, "pairs": 2, "few": None}


def codes(n, spread, seed=0):
    """Integer codes of n rows in a shuffled order: all distinct, two rows a code, or five codes."""
    rng = np.random.default_rng(seed)
    perm = rng.permutation(n)
    per = SPREADS[spread]
    return perm % 5 if per is None else perm // per


def column(kind, v):
    """The column of `kind` made from codes `v`: distinct codes give distinct values. Numbers, texts
    and dates have some values missing; the zoned dates run across the spring and autumn clock changes
    of their zone, so their values carry two offsets."""
    v = np.asarray(v)
    gap = (v % 11) == 3
    if kind == "numbers":
        return pd.Series(v * 1.5 + 0.25)
    if kind == "nullable ints":
        return pd.Series(pd.array(np.where(gap, None, v * 3 - 7), dtype="Int64"))
    if kind == "floats with NaN":
        return pd.Series(np.where(gap, np.nan, v / 4.0))
    if kind == "texts":
        return pd.Series([None if g else f"t{x:06d}" for x, g in zip(v, gap)], dtype=object)
    if kind == "categories":
        return pd.Series(pd.Categorical([f"c{x:06d}" for x in v]))
    if kind == "dates":
        return pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(v, unit="D")).where(~gap)
    if kind == "zoned dates":
        start = pd.Timestamp("2021-03-27 20:00", tz="Europe/Paris")
        return pd.Series(start + pd.to_timedelta(v * 7, unit="h"))
    if kind == "durations":
        return pd.Series(pd.to_timedelta(v * 90, unit="s"))
    if kind == "flags":
        return pd.Series(v % 2 == 0)
    raise ValueError(kind)


def frame(kind, n, spread="distinct", seed=0):
    """The column `c` of `kind` beside `few` (three categories), and two targets that lean on `few`:
    a yes/no one and a numeric one."""
    rng = np.random.default_rng(seed + 1)
    few = pd.Series(rng.choice(["north", "south", "east"], n), dtype=object)
    x = pd.DataFrame({"c": column(kind, codes(n, spread, seed)), "few": few})
    north = (few == "north").to_numpy()
    yes_no = np.where(rng.random(n) < 0.25 + 0.2 * north, "yes", "no")
    numeric = (rng.normal(size=n) + 0.8 * north).round(2)
    return x, yes_no, numeric
