import datetime
import gc
import inspect
import logging
import pickle
import re
import subprocess
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

from kirv import pipeline as pipeline_module
from kirv.model import DefaultRandomForestClassifier, Model
from kirv.pipeline import DEFAULT_ISSUE_LIMIT, Pipeline, PipelineState, Step
from kirv.pipeline_output import IssueAggregate, IssueBuilder, Segment
from kirv.kirv_dataissues import DataIssue
from kirv.store import Store


class Record(Step):
    """Appends (name, pipeline name) to `calls` and, when given, reports an issue."""

    def __init__(self, name, calls, issue=None, fail=None):
        self.name, self.calls, self.issue, self.fail = name, calls, issue, fail

    def execute(self, log, pipeline, **kwargs):
        assert log is pipeline.log and kwargs == {}
        assert pipeline.state is PipelineState.RUNNING
        self.calls.append((self.name, pipeline.name))
        if self.issue:
            pipeline.add_issue(IssueBuilder().add_issue_name(self.issue).build())
        if self.fail:
            raise self.fail
        return "ignored"


def issue(name="x"):
    return IssueBuilder().add_issue_name(name).build()


def messages(caplog):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]


@pytest.fixture
def caplog_info(caplog):
    caplog.set_level(logging.INFO, logger="kirv.pipeline")
    return caplog


# ---------------------------------------------------------------------------------------------
# Module set-up, states and steps
# ---------------------------------------------------------------------------------------------


def test_module_surface():
    assert [(m.name, m.value) for m in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]
    assert PipelineState(2) is PipelineState.FAILED
    assert DEFAULT_ISSUE_LIMIT == 10000 and pipeline_module.__annotations__ == {"DEFAULT_ISSUE_LIMIT": int}
    assert pipeline_module.logger.name == "kirv.pipeline"
    assert isinstance(pipeline_module._pipelines_by_id, weakref.WeakValueDictionary)
    assert str(inspect.signature(Step.execute)) == (
        "(self, log: logging.Logger, pipeline: Type[kirv.pipeline.Pipeline], **kwargs) -> None")
    assert list(inspect.signature(Pipeline.__init__).parameters) == [
        "self", "name", "steps", "store", "inherit_store", "parent_pipeline", "record_to_db", "issue_storage_limit"]
    assert inspect.signature(Pipeline.__init__).parameters["issue_storage_limit"].default == 10000
    assert Pipeline.TYPE == "base" and Step.__doc__.startswith("A step in a pipeline")


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("", "INFO:kirv.pipeline.P:visible\n"),  # the import sends INFO and above to standard output
        ("import logging; logging.getLogger().addHandler(logging.NullHandler())", ""),  # configured before
    ],
)
def test_import_configures_root_logging_unless_configured(setup, expected):
    code = (f"{setup}\nimport logging, kirv.pipeline as m\n"
            "root = logging.getLogger(); before = list(root.handlers)\n"
            "m.logger.getChild('P').debug('hidden'); m.logger.getChild('P').info('visible')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == expected and out.stderr == ""


def test_step_is_abstract_and_shows_its_class():
    class NoExecute(Step):
        pass

    class Profiler(Step):
        def __init__(self, threshold=0.5):
            self.threshold = threshold

        def execute(self, log, pipeline, **kwargs):
            pass

    with pytest.raises(TypeError, match="abstract"):
        NoExecute()
    with pytest.raises(TypeError, match="abstract"):
        Step()
    assert isinstance(Step, type(Step)) and type(Step).__name__ == "ABCMeta"
    assert repr(Profiler(0.9)) == "<Step: Profiler>"


# ---------------------------------------------------------------------------------------------
# Construction, naming and nesting
# ---------------------------------------------------------------------------------------------


def test_default_construction():
    p = Pipeline()
    assert re.fullmatch(r"BasePipeline0\d{3}", p.name) and p.name != "BasePipeline0000"
    assert p.state is PipelineState.IDLE and p.deleted is False and p.child_pipelines == []
    assert isinstance(p.id, int) and p.id > 0 and p.parent_id is None and p.parent is None
    assert isinstance(p.store, Store) and p.store._pipeline_name == p.name.lower()
    assert (p.record_to_db, p.issue_storage_limit, p.model, p.start_date) == (True, 10000, None, None)
    assert (p.issues, p.dataissues, p.aggregate_issues, p.segments) == ([], [], [], [])
    assert p.log.name == "kirv.pipeline." + p.name
    assert pipeline_module._pipelines_by_id[p.id] is p
    assert repr(p) == f"<{p.name} ({p.id})>"
    assert weakref.ref(p)() is p and "name" in p.__dict__


@pytest.mark.parametrize(
    "type_, prefix",
    [("base", "BasePipeline"), ("bias-metrics-issue", "BiasMetricsIssuePipeline"), ("EDA", "EdaPipeline"),
     ("identify-feature-leak-auto", "IdentifyFeatureLeakAutoPipeline")],
)
def test_default_names_follow_the_type(type_, prefix):
    cls = type("Typed", (Pipeline,), {"TYPE": type_})
    name = cls(name="").name
    assert name.startswith(prefix) and re.fullmatch(r"\d{4}", name[len(prefix):])


def test_default_name_draws_from_numpys_generator(monkeypatch):
    monkeypatch.setattr(pipeline_module, "randint", lambda low, high: 7)
    assert Pipeline().name == "BasePipeline0007"


def test_names_and_loggers():
    p = Pipeline("Scan A")
    assert p.log.name == "kirv.pipeline.Scan A" and repr(p) == f"<Scan A ({p.id})>"
    assert Pipeline("a.b").log is logging.getLogger("kirv.pipeline.a").getChild("b")
    # The logger and the store are named after it: a name that is not text is refused in so many words.
    with pytest.raises(TypeError, match=re.escape("`name` must be the pipeline's name as text (or None for a name "
                                                  "of its own), not 5 (int)")):
        Pipeline(name=5)


def test_stores():
    shared = Store()
    first, second = Pipeline("First", store=shared), Pipeline("Second", store=shared)
    assert first.store is second.store is shared and shared._pipeline_name == "second"

    outer = Store()
    outer.entry = 1
    p = Pipeline(inherit_store=outer)
    assert p.store is not outer and p.store.entry == 1
    p.store.own = 2
    assert not hasattr(outer, "own")

    class Prepared(Pipeline):
        def __init__(self):
            self.store = Store()
            self.store.kept = True
            self.model = "mine"
            super().__init__()

    prepared = Prepared()
    assert prepared.store.kept and prepared.model == "mine"


def test_init_steps():
    for steps in (None, []):
        with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
            Pipeline(steps=steps).init_steps()
    assert Pipeline(steps=[Record("a", [])]).init_steps() is None


def test_every_pipeline_has_its_own_id_and_parent():
    parent = Pipeline("P")
    child = Pipeline("C", parent_pipeline=parent)
    later = Pipeline("Q")
    assert len({parent.id, child.id, later.id}) == 3
    assert child.parent_id == parent.id and child.parent is parent  # whatever was built since
    assert later.parent is None
    del parent
    gc.collect()
    assert child.parent is None


def test_unreferenced_pipelines_leave_the_registry():
    p = Pipeline()
    key = p.id
    del p
    gc.collect()
    assert key not in pipeline_module._pipelines_by_id


def test_algorithm_class_name():
    class NoName:
        pass

    assert Pipeline().get_algorithm_class_name() is None
    with_model = Pipeline()
    with_model.model = DefaultRandomForestClassifier()
    assert with_model.get_algorithm_class_name() == "RandomForest"
    with_model.model = NoName()
    assert with_model.get_algorithm_class_name() == "Unknown"

    top = Pipeline("Top")
    top.model = Model(model_fitted=object())
    middle = Pipeline("Middle", parent_pipeline=top)
    leaf = Pipeline("Leaf", parent_pipeline=middle)
    assert leaf.get_algorithm_class_name() == "UserModel"

    class Answers(Pipeline):
        def get_algorithm_class_name(self):
            return "Own"

    assert Pipeline(parent_pipeline=Answers()).get_algorithm_class_name() == "Own"


def test_algorithm_class_name_ends_on_a_cycle_of_parents():
    a, b = Pipeline("A"), Pipeline("B")
    a.parent_id, b.parent_id = b.id, a.id
    assert a.get_algorithm_class_name() is None
    a.parent_id = a.id
    assert a.get_algorithm_class_name() is None


def test_add_tag():
    p = Pipeline()
    p.add_tag("x")
    p.add_tag("x")
    assert p.store.tags == ["x", "x"]
    parent = Store()
    parent.tags = ["base"]
    child = Pipeline(inherit_store=parent)
    child.add_tag("debias")
    assert parent.tags == ["base", "debias"] and "tags" not in child.store._db


# ---------------------------------------------------------------------------------------------
# Run
# ---------------------------------------------------------------------------------------------


def test_run_executes_steps_in_order(caplog_info):
    calls = []
    p = Pipeline("Run", steps=[Record("A", calls), Record("B", calls)])
    before = datetime.datetime.utcnow()
    assert p.run() is None
    assert calls == [("A", "Run"), ("B", "Run")]
    assert p.state is PipelineState.COMPLETE and p.start_date.tzinfo is None and p.start_date >= before
    assert messages(caplog_info) == [("kirv.pipeline.Run", "INFO", "Starting pipeline"),
                                     ("kirv.pipeline.Run", "INFO", "Completed pipeline")]


def test_failing_step_fails_the_run(caplog_info):
    calls = []
    error = ValueError("boom")
    p = Pipeline("Fails", steps=[Record("A", calls, issue="found"), Record("B", calls, fail=error),
                                 Record("C", calls)])
    with pytest.raises(ValueError) as raised:
        p.run()
    assert raised.value is error
    assert calls == [("A", "Fails"), ("B", "Fails")]
    assert p.state is PipelineState.FAILED and p.start_date is not None
    assert [i.name for i in p.issues] == ["found"]
    assert [m for _, _, m in messages(caplog_info)] == ["Starting pipeline"]


def test_nested_pipelines_share_the_store_and_know_their_parent(caplog_info):
    calls = []
    inner = Pipeline("Inner", steps=[Record("N", calls)])
    outer = Pipeline("Outer", steps=[Record("A", calls), inner, Record("B", calls)])
    Pipeline("Built later")
    outer.run()
    assert calls == [("A", "Outer"), ("N", "Inner"), ("B", "Outer")]
    assert [(n.rsplit(".", 1)[1], m) for n, _, m in messages(caplog_info)] == [
        ("Outer", "Starting pipeline"), ("Outer", "Start Phase Inner"), ("Inner", "Starting pipeline"),
        ("Inner", "Completed pipeline"), ("Outer", "Completed Phase Inner"), ("Outer", "Completed pipeline")]
    assert inner.store is outer.store and inner.parent_id == outer.id and inner.parent is outer
    assert inner.state is outer.state is PipelineState.COMPLETE


def test_nested_pipeline_keeps_the_parent_it_was_built_with():
    own_parent = Pipeline("Own")
    inner = Pipeline("Inner", steps=[Record("N", [])], parent_pipeline=own_parent)
    Pipeline("Outer", steps=[inner]).run()
    assert inner.parent is own_parent


def test_failure_in_a_nested_pipeline_fails_every_pipeline_on_the_path(caplog_info):
    calls = []
    inner = Pipeline("Inner", steps=[Record("N", calls, fail=KeyError("k"))])
    done = Pipeline("Done", steps=[Record("D", calls)])
    outer = Pipeline("Outer", steps=[done, inner, Record("B", calls)])
    with pytest.raises(KeyError):
        outer.run()
    assert calls == [("D", "Done"), ("N", "Inner")]
    assert (done.state, inner.state, outer.state) == (PipelineState.COMPLETE, PipelineState.FAILED,
                                                      PipelineState.FAILED)
    assert "Completed Phase Inner" not in [m for _, _, m in messages(caplog_info)]


def test_run_without_steps_changes_nothing(caplog_info):
    p = Pipeline()
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None and caplog_info.records == []


def test_bad_entries_fail_the_run():
    p = Pipeline(steps=[object()])
    with pytest.raises(AttributeError):
        p.run()
    assert p.state is PipelineState.FAILED


def test_a_step_may_leave_its_own_state():
    class Sets(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.state = PipelineState.IDLE
            raise RuntimeError

    p = Pipeline(steps=[Sets()])
    with pytest.raises(RuntimeError):
        p.run()
    assert p.state is PipelineState.IDLE


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_a_pipeline_cannot_run_inside_itself(depth):
    top = Pipeline("Top", steps=[])
    current = top
    for level in range(depth):
        nested = Pipeline(f"Level{level}", steps=[])
        current.steps.append(nested)
        current = nested
    current.steps.append(top)
    with pytest.raises(RuntimeError, match="'Top' is already running"):
        top.run()
    assert top.state is PipelineState.FAILED
    top.steps = [Record("A", [])]
    top.run()  # runs again once the cycle is gone
    assert top.state is PipelineState.COMPLETE


def test_reruns_empty_the_same_lists():
    calls = []
    p = Pipeline(steps=[Record("A", calls, issue="first")])
    p.run()
    issues, segments = p.get_issues_output(), p.get_segments()
    p.add_segment(Segment("s", "r", [], set()))
    seen = []

    class Peek(Step):
        def execute(self, log, pipeline, **kwargs):
            seen.append((list(issues), list(segments)))

    p.steps = [Peek(), Record("B", calls, issue="second")]
    p.run()
    assert seen == [([], [])]
    assert p.get_issues_output() is issues and [i.name for i in issues] == ["second"]


def test_a_pipeline_twice_in_the_list_runs_twice():
    calls = []
    inner = Pipeline("Inner", steps=[Record("N", calls, issue="n")])
    Pipeline("Outer", steps=[inner, inner]).run()
    assert calls == [("N", "Inner"), ("N", "Inner")] and len(inner.issues) == 1


def test_user_pipeline_runs_nested_in_a_library_pipeline():
    class Scale(Step):
        def __init__(self, factor):
            self.factor = factor

        def execute(self, log, pipeline, **kwargs):
            pipeline.store.value = pipeline.store.get("value", 1) * self.factor
            log.info("scaled by %s", self.factor)
            pipeline.add_segment(Segment(f"x{self.factor}", f"x > {self.factor}", [True], {"scale"}))

    class UserPipeline(Pipeline):
        TYPE = "user-scale"

        def __init__(self, factor, **kwargs):
            self.factor = factor
            super().__init__(**kwargs)

        def init_steps(self):
            self.steps = [Scale(self.factor), Scale(self.factor)]

    user = UserPipeline(3)
    assert user.name.startswith("UserScalePipeline")
    library = Pipeline("Library", steps=[Scale(2), user])
    library.run()
    assert library.store.value == 18 and user.store is library.store
    assert [s.name for s in user.get_segments()] == ["x3"] and user.get_segments()[0].tags == {"scale"}
    assert user.parent is library and user.state is PipelineState.COMPLETE


# ---------------------------------------------------------------------------------------------
# Results
# ---------------------------------------------------------------------------------------------


def test_issue_storage_limit(caplog_info):
    p = Pipeline(issue_storage_limit=2)
    first, second, third = issue("a"), issue("b"), issue("c")
    for i in (first, second):
        assert p.add_issue(i) is None
    assert p.add_issue(third) is None and p.issues == [first, second]
    p.issue_storage_limit = 3
    p.add_issue(third)
    assert p.issues == [first, second, third]
    capped = Pipeline(issue_storage_limit=0)
    capped.add_issue(first)
    assert capped.issues == []
    # A negative limit keeps nothing, as 0 does; a limit that is not a whole number (a flag neither) is refused.
    for limit in (-1, -10**30):
        below = Pipeline(issue_storage_limit=limit)
        below.add_issue(first)
        assert below.issues == [] and below.issue_storage_limit == limit
    for limit, error in [(2.5, TypeError), (True, TypeError), (np.True_, TypeError), ("10", TypeError)]:
        with pytest.raises(error, match="issue_storage_limit"):
            Pipeline(issue_storage_limit=limit)
    p.issue_storage_limit = None
    with pytest.raises(TypeError):
        p.add_issue(first)


def test_issues_past_the_limit_are_reported_once_per_run(caplog_info):
    class Many(Step):
        def __init__(self, n):
            self.n = n

        def execute(self, log, pipeline, **kwargs):
            for k in range(self.n):
                pipeline.add_issue(issue(str(k)))

    p = Pipeline("Capped", steps=[Many(5), Many(2)], issue_storage_limit=3)
    p.run()
    warnings = [m for _, level, m in messages(caplog_info) if level == "WARNING"]
    assert warnings == ["Issue storage limit of 3 reached: 4 more issues were found and not stored"]
    assert len(p.issues) == 3

    caplog_info.clear()
    p.steps = [Many(3)]
    p.run()  # a new run counts afresh
    assert [r for r in caplog_info.records if r.levelname == "WARNING"] == []

    caplog_info.clear()
    p.steps = [Many(4), Record("F", [], fail=ValueError())]
    with pytest.raises(ValueError):
        p.run()
    assert [m for _, level, m in messages(caplog_info) if level == "WARNING"] == [
        "Issue storage limit of 3 reached: 1 more issues were found and not stored"]


def test_other_results_append_unconditionally():
    p = Pipeline(issue_storage_limit=0)
    data_issue = DataIssue("Missing feature", "age", None, "all")
    aggregate = IssueAggregate("x")
    for _ in range(2):
        assert p.add_dataissue(data_issue) is None and p.add_aggregate_issue(aggregate) is None
    assert p.get_dataissues_output() == [data_issue] * 2 and p.get_aggregate_issues() == [aggregate] * 2
    assert p.get_dataissues_output() is p.dataissues and p.get_aggregate_issues() is p.aggregate_issues
    assert p.get_issues_output() is p.issues and p.get_segments() is p.segments


def test_add_segment_merges_by_rule():
    p = Pipeline()
    mask = [True, False]
    first = Segment("first", "age > 30", mask, {"accuracy"}, number_of_samples=1)
    assert p.add_segment(first) == "first"
    assert p.add_segment(Segment("second", "age > 30", [False, False], {"recall"})) == "first"
    assert p.segments == [first] and first.tags == {"accuracy", "recall"} and first.mask is mask
    assert first.number_of_samples == 1
    same_name = Segment("first", "age > 40", [], set())
    assert p.add_segment(same_name) == "first" and p.segments == [first, same_name]


def test_add_segment_follows_changes_made_to_the_list():
    p = Pipeline()
    a = Segment("a", "r1", [], {"t1"})
    p.add_segment(a)
    b = Segment("b", "r2", [], set())
    p.segments.append(b)  # appended by the caller, behind the pipeline's back
    assert p.add_segment(Segment("c", "r2", [], {"t2"})) == "b" and b.tags == {"t2"}
    p.segments.clear()
    fresh = Segment("d", "r1", [], set())
    p.segments.append(fresh)
    assert p.add_segment(Segment("e", "r1", [], {"t3"})) == "d" and fresh.tags == {"t3"} and a.tags == {"t1"}
    p.segments = []
    assert p.add_segment(Segment("f", "r1", [], set())) == "f" and len(p.segments) == 1


@pytest.mark.parametrize("change", ["replace", "insert and remove", "reorder"])
def test_add_segment_follows_an_entry_changed_in_the_middle(change):
    p = Pipeline()
    first, middle, last = (Segment(n, r, [], set()) for n, r in (("a", "r1"), ("b", "r2"), ("c", "r3")))
    for s in (first, middle, last):
        p.add_segment(s)
    held = p.get_segments()
    if change == "replace":  # the list keeps its length and its last entry
        held[1] = Segment("new", "r2", [], set())
    elif change == "insert and remove":
        held.insert(1, Segment("new", "r2", [], set()))
        held.remove(middle)
    else:  # the middle entry moved out, a new one in its place, and the last entry kept
        held[:] = [first, Segment("new", "r2", [], set()), last]
    assert p.add_segment(Segment("x", "r2", [], {"t"})) == "new"
    (merged,) = [s for s in p.get_segments() if s.business_rule == "r2"]
    assert merged.name == "new" and merged.tags == {"t"} and middle.tags == set()


def test_add_segment_with_many_rules_and_unhashable_rules():
    p = Pipeline()
    for k in range(2000):
        p.add_segment(Segment(f"s{k}", f"x == {k}", [], {"a"}))
    for k in range(2000):
        assert p.add_segment(Segment(f"t{k}", f"x == {k}", [], {"b"})) == f"s{k}"
    assert len(p.segments) == 2000 and all(s.tags == {"a", "b"} for s in p.segments)
    listed = Segment("l", ["x", 1], [], {"c"})
    assert p.add_segment(listed) == "l"
    assert p.add_segment(Segment("m", ["x", 1], [], {"d"})) == "l" and listed.tags == {"c", "d"}


def test_add_segment_errors_pass_through():
    p = Pipeline()
    with pytest.raises(AttributeError):
        p.add_segment(object())


def test_metric_getters_read_the_store():
    p = Pipeline()
    for getter in (p.get_metrics_for_pipeline, p.get_diff_metrics, p.get_protected_metrics):
        empty = getter()
        empty["added"] = 1
        assert getter() == {}
    p.store.computed_metrics = {"p": [1]}
    p.store.diff_metrics = {"d": [2]}
    p.store.protected_metrics = {"q": [3]}
    assert p.get_metrics_for_pipeline() is p.store.computed_metrics
    assert (p.get_diff_metrics(), p.get_protected_metrics()) == ({"d": [2]}, {"q": [3]})


def test_get_issues_is_an_empty_frame():
    p = Pipeline()
    p.add_issue(issue())
    frame = p.get_issues()
    assert isinstance(frame, pd.DataFrame) and frame.shape == (0, 0)


# ---------------------------------------------------------------------------------------------
# Deletion, restoration and pickling
# ---------------------------------------------------------------------------------------------


def tree():
    p, a, b, c = Pipeline("P"), Pipeline("A"), Pipeline("B"), Pipeline("C")
    p.child_pipelines = [a, b]
    a.child_pipelines = [c]
    return p, a, b, c


def test_delete_marks_the_tree_and_names_children(caplog_info):
    lone = Pipeline()
    lone.delete()
    assert lone.deleted and caplog_info.records == []
    p, a, b, c = tree()
    for _ in range(2):
        assert p.delete() is None
        assert all(x.deleted for x in (p, a, b, c))
    assert messages(caplog_info) == [
        ("kirv.pipeline.A", "WARNING", "Also deleted child pipelines: C"),
        ("kirv.pipeline.P", "WARNING", "Also deleted child pipelines: A, B")] * 2


def test_undelete_restores_the_first_match_only():
    p, a, b, c = tree()
    p.delete()
    assert p.undelete(c.id) is c and not c.deleted and p.deleted and a.deleted
    assert p.undelete(p.id) is p and not p.deleted and a.deleted and b.deleted
    assert p.undelete(max(x.id for x in (p, a, b, c)) + 1000) is None
    assert p.undelete(str(a.id)) is None and a.deleted


def test_delete_and_undelete_end_on_cycles_of_children():
    p, a, _, _ = tree()
    a.child_pipelines.append(p)
    p.delete()
    assert p.deleted and a.deleted
    assert p.undelete(-5) is None


def test_pickling_keeps_all_but_the_logger_and_unpicklable_store_entries():
    calls = []
    p = Pipeline("Saved", steps=[Record("A", calls, issue="kept")])
    p.store.dataset = "dataset"
    p.store.model = "model"
    p.store.kept = "entry"
    p.model = "pipeline model"
    p.run()
    p.delete()
    p.add_segment(Segment("s", "r", [True], {"t"}))
    state = p.__getstate__()
    assert "log" not in state and "log" in vars(p) and state["name"] == "Saved"
    restored = pickle.loads(pickle.dumps(p))
    assert restored.name == "Saved" and restored.deleted and restored.state is PipelineState.COMPLETE
    assert [i.name for i in restored.issues] == ["kept"] and isinstance(restored.steps[0], Record)
    assert restored.log is logging.getLogger("kirv.pipeline.Saved")
    assert restored.store.kept == "entry" and restored.model == "pipeline model"
    assert not hasattr(restored.store, "dataset") and not hasattr(restored.store, "model")
    assert restored.add_segment(Segment("t", "r", [False], {"u"})) == "s"


def test_setstate_adds_the_logger_to_the_given_state():
    p = Pipeline.__new__(Pipeline)
    state = {"name": "Restored", "x": 1}
    p.__setstate__(state)
    assert state["log"] is logging.getLogger("kirv.pipeline.Restored") and p.x == 1
    bare = Pipeline.__new__(Pipeline)
    bare.__setstate__({"x": 1})
    assert not hasattr(bare, "log")
