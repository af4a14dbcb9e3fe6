"""The step library's repair side: resampling of protected groups and the resampling steps, segment
labelling by clusters, levels, given labels and issue trees, binning and nearest neighbours."""
import inspect
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.impute import SimpleImputer
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import LabelEncoder, StandardScaler

import kirv.pipelines.steps as steps
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.pipeline import Pipeline, PipelineState
from kirv.store import Store

from kirv.pipelines.steps import (BinningStep, GetGroupLabelStep, GetTreeSegmentLabelStep, NearestNeighborsStep,
                                  ResampleBiasedSegmentsStep, ResampleCustomSegmentsStep,
                                  ResampleUnbiasedSegmentsStep, generate_cluster_labels, make_binned_dataset,
                                  make_repaired_dataset, resample_group)

BIAS = BiasParams("s", [1], [0], 1, 0)
DECILES = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def make_dataset(train, valid=None, test=None, cat=(), cont=None, name=None, **kwargs):
    """A bias dataset from (features, target, protected) triples per split."""
    parts = {}
    for prefix, rows in (("train", train), ("valid", valid), ("test", test)):
        if rows is not None:
            x, y, s = rows
            parts.update({f"x_{prefix}": x.reset_index(drop=True), f"y_{prefix}": pd.Series(np.asarray(y), name="y"),
                          f"protected_{prefix}": pd.Series(np.asarray(s), name="s")})
    cols = list(train[0].columns)
    cont = [c for c in cols if c not in cat] if cont is None else list(cont)
    return BiasPandasDataset(**parts, col={"features_col": cols, "cat_col": list(cat), "cont_col": cont},
                             target_name="y", protected_name="s", name=name, **kwargs)


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 3, n)})
    return x, rng.integers(0, 2, n), rng.integers(0, 2, n)


class Run(Pipeline):
    """A pipeline with a seed, as the identify, debias and repair pipelines have."""

    def __init__(self, steps=(), random_seed=4, store=None, **entries):
        self.random_seed = random_seed
        super().__init__(name="run", steps=list(steps), store=store)
        for name, value in entries.items():
            setattr(self.store, name, value)


@pytest.fixture
def caplog_info(caplog):
    caplog.set_level(logging.INFO)
    return caplog


# ---------------------------------------------------------------------------------------------
# Constructors and signatures
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, attributes, execute", [
    (GetGroupLabelStep, dict(nr_groups=None, cluster_labels=None, group_def=None), "(self, log, pipeline)"),
    (ResampleBiasedSegmentsStep, dict(ratio_resample=1, feature_list=None), "(self, log, pipeline, **kwargs) -> None"),
    (ResampleUnbiasedSegmentsStep, dict(ratio_resample=1, feature_list=None),
     "(self, log, pipeline, **kwargs) -> None"),
    (ResampleCustomSegmentsStep, dict(ratio_resample=1, segment_masks=None), "(self, log, pipeline, **kwargs) -> None"),
    (BinningStep, dict(binning_quantiles=DECILES), "(self, log, pipeline)"),
    (NearestNeighborsStep, dict(nr_neighbors=10, scale_data=True), "(self, log, pipeline)"),
    (GetTreeSegmentLabelStep, dict(proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
                                   group_threshold=1000, max_tree_depth=5,
                                   continuous_continuous_measure=steps.pearsons,
                                   categorical_categorical_measure=steps.cramersv,
                                   binary_continuous_measure=steps.pointbiserial,
                                   categorical_continuous_measure=steps.rankbiserial), "(self, log, pipeline)"),
])
def test_constructors_keep_their_settings(cls, attributes, execute):
    assert vars(cls()) == attributes
    assert str(inspect.signature(cls.execute)) == execute
    assert vars(GetTreeSegmentLabelStep(0.6, 0.2, 0.2, 999, 4))["group_threshold"] == 999


@pytest.mark.parametrize("fn, signature", [
    (generate_cluster_labels, "(data, seed=2, **kwargs) -> numpy.ndarray"),
    (resample_group, "(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio, "
                     "random_seed)"),
    (make_repaired_dataset, "(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r, "
                            "protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name)"),
    (make_binned_dataset, "(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b, "
                          "protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name)"),
])
def test_function_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature


# ---------------------------------------------------------------------------------------------
# resample_group
# ---------------------------------------------------------------------------------------------


def numpy_resample(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    """The resampling written out with NumPy, group by group."""
    groups = [np.isin(protected, unpriv) & (label == pos), np.isin(protected, priv) & (label == pos),
              np.isin(protected, unpriv) & (label == neg), np.isin(protected, priv) & (label == neg)]
    rng = np.random.default_rng(seed=seed)
    samples = [g.nonzero()[0] for g in groups]
    for k in (0, 2):
        a, b = len(samples[k]), len(samples[k + 1])
        size = int(min(a, b) * (1 - ratio) + max(a, b) * ratio)
        if size > 0 and a > 0 and b > 0:
            samples[k] = rng.choice(samples[k], size=size, replace=True)
            samples[k + 1] = rng.choice(samples[k + 1], size=size, replace=True)
    cat = lambda v: np.concatenate([v[s] for s in samples], axis=0)
    return cat(data), cat(label), cat(protected), tuple(samples)


@pytest.mark.parametrize("ratio", [1, 0, 0.5, 2, -1, 0.3])
@pytest.mark.parametrize("seed", [4, 11])
def test_resample_group_equals_numpy(ratio, seed):
    rng = np.random.default_rng(seed)
    n = 300
    data = rng.normal(size=(n, 3))
    label = rng.choice([0, 1, 2], n, p=[0.45, 0.45, 0.1])  # 2: neither outcome
    protected = rng.choice(["m", "f", "x"], n, p=[0.6, 0.3, 0.1])  # x: neither group
    got = resample_group(data, label, protected, 1, 0, ["m"], ["f"], ratio, seed)
    want = numpy_resample(data, label, protected, 1, 0, ["m"], ["f"], ratio, seed)
    for g, w in zip(got[:3], want[:3]):
        np.testing.assert_array_equal(g, w)
        assert g.dtype == w.dtype
    for g, w in zip(got[3], want[3]):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("unpriv, priv, ratio, size", [
    (30, 100, 1, 100), (30, 100, 0, 30), (3, 8, 0.5, 5), (30, 100, 2, 170), (30, 100, -1, None), (0, 10, 1, None)])
def test_resample_group_sizes_follow_the_ratio(unpriv, priv, ratio, size):
    n = unpriv + priv
    label = np.ones(n, dtype=int)
    protected = np.array([0] * unpriv + [1] * priv)
    _, y, s, samples = resample_group(np.arange(n).reshape(-1, 1), label, protected, 1, 0, [1], [0], ratio, 4)
    if size is None:  # not drawn: each row once, in order
        np.testing.assert_array_equal(samples[0], np.arange(unpriv))
        np.testing.assert_array_equal(samples[1], np.arange(unpriv, n))
    else:
        assert len(samples[0]) == len(samples[1]) == size
        assert (s == 0).sum() == (s == 1).sum() == size
    assert len(samples[2]) == len(samples[3]) == 0


def test_resample_group_without_rows_and_with_arrays_of_other_lengths():
    x, y, s, samples = resample_group(np.empty((0, 2)), np.array([]), np.array([]), 1, 0, [1], [0], 1, 4)
    assert x.shape == (0, 2) and len(y) == len(s) == 0 and all(len(p) == 0 for p in samples)
    with pytest.raises(ValueError):
        resample_group(np.zeros((3, 1)), np.array([1, 0]), np.array([1, 0, 1]), 1, 0, [1], [0], 1, 4)


# ---------------------------------------------------------------------------------------------
# Resampling steps
# ---------------------------------------------------------------------------------------------


def labelled(n=200, seed=0, **entries):
    """A pipeline over a dataset whose training rows are split into segments 0 (first half) and 1."""
    x, y, s = rows(n, seed)
    dataset = make_dataset((x, y, s), (x.iloc[:40], y[:40], s[:40]), cat=["b"])
    masks = {0: np.arange(n) < n // 2, 1: np.arange(n) >= n // 2}
    defaults = dict(dataset=dataset, bias_params=BIAS, segment_masks=masks, all_segment_labels=[0, 1],
                    biased_segment_labels=[1])
    defaults.update(entries)
    return Run(**defaults)


def group_counts(dataset):
    y, s = dataset.target_training.to_numpy(), dataset.protected_training.to_numpy()
    return {(g, o): int(((s == g) & (y == o)).sum()) for g in (0, 1) for o in (0, 1)}


@pytest.mark.parametrize("step, resampled", [
    (ResampleBiasedSegmentsStep(), [1]), (ResampleUnbiasedSegmentsStep(), [0]),
    (ResampleBiasedSegmentsStep(feature_list=[0, 1]), [0, 1]),
])
def test_listed_segments_are_balanced_and_the_other_rows_carried_over_once(step, resampled):
    pipeline = labelled()
    pipeline.steps = [step]
    pipeline.run()
    dataset = pipeline.store.dataset
    repaired = pipeline.store.repaired_datasets[-1]
    assert list(pipeline.store.resampling_indx) == resampled
    n = dataset.number_of_training_samples
    kept = np.ones(n, dtype=bool)
    start = 0
    for seg in resampled:
        mask = pipeline.store.segment_masks[seg]
        kept &= ~mask
        samples = pipeline.store.resampling_indx[seg]
        block = sum(len(p) for p in samples)
        segment = pipeline.store.dataset.features_training[mask].reset_index(drop=True)
        # The segment's block is its rows at the recorded positions, privileged and unprivileged equal per outcome.
        want = pd.concat([segment.iloc[p] for p in samples]).reset_index(drop=True)
        pd.testing.assert_frame_equal(repaired.features_training.iloc[start:start + block].reset_index(drop=True), want)
        assert len(samples[0]) == len(samples[1]) and len(samples[2]) == len(samples[3])
        start += block
    # The rest of the training rows follow once each, in their order.
    rest = dataset.features_training[kept].reset_index(drop=True)
    pd.testing.assert_frame_equal(repaired.features_training.iloc[start:].reset_index(drop=True), rest)
    assert len(repaired.features_training) == start + kept.sum()
    # Validation and testing rows are the parent's; the repaired dataset keeps the protected name.
    pd.testing.assert_frame_equal(repaired.features_validation, dataset.features_validation)
    assert repaired.name == type(step).__name__ and repaired.protected_name == "s"
    assert pipeline.store.thresholds == [(type(step).__name__, "ratio_resample", 1)]


def test_overlapping_segments_are_resampled_once_with_the_first_listing_them():
    n = 120
    pipeline = labelled(n, segment_masks={0: np.arange(n) < 80, 1: np.arange(n) >= 40},
                        all_segment_labels=[0, 1], biased_segment_labels=[])
    pipeline.steps = [ResampleUnbiasedSegmentsStep(ratio_resample=0)]
    pipeline.run()
    repaired = pipeline.store.repaired_datasets[-1]
    samples = pipeline.store.resampling_indx
    # Segment 1 resamples only its rows not in segment 0 (its own rows 40 and up), counted among its own rows.
    assert all(p.min() >= 40 for p in samples[1] if len(p))
    drawn = sum(len(p) for seg in samples.values() for p in seg)
    # Every row lies in one of the two segments and in one of its four groups: the repaired rows are the draws
    # alone, each shared row drawn from once (with segment 0), none carried over.
    assert len(repaired.features_training) == drawn


def test_equal_groups_per_outcome_at_ratio_one():
    pipeline = labelled(400, seed=3, biased_segment_labels=[0, 1])
    pipeline.steps = [ResampleBiasedSegmentsStep()]
    pipeline.run()
    repaired = pipeline.store.repaired_datasets[-1]
    counts = group_counts(repaired)
    assert counts[(0, 1)] == counts[(1, 1)] and counts[(0, 0)] == counts[(1, 0)]


def test_the_draws_are_numpy_draws_of_the_segment_rows():
    pipeline = labelled(160, seed=5)
    pipeline.steps = [ResampleBiasedSegmentsStep()]
    pipeline.run()
    dataset = pipeline.store.dataset
    mask = pipeline.store.segment_masks[1]
    want = numpy_resample(dataset.features_training.to_numpy()[mask], dataset.target_training.to_numpy()[mask],
                          dataset.protected_training.to_numpy()[mask], 1, 0, [1], [0], 1, 4)
    for got, w in zip(pipeline.store.resampling_indx[1], want[3]):
        np.testing.assert_array_equal(got, w)


def few_women(unprivileged_positives, n_privileged=60):
    """Training rows of one segment: `n_privileged` privileged rows (40 positive, the rest negative) and
    `unprivileged_positives` unprivileged rows, all positive."""
    n = n_privileged + unprivileged_positives
    x = pd.DataFrame({"a": np.arange(n, dtype=float)})
    y = [1] * 40 + [0] * (n_privileged - 40) + [1] * unprivileged_positives
    s = [1] * n_privileged + [0] * unprivileged_positives
    return make_dataset((x, y, s), (x.iloc[:4], [1, 0, 1, 0], [1, 1, 0, 0]))


@pytest.mark.parametrize("women, step, named", [
    (2, ResampleCustomSegmentsStep(segment_masks={"all": np.ones(62, bool)}), "segment 'all'"),
    (3, ResampleUnbiasedSegmentsStep(), "segment 0 (`a` >= 0)"),
    (4, ResampleUnbiasedSegmentsStep(), None),  # 40 draws of 4 rows: 10 copies a row, within what 4 rows support
])
def test_a_group_drawn_far_beyond_its_rows_is_named_with_its_copies(caplog, women, step, named):
    dataset = few_women(women)
    n = dataset.number_of_training_samples
    pipeline = Run(dataset=dataset, bias_params=BIAS, segment_masks={0: np.ones(n, bool)},
                   segment_business_rules={0: "`a` >= 0"}, all_segment_labels=[0], biased_segment_labels=[],
                   steps=[step])
    pipeline.run()
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    if named is None:
        assert warnings == []
        return
    drawn = pipeline.store.resampling_indx[next(iter(pipeline.store.resampling_indx))][0]  # unprivileged positives
    copies = np.bincount(drawn).max()
    total = pipeline.store.repaired_datasets[-1].number_of_training_samples
    assert len(drawn) == 40 and total == 40 + 40 + 20  # the negatives cannot be drawn: no unprivileged negative row
    assert warnings == [
        f"{type(step).__name__}: the resampling drew a group to more than 10 times its rows, so copies of a few rows "
        f"stand in for evidence the data does not hold; {named}, unprivileged [0] with the positive outcome 1: {women} "
        f"training rows drawn 40 times, up to {copies} copies of one row, {100 * 40 / total:.1f} % of the repaired "
        "training rows (the negative outcome was not drawn: the unprivileged group has no row with it, so the groups' "
        "outcome rates stay as they were). A model refitted on them learns these rows; read its figures with that in "
        "mind, or gather more rows of such groups."]


@pytest.mark.parametrize("segments, warned", [([], True), ([[0]], False)])
def test_a_repair_over_no_flagged_bias_source_says_it_rests_on_no_finding(caplog, segments, warned):
    summary = pd.DataFrame({"issue": ["sample_issue"] * len(segments), "features": [None] * len(segments),
                            "segments": segments})
    pipeline = labelled(biased_segment_labels=[], issues_summary=summary)
    pipeline.steps = [ResampleUnbiasedSegmentsStep()]
    pipeline.run()
    assert pipeline.store.repaired_datasets  # the segments are resampled all the same
    said = [r.getMessage() for r in caplog.records if "no bias source was flagged" in r.getMessage()]
    assert len(said) == warned
    if warned:
        assert said[0].startswith("ResampleUnbiasedSegmentsStep: no bias source was flagged (the identify run found "
                                  "no issue in any segment), so this repair rests on no finding")


@pytest.mark.parametrize("entries, step, reason", [
    (dict(biased_segment_labels=[]), ResampleBiasedSegmentsStep(), "no segment was ranked biased"),
    (dict(biased_segment_labels=[0, 1]), ResampleUnbiasedSegmentsStep(), "every segment was ranked biased"),
    (dict(segment_masks=None), ResampleCustomSegmentsStep(segment_masks={}), None),
    (dict(segment_masks=None), ResampleCustomSegmentsStep(segment_masks={"a": [True, False]}), None),
])
def test_no_segment_to_resample_makes_no_dataset_and_says_so(caplog, entries, step, reason):
    pipeline = labelled(**entries)
    pipeline.store.repaired_datasets = ["earlier"]
    pipeline.steps = [step]
    if reason is None:
        # The caller's own segments: a warning, and the run goes on.
        pipeline.run()
        assert pipeline.state is PipelineState.COMPLETE and "no repaired dataset was made" in caplog.text
    else:
        # The store's segments: a repair that makes nothing fails the run.
        with pytest.raises(ValueError, match="no segment to resample, so no repaired dataset was made: " + reason):
            pipeline.run()
        assert pipeline.state is PipelineState.FAILED
    assert pipeline.store.repaired_datasets == ["earlier"] and not hasattr(pipeline.store, "resampling_indx")
    assert pipeline.store.tags[-1].startswith("Repair - Resample")


@pytest.mark.parametrize("step, missing, message", [
    (ResampleBiasedSegmentsStep(), "biased_segment_labels", "failed to retrieve a list of biased segments"),
    (ResampleUnbiasedSegmentsStep(), "all_segment_labels", "failed to retrieve a list of all segment labels"),
])
def test_an_unreadable_segment_list_fails_the_run(step, missing, message):
    pipeline = labelled()
    pipeline.store._db.pop(missing)
    pipeline.steps = [step]
    with pytest.raises(AttributeError, match=message):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and step.feature_list is None
    assert not hasattr(pipeline.store, "resampling_indx")


def test_missing_masks_are_logged_per_segment_and_fail_the_run(caplog):
    pipeline = labelled()
    pipeline.store._db.pop("segment_masks")
    pipeline.steps = [ResampleBiasedSegmentsStep(feature_list=[0, 1])]
    with pytest.raises(ValueError, match="the store holds no segment_masks for the listed segments"):
        pipeline.run()
    assert caplog.text.count("because there is no mask") == 2 and not pipeline.store.get("repaired_datasets", [])


def test_a_one_row_result_is_still_a_dataset():
    x = pd.DataFrame({"a": [1.0, 2.0]})
    dataset = make_dataset((x, [1, 1], [1, 1]), (x, [1, 0], [1, 0]))
    pipeline = Run(dataset=dataset, bias_params=BIAS)
    pipeline.steps = [ResampleCustomSegmentsStep(segment_masks={"one": [True, False]})]
    pipeline.run()
    repaired = pipeline.store.repaired_datasets[-1]
    # The segment's row (no unprivileged row: kept as it is), then the row outside the segment.
    assert list(repaired.target_training) == [1, 1] and list(repaired.features_training["a"]) == [1.0, 2.0]
    x1 = pd.DataFrame({"a": [5.0]})
    single = make_dataset((x1, [1], [1]), (x1, [1], [1]))
    pipeline = Run(dataset=single, bias_params=BIAS, steps=[ResampleCustomSegmentsStep(segment_masks={0: [True]})])
    pipeline.run()
    assert isinstance(pipeline.store.repaired_datasets[-1].target_training, pd.Series)


def test_custom_masks_of_another_length_are_skipped(caplog):
    pipeline = labelled(100)
    pipeline.steps = [ResampleCustomSegmentsStep(segment_masks={"short": [True] * 99, "all": np.ones(100, bool)})]
    pipeline.run()
    assert "Length of mask for segment is shorter" in caplog.text
    assert list(pipeline.store.resampling_indx) == ["all"]
    assert pipeline.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]
    assert pipeline.store.tags == ["Repair - Resample user-defined groups"]


def test_resampling_uses_validation_rows_when_there_are_no_training_rows():
    x, y, s = rows(80)
    empty = (x.iloc[:0], y[:0], s[:0])
    dataset = make_dataset(empty, (x, y, s))
    pipeline = Run(dataset=dataset, bias_params=BIAS, segment_masks={0: np.ones(80, bool)}, biased_segment_labels=[0])
    pipeline.steps = [ResampleBiasedSegmentsStep()]
    pipeline.run()
    repaired = pipeline.store.repaired_datasets[-1]
    assert repaired.number_of_training_samples > 0 and repaired.number_of_validation_samples == 80


def test_a_parent_store_list_receives_the_dataset_and_the_list_is_kept_on_the_step():
    parent = Store()
    parent.repaired_datasets = []
    pipeline = labelled(store=Store(parent))
    step = ResampleBiasedSegmentsStep()
    pipeline.steps = [step, step]
    pipeline.run()
    assert len(parent.repaired_datasets) == 2 and "repaired_datasets" not in pipeline.store._db
    assert step.feature_list is pipeline.store.biased_segment_labels
    assert len(pipeline.store.thresholds) == 2


def test_make_repaired_dataset_takes_the_testing_triple_in_its_order():
    x, y, s = rows(10)
    parent = make_dataset((x, y, s), name="parent")
    col = {"features_col": ["a", "b"], "cat_col": ["b"], "cont_col": ["a"]}
    made = make_repaired_dataset(parent, x, pd.Series(y), pd.Series(s), x, pd.Series(y), pd.Series(s), x,
                                 pd.Series(s + 7), pd.Series(y + 5), col, "r")
    assert list(made.target_testing) == list(y + 5) and list(made.protected_testing) == list(s + 7)
    assert len(made.history) == len(parent.history) + 1 and made.name == "r"


# ---------------------------------------------------------------------------------------------
# Cluster labels and group labelling
# ---------------------------------------------------------------------------------------------


def test_cluster_labels_are_kmeans_labels_with_a_fixed_number_of_starts():
    data = np.random.default_rng(1).normal(size=(150, 2))
    want = KMeans(n_clusters=10, random_state=2, n_init=10).fit(data).labels_
    np.testing.assert_array_equal(generate_cluster_labels(data), want)
    three = generate_cluster_labels(data, seed=7, nr_groups=3, other="ignored")
    np.testing.assert_array_equal(three, KMeans(n_clusters=3, random_state=7, n_init=10).fit(data).labels_)
    np.testing.assert_array_equal(generate_cluster_labels(data, nr_groups=None), want)
    with pytest.raises(ValueError):
        generate_cluster_labels(data[:2], nr_groups=3)


def test_cluster_labels_place_missing_and_infinite_values_at_their_columns_mean():
    data = np.random.default_rng(2).normal(size=(150, 3))
    data[::7, 0] = np.nan
    data[3, 1] = np.inf
    data[:, 2] = np.nan  # a column without any value
    given = data.copy()
    filled = np.where(np.isfinite(data), data, np.nan)
    filled = SimpleImputer(strategy="mean", keep_empty_features=True).fit_transform(filled)
    want = KMeans(n_clusters=4, random_state=2, n_init=10).fit(filled).labels_
    np.testing.assert_array_equal(generate_cluster_labels(data, nr_groups=4), want)
    np.testing.assert_array_equal(data, given)  # the caller's array is left as it was


def test_clusters_take_rows_with_missing_values_and_text_categories():
    rng = np.random.default_rng(3)
    n = 120
    x = pd.DataFrame({"a": rng.normal(size=n), "r": rng.choice(["east", "west", None], n),
                      "d": pd.to_datetime("2021-01-01") + pd.to_timedelta(rng.integers(0, 90, n), unit="D")})
    x.loc[::5, "a"] = np.nan
    x.loc[[8, 9], "a"] = [np.inf, -np.inf]
    x.loc[7, "d"] = pd.NaT
    pipeline = Run(steps=[GetGroupLabelStep(group_def=["unsupervised"], nr_groups=3)],
                   dataset=make_dataset((x, rng.integers(0, 2, n), rng.integers(0, 2, n)), cat=["r"], cont=["a", "d"]))
    pipeline.run()
    # The reference: numbers as they are, the date in seconds, the text as indicators of its levels
    # (a missing text in none), then every gap at its column's mean.
    table = np.column_stack([x["a"].replace([np.inf, -np.inf], np.nan), (x["d"] - x["d"].min()).dt.total_seconds(),
                             pd.get_dummies(x["r"], dtype=float)])
    table = SimpleImputer(strategy="mean").fit_transform(table)
    want = KMeans(n_clusters=3, random_state=4, n_init=10).fit(table).labels_
    masks = pipeline.store.segment_masks
    np.testing.assert_array_equal(np.argmax(np.stack([masks[k] for k in range(3)]), axis=0), want)


def grouped(group_def, train=None, **step_kwargs):
    x, y, s = train if train is not None else rows(120)
    dataset = make_dataset((x, y, s), cat=["b"])
    pipeline = Run(steps=[GetGroupLabelStep(group_def=group_def, **step_kwargs)], dataset=dataset)
    return pipeline


def test_clusters_partition_the_rows_and_levels_follow_numbered_on():
    pipeline = grouped(["unsupervised", "feature_level"], nr_groups=4)
    pipeline.run()
    store = pipeline.store
    masks, rules = store.segment_masks, store.segment_business_rules
    assert list(masks) == list(rules) == store.all_segment_labels == list(range(7))
    clusters = np.stack([masks[k] for k in range(4)])
    assert (clusters.sum(axis=0) == 1).all() and store.segmentation_function == "kmeans"
    assert [rules[k] for k in range(4)] == [f"kmeans segment {k}" for k in range(4)]
    b = store.dataset.features_training["b"].to_numpy()
    for k, level in zip(range(4, 7), range(3)):
        assert rules[k] == f"`b` == {level}" and (masks[k] == (b == level)).all()
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]


def test_given_labels_are_recorded_with_the_numbers_of_their_masks():
    labels = np.tile([1, 2, 5], 40)
    pipeline = grouped(["unsupervised"], cluster_labels=labels, nr_groups=9)
    pipeline.store.all_segment_labels = [3]
    pipeline.run()
    store = pipeline.store
    assert store.all_segment_labels == [3, 4, 5, 6] and list(store.segment_masks) == [4, 5, 6]
    assert [store.segment_business_rules[k] for k in (4, 5, 6)] == [f"user_provided segment {v}" for v in (1, 2, 5)]
    assert (store.segment_masks[6] == (labels == 5)).all() and store.segmentation_function == "user_provided"
    # A second run numbers on, keeping the first run's segments.
    pipeline.run()
    assert store.all_segment_labels == [3, 4, 5, 6, 7, 8, 9] and list(store.segment_masks) == [4, 5, 6, 7, 8, 9]


def test_level_rules_are_written_by_the_clause_writer_and_decoded_by_the_encoder():
    x = pd.DataFrame({"c": ['say "hi"', "b", "b", 'say "hi"'], "k": [0, 1, 1, 0]})
    dataset = make_dataset((x, [0, 1, 0, 1], [0, 0, 1, 1]), cat=["c", "k"])
    encoder = LabelEncoder().fit(["no", "yes"])
    pipeline = Run(steps=[GetGroupLabelStep(group_def=["feature_level"])], dataset=dataset, encoder={"k": encoder})
    pipeline.run()
    rules = list(pipeline.store.segment_business_rules.values())
    assert rules == ["`c` == 'b'", "`c` == 'say \"hi\"'", "`k` == 'no'", "`k` == 'yes'"]
    mask = dataset.features_training.query(rules[1]).index
    assert list(mask) == [0, 3]


def test_missing_levels_make_no_segment():
    x = pd.DataFrame({"c": ["u", None, "v", np.nan]})
    pipeline = Run(steps=[GetGroupLabelStep(group_def=["feature_level"])],
                   dataset=make_dataset((x, [0, 1, 0, 1], [0, 0, 1, 1]), cat=["c"]))
    pipeline.run()
    assert list(pipeline.store.segment_business_rules.values()) == ["`c` == 'u'", "`c` == 'v'"]


def test_cluster_level_groups_in_clusters_as_unsupervised_does():
    by_name = {}
    for name in ("unsupervised", "cluster_level"):
        pipeline = grouped([name, "feature_level"], nr_groups=3)
        pipeline.run()
        by_name[name] = pipeline.store
    a, b = by_name["unsupervised"], by_name["cluster_level"]
    assert list(a.segment_business_rules.values()) == list(b.segment_business_rules.values())
    assert len(b.segment_masks) == 3 + 3 and b.segmentation_function == "kmeans"
    assert all((a.segment_masks[k] == b.segment_masks[k]).all() for k in a.segment_masks)
    assert a.tags == b.tags


@pytest.mark.parametrize("group_def, kwargs, error, message", [
    (None, {}, TypeError, "group_def must be a list"),
    ("unsupervised", {}, TypeError, "group_def must be a list"),
    (["unsupervised"], dict(nr_groups=0), ValueError, "nr_groups"),
    (["unsupervised"], dict(nr_groups=-3), ValueError, "nr_groups must be a number of clusters of at least 1, got -3"),
    (["unsupervised"], dict(nr_groups=float("nan")), TypeError, "nr_groups must be a number of clusters .*got nan"),
    (["unsupervised"], dict(cluster_labels=[0, 1]), ValueError, "one label per row"),
    (["something else"], {}, ValueError, "Unknown way to group the rows in group_def: 'something else'"),
    (["feature_level", "clusters"], {}, ValueError, "'clusters'"),
    ([], {}, ValueError, "No group of rows could be formed"),
])
def test_group_labelling_errors(group_def, kwargs, error, message):
    pipeline = grouped(group_def, **kwargs)
    with pytest.raises(error, match=message):
        pipeline.run()
    assert not hasattr(pipeline.store, "segment_masks") and not hasattr(pipeline.store, "tags")


def test_feature_levels_without_categorical_features_are_refused_by_what_was_asked():
    x, y, s = rows(40)
    pipeline = Run(steps=[GetGroupLabelStep(group_def=["feature_level"])], dataset=make_dataset((x, y, s)))
    with pytest.raises(ValueError, match="no categorical feature .* add \"cluster_level\""):
        pipeline.run()
    assert not hasattr(pipeline.store, "segment_masks")


def test_validation_rows_stand_in_for_training():
    x, y, s = rows(30)
    dataset = make_dataset((x.iloc[:0], y[:0], s[:0]), (x, y, s), cat=["b"])
    pipeline = Run(steps=[GetGroupLabelStep(group_def=["feature_level"])], dataset=dataset)
    pipeline.run()
    assert all(len(m) == 30 for m in pipeline.store.segment_masks.values())


# ---------------------------------------------------------------------------------------------
# Tree-segment labelling
# ---------------------------------------------------------------------------------------------


def tree_pipeline(n=400, **entries):
    rng = np.random.default_rng(2)
    s = rng.integers(0, 2, n)
    x = pd.DataFrame({"proxy": s * 2.0 + rng.normal(scale=0.3, size=n), "noise": rng.normal(size=n)})
    y = (x["noise"] + rng.normal(size=n) > 0).astype(int).to_numpy()
    dataset = make_dataset((x, y, s))
    return Run(dataset=dataset, bias_params=BIAS, encoder=None, **entries)


def test_tree_segments_are_numbered_on_and_measures_recorded(caplog_info):
    pipeline = tree_pipeline(all_segment_labels=[0, 1], segment_masks={0: "old", 1: "old"},
                             segment_business_rules={0: "a", 1: "b"})
    pipeline.steps = [GetTreeSegmentLabelStep(proxy_threshold=0.3, group_threshold=50, max_tree_depth=2)]
    pipeline.run()
    store = pipeline.store
    new = store.all_segment_labels[2:]
    assert new == list(range(2, 2 + len(new))) and len(new) > 0
    assert store.segment_masks[0] == "old" and list(store.segment_masks)[2:] == new
    assert set(store.measure_dict) == {"proxy", "correlation"}
    assert set(store.measure_dict["proxy"]) == {"proxy", "noise"} and store.segmentation_function == "tree_segmentation"
    assert "Checking proxy for feature proxy" in caplog_info.text and "Checking Skew" in caplog_info.text
    for k in new:
        assert len(store.segment_masks[k]) == 400


def test_no_tree_segment_gives_one_segment_of_all_rows():
    pipeline = tree_pipeline()
    pipeline.steps = [GetTreeSegmentLabelStep(group_threshold=10_000)]
    pipeline.run()
    store = pipeline.store
    assert store.segment_business_rules == {0: "All"} and store.all_segment_labels == [0]
    assert list(store.segment_masks[0]) == [True] * 400
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]


# ---------------------------------------------------------------------------------------------
# Binning
# ---------------------------------------------------------------------------------------------


def binned(train, valid=None, test=None, step=None, cat=(), **kwargs):
    dataset = make_dataset(train, valid, test, cat=cat, **kwargs)
    pipeline = Run(steps=[step or BinningStep()], dataset=dataset)
    pipeline.run()
    return pipeline.store, dataset


def test_thresholds_are_numpys_quantiles_and_bins_its_digitize():
    # More columns than threads, binned and kept ones mixed: each lands in its own place.
    rng = np.random.default_rng(0)

    def frame(n, scale):
        columns = {}
        for k in range(24):
            columns[f"a{k}"] = rng.normal(k, 1 + k, n) * scale if k % 3 else rng.integers(-50 - k, 50 + k, n)
            if k % 8 == 0:
                columns[f"c{k}"] = rng.integers(0, 4, n)
        return pd.DataFrame(columns)

    x, xv = frame(500, 1e3), frame(50, 2e3)
    kept = [c for c in x.columns if c.startswith("c")]
    store, _ = binned((x, np.zeros(500), np.zeros(500)), (xv, np.zeros(50), np.zeros(50)), cat=kept)
    assert list(store.binned_dataset.features_training.columns) == list(x.columns)
    for name in x.columns:
        if name in kept:
            np.testing.assert_array_equal(store.binned_dataset.features_training[name], x[name])
            continue
        want = np.quantile(x[name].to_numpy(), DECILES)
        assert store.feature_thresholds[name].tobytes() == want.tobytes()
        np.testing.assert_array_equal(store.binned_dataset.features_training[name],
                                      np.digitize(x[name], want, right=True))
        np.testing.assert_array_equal(store.binned_dataset.features_validation[name],
                                      np.digitize(xv[name], want, right=True))


def test_one_to_a_hundred_with_the_default_quantiles():
    x = pd.DataFrame({"v": np.arange(1, 101)})
    store, _ = binned((x, np.zeros(100), np.zeros(100)))
    np.testing.assert_allclose(store.feature_thresholds["v"], [1, 10.9, 20.8, 30.7, 40.6, 50.5, 60.4, 70.3, 80.2, 90.1])
    bins = store.binned_dataset.features_training["v"].to_numpy()
    assert bins[0] == 0 and set(bins[1:10]) == {1} and set(bins[80:90]) == {9} and set(bins[90:]) == {10}


def test_missing_values_are_left_out_of_the_thresholds_and_stay_missing():
    v = np.array([np.nan, 4.0, 1.0, 3.0, 2.0, np.nan])
    x = pd.DataFrame({"v": v})
    store, _ = binned((x, np.zeros(6), np.zeros(6)), step=BinningStep([0.25, 0.5, 0.75]))
    want = np.nanquantile(v, [0.25, 0.5, 0.75])
    assert store.feature_thresholds["v"].tobytes() == want.tobytes()
    got = store.binned_dataset.features_training["v"].to_numpy()
    np.testing.assert_array_equal(got, [np.nan, 3, 0, 2, 1, np.nan])


def test_infinite_values_are_left_out_of_the_thresholds_and_fall_in_the_end_bins():
    v = np.array([np.inf, 4.0, 1.0, -np.inf, 3.0, 2.0, np.nan, np.inf])
    x = pd.DataFrame({"v": v})
    store, _ = binned((x, np.zeros(8), np.zeros(8)), step=BinningStep([0.25, 0.5, 0.75]))
    want = np.quantile(v[np.isfinite(v)], [0.25, 0.5, 0.75])
    assert store.feature_thresholds["v"].tobytes() == want.tobytes()
    got = store.binned_dataset.features_training["v"].to_numpy()
    np.testing.assert_array_equal(got, [3, 3, 0, 0, 2, 1, np.nan, 3])


def test_columns_that_are_not_binned_keep_their_values_and_ids_are_left_out():
    x = pd.DataFrame({"id": [10, 11, 12, 13], "k": [1, 2, 1, 2], "t": ["u", "v", "u", "w"], "c": [0.5, 1.5, 2.5, 3.5]})
    dataset = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1, 0, 1]), protected_train=pd.Series([0, 0, 1, 1]),
                                col={"features_col": ["id", "k", "t", "c"], "cat_col": ["k", "t"], "cont_col": ["c"]},
                                id_features=["id"], target_name="y", protected_name="s", name="named")
    pipeline = Run(steps=[BinningStep()], dataset=dataset)
    pipeline.run()
    b = pipeline.store.binned_dataset
    assert list(b.features_training.columns) == ["k", "t", "c"]
    assert b.features_training["k"].dtype == np.float64 and list(b.features_training["t"]) == ["u", "v", "u", "w"]
    assert b.name is None and b.target_name == "target" and b.protected_name == "protected"
    assert len(b.history) == len(dataset.history) + 1 and list(pipeline.store.feature_thresholds) == ["c"]
    assert list(b.continuous_features) == ["c"] and list(b.categorical_features) == ["k", "t"]


def test_mixed_columns_keep_their_order_kinds_and_values_and_the_dataset_is_left_alone():
    rng = np.random.default_rng(5)
    n = 40
    counts = pd.array(rng.integers(0, 9, n), dtype="Int64")
    counts[[2, 7]] = pd.NA
    x = pd.DataFrame({"words": rng.choice(["u", "v"], n), "f": rng.normal(size=n), "k": rng.integers(0, 3, n),
                      "flag": rng.integers(0, 2, n) == 1, "counts": counts, "small": rng.integers(0, 100, n).astype(np.int8),
                      "kind": pd.Categorical(rng.choice(["p", "q"], n)), "ratio": rng.random(n).astype(np.float32)})
    cat = ["words", "k", "flag", "kind"]
    dataset = make_dataset((x, np.zeros(n), np.zeros(n)), cat=cat)
    before = dataset.features_training.copy()
    pipeline = Run(steps=[BinningStep()], dataset=dataset)
    pipeline.run()
    got = pipeline.store.binned_dataset.features_training
    assert list(got.columns) == list(x.columns)
    for name in ("f", "counts", "small", "ratio"):
        values = x[name].to_numpy(dtype=float, na_value=np.nan)
        want = np.quantile(values[~np.isnan(values)], DECILES)
        assert pipeline.store.feature_thresholds[name].tobytes() == want.tobytes()
        np.testing.assert_array_equal(got[name], np.where(np.isnan(values), np.nan, np.digitize(values, want, right=True)))
    assert got["k"].dtype == np.float64 and got["flag"].dtype == np.float64
    np.testing.assert_array_equal(got["k"], x["k"].astype(float))
    np.testing.assert_array_equal(got["flag"], x["flag"].astype(float))
    assert list(got["words"]) == list(x["words"]) and list(got["kind"]) == list(x["kind"])
    # The binned frame is a copy: changing it leaves the dataset as it was.
    got.loc[:, "f"] = -1.0
    pd.testing.assert_frame_equal(dataset.features_training, before)


def test_thresholds_come_from_validation_rows_without_training_rows():
    x = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    store, _ = binned((x.iloc[:0], [], []), (x, np.zeros(5), np.zeros(5)), (x * 10, np.zeros(5), np.zeros(5)))
    assert store.feature_thresholds["v"][0] == 1.0 and len(store.binned_dataset.features_training) == 0
    assert set(store.binned_dataset.features_testing["v"]) == {10}


def test_nothing_to_bin_is_logged_and_leaves_the_store_alone(caplog_info):
    x = pd.DataFrame({"k": [1, 2]})
    store, _ = binned((x, [0, 1], [0, 1]), cat=["k"])
    assert "Nothing to bin, all columns have categorical data" in caplog_info.text
    assert not hasattr(store, "binned_dataset") and not hasattr(store, "feature_thresholds")


@pytest.mark.parametrize("quantiles, values, error", [
    ([0.5, 1.5], [1.0, 2.0], ValueError), ([0.9, 0.1, 0.5], [1.0, 2.0, 3.0], ValueError),
    (0.5, [1.0, 2.0], ValueError)])
def test_binning_errors_write_nothing(quantiles, values, error):
    x = pd.DataFrame({"v": values})
    dataset = make_dataset((x, np.zeros(len(values)), np.zeros(len(values))))
    pipeline = Run(steps=[BinningStep(quantiles)], dataset=dataset)
    with pytest.raises(error):
        pipeline.run()
    assert not hasattr(pipeline.store, "binned_dataset")


@pytest.mark.parametrize("values", [
    [np.nan] * 4, [np.inf, -np.inf, np.inf, np.inf], pd.array([pd.NA] * 4, dtype="Int64"),
], ids=["nan", "inf", "Int64 NA"])
def test_a_feature_without_a_finite_training_value_is_left_unbinned_and_the_others_binned(caplog, values):
    x = pd.DataFrame({"v": values, "w": [1.0, 2.0, 3.0, 4.0]})
    valid = pd.DataFrame({"v": pd.Series([5.0, 6.0]).astype(x["v"].dtype), "w": [1.5, 3.5]})
    dataset = make_dataset((x, np.zeros(4), np.zeros(4)), (valid, np.zeros(2), np.zeros(2)))
    pipeline = Run(steps=[BinningStep([0, 0.5])], dataset=dataset)
    pipeline.run()
    binned = pipeline.store.binned_dataset
    assert binned.features_training["v"].isna().all() and binned.features_validation["v"].isna().all()
    np.testing.assert_array_equal(binned.features_training["w"], np.digitize([1.0, 2.0, 3.0, 4.0], [1.0, 2.5],
                                                                             right=True))
    assert list(pipeline.store.feature_thresholds) == ["w"]
    assert "BinningStep: the features ['v'] have no finite training value to cut into bins" in caplog.text


def test_decreasing_quantiles_count_from_the_other_end():
    x = pd.DataFrame({"v": np.arange(1.0, 11.0)})
    store, _ = binned((x, np.zeros(10), np.zeros(10)), step=BinningStep([0.75, 0.5, 0.25]))
    t = np.quantile(x["v"], [0.75, 0.5, 0.25])
    np.testing.assert_array_equal(store.binned_dataset.features_training["v"], np.digitize(x["v"], t, right=True))


# ---------------------------------------------------------------------------------------------
# Nearest neighbours
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("scale", [True, False])
def test_neighbours_are_scikit_learns(scale):
    x, y, s = rows(60)
    dataset = make_dataset((x, y, s), (x.iloc[:5], y[:5], s[:5]))
    pipeline = Run(steps=[NearestNeighborsStep(n_neighbors=4, scale_data=scale)], dataset=dataset)
    pipeline.run()
    data = x.to_numpy()
    if scale:
        data = StandardScaler().fit_transform(data)
    distances, positions = NearestNeighbors(n_neighbors=4, algorithm="ball_tree").fit(data).kneighbors(data)
    found = pipeline.store.nearest_neighbors
    np.testing.assert_array_equal(found["indxs"], positions)
    np.testing.assert_allclose(found["distances"], distances)
    assert (found["distances"][:, 0] == 0).all() and pipeline.store.thresholds == [
        ("NearestNeighborsStep", "scale_data", scale)]


@pytest.mark.parametrize("power", [600, 1020, -700])
def test_neighbours_of_standardised_values_of_every_magnitude(power):
    # A column whose squares overflow (or vanish): standardised as the same values near 1 are.
    x, y, s = rows(60)
    big = x.assign(**{x.columns[0]: np.ldexp(x.iloc[:, 0].to_numpy(dtype=float), power)})
    dataset = make_dataset((big, y, s), (big.iloc[:5], y[:5], s[:5]))
    pipeline = Run(steps=[NearestNeighborsStep(n_neighbors=4, scale_data=True)], dataset=dataset)
    pipeline.run()
    data = StandardScaler().fit_transform(x.to_numpy(dtype=float))
    distances, positions = NearestNeighbors(n_neighbors=4, algorithm="ball_tree").fit(data).kneighbors(data)
    np.testing.assert_array_equal(pipeline.store.nearest_neighbors["indxs"], positions)
    np.testing.assert_allclose(pipeline.store.nearest_neighbors["distances"], distances, rtol=1e-9)


def test_binning_cuts_between_the_ends_of_the_doubles():
    # A quantile between -1.7e308 and 1.7e308: NumPy's of the halves, doubled (0), not an overflow.
    x = pd.DataFrame({"v": [-1.7e308, 1.7e308] * 3, "w": np.arange(6.0)})
    store, _ = binned((x, np.zeros(6), np.zeros(6)), step=BinningStep([0.5]))
    assert list(store.feature_thresholds["v"]) == list(np.quantile(x["v"] / 2, [0.5]) * 2) == [0.0]
    np.testing.assert_array_equal(store.binned_dataset.features_training["v"], [0, 1] * 3)


def test_neighbours_without_a_dataset_are_logged_and_rows_accumulate(caplog):
    parent = Store()
    parent.thresholds = [("x", "y", 1)]
    pipeline = Run(steps=[NearestNeighborsStep(), NearestNeighborsStep(scale_data=None)], store=Store(parent))
    pipeline.run()
    assert "No dataset available at pipeline.store.dataset" in caplog.text
    assert parent.thresholds[1:] == [("NearestNeighborsStep", "scale_data", True),
                                     ("NearestNeighborsStep", "scale_data", None)]
    assert not hasattr(pipeline.store, "nearest_neighbors")
