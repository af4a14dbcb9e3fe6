"""Recording a finished scan and turning a scan's results into data frames, against the interpreter.

Measures, side by side in one run:
  * linking a scan of 1,000 segments (each with a parent rule) and 10,000 issues into its records:
    kirv's `scan_finished` (the commit left out, so the library's own work is timed) vs the same
    records built and linked in the interpreter with a dict keyed by rule and by segment name (the
    fastest plain recipe; the list walks of a naive recording are shown for scale), each attached
    to a scan record of the session as the handler attaches them. The whole
    `scan_finished`, commit to an in-memory SQLite database included, is printed as well;
  * the segments table of 400 segments with 250,000-row masks: kirv's `output_to_dataframe` vs
    `pandas.DataFrame(segments)`, which copies each record with `dataclasses.asdict`;
  * the histogram summary of a 300,000-row dataset of 12 columns: kirv's
    `generate_summary_histograms` (the frame read once, every column binned natively; its storing
    included) vs pandas: the frame converted once, then `value_counts` per column (equal-width bins
    for numbers, categories otherwise).

    PYTHONPATH=build/dev/stage python bench/bench_scan_recording.py
"""
import os
import tempfile
import time

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np
import pandas as pd
from sqlalchemy.orm import scoped_session, sessionmaker

from kirv.db import handlers
import kirv
from kirv.charting import generate_summary_histograms
from kirv.db.models import ChartSubmission, Issue as IssueRecord, Scan, ScanStatus, Segment as SegmentRecord
from kirv.db.models import session as session_module
from kirv.pipeline import PipelineState
from kirv.pipeline_output import Issue, Segment
from kirv.snapshots import output_to_dataframe
from kirv.store import Store

N_SEGMENTS, N_ISSUES = 1_000, 10_000
N_TABLE, N_ROWS = 400, 250_000
N_SUMMARY = 300_000
REPEAT = 3


def best(fn):
    times, result = [], None
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


class Results:
    def __init__(self):
        self.name, self.state, self.store = "bench", PipelineState.COMPLETE, Store()
        self.segments = [Segment(f"s{k}", f"rule {k}", "", {"m"}, raw_business_rule=f"rule {k}",
                                 parent_segment_business_rule=f"rule {k // 2}" if k else None, number_of_samples=k,
                                 total_number_of_samples=N_SEGMENTS) for k in range(N_SEGMENTS)]
        self.issues = [Issue(name="i", feature="f", segment=f"s{(k * 7) % N_SEGMENTS}", measure=None,
                             measure_value=None, metric=None, metric_value=0.1, threshold=(0.0, 1.0), value=k,
                             record=None) for k in range(N_ISSUES)]

    def get_segments(self):
        return self.segments

    def get_issues_output(self):
        return self.issues

    def get_aggregate_issues(self):
        return []


def links(segment_records, issue_records):
    return ([(s.name, s.parent.name if s.parent is not None else None) for s in segment_records],
            [i.segment.name for i in issue_records])


def kirv_link(session, pipeline):
    scan = Scan(name="Scan", status=ScanStatus.STARTED)
    session.add(scan)
    commit = session.commit
    session.commit = lambda: None
    try:
        handlers.scan_finished(None, scan, [pipeline], None)
    finally:
        session.commit = commit
    result = links(scan.segments, scan.issues)
    session.rollback()
    return result


def interpreter_link(session, pipeline, walk):
    """The same records in the interpreter: by dict look-ups, or (walk) by the list walks."""
    records, by_rule, first_raw = [], {}, {}
    for s in pipeline.get_segments():
        r = SegmentRecord(name=str(s.name), business_rule=str(s.business_rule), volume=float(s.volume),
                          volume_percent_total=float(s.volume_percent_total), metric_tag=":" + ":".join(s.tags) + ":")
        by_rule[s.business_rule] = r
        first_raw.setdefault(s.raw_business_rule, s)
        records.append(r)
    segments = pipeline.get_segments()
    for s in segments:
        if walk:
            parent = next((c for c in segments if c.raw_business_rule == s.parent_segment_business_rule), None)
        else:
            parent = first_raw.get(s.parent_segment_business_rule) if s.parent_segment_business_rule else None
        by_rule[s.business_rule].parent = by_rule[parent.business_rule] if parent is not None else None
    by_name = {}
    for r in records:
        by_name.setdefault(r.name, r)
    issues = []
    for i in pipeline.get_issues_output():
        seg = next((r for r in records if r.name == str(i.segment)), None) if walk else by_name.get(str(i.segment))
        issues.append(IssueRecord(issue=str(i.name), feature=i.feature or "", metric="", measure="",
                                  metric_value=i.metric_value, measure_value=i.measure_value, segment=seg,
                                  lower_threshold=float(i.threshold[0]), upper_threshold=float(i.threshold[1]),
                                  value="" if i.value is None else str(i.value), record=""))
    scan = Scan(name="Scan", status=ScanStatus.STARTED)
    session.add(scan)
    scan.segments, scan.issues = records, issues
    result = links(scan.segments, scan.issues)
    session.rollback()
    return result


def main():
    engine = session_module._make_engine("sqlite://")
    registry = scoped_session(sessionmaker(bind=engine))
    session_module._engine, session_module._Session = engine, registry
    setattr(session_module, "__migrated", False)
    session = session_module.get_session()
    pipeline = Results()

    t_kirv, r_kirv = best(lambda: kirv_link(session, pipeline))
    t_dict, r_dict = best(lambda: interpreter_link(session, pipeline, walk=False))
    start = time.perf_counter()
    r_walk = interpreter_link(session, pipeline, walk=True)
    t_walk = time.perf_counter() - start
    print(f"linking {N_SEGMENTS:,} segments and {N_ISSUES:,} issues into records (no commit):")
    print(f"  kirv scan_finished            {t_kirv * 1e3:8.1f} ms")
    print(f"  interpreter, dict look-ups    {t_dict * 1e3:8.1f} ms   ratio {t_dict / t_kirv:5.2f}x")
    print(f"  interpreter, list walks       {t_walk * 1e3:8.1f} ms   ratio {t_walk / t_kirv:5.2f}x (naive)")
    print(f"  results agree: {r_kirv == r_dict == r_walk}")

    scan = Scan(name="Scan", status=ScanStatus.STARTED)
    session.add(scan)
    session.commit()
    start = time.perf_counter()
    handlers.scan_finished(None, scan, [pipeline], None)
    t_full = time.perf_counter() - start
    stored = session.query(IssueRecord).filter(IssueRecord.segment_id.isnot(None)).count()
    print(f"  whole scan_finished with its commit (SQLite in memory): {t_full * 1e3:.1f} ms, "
          f"{stored:,} issues stored linked")

    rng = np.random.default_rng(0)
    masks = [rng.random(N_ROWS) < 0.3 for _ in range(N_TABLE)]
    segments = [Segment(f"s{k}", f"rule {k}", masks[k], {"m"}) for k in range(N_TABLE)]
    t_ours, (ours,) = best(lambda: output_to_dataframe((segments,)))
    t_pandas, theirs = best(lambda: pd.DataFrame(segments))
    same = list(ours.columns) == list(theirs.columns) and all(
        np.array_equal(a, b) for a, b in zip(ours["mask"], theirs["mask"])) and ours.drop(columns=["mask", "tags"]).equals(
        theirs.drop(columns=["mask", "tags"])) and list(ours["tags"]) == list(theirs["tags"])
    print(f"segments table of {N_TABLE} segments with {N_ROWS:,}-row masks:")
    print(f"  kirv output_to_dataframe      {t_ours * 1e3:8.1f} ms")
    print(f"  pandas.DataFrame(segments)    {t_pandas * 1e3:8.1f} ms   ratio {t_pandas / t_ours:5.2f}x")
    print(f"  results agree: {same}")

    data = pd.DataFrame({f"x{k}": rng.normal(k, 1.0 + k, N_SUMMARY) for k in range(6)})
    for k in range(4):
        data[f"c{k}"] = rng.choice(["a", "b", "c", "d", "e"][: k + 2], N_SUMMARY)
    data["small"] = rng.integers(0, 5, N_SUMMARY)
    data["approved"] = rng.integers(0, 2, N_SUMMARY)
    dataset = kirv.SimpleDatasetBuilder.dataset(data, label="approved", cat_col=[f"c{k}" for k in range(4)],
                                                cont_col=[f"x{k}" for k in range(6)] + ["small"], name="summary")

    def ours():
        session.query(ChartSubmission).delete()
        session.commit()
        return generate_summary_histograms(dataset)

    def pandas_summary():
        frame = dataset.to_dataframe()
        out = {}
        for name in list(dataset.all_feature_names) + [dataset.target_name]:
            column = frame[name]
            if pd.api.types.is_numeric_dtype(column.dtype) and column.dtype.name != "object":
                distinct = column.dropna().unique()
                whole = len(distinct) <= 100 and all(float(v).is_integer() for v in distinct)
                counts = column.value_counts(bins=len(distinct) if whole else 15, sort=False)
            else:
                counts = column.value_counts(sort=False)
            out[name] = [int(c) for c in counts.to_numpy()]
        return out

    t_sum, summary = best(ours)
    t_pd, reference = best(pandas_summary)
    agree = {k: v[1] for k, v in summary.items()} == reference
    print(f"histogram summary of {N_SUMMARY:,} rows and {len(summary)} columns:")
    print(f"  kirv generate_summary_histograms  {t_sum * 1e3:8.1f} ms")
    print(f"  pandas, value_counts per column   {t_pd * 1e3:8.1f} ms   ratio {t_pd / t_sum:5.2f}x")
    print(f"  counts agree: {agree}")


if __name__ == "__main__":
    main()
