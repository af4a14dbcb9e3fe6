"""What the tests of the root-cause trees share: an exhaustive evaluation of the candidate splits of a
node, written with NumPy, to hold the trees' split search against."""
import math

import numpy as np

import kirv
from kirv.biasparams import BiasParams
from kirv.transforms import EncodeLabels

SAMPLE_CATEGORICAL = ["employment_type", "purpose", "region", "housing", "gender"]
SAMPLE_NUMERIC = ["age", "income", "loan_amount", "credit_history_months", "debt_to_income"]
# The sample data's protected attribute once its labels are coded: male 1, female 0.
SAMPLE_PARAMS = BiasParams("gender", [1], [0], 1, 0)


def coded_sample():
    """The sample data with its categorical columns (gender among them) coded as numbers, and the
    encoders that give their labels back."""
    data = kirv.load_sample("credit_decisions")
    coded, encoders = EncodeLabels.encode(data[SAMPLE_NUMERIC + SAMPLE_CATEGORICAL], cont_col=SAMPLE_NUMERIC,
                                          cat_col=SAMPLE_CATEGORICAL)
    data[SAMPLE_CATEGORICAL] = coded[SAMPLE_CATEGORICAL]
    return data, encoders


def sample_dataset(rows, **kwargs):
    """A bias dataset of some of the coded sample rows, the protected attribute kept among the features."""
    rows = rows.reset_index(drop=True)
    return kirv.BiasDatasetBuilder.dataset(rows, label="approved", cat_col=SAMPLE_CATEGORICAL, id_col=["applicant_id"],
                                           date_col=["application_date"], bias_params=SAMPLE_PARAMS,
                                           remove_protected_from_features=False, **kwargs)


def cut_points(values, min_samples):
    """The cut points the trees try on a continuous column: the distinct quantiles at i * step."""
    present = values[~np.isnan(values)]
    step = max(min_samples / len(values), 0.01)
    levels = [i * step for i in range(1, int(math.floor(1 / step)))]
    return np.unique(np.quantile(present, levels))


def combine(left, right, nl, nr, min_samples, maximize):
    """A split's score from its sides: a side of fewer than 2 rows gives none; when only one side has
    `min_samples` rows, its score; otherwise the better usable one (NaN never wins)."""
    if nl < 2 or nr < 2:
        return None
    if (nl >= min_samples) != (nr >= min_samples):
        return left if nl >= min_samples else right
    usable = [s for s in (left, right) if s is not None and not math.isnan(s)]
    if not usable:
        return None
    return max(usable) if maximize else min(usable)


def candidates(frame, columns, categorical, min_samples):
    """(column, value, left mask) of every candidate split of all rows of `frame`."""
    for column in columns:
        values = frame[column].to_numpy()
        if column in categorical:
            present = [v for v in values if v is not None and v == v]
            for v in sorted(set(present)):
                yield column, v, np.array([x == v for x in values])
        else:
            numbers = values.astype(float)
            for c in cut_points(numbers, min_samples):
                yield column, c, numbers <= c


def best_splits(frame, columns, categorical, min_samples, maximize, side_score):
    """The best split score over every candidate and the candidates reaching it: `side_score(mask)`
    scores the rows a mask keeps; the right side is every other row."""
    scored = []
    for column, value, left in candidates(frame, columns, categorical, min_samples):
        nl, nr = int(left.sum()), int((~left).sum())
        s = None
        if nl >= 2 and nr >= 2:
            s = combine(side_score(left), side_score(~left), nl, nr, min_samples, maximize)
        if s is not None and not math.isnan(s):
            scored.append((s, column, value))
    best = (max if maximize else min)(s for s, _, _ in scored)
    return best, [(c, v) for s, c, v in scored if abs(s - best) <= 1e-12 * max(1.0, abs(best))]


# Column names that a rule carries as they are, three to a case: quotes of either kind (an odd
# number of double quotes among them), backslashes, words of the condition language, blanks,
# brackets, texts that read as numbers, integer labels and other scripts.
ODD_NAMES = [('q"t', 'x"', '"'), ('"and"', 'a " b', 'g"'), ("it's", "'", "a'b'c"), ("back\\slash", "\\", "end\\"),
             ("and", "not", "in"), ("a b and c", " lead", "trail "), ("[x]", "[", "]"), ("1.5", "-3", "1e5"),
             (0, 7, 2), ("café", "日本", "ü")]


def named_back(rule, names):
    """`rule` with each back-quoted name that `names` maps (by its text) replaced by the text of the
    name it maps to. Rules hold back quotes only around names."""
    texts = {str(k): str(v) for k, v in names.items()}
    pieces = rule.split("`")
    return "`".join(texts.get(p, p) if i % 2 else p for i, p in enumerate(pieces))
