"""Collecting a pipeline's segments and reading their volumes, against the interpreter and NumPy.

Measures, side by side in one run:
  * recording 20,000 segments of distinct business rules and then 20,000 repeats of those rules
    (tags united into the first segment of each rule): kirv's `Pipeline.add_segment` vs a dict
    keyed by rule in the interpreter (the fastest plain recipe; a walk of the list, as a naive
    recording would do, is shown for scale on a tenth of the segments);
  * the volume and share of segments with 10M-row boolean masks (contiguous and strided):
    `Segment.volume` / `volume_percent_total` vs numpy.count_nonzero.

    PYTHONPATH=build/dev/stage python bench/bench_pipeline_results.py
"""
import time

import numpy as np

from kirv.pipeline import Pipeline
from kirv.pipeline_output import Segment

N_SEGMENTS = 20_000
N_ROWS = 10_000_000
REPEAT = 5


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def make_segments(n):
    first = [Segment(f"s{k}", f"x == {k}", "", {"a"}) for k in range(n)]
    repeats = [Segment(f"t{k}", f"x == {k}", "", {"b"}) for k in range(n)]
    return first + repeats


# Recording is idempotent on these segments (the tags of a rule end as {"a", "b"} whoever records
# them), so each run reuses the same segments and only the recording is timed.


def kirv_record(segments):
    p = Pipeline("bench")
    names = [p.add_segment(s) for s in segments]
    return names, [(s.name, frozenset(s.tags)) for s in p.segments]


def dict_record(segments):
    by_rule, kept, names = {}, [], []
    for s in segments:
        found = by_rule.get(s.business_rule)
        if found is None:
            by_rule[s.business_rule] = s
            kept.append(s)
            names.append(s.name)
        else:
            found.tags.update(s.tags)
            names.append(found.name)
    return names, [(s.name, frozenset(s.tags)) for s in kept]


def walk_record(segments):
    kept, names = [], []
    for s in segments:
        found = next((k for k in kept if k.business_rule == s.business_rule), None)
        if found is None:
            kept.append(s)
            names.append(s.name)
        else:
            found.tags.update(s.tags)
            names.append(found.name)
    return names, [(s.name, frozenset(s.tags)) for s in kept]


def report(label, ours, reference, reference_name, agree):
    print(f"{label:<44} kirv {ours * 1e3:9.2f} ms   {reference_name} {reference * 1e3:9.2f} ms   "
          f"ratio {reference / ours:6.2f}x   agree: {agree}")


def main():
    segments = make_segments(N_SEGMENTS)
    t_kirv, r_kirv = best(lambda: kirv_record(segments))
    t_dict, r_dict = best(lambda: dict_record(segments))
    report(f"add_segment, {N_SEGMENTS:,} rules x 2", t_kirv, t_dict, "dict recipe", r_kirv == r_dict)
    small = N_SEGMENTS // 10
    few = make_segments(small)
    t_small, r_small = best(lambda: kirv_record(few))
    t_walk, r_walk = best(lambda: walk_record(few))
    report(f"add_segment, {small:,} rules x 2", t_small, t_walk, "list walk  ", r_small == r_walk)

    rng = np.random.default_rng(3)
    mask = rng.random(N_ROWS) < 0.3
    for label, m in [("volume, 10M rows contiguous", mask), ("volume, 10M rows every 2nd", mask[::2])]:
        segment = Segment("s", "r", m, set())
        t_ours, ours = best(lambda: (segment.volume, segment.volume_percent_total))
        t_ref, ref = best(lambda: (int(np.count_nonzero(m)), np.count_nonzero(m) / len(m)))
        report(label, t_ours, t_ref, "count_nonzero", ours[0] == ref[0] and abs(ours[1] - ref[1]) < 1e-15)


if __name__ == "__main__":
    main()
