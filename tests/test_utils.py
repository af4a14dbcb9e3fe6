import inspect
import math
import pathlib
import pickle
import sys

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import utils


def as_sets(result):
    categorical, continuous = result
    return set(categorical.tolist()), set(continuous.tolist())


# -- a frame read as a dataset read it ------------------------------------------------------------


def _coded_dataset():
    """A dataset whose builder read numbers written as text as numbers and values of several kinds as
    texts, beside the frame it was made from."""
    import warnings

    frame = pd.DataFrame({"code": ["1", "2", "3", "2"] * 10, "mixed": [1, "a", 2.5, None] * 10,
                          "x": np.arange(40.0), "y": [0, 1] * 20})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return frame, kirv.SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["mixed"])


def test_a_frame_is_read_as_its_dataset_read_it():
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    frame, ds = _coded_dataset()
    assert ds.features["code"].dtype.kind == "i" and set(ds.features["mixed"].dropna()) == {"1", "a", "2.5"}
    rows = frame.iloc[[3, 0, 2]].assign(other=["p", "q", "r"])  # your rows, your labels, a column of your own
    read = utils.read_as_dataset(rows, ds)
    assert list(read.index) == [3, 0, 2] and list(read.columns) == list(rows.columns)
    assert read["code"].tolist() == [2, 1, 3] and read["mixed"].tolist() == [None, "1", "2.5"]
    assert read["x"].equals(rows["x"])
    assert read["other"].tolist() == ["p", "q", "r"] and rows["code"].tolist() == ["2", "1", "3"]  # yours unchanged
    assert query_eval(read, "`code` > 1.0 and `mixed` != \"1\"").tolist() == [True, False, True]


@pytest.mark.parametrize("frame, dataset, error, message", [
    (pd.DataFrame({"code": ["1", "two"]}), "coded", ValueError,
     "'code' holds text (object) in the frame and whole numbers (int64) in the dataset"),
    ({"code": ["1"]}, "coded", TypeError, "reads a data frame, not dict"),
    (pd.DataFrame({"code": ["1"]}), None, TypeError, "the second argument is the dataset"),
])
def test_a_frame_no_reading_makes_agree_is_refused(frame, dataset, error, message):
    _, ds = _coded_dataset()
    with pytest.raises(error) as info:
        utils.read_as_dataset(frame, ds if dataset else None)
    assert message in str(info.value)


# -- column kinds -----------------------------------------------------------------------------


@pytest.mark.parametrize("rows, kind", [(1000, "continuous"), (1001, "categorical")])
def test_constant_integer_column_is_categorical_only_above_1000_rows(rows, kind):
    frame = pd.DataFrame({"c": np.zeros(rows, dtype=np.int64)})
    categorical, continuous = as_sets(utils.guess_cont_cat_col(frame, ["c"]))
    assert ("c" in categorical) == (kind == "categorical")
    assert ("c" in continuous) == (kind == "continuous")


@pytest.mark.parametrize(
    "column, categorical",
    [
        (np.arange(50, dtype=np.int8), True),
        (np.arange(50, dtype=np.uint32), True),
        (np.arange(50) % 2 == 0, True),
        (np.array([f"v{i}" for i in range(50)], dtype=object), True),
        (pd.Categorical([f"v{i}" for i in range(50)]), True),
        (np.arange(50, dtype=np.float64), False),
        (np.arange(50, dtype=np.int64), False),
        (np.arange(50, dtype=np.float32), False),
    ],
)
def test_frame_column_kinds_follow_the_dtype(column, categorical):
    frame = pd.DataFrame({"c": column})
    assert ("c" in as_sets(utils.guess_cont_cat_col(frame, ["c"]))[0]) == categorical


def test_frame_names_and_arrays():
    frame = pd.DataFrame({"a": ["x", "y"], "b": [1.0, 2.0]})
    categorical, continuous = utils.guess_cont_cat_col(frame, ["b", "ghost"])
    assert categorical.dtype.kind == "U"
    assert as_sets((categorical, continuous)) == ({"a"}, {"b", "ghost"})
    objects = np.array([["x", 1], ["y", 2]], dtype=object)
    assert as_sets(utils.guess_cont_cat_col(objects, ["p", "q"])) == ({"p", "q"}, set())
    numbers = np.column_stack([np.zeros(2000), np.arange(2000.0)])
    assert as_sets(utils.guess_cont_cat_col(numbers, ["zero", "many"])) == ({"zero"}, {"many"})
    assert as_sets(utils.guess_cont_cat_col(None, ["a", "b"])) == (set(), {"a", "b"})
    with pytest.raises(TypeError):
        utils.guess_cont_cat_col(frame)
    with pytest.raises(ZeroDivisionError):
        utils.guess_cont_cat_col(frame.iloc[:0], ["a"])


# -- splitting --------------------------------------------------------------------------------


def check_partition(parts, n):
    assert sorted(sum(map(list, parts), [])) == list(range(n))


def test_split_shares_and_seed():
    frame = pd.DataFrame({"x": range(10)})
    first = utils.split_dataset(frame, (0.6, 0.2, 0.2), 2)
    assert all(isinstance(part, tuple) for part in first)
    assert [len(p) for p in first] == [6, 2, 2]
    assert utils.split_dataset(frame, (0.0, 0.2, 0.2), 2) == first
    assert utils.split_dataset(frame, (0.6, 0.2, 0.2), 2) == first
    check_partition(first, 10)


@pytest.mark.parametrize(
    "splits, sizes",
    [((0.7, 0.3, 0.0), (7, 3, 0)), ((0.0, 1, 0.5), (0, 10, 0)), ((0.75, 0, 0.25), (None, 1, None))],
)
def test_split_edge_shares(splits, sizes):
    train, valid, test = parts = utils.split_dataset(list(range(10)), splits, 4)
    check_partition(parts, 10)
    for part, size in zip(parts, sizes):
        if size is not None:
            assert len(part) == size
    if splits[1] == 1:
        assert valid == tuple(range(10))
    if splits[1] == 0:
        assert valid == (9,)
    if splits[2] == 0.0 and splits[1] != 1:
        assert test == ()


def test_split_failures():
    with pytest.raises(IndexError):
        utils.split_dataset([1, 2, 3], (0.5, 0.5), 1)
    with pytest.raises(ValueError):
        utils.split_dataset(list(range(10)), (0.0, 0.0, 0.0), 1)


# -- groups, lists, correlation ---------------------------------------------------------------


@pytest.mark.parametrize(
    "groups, cutoff, expected",
    [
        ({"a": 5.0, "b": math.nan, "c": -2.0, "d": 3.0, "e": 3.0}, 0.5, ["a", "d"]),
        ({"a": 5.0, "b": math.nan, "c": -2.0, "d": 3.0, "e": 3.0}, 1.0, ["a", "d", "e"]),
        ({}, 1.0, []),
        ({"a": math.nan}, 1.0, []),
        ({"a": 0.0, "b": 0}, 1.0, []),
        ({"a": 1.0, "b": 2.0}, 3, ["b", "a"]),
        ({"a": 1.0, "b": 2.0}, 0, []),
        ({"a": 1.0, "b": 2.0, "c": 3.0, "d": 4.0}, 0.2, []),
    ],
)
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert utils.flag_biased_groups(groups, cutoff) == expected
    assert groups.keys() == before.keys()


def test_flag_biased_groups_refuses_untestable_values():
    with pytest.raises(TypeError):
        utils.flag_biased_groups({"a": None}, 1.0)


def test_ensure_mutual_exclusion():
    new, first, second = ["a", "b"], ["a", "c"], ["b", "b", "d"]
    assert utils.ensure_mutual_exclusion(new, [first, second]) is None
    assert (new, first, second) == (["a", "b"], ["c"], ["b", "d"])
    assert list(inspect.signature(utils.ensure_mutual_exclusion).parameters) == ["new_list", "other_lists"]
    with pytest.raises(AttributeError):
        utils.ensure_mutual_exclusion(["a"], [("a",)])


@pytest.mark.parametrize(
    "x, y, signed, absolute",
    [([1, 2, 3], [3, 2, 1], -1.0, 1.0), ([1, 1, 1], [1, 2, 3], 0.0, 0.0), ([1, 2, 3], [5, 5, 5], 0.0, 0.0),
     ([1, 2, np.nan], [1, 2, 3], 0.0, 0.0)],
)
def test_correlation(x, y, signed, absolute):
    assert utils.safecorrcoef(x, y) == pytest.approx(signed)
    assert utils.abscorrcoef(x, y) == pytest.approx(absolute)


def test_correlation_length_mismatch():
    with pytest.raises(ValueError):
        utils.safecorrcoef([1, 2, 3], [1, 2])


# -- data folders, sample data, pickle files ---------------------------------------------------


def test_sample_data_path_for_extension_and_source_roots(monkeypatch, tmp_path):
    root = pathlib.Path(kirv.__file__).parent
    assert utils._get_sample_data_path() == root / "kirv" / "sample_data"
    assert utils._get_sample_data_path("db/migrations") == root / "kirv" / "db" / "migrations"
    fake = type(sys)("kirv")
    fake.__file__ = str(tmp_path / "kirv" / "__init__.py")
    monkeypatch.setitem(sys.modules, "kirv", fake)
    assert utils._get_sample_data_path("db/migrations") == tmp_path / "kirv" / "db" / "migrations"


@pytest.fixture
def sample_folder(monkeypatch, tmp_path):
    folder = tmp_path / "kirv" / "sample_data"
    folder.mkdir(parents=True)
    fake = type(sys)("kirv")
    fake.__file__ = str(tmp_path / "kirv" / "__init__.py")
    monkeypatch.setitem(sys.modules, "kirv", fake)
    return folder


def test_load_sample_prefers_pickle_then_csv(sample_folder):
    (sample_folder / "x.csv").write_text("a,b\n1,2\n")
    frame = utils.load_sample("x")
    assert isinstance(frame, pd.DataFrame) and frame.to_dict("list") == {"a": [1], "b": [2]}
    (sample_folder / "x.pkl").write_bytes(pickle.dumps({"from": "pickle"}))
    assert utils.load_sample("x") == {"from": "pickle"}
    assert isinstance(utils.load_sample("x.csv"), pd.DataFrame)
    with pytest.raises(FileNotFoundError) as error:
        utils.load_sample("missing")
    assert error.value.filename == str(sample_folder / "missing")


@pytest.mark.parametrize("name", ["../secret", "/etc/passwd", "sub/../../secret", ".."])
def test_load_sample_refuses_names_leading_outside(sample_folder, name):
    (sample_folder.parent / "secret.pkl").write_bytes(pickle.dumps("leaked"))
    with pytest.raises(ValueError):
        utils.load_sample(name)


def test_load_sample_refuses_other_file_types(sample_folder):
    (sample_folder / "notes.txt").write_text("hello")
    with pytest.raises(ValueError, match="Unsupported"):
        utils.load_sample("notes.txt")


def test_save_and_load_obj(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    utils.save_obj({"k": [1, 2]}, "m", str(folder) + "/")
    assert (folder / "m.pkl").read_bytes()[:2] == b"\x80\x04"
    assert utils.load_obj("m", folder) == {"k": [1, 2]}
    utils.save_obj(1, "m", str(folder))
    assert (tmp_path / "outm.pkl").exists()
    with pytest.raises(TypeError):
        utils.load_obj("m", str(folder))
    with pytest.raises(FileNotFoundError):
        utils.save_obj(1, "m", str(tmp_path / "nowhere") + "/")
    with pytest.raises(FileNotFoundError):
        utils.load_obj("absent", folder)


def test_root_exports_load_sample():
    assert kirv.load_sample is utils.load_sample
    assert inspect.signature(utils.load_sample).return_annotation is __import__("typing").Any


def test_shipped_sample_data_holds_its_planted_effects():
    frame = kirv.load_sample("credit_decisions")
    assert frame.shape == (4000, 13)
    assert frame["applicant_id"].is_unique and set(frame["approved"]) == {0, 1}
    assert set(frame["gender"]) == {"male", "female"}

    def gap(rows):
        rates = rows.groupby("gender")["approved"].mean()
        return rates["male"] - rates["female"]

    business = frame["purpose"] == "business"
    assert gap(frame[business]) > 0.2 > 0.05 > abs(gap(frame[~business]))
    first, second = frame.iloc[:2000], frame.iloc[2000:]
    assert second["income"].mean() < 0.9 * first["income"].mean()
    assert (second["purpose"] == "business").mean() > 1.5 * (first["purpose"] == "business").mean()


def test_sample_data_is_reproduced_by_its_script():
    import runpy

    script = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "make_sample_data.py"
    made = runpy.run_path(str(script))["make"]()
    shipped = utils._get_sample_data_path() / "credit_decisions.csv"
    assert made.to_csv(index=False) == shipped.read_text()
