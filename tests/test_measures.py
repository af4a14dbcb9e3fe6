import inspect
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats.contingency import association as scipy_association

import kirv
import kirv.measures as ms

pytestmark = pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")

RNG = np.random.default_rng(11)
N = 400
CAT3 = RNG.choice(["p", "q", "s"], N)
CONT = RNG.normal(size=N)
TIED = RNG.integers(0, 5, N).astype(float)
BIN = RNG.integers(0, 2, N)


def nan_or_approx(value, reference):
    if math.isnan(reference):
        return math.isnan(value)
    return value == pytest.approx(reference, rel=1e-10, abs=1e-12)


def rank_biserial_reference(x, y):
    x, y = np.asarray(x), np.asarray(y)
    cats = list(dict.fromkeys(x.tolist()))
    rs = []
    for i, a in enumerate(cats):
        for b in cats[i + 1:]:
            ya, yb = y[x == a], y[x == b]
            u = stats.mannwhitneyu(ya, yb).statistic
            rs.append(2 * u / (len(ya) * len(yb)) - 1)
    return max(rs, key=abs)


def crosstab_reference(x, y):
    return scipy_association(pd.crosstab(pd.Series(x), pd.Series(y)).to_numpy(), method="cramer", correction=False)


def test_registry_and_wrappers():
    assert [f.__name__ for f in ms.CORRELATION_MEASURES] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    assert ms.CORRELATION_MEASURES[0] is ms.pearsons and kirv.correlation_measure is ms.correlation_measure
    assert str(inspect.signature(ms.pearsons)) == "(x: List[float], y: List[float]) -> float"
    assert ms.pearsons(x=[1, 2, 3], y=[2, 4, 7]) == ms.pearsons([1, 2, 3], [2, 4, 7])
    assert ms.pearsons([1, 2, 3], [2, 4, 7]) == ("pearsons", pytest.approx(0.993399, abs=1e-6))


def test_user_measures_append_after_the_builtins():
    def pearsons(x, y):
        return float("nan")

    w1 = ms.correlation_measure(pearsons)
    w2 = ms.correlation_measure(pearsons)
    assert ms.CORRELATION_MEASURES[-2:] == [w1, w2] and w1 is not w2
    names = [f.__name__ for f in ms.CORRELATION_MEASURES]
    assert ms.CORRELATION_MEASURES[names.index("pearsons")] is ms.pearsons
    other = w1
    result = other([1], [2])
    assert result.name == "pearsons" and math.isnan(result.value)
    ms.CORRELATION_MEASURES.remove(w1)
    ms.CORRELATION_MEASURES.remove(w2)


@pytest.mark.parametrize("x, y", [
    (CONT, CONT * 2 + RNG.normal(size=N)),
    (TIED, CONT),
    ([1, 2, 3], [2, 4, 7]),
    ([1, 1, 1], [1, 2, 3]),
    ([1, 2, np.nan], [1, 2, 3]),
])
def test_pearsons_and_pointbiserial_equal_scipy(x, y):
    ref = stats.pearsonr(x, y).statistic if not np.isnan(x).any() else float("nan")
    assert nan_or_approx(ms.pearsons(x, y).value, ref)
    assert nan_or_approx(ms.pointbiserial(BIN, CONT).value, stats.pointbiserialr(BIN, CONT).statistic)


@pytest.mark.parametrize("x, y", [([1], [5]), ([], [])])
def test_too_few_values_give_nan(x, y):
    for measure in (ms.pearsons, ms.pointbiserial, ms.spearmans, ms.cramersv, ms.rankbiserial, ms.epsilonSquare):
        assert math.isnan(measure(x, y).value)
    assert math.isnan(ms.pointbiserial([0, 1], [3]).value)
    with pytest.raises(ValueError):
        ms.cramersv([0, 1], [3])


@pytest.mark.parametrize("name", ["pearsons", "pointbiserial", "spearmans", "cramersv", "rankbiserial", "epsilonSquare"])
@pytest.mark.parametrize("x, y", [([0, 1, 0, 1], [1.0, 2.0, 3.0]), ([0, 1], [1.0, 2.0, 3.0, 4.0])])
def test_unpaired_values_are_refused(name, x, y):
    # Rows are paired by position: a shorter side is not cut to or broadcast against the other.
    with pytest.raises(ValueError, match=name + ": x has %d entries but y has %d" % (len(x), len(y))):
        getattr(ms, name)(x, y)


@pytest.mark.parametrize("x, y", [(CONT, TIED), ([1, 2, 3, 4], [1, 3, 2, 4]), ([1, 1, 1], [1, 2, 3])])
def test_spearmans_equals_scipy(x, y):
    assert nan_or_approx(ms.spearmans(x, y).value, stats.spearmanr(x, y).statistic)


@pytest.mark.parametrize("x, y, value", [
    ([1, 1, 2, 2], [5, 5, 6, 6], 1.0),
    ([1, 1, 1, 2, 2, 2], [5, 5, 6, 5, 6, 6], 1 / 3),
    ([1, 2], [5, 5], float("nan")),
    ([1, 1], [5, 6], float("nan")),
    (CAT3, BIN, None),
    (CAT3, TIED, None),
    (["a", "b", None, "a", "b"], ["u", "v", "u", None, "v"], None),
])
def test_cramersv_equals_scipy_association(x, y, value):
    got = ms.cramersv(x, y)
    assert got.name == "cramersv"
    if value is None:
        mask = pd.notna(pd.Series(x)) & pd.notna(pd.Series(y))
        value = crosstab_reference(pd.Series(x)[mask], pd.Series(y)[mask])
    assert nan_or_approx(got.value, value)
    if not math.isnan(value) and value is not None:
        table = pd.crosstab(pd.Series(x, name="x"), pd.Series(y, name="y"))
        assert ms.association(table) == pytest.approx(value, rel=1e-10)


def test_cramersv_pairs_series_by_label():
    x = pd.Series([1, 1, 2, 2], index=[0, 1, 2, 3])
    y = pd.Series([6, 6, 5, 5], index=[3, 2, 1, 0])
    assert ms.cramersv(x, y).value == pytest.approx(1.0)


@pytest.mark.parametrize("x, y, value", [
    ([7, 7, 8, 8], [1, 2, 3, 4], -1.0),
    ([7, 7, 8, 8], [3, 4, 1, 2], 1.0),
    ([8, 8, 7, 7], [3, 4, 1, 2], 1.0),
    ([7, 7, 8, 8], [5, 5, 5, 5], 0.0),
    ([7, 7, 8, 8, 9, 9], [3, 4, 1, 2, 5, 6], 1.0),  # first of equal magnitudes
    ([7, 7, 7], [1, 2, 3], float("nan")),
    (CAT3, CONT, None),
    (CAT3, TIED, None),
    (BIN, CONT, None),
])
def test_rankbiserial_equals_mannwhitneyu(x, y, value):
    if value is None:
        value = rank_biserial_reference(x, y)
    assert nan_or_approx(ms.rankbiserial(x, y).value, value)


def test_rankbiserial_nan_first_pair_stays():
    assert math.isnan(ms.rankbiserial([1, 1, 2, 2, 3, 3], [np.nan, 1, 2, 3, 4, 5]).value)


@pytest.mark.parametrize("x, y, value", [
    ([7, 7, 8, 8], [1, 2, 3, 4], 0.8),
    ([7, 7, 7, 8, 8, 9], [1, 2, 3, 4, 5, 6], 6 / 7),
    ([7, 7], [1, 2], float("nan")),
    ([7, 7, 8, 8], [5, 5, 5, 5], float("nan")),  # every value equal
    (CAT3, CONT, None),
    (CAT3, TIED, None),
])
def test_epsilon_square_from_kruskal(x, y, value):
    if value is None:
        x, y = np.asarray(x), np.asarray(y)
        h = stats.kruskal(*[y[x == c] for c in dict.fromkeys(x.tolist())]).statistic
        value = h * (len(y) + 1) / (len(y) ** 2 - 1)
    assert nan_or_approx(ms.epsilonSquare(x, y).value, value)


MEASURES = ["pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
ROWS = 100_000
COLUMN = np.arange(ROWS) % 3
TWO_D = {
    "(n, 2) array": np.column_stack([CONT[:50], CONT[:50]]),
    "two-column frame": pd.DataFrame({"a": CONT[:50], "b": CONT[:50]}),
    "nested lists": [[v, v] for v in CONT[:50]],
    "(n, 2) array, many rows": np.ones((ROWS, 2)),
}


@pytest.mark.parametrize("name", MEASURES)
@pytest.mark.parametrize("shape", list(TWO_D))
def test_two_dimensional_input_is_refused(name, shape):
    values = TWO_D[shape]
    x = COLUMN[:len(values)]
    measure = getattr(ms, name)
    # Nested lists are rows of values only where numbers are read; as categories they are values.
    numeric_x = name in ("pearsons", "spearmans", "pointbiserial")
    if shape != "nested lists" or name != "cramersv":
        with pytest.raises(ValueError, match="one-dimensional"):
            measure(x, values)
    if shape != "nested lists" or numeric_x:
        with pytest.raises(ValueError, match="one-dimensional"):
            measure(values, x)


@pytest.mark.parametrize("x, y", [
    (np.arange(1000) % 7, np.sqrt(np.arange(1000.0))),
    (np.float32(CONT), np.float16(TIED)),
    (BIN.astype(bool), CONT),
    (CONT.astype(">f8"), (CONT * 3 + TIED).astype(">f4")),
    (CONT[::2], TIED[1::2]),
    (np.array([2 ** 62 + 1, 2 ** 62 + 3, 2 ** 62 + 2]), [1, 3, 2]),
    (pd.Series(CONT), pd.Series(TIED, index=CONT)),
    ([1, 2, 3, 4], [4.0, 3.0, 2.0, 1.0]),
    ([1, 2, np.inf], [1, 2, 3]),
])
def test_pearsons_equals_corrcoef(x, y):
    with np.errstate(all="ignore"):
        want = np.corrcoef(x, y)[0, 1]
    assert nan_or_approx(ms.pearsons(x, y).value, want)
    assert nan_or_approx(ms.pointbiserial(x, y).value, want)


def test_pearsons_errors_as_corrcoef():
    with pytest.raises(ValueError):
        ms.pearsons([1, 2, 3], [1, 2])
    with pytest.raises((TypeError, ValueError)):
        ms.pearsons(["a", "b"], [1, 2])
    with pytest.raises(TypeError):
        ms.pearsons([1.0, 2, None], [1, 2, 3])


def _category_columns():
    rng = np.random.default_rng(12)
    n = 3000
    words = np.array(["north", "south", "east", "wést"], dtype=object)  # one object per text
    texts = words[rng.integers(0, 4, n)]
    texts[::17] = None
    texts[3::19] = np.nan
    return {
        "text objects with gaps": texts,
        "a new object per text": np.array([t.encode().decode() if isinstance(t, str) else t for t in texts],
                                          dtype=object),
        "negative whole numbers": rng.integers(-3, 4, n),
        "whole numbers of wide range": rng.choice(np.array([-(2 ** 40), 7, 2 ** 40]), n),
        "uint8": rng.integers(0, 5, n).astype(np.uint8),
        "bool": rng.integers(0, 2, n).astype(bool),
        "mixed objects": rng.choice(np.array([1, 1.0, True, "x", 2], dtype=object), n),
    }


CATEGORY_COLUMNS = _category_columns()


@pytest.mark.parametrize("case", list(CATEGORY_COLUMNS))
def test_categories_as_the_frame_library_factorizes(case):
    x = CATEGORY_COLUMNS[case]
    y = np.arange(len(x)) % 3
    values = pd.Series(x)
    mask = values.notna().to_numpy()
    want = crosstab_reference(values[mask], pd.Series(y)[mask])
    assert nan_or_approx(ms.cramersv(x, y).value, want)
    cont = np.sin(np.arange(len(x), dtype=float))
    codes, uniques = pd.factorize(values, sort=False)
    by_code = [cont[codes == c] for c in range(len(uniques))]
    rs = [2 * stats.mannwhitneyu(by_code[i], by_code[j]).statistic / (len(by_code[i]) * len(by_code[j])) - 1
          for i in range(len(uniques)) for j in range(i + 1, len(uniques))]
    assert nan_or_approx(ms.rankbiserial(x, cont).value, max(rs, key=abs))
