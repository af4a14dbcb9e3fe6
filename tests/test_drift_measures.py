import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

import kirv
import kirv.calculation_handlers as ch
import kirv.drift_measures as dm

RNG = np.random.default_rng(3)


def textbook_psi(e, a):
    e = np.where(np.asarray(e, float) == 0, 0.0001, e)
    a = np.where(np.asarray(a, float) == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def test_registries_hold_the_builtins_in_order():
    assert [f.__name__ for f in dm.DRIFT_MEASURES] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [f.__name__ for f in dm.CONCEPT_DRIFT_MEASURES] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert dm.DRIFT_MEASURES[0] is dm.psi and dm.CONCEPT_DRIFT_MEASURES[2] is dm.kl_divergence
    assert kirv.drift_measure is dm.drift_measure and kirv.concept_drift_measure is dm.concept_drift_measure
    assert str(inspect.signature(dm.psi)) == "(expected_dist: List[float], new_dist: List[float]) -> float"
    assert dm.psi.__doc__.startswith("Calculate the PSI for a single variable")


@pytest.mark.parametrize("e, a", [
    ([0.25, 0.75], [0.5, 0.5]),
    ([0.5, 0.5], [0.0, 1.0]),
    ([0.0, 0.0], [0.0, 0.0]),
    ([0.1, 0.2, 0.7], [0.1, 0.2, 0.7]),
    ([1.0], [0.5, 0.5]),  # positions of the expected side only
])
def test_psi_body_is_the_textbook_sum(e, a):
    body = dm.psi.__wrapped__.__wrapped__
    assert body(e, a) == pytest.approx(textbook_psi(e, a[:len(e)]), rel=1e-12)


def test_sub_psi_floors_zeros():
    assert dm.sub_psi(0.2, 0.0) == pytest.approx(0.1999 * math.log(2000))
    assert dm.sub_psi(0.0, 0.2) == dm.sub_psi(0.2, 0.0)


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
@pytest.mark.parametrize("e, a", [([], [0.5, 0.5]), ([0.5, 0.5], []), ([], [])])
def test_empty_side_gives_nan(measure, e, a):
    body = getattr(dm, measure).__wrapped__.__wrapped__
    assert math.isnan(body(e, a))


def test_psi_short_new_side_is_an_index_error():
    with pytest.raises(IndexError):
        dm.psi.__wrapped__.__wrapped__([0.5, 0.5], [1.0])


@pytest.mark.parametrize("measure", [
    dm.jensen_shannon.__wrapped__.__wrapped__, dm.earth_mover_distance, dm.jensen_shannon_distance, dm.kl_divergence])
@pytest.mark.parametrize("e, a", [([0.5, 0.5], [1.0]), ([1.0], [0.5, 0.5]), ([0.2, 0.3, 0.5], [0.5, 0.5])])
def test_distributions_over_different_bins_are_refused(measure, e, a):
    # SciPy broadcasts a one-share side against the other: a distance where there is none to measure.
    with pytest.raises(ValueError, match="expected_dist has %d entries but new_dist has %d" % (len(e), len(a))):
        measure(e, a)


@pytest.mark.parametrize("e, a", [([1, 0], [0, 1]), ([2, 2], [1, 1]), ([0.2, 0.3, 0.5], [0.1, 0.6, 0.3])])
def test_jensen_shannon_equals_scipy(e, a):
    assert dm.jensen_shannon.__wrapped__.__wrapped__(e, a) == pytest.approx(jensenshannon(e, a))
    assert dm.jensen_shannon_distance(e, a).value == pytest.approx(jensenshannon(e, a))


def test_jensen_shannon_distance_has_scipys_digits_and_no_root_of_a_rounding_error():
    rng = np.random.default_rng(0)
    for n in (1, 2, 3, 7, 40):
        for _ in range(20):
            e, a = rng.random(n) * (rng.random(n) < 0.8), rng.random(n)
            e[0] += 0.01
            assert dm.jensen_shannon_distance(e, a).value == jensenshannon(e, a)
    # Shares of one class counted as 1 of 3 rows and as 2 of 6 (among 10): 1/3 but for the last digit,
    # where SciPy takes the square root of a divergence rounded below 0 (NaN, with a warning).
    e, a = [1 / 3, 2 / 3], [(2 / 10) / (6 / 10), (4 / 10) / (6 / 10)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dm.jensen_shannon_distance(e, a).value == 0.0


@pytest.mark.parametrize("e, a", [([0.5, 0.5], [1.0, 0.0]), ([1, 1], [2, 2]), ([0.2, 0.3, 0.5], [0.1, 0.6, 0.3])])
def test_kl_divergence_equals_scipy(e, a):
    assert dm.kl_divergence(e, a) == ("kl_divergence", entropy(e, a))


@pytest.mark.parametrize("e, a, value", [
    ([0.2, 0.8], [0.8, 0.2], 0.6),      # a swap of classes is drift, not zero
    ([0.1, 0.9], [0.5, 0.5], 0.4),
    ([0.5, 0.5], [0.5, 0.5], 0.0),
    ([0.2, 0.3, 0.5], [0.5, 0.3, 0.2], None),
])
def test_earth_mover_distance_weighs_classes(e, a, value):
    got = dm.earth_mover_distance(e, a)
    reference = wasserstein_distance(range(len(e)), range(len(a)), e, a)
    assert got.name == "earth_mover_distance" and got.value == pytest.approx(reference)
    if value is not None:
        assert got.value == pytest.approx(value)


@pytest.mark.parametrize("e, a", [([], []), ([0.0, 0.0], [0.5, 0.5])])
def test_earth_mover_distance_without_weight_is_nan(e, a):
    assert math.isnan(dm.earth_mover_distance(e, a).value)


@pytest.mark.parametrize("e, a", [
    (RNG.normal(size=50), RNG.normal(0.5, size=60)),
    ([1, 2, 3], [1, 2, 3]),
    ([5.0], [1.0, 2.0]),
    (RNG.normal(size=20000), RNG.normal(size=15000)),
])
def test_kolmogorov_smirnov_is_scipys_p_value(e, a):
    assert dm.kolmogorov_smirnov(e, a, is_categorical=False, breakpoints=None).value == ks_2samp(e, a)[1]


@pytest.mark.parametrize("unit", ["s", "ms", "ns", "ps", "as", "10us", "m", "D"])
def test_times_and_durations_are_ranked_by_the_time_they_count_in_every_unit(unit):
    # Counts of the unit: 1..9 against 5..14, two and three apart; a fraction of a nanosecond is
    # still a difference.
    e, a = np.arange(1, 10), np.arange(5, 15)
    expected = ks_2samp(e, a)[1]
    for values in (lambda c: c.astype(f"timedelta64[{unit}]"), lambda c: c.astype(f"datetime64[{unit}]")):
        got = dm.kolmogorov_smirnov(values(e), values(a), is_categorical=False, breakpoints=None).value
        assert got == pytest.approx(expected, rel=1e-12)


def test_kolmogorov_smirnov_uses_the_exact_type_handler():
    class Sample(list):
        pass

    class SubSample(Sample):
        pass

    ch.proxy_calculation_for_type("ks_2samp", Sample)(lambda e, a: ("stat", 0.123))
    assert dm.kolmogorov_smirnov(Sample([1, 2]), [3]).value == 0.123
    assert dm.kolmogorov_smirnov(SubSample([1, 2, 3]), [1, 2, 3]).value == 1.0


def test_registered_psi_bins_raw_samples():
    e, a = RNG.normal(size=500), RNG.normal(0.3, size=400)
    result = dm.psi(e, a, is_categorical=False, breakpoints=None)
    be, ba = dm.created_expected_new_histogram(e, a)
    edges = np.linspace(min(e.min(), a.min()), max(e.max(), a.max()), 12)  # 900 values: 11 bins
    assert np.allclose(be, np.histogram(e, edges)[0] / len(e))
    assert result == ("psi", pytest.approx(textbook_psi(be, ba)))
    cat = dm.psi(["a", "b", "a"], ["b", "c"], is_categorical=True, breakpoints=None).value
    assert cat == pytest.approx(textbook_psi([2 / 3, 1 / 3, 0], [0, 0.5, 0.5]))
    assert math.isnan(dm.psi([], [1.0, 2.0], is_categorical=False, breakpoints=[0, 1, 2]).value)


@pytest.mark.parametrize("categorical", [False, True])
def test_missing_values_are_no_values_of_either_distribution(categorical):
    # Shares over the values present, as with the missing values dropped: the shares of a side sum
    # to 1 and the measure reads no gap as a value.
    rng = np.random.default_rng(11)
    e, a = rng.integers(0, 12, 3000).astype(float), rng.integers(1, 12, 2000).astype(float)
    e[rng.random(3000) < 0.25] = np.nan
    a[rng.random(2000) < 0.05] = np.nan
    for measure in (dm.psi, dm.jensen_shannon):
        got = measure(e, a, is_categorical=categorical, breakpoints=None).value
        want = measure(e[~np.isnan(e)], a[~np.isnan(a)], is_categorical=categorical, breakpoints=None).value
        assert got == want


MARKERS = [None, float("nan"), np.nan, pd.NA]


@pytest.mark.parametrize("container", [list, tuple, lambda v: np.array(v, dtype=object), lambda v: pd.Series(v)])
@pytest.mark.parametrize("marker", MARKERS)
def test_every_missing_marker_is_left_out_of_the_categories_whatever_the_container(container, marker):
    e, a = dm.created_expected_new_histogram(container(["a", marker, "b", "a"]), container(["b", marker]),
                                             is_categorical=True)
    assert (e, a) == ([2 / 3, 1 / 3], [0.0, 1.0])  # shares of "a" and "b" over the values present


def test_histogram_counts_the_maximum():
    e, a = dm.created_expected_new_histogram(np.array([0.0, 13.7]), np.array([13.7, 5.0]))
    assert sum(e) == 1.0 and sum(a) == 1.0
    assert e[-1] == 0.5


def test_histogram_bins_and_categories():
    e, a = dm.created_expected_new_histogram(np.arange(100.0), np.arange(1.0, 101.0))
    assert len(e) == 10 and sum(a) == pytest.approx(1.0) and a[-1] == pytest.approx(0.11)
    assert len(dm.created_expected_new_histogram(np.zeros(362), np.zeros(362))[0]) == 11
    e, a = dm.created_expected_new_histogram(["a", "b", "a"], ["b", "c"], is_categorical=True)
    assert e == pytest.approx([2 / 3, 1 / 3, 0]) and a == pytest.approx([0, 0.5, 0.5])
    e, a = dm.created_expected_new_histogram([3.0, 3.0], [3.0])
    assert list(e) == [0] * 9 + [1] and list(a) == [0] * 9 + [1]
    e, a = dm.created_expected_new_histogram([0.5, 1.5], [5.0], breakpoints=[0, 1, 2])
    assert list(e) == [0.5, 0.5] and list(a) == [0.0, 0.0]


def test_scale_range_maps_in_place():
    grid = np.arange(11) / 10 * 100
    assert dm.scale_range(grid, 2.0, 4.0) is grid
    assert grid[0] == 2.0 and grid[5] == pytest.approx(3.0)


def test_user_calculator_for_exact_type():
    class Frame(list):
        pass

    calls = []

    def calculator(e, a, **kwargs):
        calls.append((list(e), list(a), kwargs))
        return [0.5, 0.5], [0.25, 0.75]

    ch.register_histogram_handler(Frame, calculator)
    assert dm.psi(Frame([1]), [2], is_categorical=False, breakpoints=None).value == pytest.approx(
        textbook_psi([0.5, 0.5], [0.25, 0.75]))
    assert calls == [([1], [2], {"is_categorical": False, "breakpoints": None})]


def test_binning_wrapper_call_shapes():
    seen = []

    @dm.drift_measure(autobin=True)
    def shapes(expected_dist, new_dist=None, extra=None):
        seen.append((expected_dist, new_dist, extra))
        return 0

    a, b = [1.0, 2.0], [2.0, 3.0]
    binned = ([0.5, 0.5], [0.0, 1.0])
    shapes(a, b, "c", number_of_bins=2)
    shapes(a, number_of_bins=2, new_dist=b)  # the second sample is the last keyword
    shapes(number_of_bins=2, expected_dist=a, new_dist=b)
    for e, n, _ in seen:
        assert (list(e), list(n)) == binned
    assert seen[0][2] == "c"
    with pytest.raises(KeyError):
        shapes(a)
    with pytest.raises(TypeError):
        shapes(a, new_dist=b, number_of_bins=2)  # 2 taken as the second sample
    shapes(expected_dist=a)
    assert seen[-1] == (a, None, None)
    dm.DRIFT_MEASURES.remove(shapes)


def test_calculator_result_must_be_a_pair():
    class Odd(list):
        pass

    ch.register_histogram_handler(Odd, lambda e, a, **kw: ([1], [2], [3]))
    with pytest.raises(ValueError, match="too many values to unpack"):
        dm.psi(Odd([1]), [2])


def test_drift_measure_decorator_forms():
    before = len(dm.DRIFT_MEASURES)
    assert dm.drift_measure() is not None and len(dm.DRIFT_MEASURES) == before

    def m(expected_dist, new_dist):
        return (expected_dist, new_dist)

    w1 = dm.drift_measure(m)
    w2 = dm.drift_measure(autobin=False)(m)
    assert w1 is not w2 and dm.DRIFT_MEASURES[-2:] == [w1, w2]
    assert w1.__name__ == "m" and str(inspect.signature(w1)) == "(expected_dist, new_dist)"
    # As for an interpreter wrapper: getfullargspec does not follow __wrapped__.
    spec = inspect.getfullargspec(w1)
    assert (spec.args, spec.varargs, spec.varkw) == ([], "args", "kwargs")
    assert inspect.getfullargspec(dm.psi).varkw == "kwargs"
    assert w1(1, 2, is_categorical=True, breakpoints=None, other=1) == dm.DriftMeasure("m", (1, 2))
    assert w1(1, 2, new_dist=3).value == (1, 3)
    assert w1(1, 2, 3).value == (1, 2)
    with pytest.raises(TypeError):
        w1(1)
    with pytest.raises(TypeError):
        dm.drift_measure(m, True)

    def anything(*values, **options):
        return values, options

    w3 = dm.drift_measure(anything)
    assert w3(1, 2, k=3).value == ((1, 2), {"k": 3})

    @dm.concept_drift_measure
    def concept(p, q):
        return p + q

    assert dm.CONCEPT_DRIFT_MEASURES[-1] is concept and concept(1, 2) == ("concept", 3)
    with pytest.raises(TypeError):
        dm.concept_drift_measure()
    for w in (w1, w2, w3):
        dm.DRIFT_MEASURES.remove(w)
    dm.CONCEPT_DRIFT_MEASURES.remove(concept)


def test_binning_wrapper_keeps_the_keyword_order():
    # The samples are bound back in place: a measure reading its keywords in order (or a second
    # binning wrapper, which takes the last keywords as the samples) sees the caller's order.
    def keywords(**kw):
        return kw

    wrapped = dm.binarguments(keywords)
    got = wrapped(number_of_bins=2, expected_dist=[1.0, 2.0], new_dist=[2.0, 3.0])
    assert list(got) == ["number_of_bins", "expected_dist", "new_dist"]
    assert (list(got["expected_dist"]), list(got["new_dist"])) == ([0.5, 0.5], [0.0, 1.0])
    given = {"number_of_bins": 2, "new_dist": [2.0, 3.0]}
    got = dm.binarguments(lambda e, **kw: kw)([1.0, 2.0], **given)
    assert list(got) == ["number_of_bins", "new_dist"] and list(given) == ["number_of_bins", "new_dist"]


def test_autobin_truth_test_error_reaches_the_caller():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")

    before = len(dm.DRIFT_MEASURES)
    with pytest.raises(RuntimeError, match="no truth value"):
        dm.drift_measure(lambda expected_dist, new_dist: 0, autobin=NoTruth())
    assert len(dm.DRIFT_MEASURES) == before


def _ks_cases():
    rng = np.random.default_rng(8)
    return {
        "normal": (rng.normal(size=60000), rng.normal(0.01, 1, size=45001)),
        "ties": (rng.integers(0, 50, 30000), rng.integers(0, 51, 20000)),
        "whole against float": (rng.integers(0, 50, 30000), rng.integers(0, 50, 20000) + 0.0),
        "float32": (rng.normal(size=30000).astype(np.float32), rng.normal(size=40000).astype(np.float32)),
        "whole numbers above 2**53": (np.arange(2 ** 62, 2 ** 62 + 30000), np.arange(2 ** 62 + 5, 2 ** 62 + 30005)),
        "uint64 against int64": (np.arange(30000, dtype=np.uint64), np.arange(15000, 45000)),
        "bool": (rng.integers(0, 2, 30000).astype(bool), rng.integers(0, 2, 20000).astype(bool)),
        "signed zeros": (np.r_[np.zeros(20000), -np.zeros(20000)], np.r_[-np.zeros(20000), np.ones(5)]),
        "missing value": (np.r_[rng.normal(size=20000), np.nan], rng.normal(size=20000)),
        "missing values, small samples": (np.r_[rng.normal(size=300), [np.nan] * 9], np.r_[np.nan, rng.normal(size=200)]),
        "text with None": (np.array(list("abcab") * 4000 + [None], dtype=object),
                           np.array(list("abcbb") * 3000 + [None, None], dtype=object)),
        "small text with None": (np.array(["a", None, "b", "c", None], dtype=object),
                                 np.array(["b", "b", None, "a"], dtype=object)),
        "identical": (np.arange(20001.0), np.arange(20001.0)),
        "other byte order": (rng.normal(size=30000).astype(">f8"), rng.normal(size=30000).astype(">f4")),
        "strided": (rng.normal(size=60000)[::2], rng.normal(size=50000)[1::2]),
        "list": (list(rng.normal(size=12000)), list(rng.normal(size=11000))),
        "small samples (exact method)": (rng.normal(size=300), rng.normal(size=200)),
        "masked values left out": (np.ma.masked_array(rng.normal(size=30000), mask=rng.random(30000) < 0.3),
                                   rng.normal(size=20000)),
    }


KS_CASES = _ks_cases()


def _present(sample):
    """A sample without its missing values, as the measure tests it (the binned measures count
    present values only); masked arrays and samples of other kinds go to SciPy as they are."""
    values = np.asarray(sample)
    if isinstance(sample, np.ma.MaskedArray) or values.dtype.kind not in "Of":
        return sample
    return values[~pd.isna(values)]


@pytest.mark.parametrize("case", list(KS_CASES))
def test_kolmogorov_smirnov_equals_ks_2samp(case):
    e, a = KS_CASES[case]
    got = dm.kolmogorov_smirnov(e, a).value
    want = ks_2samp(_present(e), _present(a))[1]
    assert got == want or (math.isnan(got) and math.isnan(want)), (got, want)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_kolmogorov_smirnov_empty_side_as_ks_2samp():
    want = ks_2samp(np.arange(20000.0), [])[1]
    got = dm.kolmogorov_smirnov(np.arange(20000.0), []).value
    assert math.isnan(got) and math.isnan(want)


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
def test_both_samples_empty_give_nan(measure):
    got = getattr(dm, measure)(np.array([]), np.array([]), is_categorical=False, breakpoints=None)
    assert got.name == measure and math.isnan(got.value)


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance",
                                     "jensen_shannon_distance", "kl_divergence"])
@pytest.mark.parametrize("two_d", [np.ones((20000, 2)) / 4, [[0.5, 0.5], [0.5, 0.5]]])
def test_two_dimensional_samples_are_refused(measure, two_d):
    fn = getattr(dm, measure)
    while hasattr(fn, "__wrapped__"):  # the body, past the binning and result wrappers
        fn = fn.__wrapped__
    column = np.full(len(two_d), 0.5)
    for e, a in ((two_d, column), (column, two_d)):
        with pytest.raises(ValueError, match="one-dimensional"):
            fn(e, a)


# ---------------------------------------------------------------------------------------------
# What SciPy warns of, handled
# ---------------------------------------------------------------------------------------------

def test_jensen_shannon_of_one_distribution_over_different_totals_is_zero():
    # Shares over 4 rows, and over 5 rows of which one has no value: one distribution, distance 0,
    # where SciPy's normalised sum falls a hair below 0 and its square root is NaN with a warning.
    with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
        assert math.isnan(jensenshannon([0.25, 0.75], [0.2, 0.6]))
    base, comparison = np.array([1.0, 2, 2, 2]), np.array([1.0, 2, 2, 2, np.nan])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dm.jensen_shannon(base, comparison, is_categorical=True).value == 0.0
        assert dm.jensen_shannon(base, comparison, is_categorical=False, breakpoints=[0.5, 1.5, 2.5]).value == 0.0
        assert dm.jensen_shannon_distance([0.25, 0.75], [0.2, 0.6]).value == 0.0
        # Sides that are no distribution have no distance, and NumPy says nothing of it either.
        assert math.isnan(dm.jensen_shannon_distance([0.0, 0.0], [0.5, 0.5]).value)
        # Distributions that differ keep SciPy's value.
        assert dm.jensen_shannon_distance([0.2, 0.8], [0.5, 0.5]).value == jensenshannon([0.2, 0.8], [0.5, 0.5])


def test_kolmogorov_smirnov_takes_scipys_asymptotic_p_value_without_its_warning():
    # Flags of 300 rows each that differ by one row: SciPy's exact sum fails, it warns and takes the
    # asymptotic distribution.
    x, y = np.array([0.0] * 90 + [1.0] * 210), np.array([0.0] * 91 + [1.0] * 209)
    with pytest.warns(RuntimeWarning, match="Exact calculation unsuccessful"):
        expected = ks_2samp(x, y).pvalue
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dm.kolmogorov_smirnov(x, y).value == expected
