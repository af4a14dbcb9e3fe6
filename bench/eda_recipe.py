"""The exploratory segment tree and the Hellinger test written out step by step with pandas, NumPy and
SciPy, one metric call per candidate side: the reference that the exploratory benchmark times and the
tests compare with. It keeps the two mends without which the recipe does not always end: a candidate
split that leaves one side without rows is no split, and a side holding every row of its parent is
never expanded again."""

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

SQRT2 = np.sqrt(2)


def _distance(p_counts, n1, q_counts, n2):
    return float(np.sqrt(((np.sqrt(p_counts / n1) - np.sqrt(q_counts / n2)) ** 2).sum()) / SQRT2)


def hellinger(dist1, dist2):
    """sqrt(sum (sqrt(p) - sqrt(q))^2) / sqrt(2) over the values of both samples."""
    a, b = np.asarray(dist1, dtype=object).ravel(), np.asarray(dist2, dtype=object).ravel()
    codes, uniques = pd.factorize(np.concatenate([a, b]), use_na_sentinel=False)
    k = len(uniques)
    return _distance(np.bincount(codes[:len(a)], minlength=k), len(a), np.bincount(codes[len(a):], minlength=k), len(b))


def subset_null(parent, other, statistic, rng, num_samples=1000):
    """Distances from the longer sample of random subsets of it, as long as the shorter one: a mask
    shuffled over the pool for each; the Hellinger distance counted with `bincount` of the pool's codes."""
    parent, other = np.asarray(parent, dtype=object), np.asarray(other, dtype=object)
    pool, k = (parent, len(other)) if len(parent) >= len(other) else (other, len(parent))
    mask = np.zeros(len(pool), dtype=bool)
    mask[:k] = True
    out = np.zeros(num_samples)
    if statistic is hellinger:
        codes, uniques = pd.factorize(pool, use_na_sentinel=False)
        whole = np.bincount(codes, minlength=len(uniques))
        for i in range(num_samples):
            rng.shuffle(mask)
            out[i] = _distance(whole, len(pool), np.bincount(codes[mask], minlength=len(uniques)), k)
        return out
    for i in range(num_samples):
        rng.shuffle(mask)
        out[i] = statistic(pool, pool[mask])
    return out


def hellinger_test(rng):
    """The two-sample Hellinger test drawing its subsets from `rng`."""

    def test(dist1, dist2):
        d = hellinger(dist1, dist2)
        null = subset_null(dist1, dist2, hellinger, rng)
        return d, float(np.count_nonzero(null >= d) / len(null))

    return test


def column_text(label):
    """A column in a rule: its label's text between back quotes."""
    return "`" + str(label) + "`"


_ESCAPES = {"\\": "\\\\", '"': "\\x22", "`": "\\x60", "\n": "\\n", "\r": "\\r", "\t": "\\t",
            "\x85": "\\x85", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def value_text(value):
    """A value in a rule: a flag as 1 or 0, a number bare, anything else by its text between double
    quotes, with quotes, back quotes, backslashes and control characters escaped."""
    if isinstance(value, (bool, np.bool_)):
        return "1" if value else "0"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    out = []
    for ch in str(value):
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def walk(tree):
    """Every node of a tree (kirv's or the recipe's), a node before its children."""
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(reversed(node.children))
    return out


class RecipeTree:
    """One node; the constructor scores it and grows its subtree, depth first."""

    def __init__(self, x, y, mask=None, depth=0, min_samples=2, max_depth=-1, build=True, segment_name="",
                 conditions=(), categorical=(), continuous=(), distance_metric=ks_2samp, threshold=0.05,
                 counter=None):
        self.x, self.y = x, np.asarray(y)
        self.mask = np.ones(len(x), dtype=bool) if mask is None else mask
        self.depth, self.min_samples, self.max_depth = depth, min_samples, max_depth
        self.segment_name, self.conditions = segment_name, conditions
        self.categorical, self.continuous = list(categorical), list(continuous)
        self.metric, self.threshold, self.counter = distance_metric, threshold, counter
        self.cat_sets = {c: set(pd.unique(x[c])) for c in self.categorical}
        self.children, self.split_column, self.split_item = [], None, None
        self.number_of_samples = int(self.mask.sum())
        self.x_mask, self.y_mask = x[self.mask], self.y[self.mask]
        self.score, self.significance = self.measure(self.y_mask, pair=True)
        if build:
            self.build()

    def measure(self, values, pair=False):
        if len(values) == 0:
            return (0.0, 1.0) if pair else 0.0
        if self.counter is not None:
            self.counter[0] += 1
        r = self.metric(self.y, values)
        return (r[0], r[1]) if pair else r[0]

    def sides_score(self, left, right):
        if left.sum() < 2 or right.sum() < 2:
            return 0.0
        best = 0.0
        for side in (left, right):
            d = self.measure(self.y_mask[side])
            if not best > d:
                best = d
        return best

    def candidates(self):
        for p, label in enumerate(self.x.columns):
            col = self.x_mask[label]
            distinct = col.unique()
            if label in self.categorical:
                if len(distinct) < 2:
                    continue
                for v in distinct:
                    left = (col == v).fillna(False).to_numpy(dtype=bool)
                    right = ~left
                    if left.any() and right.any():
                        yield p, v, left, right
                # The rows without a value, against every other row.
                left = col.isna().to_numpy()
                if left.any() and not left.all():
                    yield p, None, left, ~left
            elif label in self.continuous:
                if len(distinct) < 2:
                    continue
                m = self.number_of_samples
                step = max(self.min_samples / m, 0.01)
                levels = [i * step for i in range(1, int(np.floor(1 / step)))]
                present = col.to_numpy(dtype=float, na_value=np.nan)
                present = present[~np.isnan(present)]
                cuts = np.unique(np.quantile(present, levels)) if levels and len(present) else np.array([])
                if len(cuts) < 2:
                    cuts = np.unique(col.dropna().to_numpy())  # the column's own values
                for t in cuts:
                    # The rows without a value are on the right of every cut.
                    left = (col <= t).fillna(False).to_numpy(dtype=bool)
                    right = ~left
                    if left.any() and right.any():
                        yield p, t, left, right

    def find_best_split(self):
        best, col, value = -np.inf, None, None
        for p, v, left, right in self.candidates():
            score = self.sides_score(left, right)
            if score > best:
                best, col, value = score, p, v
        return best, col, value

    def build(self):
        self.children = []
        if self.number_of_samples < self.min_samples:
            return
        score, self.split_column, self.split_item = self.find_best_split()
        if score == -np.inf or (self.max_depth > 0 and self.depth >= self.max_depth) or self.score == np.inf:
            return
        label = self.x.columns[self.split_column]
        column = self.x[label]
        if label in self.categorical and self.split_item is None:
            sides = [("isna", column.isna()), ("notna", column.notna())]
            text = ""
        elif label in self.categorical:
            equal = (column == self.split_item).fillna(False)
            sides = [("==", equal), ("!=", ~equal)]
            text = value_text(self.split_item)
        else:
            at_most = (column <= self.split_item).fillna(False)
            missing = column[self.mask].isna().any()
            sides = [("<=", at_most), ("not <=" if missing else ">", ~at_most)]
            text = value_text(self.split_item)
        name_text = column_text(label)
        for op, predicate in sides:
            mask = self.mask & predicate.to_numpy()
            clause = (f"not {name_text} <= {text}" if op == "not <=" else f"{name_text}.{op}()"
                      if op in ("isna", "notna") else f"{name_text} {op} {text}")
            name = clause if not self.segment_name else self.segment_name + " and " + clause
            count = int(mask.sum())
            self.children.append(RecipeTree(
                self.x, self.y, mask, self.depth + 1, self.min_samples, self.max_depth,
                count >= self.min_samples and count < self.number_of_samples, name,
                self.conditions + ((label, op, self.split_item),), self.categorical, self.continuous, self.metric,
                self.threshold, self.counter))

    def nodes(self):
        yield self
        for child in self.children:
            yield from child.nodes()

    def simplified(self):
        out = []
        columns = list(dict.fromkeys(c for c, _, _ in self.conditions))
        for c in columns:
            ops = [(op, v) for col, op, v in self.conditions if col == c]
            name = column_text(c)
            if c in self.categorical:
                equal = [v for op, v in ops if op == "=="]
                excluded = list(dict.fromkeys(v for op, v in ops if op == "!="))
                present = any(op == "notna" for op, _ in ops)
                if any(op == "isna" for op, _ in ops):
                    out.append(f"{name}.isna()")
                elif equal:
                    out.append(f"{name} == {value_text(equal[0])}")
                elif present and not excluded:
                    out.append(f"{name}.notna()")
                elif excluded:
                    clause = (f"not {name} in " + "[" + ", ".join(value_text(v) for v in excluded) + "]"
                              if len(excluded) > 1 else f"{name} != {value_text(excluded[0])}")
                    rest = [v for v in self.cat_sets[c] if v not in excluded]
                    try:
                        rest = sorted(rest)
                    except TypeError:
                        rest = sorted(rest, key=lambda v: (type(v).__name__, str(v)))
                    if len(rest) == 1:
                        clause = f"{name} == {value_text(rest[0])}"
                    elif len(rest) < len(excluded):
                        clause = f"{name} in " + "[" + ", ".join(value_text(v) for v in rest) + "]"
                    if present and " == " not in clause and not clause.startswith(f"{name} in "):
                        clause = f"{name}.notna() and " + clause
                    out.append(clause)
            if c in self.continuous:
                upper = [float(v) for op, v in ops if op == "<="]
                lower = [float(v) for op, v in ops if op == ">"]
                negated = [float(v) for op, v in ops if op == "not <="]
                if negated and (upper or lower):  # a plain bound leaves the missing values out
                    lower, negated = lower + negated, []
                if upper and lower:
                    out.append(f"{max(lower)!r} < {name} <= {min(upper)!r}")
                elif upper:
                    out.append(f"{name} <= {min(upper)!r}")
                elif lower:
                    out.append(f"{name} > {max(lower)!r}")
                elif negated:
                    out.append(f"not {name} <= {max(negated)!r}")
        return " and ".join(out)

    def summary(self, merge=True):
        rows = {}
        for node in self.nodes():
            if node.significance < self.threshold and node.number_of_samples >= self.min_samples:
                key = "all" if not node.segment_name else node.simplified()
                rows[key] = (node.mask, node.score, node.significance)
        ordered = sorted(rows.items(), key=lambda kv: -kv[1][1])
        table = pd.DataFrame({
            "segment": [k for k, _ in ordered],
            "sample_size": [int(v[0].sum()) for _, v in ordered],
            "distance": [float(v[1]) for _, v in ordered],
            "pvalue": [float(v[2]) for _, v in ordered],
        })
        if not merge:
            return table
        masks = [v[0] for _, v in ordered]
        dropped = set()
        for a in range(len(masks)):
            for b in range(len(masks)):
                if a != b and np.array_equal(masks[a] & masks[b], masks[b]):
                    if self.metric(self.y[masks[a]], self.y[masks[b]])[1] > self.threshold:
                        dropped.add(b)
        return table.drop(index=sorted(dropped)).reset_index(drop=True)
