"""The metric and drift scans end to end on the sample data, with the threshold-scan pipelines of
`kirv.pipelines`: the returned tables and the stored scan record of each family, and a scan that
fails inside its pipeline."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import kirv
import kirv.pipelines
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.db.models import Scan, ScanStatus
from kirv.metrics import BIAS_METRICS
from kirv.model import DefaultRandomForestClassifier
from kirv.model import Model as UserModel
from recording_support import PARAMS, recording_db  # noqa: F401
from recording_support import comparable
from recording_support import frame as applicants
from recording_support import outcome_texts as texts

NEEDED = ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline", "IdentifyFeatureDriftPipeline",
          "IdentifyTargetDriftPipeline", "IdentifyConceptDriftPipeline"]
pytestmark = pytest.mark.skipif(not all(hasattr(kirv.pipelines, n) for n in NEEDED),
                                reason="the threshold-scan pipelines are not part of this build yet")


@pytest.fixture(scope="module")
def encoded():
    data = kirv.load_sample("credit_decisions").drop(columns=["applicant_id", "application_date"])
    data["credit_history_months"] = data["credit_history_months"].fillna(data["credit_history_months"].median())
    return data, pd.get_dummies(data, columns=["employment_type", "purpose", "region", "housing"], dtype=float)


def dataset(rows, name):
    return kirv.BiasDatasetBuilder.dataset(rows, label="approved", bias_params=BiasParams(**PARAMS), name=name)


@pytest.fixture
def halves(recording_db, encoded):
    data, frame = encoded
    project = projects.open("sample")
    return project.snapshots.create(
        name="halves", dataset=dataset(frame.iloc[:2000], "first"), comparison_dataset=dataset(frame.iloc[2000:], "second"),
        model=UserModel(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=0)),
        bias_params=BiasParams(**PARAMS))


def stored(session, snapshot):
    return session.query(Scan).filter_by(snapshot_id=snapshot.id).order_by(Scan.start_time).all()


def check_record(scan, number, frames, status=ScanStatus.COMPLETED):
    segments, issues, aggregates = frames
    assert (scan.name, scan.status, scan.end_time is not None) == (f"Scan {number}", status, True)
    assert len(scan.issues) == len(issues) and len(scan.issuesaggregate) == len(aggregates)
    assert len(scan.segments) == len(segments)


def test_accuracy_scan(recording_db, halves):
    frames = halves.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}, metric_filter=["accuracy"])
    issues = frames[1]
    assert len(issues) == 1 and issues.loc[0, "metric"].__name__ == "accuracy" and issues.loc[0, "metric_value"] < 0.99
    (scan,) = stored(recording_db, halves)
    check_record(scan, 1, frames)
    assert scan.type.name == "ACCURACY METRICS" and [m.name for m in scan.metrics] == ["accuracy"]


def test_bias_scan_finds_the_business_loan_gap_in_the_recorded_decisions(recording_db, encoded):
    data, frame = encoded
    business = frame[data["purpose"] == "business"].assign(decision=lambda f: f["approved"])
    decisions = kirv.BiasDatasetBuilder.dataset(business, label="approved", prediction="decision",
                                                bias_params=BiasParams(**PARAMS), name="business")
    snapshot = projects.open("sample").snapshots.create(name="business", dataset=decisions, model=None,
                                                        bias_params=BiasParams(**PARAMS))
    frames = snapshot.scan_bias_metrics({"demographic_parity": (-0.1, 0.1)}, metric_filter=["demographic_parity"])
    issues = frames[1]
    assert len(issues) == 1 and issues.loc[0, "metric_value"] > 0.25
    (scan,) = stored(recording_db, snapshot)
    check_record(scan, 1, frames)


def test_drift_scans_find_the_shift_between_the_halves(recording_db, halves):
    feature = halves.scan_drift_metrics({"psi": (0.0, 0.1)}, drift_measures=["psi"])
    assert {"income", "employment_type_contract", "purpose_business"} <= set(feature[1]["feature"])
    target = halves.scan_target_drift_metrics({})
    concept = halves.scan_concept_drift_metrics({})
    scans = stored(recording_db, halves)
    for number, (scan, frames) in enumerate(zip(scans, [feature, target, concept]), start=1):
        check_record(scan, number, frames)
    assert [s.type.name for s in scans] == ["DRIFT METRICS", "DRIFT METRICS", "CONCEPT DRIFT METRICS"]


def test_a_scan_with_both_sides_ignored_is_refused_before_it_starts(recording_db, halves):
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        halves.scan_bias_metrics({}, ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert stored(recording_db, halves) == []


def text_frame(n=300, seed=3):
    """Loan decisions with text categories and missing values, as real data has them."""
    rng = np.random.default_rng(seed)
    housing = rng.choice(["own", "rent", "free"], n).astype(object)
    income = rng.normal(50, 10, n)
    frame = pd.DataFrame({"income": income, "housing": housing, "gender": rng.choice(["male", "female"], n),
                          "approved": ((income - 50) / 10 + rng.normal(size=n) + (housing == "own") > 0).astype(int)})
    frame.loc[[5, 40], "income"] = np.nan
    frame.loc[[7, 90], "housing"] = None
    return frame


def test_scans_with_default_metrics_and_models_run_on_text_categories_and_missing_values(recording_db):
    data = kirv.BiasDatasetBuilder.dataset(text_frame(), label="approved", bias_params=BiasParams(**PARAMS), name="t")
    project = projects.open("text")
    fitted = project.snapshots.create(name="forest", dataset=data, model=DefaultRandomForestClassifier(),
                                      bias_params=BiasParams(**PARAMS))
    aggregates = fitted.scan_bias_metrics({})[2]
    assert list(aggregates["metric"].map(lambda f: f.__name__)) == [f.__name__ for f in BIAS_METRICS]
    assert (aggregates["total_issues_tested"] == 1).all()
    unfitted = project.snapshots.create(name="none", dataset=data, model=None, bias_params=BiasParams(**PARAMS))
    unfitted.scan_leakage()
    assert [s.status for s in recording_db.query(Scan).order_by(Scan.start_time)] == [ScanStatus.COMPLETED] * 2


def infinite_frame(n=300, seed=2):
    """Numbers holding inf, -inf and NaN, nullable numbers holding pd.NA, and text categories."""
    frame = text_frame(n, seed)
    rng = np.random.default_rng(seed)
    frame.loc[[1, 30, 77], "income"] = np.inf
    frame.loc[[2, 150], "income"] = -np.inf
    frame["years"] = pd.array([None if i % 11 == 0 else int(v) for i, v in enumerate(rng.integers(0, 40, n))],
                              dtype="Int64")
    rate = pd.array([None if i % 13 == 0 else float(v) for i, v in enumerate(rng.normal(size=n))], dtype="Float64")
    rate[[3, 60]] = np.inf
    rate[[4]] = -np.inf
    frame["rate"] = rate
    return frame


INFINITE_SCANS = {
    "accuracy": lambda s: s.scan_accuracy_metrics({}),
    "bias": lambda s: s.scan_bias_metrics({}),  # individual fairness's neighbour search among them
    "bias sources": lambda s: s.scan_bias_sources(auto=True),
    "bias sources by clusters": lambda s: s.scan_bias_sources(auto=False, nr_groups=3),
    "leakage": lambda s: s.scan_leakage(),
}


@pytest.mark.filterwarnings("error::RuntimeWarning")  # no NumPy or SciPy warning of the infinite values reaches the user
@pytest.mark.parametrize("scan", list(INFINITE_SCANS))
def test_scans_with_default_models_take_infinite_numbers(recording_db, scan):
    frame = infinite_frame()
    given = frame.copy()
    data = kirv.BiasDatasetBuilder.dataset(frame, label="approved", bias_params=BiasParams(**PARAMS), name="inf",
                                           cat_col=["housing"], cont_col=["income", "years", "rate"])
    snapshot = projects.open("infinite").snapshots.create(name="forest", dataset=data,
                                                          model=DefaultRandomForestClassifier(),
                                                          bias_params=BiasParams(**PARAMS))
    segments, issues, aggregates = INFINITE_SCANS[scan](snapshot)
    assert len(aggregates) > 0
    if scan == "bias":
        assert (aggregates["total_issues_tested"] == 1).all()
        # The neighbour search takes an infinite number as a missing one.
        rows = data.features_training
        pred = np.arange(len(rows)) % 2
        (fairness,) = BIAS_METRICS[-1](data=rows, pred=pred).values()
        assert np.isfinite(fairness)
        assert fairness == BIAS_METRICS[-1](data=rows.replace([np.inf, -np.inf], np.nan), pred=pred)["individual_fairness"]
    pd.testing.assert_frame_equal(frame, given)
    assert [s.status for s in recording_db.query(Scan)] == [ScanStatus.COMPLETED]


def test_a_model_of_the_caller_s_own_is_given_infinite_numbers_as_they_are(recording_db):
    seen = []

    class Sees:
        def fit(self, x, y):
            return self

        def predict(self, x):
            seen.append(int(np.isinf(x[["income", "rate"]].to_numpy(dtype=float, na_value=np.nan)).sum()))
            return np.zeros(len(x), dtype=int)

    data = kirv.BiasDatasetBuilder.dataset(infinite_frame(), label="approved", bias_params=BiasParams(**PARAMS),
                                           name="inf", cat_col=["housing"], cont_col=["income", "years", "rate"])
    snapshot = projects.open("infinite").snapshots.create(name="own", dataset=data,
                                                          model=UserModel(model_architecture=Sees()),
                                                          bias_params=BiasParams(**PARAMS))
    snapshot.scan_accuracy_metrics({})
    assert sum(seen) > 0


class Threshold:
    """Predicts the positive outcome where the income is high or the applicant old (not both)."""

    def __init__(self, positive, negative):
        self.positive, self.negative = positive, negative

    def predict(self, x):
        x = pd.DataFrame(x)
        return np.where((x["income"].to_numpy() > 50) ^ (x["age"].to_numpy() > 60), self.positive, self.negative)


# Every metric reported: a bias gap is never below -1, an accuracy never above 1.
BIAS_ALL = {name: (-2.0, -1.0) for name in ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                            "equal_opportunity", "individual_fairness"]}
ACCURACY_ALL = {name: (2.0, 3.0) for name in ["accuracy", "true_pos_rate", "true_neg_rate"]}


def scan_tables(rows, positive, negative, name):
    data = applicants(rows=300)
    data["approved"] = rows(data["approved"].to_numpy())
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=positive,
                        negative_outcome_label=negative)
    snapshot = projects.open("labels").snapshots.create(
        name=name, dataset=kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=params, name=name),
        model=UserModel(model_fitted=Threshold(positive, negative)), bias_params=params)
    out = {}
    for scan, call in [("bias", lambda: snapshot.scan_bias_metrics(BIAS_ALL)),
                       ("bias root causes", lambda: snapshot.scan_bias_metrics_rca()),
                       ("accuracy", lambda: snapshot.scan_accuracy_metrics(ACCURACY_ALL)),
                       ("accuracy root causes", lambda: snapshot.scan_accuracy_metrics_rca())]:
        out[scan] = [comparable(table) for table in call()]
    return out


@pytest.mark.parametrize("rows, positive, negative", [
    (texts("yes", "no"), "yes", "no"),
    (texts("yes", "no", "string"), "yes", "no"),
    (texts("yes", "no", "category"), "yes", "no"),
    (lambda values: values == 1, True, False),
    (texts("1", "0"), "1", "0"),
], ids=["texts", "string dtype", "categorical", "flags", "digit texts"])
def test_metric_scans_on_labels_of_another_form_report_the_values_of_the_labels_coded_0_1(
        recording_db, rows, positive, negative):
    coded = scan_tables(lambda values: values, 1, 0, "coded")
    other = scan_tables(rows, positive, negative, "other")
    assert len(coded["bias"][1]) == 5 and len(coded["accuracy"][1]) == 3
    for scan, tables in coded.items():
        for want, got in zip(tables, other[scan]):
            pd.testing.assert_frame_equal(got, want, obj=scan)


def simple_scan_tables(target, scans, name, model):
    """The tables of `scans` over simple datasets (no bias parameters) whose target `target` makes of the rows."""
    base, later = applicants(rows=300), applicants(rows=300, seed=1, shift=5.0)
    base["approved"], later["approved"] = target(base), target(later)
    snapshot = projects.open("simple labels").snapshots.create(
        name=name, dataset=kirv.SimpleDatasetBuilder.dataset(base, label="approved", name=name + " base"),
        comparison_dataset=kirv.SimpleDatasetBuilder.dataset(later, label="approved", name=name + " later"),
        model=model)
    out = {}
    for scan, call in scans.items():
        out[scan] = [table.drop(columns=[c for c in ("mask", "record") if c in table.columns])
                     .map(lambda v: v.__name__ if callable(v) else sorted(v) if isinstance(v, set) else v)
                     for table in call(snapshot)]
    return out


def approved(yes, no):
    return lambda rows: np.where(rows["income"] > 50, yes, no).astype(object)


def cents(as_text):
    return lambda rows: (rows["income"] * 100).round().astype(int).astype(str if as_text else int)


def accuracy_scans(positive, negative):
    return {"accuracy": lambda s: s.scan_accuracy_metrics(ACCURACY_ALL, positive_outcome_label=positive,
                                                          negative_outcome_label=negative),
            "accuracy root causes": lambda s: s.scan_accuracy_metrics_rca(positive_outcome_class=positive,
                                                                          negative_outcome_class=negative)}


TARGET_DRIFT_SCANS = {"target drift": lambda s: s.scan_target_drift_metrics({}),
                      "target drift root causes": lambda s: s.scan_target_drift_metrics_rca()}


@pytest.mark.parametrize("coded, written, scans, model", [
    (approved(1, 0), approved("1", "0"), (accuracy_scans(1, 0), accuracy_scans("1", "0")),
     lambda yes, no: DefaultRandomForestClassifier()),
    (approved(1, 0), approved("1", "0"), (accuracy_scans(1, 0), accuracy_scans("1", "0")),
     lambda yes, no: UserModel(model_fitted=Threshold(yes, no))),
    (approved(1, 0), approved("1", "0"), (TARGET_DRIFT_SCANS, TARGET_DRIFT_SCANS), lambda yes, no: None),
    (cents(False), cents(True), (TARGET_DRIFT_SCANS, TARGET_DRIFT_SCANS), lambda yes, no: None),
], ids=["accuracy, default model", "accuracy, own model", "target drift of classes", "target drift of a quantity"])
def test_scans_of_a_simple_dataset_whose_target_is_numbers_written_as_text_report_what_the_numbers_give(
        recording_db, coded, written, scans, model):
    # Classes written as digits are named by their texts ("1"); a quantity written as text is its numbers.
    want = simple_scan_tables(coded, scans[0], "coded", model(1, 0))
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # no label named in vain
        warnings.filterwarnings("ignore", "Columns of numbers written as text are read as numbers: 'approved'")
        warnings.filterwarnings("ignore", "Columns of text or dates not among the categorical features")
        got = simple_scan_tables(written, scans[1], "written", model("1", "0"))
    assert sum(len(tables[1]) for tables in want.values()) > 0  # issues to compare
    for scan, tables in want.items():
        for expected, table in zip(tables, got[scan]):
            pd.testing.assert_frame_equal(table, expected, obj=scan)
