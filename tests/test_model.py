import inspect
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LogisticRegression
from xgboost import XGBClassifier

import kirv
from kirv.model import (BaseModel, DefaultLogisticRegression, DefaultRandomForestClassifier,
                        DefaultXGBoostClassifier, Model, PrecalculatedModel)

X = pd.DataFrame({"a": np.arange(30) % 7, "b": np.arange(30) % 3})
Y01 = (np.arange(30) % 2)
DEFAULTS = [DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression]


def small(model):
    """Few trees and one thread keep the fits fast on a busy machine."""
    if not isinstance(model.model_architecture, LogisticRegression):
        model.model_architecture.set_params(n_estimators=3, n_jobs=1)
    return model


def label_uuid(label, name):
    prefix, _, rest = label.partition("_")
    assert prefix == name
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", rest)


def test_classes_and_signatures():
    assert kirv.Model is Model
    assert [c.NAME for c in (BaseModel, Model, *DEFAULTS, PrecalculatedModel)] == [
        "BaseModel", "UserModel", "RandomForest", "XGBoost", "LogisticRegression", "Precalculated"]
    assert BaseModel.__doc__ is None and Model.__doc__ == "User supplied dataset model"
    assert DefaultXGBoostClassifier.__doc__ == " Wrapper for XGBoost Classifier"
    assert str(inspect.signature(BaseModel)) == "(*, model_fitted=None, model_architecture=None, model_label=None) -> None"
    assert str(inspect.signature(Model)) == "(model_architecture=None, model_fitted=None, model_label=None, **kwargs) -> None"
    with pytest.raises(TypeError):
        BaseModel(None)


@pytest.mark.parametrize("cls", [BaseModel, Model, *DEFAULTS])
def test_default_labels_are_random_uuids(cls):
    make = (lambda: cls(model_fitted=object())) if cls in (BaseModel, Model) else cls
    first, second = make(), make()
    label_uuid(first.model_label, cls.NAME)
    assert first.model_label != second.model_label
    assert (cls(model_fitted=object(), model_label="") if cls in (BaseModel, Model) else cls(model_label="")).model_label == ""


def test_default_settings_ignore_extra_keywords():
    forest = DefaultRandomForestClassifier(n_estimators=5).model_architecture
    assert isinstance(forest, RandomForestClassifier)
    assert (forest.n_estimators, forest.min_samples_leaf, forest.max_features, forest.max_depth,
            forest.n_jobs, forest.random_state) == (100, 3, 0.5, 30, -1, 4)
    xgb = DefaultXGBoostClassifier().model_architecture
    assert isinstance(xgb, XGBClassifier)
    assert (xgb.eval_metric, xgb.random_state, xgb.verbosity) == ("logloss", 4, 0)
    lr = DefaultLogisticRegression().model_architecture
    assert isinstance(lr, LogisticRegression) and (lr.random_state, lr.max_iter) == (4, 1000)


@pytest.mark.parametrize("cls", DEFAULTS)
@pytest.mark.parametrize("y", [Y01, Y01 + 1, np.array(["no", "yes"])[Y01], np.arange(30) % 3 + 5])
def test_every_default_model_fits_any_labels(cls, y):
    model = small(cls())
    assert model.predict(X) is None and not model.isfitted and not model.has_model_fit_run
    assert model.fit(X, y) is model
    assert model.isfitted and model.has_model_fit_run
    predicted = model.predict(X)
    assert set(predicted) <= set(y)
    assert model.score(X, y) == pytest.approx(np.mean(predicted == y))


def test_xgboost_fitted_model_serves_sklearn_tools():
    y = np.array(["a", "b"])[Y01]
    fitted = small(DefaultXGBoostClassifier()).fit(X, y).model_fitted
    assert list(fitted.classes_) == ["a", "b"]
    assert list(pickle.loads(pickle.dumps(fitted)).predict(X)) == list(fitted.predict(X))
    assert permutation_importance(fitted, X, y, n_repeats=2, random_state=0).importances_mean.shape == (2,)


def test_unfitted_ensemble_is_accepted():
    # The truth value of an unfitted forest raises: the constructor tests for None.
    model = Model(RandomForestClassifier(n_estimators=3, random_state=0), extra=1)
    label_uuid(model.model_label, "UserModel")
    assert model.fit(X, Y01).has_model_fit_run


@pytest.mark.parametrize("kwargs", [{}, {"model_architecture": None, "model_fitted": None}])
def test_model_needs_an_estimator(kwargs):
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model(**kwargs)


class Falsy:
    def __bool__(self):
        return False

    def predict(self, x):
        return np.zeros(len(x), dtype=int)


def test_fitted_only_and_score_paths():
    model = Model(model_fitted=Falsy())
    assert model.isfitted and not model.has_model_fit_run
    assert model.fit(X, Y01) is model and not model.has_model_fit_run
    assert model.score(X, Y01) == pytest.approx(0.5)  # no score attribute: accuracy of predict
    base = BaseModel()
    assert base.fit(X, Y01) is base and not base.has_model_fit_run
    with pytest.raises(ValueError, match="^Fit model before calculating the score.$"):
        base.score(X, Y01)


def test_failed_fit_changes_nothing():
    class Broken:
        def fit(self, x, y):
            raise RuntimeError("boom")

    model = Model(Broken())
    with pytest.raises(RuntimeError):
        model.fit(X, Y01)
    assert model.model_fitted is None and not model.has_model_fit_run


STORED = pd.DataFrame({"a": [1, 2, 3, 1], "b": [4, 5, 6, 7], "p": [0, 1, 1, 0]}, index=[9, 8, 7, 6])


def test_precalculated_model_looks_rows_up():
    model = PrecalculatedModel(STORED, "p")
    label_uuid(model.model_label, "Precalculated")
    assert model.isfitted and model.model_fitted is model and model.fit(X, Y01) is None
    assert list(model.features.index) == [0, 1, 2, 3]
    x = pd.DataFrame({"a": [3, 1, 2], "b": [6, 4, 5]}, index=[100, 5, 2])
    result = model.predict(x)
    assert list(result) == [1, 0, 1] and list(result.index) == [0, 1, 2] and result.name == "p"
    assert list(model.predict(np.array([[2, 5], [1, 7]]))) == [1, 0]
    assert list(model.predict(pd.DataFrame({"a": [1]}))) == [0]  # last stored row among the matches
    assert len(model.predict(pd.DataFrame({"a": [], "b": []}))) == 0
    assert model.score(x, [1, 0, 0]) == pytest.approx(2 / 3)


@pytest.mark.parametrize("stored", ["float16", "float32", "float64"])
@pytest.mark.parametrize("asked", ["float16", "float32"])
def test_precalculated_model_looks_rows_up_by_narrow_floats(stored, asked):
    # The frame library joins on no float16 column; a dataset keeps a float16 feature as it is.
    h = np.array([0.5, 1.25, 0.5, 3.0, np.nan])
    table = pd.DataFrame({"h": h.astype(stored), "k": [1, 2, 3, 4, 5], "p": [1, 0, 1, 0, 1]})
    x = pd.DataFrame({"h": h.astype(asked), "k": [1, 2, 3, 4, 5]}).iloc[[3, 1, 0, 4]]
    assert list(PrecalculatedModel(table, "p").predict(x)) == [0, 0, 1, 1]


@pytest.mark.parametrize("x, first", [(pd.DataFrame({"a": [1, 9], "b": [4, 9]}), "1 of 2 rows asked for match no row of "
                                      "the precalculated table that has a prediction; the first (row 1): {'a': 9, 'b': 9}."),
                                      (pd.DataFrame({"a": [4], "b": [9]}), "1 of 1 rows asked for match no row of the "
                                       "precalculated table that has a prediction; the first (row 0): {'a': 4, 'b': 9}.")],
                         ids=["a row not stored", "a stored row without its prediction"])
def test_precalculated_model_refuses_unknown_rows(x, first):
    stored = pd.concat([STORED, pd.DataFrame({"a": [4], "b": [9], "p": [None]})])
    with pytest.raises(Exception) as info:
        PrecalculatedModel(stored, "p").predict(x)
    assert type(info.value) is Exception
    assert str(info.value) == "Attempt to predict for non-precalculated value(s). " + first


# A builder reads a frame's columns as the scans compare them: texts of numbers as numbers, a column
# mixing numbers and text (and durations) as text. The table of a precalculated model is the user's
# frame: it is looked up as the dataset reads its columns.
READ = {
    "texts of numbers": (["1", "2", "3"], [1, 2, 3]),
    "numbers and text": (pd.Series([1, "a", 2.5], dtype=object), ["1", "a", "2.5"]),
    "durations": (pd.to_timedelta([1, 2, 3], unit="s"), ["0 days 00:00:01", "0 days 00:00:02", "0 days 00:00:03"]),
    "numbers beside texts": ([1, 2, 3], ["1", "2", "3"]),
    "flags beside numbers": ([True, False, True], [1.0, 0.0, 1.0]),
}


@pytest.mark.parametrize("given, read", READ.values(), ids=list(READ))
def test_precalculated_model_reads_its_table_as_the_dataset_reads_columns(given, read):
    model = PrecalculatedModel(pd.DataFrame({"code": given, "b": [4, 5, 6], "p": [7, 8, 9]}), "p")
    asked = pd.DataFrame({"code": pd.Series(read, dtype=object if isinstance(read[0], str) else None)[::-1].tolist(),
                          "b": [6, 5, 4]})
    assert list(model.predict(asked)) == [9, 8, 7]
    assert model.features["code"].tolist() == pd.Series(given).tolist()  # the table itself is unchanged


@pytest.mark.parametrize("given, asked, kinds", [
    (["a", "b", "c"], [1, 2, 3], "'code' holds whole numbers (int64) in the rows asked for and text (object) in the "
                                 "precalculated table"),
    (pd.to_datetime(["2020-01-01"] * 3), ["x", "y", "z"], "'code' holds text (object) in the rows asked for and dates "
                                                          "(datetime64[ns]) in the precalculated table"),
    (pd.Series([None] * 3, dtype=object), [1, 2, 3], "'code' holds whole numbers (int64) in the rows asked for and no "
                                                     "value (object) in the precalculated table"),
], ids=["text beside numbers", "dates beside text", "no value beside numbers"])
def test_precalculated_model_names_a_column_no_reading_makes_agree(given, asked, kinds):
    model = PrecalculatedModel(pd.DataFrame({"code": given, "p": [7, 8, 9]}), "p")
    with pytest.raises(Exception) as info:
        model.predict(pd.DataFrame({"code": asked}))
    assert type(info.value) is Exception
    assert str(info.value).startswith("Attempt to predict for non-precalculated value(s). ")
    assert kinds in str(info.value)


def test_precalculated_array_needs_the_prediction_column():
    with pytest.raises(ValueError):
        PrecalculatedModel(STORED, "missing").predict([[1, 4]])


MIXED = pd.DataFrame({"income": [30.0, 52.5, np.nan, 41.0, 75.0, 28.0, 60.0, np.nan, 45.0, 33.0] * 3,
                      "housing": ["own", "rent", "own", None, "free", "rent", "own", "own", "rent", "free"] * 3,
                      "job": pd.Categorical(["a", "b", "b", "a", "a", "b", "a", "b", "a", "a"] * 3),
                      "urban": [True, False, True, True, False, False, True, False, True, True] * 3})
YMIXED = np.array([0, 1, 0, 1, 1, 0, 1, 0, 1, 0] * 3)


def hand_encoded(frame, train):
    """Numbers for an estimator, made by hand: the mean of the training rows and a flag for missing
    incomes, one column per training category (most frequent first) of the text columns."""
    out = pd.DataFrame({"income": frame["income"].fillna(train["income"].mean()),
                        "income missing": frame["income"].isna().astype(float)})
    for column in ("housing", "job"):
        for category in train[column].value_counts().index:
            out[f"{column}={category}"] = (frame[column] == category).astype(float)
    out["urban"] = frame["urban"].astype(float)
    return out.to_numpy()


@pytest.mark.parametrize("cls", DEFAULTS)
def test_default_models_encode_categories_and_missing_values(cls):
    model = small(cls()).fit(MIXED, YMIXED)
    reference = small(cls()).model_architecture.fit(hand_encoded(MIXED, MIXED), YMIXED)
    later = pd.DataFrame({"income": [np.nan, 50.0, 20.0], "housing": ["own", "castle", None],
                          "job": pd.Categorical(["b", "a", None]), "urban": [False, True, True]})
    assert list(model.predict(later)) == list(reference.predict(hand_encoded(later, MIXED)))
    assert list(model.predict(later[["urban", "job", "housing", "income"]])) == list(model.predict(later))
    assert model.score(MIXED, YMIXED) == pytest.approx(np.mean(model.predict(MIXED) == YMIXED))
    assert list(pickle.loads(pickle.dumps(model)).predict(later)) == list(model.predict(later))
    with pytest.raises(ValueError, match=r"missing \['urban'\], not fitted on \['town'\]"):
        model.predict(later.rename(columns={"urban": "town"}))


@pytest.mark.parametrize("cls", DEFAULTS)
def test_default_models_take_infinite_numbers_as_missing(cls):
    frame = MIXED.assign(count=pd.array([None if i % 7 == 0 else i % 5 for i in range(30)], dtype="Int64"),
                         rate=pd.array([None if i % 9 == 0 else i / 3 for i in range(30)], dtype="Float64"))
    frame.loc[[1, 11], "income"] = np.inf
    frame.loc[[4, 24], "income"] = -np.inf
    frame.loc[[5, 20], "rate"] = np.inf
    given = frame.copy()
    model = small(cls()).fit(frame, YMIXED)
    pd.testing.assert_frame_equal(frame, given)  # the caller's frame is left as it is
    as_missing = frame.replace([np.inf, -np.inf], np.nan)
    reference = small(cls()).fit(as_missing, YMIXED)
    # The same fit: the two estimators answer alike on any numbers of the encoded width.
    probe = np.random.default_rng(3).normal(size=(20, reference.model_fitted.n_features_in_))
    np.testing.assert_array_equal(model.model_fitted.predict_proba(probe), reference.model_fitted.predict_proba(probe))
    assert list(model.predict(frame)) == list(reference.predict(as_missing))
    later = frame.iloc[[0, 5, 6, 20]].copy()
    later.loc[6, "income"] = -np.inf
    assert list(model.predict(later)) == list(reference.predict(later.replace([np.inf, -np.inf], np.nan)))


def test_default_models_pass_numbers_through_and_fill_later_gaps():
    model = small(DefaultRandomForestClassifier()).fit(X, Y01)
    assert list(model.model_fitted.feature_names_in_) == ["a", "b"]
    gaps = X.astype(float).head(4)
    gaps.iloc[0, 0] = np.nan  # a missing value after fitting takes the column's mean
    gaps.iloc[1, 1] = np.inf  # and so does an infinite one
    filled = gaps.fillna({"a": X["a"].mean()}).replace(np.inf, X["b"].mean())
    assert list(model.predict(gaps)) == list(model.model_fitted.predict(filled))


@pytest.mark.parametrize("cls", DEFAULTS)
@pytest.mark.parametrize("labels", [[7, "b"], ["a", 2.5], [7, 8], ["[z]", "b"], ["a<b", "c]"]])
def test_default_models_take_columns_of_any_label(cls, labels):
    # A table of plain numbers reaches the estimator as it is, under the labels the datasets allow:
    # scikit-learn refuses labels that mix texts with others (a column labelled 7), XGBoost texts
    # holding "[", "]" or "<".
    x = X.set_axis(labels, axis="columns")
    model = small(cls()).fit(x, Y01)
    assert list(model.predict(x)) == list(small(cls()).fit(X, Y01).predict(X))
    assert model.score(x, Y01) == pytest.approx(np.mean(model.predict(x) == Y01))
    # The columns are read by their labels, in any order.
    assert list(model.predict(x[x.columns[::-1]])) == list(model.predict(x))


@pytest.mark.parametrize("cls", DEFAULTS)
@pytest.mark.parametrize("given", ["frame", "array"])
def test_default_models_take_numbers_beyond_single_precision(cls, given):
    # Incomes at magnitudes near the largest double: beyond what the estimators read (single precision).
    plain = MIXED[["income", "urban"]].assign(income=MIXED["income"].fillna(40.0), urban=MIXED["urban"].astype(float))
    plain.loc[[3, 17], "income"] = -plain.loc[[3, 17], "income"]

    def at(power, frame=plain):
        out = frame.assign(income=frame["income"] * 2.0 ** power)
        return out if given == "frame" else out.to_numpy()

    assert np.abs(at(1000)).max().max() > 1e300
    model = small(cls()).fit(at(1000), YMIXED)
    predicted = model.predict(at(1000))
    assert len(predicted) == 30 and set(predicted) <= {0, 1}
    assert model.score(at(1000), YMIXED) == pytest.approx(np.mean(predicted == YMIXED))
    # Only the order and ratios of the numbers count: the same incomes at another huge magnitude
    # make the same model.
    assert list(small(cls()).fit(at(960), YMIXED).predict(at(960))) == list(predicted)
    if cls is not DefaultLogisticRegression:
        # Trees split on the order of the values alone: the incomes as they are make the same model.
        reference = small(cls()).fit(at(0), YMIXED)
        assert list(reference.predict(at(0))) == list(predicted)
        # Later numbers beyond every fitted one read as beyond them, up to the largest double.
        later = plain.head(4).assign(income=[1.7976931348623157e308, -1.7976931348623157e308, 1e308, 4.0])
        beyond = plain.head(4).assign(income=[plain["income"].max() * 2, plain["income"].min() * 2,
                                              plain["income"].max() * 2, 4.0 * 2.0 ** -1000])
        assert list(model.predict(at(0, later))) == list(reference.predict(at(0, beyond)))
