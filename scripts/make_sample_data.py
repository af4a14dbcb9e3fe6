"""Generates kirv's sample data set `credit_decisions` (kirv/sample_data/credit_decisions.csv).

A seeded, synthetic table of 4,000 loan applications and the lender's decision, one row per
application in order of application date. Run it from the repository root to rebuild the file:

    python scripts/make_sample_data.py

Columns
  applicant_id            id, "A00001" ...
  application_date        date, 2023-01-02 ... 2023-12-29 (rows in date order)
  age                     int, 18 ... 75
  income                  float, yearly income in thousands
  loan_amount             float, in thousands
  credit_history_months   int; about 2% missing
  debt_to_income          float, share of income paid on debts
  employment_type         salaried | self-employed | contract | unemployed
  purpose                 car | home | education | business | personal
  region                  north | south | east | west
  housing                 own | rent | family
  gender                  protected attribute: male (privileged) | female (unprivileged)
  approved                target: 1 approved (positive outcome), 0 declined

Planted effects, for scans to find
  1. Bias in one segment: outside it, the decision depends only on the financial features (gender
     has no effect). For business loans (purpose == "business"), female applicants are declined
     far more often than male applicants with the same features: about 30 points fewer approvals.
  2. Shift between the two halves: the second half (applications from July on, rows 2001-4000)
     comes from a different population: incomes about 15% lower, loans about 20% larger, more
     contract work and more business loans. The decision rule itself does not change.
"""
import pathlib

import numpy as np
import pandas as pd

SEED = 20240601
ROWS = 4000
OUT = pathlib.Path(__file__).resolve().parent.parent / "kirv" / "sample_data" / "credit_decisions.csv"


def draw(rng, choices, weights, size):
    weights = np.asarray(weights, dtype=float)
    return rng.choice(np.array(choices, dtype=object), size=size, p=weights / weights.sum())


def make(seed=SEED, rows=ROWS):
    rng = np.random.default_rng(seed)
    half = rows // 2
    second = np.arange(rows) >= half  # the shifted half

    days = np.sort(np.concatenate([rng.integers(0, 181, half), rng.integers(181, 362, rows - half)]))
    dates = pd.Timestamp("2023-01-02") + pd.to_timedelta(days, unit="D")

    age = np.clip(rng.normal(41, 12, rows).round(), 18, 75).astype(int)
    gender = draw(rng, ["male", "female"], [0.55, 0.45], rows)
    employment = np.where(
        second,
        draw(rng, ["salaried", "self-employed", "contract", "unemployed"], [0.45, 0.15, 0.32, 0.08], rows),
        draw(rng, ["salaried", "self-employed", "contract", "unemployed"], [0.65, 0.15, 0.14, 0.06], rows),
    )
    purpose = np.where(
        second,
        draw(rng, ["car", "home", "education", "business", "personal"], [0.22, 0.22, 0.10, 0.26, 0.20], rows),
        draw(rng, ["car", "home", "education", "business", "personal"], [0.28, 0.27, 0.12, 0.13, 0.20], rows),
    )
    region = draw(rng, ["north", "south", "east", "west"], [0.3, 0.25, 0.25, 0.2], rows)
    housing = draw(rng, ["own", "rent", "family"], [0.45, 0.4, 0.15], rows)

    employment_income = {"salaried": 1.0, "self-employed": 1.1, "contract": 0.85, "unemployed": 0.35}
    income = rng.lognormal(np.log(48), 0.45, rows) * np.vectorize(employment_income.get)(employment)
    income = income * np.where(second, 0.85, 1.0) * (0.8 + 0.01 * np.clip(age - 18, 0, 30))
    purpose_amount = {"car": 18, "home": 120, "education": 25, "business": 60, "personal": 10}
    loan = rng.lognormal(0, 0.5, rows) * np.vectorize(purpose_amount.get)(purpose) * np.where(second, 1.2, 1.0)
    history = np.clip(rng.normal((age - 18) * 9, 30), 0, None).round().astype(int)
    dti = np.clip(rng.beta(2, 5, rows) * 0.9 + loan / (income * 40), 0.01, 1.2)

    # The lender's rule: financial features only ...
    score = (
        1.3 * np.log(income / 40)
        - 3.2 * (dti - 0.3)
        + 0.004 * (history - 150)
        - 0.45 * np.log(loan / 30)
        + np.vectorize({"salaried": 0.4, "self-employed": 0.0, "contract": -0.2, "unemployed": -1.2}.get)(employment)
        + np.vectorize({"own": 0.3, "rent": 0.0, "family": -0.1}.get)(housing)
        + 0.6
    )
    # ... except in one segment, where female applicants are marked down.
    biased = (purpose == "business") & (gender == "female")
    score = score - 1.6 * biased
    approved = (rng.random(rows) < 1 / (1 + np.exp(-score))).astype(int)

    history_column = pd.array(history, dtype="Int64")
    history_column[rng.random(rows) < 0.02] = pd.NA

    return pd.DataFrame(
        {
            "applicant_id": [f"A{i:05d}" for i in range(1, rows + 1)],
            "application_date": dates.strftime("%Y-%m-%d"),
            "age": age,
            "income": income.round(2),
            "loan_amount": loan.round(2),
            "credit_history_months": history_column,
            "debt_to_income": dti.round(3),
            "employment_type": employment,
            "purpose": purpose,
            "region": region,
            "housing": housing,
            "gender": gender,
            "approved": approved,
        }
    )


def report(frame):
    def gap(rows):
        rates = rows.groupby("gender")["approved"].mean()
        return rates["male"] - rates["female"]

    business = frame["purpose"] == "business"
    first, second = frame.iloc[: len(frame) // 2], frame.iloc[len(frame) // 2 :]
    print(f"rows {len(frame)}, approved {frame['approved'].mean():.3f}")
    print(f"approval gap male - female: business {gap(frame[business]):+.3f}, elsewhere {gap(frame[~business]):+.3f}")
    print(f"mean income: first half {first['income'].mean():.1f}, second half {second['income'].mean():.1f}")
    print(f"business share: first half {(first['purpose'] == 'business').mean():.3f}, "
          f"second half {(second['purpose'] == 'business').mean():.3f}")


if __name__ == "__main__":
    data = make()
    OUT.parent.mkdir(parents=True, exist_ok=True)
    data.to_csv(OUT, index=False)
    print(f"wrote {OUT}")
    report(data)
