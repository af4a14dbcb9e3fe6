"""An independent reading of rules over dates, zoned dates and durations: each clause a pandas
comparison of the column with the instant or length its text names, for the tests that hold the
library's readers and its trees' rules against it."""
import datetime as dt
import re
from functools import reduce

import pandas as pd

CLAUSE = re.compile(r'^(?P<neg>not )?(?:"?(?P<low>(?<=")[^"]*|[^" ]+)"? < )?`(?P<col>[^`]+)`'
                    r'(?:\.(?P<test>isna|notna)\(\)| +(?P<op>==|!=|<=|>|in) (?P<val>.+))$')


def instants(column):
    """A column's values as pandas reads instants: a zoned or naive date column as it is, an object
    column of dates of several offsets in universal time, durations as they are."""
    if column.dtype == object and column.map(lambda v: isinstance(v, dt.datetime)).any():
        return pd.to_datetime(column, utc=True)
    return column


def value(text, column):
    if column.dtype.kind in "iuf":
        return float(text)
    if column.dtype.kind == "m":
        return pd.Timedelta(text)
    if column.dtype.kind == "M" or isinstance(column.dtype, pd.DatetimeTZDtype):
        return pd.Timestamp(text)
    return text


def clauses(rule):
    """Each clause of a rule as its match of CLAUSE."""
    out = []
    for clause in rule.split(" and "):
        m = CLAUSE.match(clause)
        assert m, clause
        out.append(m)
    return out


def pandas_rows(x, rule):
    masks = []
    for m in clauses(rule):
        raw = x[m["col"]]
        col = instants(raw)
        if m["test"]:
            mask = col.isna() if m["test"] == "isna" else col.notna()
        elif m["op"] == "in":
            values = [value(v, col) for v in re.findall(r'"([^"]*)"', m["val"])]
            mask = reduce(lambda a, b: a | b, [col == v for v in values], pd.Series(False, index=col.index))
        else:
            v = value(m["val"].strip('"'), col)
            mask = {"==": col == v, "!=": col != v, "<=": col <= v, ">": col > v}[m["op"]]
            if m["low"] is not None:
                mask &= col > value(m["low"], col)
        masks.append(~mask if m["neg"] else mask)
    return reduce(lambda a, b: a & b, masks).to_numpy(dtype=bool)
