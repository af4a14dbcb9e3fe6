"""Models of the user's own that answer `predict` in another form than an array of one label per row,
or fail: what every scan that asks the model reads of the answer, and what a scan that cannot use it
says and records."""
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import recall_score

from kirv import projects
from kirv.biasparams import BiasParams
from kirv.db.models import Scan, ScanStatus
from kirv.metrics import metric_diff, true_pos_rate
from kirv.model import Model
from kirv.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSourcesAuto, RepairResamplePipeline
from kirv.utils import LengthMismatchError
from recording_support import PARAMS, bias_dataset, comparable, recording_db  # noqa: F401


def by_income(x):
    return (x["income"].to_numpy(dtype=float) > 50).astype(int)


class Answers:
    """A fitted model of the user's own whose `predict` gives `answer(x)`; `fails_after` calls in, it
    raises instead."""

    def __init__(self, answer=by_income, fails_after=None):
        self.answer, self.fails_after, self.calls = answer, fails_after, 0

    def predict(self, x):
        self.calls += 1
        if self.fails_after is not None and self.calls > self.fails_after:
            raise ConnectionError("scoring service unreachable")
        return self.answer(x)


def snapshot_of(model, name="s"):
    return projects.open("faults").snapshots.create(name=name, dataset=bias_dataset(), model=Model(model_fitted=model),
                                                    bias_params=BiasParams(**PARAMS))


def debias(snapshot):
    """A repair whose bias sources are searched by segments of clusters."""
    baseline = DataPipeline(dataset=snapshot.dataset, model=snapshot.model, bias_params=snapshot.bias_params)
    baseline.run()
    DebiasPipeline(baseline, identify_pipeline=IdentifyBiasSourcesAuto(min_cluster_size=10),
                   repair_pipeline=RepairResamplePipeline(), random_seed=0).run()


SCANS = {
    "accuracy": lambda s: s.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}),
    "bias": lambda s: s.scan_bias_metrics({}),
    "accuracy rca": lambda s: s.scan_accuracy_metrics_rca(),
    "bias rca": lambda s: s.scan_bias_metrics_rca(),
    "bias sources": lambda s: s.scan_bias_sources(auto=False),
    "bias sources auto": lambda s: s.scan_bias_sources(auto=True),
    "leakage": lambda s: s.scan_leakage(),
    "debias auto": debias,
}

ROWS = 40  # validation rows of the sample dataset
SHORT = re.escape(f"pred has {ROWS - 1} entries but label has {ROWS}; they must line up one to one. The model's "
                  f"predict(x) returned {ROWS - 1} predictions for the {ROWS} rows of x")
LONG = re.escape(f"pred has {ROWS + 1} entries but label has {ROWS}; they must line up one to one. The model's "
                 f"predict(x) returned {ROWS + 1} predictions for the {ROWS} rows of x")
TWO_COLUMNS = re.escape(f"the model's predict(x) returned predictions of shape ({ROWS}, 2), not one prediction per row")
SCALAR = re.escape("the model's predict(x) returned int, not one prediction per row of x")
OFFLINE = "scoring service unreachable"


# Case, scan, what the model answers, the error and the words it must hold. The scan is recorded
# "failed" with the same words.
FAULTS = [
    ("one prediction too few", "accuracy rca", dict(answer=lambda x: by_income(x)[:-1]), LengthMismatchError, SHORT),
    ("one prediction too few", "bias rca", dict(answer=lambda x: by_income(x)[:-1]), LengthMismatchError, SHORT),
    ("one prediction too few", "accuracy", dict(answer=lambda x: by_income(x)[:-1]), LengthMismatchError, SHORT),
    ("one prediction too few", "bias", dict(answer=lambda x: by_income(x)[:-1]), LengthMismatchError, SHORT),
    ("one prediction too few", "bias sources", dict(answer=lambda x: by_income(x)[:-1]), LengthMismatchError, SHORT),
    ("one prediction too many", "bias rca", dict(answer=lambda x: np.r_[by_income(x), 1]), LengthMismatchError, LONG),
    ("one prediction too many", "bias", dict(answer=lambda x: np.r_[by_income(x), 1]), LengthMismatchError, LONG),
    ("probabilities", "accuracy rca", dict(answer=lambda x: np.c_[1 - by_income(x), by_income(x)]), ValueError,
     TWO_COLUMNS),
    ("probabilities", "bias", dict(answer=lambda x: np.c_[1 - by_income(x), by_income(x)]), ValueError, TWO_COLUMNS),
    ("one number", "bias", dict(answer=lambda x: 1), TypeError, SCALAR),
    ("one number", "accuracy rca", dict(answer=lambda x: 1), TypeError, SCALAR),
    # A model failing on every segment: its own error, not the want of any segment's result.
    ("fails after two calls", "bias sources", dict(fails_after=2), ConnectionError, OFFLINE),
    ("fails after two calls", "bias sources auto", dict(fails_after=2), ConnectionError, OFFLINE),
]


@pytest.mark.parametrize("case, scan, answers, error, words", FAULTS, ids=[f"{c[0]}-{c[1]}" for c in FAULTS])
def test_a_scan_that_cannot_use_the_models_answer_says_why_and_records_it(recording_db, case, scan, answers, error,
                                                                          words):
    snapshot = snapshot_of(Answers(**answers))
    with pytest.raises(error, match=words):
        SCANS[scan](snapshot)
    recording_db.expire_all()
    (record,) = recording_db.query(Scan).all()
    assert record.status == ScanStatus.FAILED
    assert record.log.startswith(error.__name__ + ": ") and re.search(words, record.log)


def test_a_repair_whose_model_fails_on_every_segment_fails_with_the_models_error(recording_db):
    snapshot = snapshot_of(Answers(fails_after=2))
    with pytest.raises(ConnectionError, match=OFFLINE) as raised:
        debias(snapshot)
    assert any("measured no segment" in note for note in raised.value.__notes__)


# The same predictions in other forms of one label per row: read as the array they hold.
FORMS = {
    "list": lambda x: by_income(x).tolist(),
    "tuple": lambda x: tuple(by_income(x)),
    "nullable integers": lambda x: pd.array(by_income(x), dtype="Int64"),
}


@pytest.mark.parametrize("scan", ["bias", "bias sources", "bias sources auto", "leakage", "accuracy", "bias rca"])
@pytest.mark.parametrize("form", FORMS)
def test_predictions_in_other_forms_give_the_tables_of_an_array(recording_db, form, scan):
    expected = SCANS[scan](snapshot_of(Answers(), "array"))
    found = SCANS[scan](snapshot_of(Answers(FORMS[form]), form))
    for table, reference in zip(found, expected):
        pd.testing.assert_frame_equal(comparable(table), comparable(reference))
    recording_db.expire_all()
    assert [r.status for r in recording_db.query(Scan).all()] == [ScanStatus.COMPLETED] * 2


def test_a_metric_difference_reads_predictions_and_labels_given_as_lists():
    rng = np.random.default_rng(5)
    pred, label = rng.integers(0, 2, 60), rng.integers(0, 2, 60)
    protected = rng.choice(["male", "female"], 60)
    tpr = {g: recall_score(label[protected == g], pred[protected == g]) for g in ("male", "female")}
    kw = dict(metric=true_pos_rate, protected=protected, privileged="male", unprivileged="female",
              positive_outcome_label=1, negative_outcome_label=0)
    assert metric_diff(pred=pred.tolist(), label=tuple(label), **kw)["true_pos_rate"] == pytest.approx(
        tpr["male"] - tpr["female"])
