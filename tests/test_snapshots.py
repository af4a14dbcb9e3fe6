"""Snapshots, the snapshot manager, the scan frame (with stand-in pipelines), the metric and drift
scans' checks and arguments, result tables and significant features."""
import inspect
import json
import os
import sqlite3
import subprocess
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LogisticRegression

import kirv
from kirv import projects, snapshots
from kirv.biasparams import BiasParams
from kirv.config import kirv_config
from kirv.datasets.backend import DataBackend
from kirv.db import handlers
from kirv.db.events import EVENT_HANDLERS, Events
from kirv.db.models import Issue as IssueRecord, Scan, ScanStatus, Segment as SegmentRecord, Snapshot as SnapshotRecord
from kirv.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from kirv.model import Model as UserModel
from kirv.snapshot_stage import SnapshotStage, SnapshotStatus
from kirv.snapshots import Snapshot, output_to_dataframe
from dashboard_support import Answer, dashboard, logged_in, saas  # noqa: F401
from recording_support import (PARAMS, FakePipeline, aggregate, bias_dataset, finished, frame, issue,  # noqa: F401
                               recording_db, segment, simple_dataset)


@pytest.fixture
def project(recording_db):
    return projects.open("snapshots")


@pytest.fixture
def model():
    return UserModel(model_architecture=LogisticRegression(), model_label="lr")


@pytest.fixture
def stand_ins(monkeypatch):
    """Every threshold-scan pipeline replaced by a recording stand-in."""
    FakePipeline.created.clear()
    made = {}
    for name in ("AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline", "IdentifyFeatureDriftPipeline",
                 "IdentifyTargetDriftPipeline", "IdentifyConceptDriftPipeline"):
        cls = type(name, (FakePipeline,), {})
        monkeypatch.setattr(snapshots, name, cls, raising=False)
        made[name] = cls
    return made


def scans(session):
    return session.query(Scan).order_by(Scan.start_time).all()


# ---------------------------------------------------------------------------------------------
# Snapshots and the manager
# ---------------------------------------------------------------------------------------------

def test_create_stores_a_snapshot_with_the_defaults(project, model):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model)
    assert snapshot.id is not None and snapshot.project is project
    assert (snapshot.pipeline_id, snapshot.run_id, snapshot.stage, snapshot.status) == (
        None, None, SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL)
    assert snapshot.significant_features == [] and snapshot.store is not project.snapshots.create(
        name="t", dataset=snapshot.dataset, model=None).store


@pytest.mark.parametrize("given, expected", [({}, ("P", "R")), ({"pipeline_id": "X"}, ("X", "R")),
                                             ({"pipeline_run_id": "Y"}, ("P", "Y"))])
def test_create_inside_pipeline_details(project, given, expected):
    with kirv.kirv_pipeline_details("outer", "o"):
        with kirv.kirv_pipeline_details("P", "R"):
            snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None, **given)
    assert (snapshot.pipeline_id, snapshot.run_id) == expected


def test_create_passes_further_fields_and_refuses_its_own(recording_db, project):
    params = BiasParams(**PARAMS)
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None, stage=SnapshotStage.PRODUCTION,
                                        status=SnapshotStatus.FINAL, bias_params=params)
    record = recording_db.get(SnapshotRecord, snapshot.id)
    assert (record.stage, record.status, snapshot.bias_params) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL, params)
    before = recording_db.query(SnapshotRecord).count()
    for call in (lambda: project.snapshots.create("s", bias_dataset(), None),
                 lambda: project.snapshots.create(name="s", dataset=None, model=None, run_id="r"),
                 lambda: project.snapshots.create(name="s", dataset=None, model=None, colour="red")):
        with pytest.raises(TypeError):
            call()
    assert recording_db.query(SnapshotRecord).count() == before


def _fail(*args, **kwargs):
    raise RuntimeError("cannot summarise")


def rows_per_table(session):
    from kirv.db.models import Base

    session.expire_all()
    return {t.name: session.execute(sa.select(sa.func.count()).select_from(t)).scalar() for t in Base.metadata.sorted_tables}


def failing_after(name, later):
    """The charting function `name`, failing once it has stored what it makes of the dataset `later`."""
    from kirv import charting

    real = getattr(charting, name)

    def run(dataset, *args, **kwargs):
        result = real(dataset, *args, **kwargs)
        if dataset is later:
            raise RuntimeError("cannot summarise")
        return result

    return run


@pytest.mark.parametrize("failing, stored_data", [
    ("base summary", True), ("comparison summary", True), ("profile", True), ("base summary", False),
    ("profile", False), ("comparison summary after its record", False), ("comparison profile after its records", False),
    ("comparison profile after its records", True),
])
def test_a_failed_creation_leaves_no_records_and_a_retry_stands_alone(recording_db, project, model, monkeypatch,
                                                                       failing, stored_data):
    from kirv import charting
    from kirv.db.models import Data, DataConfig

    base, later = bias_dataset(frame(60)), bias_dataset(frame(60, seed=5), name="later")
    if not stored_data:  # datasets whose data records the snapshot makes itself
        recording_db.query(DataConfig).delete()
        recording_db.query(Data).delete()
        recording_db.commit()
    before = rows_per_table(recording_db)
    with monkeypatch.context() as patch:
        if failing == "profile":
            patch.setattr(charting, "generate_data_profile", _fail)
        elif failing == "comparison summary after its record":
            patch.setattr(charting, "generate_summary_histograms", failing_after("generate_summary_histograms", later))
        elif failing == "comparison profile after its records":
            patch.setattr(charting, "generate_data_profile", failing_after("generate_data_profile", later))
        else:
            patch.setattr(type(later if failing == "comparison summary" else base), "histogram", _fail)
        with pytest.raises(RuntimeError, match="cannot summarise"):
            project.snapshots.create(name="s", dataset=base, comparison_dataset=later, model=model,
                                     generate_data_profiles=True)
    # Nothing the creation stored is left: no snapshot, data, model, summary or profile record.
    assert rows_per_table(recording_db) == before
    assert project.snapshots.get_by_name("s") is None
    made = project.snapshots.create(name="s", dataset=base, comparison_dataset=later, model=model,
                                    generate_data_profiles=True)
    assert project.snapshots.get_by_name("s").id == made.id and recording_db.query(SnapshotRecord).count() == 1


def test_a_failed_creation_keeps_the_summaries_another_snapshot_relies_on(recording_db, project, model, monkeypatch):
    from kirv import charting

    base, later = bias_dataset(frame(60)), bias_dataset(frame(60, seed=5), name="later")
    kept = project.snapshots.create(name="first", dataset=base, model=model, generate_data_profiles=True)
    before = rows_per_table(recording_db)
    monkeypatch.setattr(charting, "generate_data_profile", failing_after("generate_data_profile", later))
    with pytest.raises(RuntimeError, match="cannot summarise"):
        project.snapshots.create(name="s", dataset=base, comparison_dataset=later, model=model,
                                 generate_data_profiles=True)
    assert rows_per_table(recording_db) == before
    assert project.snapshots.get_by_id(kept.id) is not None


class AboveFifty:
    """A fitted model of the user's own: approves a value above 50 in one column."""

    def __init__(self, column):
        self.column = column

    def predict(self, x):
        return (x[self.column].to_numpy(dtype=float) > 50).astype(int)


# Column labels of NumPy's scalar types (and of the interpreter's numbers), beside labels that are
# texts, with every record a creation writes of them: summaries, profiles, significant features.
LABELS = [np.int64(3), np.int32(3), np.uint64(3), np.int8(2), np.bool_(True), np.float32(2.5), np.float64(2.5), 7, 1.5,
          False, np.str_("s")]


def _approved_above_fifty(label, seed, name):
    """A dataset whose column `label` decides approval (above 50, with noise), beside age and gender."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({label: rng.normal(50, 10, 200), "age": rng.normal(40, 9, 200),
                         "gender": rng.choice(["male", "female"], 200)})
    data["approved"] = (data[label] + rng.normal(0, 3, 200) > 50).astype(int)
    return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS), name=name,
                                           register_creation=False)


@pytest.mark.parametrize("label", LABELS, ids=lambda v: f"{type(v).__name__}-{v}")
def test_numeric_column_labels_are_recorded_as_the_numbers_they_are(recording_db, project, label):
    from kirv.db.models import ChartSubmission, DataFeatureProfile

    dataset = _approved_above_fifty(label, seed=1, name="labels")
    snapshot = project.snapshots.create(name="s", dataset=dataset, generate_data_profiles=True,
                                        enable_significance_calculation=True,
                                        model=UserModel(model_fitted=AboveFifty(label)))
    # JSON names the members as it names the keys of the interpreter's own numbers.
    text = json.loads(json.dumps({label.item() if isinstance(label, np.generic) else label: 0}))
    summary = recording_db.query(ChartSubmission).filter(ChartSubmission.hash == dataset.overall_checksum).one().summary
    assert list(summary) == [*text, "age", "approved"]
    profiles = recording_db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
    assert {p.feature for p in profiles} == {str(label), "age", "approved", "gender"}
    assert set(snapshot.significant_features) == {label, "age"}
    stored = recording_db.get(SnapshotRecord, snapshot.id).significant_features
    assert sorted(stored.split(",")) == sorted([str(label), "age"])


@pytest.mark.parametrize("label", ["a\\\\b", "a\\x00b"], ids=["two backslashes", "backslash x00"])
def test_significant_features_read_back_name_the_columns_they_were(recording_db, project, label):
    """A column whose name holds what a recorded text escapes ("\\\\" or "\\x00") is named alike by the
    snapshot read back."""
    dataset = _approved_above_fifty(label, seed=2, name="escapes")
    snapshot = project.snapshots.create(name="s", dataset=dataset, enable_significance_calculation=True,
                                        model=UserModel(model_fitted=AboveFifty(label)))
    assert label in snapshot.significant_features
    read = project.snapshots.get_by_id(snapshot.id).significant_features
    assert read == snapshot.significant_features and set(read) <= set(dataset.all_feature_names)


def test_identity_and_rebuilt_snapshots(recording_db, project):
    fields = dict(name="n", dataset=None, model=None, project=project, comparison_dataset=None)
    a, b, new = Snapshot(id="1", **fields), Snapshot(id="1", **dict(fields, name="m")), Snapshot.__new__(Snapshot)
    new.id = None
    assert a == b and hash(a) == hash(b) and a != "1" and new != new
    record = SnapshotRecord(id="r", name="n", significant_features="a,b", stage=SnapshotStage.PRODUCTION)
    assert Snapshot.from_record(record, project).significant_features == ["a", "b"]
    for empty in ("", None):
        record.significant_features = empty
        assert Snapshot.from_record(record, project).significant_features == []
    item = {"id": "d", "name": "n", "stage": 1, "status": 0, "significant_features": "", "pipeline_id": None,
            "run_id": None}
    rebuilt = Snapshot.from_json(item, project)
    assert (rebuilt.stage, rebuilt.significant_features, rebuilt.dataset) == (1, [], None)


def test_lookups_stay_within_the_managers_project_oldest_first(project):
    other = projects.open("other")
    data = bias_dataset()
    theirs = other.snapshots.create(name="same", dataset=data, model=None)
    first = project.snapshots.create(name="same", dataset=data, model=None)
    project.snapshots.create(name="same", dataset=data, model=None)
    assert project.snapshots.get_by_name("same").id == first.id
    assert other.snapshots.get_by_name("same").id == theirs.id
    assert project.snapshots.get_by_name("nothing") is None and project.snapshots.get_by_id("nothing") is None
    found = project.snapshots.get_by_id(first.id)
    assert found == first and found.dataset is None and found.project is project
    assert len(project.snapshots.get_all()) == 2


def test_listing_merges_the_dashboards_snapshots(project, logged_in):
    local = project.snapshots.create(name="local", dataset=bias_dataset(), model=None)
    item = {"name": "x", "stage": 0, "status": 0, "significant_features": "a", "pipeline_id": None, "run_id": None}
    logged_in.answer("/api/sync/snapshot", Answer(200, {"snapshots": [dict(item, id=local.id), dict(item, id="remote")]}))
    listed = {s.id: s for s in project.snapshots.get_all()}
    assert set(listed) == {local.id, "remote"} and listed[local.id].name == "local"
    assert listed["remote"].significant_features == ["a"] and listed["remote"].project is project
    assert logged_in.received("/api/sync/snapshot")[-1].json() == {"token": "secret-token", "project": project.id}


def test_store_getters_and_hooks(project):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None)
    assert snapshot.get_bias_metrics() is snapshot.store is snapshot.get_accuracy_metrics()
    assert snapshot.evaluate_bias() is None and snapshot.evaluate_data_leakage() is None


# ---------------------------------------------------------------------------------------------
# The scan frame and the metric scans
# ---------------------------------------------------------------------------------------------

def test_a_scan_returns_its_tables_and_completes_its_record(recording_db, project, stand_ins, finished, model):
    stand_ins["AccuracyMetricsScanPipeline"].__init__ = lambda self, **kw: FakePipeline.__init__(
        self, segments=[segment("all", "all")], issues=[issue(), issue()], aggregates=[aggregate()],
        metrics={"accuracy": 0.4}, **kw)
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model)
    segments, issues, aggregates = snapshot.scan_accuracy_metrics({"accuracy": (0.5, 1.0)},
                                                                  positive_outcome_label=2, negative_outcome_label=5)
    assert list(segments.columns) == ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"]
    assert len(issues) == 2 and list(issues.columns)[:3] == ["name", "feature", "segment"] and len(aggregates) == 1
    pipeline = FakePipeline.created[-1]
    assert pipeline.kwargs["bias_params"] == BiasParams(protected=None, privileged=None, unprivileged=None,
                                                        positive_outcome_label=2, negative_outcome_label=5)
    assert pipeline.kwargs["threshold_lookup"] == {"accuracy": (0.5, 1.0)} and pipeline.kwargs["model"] is model
    assert finished[-1][2:] == ([pipeline], "scan_accuracy_metrics")
    scan = scans(recording_db)[-1]
    assert (scan.name, scan.status, scan.end_time is not None) == ("Scan 1", ScanStatus.COMPLETED, True)
    assert [m.name for m in scan.metrics] == ["accuracy"] and len(scan.issues) == 2


@pytest.mark.parametrize("error", [RuntimeError("step failed"), KeyboardInterrupt("step failed")],
                         ids=["error", "Ctrl-C"])
def test_a_failing_pipeline_ends_its_scan_failed_and_reraises(recording_db, project, stand_ins, finished, model,
                                                              error):
    stand_ins["BiasMetricsScanPipeline"].__init__ = lambda self, **kw: FakePipeline.__init__(
        self, segments=[segment("all", "all")], issues=[issue()], fail=error, **kw)
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model, bias_params=BiasParams(**PARAMS))
    with pytest.raises(type(error), match="step failed"):
        snapshot.scan_bias_metrics({})
    scan = scans(recording_db)[-1]
    assert (scan.status, scan.end_time is not None, finished) == (ScanStatus.FAILED, True, [])
    assert scan.log == f"{type(error).__name__}: step failed"
    assert recording_db.query(SegmentRecord).count() == recording_db.query(IssueRecord).count() == 0


_KILLED_MID_SCAN = """
import os, signal
import numpy as np, pandas as pd
import kirv
from kirv.model import Model

class Killed:
    def predict(self, x):
        os.kill(os.getpid(), signal.SIGKILL)

rows = pd.DataFrame({"x": np.arange(40.0), "y": np.arange(40) % 2})
dataset = kirv.SimpleDatasetBuilder.dataset(rows, label="y")
snapshot = kirv.projects.open("p").snapshots.create(name="s", dataset=dataset, model=Model(model_fitted=Killed()))
snapshot.scan_accuracy_metrics({})
"""


def test_a_scan_killed_with_its_process_stays_started_without_an_end_time(tmp_path):
    """Nothing runs when a process is killed: its scan's record keeps the state it had, started."""
    database = tmp_path / "killed.db"
    env = dict(os.environ, KIRV_DSN=f"sqlite:///{database}")
    done = subprocess.run([sys.executable, "-c", _KILLED_MID_SCAN], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == -9, done.stderr[-2000:]
    with sqlite3.connect(database) as connection:
        assert connection.execute("SELECT status, end_time FROM scan").fetchall() == [("STARTED", None)]


def test_a_failing_pipeline_constructor_also_ends_the_scan_failed(recording_db, project, stand_ins, model):
    def refuse(self, **kwargs):
        raise ValueError("Both the upper and lower threshold cannot be ignored.")

    stand_ins["AccuracyMetricsScanPipeline"].__init__ = refuse
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model)
    with pytest.raises(ValueError, match="cannot be ignored"):
        snapshot.scan_accuracy_metrics({})
    assert scans(recording_db)[-1].status == ScanStatus.FAILED


def refusals():
    simple = "The snapshot (class <class 'kirv.datasets.pandas.simple_pandas_dataset.SimplePandasDataset'>) " \
             "does  not contain an appropriate dataset for this scan. The scan compares the groups of a protected " \
             "attribute, which a bias dataset keeps: create the snapshot with " \
             "dataset=kirv.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...)."
    return [
        ("scan_accuracy_metrics", dict(thresholds={}), "simple", None, ValueError,
         "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not provide "
         "predictions."),
        ("scan_bias_metrics", dict(thresholds={}), "simple", "model", ValueError, simple),
        ("scan_bias_metrics", dict(thresholds={}), "bias", None, ValueError,
         "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not provide "
         "predictions."),
        ("scan_drift_metrics", dict(drift_measures=["nothing"]), "pair", None, ValueError,
         "No appplicable drift measures available. scan_drift_metrics: drift_measures names no drift measure "
         "'nothing'; the drift measures are 'psi', 'jensen_shannon', 'kolmogorov_smirnov', so nothing is left to "
         "test. Give names among them, or leave drift_measures out (None) to test them all."),
        ("scan_concept_drift_metrics", dict(thresholds={}, concept_drift_measures=["nothing"]), "pair", None,
         ValueError, "No appplicable concept drift measures available. scan_concept_drift_metrics: "
                     "concept_drift_measures names no concept drift measure 'nothing'; the concept drift measures "
                     "are 'earth_mover_distance', 'jensen_shannon_distance', 'kl_divergence', so nothing is left to "
                     "test. Give names among them, or leave concept_drift_measures out (None) to test them all."),
        ("scan_drift_metrics", dict(), "bias", None, ValueError,
         "Unable to run drift scan on a snapshot that does not have two datasets"),
        ("scan_target_drift_metrics", dict(thresholds={}), "bias", None, ValueError,
         "Unable to run target drift scan on a snapshot that does not have two datasets"),
        ("scan_concept_drift_metrics", dict(thresholds={}), "bias", None, ValueError,
         "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets"),
        ("scan_drift_metrics", dict(threshold_upper=0.5), "pair", None, TypeError,
         "IdentifyFeatureDriftPipeline() got multiple values for keyword argument 'threshold_upper'"),
        ("scan_target_drift_metrics", dict(), "pair", None, TypeError, None),
        ("scan_concept_drift_metrics", dict(thresholds={}, max_tree_depth=3), "pair", None, TypeError, None),
    ]


@pytest.mark.parametrize("method, kwargs, data, with_model, error, message", refusals())
def test_refusals_come_before_the_scan_starts(recording_db, project, stand_ins, model, method, kwargs, data,
                                              with_model, error, message):
    base = simple_dataset() if data == "simple" else bias_dataset()
    comparison = bias_dataset(frame(seed=1), name="later") if data == "pair" else None
    snapshot = project.snapshots.create(name="s", dataset=base, comparison_dataset=comparison,
                                        model=model if with_model else None)
    with pytest.raises(error) as raised:
        getattr(snapshot, method)(**kwargs)
    if message:
        assert str(raised.value) == message
    assert scans(recording_db) == [] and FakePipeline.created == []


def test_concept_drift_refuses_another_backend_first():
    spark = SimpleNamespace(data_backend=DataBackend.SPARK)
    snapshot = Snapshot(id="x", name="n", dataset=spark, model=None, project=None, comparison_dataset=None)
    with pytest.raises(NotImplementedError) as raised:
        snapshot.scan_concept_drift_metrics({})
    assert str(raised.value) == "scan_concept_drift_metrics not implemented for DataBackend.SPARK backend."


def test_without_the_start_handler_a_scan_fails_on_its_missing_record(project, stand_ins, model):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model, bias_params=BiasParams(**PARAMS))
    EVENT_HANDLERS[Events.SCAN_STARTED].discard(handlers.scan_started)
    try:
        with pytest.raises(KeyError, match="scan"):
            snapshot.scan_bias_metrics({})
    finally:
        handlers.register_db_handlers()


def test_thresholds_come_from_the_configuration_or_are_required(project, stand_ins, tmp_path, finished, model):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model, bias_params=BiasParams(**PARAMS))
    with pytest.raises(TypeError):
        snapshot.scan_bias_metrics()
    config = tmp_path / "c.json"
    config.write_text('{"scan_bias_metrics": {"thresholds": {"equal_opportunity": [0.0, 0.1]}}}')
    with kirv_config(str(config)):
        snapshot.scan_bias_metrics()
    assert FakePipeline.created[-1].kwargs["threshold_lookup"] == {"equal_opportunity": [0.0, 0.1]}
    assert finished[-1][3] == "scan_bias_metrics"


@pytest.mark.parametrize("names, expected", [
    (["kolmogorov_smirnov", "psi"], ["psi", "kolmogorov_smirnov"]), (["psi", "psi", "unknown"], ["psi"]),
    ([], "registry"), (None, "registry")])
def test_drift_measures_by_name_in_registry_order(project, stand_ins, names, expected):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None,
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snapshot.scan_drift_metrics(drift_measures=names, number_of_bins=20)
    unknown = [str(w.message) for w in caught if "names no drift measure" in str(w.message)]
    assert unknown == (["scan_drift_metrics: drift_measures names no drift measure 'unknown'; the drift measures "
                        "are 'psi', 'jensen_shannon', 'kolmogorov_smirnov' (the unknown names are ignored)"]
                       if names and "unknown" in names else [])
    kwargs = FakePipeline.created[-1].kwargs
    if expected == "registry":
        assert kwargs["drift_measures"] is DRIFT_MEASURES
    else:
        assert [m.__name__ for m in kwargs["drift_measures"]] == expected
    assert (kwargs["threshold_lower"], kwargs["threshold_upper"], kwargs["number_of_bins"]) == (0.0, 0.2, 20)
    assert kwargs["datasets"] == [snapshot.dataset, snapshot.comparison_dataset]


@pytest.mark.parametrize("significant, given, expected", [
    (["age", "income"], None, ["age", "income"]), ([], None, None), (["age"], ["income"], ["income"])])
def test_feature_drift_defaults_to_the_significant_features(project, stand_ins, significant, given, expected):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None, significant_features=significant,
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"))
    snapshot.scan_drift_metrics(features=given)
    assert FakePipeline.created[-1].kwargs["features"] == expected


def test_target_and_concept_drift_pipelines_and_types(recording_db, project, stand_ins, finished):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None,
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"))
    snapshot.scan_target_drift_metrics({}, ignore_upper_threshold=True, ignore_lower_threshold=False)
    target = FakePipeline.created[-1].kwargs
    assert (target["ignore_upper"], target["ignore_lower"], "features" in target) == (True, False, False)
    snapshot.scan_concept_drift_metrics({"kl_divergence": (0, 1)}, number_of_bins=7)
    concept = FakePipeline.created[-1].kwargs
    assert concept["concept_drift_measures"] is CONCEPT_DRIFT_MEASURES and concept["number_of_bins"] == 7
    assert [s.type.name for s in scans(recording_db)] == ["DRIFT METRICS", "CONCEPT DRIFT METRICS"]
    assert [f[3] for f in finished] == ["scan_target_drift_metrics", "scan_concept_drift_metrics"]


SCAN_NAMES = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
              "scan_concept_drift_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca",
              "scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca",
              "scan_bias_sources", "scan_leakage", "scan_target_leakage", "scan_demographic_leakage",
              "scan_data_issues", "scan_expectations"]


@pytest.mark.parametrize("name", SCAN_NAMES)
def test_scan_methods_keep_their_names_and_signatures(name):
    method = getattr(Snapshot, name)
    params = list(inspect.signature(method).parameters)
    assert method.__name__ == name and params[0] == "self"
    if name == "scan_expectations":
        assert params[1:] == ["validator", "context", "suite_name", "results"]


@pytest.mark.parametrize("name, needs", [("scan_accuracy_metrics_rca", "IdentifyAccuracyMetricIssuesRCA"),
                                         ("scan_drift_metrics_rca", "IdentifyFeatureDriftIssuesRCA")])
def test_scans_whose_pipeline_the_build_lacks_say_what_is_missing(recording_db, project, model, monkeypatch, name,
                                                                  needs):
    import kirv.pipelines

    monkeypatch.delattr(kirv.pipelines, needs)
    monkeypatch.delattr(snapshots, needs, raising=False)
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=model,
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"))
    with pytest.raises(NotImplementedError, match=needs):
        getattr(snapshot, name)()
    assert scans(recording_db) == []


# ---------------------------------------------------------------------------------------------
# Result tables
# ---------------------------------------------------------------------------------------------

def test_result_tables():
    assert output_to_dataframe(()) == ()
    empty = output_to_dataframe(([], [], []))
    assert all(f.empty and len(f.columns) == 0 for f in empty)
    mask = np.array([True, False, True])
    rows = [segment("a", "x > 1", mask=mask), segment("b", "x > 2", parent="x > 1", mask=[True, False])]
    (table,) = output_to_dataframe((rows,))
    reference = pd.DataFrame(rows)
    assert list(table.columns) == list(reference.columns) and list(table.index) == [0, 1]
    assert table.dtypes.tolist() == reference.dtypes.tolist()
    copied = table.loc[0, "mask"]
    assert copied is not mask and np.array_equal(copied, mask)
    assert table.loc[1, "mask"] == [True, False] and table.loc[1, "mask"] is not rows[1].mask
    assert table.loc[0, "tags"] == {"t"} and table.loc[0, "tags"] is not rows[0].tags


# ---------------------------------------------------------------------------------------------
# Significant features
# ---------------------------------------------------------------------------------------------

def numeric_dataset(columns=25, rows=300):
    rng = np.random.default_rng(3)
    data = pd.DataFrame(rng.normal(size=(rows, columns)), columns=[f"f{i}" for i in range(columns)])
    weights = np.linspace(3.0, 0.0, columns)
    data["approved"] = ((data.to_numpy() * weights).sum(axis=1) + rng.normal(size=rows) > 0).astype(int)
    return kirv.SimpleDatasetBuilder.dataset(data, label="approved", cont_col=[f"f{i}" for i in range(columns)],
                                             name="numeric")


def test_significant_features_rank_as_permutation_importance_does(project):
    dataset = numeric_dataset()
    snapshot = project.snapshots.create(name="s", dataset=dataset, enable_significance_calculation=True,
                                        model=UserModel(model_architecture=LogisticRegression()))
    reference = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    means = permutation_importance(reference, dataset.features_validation, dataset.target_validation, n_repeats=30,
                                   random_state=0).importances_mean
    expected = [dataset.feature_names[i] for i in np.argsort(means)[::-1][:20]]
    assert snapshot.significant_features == expected
    assert project.snapshots.get_by_id(snapshot.id).significant_features == expected
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == expected  # replaced, not appended


def test_significant_features_need_a_model(project):
    snapshot = project.snapshots.create(name="s", dataset=numeric_dataset(5), model=None)
    snapshot.significant_features.append("kept")
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == ["kept"]


# ---------------------------------------------------------------------------------------------
# Whole numbers beyond what 64 bits hold
# ---------------------------------------------------------------------------------------------

def _big_column(values, rows=60):
    return pd.Series([values[i % len(values)] for i in range(rows)], dtype=object)


BIG = {
    # name: (values of the column "big", builder arguments, its values as the dataset holds them)
    "beyond 2**64": ([2**70, 2**70 + 1, 5], {}, "texts"),
    "below -2**63": ([-(2**70), 3], {}, "texts"),
    "beside missing values": ([2**70, None], {}, "texts"),
    "2**63 beside -1": ([2**63, -1], {}, "texts"),
    "an id column": ([2**70 + 1, 2**70 + 2], {"id_col": ["big"]}, "texts"),
    "named continuous": ([2**70, 5], {"cont_col": ["big", "income"]}, "floats"),
    "2**63 beside -1, named continuous": ([2**63, -1, 7], {"cont_col": ["big", "income"]}, "floats"),
    "beyond the largest float, named continuous": ([10**400, -(10**400), 2**63, -1], {"cont_col": ["big", "income"]},
                                                   "floats"),
    # Whole numbers that a 64-bit type holds stay numbers of that type.
    "up to 2**64 - 1": ([2**64 - 1, 2**63], {}, "uint64"),
    "from -2**63": ([-(2**63), 2**62], {}, "int64"),
}


@pytest.mark.parametrize("builder", ["simple", "bias", "bias splits"])
@pytest.mark.parametrize("case", BIG)
def test_whole_numbers_beyond_64_bits_are_read_as_their_texts(recording_db, project, case, builder):
    values, arguments, held = BIG[case]
    data = frame(60)
    data["big"] = _big_column(values)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if builder == "simple":
            dataset = simple_dataset(data, register_creation=False, **arguments)
        elif builder == "bias":
            dataset = bias_dataset(data, register_creation=False, **arguments)
        else:
            dataset = kirv.BiasDatasetBuilder.datasets(data.iloc[:40], validation_features=data.iloc[40:],
                                                       label="approved", bias_params=BiasParams(**PARAMS),
                                                       register_creation=False, **arguments)
    column = dataset.to_dataframe()["big"] if "id_col" in arguments else dataset.features["big"]
    noted = [str(w.message) for w in caught if "beyond what 64 bits hold" in str(w.message)]
    # The rows in another order (drawn into splits): the same values, each held as `held` says.
    given = values * (60 // len(values))
    as_float = lambda v: float(v) if abs(v) < 2**1024 else float("inf") if v > 0 else float("-inf")  # noqa: E731
    read = {"texts": lambda v: None if v is None else str(v), "floats": as_float}.get(held, lambda v: v)
    ordered = lambda items: sorted(items, key=repr)  # noqa: E731
    assert ordered(None if pd.isna(v) else v for v in column.tolist()) == ordered(map(read, given))
    assert len(noted) == (held == "texts")
    if held == "texts":
        assert "'big'" in noted[0]
    elif held in ("uint64", "int64"):
        assert str(column.dtype) == held
    # The dataset is stored with its summaries and profiles, and exported whole.
    project.snapshots.create(name="s", dataset=dataset, generate_data_profiles=True, model=None)
    assert len(dataset.to_dataframe()) == 60


# ---------------------------------------------------------------------------------------------
# Profiles of a protected attribute kept among the features
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda data, name: bias_dataset(data, name=name, remove_protected_from_features=False),
    lambda data, name: bias_dataset(data, name=name, remove_protected_from_features=False,
                                    cat_col=["gender", "purpose"]),
    lambda data, name: kirv.BiasDatasetBuilder.datasets(data.iloc[:40], validation_features=data.iloc[40:],
                                                        label="approved", bias_params=BiasParams(**PARAMS), name=name,
                                                        remove_protected_from_features=False),
    lambda data, name: bias_dataset(data, name=name, cat_col=["gender", "purpose"]),
], ids=["kept", "kept and in cat_col", "kept in split frames", "removed, named in cat_col"])
def test_the_protected_column_is_profiled_once(recording_db, project, make):
    from kirv.db.models import DataFeatureProfile

    base, later = make(frame(60), "base"), make(frame(60, seed=5), "later")
    project.snapshots.create(name="s", dataset=base, comparison_dataset=later, model=None, generate_data_profiles=True)
    for dataset in (base, later):
        profiles = recording_db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
        names = sorted(p.feature for p in profiles)
        assert names == sorted({*dataset.feature_names, "gender", "approved"}), dataset.name
        (gender,) = [p for p in dataset.generate_data_profile().feature_profiles if p.feature == "gender"]
        assert gender.type.name == "Categorical" and gender.distinct_values == 2


# The outcome labels (positive, negative) and the groups (privileged, unprivileged) a frame holds as
# objects, whole numbers that no 64-bit integer type holds together.
BIG_CLASSES = {
    "beyond 2**64": ((2**70, 3), (2**70 + 1, -1)),
    "2**63 beside -1": ((2**63, -1), (-(2**70), 7)),
}


def _classes_frame(case):
    """A frame with recorded decisions, and its twin whose target, decisions and protected column hold
    the case's numbers in place of 1/0 and "male"/"female"; the bias parameters of each."""
    (positive, negative), (privileged, unprivileged) = BIG_CLASSES[case]
    plain = frame(200)
    plain["decision"] = np.where(np.random.default_rng(1).random(200) < 0.7, plain["approved"], 1 - plain["approved"])
    outcome = lambda column: pd.Series([positive if v == 1 else negative for v in column], dtype=object)  # noqa: E731
    big = plain.assign(approved=outcome(plain["approved"]), decision=outcome(plain["decision"]),
                       gender=pd.Series([privileged if g == "male" else unprivileged for g in plain["gender"]],
                                        dtype=object))
    big_params = dict(protected="gender", privileged=privileged, unprivileged=unprivileged,
                      positive_outcome_label=positive, negative_outcome_label=negative)
    return (plain, BiasParams(**PARAMS)), (big, BiasParams(**big_params))


@pytest.mark.parametrize("builder", ["bias", "bias splits", "simple"])
@pytest.mark.parametrize("case", BIG_CLASSES)
def test_labels_and_groups_given_as_the_big_numbers_the_frame_holds_name_their_rows(recording_db, project, case,
                                                                                    builder):
    accuracy = {name: (1.5, 2.0) for name in ("accuracy", "true_pos_rate", "true_neg_rate")}
    bias = {name: (5.0, 6.0) for name in ("demographic_parity", "equal_opportunity")}
    found = []
    for data, params in _classes_frame(case):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if builder == "simple":
                dataset = kirv.SimpleDatasetBuilder.dataset(data, label="approved", prediction="decision",
                                                            register_creation=False)
            elif builder == "bias":
                dataset = kirv.BiasDatasetBuilder.dataset(data, label="approved", prediction="decision",
                                                          bias_params=params, register_creation=False)
            else:
                dataset = kirv.BiasDatasetBuilder.datasets(data.iloc[:150], validation_features=data.iloc[150:],
                                                           label="approved", prediction="decision",
                                                           bias_params=params, register_creation=False)
        said = [str(w.message) for w in caught]
        assert not [m for m in said if "occurs in no" in m], said
        if params.positive_outcome_label != 1:
            # Said of the target and the protected column, without the advice that fits features only.
            noted = [m for m in said if "beyond what 64 bits hold" in m]
            classes = [m for m in noted if "'approved'" in m]
            assert len(classes) == 1 and "cont_col" not in classes[0]
            if builder != "simple":
                assert [m for m in noted if "'gender'" in m and "cont_col" not in m]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if builder == "simple":
                snapshot = project.snapshots.create(name=case, dataset=dataset, model=None)
                _, issues, _ = snapshot.scan_accuracy_metrics(
                    accuracy, positive_outcome_label=params.positive_outcome_label,
                    negative_outcome_label=params.negative_outcome_label)
                frames = [issues]
            else:
                snapshot = project.snapshots.create(name=case, dataset=dataset, model=None, bias_params=params)
                frames = [snapshot.scan_accuracy_metrics(accuracy)[1],
                          snapshot.scan_bias_metrics(bias, metric_filter=list(bias), ignore_lower_threshold=False)[1]]
        found.append(sorted((row.metric.__name__, round(row.metric_value, 12)) for f in frames
                            for row in f.itertuples()))
    # Every metric tested, with the values of the frame of small labels and texts.
    plain, big = found
    assert len(plain) == len(accuracy) + (0 if builder == "simple" else len(bias))
    assert big == plain


def test_a_dataset_made_directly_keeps_whole_numbers_beyond_64_bits_as_objects(recording_db, project):
    from kirv.datasets.pandas import SimplePandasDataset

    x = pd.DataFrame({"a": np.linspace(0, 1, 30), "big": _big_column([2**70, 2**70 + 1, -(2**70)], 30)})
    y = pd.Series([0, 1] * 15, name="y")
    dataset = SimplePandasDataset(x_train=x, y_train=y, x_valid=x, y_valid=y, feature_names=["a", "big"],
                                  continuous_features=["a"], categorical_features=["big"], target_name="y")
    exported = dataset.to_dataframe()
    # The other columns take the frame library's nullable types; the numbers no such type holds stay.
    assert str(exported["a"].dtype) == "Float64" and exported["big"].tolist() == x["big"].tolist() * 2
    project.snapshots.create(name="direct", dataset=dataset, comparison_dataset=dataset, model=None,
                             generate_data_profiles=True)
