"""Rules of the exploratory tree over dates whose values carry two offsets (one zone across its clock
changes, or an object column of dates with fixed offsets of their own), and over naive dates and
durations cut by threshold: every rule reads back as its segment's rows, through the library's reader
and a dataset's count, with no warning of the frame library; the rows are checked against a mask
computed with pandas from the instants the rule names."""
import datetime as dt
import os
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from kirv import SimpleDatasetBuilder
from kirv.datasets import DatasetSegment
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.eda_decisiontree import KirvEDADecisionTree
from kirv.pipelines import BiasEDAPipeline
from kirv.pipelines.eda_pipeline import hellinger_distance
from date_rules_support import pandas_rows

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from eda_recipe import walk  # noqa: E402

PLUS = [dt.timezone(dt.timedelta(hours=1)), dt.timezone(dt.timedelta(hours=2))]


def frame(n=360, seed=0):
    """`z`: days of one zone across its spring clock change (+01:00, then +02:00), some missing; `o`:
    dates of two fixed offsets as interpreter objects, some missing; `d`: naive dates, `t`: durations;
    `few`: three texts. A numeric target and a yes/no one follow the dates."""
    rng = np.random.default_rng(seed)
    days = pd.date_range("2021-03-24", periods=9, freq="D", tz="Europe/Paris")
    pick = rng.integers(0, len(days), n)
    z = pd.Series(days[pick]).where(rng.random(n) > 0.05)
    o = pd.Series([None if g else dt.datetime(2021, 10, 28 + k % 4, 12, tzinfo=PLUS[k % 2])
                   for k, g in zip(rng.integers(0, 8, n), rng.random(n) < 0.05)], dtype=object)
    x = pd.DataFrame({"z": z, "o": o,
                      "d": pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 60, n), "D"))
                      .where(rng.random(n) > 0.05),
                      "t": pd.Series(pd.to_timedelta(rng.integers(0, 90, n) * 60, "s")),
                      "few": rng.choice(["north", "south", "east"], n).astype(object)})
    late = (pick >= 4) & z.notna().to_numpy()
    y = late * 1.5 + (x.few == "north").to_numpy() * 0.5 + rng.normal(0, 0.4, n)
    return x, y.round(2), np.where(late ^ (rng.random(n) < 0.15), "yes", "no")


def rules_of(tree):
    """Every rule the tree writes: each node's own, the listings' raw and simplified keys, the summary's."""
    out = {n.segment_name: n.mask for n in walk(tree)[1:]}
    for simplify in (False, True):
        out.update({k: v[0] for k, v in tree.get_segments(simplify).items() if k != "all"})
    summary = tree.get_demographic_summary()
    out.update(dict(zip(summary.segment, summary.segment_mask)))
    return out


TREES = {
    "zoned dates by value": dict(categorical=["z", "few"], continuous=["t"]),
    "zoned dates by threshold": dict(categorical=["few"], continuous=["z"]),
    "dates of two offsets by value": dict(categorical=["o", "few"], continuous=["t"]),
    "naive dates and durations by threshold": dict(categorical=["few"], continuous=["d", "t"]),
}


@pytest.mark.parametrize("target", ["numeric", "yes/no"])
@pytest.mark.parametrize("kinds", list(TREES), ids=list(TREES))
def test_every_rule_of_the_tree_reads_back_as_its_rows(kinds, target):
    x, number, yes_no = frame()
    columns = [c for c in x.columns if c in TREES[kinds]["categorical"] + TREES[kinds]["continuous"]]
    metric = dict(distance_metric=hellinger_distance) if target == "yes/no" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tree = KirvEDADecisionTree(x=x[columns], y=yes_no if target == "yes/no" else number, min_samples=10,
                                   max_depth=5, **TREES[kinds], **metric)
        rules = rules_of(tree)
        dated = [r for r in rules if re.search(r"`[zodt]`", r)]
        assert len(dated) >= 5
        for rule, mask in rules.items():
            expected = np.asarray(mask, dtype=bool)
            assert query_eval(x, rule).tolist() == expected.tolist(), rule
            assert pandas_rows(x, rule).tolist() == expected.tolist(), rule
    if "threshold" in kinds:
        # Thresholds between dates and durations are dates and durations, of the zone for a zoned column.
        cut = [n.split_item for n in walk(tree) if n.children and tree.x.columns[n.split_column] != "few"]
        assert cut and all(isinstance(v, (pd.Timestamp, pd.Timedelta)) for v in cut)
        assert all(v.tz is not None for v in cut if isinstance(v, pd.Timestamp) and "z" in columns)


def test_rules_over_a_zoned_column_read_back_through_a_dataset():
    # The exploratory pipeline over a dataset holding the zoned column and the one of two offsets
    # (which the dataset reads as the texts it writes): the summary's rules, counted by the dataset
    # and read by its evaluator, select each segment's rows, with no warning.
    x, _, yes_no = frame(900, seed=3)
    ds = SimpleDatasetBuilder.from_dataframe(x[["z", "o", "few"]].assign(y=yes_no), target_feature="y",
                                             cat_features=["z", "o", "few"]).build()
    assert isinstance(ds.features.z.dtype, pd.DatetimeTZDtype)
    pipe = BiasEDAPipeline(dataset=ds, min_samples=20)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipe.run()
        summary = pipe.get_EDA_summary()
        features = ds.features.reset_index(drop=True)
        assert any("`z`" in rule for rule in summary.segment)
        for rule, size, mask in zip(summary.segment, summary.sample_size, summary.segment_mask):
            assert ds.filter_count(rule) == size == mask.sum(), rule
            assert np.asarray(ds.get_eval(DatasetSegment.ALL, rule), dtype=bool).tolist() == mask.tolist(), rule
            assert query_eval(features, rule).tolist() == mask.tolist(), rule
            assert pandas_rows(features, rule).tolist() == mask.tolist(), rule


@pytest.mark.parametrize("rule, rows", [
    # The zone's two offsets name the same instants: 01:00 in winter time is 00:00 universal time.
    ('`z` == "2021-03-24 00:00:00+01:00"', [0]),
    ('`z` == "2021-03-23 23:00:00+00:00"', [0]),
    ('`z` in ["2021-03-24 00:00:00+01:00", "2021-03-29 00:00:00+02:00"]', [0, 2]),
    ('not `z` in ["2021-03-24 00:00:00+01:00", "2021-03-29 00:00:00+02:00"]', [1, 3]),
    ('"2021-03-27 00:00:00+01:00" < `z` <= "2021-03-29 00:00:00+02:00"', [1, 2]),
    ('`z` > "2021-03-28 00:00:00+01:00"', [2]),
    ('`z` > "2021-03-27 23:00:00+00:00"', [2]),
    ('`z` != "2021-03-24 00:00:00+01:00"', [1, 2, 3]),
    ('`o` == "2021-10-30 12:00:00+01:00"', [1]),
    ('`o` == "2021-10-30 13:00:00+02:00"', [1]),
    ('`o` <= "2021-10-30 12:00:00+02:00"', [0]),
    ('`o` in ["2021-10-29 12:00:00+02:00", "2021-10-31 12:00:00+02:00"]', [0, 2]),
    ('`o` != "2021-10-29 12:00:00+02:00"', [1, 2, 3]),
    ('`o` == "2021-10-30 12:00:00"', []),  # a date of no zone is no instant of a zoned one
    ('`o` == "Oslo"', []),
    ('`z`.isna()', [3]),
])
def test_conditions_compare_dates_as_the_instants_they_name(rule, rows):
    x = pd.DataFrame({
        "z": pd.Series(pd.to_datetime(["2021-03-24", "2021-03-28", "2021-03-29", None])).dt.tz_localize("Europe/Paris"),
        "o": pd.Series([dt.datetime(2021, 10, 29, 12, tzinfo=PLUS[1]), dt.datetime(2021, 10, 30, 12, tzinfo=PLUS[0]),
                        dt.datetime(2021, 10, 31, 12, tzinfo=PLUS[1]), None], dtype=object),
    })
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.flatnonzero(query_eval(x, rule)).tolist() == rows


def test_texts_that_read_as_dates_stay_texts():
    # A column of texts is compared as texts, whatever the texts look like; a column mixing texts and
    # dates keeps the frame library's reading.
    x = pd.DataFrame({"s": ["2021-03-24 00:00:00+01:00", "2021-03-23 23:00:00+00:00", None]})
    assert query_eval(x, '`s` == "2021-03-24 00:00:00+01:00"').tolist() == [True, False, False]
