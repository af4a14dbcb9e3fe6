"""A snapshot's base and comparison datasets are made by separate builder calls, so a column (or the
target) may be read as numbers in one and as text in the other, dates with a time zone in one and
without in the other, classes in one and continuous numbers in the other. A new snapshot makes
readings that compare agree (the comparison dataset takes the base dataset's categorical or
continuous reading) and refuses the others, naming each column with its kind in both datasets,
before anything is recorded; no scan then compares values of two kinds. A precalculated model's
table is read as the dataset reads its columns, or refused likewise."""
import itertools
import re
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.db.models import Data, Model as ModelRecord, Scan, Snapshot as SnapshotRecord
from kirv.db.models.session import get_session
from kirv.model import Model, PrecalculatedModel
from recording_support import SNAPSHOT_SCANS, ByIncome

ROWS = 40
PARAMS = BiasParams("sex", ["male"], ["female"], 1, 0)


@pytest.fixture(scope="module")
def project():
    return projects.open("readings")


def records():
    """How many snapshot, data, model and scan records the test process's database holds."""
    session = get_session()
    session.expire_all()
    return [session.query(t).count() for t in (SnapshotRecord, Data, ModelRecord, Scan)]


# What a column of a frame holds, how the builders read it (the kind described in a refusal), and
# which readings compare: numbers with numbers and flags, text with text, dates with dates of the
# same kind, durations named continuous with durations; a column without any value with anything.
KINDS = {
    # name: (values, builder arguments, group, described)
    "whole numbers": (lambda rng, n: rng.integers(0, 50, n), {}, "numbers", "whole numbers (int64)"),
    "floats": (lambda rng, n: rng.normal(size=n), {}, "numbers", "numbers with fractions (float64)"),
    "flags": (lambda rng, n: rng.random(n) < 0.5, {}, "numbers", "flags (bool)"),
    "nullable Int64": (lambda rng, n: pd.array([*rng.integers(0, 50, n - 1), None], dtype="Int64"), {}, "numbers",
                       "whole numbers (float64)"),
    "nullable boolean": (lambda rng, n: pd.array([*(rng.random(n - 1) < 0.5), None], dtype="boolean"), {}, "numbers",
                         "flags (boolean) read as whole numbers (float64)"),
    "numbers as text": (lambda rng, n: rng.choice(["1", "2", "3"], n), {}, "numbers",
                        "text (object) read as whole numbers (int64)"),
    "text": (lambda rng, n: rng.choice(["a", "b", "c"], n), {}, "text", "text (object)"),
    "categories": (lambda rng, n: pd.Categorical(rng.choice(["a", "b"], n)), {}, "text", "text (category)"),
    "codes as text": (lambda rng, n: rng.choice(["01", "1", "02"], n), {}, "text", "text (object)"),
    "flags as text": (lambda rng, n: rng.choice(["True", "False"], n), {}, "text", "text (object)"),
    "mixed objects": (lambda rng, n: pd.Series([1 if i % 2 else "x" for i in range(n)], dtype=object), {}, "text",
                      "values of several kinds (object) read as text (object)"),
    # Values the builders write as text unless named continuous, described by what they are.
    "durations": (lambda rng, n: pd.to_timedelta(rng.integers(0, 100, n), unit="s"), {}, "text",
                  "durations (timedelta64[ns]) read as text (object)"),
    "Arrow durations": (lambda rng, n: pd.array(pd.to_timedelta(rng.integers(0, 100, n), unit="s"),
                                                dtype="duration[ns][pyarrow]"), {}, "text",
                        "durations (duration[ns][pyarrow]) read as text (object)"),
    "periods": (lambda rng, n: pd.period_range("2020-01", periods=n, freq="M"), {}, "text",
                "periods (period[M]) read as text (object)"),
    "intervals": (lambda rng, n: pd.arrays.IntervalArray.from_breaks(np.arange(n + 1)), {}, "text",
                  "intervals (interval[int64, right]) read as text (object)"),
    "dates of two offsets": (lambda rng, n: pd.Series([pd.Timestamp("2024-03-30 12:00+01:00"),
                                                       pd.Timestamp("2024-04-01 12:00+02:00")] * (n // 2), dtype=object),
                             {}, "text", "dates with a time zone (object) read as text (object)"),
    "durations in cont_col": (lambda rng, n: pd.to_timedelta(rng.integers(0, 100, n), unit="s"),
                              {"cont_col": ["c", "income"]}, "durations", "durations (timedelta64[ns])"),
    "dates": (lambda rng, n: pd.date_range("2020-01-01", periods=n), {}, "dates", "dates (datetime64[ns])"),
    "zoned dates": (lambda rng, n: pd.date_range("2020-01-01", periods=n, tz="UTC"), {}, "zoned dates",
                    "dates with a time zone (datetime64[ns, UTC])"),
    "no value": (lambda rng, n: pd.Series([None] * n, dtype=object), {}, None, None),
}


def compare(a, b):
    ga, gb = KINDS[a][2], KINDS[b][2]
    return ga is None or gb is None or ga == gb


def rows(seed, values, rows=ROWS):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"income": rng.normal(50, 10, rows), "sex": rng.choice(["male", "female"], rows)})
    data["c"] = values(rng, rows)
    data["approved"] = (data["income"] > 50).astype(int)
    return data


def made(seed, kind, builder=kirv.BiasDatasetBuilder, **kwargs):
    values, arguments, _, _ = KINDS[kind]
    extra = dict(bias_params=PARAMS) if builder is kirv.BiasDatasetBuilder else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return builder.dataset(rows(seed, values), label="approved", name=f"{kind}-{seed}", register_creation=False,
                               **extra, **arguments, **kwargs)


def follow(advice, name, frames, arguments):
    """Carries out one alternative of a refusal's advice on the two frames and the builders' arguments
    of the two datasets: each conversion it writes out ("frame[...] = ...") in the frame or frames it
    names, and the column named in cat_col for both datasets or left out of a dataset's cont_col.
    `name` is the column's name in both datasets, or its names in each (base, comparison)."""
    names = (name, name) if isinstance(name, str) else name
    sides = {"both frames": (0, 1), "the base frame": (0,), "the comparison frame": (1,)}
    wrote, at = False, 0
    while (code := advice.find("(frame[", at)) >= 0:
        named = re.findall(r"(?:in|of) (both frames|the base frame|the comparison frame)", advice[:code])[-1]
        depth, end = 0, code
        for end, char in enumerate(advice[code:], code):
            depth += {"(": 1, ")": -1}.get(char, 0)
            if depth == 0:
                break
        for k in sides[named]:
            exec(advice[code + 1:end], {"frame": frames[k], "pandas": pd})
        wrote, at = True, end
    for k, which in enumerate(("base", "comparison")):
        if f"leave it out of cont_col for the {which} dataset" in advice:
            arguments[k]["cont_col"] = [c for c in arguments[k]["cont_col"] if c != names[k]]
    for kind, others in (("cat_col", ["sex"]), ("cont_col", ["income"])):
        if f"name it in {kind} for both datasets" in advice:
            for k, given in enumerate(arguments):
                given[kind] = [*given.get(kind, others), names[k]]
    assert wrote or "cont_col" in advice or "cat_col" in advice, advice  # every alternative says what to do


def kinds_of(dataset, name):
    return [name in dataset.categorical_features, name in dataset.continuous_features]


FEATURE_PAIRS = list(itertools.permutations(KINDS, 2))


@pytest.mark.parametrize("base_kind, comparison_kind", FEATURE_PAIRS)
def test_a_feature_read_two_ways_is_refused_or_agreed_when_the_snapshot_is_made(project, base_kind, comparison_kind):
    # The simple builder reads a frame's columns as the bias builder does (the bias builder adds the
    # protected column): every other pair is made by each.
    builder = [kirv.BiasDatasetBuilder, kirv.SimpleDatasetBuilder][FEATURE_PAIRS.index((base_kind, comparison_kind)) % 2]
    base, comparison = made(0, base_kind, builder), made(1, comparison_kind, builder)
    before = records()
    create = lambda: project.snapshots.create(name="s", dataset=base, comparison_dataset=comparison,  # noqa: E731
                                              model=Model(model_fitted=ByIncome()), bias_params=PARAMS)
    if not compare(base_kind, comparison_kind):
        with pytest.raises(ValueError) as refused:
            create()
        message = str(refused.value)
        assert f"the column 'c' holds {KINDS[base_kind][3]} in the base dataset and {KINDS[comparison_kind][3]} in " \
               "the comparison dataset" in message
        assert records() == before  # no snapshot, data or model record
        # Each alternative the refusal advises makes a snapshot, followed as it is written.
        advice = message[message.index("(to make it one: ") + len("(to make it one: "):-len(").")]
        for alternative in advice.split("; or "):
            frames = [rows(seed, KINDS[kind][0]) for seed, kind in ((0, base_kind), (1, comparison_kind))]
            arguments = [dict(KINDS[kind][1]) for kind in (base_kind, comparison_kind)]
            follow(alternative, "c", frames, arguments)
            extra = dict(bias_params=PARAMS) if builder is kirv.BiasDatasetBuilder else {}
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                base, comparison = (builder.dataset(f, label="approved", register_creation=False, **extra, **given)
                                    for f, given in zip(frames, arguments))
                assert create().id is not None, alternative
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snapshot = create()
    assert snapshot.id is not None
    # The comparison dataset reads the column as the base dataset does.
    if "c" in base.feature_names and "c" in comparison.feature_names:
        assert kinds_of(comparison, "c") == kinds_of(base, "c")


# The target: classes of whole numbers or flags take the base dataset's reading, continuous numbers
# with fractions never become classes, and no values of two kinds are compared.
TARGETS = {
    # name: (values, group, described)
    "two classes": (lambda rng, n: rng.integers(0, 2, n), "numbers", "whole numbers (int64)"),
    "three classes": (lambda rng, n: rng.integers(0, 3, n), "numbers", "whole numbers (int64)"),
    "flags": (lambda rng, n: rng.random(n) < 0.5, "numbers", "flags (bool)"),
    "scores": (lambda rng, n: rng.normal(size=n), "numbers", "numbers with fractions (float64)"),
    "texts of numbers": (lambda rng, n: rng.choice(["1", "2", "3"], n), "numbers",
                         "text (object) read as whole numbers (int64)"),
    "labels": (lambda rng, n: rng.choice(["yes", "no"], n), "text", "text (object)"),
    "categories": (lambda rng, n: pd.Categorical(rng.choice(["yes", "no"], n)), "text", "text (category)"),
    "codes": (lambda rng, n: rng.choice(["01", "1", "02"], n), "text", "text (object)"),
    "classes as text": (lambda rng, n: rng.choice(["1", "0"], n), "text", "text (object)"),
}


def target_frame(seed, kind):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"income": rng.normal(50, 10, ROWS), "sex": rng.choice(["male", "female"], ROWS)})
    data["approved"] = TARGETS[kind][0](rng, ROWS)
    return data


def target_dataset(seed, kind, builder, data=None, **kwargs):
    extra = dict(bias_params=PARAMS) if builder is kirv.BiasDatasetBuilder else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return builder.dataset(target_frame(seed, kind) if data is None else data, label="approved",
                               name=f"{kind}-{seed}", register_creation=False, **extra, **kwargs)


@pytest.mark.parametrize("builder", [kirv.BiasDatasetBuilder, kirv.SimpleDatasetBuilder], ids=["bias", "simple"])
@pytest.mark.parametrize("base_kind, comparison_kind", list(itertools.permutations(TARGETS, 2)))
def test_a_target_read_two_ways_is_refused_or_agreed_when_the_snapshot_is_made(project, builder, base_kind,
                                                                              comparison_kind):
    base, comparison = target_dataset(0, base_kind, builder), target_dataset(1, comparison_kind, builder)
    before = records()
    create = lambda: project.snapshots.create(name="s", dataset=base, comparison_dataset=comparison,  # noqa: E731
                                              model=None, bias_params=PARAMS)
    same_kind = TARGETS[base_kind][1] == TARGETS[comparison_kind][1]
    fractions_as_classes = base.target_categorical and not comparison.target_categorical and \
        comparison_kind == "scores"
    if not same_kind or fractions_as_classes:
        with pytest.raises(ValueError) as refused:
            create()
        message = str(refused.value)
        if same_kind:
            assert "the target 'approved' is read as classes in the base dataset and as continuous numbers with " \
                   "fractions (float64) in the comparison dataset" in message
        else:
            assert f"the target 'approved' holds {TARGETS[base_kind][2]} in the base dataset and " \
                   f"{TARGETS[comparison_kind][2]} in the comparison dataset" in message
        assert records() == before
        # Each alternative the refusal advises makes a snapshot, followed as it is written.
        advice = message[message.index("(to make it one: ") + len("(to make it one: "):-len(").")]
        for alternative in advice.split("; or "):
            frames = [target_frame(0, base_kind), target_frame(1, comparison_kind)]
            arguments = [{}, {}]
            follow(alternative, "approved", frames, arguments)
            base, comparison = (target_dataset(seed, kind, builder, data=f, **given) for seed, kind, f, given in
                                zip((0, 1), (base_kind, comparison_kind), frames, arguments))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                assert create().id is not None, alternative
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        create()
    assert comparison.target_categorical == base.target_categorical


def test_a_target_named_otherwise_in_each_dataset_is_written_as_text_in_each_frame(project):
    """Whole numbers in the base dataset's target 'approved', dates in the comparison dataset's target
    'outcome': both become text, each written out in its own frame under its own name."""
    def frames():
        base, later = target_frame(0, "two classes"), target_frame(1, "two classes")
        later = later.drop(columns="approved").assign(outcome=pd.date_range("2020-01-01", periods=ROWS))
        return [base, later]

    def create(data, arguments):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            base, comparison = (kirv.SimpleDatasetBuilder.dataset(f, label=label, name=f"named-{label}",
                                                                  register_creation=False, **given)
                                for f, label, given in zip(data, ("approved", "outcome"), arguments))
            return project.snapshots.create(name="named", dataset=base, comparison_dataset=comparison, model=None)

    before = records()
    with pytest.raises(ValueError) as refused:
        create(frames(), [{}, {}])
    message = str(refused.value)
    assert "the target 'approved' ('outcome' in the comparison dataset) holds whole numbers (int64) in the base " \
           "dataset and dates (datetime64[ns]) in the comparison dataset" in message
    assert "write it as text in the base frame first (frame['approved'] = frame['approved'].astype(\"string\")) and " \
           "in the comparison frame (frame['outcome'] = frame['outcome'].astype(\"string\"))" in message
    assert records() == before
    advice = message[message.index("(to make it one: ") + len("(to make it one: "):-len(").")]
    for alternative in advice.split("; or "):
        data, arguments = frames(), [{}, {}]
        follow(alternative, ("approved", "outcome"), data, arguments)
        assert create(data, arguments).id is not None, alternative


# ---------------------------------------------------------------------------------------------
# Readings made to agree scan as one reading does
# ---------------------------------------------------------------------------------------------

def snapshot_of(project, base_frame, comparison_frame, name, base_kwargs=None, comparison_kwargs=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base = kirv.BiasDatasetBuilder.dataset(base_frame, label="approved", bias_params=PARAMS, name=f"{name}-base",
                                               **(base_kwargs or {}))
        comparison = kirv.BiasDatasetBuilder.dataset(comparison_frame, label="approved", bias_params=PARAMS,
                                                     name=f"{name}-later", **(comparison_kwargs or {}))
    return project.snapshots.create(name=name, dataset=base, comparison_dataset=comparison,
                                    model=Model(model_fitted=ByIncome()), bias_params=PARAMS)


def scanned(snapshot, names=SNAPSHOT_SCANS):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {name: SNAPSHOT_SCANS[name](snapshot) for name in names}


@pytest.mark.parametrize("base_kind, comparison_kind", [
    ("flags", "nullable boolean"), ("whole numbers", "nullable Int64"), ("numbers as text", "floats"),
    ("whole numbers", "flags"), ("text", "mixed objects"), ("categories", "codes as text")])
def test_readings_made_to_agree_complete_all_sixteen_scans(project, base_kind, comparison_kind):
    snapshot = snapshot_of(project, rows(0, KINDS[base_kind][0], 300), rows(1, KINDS[comparison_kind][0], 300),
                           f"{base_kind}/{comparison_kind}")
    before = records()[3]
    results = scanned(snapshot)
    assert all(len(tables) == 3 for tables in results.values())
    assert records()[3] == before + 16


def comparable(table):
    table = table.drop(columns=[c for c in ("mask", "record") if c in table.columns])
    return table.map(lambda v: v.__name__ if callable(v) else sorted(map(str, v)) if isinstance(v, set) else v)


def test_flags_beside_the_same_flags_as_numbers_scan_as_flags(project):
    """The comparison's 0/1 numbers (with a missing value: floats) are the flags the base holds."""
    flags = lambda rng, n: rng.random(n) < 0.3  # noqa: E731
    base = rows(0, flags, 300)
    later = rows(1, flags, 300)
    as_flags = snapshot_of(project, base, later, "as flags")
    numbers = later.assign(c=later["c"].astype(float))
    numbers.loc[5, "c"] = np.nan
    with_flags = later.assign(c=later["c"].astype(object))
    with_flags.loc[5, "c"] = None
    as_numbers = snapshot_of(project, base, numbers, "as numbers")
    reference = snapshot_of(project, base, with_flags, "as flags with a gap")
    for name in ("drift", "concept drift", "data issues"):
        for got, want in zip(scanned(as_numbers, [name])[name], scanned(reference, [name])[name]):
            pd.testing.assert_frame_equal(comparable(got), comparable(want))
    assert as_flags.comparison_dataset.categorical_features == as_numbers.comparison_dataset.categorical_features


def test_a_third_class_in_the_comparison_is_read_as_classes_as_in_the_base_dataset(project):
    """A target of two classes in the base dataset (classes) and three in the comparison dataset
    (continuous by itself): the comparison's target is read as classes, and the target and concept
    drift scans find what they find when the comparison names its target a class label."""
    base = rows(0, KINDS["text"][0], 300)
    later = rows(1, KINDS["text"][0], 300)
    later["approved"] = np.where(later["income"] > 55, 2, later["approved"])
    with pytest.warns(UserWarning, match="reads its target as the base dataset reads it: as classes"):
        agreed = snapshot_of(project, base, later, "agreed")
    assert agreed.comparison_dataset.target_categorical
    declared = snapshot_of(project, base, later, "declared", comparison_kwargs={"cat_col": ["c", "sex", "approved"]})
    names = ["target drift", "concept drift", "target drift rca", "concept drift rca"]
    got, want = scanned(agreed, names), scanned(declared, names)
    for name in names:
        for a, b in zip(got[name], want[name]):
            pd.testing.assert_frame_equal(comparable(a), comparable(b))


def test_codes_read_as_numbers_in_one_dataset_and_as_text_in_the_other(project):
    """The issue's case: ["1", "2", "3"] become whole numbers, ["01", "1", "02"] stay text. Refused
    when the snapshot is made; named in cat_col for both, the texts are kept and every scan runs."""
    codes = lambda values: lambda r, n: r.choice(values, n)  # noqa: E731
    base, later = rows(0, codes(["1", "2", "3"]), 300), rows(1, codes(["01", "1", "02"]), 300)
    base = base.rename(columns={"c": "code"})
    later = later.rename(columns={"c": "code"})
    before = records()
    with pytest.raises(ValueError, match=r"the column 'code' holds text \(object\) read as whole numbers \(int64\) in "
                                         r"the base dataset and text \(object\) in the comparison dataset \(to make it "
                                         r"one: name it in cat_col for both datasets"):
        snapshot_of(project, base, later, "codes")
    assert records()[0] == before[0] and records()[2:] == before[2:]
    snapshot = snapshot_of(project, base, later, "codes kept", base_kwargs={"cat_col": ["code", "sex"]},
                           comparison_kwargs={"cat_col": ["code", "sex"]})
    assert snapshot.dataset.features["code"].dtype == object
    assert all(len(tables) == 3 for tables in scanned(snapshot).values())


# ---------------------------------------------------------------------------------------------
# Precalculated models
# ---------------------------------------------------------------------------------------------


def decisions(seed=0, rows=200):
    """The user's frame: codes written as text, a column mixing numbers and text, the decisions made."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"code": rng.choice(["1", "2", "3"], rows),
                         "mixed": pd.Series([int(v) if v < 2 else "n/a" for v in rng.integers(0, 3, rows)], dtype=object),
                         "income": rng.normal(50, 10, rows), "sex": rng.choice(["male", "female"], rows)})
    data["approved"] = (data["income"] > 50).astype(int)
    data["decision"] = data["approved"]
    return data


def decisions_dataset(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kirv.BiasDatasetBuilder.dataset(data.drop(columns="decision"), label="approved", bias_params=PARAMS,
                                               register_creation=False)


def test_a_precalculated_model_looks_the_datasets_rows_up_in_the_users_own_frame(project):
    data = decisions()
    dataset = decisions_dataset(data)
    # The dataset reads the codes as numbers and the mixed column as text; the user's frame has neither.
    assert dataset.features["code"].dtype == np.int64 and set(dataset.features["mixed"]) == {"0", "1", "n/a"}
    model = PrecalculatedModel(data[["code", "mixed", "income", "decision"]], "decision")
    snapshot = project.snapshots.create(name="decided", dataset=dataset, model=model, bias_params=PARAMS)
    segments, issues, aggregates = snapshot.scan_accuracy_metrics({"accuracy": (0.5, 1.0)},
                                                                  metric_filter=["accuracy"])
    assert issues.empty and aggregates["total_issues_tested"].sum() >= 1


@pytest.mark.parametrize("table, message", [
    pytest.param(lambda d: d.assign(code=d["code"].map({"1": "one", "2": "two", "3": "three"})),
     "The precalculated model cannot answer for the base dataset: its table holds columns otherwise than the dataset, "
     "so no row would match: 'code' holds whole numbers (int64) in the dataset and text (object) in the precalculated "
     "table.", id="codes of another kind"),
    pytest.param(lambda d: d.drop(columns="income"),
     "The precalculated model cannot answer for the base dataset: its table has no column 'income', a feature the "
     "scans look its rows up by.", id="a feature left out"),
])
def test_a_precalculated_model_that_cannot_answer_is_refused_before_the_record(project, table, message):
    data = decisions()
    dataset = decisions_dataset(data)
    model = PrecalculatedModel(table(data[["code", "mixed", "income", "decision"]]), "decision")
    before = records()
    with pytest.raises(ValueError) as refused:
        project.snapshots.create(name="undecided", dataset=dataset, model=model, bias_params=PARAMS)
    assert str(refused.value).startswith(message)
    assert records() == before


def test_predictions_read_two_ways_are_refused(project):
    rng = np.random.default_rng(4)
    data = pd.DataFrame({"income": rng.normal(50, 10, ROWS), "approved": rng.integers(0, 2, ROWS)})
    data["decision"] = data["approved"]
    later = data.assign(decision=np.where(data["approved"] == 1, "yes", "no"))
    base, comparison = (kirv.SimpleDatasetBuilder.dataset(d, label="approved", prediction="decision",
                                                          register_creation=False) for d in (data, later))
    before = records()
    with pytest.raises(ValueError, match=r"the prediction column 'decision' holds whole numbers \(int64\) in the base "
                                         r"dataset and text \(object\) in the comparison dataset \(to make it one: "
                                         r"convert it to one type in both frames first\)"):
        project.snapshots.create(name="decisions", dataset=base, comparison_dataset=comparison, model=None)
    assert records() == before


def test_a_new_snapshot_keeps_no_copy_of_the_datasets_rows(project):
    """How the two datasets read each column is checked column by column from their splits: the new
    snapshot holds no frame of all the rows of either dataset beside the splits."""
    n = 100_000

    def frame(seed):
        rng = np.random.default_rng(seed)
        data = pd.DataFrame({f"x{i}": rng.normal(size=n) for i in range(8)})
        data["income"] = rng.normal(50, 10, n)
        data["sex"] = rng.choice(["male", "female"], n)
        data["approved"] = (data["income"] > 50).astype(int)
        return data

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base, comparison = (kirv.BiasDatasetBuilder.dataset(frame(seed), label="approved", bias_params=PARAMS,
                                                            name=f"rows-{seed}") for seed in (0, 1))
    one_dataset_features = 9 * 8 * n
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        snapshot = project.snapshots.create(name="rows kept", dataset=base, comparison_dataset=comparison,
                                            model=Model(model_fitted=ByIncome()), bias_params=PARAMS)
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert snapshot.id is not None
    assert kept < one_dataset_features / 2, f"{kept:,} bytes kept"
