"""What a call of a kirv function costs beyond its body.

Every kirv function and method is a native function with a parameter table. Times, in ns per call
(best of several `timeit` runs, the loop's own cost included alike on every side), the same trivial
bodies reached three ways:
  * kirv: a native module function `echo(x)`, a native method `o.echo(x)` and a native method called
    with keywords `o.mixed(1, y=2, z=3)` (`mixed(self, x, y=None, *, z=None)`);
  * the interpreter: plain Python functions and methods of the same signatures (the reference a
    user compares with: what the call would cost had the library been written in Python);
  * pybind11: `cpp_function`s of the same signatures, the method bound as pybind11 binds its own.
And one library method end to end: `Pipeline.add_segment` of a segment whose rule is stored
already, against the plain-Python dict recipe (rule -> segment, merge the tags).

    KIRV_DSN=sqlite:////tmp/bench-scratch.db PYTHONPATH=build/dev/stage python bench/bench_call_overhead.py
"""
import os
import sys
import timeit

if not os.environ.get("KIRV_DSN"):
    sys.exit("set KIRV_DSN to a scratch database first (importing kirv opens it)")

from kirv._toolkit_probe import Probe, cpp_echo, echo
from kirv.pipeline import Pipeline
from kirv.pipeline_output import Segment


def py_echo(x):
    return x


class PyProbe:
    def echo(self, x):
        return x

    def mixed(self, x, y=None, *, z=None):
        return (x, y, z)


class DictSegments:
    """The plain-Python recipe for merging segments by rule."""

    def __init__(self):
        self.by_rule = {}

    def add_segment(self, segment):
        stored = self.by_rule.get(segment.business_rule)
        if stored is not None:
            stored.tags.update(segment.tags)
            return stored.name
        self.by_rule[segment.business_rule] = segment
        return segment.name


def ns_per_call(stmt, namespace, repeat=7):
    timer = timeit.Timer(stmt, globals=namespace)
    number, _ = timer.autorange()
    number = max(number, 200_000)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def main():
    probe, py_probe = Probe(), PyProbe()
    pipeline, recipe = Pipeline(), DictSegments()
    first = Segment("first", "age > 30", [True, False], {"accuracy"})
    again = Segment("again", "age > 30", [False, True], {"recall"})
    pipeline.add_segment(first)
    recipe.add_segment(Segment("first", "age > 30", [True, False], {"accuracy"}))
    ns = dict(echo=echo, py_echo=py_echo, cpp_echo=cpp_echo, o=probe, p=py_probe, pipeline=pipeline,
              recipe=recipe, again=again)

    cases = [
        ("module function f(x)", "echo(1)", "py_echo(1)", "cpp_echo(1)"),
        ("method o.f(x)", "o.echo(1)", "p.echo(1)", "o.cpp_echo(1)"),
        ("method with keywords o.f(1, y=2, z=3)", "o.mixed(1, y=2, z=3)", "p.mixed(1, y=2, z=3)",
         "o.cpp_mixed(1, y=2, z=3)"),
    ]
    print(f"{'call':<40} {'kirv':>8} {'python':>8} {'pybind11':>9}   kirv/python  kirv/pybind11  agree")
    for label, ours, python, pybind in cases:
        agree = eval(ours, ns) == eval(python, ns) == eval(pybind, ns)
        t_ours, t_py, t_pb = (ns_per_call(s, ns) for s in (ours, python, pybind))
        print(f"{label:<40} {t_ours:8.1f} {t_py:8.1f} {t_pb:9.1f}   {t_ours / t_py:11.2f}  {t_ours / t_pb:13.2f}  {agree}")

    agree = (eval("pipeline.add_segment(again)", ns) == eval("recipe.add_segment(again)", ns) == "first"
             and pipeline.segments[0].tags == recipe.by_rule["age > 30"].tags)
    t_ours = ns_per_call("pipeline.add_segment(again)", ns)
    t_py = ns_per_call("recipe.add_segment(again)", ns)
    print(f"{'Pipeline.add_segment (stored rule)':<40} {t_ours:8.1f} {t_py:8.1f} {'dict recipe':>9}   "
          f"{t_ours / t_py:11.2f}  {'':>13}  {agree}")


if __name__ == "__main__":
    main()
