"""The data-frame dataset core: construction, properties, kinds, masked access, statistics,
histograms, data profiles and consistency checks."""
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from _pandas_datasets import FrameDataset, make_dataset
from kirv.datasets import DataBackend, DatasetSegment
from kirv.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from kirv.pipelines import IdentifySoloDatasetIssuesPipeline

ALL, TRAINING, VALIDATION, TESTING = (DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION,
                                      DatasetSegment.TESTING)


@pytest.fixture
def ds():
    x_train = pd.DataFrame({"id": [10, 11, 12, 13], "age": [25, 40, 60, 33], "city": ["a", "b", "a", "c"],
                            "day": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"])},
                           index=[7, 8, 9, 10])
    x_valid = pd.DataFrame({"id": [20, 21, 22], "age": [50, 20, 70], "city": ["b", "b", "c"],
                            "day": pd.to_datetime(["2021-01-01", "2021-01-02", "2021-01-03"])})
    x_test = pd.DataFrame({"id": [30, 31], "age": [35, 45], "city": ["a", "c"],
                           "day": pd.to_datetime(["2022-01-01", "2022-01-02"])})
    return FrameDataset(
        x_train=x_train, y_train=pd.Series([0, 1, 1, 0], name="y"), prediction_train=pd.Series([0, 1, 0, 0], name="p"),
        x_valid=x_valid, y_valid=pd.Series([1, 0, 1], name="y"), prediction_valid=pd.Series([1, 1, 1], name="p"),
        x_test=x_test, y_test=pd.Series([0, 1], name="y"), prediction_test=pd.Series([0, 1], name="p"),
        feature_names=["id", "age", "city", "day"], categorical_features=["city"], continuous_features=["age"],
        id_features=["id"], date_features=["day"], target_name="y", prediction_name="p", name="demo")


# --- construction ---------------------------------------------------------------------------------

def test_state_after_construction(ds):
    assert ds._x_train.index.tolist() == [0, 1, 2, 3]
    assert ds._all_features.index.tolist() == list(range(9))
    assert ds._all_data.columns.tolist() == ["id", "age", "city", "day", "y", "p"]
    assert ds._all_validation.columns.tolist() == ["id", "age", "city", "day", "y", "p"]
    assert (ds._id_indices, ds._date_indices, ds._non_date_id_indices) == ([0], [3], [1, 2])
    assert list(ds._eval_cache) == list(DatasetSegment)
    assert all(len(c) == 0 and c.maxlen == 32 for c in ds._eval_cache.values())
    assert len(ds.id) == 36 and ds.id != make_dataset(pd.DataFrame({"a": [1]})).id
    assert ds.overall_checksum == "" and ds.checksum == {} and ds.get_dataset_checksum() == {}


def test_signature_and_abstract_constructor():
    params = list(inspect.signature(BasePandasDatasetMixin.__init__).parameters)
    assert params[:4] == ["self", "x_train", "y_train", "prediction_train"] and params[-1] == "prediction_categorical"
    assert len(params) == 21
    assert BasePandasDatasetMixin.__init__.__isabstractmethod__
    assert BasePandasDatasetMixin.__doc__ == "Implementation of the Simple dataset class using pandas and numpy"


def test_only_training_given_keeps_column_types():
    x = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5]})
    d = make_dataset(x, pd.Series([0, 1, 0], name="t"))
    assert d._x_valid.columns.tolist() == ["a", "b"] and len(d._x_valid) == 0
    assert d._y_test.dtype == np.int64 and d._y_test.name == "target"
    # Left-out splits do not turn the stacked numeric columns into object columns.
    assert d._all_features.dtypes.tolist() == [np.int64, np.float64]
    assert d.is_numerical("a") and d.mean("a") == 2


def test_missing_target_and_prediction_defaults():
    x = pd.DataFrame({"a": [1, 2]})
    d = make_dataset(x, prediction_name="pred")
    assert d.target_name == "target" and d.get_restricted_features() == ("target",)
    assert d._all_training["target"].isna().all()
    assert d.has_predictions and d._all_data.columns.tolist() == ["a", "target", "pred"]
    assert d._all_data["pred"].isna().all()
    e = make_dataset(x, pd.Series([0, 1]), prediction_train=pd.Series([1, 1]), target_name="")
    assert not e.has_predictions and e.target_name == ""
    assert len(e._all_prediction) == 2 and e._all_data.shape[1] == 2


@pytest.mark.parametrize("kwargs, message", [
    (dict(feature_names=None), "No feature names specified."),
    (dict(categorical_features=["zz"], continuous_features=["yy"]), 'Categorical feature "zz" not present in features.'),
    (dict(continuous_features=["a", "zz"]), 'Continuous feature "zz" not present in features.'),
    (dict(continuous_features=["a", "b"], date_features=["zz"]), 'Date feature "zz" not present in features.'),
    (dict(continuous_features=["a", "b"], id_features=["zz"]), 'ID feature" zz" not present in features.'),
    (dict(categorical_features=["a"], continuous_features=["a", "b"], id_features=["a"]),
     "Features ['a'] are  both categorical and continuous."),
    (dict(continuous_features=["a"]), "Category of features {'b'}  are not specified."),
    (dict(feature_names=["a", "b", "c"], continuous_features=["a", "b", "c"]),
     "Expecting 2 feature names  but you provided 3."),
    (dict(continuous_features=["a", "b"], x_valid=pd.DataFrame({"a": [1], "b": [2], "c": [3]})),
     "Expecting 2 features in validation data but you provided 3."),
    (dict(continuous_features=["a", "b"], x_test=pd.DataFrame({"a": [1]})),
     "Expecting 2 features in test data but you provided 1."),
])
def test_construction_faults(kwargs, message):
    base = dict(x_train=pd.DataFrame({"a": [1, 2], "b": [3, 4]}), feature_names=["a", "b"])
    base.update(kwargs)
    with pytest.raises(ValueError) as info:
        FrameDataset(**base)
    assert str(info.value) == message


@pytest.mark.parametrize("key, series", [("y_train", pd.Series([1, 2, 3])), ("prediction_train", pd.Series([1])),
                                         ("y_valid", pd.Series([1]))])
def test_series_of_another_length_than_their_features_are_refused(key, series):
    kwargs = dict(x_train=pd.DataFrame({"a": [1, 2]}), x_valid=pd.DataFrame({"a": [1, 2]}), feature_names=["a"],
                  continuous_features=["a"], prediction_name="p")
    kwargs[key] = series
    with pytest.raises(ValueError, match=r"has \d+ rows"):
        FrameDataset(**kwargs)


def test_kind_clean_up_positional_names_and_shared_lists():
    ids, history = ["a"], [("x", "", {})]
    d = FrameDataset(x_train=pd.DataFrame({"c1": [1], "c2": [2], "c3": [3]}), feature_names=["a", "b", "c"],
                     categorical_features=["a", "b", "b"], continuous_features=["c"], id_features=ids, history=history)
    assert d.categorical_features == ("b",) and d.id_feature_names == ("a",)
    assert d._id_features is ids and d.history is history and d.get_dataset_history() is history
    assert d.id_features_training.columns.tolist() == ["c1"]


def test_kind_lists_keep_the_given_order():
    # Kind lists used to come out in set order, which changes from one process to the next.
    names = ["z", "y", "x", "w"]
    d = FrameDataset(x_train=pd.DataFrame({n: [1] for n in names}), feature_names=names,
                     categorical_features=["y", "w", "y"], continuous_features=["z", "x"])
    assert d.categorical_features == ("y", "w") and d.continuous_features == ("z", "x")
    d.continuous_features = ["x", "z"]
    assert d.continuous_features == ("x", "z") and d.categorical_features == ("y", "w")


# --- properties and kinds -------------------------------------------------------------------------

def test_properties(ds):
    assert ds.data_backend is DataBackend.PANDAS
    assert (ds.number_of_samples, ds.number_of_training_samples, ds.number_of_validation_samples,
            ds.number_of_testing_samples) == (9, 4, 3, 2)
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (4, 1, 1)
    assert ds.features.columns.tolist() == ["age", "city"] and ds.features_validation.shape == (3, 2)
    assert ds.id_features_testing.columns.tolist() == ["id"] and ds.date_features.shape == (9, 1)
    assert ds.all_features is ds.all_features and ds.features_training is not ds.features_training
    assert ds.target is ds._all_target and ds.prediction_validation is ds._prediction_valid
    assert ds.feature_names == ("age", "city") and ds.all_feature_names == ("id", "age", "city", "day")
    assert ds.name == "demo" and ds.prediction_name == "p" and ds.has_predictions
    with pytest.raises(AttributeError):
        ds.name = "other"


def test_kind_setters(ds):
    ds.categorical_features = ["city", "age", "y", "id"]
    assert set(ds.categorical_features) == {"city", "age", "id"} and ds.continuous_features == ()
    assert not ds.is_id_feature("id") and ds.id_feature_names == ("id",) and "id" in ds.feature_names
    ds.continuous_features = ["age"]
    assert set(ds.categorical_features) == {"city", "id"}
    with pytest.raises(ValueError, match=r"Feature\(s\) \{'p'\} not in dataset features."):
        ds.categorical_features = ["p"]
    assert set(ds.categorical_features) == {"city", "id"}


@pytest.mark.parametrize("kind", ["categorical_features", "continuous_features"])
def test_kind_setters_read_a_generator_once(ds, kind):
    setattr(ds, kind, (name for name in ["city", "age"]))
    assert set(getattr(ds, kind)) == {"city", "age"}


def test_kind_setter_with_immutable_id_list():
    d = FrameDataset(x_train=pd.DataFrame({"a": [1], "b": [2]}), feature_names=["a", "b"], continuous_features=["b"],
                     id_features=("a",))
    d.categorical_features = ["a"]
    assert d.is_categorical_feature("a") and not d.is_id_feature("a")


def test_flags(ds):
    assert ds.target_categorical and ds.is_target_categorical() and not ds.is_target_continuous()
    assert ds.is_numerical("age") and ds.is_numerical("y") and not ds.is_numerical("city")
    assert not ds.is_numerical("day")
    d = make_dataset(pd.DataFrame({"a": [1]}), target_categorical=False, prediction_categorical=True)
    assert d.prediction_categorical is False


# --- conditions and masked access -----------------------------------------------------------------

def test_get_eval_caches_per_split(ds):
    m = ds.get_eval(TRAINING, "`age` > 30")
    assert ds.get_eval(TRAINING, "`age` > 30") is m
    assert m.tolist() == [False, True, True, True]
    assert ds.get_eval(VALIDATION, "`age` > 30").tolist() == [True, False, True]
    assert ds.get_eval(ALL, "`y` == 1").index.tolist() == list(range(9))
    with pytest.raises(Exception):
        ds.get_eval(TRAINING, "`y` == 1")
    assert "`y` == 1" not in ds._eval_cache[TRAINING]
    ds.get_eval(TRAINING, "`age` >  30")
    assert len(ds._eval_cache[TRAINING]) == 2
    for k in range(33):
        ds.get_eval(TESTING, f"`age` > {k}")
    assert len(ds._eval_cache[TESTING]) == 32 and "`age` > 0" not in ds._eval_cache[TESTING]
    with pytest.raises(KeyError):
        ds.get_eval(2, "`age` > 1")


def test_filter_count(ds):
    assert ds.filter_count("") == 9 and ds.filter_count("", VALIDATION) == 3
    assert all(len(c) == 0 for c in ds._eval_cache.values())
    n = ds.filter_count("`city` == 'a'")
    assert n == 3 and isinstance(n, np.integer)
    assert ds.filter_count("`city` == 'a'", dataset_segment=TRAINING) == 2


@pytest.mark.parametrize("condition", [None, 3, b"`age` > 30"])
def test_a_condition_that_is_not_a_text_is_refused_by_its_type(ds, condition):
    # The frame library's evaluator hands such a value back as it is: counted as a number of rows,
    # or failing later on a missing attribute.
    import kirv
    built = kirv.SimpleDatasetBuilder.dataset(pd.DataFrame({"age": range(10), "y": [0, 1] * 5}), label="y")
    calls = {"filter_count": lambda: ds.filter_count(condition), "get_eval": lambda: ds.get_eval(TRAINING, condition),
             "feature": lambda: ds.feature("age", condition), "filter": lambda: built.filter(condition, ALL)}
    for name, call in calls.items():
        with pytest.raises(TypeError, match=f"A condition must be a str.*not {type(condition).__name__}"):
            call()
    assert ds.filter_count("`age` > 30") == 7 and len(built.filter("`age` > 4", ALL).features) == 5


def test_masked_access(ds):
    assert ds.feature_testing("age", mask="`age` > 40").to_dict() == {1: 45}
    assert ds.feature("age", "`y` == 1").index.tolist() == [1, 2, 4, 6, 8]
    assert ds.get_segment_data("y", TRAINING).tolist() == [0, 1, 1, 0]
    assert ds.get_segment_data("y", TRAINING, "`age` > 30").tolist() == [1, 1, 0]
    first = ds.get_segment_data("age", TRAINING, "`city` == 'b'")
    assert ds.get_segment_data("age", TRAINING, "`city` == 'b'") is first
    assert ds.get_segment_data("age", dataset_segment=TRAINING, mask="`city` == 'b'") is not first
    assert ds.feature_validation("age") is ds.feature_validation("age")
    for call in (lambda: ds.feature("p"), lambda: ds.get_segment_data("p"), lambda: ds.feature_training("nope", "`age` > 1")):
        with pytest.raises(ValueError, match="Unknown feature "):
            call()


def test_metric_calculation_params(ds):
    x, p, y, extra = ds.get_metric_calculation_params("`age` > 30")
    assert x.columns.tolist() == ["age", "city"] and x.index.tolist() == [0, 1]
    assert p.tolist() == [1, 1] and y.tolist() == [1, 1] and extra is None
    x, p, y, extra = ds.get_metric_calculation_params("`age` > 100")
    assert len(x) == len(p) == len(y) == 0
    d = make_dataset(pd.DataFrame({"a": [1, 2]}), pd.Series([0, 1]), x_valid=pd.DataFrame({"a": [3]}),
                     y_valid=pd.Series([1]))
    assert d.get_metric_calculation_params()[1] is None


def test_to_dataframe(ds):
    a, b = ds.to_dataframe(), ds.to_dataframe()
    assert a is not b and a.equals(b) and len(a) == ds.number_of_samples
    assert str(a["city"].dtype) == "string"


# --- statistics -----------------------------------------------------------------------------------

def test_statistics(ds):
    assert ds.feature_min("age") == 20 and ds.feature_max("age", TRAINING) == 60
    assert ds.quantiles("age", [0.75, 0.25, 0.5], TRAINING) == [45.0, 31.0, 36.5]
    assert ds.median("age", VALIDATION) == 50 and ds.mean("age", TESTING) == 40
    assert ds.get_feature_categories("city") == ("a", "b", "c")
    assert ds.get_feature_categories("city", TRAINING, "`age` > 35") == ("a", "b")
    assert ds.get_feature_categories("y") == (0, 1) and ds.get_feature_categories("p") == ()
    assert ds.get_feature_categories("id", TESTING) == (30, 31)
    assert not ds.all_identical("city") and ds.all_identical("city", VALIDATION, "`age` < 60")
    with pytest.raises(ValueError, match="Unknown feature p"):
        ds.all_identical("p")
    with pytest.raises(ValueError, match="Unknown feature p"):
        ds.mean("p")
    none = "`age` > 1000"
    assert math.isnan(ds.feature_min("age", ALL, none)) and math.isnan(ds.mean("age", ALL, none))
    assert all(math.isnan(q) for q in ds.quantiles("age", [0.5], ALL, none))
    assert ds.get_feature_categories("city", ALL, none) == () and not ds.all_identical("city", ALL, none)


def test_categories_with_missing_values_sort_with_the_missing_value_last():
    d = make_dataset(pd.DataFrame({"f": [3.0, np.nan, 1.0, 2.0, np.nan], "s": ["b", None, "a", "b", np.nan]}),
                     categorical_features=["s"], continuous_features=["f"])
    cats = d.get_feature_categories("f")
    assert cats[:3] == (1.0, 2.0, 3.0) and math.isnan(cats[3]) and len(cats) == 4
    assert d.get_feature_categories("s")[:2] == ("a", "b") and len(d.get_feature_categories("s")) == 3
    e = make_dataset(pd.DataFrame({"f": [np.nan, None]}))
    assert e.all_identical("f")
    g = make_dataset(pd.DataFrame({"f": [1, 1, None]}))
    assert not g.all_identical("f") and g.feature_min("f") == 1 and g.feature_max("f") == 1


def test_combined_std():
    a = make_dataset(pd.DataFrame({"v": [1.0, 3.0]}))
    b = make_dataset(pd.DataFrame({"v": [5.0]}))
    assert a.feature_combined_std(b, "v") == pytest.approx(np.std([1, 3, 5]))

    class OtherBackend:
        data_backend = DataBackend.SPARK

    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        a.feature_combined_std(OtherBackend(), "v")


# --- histograms -----------------------------------------------------------------------------------

def _pandas_histogram(series, bins=15):
    """The recipe with pandas' own binning, as the reference."""
    column = series.convert_dtypes()
    if column.dtype.name == "object" or not pd.api.types.is_numeric_dtype(column.dtype):
        counted = column.value_counts(sort=False)
        return [[str(i) for i in counted.index], [int(c) for c in counted]]
    uniques = column.dropna().unique()
    if len(uniques) <= 100 and all(v == int(v) for v in uniques):
        counted = column.value_counts().sort_index()  # one entry per value, labelled by it
        return [[str(int(v)) for v in counted.index], [int(c) for c in counted]]
    counted = column.value_counts(bins=bins, sort=False)
    return [[str(round(i.left, 2)) for i in counted.index], [int(c) for c in counted]]


@pytest.mark.parametrize("values", [
    list(range(12)) * 2, [1, 2, 10, 10], [7, 7, 7], list(range(100)), list(range(101)), [0.5, 1.0, 2.0, 9.75],
    list(np.random.default_rng(3).normal(100, 30, 500)), [-5.5, 0.001, 0.002, 1e6], [0.1, 0.2, 0.30000000000000004],
    [2019, 2021, 2023], [0, 1, 1000, 1], [-3, 0, 7, 7, -3],
    ["b", "a", "b", "c"], [True, False, True],
])
def test_histogram_matches_the_binning_recipe(values):
    d = make_dataset(pd.DataFrame({"v": values}))
    assert d.histogram("v") == _pandas_histogram(pd.Series(values))


def test_histogram_examples_and_faults():
    d = make_dataset(pd.DataFrame({"v": [1, 2, 10], "w": list(range(101))[:3]}))
    assert d.histogram("v") == [["1", "2", "10"], [1, 1, 1]]
    # Years and codes with gaps: one entry per value, none merged, no empty entry.
    years = make_dataset(pd.DataFrame({"v": [2019, 2021, 2023, 2021]}))
    assert years.histogram("v") == [["2019", "2021", "2023"], [1, 2, 1]]
    codes = make_dataset(pd.DataFrame({"v": [0.0, 1.0, 1000.0, 1.0, -0.0]}))
    assert codes.histogram("v") == [["0", "1", "1000"], [2, 2, 1]]
    h = make_dataset(pd.DataFrame({"v": list(range(101))})).histogram("v")
    assert h[0][:4] == ["-0.1", "6.67", "13.33", "20.0"] and sum(h[1]) == 101
    assert make_dataset(pd.DataFrame({"v": list(range(101))})).histogram("v", bins=4)[0][0] == "-0.1"
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target nope in dataset."):
        d.histogram("nope")


def test_histogram_of_whole_numbers_with_missing_values():
    d = make_dataset(pd.DataFrame({"v": [1, 2, None, 3, 2], "all_missing": [None] * 5}))
    assert d.histogram("v") == [["1", "2", "3"], [1, 2, 1]]
    assert d.histogram("all_missing") == [[], []]
    text = make_dataset(pd.DataFrame({"s": ["x", None, "x"]}), categorical_features=["s"])
    assert text.histogram("s") == [["x"], [2]]


@pytest.mark.parametrize("values, before, after", [
    ([0.5, np.inf, 2.25, -np.inf, 9.0, np.inf, np.nan], [("-inf", 1)], [("inf", 2)]),
    ([1, 2, 3, np.inf], [], [("inf", 1)]),  # the finite values still count as codes
    ([-np.inf, -np.inf], [("-inf", 2)], []),
])
@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_histogram_counts_infinite_values_apart_from_the_finite_bins(values, before, after):
    d = make_dataset(pd.DataFrame({"v": values}))
    finite = pd.Series([v for v in values if not np.isinf(v)], dtype=float)
    middle = _pandas_histogram(finite) if finite.notna().any() else [[], []]
    labels, counts = d.histogram("v")
    assert list(zip(labels, counts)) == before + list(zip(*middle)) + after


@pytest.mark.parametrize("values, bins", [
    ([5e-324, 0.0, -5e-324, 0.0], 3),  # too narrow for three distinct edges
    ([1.0, 1.0 + 2.0 ** -52, 1.0 + 2.0 ** -51], 15),  # two units of the last digit apart
])
def test_histogram_bins_a_range_too_narrow_for_its_bins_with_the_edges_that_exist(values, bins):
    # pandas' `value_counts(bins=...)` refuses these ranges; the histogram keeps every value, in the
    # bins whose edges exist (pandas' `cut` dropping the repeated ones).
    with pytest.raises(ValueError):
        pd.Series(values).value_counts(bins=bins)
    v = np.array(values)
    edges = np.linspace(v.min(), v.max(), bins + 1)
    edges[0] -= (v.max() - v.min()) * 0.001
    edges = np.unique(edges)
    assert len(edges) < bins + 1
    at = np.maximum(np.searchsorted(edges, v, side="left"), 1) - 1  # right-closed, the lowest bin closed
    labels, counts = make_dataset(pd.DataFrame({"v": values})).histogram("v", bins=bins)
    assert counts == np.bincount(at, minlength=len(edges) - 1).tolist() and sum(counts) == len(values)
    if v.min() > 1e-300:  # pandas cannot round edges as small as the second smallest double
        cut = pd.cut(pd.Series(values), bins, include_lowest=True, duplicates="drop").value_counts(sort=False)
        assert labels == [repr(round(i.left, 2)) for i in cut.index]


def test_histogram_cuts_a_range_wider_than_the_largest_double_in_halves():
    # The width overflows: the bins are pandas' bins of the halves, their edges doubled (pandas'
    # own labels of the halves overflow in its rounding, so the edges are written out here).
    values = [1e308, -1e308, 0.5, 1.5, 9e307]
    halves = pd.Series(values).div(2).value_counts(bins=4, sort=False)
    edges = np.linspace(-5e307, 5e307, 5)
    edges[0] -= 1e308 * 0.001
    labels, counts = make_dataset(pd.DataFrame({"v": values})).histogram("v", bins=4)
    assert counts == halves.tolist() == [1, 0, 2, 2]
    assert labels == [repr(float(2 * e)) for e in edges[:-1]] == ["-1.002e+308", "-5e+307", "0.0", "5e+307"]


@pytest.mark.parametrize("bins, error", [
    (2**32 - 1, ValueError), (2**63 - 1, ValueError), (2**32, ValueError), (2**32 + 3, ValueError), (2**70, ValueError),
    (0, ValueError), (-1, ValueError), (2.5, TypeError), ("3", TypeError), (None, TypeError),
])
def test_histogram_bins_are_checked_before_use(bins, error):
    # Never narrowed to a smaller integer: a count beyond any chart is refused, not wrapped around.
    d = make_dataset(pd.DataFrame({"v": np.random.default_rng(2).normal(size=300), "s": ["a", "b", "c"] * 100}))
    for column in ("v", "s"):
        with pytest.raises(error, match="bins"):
            d.histogram(column, bins=bins)
    assert len(d.histogram("v", bins=np.int64(7))[0]) == 7


@pytest.mark.parametrize("dtype", ["int64", "uint64"])
def test_histogram_tells_whole_numbers_apart_beyond_double_precision(dtype):
    # 2**53 + 1 has no double of its own: codes that differ there still get entries of their own.
    base = 2**53 if dtype == "int64" else 2**63
    d = make_dataset(pd.DataFrame({"v": np.array([base, base + 1, base + 1, base + 2, base + 2, base + 2], dtype=dtype)}))
    assert d.histogram("v") == [[str(base), str(base + 1), str(base + 2)], [1, 2, 3]]
    gaps = make_dataset(pd.DataFrame({"v": np.array([base, base + 1, base + 1000], dtype=dtype)}))
    assert gaps.histogram("v") == [[str(base), str(base + 1), str(base + 1000)], [1, 1, 1]]
    many = make_dataset(pd.DataFrame({"v": np.arange(base, base + 300, dtype=dtype)}))
    labels, counts = many.histogram("v", bins=3)
    assert counts == [100, 100, 100] and len(labels) == 3


def test_duplicate_column_names_are_refused_by_name():
    with pytest.raises(ValueError, match=r"Duplicate column names \['a'\]"):
        FrameDataset(x_train=pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"]), y_train=pd.Series([0]),
                     feature_names=["a", "a", "b"], continuous_features=["a", "b"])
    # A prediction named like the target makes two columns of one name in the whole frame.
    d = make_dataset(pd.DataFrame({"a": [1]}), pd.Series([1], name="t"), target_name="t", prediction_name="t",
                     prediction_train=pd.Series([1], name="t"))
    with pytest.raises(ValueError, match=r"Duplicate column names \['t'\]"):
        d.histogram("t")
    assert d.histogram("a") == [["1"], [1]]


# --- data profiles --------------------------------------------------------------------------------

def test_data_profile(ds):
    from kirv.dataprofile.dataprofile import FeatureType

    profile = ds.generate_data_profile()
    assert profile.name == "demo" and profile.hash == ""
    by_name = {p.feature: p for p in profile.feature_profiles}
    assert [p.feature for p in profile.feature_profiles] == ["id", "age", "city", "day", "y", "p"]
    assert by_name["id"].type == FeatureType.ID and by_name["p"].type == FeatureType.Categorical
    age = by_name["age"]
    assert (age.minimum, age.maximum, age.distinct_values) == (20, 70, 9)
    assert by_name["city"].distinct_values == 3 and math.isnan(by_name["city"].minimum)
    assert by_name["day"].minimum == pd.Timestamp("2020-01-01").value


def test_feature_profiles_by_kind():
    from kirv.dataprofile.dataprofile import FeatureType

    d = make_dataset(pd.DataFrame({"c": ["a", "a", "b", None]}), categorical_features=["c"])
    p = d.get_feature_profile("c", ["a", "a", "b", None], FeatureType.Categorical)
    assert (p.distinct_values, p.missing_values, p.missing_values_percentage) == (2, 1, 0.25)
    assert math.isnan(p.minimum) and math.isnan(p.maximum)
    # A continuous feature counts its distinct values, not its rows.
    p = d.get_feature_profile("v", [1.0, 1.0, np.nan, 3.0], atype=FeatureType.Continuous)
    assert (p.distinct_values, p.minimum, p.maximum, p.missing_values) == (2, 1.0, 3.0, 1)
    p = d.get_feature_profile("d", [pd.Timestamp("1970-01-01"), pd.Timestamp("1970-01-02"), pd.NaT], FeatureType.Date)
    assert (p.minimum, p.maximum, p.missing_values) == (0, 86_400_000_000_000, 1)
    # Dates held as text do not break the profile.
    p = d.get_feature_profile("d", ["1970-01-02", "1970-01-01", None, "not a date"], FeatureType.Date)
    assert (p.minimum, p.maximum, p.missing_values) == (0, 86_400_000_000_000, 1)
    unnamed = make_dataset(pd.DataFrame({"a": [1]}))
    assert unnamed.generate_data_profile().name == ""
    assert [p.feature for p in unnamed.generate_data_profile().feature_profiles] == ["a", "target"]


@pytest.mark.parametrize("texts, first, last", [
    (["2024-01-05 10:00", "2024-01-06 10:00+02:00", None], "2024-01-05 10:00Z", "2024-01-06 08:00Z"),
    (["2024-01-05 10:00+01:00", "2024-01-06 10:00+02:00"], "2024-01-05 09:00Z", "2024-01-06 08:00Z"),
    (["2024-01-05", "02/05/2024", "March 3 2024"], "2024-01-05", "2024-03-03"),
], ids=["offset-and-none", "two-offsets", "formats"])
def test_profile_of_dates_in_mixed_forms(texts, first, last):
    from kirv.dataprofile.dataprofile import FeatureType

    d = make_dataset(pd.DataFrame({"a": range(len(texts)), "d": texts}), date_features=["d"])
    (profile,) = [p for p in d.generate_data_profile().feature_profiles if p.feature == "d"]
    assert profile.type == FeatureType.Date
    assert (profile.minimum, profile.maximum) == (pd.Timestamp(first).value, pd.Timestamp(last).value)


def test_profile_refuses_a_prediction_named_like_the_target():
    d = make_dataset(pd.DataFrame({"a": [1]}), pd.Series([1], name="t"), target_name="t", prediction_name="t",
                     prediction_train=pd.Series([1], name="t"))
    with pytest.raises(ValueError, match='A profile for "t" already exists.'):
        d.generate_data_profile()


# --- consistency checks ---------------------------------------------------------------------------

@pytest.fixture
def checks():
    x_train = pd.DataFrame({"cust": [17, 18, 19, 19], "site": ["x", "y", None, "z"], "lo": [1, 5, 3, 3],
                            "hi": [2, 4, 3, 2]})
    x_valid = pd.DataFrame({"cust": [17, None], "site": ["x", "w"], "lo": [1, 9], "hi": [2, 1]})
    return FrameDataset(x_train=x_train, y_train=pd.Series([0, 1, 0, 1], name="t"), x_valid=x_valid,
                        y_valid=pd.Series([0, 0], name="t"), feature_names=["cust", "site", "lo", "hi"],
                        continuous_features=["lo", "hi"], id_features=["cust", "site"], target_name="t")


def test_ordering_check(checks):
    rows = list(checks.check_column_ordering_violations("hi", "lo"))
    assert [label for label, _ in rows] == [1, 3, 5]
    label, row = rows[0]
    assert row.index.tolist() == ["order_violation_id", "lo", "hi"]
    assert row["order_violation_id"] == "cust=18.0|site=y"
    numbered = list(checks.check_column_ordering_violations("hi", "lo", ids=()))
    assert [r["order_violation_id"] for _, r in numbered] == [1, 3, 5]
    assert list(checks.check_column_ordering_violations("lo", "lo")) == []
    by_site = [r["order_violation_id"] for _, r in checks.check_column_ordering_violations("t", "hi", ids=("site",))]
    assert by_site == ["site=x", "site=y", "site=None", "site=z", "site=x", "site=w"]
    with pytest.raises(ValueError, match="Feature or target nope does not exist."):
        checks.check_column_ordering_violations("nope", "alsonot")
    with pytest.raises(ValueError, match="lo is not a valid id feature."):
        checks.check_column_ordering_violations("hi", "lo", ids=("cust", "lo"))


def test_duplicate_check(checks):
    rows = list(checks.check_duplicate_row_violations(("lo", "hi", "lo"), ids=()))
    assert [label for label, _ in rows] == [0, 4]
    # Without id features a row is named by its position in the whole dataset.
    assert [r["duplicate_record_id"] for _, r in rows] == [0, 4]
    assert rows[0][1].index.tolist() == ["cust", "site", "lo", "hi", "t", "duplicate_record_id"]
    by_site = list(checks.check_duplicate_row_violations(("site",), ids=("site",)))
    assert [r["duplicate_record_id"] for _, r in by_site] == ["site=x", "site=x"]
    assert list(checks.check_duplicate_row_violations(("cust", "site"))) != []
    with pytest.raises(ValueError):
        list(checks.check_duplicate_row_violations(()))


def test_duplicate_rows_with_missing_values_are_reported():
    x = pd.DataFrame({"cust": [17, 18, 17, 19], "site": ["x", None, "x", None], "v": [1.5, np.nan, 1.5, np.nan]})
    d = make_dataset(x, pd.Series([0, 1, 0, 1], name="t"), id_features=["cust"], continuous_features=["v"],
                     categorical_features=["site"])
    rows = list(d.check_duplicate_row_violations(("site", "v")))
    # Rows 0 and 2 repeat each other; so do rows 1 and 3, which miss the same values.
    assert [label for label, _ in rows] == [0, 1, 2, 3]
    # An integer id keeps its text form although the row also holds floating-point values.
    assert [r["duplicate_record_id"] for _, r in rows] == ["cust=17", "cust=18", "cust=17", "cust=19"]
    assert [label for label, _ in d.check_duplicate_row_violations(("cust", "v"))] == [0, 2]


def test_missing_id_check(checks):
    rows = list(checks.check_missing_ids("site"))
    assert [label for label, _ in rows] == [2]
    assert rows[0][1]["missing_record_id"] == "cust=19.0"
    rows = list(checks.check_missing_ids("cust", primary_ids=[]))
    assert [(label, r["missing_record_id"]) for label, r in rows] == [(5, 5)]
    assert "t" not in rows[0][1].index
    assert list(checks.check_missing_ids("lo")) == []


@pytest.mark.parametrize("record, check", [
    ("duplicate_record_id", lambda d: d.check_duplicate_row_violations(("lo",), ids=("cust",))),
    ("duplicate_record_id", lambda d: d.check_duplicate_row_violations(("lo",), ids=())),
    ("missing_record_id", lambda d: d.check_missing_ids("site", primary_ids=["cust"])),
    ("missing_record_id", lambda d: d.check_missing_ids("site", primary_ids=[])),
])
def test_a_data_column_named_like_the_record_holds_the_record(record, check):
    """As a frame's column assignment does: the record takes the column's place, no second column."""
    x = pd.DataFrame({"cust": [17, 18, 19, 20], "site": ["x", None, None, "z"], "lo": [1, 1, 3, 3], record: [7, 8, 9, 6]})
    d = make_dataset(x, pd.Series([0, 1, 0, 1], name="t"), id_features=["cust", "site"], categorical_features=[record],
                     continuous_features=["lo"])
    rows = list(check(d))
    assert rows
    for label, row in rows:
        assert row.index.tolist().count(record) == 1
        assert row.index.tolist()[:4] == ["cust", "site", "lo", record]
        assert row[record] != x.loc[label, record]
    # The data-issue scan reads the same answer: it reports the rows instead of failing on the name.
    pipeline = IdentifySoloDatasetIssuesPipeline(d, primary_ids=["cust"], duplicate_features_subset=["lo"])
    pipeline.run()
    assert {i.name for i in pipeline.issues} >= {"duplicate_record"}


@pytest.mark.parametrize("values", [
    [1, 2, 3, 4], [5.5, np.nan, -1.25, 3.0, 1e-9], list(np.random.default_rng(5).normal(0, 1, 1001)),
    list(np.random.default_rng(6).integers(-1000, 1000, 400)), [np.nan, np.nan], [], ["a", "b"],
    [2**53 + 1, 2**53 + 3, 2**53 + 6, 2**60 + 1],  # whole numbers without doubles of their own
])
def test_quantiles_match_the_frame_library(values):
    series = pd.Series(values, dtype=object if values and isinstance(values[0], str) else None)
    d = make_dataset(pd.DataFrame({"v": series}))
    qs = [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0, 1 / 3]
    try:
        expected = list(series.quantile(qs).to_numpy())
    except TypeError:
        with pytest.raises(TypeError):
            d.quantiles("v", qs)
        return
    got = d.quantiles("v", qs)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert (math.isnan(g) and math.isnan(e)) or g == e
    with pytest.raises(ValueError):
        d.quantiles("v", [1.5])
