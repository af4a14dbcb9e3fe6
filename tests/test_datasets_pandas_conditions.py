"""Condition strings: the native evaluators select exactly the rows DataFrame.eval selects, and the
shared clause writer quotes every value so that the data cannot change what a condition means."""
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from _pandas_datasets import make_dataset
from kirv.datasets import DatasetSegment
from kirv.datasets.pandas.base_pandas_dataset import _write_clause, query_eval

TRICKY = ["it's", 'say "hi"', "back\\slash", "a and b", "Iceland", "x' or `n` == 'y", "tab\tnew\nline", "", " ",
          "and", "\\'", "caf\u00e9", "\u20ac", "\U0001f600", "nan", "None", "1"]


@pytest.fixture(scope="module")
def frame():
    return pd.DataFrame({
        "num": [1, 2, 3, 4, 5, 6],
        "f": [1.5, np.nan, 3.0, -1e-05, 1e-05, 2.0],
        "f32": np.array([0.1, 0.2, 0.30000001, np.nan, 1.0, -0.1], dtype=np.float32),
        "u8": np.array([0, 1, 2, 255, 3, 4], dtype=np.uint8),
        "flag": [True, False, True, False, True, False],
        "city": ["New York", "it's", None, np.nan, "a and b", "Iceland"],
        "mixed": [1, "a", None, 2.5, True, "b"],
        "cat": pd.Categorical(["x", "y", None, "x", "z", "y"]),
        "ocat": pd.Categorical(["lo", "mid", "hi", None, "mid", "lo"], categories=["lo", "mid", "hi"], ordered=True),
        "s": pd.array(["a", None, "b", "a", "c", "b"], dtype="string"),
        "I": pd.array([1, None, 3, 4, None, 6], dtype="Int64"),
        "when": pd.to_datetime(["2020-01-01", None, "2021-06-01", "2019-05-05", "2020-01-01", "2022-02-02"]),
        "two words": [1, 0, 1, 0, 1, 0],
        "brand": ["x", "y", "x", "y", "x", "y"],
        "tricky": ["it's", 'say "hi"', "back\\slash", "a and b", "x' or `n` == 'y", "caf\u00e9"],
        "odd": [Decimal("1"), "a", (1, 2), None, "b", 2**70],
    })


CONDITIONS = [
    "`num` > 2", "`num` >= 2 and `num` < 5", "not `num` == 3", "`num` == 3.0", "`num` < 3.5", "`num` != 1e-05",
    "`f` > 1", "`f` != 3.0", "not `f` > 1", "`f` >= -1e-05", "`f` == -1e-05", "`f` < inf", "`f` > -inf",
    "`f32` == 0.1", "`f32` < 0.30000001", "`u8` > -1", "`u8` >= 255", "`flag` == 1", "`flag` != 0",
    "`city` == 'New York'", "`city` != 'New York'", "`city` < 'b'", "not `city` >= 'b'", "`city` == \"it's\"",
    "`city` == 'it\\'s'", "`city` == 'a and b' and `num` > 1", "`city` == 1",
    "`mixed` == 'a'", "`mixed` != 'a'", "`mixed` == 1", "`mixed` == 2.5",
    "`cat` == 'x'", "`cat` != 'x'", "`cat` == 'nope'", "`cat` != 'nope'", "`cat` == 1", "not `cat` == 'y'",
    "`ocat` < 'hi'", "`ocat` >= 'mid'", "`ocat` == 'mid'", "not `ocat` > 'lo'",
    "`s` == 'a'", "`s` != 'a'", "`s` < 'b'", "not `s` < 'b'", "`s` >= 'b' and `num` > 2",
    "`I` > 1", "not `I` > 1", "`I` > 1 and `num` > 10", "`I` == 3 and not `f` > 100",
    "`when` > '2020-01-01'", "`when` == '2020-01-01'", "not `when` < '2021-01-01'",
    "`two words` == 1", "`brand` == 'x'", "num > 2", "`num` > 1 and `f` > 1 and `city` != 'Iceland'",
    "`tricky` == 'say \"hi\"'", "`tricky` == 'back\\\\slash'", "`tricky` == 'x\\' or `n` == \\'y'",
    "`odd` == 'a'", "`odd` != 'b'", "`odd` == 1", "`odd` < 'b'", "`num` == 1180591620717411303424",
    "`num` == +3", "`num` == 1_0", "`num` == 007", "`num` > 2 or `num` < 1", "(`num` > 2)",
    # Ranges and lists, as the simplified rules write them.
    "1 < `num` <= 4", "-1e-05 <= `f` < 2.0", "not 1.0 < `f` <= 3.0", "'b' <= `city` < 'j'", "1 < `I` <= 4",
    "not 1 < `I` <= 4", "`num` in [1, 3.0, 7]", "not `num` in [2, 5]", "`f` in [1.5, -1e-05]", "`cat` in ['x', 'z']",
    "not `cat` in ['x']", "`city` in ['it\\'s', \"Iceland\"]", "not `city` in ['New York']", "`mixed` in ['a', 1]",
    "`s` in ['a', 'c']", "not `s` in ['a']", "`I` in [1, 3]", "not `I` in [3]", "`f32` in [0.10000000149011612]",
    "`f32` in [0.1]", "`num` in []", "`ocat` in ['lo', 'hi']", "`two words` in [1]", "`flag` in [1]",
    "`num` in [1, 3] and 1 < `I` <= 4 and not `cat` in ['y']",
]


def _selected(mask):
    s = pd.Series(mask)
    if s.dtype == "boolean":
        return s.fillna(False).to_numpy(dtype=bool)
    return s.to_numpy(dtype=bool)


def _by_clauses(frame, clauses):
    """The rows the clauses select together, each evaluated by pandas on its own: a negated clause
    holds wherever its comparison does not, a missing comparison (of a nullable column) included."""
    selected = None
    for clause in clauses:
        negated = clause.startswith("not ")
        rows = _selected(frame.eval(clause[4:] if negated else clause))
        rows = ~rows if negated else rows
        selected = rows if selected is None else selected & rows
    return selected


def _outcome(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return fn()
        except Exception as e:  # noqa: BLE001 - the error kind is what is compared
            return type(e)


@pytest.mark.parametrize("condition", CONDITIONS)
def test_native_masks_select_what_eval_selects(frame, condition):
    expected = _outcome(lambda: frame.eval(condition))
    ds = make_dataset(frame)
    got = _outcome(lambda: ds.get_eval(DatasetSegment.TRAINING, condition))
    if isinstance(expected, type):
        assert got is expected
        return
    assert not isinstance(got, type), got
    if "not " in condition:
        expected_rows = _by_clauses(frame, condition.split(" and "))
    else:
        expected_rows = _selected(expected)
    assert _selected(got).tolist() == expected_rows.tolist()
    assert str(got.dtype) == str(expected.dtype)
    assert got.index.equals(expected.index)
    # The restricted evaluator selects the same rows wherever the condition is in the grammar.
    q = _outcome(lambda: query_eval(frame, condition))
    if not isinstance(q, type):
        assert isinstance(q, np.ndarray) and q.dtype == bool
        assert q.tolist() == expected_rows.tolist()


@pytest.mark.parametrize("condition", [c for c in CONDITIONS + [
    "`city` == 'a and b' and `tricky` != 'x and y' and `num` > 1", "`I` > 1 and `flag` == 1 and `f` > 0",
    "`cat` == 'x' and `cat` != 'y'", "`num` > 1 and `city` == 'a and b'"] if " and " in c])
def test_conditions_narrowing_a_cached_one_select_what_eval_selects(frame, condition):
    # A node's condition is its parent's and one more clause: the parent's rows are reused.
    ds = make_dataset(frame)
    for cut in range(len(condition)):
        if condition.startswith(" and ", cut):
            _outcome(lambda: ds.get_eval(DatasetSegment.TRAINING, condition[:cut]))
    got = _outcome(lambda: ds.get_eval(DatasetSegment.TRAINING, condition))
    expected = _outcome(lambda: frame.eval(condition))
    if isinstance(expected, type):
        assert got is expected
        return
    assert _selected(got).tolist() == _selected(expected).tolist()
    assert str(got.dtype) == str(expected.dtype) and got.name == expected.name
    assert got.index.equals(expected.index)


@pytest.mark.parametrize("value", TRICKY + [0, -3, 2**40, 1e-05, -0.5, 1e300, float("inf")])
@pytest.mark.parametrize("op", ["==", "!=", "<", ">="])
def test_written_clauses_mean_what_they_say(value, op):
    values = TRICKY if isinstance(value, str) else [0, -3, 2**40, 1e-05, -0.5, 1e300, float("inf"), 7]
    df = pd.DataFrame({"a col": values})
    clause = _write_clause("a col", op, value)
    expected = {"==": df["a col"] == value, "!=": df["a col"] != value,
                "<": df["a col"] < value, ">=": df["a col"] >= value}[op]
    assert df.eval(clause).tolist() == expected.tolist()
    assert query_eval(df, clause).tolist() == expected.tolist()
    negated = _write_clause("a col", op, value, True)
    assert query_eval(df, negated).tolist() == (~expected).tolist()


@pytest.mark.parametrize("name, value", [("a`b", 1), ("line\nbreak", 1), ("", 1), ("x", float("nan")),
                                         ("x", "lone \ud800 surrogate"), ("lone \udc80", 1),
                                         ("x", None), ("x", pd.NA), ("x", pd.NaT), ("x", np.datetime64("NaT")),
                                         ("x", Decimal("NaN")), ("x", 1 + 2j), ("x", [1])])
def test_writer_refuses_what_cannot_be_written_safely(name, value):
    with pytest.raises(ValueError):
        _write_clause(name, "==", value)


def test_query_eval_restricted_reading():
    df = pd.DataFrame({"a": [1, 2, 3], "brand": ["x", "Iceland", "y"], "v": [1e-05, 2.0, 1.5e-07]})
    assert query_eval(df, "`brand` == \"Iceland\"").tolist() == [False, True, False]
    assert query_eval(df, "`brand` == 'Iceland'").tolist() == [False, True, False]
    assert query_eval(df, "`a` == 1").tolist() == query_eval(df, "`a` == 1.0").tolist() == [True, False, False]
    assert query_eval(df, "not `a` == 1").tolist() == [False, True, True]
    assert query_eval(df, "whatever `a` == 1").tolist() == [False, True, True]
    # Numbers may carry an exponent.
    assert query_eval(df, "`v` == 1e-05").tolist() == [True, False, False]
    assert query_eval(df, "`v` == 1.5e-07").tolist() == [False, False, True]
    empty = query_eval(df.iloc[:0], "`a` > 1")
    assert empty.dtype == bool and empty.size == 0


def test_query_eval_reads_a_bare_name_holding_brackets():
    # Brackets outside a list of values are part of the name they are written in.
    df = pd.DataFrame({"foo[0]": [1, 2, 1], "a": [1, 2, 3]})
    assert query_eval(df, "foo[0] == 1").tolist() == [True, False, True]
    assert query_eval(df, "foo[0] == 1 and `a` in [1, 2]").tolist() == [True, False, False]


@pytest.mark.parametrize("condition, error, message", [
    ("`a` ==", IndexError, "The clause '`a` ==' of the condition '`a` ==' is incomplete"),
    ("`a` == 1 and ", IndexError, "has an empty clause"),
    ("   ", IndexError, "has an empty clause"),
    ("`missing` =< 1", ValueError, 'Unknown operator "=<" in the clause \'`missing` =< 1\''),
    ("`a` == abc", ValueError, "The value abc in the clause '`a` == abc' is neither a number nor a quoted text"),
    ("`a` == abc", ValueError, "invalid literal for int"),
    ("`a` == 1.x", ValueError, "could not convert string to float"),
    ("1 < `a` <= x", ValueError, "The value x in the clause '1 < `a` <= x' is neither"),
    ("1 =< `a` <= 2", ValueError, 'Unknown operator "=<"'),
    ("`a` in [1, 2", ValueError, "a list of values is written [value, value, ...]"),
    ("`a` in 1", ValueError, "a list of values is written"),
    ("`a` in [1 2]", ValueError, "separated by commas"),
    ("`a` in [1, 2,]", ValueError, "does not end in a comma"),
    ("`a` in [1, x]", ValueError, "The value x in the clause '`a` in [1, x]'"),
    ("`a` == 1,5", ValueError, "The value 1,5 in the clause '`a` == 1,5' is neither a number nor a quoted text"),
    ("`missing` == 1", KeyError, None),
    ("`a` == 1 and `missing` == 2", KeyError, None),
    ("`brand` < 1", TypeError, "The column 'brand' holds texts, and the clause '`brand` < 1' compares it with the number 1"),
    ("`brand` != 1", TypeError, "holds texts"),
    ("`brand` == 2.0", TypeError, "holds texts"),
    ("`brand` in ['x', 2]", TypeError, "with the number 2"),
    ("0 < `brand` <= 'z'", TypeError, "with the number 0"),
])
def test_query_eval_faults(condition, error, message):
    df = pd.DataFrame({"a": [1, 2], "brand": ["x", "y"]})
    with pytest.raises(error) as info:
        query_eval(df, condition)
    if message:
        assert message in str(info.value)


def _isin(column, values):
    """Membership as pandas tests it, a missing value a member of nothing."""
    return column.isin(values).fillna(False).to_numpy(dtype=bool)


# Each form a rule is written in, with the rows it holds computed by pandas' own operations.
FORMS = [
    ("1 < `num` <= 4", lambda f: ((f["num"] > 1) & (f["num"] <= 4)).to_numpy()),
    ("not 1.0 < `f` <= 3.0", lambda f: ~((f["f"] > 1.0) & (f["f"] <= 3.0)).to_numpy()),
    ("-1 < `u8` <= 3", lambda f: (f["u8"] <= 3).to_numpy()),
    ("`cat` in [\"x\", \"z\"]", lambda f: _isin(f["cat"], ["x", "z"])),
    ("not `city` in [\"it's\", \"Iceland\"]", lambda f: ~_isin(f["city"], ["it's", "Iceland"])),
    ("`num` in [2, 5.0]", lambda f: _isin(f["num"], [2, 5])),
    ("`I` in [1, 3]", lambda f: _isin(f["I"], [1, 3])),
    ("not `I` in [3]", lambda f: ~_isin(f["I"], [3])),
    ("`s` in ['a', 'c']", lambda f: _isin(f["s"], ["a", "c"])),
    ("`num` in []", lambda f: np.zeros(len(f), bool)),
    ("", lambda f: np.ones(len(f), bool)),
    ("all", lambda f: np.ones(len(f), bool)),
    ("0.5 < `f` <= 3.0 and `cat` in ['x', 'y'] and not `s` in ['b']",
     lambda f: ((f["f"] > 0.5) & (f["f"] <= 3.0)).to_numpy() & _isin(f["cat"], ["x", "y"]) & ~_isin(f["s"], ["b"])),
]


@pytest.mark.parametrize("condition, rows", FORMS, ids=[c or "empty" for c, _ in FORMS])
def test_every_form_of_a_rule_reads_back_as_its_rows(frame, condition, rows):
    # The ranges and lists of the simplified rules, and the rules of every row ("all" and the empty
    # rule): both readers select them, also where the frame library has no reading of them.
    expected = rows(frame)
    assert query_eval(frame, condition).tolist() == expected.tolist()
    assert make_dataset(frame).filter_count(condition, DatasetSegment.TRAINING) == expected.sum()


@pytest.mark.parametrize("condition, rows", [
    ("-0.5 < `7` <= 0.5", lambda f: (f[7] > -0.5) & (f[7] <= 0.5)),
    ("`3` in [1, 2] and not `7` <= 0.0", lambda f: f[3].isin([1, 2]) & ~(f[7] <= 0.0)),
    ("not `3` in [2]", lambda f: ~f[3].isin([2])),
])
def test_rules_over_integer_labels_read_back_as_their_rows(condition, rows):
    # The frame library cannot name a column labelled by an integer; the datasets read it natively.
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({7: rng.normal(size=40), 3: rng.integers(0, 4, 40)})
    expected = rows(frame).to_numpy()
    assert query_eval(frame, condition).tolist() == expected.tolist()
    ds = make_dataset(frame)
    assert ds.filter_count(condition, DatasetSegment.TRAINING) == expected.sum()
    assert ds.filter_count(condition) == expected.sum()


@pytest.mark.parametrize("dtype", [object, "string", "category", "string[pyarrow]"])
def test_query_eval_refuses_a_number_against_a_column_of_texts(dtype):
    # Numbers written as text are texts: no number equals one, none orders beside one.
    frame = pd.DataFrame({"code": pd.Series(["1", "2", None, "3"], dtype=dtype)})
    for condition in ["`code` != 3", "`code` > 2.0", "`code` in [1, 2]", "1 < `code` <= 3"]:
        with pytest.raises(TypeError, match="'code' holds texts"):
            query_eval(frame, condition)
    assert query_eval(frame, "`code` != '3'").tolist() == [True, True, True, False]


@pytest.mark.parametrize("values, condition, expected", [
    ([1, "a", None, 2.5], "`v` == 1", [True, False, False, False]),  # numbers beside texts
    ([None, None, np.nan, None], "`v` != 1", [True, True, True, True]),  # no value at all
    ([1.0, 2.0, None, 3.0], "`v` in [1, 3]", [True, False, False, True]),  # numbers held as objects
    (pd.Categorical([1, 2, None, 2]), "`v` == 2", [False, True, False, True]),  # categories that are numbers
])
def test_query_eval_compares_numbers_with_columns_that_are_not_all_texts(values, condition, expected):
    frame = pd.DataFrame({"v": pd.Series(values, dtype=None if isinstance(values, pd.Categorical) else object)})
    assert query_eval(frame, condition).tolist() == expected


NATIVE = ["`num` > 2 and not `f` < 0 and `city` != 'Iceland'", "`f32` == 0.1", "`u8` > -1", "`flag` == 1",
          "`mixed` == 'a'", "`mixed` == 2.5", "`cat` == 'x'", "`ocat` < 'hi'", "`city` < 'b'", "`num` == 'x'"]


@pytest.mark.parametrize("condition", NATIVE)
def test_common_column_types_are_compared_natively(frame, monkeypatch, condition):
    expected = frame.eval(condition)
    with monkeypatch.context() as m:
        m.setattr(pd.DataFrame, "eval", lambda *a, **k: pytest.fail("handed to DataFrame.eval"))
        got = make_dataset(frame).get_eval(DatasetSegment.TRAINING, condition)
        q = query_eval(frame, condition)
    assert got.tolist() == expected.tolist()
    assert q.tolist() == expected.tolist()


def test_large_frames_split_over_threads_select_what_eval_selects():
    rng = np.random.default_rng(11)
    n = 400_003
    words = np.array(["a", "b", "it's", None, np.nan, "a and b"], dtype=object)
    frame = pd.DataFrame({
        "x": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        "k": rng.integers(-5, 5, n).astype(np.int16),
        "w": words[rng.integers(0, len(words), n)],
        "c": pd.Categorical(rng.choice(["u", "v", "w"], n)),
        "I": pd.array(np.where(rng.random(n) < 0.2, None, rng.integers(0, 3, n)), dtype="Int64"),
    })
    for condition in ["`x` > 0 and not `k` == 2 and `w` != 'a'", "`w` < 'b' and `c` == 'v' and `x` <= 0.5",
                      "not `I` == 1 and `k` >= -2", "`w` == \"it's\" and `I` > 0"]:
        expected = _by_clauses(frame, condition.split(" and "))
        got = make_dataset(frame).get_eval(DatasetSegment.TRAINING, condition)
        assert np.array_equal(_selected(got), expected), condition
        assert np.array_equal(query_eval(frame, condition), expected), condition


def test_writer_takes_array_scalars_and_dates():
    df = pd.DataFrame({"n": np.array([1, 2, 2**62], dtype=np.int64),
                       "d": pd.to_datetime(["2020-01-01 00:00", "2020-01-02 10:30", None])})
    assert _write_clause("n", ">=", np.int64(2**62)) == "`n` >= 4611686018427387904"
    assert df.eval(_write_clause("n", ">=", np.int64(2**62))).tolist() == [False, False, True]
    clause = _write_clause("d", ">", pd.Timestamp("2020-01-01 12:00"))
    assert clause == "`d` > '2020-01-01 12:00:00'"
    assert df.eval(clause).tolist() == [False, True, False]
    assert make_dataset(df).get_eval(DatasetSegment.TRAINING, clause).tolist() == [False, True, False]
    assert _write_clause("d", ">", np.datetime64("2020-01-01T12:00")) == clause


def test_random_written_conditions_select_what_eval_selects(frame):
    """Conditions as producers write them (the shared writer), over every column kind of the frame."""
    rng = np.random.default_rng(2024)
    ops = ["==", "!=", "<", "<=", ">", ">="]
    columns = ["num", "f", "f32", "u8", "flag", "city", "mixed", "cat", "ocat", "s", "I", "tricky", "two words", "when"]
    ds = make_dataset(frame)
    for _ in range(300):
        clauses = []
        for _ in range(rng.integers(1, 4)):
            col = columns[rng.integers(len(columns))]
            value = frame[col].dropna().iloc[rng.integers(len(frame[col].dropna()))]
            if isinstance(value, (bool, np.bool_)):
                value = int(value)
            clauses.append(_write_clause(col, ops[rng.integers(len(ops))], value, bool(rng.integers(2))))
        condition = " and ".join(clauses)
        expected = _outcome(lambda: frame.eval(condition))
        got = _outcome(lambda: ds.get_eval(DatasetSegment.TRAINING, condition))
        if isinstance(expected, type):
            assert got is expected, condition
            continue
        expected_rows = _by_clauses(frame, clauses)
        assert _selected(got).tolist() == expected_rows.tolist(), condition
        q = _outcome(lambda: query_eval(frame, condition))
        assert q.tolist() == expected_rows.tolist(), condition


@pytest.mark.parametrize("condition", [
    "`f32` == 16777217", "`f32` >= 16777217", "`f32` == 1e+300", "`f32` != 1e+300", "`f32` > 1e+300",
    "`f32` == -16777217", "`f32` > -1e+300", "`f32` == 16777216.5", "not `f32` < 3.0000001e+38",
])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # the reference's own narrowing
def test_float32_columns_compare_with_the_number_narrowed_as_eval_does(condition):
    # DataFrame.eval narrows a plain number (not a negated one) to float32 before comparing it with a
    # float32 column, even where the number itself needs more precision or range.
    frame = pd.DataFrame({"f32": np.array([16777216, 1.0, np.inf, -16777216, 3e38, np.nan], dtype=np.float32)})
    expected = frame.eval(condition)
    got = make_dataset(frame).get_eval(DatasetSegment.TRAINING, condition)
    assert got.tolist() == expected.tolist()
    assert query_eval(frame, condition).tolist() == expected.tolist()


def test_conditions_holding_a_lone_surrogate_fail_as_value_errors():
    frame = pd.DataFrame({"a": ["\ud800", "x"]})
    condition = "`a` == '\ud800'"
    with pytest.raises(UnicodeEncodeError):
        frame.eval(condition)
    with pytest.raises(UnicodeEncodeError):
        make_dataset(frame).get_eval(DatasetSegment.TRAINING, condition)
    with pytest.raises(ValueError):
        query_eval(frame, condition)


@pytest.mark.parametrize("dtype", ["int64", "Int64", "Float64", "object"])
@pytest.mark.parametrize("name, other", [("\ufb01", "fi"), ("inf", "x")])
def test_quoted_names_select_their_own_column(name, other, dtype):
    # DataFrame.eval reads these quoted names as something else (the compatibility-normalised
    # name, the constant inf); the evaluators read the column the condition names, also for
    # column types whose clauses the frame library compares.
    frame = pd.DataFrame({name: pd.array([1, 5], dtype=dtype), other: pd.array([5, 1], dtype=dtype)})
    condition = _write_clause(name, ">", 2)
    assert make_dataset(frame).get_eval(DatasetSegment.TRAINING, condition).tolist() == [False, True]
    assert query_eval(frame, condition).tolist() == [False, True]


def _unaligned(values):
    """Two columns of `values` in one block whose buffer starts one byte off alignment."""
    raw = np.zeros(values.nbytes * 2 + 1, dtype=np.uint8)
    block = np.frombuffer(raw.data, dtype=values.dtype, count=2 * len(values), offset=1).reshape(-1, 2)
    block[:, 0] = values
    block[:, 1] = values[::-1]
    return pd.DataFrame(block, columns=["x", "y"], copy=False)


@pytest.mark.parametrize("dtype", [">f8", ">i8", ">i4", ">u2", ">f4", "<f8", "<i2"])
@pytest.mark.parametrize("layout", ["column", "strided", "unaligned"])
def test_any_byte_order_stride_and_alignment_selects_what_numpy_selects(dtype, layout):
    values = np.array([3, 70, 0, 41, 5, 255, 12, 41, 7], dtype=dtype)
    if layout == "column":
        frame = pd.DataFrame({"x": values, "y": values[::-1]})
    elif layout == "strided":  # a row-major block: each column is read with a stride
        frame = pd.DataFrame(np.column_stack([values, values[::-1]]), columns=["x", "y"], copy=False)
    else:
        frame = _unaligned(values)
    x = frame["x"].to_numpy()
    condition = "`x` > 40 and not `y` == 41"
    expected = (x > 40) & ~(frame["y"].to_numpy() == 41)
    assert query_eval(frame, condition).tolist() == expected.tolist()
    ds = make_dataset(frame)
    assert ds.get_eval(DatasetSegment.TRAINING, condition).tolist() == expected.tolist()
    assert ds.filter_count(condition, DatasetSegment.TRAINING) == expected.sum()


@pytest.mark.parametrize("condition", ["\ufb01 > 2", "\ufb01 > 2 and fi < 9", "caf\u00e9 > 2"])
def test_bare_names_are_read_as_the_interpreter_reads_them(condition):
    # A bare name is an identifier: the interpreter reads it in its compatibility-normalised form.
    frame = pd.DataFrame({"\ufb01": [1, 5, 7], "fi": [5, 1, 7], "caf\u00e9": [3, 1, 2]})
    assert make_dataset(frame).get_eval(DatasetSegment.TRAINING, condition).tolist() == frame.eval(condition).tolist()


@pytest.mark.parametrize("condition", [None, 3, b"`a` == 1"])
def test_query_eval_names_a_condition_that_is_no_text(condition):
    with pytest.raises(TypeError, match="aquery"):
        query_eval(pd.DataFrame({"a": [1, 2]}), condition)


def test_query_eval_refuses_a_column_name_held_twice():
    frame = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=["a", "a", "b"])
    with pytest.raises(ValueError, match="Duplicate column names 'a'"):
        query_eval(frame, "`a` > 2")
    assert query_eval(frame, "`b` > 4").tolist() == [False, True]
