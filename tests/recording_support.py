"""The library's own session pointed at a fresh database (SQLite and, when configured, PostgreSQL),
small datasets for projects and snapshots, every scan of a snapshot by name, and fakes of the
pipelines that scans run."""
import re

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.orm import scoped_session, sessionmaker

import kirv
from kirv.store import Store
from kirv.biasparams import BiasParams
from kirv.db.events import EVENT_HANDLERS, Events, register_handler
from kirv.pipeline import PipelineState
from kirv.pipeline_output import Issue, IssueAggregate, Segment


@pytest.fixture
def recording_db(db_dsn, monkeypatch):
    """The thread's session of the library, on a new database of each backend."""
    from kirv.db.models import session as module

    engine = module._make_engine(db_dsn)
    registry = scoped_session(sessionmaker(bind=engine))
    monkeypatch.setattr(module, "_engine", engine)
    monkeypatch.setattr(module, "_Session", registry)
    monkeypatch.setattr(module, "__migrated", False)
    session = module.get_session()
    yield session
    registry.remove()
    engine.dispose()


class Capture(list):
    """Every raising of some events, as (label, *arguments), while it is open."""

    def __init__(self, labels):
        super().__init__()
        self._handlers = []
        for event, label in labels.items():
            def handler(*args, _label=label):
                self.append((_label,) + args)
            self._handlers.append((event, handler))
            register_handler(event, handler)

    def close(self):
        for event, handler in self._handlers:
            EVENT_HANDLERS[event].discard(handler)


@pytest.fixture
def seen():
    """Records every DB_RECORD_CREATED, SUMMARY_CREATED and DATA_PROFILE_CREATED raised."""
    events = Capture({Events.DB_RECORD_CREATED: "record", Events.SUMMARY_CREATED: "summary",
                      Events.DATA_PROFILE_CREATED: "profile"})
    yield events
    events.close()


@pytest.fixture
def finished():
    """The arguments of every SCAN_FINISHED."""
    calls = []

    def on_finished(*args):
        calls.append(args)

    register_handler(Events.SCAN_FINISHED, on_finished)
    yield calls
    EVENT_HANDLERS[Events.SCAN_FINISHED].discard(on_finished)


def frame(rows=200, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "age": rng.integers(18, 70, rows),
        "income": rng.normal(50.0 + shift, 10.0, rows),
        "purpose": rng.choice(["car", "home", "business"], rows),
        "gender": rng.choice(["male", "female"], rows),
        "approved": rng.integers(0, 2, rows),
    })


PARAMS = dict(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
              negative_outcome_label=0)


def bias_dataset(data=None, name="credit", **kwargs):
    data = frame() if data is None else data
    return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS), name=name,
                                           **kwargs)


class Alternating:
    """A fitted model that predicts 0 and 1 by turns, whatever the rows hold."""

    def predict(self, x):
        return (np.arange(len(x)) % 2).astype(int)


def two_dataset_snapshot(project):
    """A snapshot of `project` with bias parameters, the alternating model, the sample frame as its dataset
    and the frame shifted by 5 as its comparison dataset."""
    from kirv.model import Model
    return kirv.projects.open(project).snapshots.create(
        name="s", dataset=bias_dataset(), comparison_dataset=bias_dataset(frame(seed=1, shift=5.0), name="later"),
        model=Model(model_fitted=Alternating()), bias_params=BiasParams(**PARAMS))


def simple_dataset(data=None, name="credit-simple", **kwargs):
    data = frame() if data is None else data
    return kirv.SimpleDatasetBuilder.dataset(data, label="approved", name=name, **kwargs)


def read_back(recorded):
    """The value a recorded text stands for: "\\\\" a backslash, "\\x00" a NUL, any other backslash itself."""
    return re.sub(r"\\(\\|x00)", lambda m: "\\" if m.group(1) == "\\" else "\x00", recorded)


def segment(name, rule, raw=None, parent=None, tags=("t",), mask=None):
    return Segment(name=name, business_rule=rule, mask=np.ones(4, bool) if mask is None else mask, tags=set(tags),
                   raw_business_rule=raw if raw is not None else rule, parent_segment_business_rule=parent)


def issue(name="low_accuracy", segment_name="all", value=0.4, metric=None):
    return Issue(name=name, feature="income", segment=segment_name, measure=None, measure_value=None, metric=metric,
                 metric_value=value, threshold=(0.5, 1.0), value=value, record=None)


class FakePipeline:
    """What a scan and the finish handler read of a pipeline: results, a store and a state."""

    created = []

    def __init__(self, segments=(), issues=(), aggregates=(), metrics=None, fail=None, **kwargs):
        self.kwargs = kwargs
        self.name = "FakePipeline"
        self.state = PipelineState.IDLE
        self._segments, self._issues, self._aggregates = list(segments), list(issues), list(aggregates)
        self.store = Store()
        if metrics is not None:
            self.store.metrics = metrics
        self.fail = fail
        FakePipeline.created.append(self)

    def run(self):
        self.state = PipelineState.RUNNING
        if self.fail is not None:
            self.state = PipelineState.FAILED
            raise self.fail
        self.state = PipelineState.COMPLETE

    def get_segments(self):
        return self._segments

    def get_issues_output(self):
        return self._issues

    def get_aggregate_issues(self):
        return self._aggregates


def aggregate(name="low_accuracy"):
    a = IssueAggregate(name=name)
    a.features.add("income")
    a.segments.add("all")
    a.total_issues_tested, a.issues_found = 3, 1
    return a


def outcome_texts(yes, no, dtype=None):
    """What makes outcomes of another form of 0/1 outcomes: `yes` for 1 and `no` for 0, as objects or
    as an array of `dtype`."""
    def convert(values):
        out = np.where(values == 1, yes, no).astype(object)
        return out if dtype is None else pd.Series(out, dtype=dtype).array
    return convert


def comparable(table):
    """A result table without its masks and records, its functions named and its sets sorted, so that
    the tables of two scans compare with `assert_frame_equal`."""
    table = table.drop(columns=[c for c in ("mask", "record") if c in table.columns])
    return table.map(lambda v: v.__name__ if callable(v) else sorted(v) if isinstance(v, set) else v)


class ByIncome:
    """A fitted model of the user's own: approves an income above 50."""

    def predict(self, x):
        return (x["income"].to_numpy(dtype=float) > 50).astype(int)


# Every scan of a snapshot, by name, with its defaults (and thresholds where it needs them).
SNAPSHOT_SCANS = {
    "accuracy": lambda s: s.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}),
    "bias": lambda s: s.scan_bias_metrics({}),
    "drift": lambda s: s.scan_drift_metrics(),
    "target drift": lambda s: s.scan_target_drift_metrics({}),
    "concept drift": lambda s: s.scan_concept_drift_metrics({}),
    "accuracy rca": lambda s: s.scan_accuracy_metrics_rca(),
    "bias rca": lambda s: s.scan_bias_metrics_rca(),
    "drift rca": lambda s: s.scan_drift_metrics_rca(),
    "target drift rca": lambda s: s.scan_target_drift_metrics_rca(),
    "concept drift rca": lambda s: s.scan_concept_drift_metrics_rca(),
    "bias sources": lambda s: s.scan_bias_sources(auto=True),
    "leakage": lambda s: s.scan_leakage(),
    "target leakage": lambda s: s.scan_target_leakage(),
    "demographic leakage": lambda s: s.scan_demographic_leakage(),
    "data issues": lambda s: s.scan_data_issues(),
    "expectations": lambda s: s.scan_expectations(validator=s.get_validator()),
}
