"""The reference recipes that the native kernels reproduce, written out in the interpreter; the
benchmarks time them and the tests compare against them."""
import hashlib
import time
from collections import Counter

import numpy as np
import pandas as pd

MASK = (1 << 128) - 1


def hash_recipe_row(row):
    return int(hashlib.md5("|".join(str(v) for v in row.to_list()).encode("utf-8")).hexdigest(), 16)


def hash_recipe(df):
    """Table checksum: row-wise `apply`, `str` of each value joined by "|", MD5, 128-bit sum."""
    if len(df) == 0:
        return 0
    return int(df.apply(hash_recipe_row, axis=1).sum()) & MASK


def hash_vectorised(df, chunk=1_000_000):
    """Table checksum the fastest way an interpreter user writes it: each column's texts built at
    once (`astype(str)` in the rows' common type), joined into row texts column by column, one MD5
    per row; chunks of rows keep the texts' memory bounded."""
    if len(df) == 0:
        return 0
    try:
        common = np.result_type(*df.dtypes)
        if common.kind in "iufb":
            df = df.astype(common)
    except TypeError:
        pass
    total = 0
    for start in range(0, len(df), chunk):
        part = df.iloc[start:start + chunk]
        texts = part.astype(str)
        for j, dtype in enumerate(part.dtypes):
            if dtype.kind == "M":  # a column's texts pad every time to its finest precision; a row's do not
                texts.isetitem(j, part.iloc[:, j].map(str))
        rows = texts.iloc[:, 0]
        for j in range(1, texts.shape[1]):
            rows = rows + "|" + texts.iloc[:, j]
        total += sum(int(hashlib.md5(r.encode("utf-8")).hexdigest(), 16) for r in rows)
    return total & MASK


def conditional_recipe(base, comparison, number_of_bins=10):
    """Conditional target probabilities per row, each dataset classed on its own occupied classes."""

    def classes(values, all_values, is_categorical=True):
        if is_categorical:
            counter = Counter(values)
            for v in set(all_values):
                if v not in counter:
                    counter[v] = 0
            return counter, list(values)
        edges = np.quantile(all_values, [k / number_of_bins for k in range(number_of_bins)])
        found = np.digitize(values, edges)
        return Counter(found), list(found)

    def matrix(tc, fc, tv, fv):
        tk, fk = sorted(tc), sorted(fc)
        prob = np.array([fc[c] / len(fv) for c in fk], dtype=np.float64)
        m = np.zeros((len(tk), len(fk)), dtype=np.float64)
        for i, x in enumerate(tv):
            m[tk.index(x)][fk.index(fv[i])] += 1
        m = m / len(tv)
        for r in range(len(tk)):
            for c in range(len(fk)):
                m[r][c] = m[r][c] / prob[c]
        return m

    bt, ct = list(base.target), list(comparison.target)
    tb = classes(bt, bt + ct, base.is_target_categorical())
    tc = classes(ct, bt + ct, comparison.is_target_categorical())
    out = {}
    for name in base.feature_names:
        bv, cv = list(base.feature(name)), list(comparison.feature(name))
        cat = name in base.categorical_features
        fb, fc = classes(bv, bv + cv, cat), classes(cv, bv + cv, cat)
        out[name] = (matrix(tb[0], fb[0], tb[1], fb[1]), matrix(tc[0], fc[0], tc[1], fc[1]))
    return out


def conditional_numpy(base, comparison, number_of_bins=10):
    """The same matrices the way a NumPy user writes them: classes of the pooled values by
    `pd.factorize(sort=True)` (quantile bins by `np.quantile` and `np.digitize` first), one
    `np.bincount` over target x feature codes per dataset."""

    def classes(b, c, categorical):
        pool = np.concatenate([np.asarray(b), np.asarray(c)])
        if not categorical:
            pool = np.digitize(pool, np.quantile(pool, np.arange(number_of_bins) / number_of_bins))
        codes, uniques = pd.factorize(pool, sort=True)
        return codes, len(uniques)

    def matrix(t, n_t, f, n_f):
        n = len(t)
        counts = np.bincount(t * n_f + f, minlength=n_t * n_f).reshape(n_t, n_f)
        return (counts / n) / (counts.sum(axis=0) / n)

    nb = len(base.target)
    t, n_t = classes(base.target, comparison.target, base.is_target_categorical())
    out = {}
    for name in base.feature_names:
        f, n_f = classes(base.feature(name), comparison.feature(name), name in base.categorical_features)
        out[name] = (matrix(t[:nb], n_t, f[:nb], n_f), matrix(t[nb:], n_t, f[nb:], n_f))
    return out


def best(fn, repeat=7):
    """The shortest of `repeat` timed calls of `fn`, and what the last call gave."""
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def report(label, ours, reference, reference_name, agree, width=46):
    """One line of a benchmark: both times, the ratio and whether the results agree."""
    print(f"{label:<{width}} kirv {ours * 1e3:9.2f} ms   {reference_name} {reference * 1e3:9.2f} ms   "
          f"ratio {reference / ours:6.2f}x   agree: {agree}")


def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return value, time.perf_counter() - start


def compare(name_native, t_native, name_reference, t_reference):
    width = max(len(name_native), len(name_reference))
    print(f"{name_native:<{width}} : {t_native:9.3f} s")
    print(f"{name_reference:<{width}} : {t_reference:9.3f} s")
    print(f"{'ratio':<{width}} : {t_reference / t_native:9.1f}x")
