"""The Kolmogorov-Smirnov measure on samples beyond SciPy's exact method: the statistic is computed
natively and the p-value taken from SciPy's own distribution, so the answer is SciPy's to the digit."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import kirv.calculation_handlers as ch
import kirv.drift_measures as dm

RNG = np.random.default_rng(5)
N = 30000
TEXT = np.array(["a", "b", "c", "d"], dtype=object)


def normal(shift, n=N):
    return RNG.normal(shift, 1, n)


CASES = {
    "same distribution": (normal(0), normal(0, N + 7)),          # small statistic: SciPy's series
    "small shift": (normal(0), normal(0.03, N + 7)),               # SciPy's smirnov sum
    "large shift": (normal(0), normal(0.5, N + 7)),                # beyond the sum: zero
    "identical": ((lambda x: (x, x.copy()))(normal(0))),          # statistic 0: one
    "ties": (np.round(normal(0), 1), np.round(normal(0.02, 20000), 1)),
    "integers": (RNG.integers(0, 50, N), RNG.integers(0, 51, N)),
    "booleans": (RNG.random(N) < 0.5, RNG.random(N) < 0.52),
    "one side small": (normal(0), normal(0, 5)),
    "text": (TEXT[RNG.integers(0, 4, N)], TEXT[RNG.integers(0, 4, N)]),
    "text series": (pd.Series(TEXT[RNG.integers(0, 4, N)]), pd.Series(TEXT[RNG.choice(4, N, p=[.3, .3, .2, .2])])),
    "missing value": (pd.Series(normal(0)), pd.Series(np.r_[normal(0, N - 1), np.nan])),
}


@pytest.mark.parametrize("case", CASES)
def test_pvalue_is_scipys(case):
    x, y = CASES[case]
    ours = dm.kolmogorov_smirnov(x, y).value
    expected = ks_2samp(*(s[~pd.isna(s)] for s in (x, y))).pvalue  # missing values are left out
    assert type(ours) is np.float64
    assert ours == expected or (math.isnan(ours) and math.isnan(expected))


def test_a_ks_handler_still_answers():
    class Sample(pd.Series):
        pass

    ch.proxy_calculation_for_type("ks_2samp", Sample)(lambda a, b: (0.0, 0.123))
    try:
        assert dm.kolmogorov_smirnov(Sample(normal(0)), Sample(normal(0))).value == 0.123
    finally:
        ch.GENERIC_CALCULATION_HANDLERS["ks_2samp"].pop(Sample)
