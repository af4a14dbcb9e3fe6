import inspect

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.drift_measures as dm
from kirv import calculation_handlers as ch

handler = ch.default_histogram_handler


class Base:
    pass


class Derived(Base):
    pass


def test_module_surface():
    assert ch.__doc__ == "\nAbstract away calculation details\n\n"
    assert type(ch.HISTOGRAM_CALCULATION_HANDLERS) is dict
    assert ch.GENERIC_CALCULATION_HANDLERS.default_factory is dict
    for name in ("register_histogram_handler", "get_histogram_calculator", "proxy_calculation_for_type"):
        assert getattr(kirv, name) is getattr(ch, name)
    sig = inspect.signature(handler)
    assert list(sig.parameters) == [
        "expected_dist", "new_dist", "number_of_bins", "bucket_type", "is_categorical", "breakpoints", "kwargs"]
    assert sig.parameters["bucket_type"].default == "bins"
    assert list(inspect.signature(ch.scale_range).parameters) == ["input", "min", "max"]


def test_histogram_registry_matches_exact_types_and_replaces():
    class Mine:
        pass

    assert ch.get_histogram_calculator(Mine) is handler
    first, second = (lambda e, n, **kw: (e, n)), (lambda e, n, **kw: (n, e))
    assert ch.register_histogram_handler(Mine, first) is None
    assert ch.get_histogram_calculator(Mine) is first
    ch.register_histogram_handler(Mine, second)
    assert ch.get_histogram_calculator(Mine) is second
    assert ch.get_histogram_calculator(type("Sub", (Mine,), {})) is handler


def test_calculation_handler_registry():
    assert ch.get_calculation_handler("never_registered", Base) is None
    assert ch.GENERIC_CALCULATION_HANDLERS["never_registered"] == {}

    decorator = ch.proxy_calculation_for_type("accuracy", Base)
    assert decorator.__qualname__ == "proxy_calculation_for_type.<locals>.wrapped_register"
    assert ch.get_calculation_handler("accuracy", Base) is None  # nothing stored before decorating

    def acc(*a):
        return 1

    assert decorator(acc) is acc
    assert ch.get_calculation_handler("accuracy", Base) is acc
    assert ch.get_calculation_handler("accuracy", Derived) is None

    def acc2(*a):
        return 2

    ch.proxy_calculation_for_type("accuracy", Base)(acc2)
    assert ch.get_calculation_handler("accuracy", Base) is acc2
    with pytest.raises(TypeError):
        ch.get_calculation_handler("accuracy", [])


@pytest.mark.parametrize("n, bins", [(100, 10), (1000, 11), (1_000_000, 21)])
def test_default_bin_count(n, bins):
    values = np.arange(n, dtype=float)
    half = n // 2
    expected, new = handler(values[:half], values[half:])
    assert len(expected) == len(new) == bins


def test_both_samples_empty_give_empty_shares():
    # The bin rule gives its least count for no values; each empty side is an empty list.
    for categorical in (False, True):
        assert handler(np.array([]), np.array([]), is_categorical=categorical) == ([], [])


def test_categorical():
    assert handler(["a", "a", "b"], ["b", "c"], is_categorical=True) == ([2 / 3, 1 / 3, 0.0], [0.0, 0.5, 0.5])
    assert handler(["a", "a", "b"], [], is_categorical=True) == ([2 / 3, 1 / 3], [])
    # Object samples count by the interpreter's equality: 1, 1.0 and True are one key; the missing
    # None is no key (as NaN is not) and no value: shares are over the values counted.
    objects = np.array([1, 1.0, True, "x", None], dtype=object)
    assert handler(objects, np.array(["x"], dtype=object), is_categorical=True) == ([0.75, 0.25], [0.0, 1.0])


@pytest.mark.parametrize("marker", [None, np.nan, float("nan"), pd.NA, pd.NaT, np.float32("nan")])
def test_categorical_missing_markers_alike(marker):
    # The same data with its gaps written by another marker reads the same: no gap is a category.
    expected = np.array(["a", marker, "b", "a"], dtype=object)
    new = np.array(["a", np.nan, "b", "a"], dtype=object)
    assert handler(expected, new, is_categorical=True) == ([2 / 3, 1 / 3], [2 / 3, 1 / 3])


@pytest.mark.parametrize(
    "expected, new, want_expected, want_new",
    [
        ([1.0, np.nan, 2.0, np.nan], [2.0, np.nan], [0.5, 0.5], [0.0, 1.0]),  # NaN is no key, nor a value
        (np.array([3, 3, 7], dtype=np.int8), np.array([7, 9], dtype=np.uint16), [2 / 3, 1 / 3, 0.0], [0.0, 0.5, 0.5]),
        (np.array([0.0, -0.0]), np.array([1.5]), [1.0, 0.0], [0.0, 1.0]),
        # Large unsigned values stay exact (they differ below a double's precision).
        (np.array([2**63, 2**63 + 1], dtype=np.uint64), np.array([2**63 + 1], dtype=np.uint64), [0.5, 0.5], [0.0, 1.0]),
        (np.array([1, 2]), np.array([2.0, 2.5]), [0.5, 0.5, 0.0], [0.0, 0.5, 0.5]),  # int and float keys meet
    ],
)
def test_categorical_numeric(expected, new, want_expected, want_new):
    assert handler(expected, new, is_categorical=True) == (want_expected, want_new)


def test_equal_width_bins():
    expected, new = handler(np.array([0, 1, 2, 3]), np.array([2, 3, 4, 4]), number_of_bins=2, bucket_type="bins")
    np.testing.assert_array_equal(expected, [0.5, 0.5])
    np.testing.assert_array_equal(new, [0.0, 1.0])


def test_breakpoints_override_bin_count_and_ignore_extra_options():
    expected, new = handler(np.array([1, 6, 7, 12]), np.array([5]), number_of_bins=3, breakpoints=[0, 5, 10],
                            bucket_type="ignored", unused_option=1)
    np.testing.assert_array_equal(expected, [0.25, 0.5])  # 12 is outside the edges
    np.testing.assert_array_equal(new, [0.0, 1.0])


@pytest.mark.parametrize("bins, error", [
    (2**31, ValueError), (2**63 - 1, ValueError), (2**70, ValueError), (0, ValueError), (-3, ValueError),
    (2.0, TypeError), ("4", TypeError),
])
@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_bin_counts_are_checked_before_anything_is_allocated(bins, error, bucket_type):
    with pytest.raises(error, match="number_of_bins"):
        handler(np.array([1.0, 2.0]), np.array([3.0]), number_of_bins=bins, bucket_type=bucket_type)


def test_unknown_bucket_type_is_refused():
    with pytest.raises(ValueError, match="bucket_type"):
        handler(np.array([1.0, 2.0]), np.array([3.0]), number_of_bins=2, bucket_type="percent")


@pytest.mark.parametrize("breakpoints", [[0, 5, 1], [0, np.nan, 1]])
def test_bad_breakpoints_are_refused(breakpoints):
    with pytest.raises(ValueError):
        handler(np.array([1.0]), np.array([2.0]), breakpoints=breakpoints)


def numpy_reference(expected, new, bins, bucket_type):
    expected, new = np.asarray(expected, dtype=float), np.asarray(new, dtype=float)
    combined = np.concatenate((expected, new))
    present = combined[~np.isnan(combined)]
    grid = np.arange(0, bins + 1) / bins * 100
    if bucket_type == "bins":
        edges = grid * ((present.max() - present.min()) / 100) + present.min()
    else:
        edges = np.percentile(present, grid)

    def part(sample):
        values = sample[~np.isnan(sample)]  # missing values are no values of the distribution
        if len(values) == 0:
            return []
        return np.histogram(values, edges)[0] / len(values)

    return part(expected), part(new)


RNG = np.random.default_rng(7)
CASES = {
    "floats": (RNG.normal(size=500), RNG.normal(0.3, 1.2, size=300)),
    "nan": (np.where(RNG.random(400) < 0.2, np.nan, RNG.normal(size=400)), np.array([np.nan, 0.5, 2.0, np.nan])),
    "constant": (np.full(50, 4.0), np.full(20, 4.0)),
    "integer": (RNG.integers(0, 7, size=300), RNG.integers(2, 9, size=200)),
    "empty new": (RNG.normal(size=100), np.array([])),
    "empty expected": (np.array([]), RNG.exponential(size=100)),
    "large skewed": (np.append(RNG.exponential(size=20000), [1e9, np.nan]), RNG.integers(0, 50, size=9000) / 7),
}


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
@pytest.mark.parametrize("bins", [4, 10])
@pytest.mark.parametrize("case", list(CASES))
def test_counts_equal_numpy(case, bins, bucket_type):
    expected, new = CASES[case]
    got = handler(expected, new, number_of_bins=bins, bucket_type=bucket_type)
    want = numpy_reference(expected, new, bins, bucket_type)
    for g, w in zip(got, want):
        if len(w) == 0:
            assert g == []
        else:
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("categorical", [False, True])
def test_a_side_of_missing_values_only_is_an_empty_sample(categorical):
    assert handler(np.array([np.nan, np.nan]), np.array([np.nan]), number_of_bins=3,
                   is_categorical=categorical) == ([], [])
    expected, new = handler(np.array([1.0, 2.0]), np.array([np.nan]), number_of_bins=2, is_categorical=categorical)
    np.testing.assert_array_equal(expected, [0.5, 0.5])
    assert new == []


@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("breakpoints", [None, [0.0, 2.0, 5.0]])
def test_missing_values_are_left_out_as_if_dropped(categorical, breakpoints):
    # The default bin count, the edges and the shares all read the values that are present; values
    # outside given edges stay in the sample's size. A count over all rows would not sum to 1.
    rng = np.random.default_rng(3)
    expected = np.round(rng.normal(2, 1, 1000), 1)  # 1600 rows make 12 default bins, ~1240 values 11
    new = np.round(rng.normal(2.5, 1, 600), 1)
    gappy_expected = np.where(rng.random(1000) < 0.3, np.nan, expected)
    gappy_new = np.where(rng.random(600) < 0.1, np.nan, new)
    kw = dict(is_categorical=categorical, breakpoints=breakpoints)
    got = handler(gappy_expected, gappy_new, **kw)
    want = handler(gappy_expected[~np.isnan(gappy_expected)], gappy_new[~np.isnan(gappy_new)], **kw)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    if breakpoints is None:
        assert [sum(side) for side in got] == pytest.approx([1.0, 1.0])


INF = np.inf


def infinite_reference(expected, new, edges):
    """Shares over `edges` with NumPy, -inf and +inf outside them counted in bins of their own."""
    expected, new = np.asarray(expected, dtype=float), np.asarray(new, dtype=float)
    both = np.concatenate((expected, new))
    low = bool(np.isneginf(both).any() and edges[0] > -INF)
    high = bool(np.isposinf(both).any() and edges[-1] < INF)

    def part(sample):
        values = sample[~np.isnan(sample)]
        apart = (np.isneginf(values) & low) | (np.isposinf(values) & high)
        counts = list(np.histogram(values[~apart], edges)[0])
        counts = [np.isneginf(values).sum()] * low + counts + [np.isposinf(values).sum()] * high
        return np.array(counts) / len(values)

    return part(expected), part(new)


@pytest.mark.parametrize("expected, new, options, edges", [
    # Edges over the finite values, the infinities beside them on their side; NaN still left out.
    ([1.0, 2.0, 3.0, INF, np.nan], [0.0, 4.0, -INF], dict(number_of_bins=4), np.linspace(0, 4, 5)),
    ([1.0, 2.0, INF], [1.5, 2.5], dict(number_of_bins=2), [1.0, 1.75, 2.5]),
    ([1.0, 2.0, 3.0, 4.0, -INF], [2.0, 3.0, -INF, -INF], dict(number_of_bins=3, bucket_type="quantiles"),
     np.percentile([1.0, 2.0, 3.0, 4.0, 2.0, 3.0], [0, 100 / 3, 200 / 3, 100])),
    # Given edges: an infinity outside them gets its bin; an outer edge at an infinity holds it.
    ([0.5, INF, -INF], [1.5, 1.5], dict(breakpoints=[0.0, 1.0, 2.0]), [0.0, 1.0, 2.0]),
    ([0.5, INF, -INF], [1.5, INF], dict(breakpoints=[0.0, 1.0, INF]), [0.0, 1.0, INF]),
    # No finite value at all: only the infinities' bins hold anything.
    ([INF, INF], [-INF], dict(number_of_bins=2), [0.0, 50.0, 100.0]),
])
def test_infinite_values_count_on_their_own_side(expected, new, options, edges):
    got = handler(np.array(expected), np.array(new), **options)
    for g, w in zip(got, infinite_reference(expected, new, np.asarray(edges, dtype=float))):
        np.testing.assert_allclose(g, w, rtol=1e-15)
        assert sum(g) == pytest.approx(1.0) or options.get("breakpoints")


@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon])
def test_a_shift_with_an_infinite_value_is_still_measured(measure):
    # One infinity used to stretch the range into a single bin, which measured no drift at all.
    rng = np.random.default_rng(5)
    base, moved = rng.normal(0, 1, 2000), rng.normal(2, 1, 2000)
    plain = measure(base, moved).value
    moved[7] = INF
    assert measure(base, moved).value == pytest.approx(plain, rel=0.05) and plain > 0.5


def test_text_cannot_be_binned():
    with pytest.raises(TypeError, match="is_categorical"):
        handler(np.array(["a"]), np.array(["b"]), number_of_bins=2)
    with pytest.raises(ValueError):  # NumPy's own conversion error
        handler(np.array(["a", 1], dtype=object), np.array([1.0]), number_of_bins=2)


def test_scale_range_in_place():
    values = np.array([0.0, 50.0, 100.0])
    assert ch.scale_range(values, 2, 4) is values
    np.testing.assert_array_equal(values, [2.0, 3.0, 4.0])
    with pytest.raises(Exception):
        ch.scale_range(np.array([0, 50, 100]), 2, 4)  # integer arrays cannot scale in place
