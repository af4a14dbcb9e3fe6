"""A short tour of kirv on its sample data: a bias dataset, a default model, bias metrics and drift.

Each step is a function of its own, called in order by `main`; a new step is one more function.
Every figure is printed with what it measures and how to read it.
"""
import numpy as np
import pandas as pd

import kirv
import kirv.drift_measures as drift
import kirv.metrics as metrics
from kirv.biasparams import BiasParams
from kirv.db.events import Events, register_handler
from kirv.model import DefaultRandomForestClassifier

PROTECTED, PRIVILEGED, UNPRIVILEGED = "gender", "male", "female"
TARGET = "approved"

# Which rows each rate-based bias metric counts, and what its rate is.
RATE_METRICS = {
    "demographic_parity": ("all", "share predicted approved"),
    "equal_odds_tpr": ("approved", "share of approved applicants predicted approved"),
    "equal_opportunity": ("approved", "share of approved applicants predicted approved"),
    "equal_odds_tnr": ("declined", "share of declined applicants predicted declined"),
}

# How to read each drift measure.
DRIFT_READINGS = {
    "psi": "population stability index of the binned values: below 0.1 little shift, 0.1 to 0.25 "
           "moderate, above 0.25 large",
    "jensen_shannon": "Jensen-Shannon distance of the binned values: 0 for the same distribution, "
                      "0.83 for no overlap",
    "kolmogorov_smirnov": "p-value of the two-sample Kolmogorov-Smirnov test: below 0.05 the samples "
                          "differ beyond chance",
}


def heading(text):
    print(f"\n{text}")


def gap_with_margin(rate_1, n_1, rate_2, n_2):
    """The difference of two rates and the half-width of its 95% interval (normal approximation)."""
    margin = 1.96 * np.sqrt(rate_1 * (1 - rate_1) / max(n_1, 1) + rate_2 * (1 - rate_2) / max(n_2, 1))
    return rate_1 - rate_2, margin


def verdict(gap, margin):
    return "beyond chance" if abs(gap) > margin else "within chance"


def show_database():
    from kirv.db.models import Config
    from kirv.db.models.session import get_session

    session = get_session()
    url = session.get_bind().url.render_as_string(hide_password=True)
    print(f"kirv {kirv.__version__}")
    print(f"local database: {url} (identity {Config.get(session, 'uuid')}); set KIRV_DSN to use another")


def load_data():
    data = kirv.load_sample("credit_decisions")
    heading(f"Sample data: {len(data):,} loan applications, {data.shape[1]} columns; target `{TARGET}`, "
            f"protected attribute `{PROTECTED}`")
    return data


def build_dataset(data):
    announced = []

    def on_dataset(dataset):
        announced.append(dataset.name)

    # The event bus holds its handlers weakly: `on_dataset` lives as long as this function runs.
    register_handler(Events.DATASET_CREATED, on_dataset)
    params = BiasParams(protected=PROTECTED, privileged=PRIVILEGED, unprivileged=UNPRIVILEGED,
                        positive_outcome_label=1, negative_outcome_label=0)
    first = data.iloc[: len(data) // 2]
    dataset = kirv.BiasDatasetBuilder.dataset(
        first, label=TARGET, id_col=["applicant_id"], date_col=["application_date"], bias_params=params,
        name="credit-first-half")
    heading(f"Bias dataset {dataset.name!r} of the first {len(first):,} applications: "
            f"{dataset.number_of_training_samples:,} training and {dataset.number_of_validation_samples:,} "
            f"validation rows")
    print(f"  features: {', '.join(dataset.feature_names)}")
    print(f"  announced on the event bus: {announced}")
    return dataset


def train_model(dataset):
    def encoded(frame):
        return pd.get_dummies(frame, columns=list(dataset.categorical_features), dtype=float)

    train_x = encoded(dataset.features_training)
    valid_x = encoded(dataset.features_validation).reindex(columns=train_x.columns, fill_value=0.0)
    model = DefaultRandomForestClassifier()
    model.fit(train_x, dataset.target_training)
    predicted = np.asarray(model.predict(valid_x))
    actual = np.asarray(dataset.target_validation)
    accuracy = metrics.accuracy(pred=predicted, label=actual)["accuracy"]
    heading(f"Model: a random forest trained on the features above; it never sees `{PROTECTED}`")
    print(f"  accuracy on the {len(actual):,} validation rows: {accuracy:.3f}")
    return valid_x, predicted, actual


def show_bias_metrics(dataset, valid_x, predicted, actual):
    protected = np.asarray(dataset.protected_validation)
    groups = {PRIVILEGED: protected == PRIVILEGED, UNPRIVILEGED: protected == UNPRIVILEGED}
    rows = {"all": np.ones_like(actual, dtype=bool), "approved": actual == 1, "declined": actual == 0}
    heading(f"Bias metrics of the model's predictions on the validation rows "
            f"({groups[PRIVILEGED].sum()} {PRIVILEGED}, {groups[UNPRIVILEGED].sum()} {UNPRIVILEGED})")
    print(f"  {PRIVILEGED} minus {UNPRIVILEGED}: 0 is parity; ± is the 95% margin of chance for groups this size")
    # Individual fairness compares neighbours, which needs complete rows: a missing value takes the median.
    complete = valid_x.fillna(valid_x.median()).to_numpy()
    arguments = dict(pred=predicted, label=actual, protected=protected, data=complete,
                     privileged=PRIVILEGED, unprivileged=UNPRIVILEGED, positive_outcome_label=1,
                     negative_outcome_label=0)
    for metric in metrics.BIAS_METRICS:
        name = metric.__name__
        value = metrics.metric_diff(metric=metric, **arguments)[name]
        if name in RATE_METRICS:
            counted, meaning = RATE_METRICS[name]
            _, rate_p, _, rate_u = metrics.metric_protected(metric=metric, **arguments)[name]
            n_p = (rows[counted] & groups[PRIVILEGED]).sum()
            n_u = (rows[counted] & groups[UNPRIVILEGED]).sum()
            _, margin = gap_with_margin(rate_p, n_p, rate_u, n_u)
            print(f"  {name:20} {value:+.3f} ±{margin:.3f}  {verdict(value, margin):13}  {meaning}")
        elif name == "individual_fairness":
            print(f"  {name:20} {value:+.3f}                        difference of consistency scores "
                  f"(1: similar applicants get the same prediction)")
        else:
            print(f"  {name:20} {value:+.3f}")


def show_planted_bias(data):
    first = data.iloc[: len(data) // 2]
    heading(f"Where the sample data's bias lives: the recorded decisions of the dataset's {len(first):,} "
            f"applications")
    print(f"  approval rate, {PRIVILEGED} minus {UNPRIVILEGED}, ± the 95% margin of chance:")
    business = first["purpose"] == "business"
    for name, segment in (("business loans", first[business]), ("other loans", first[~business])):
        decided = {g: segment.loc[segment[PROTECTED] == g, TARGET] for g in (PRIVILEGED, UNPRIVILEGED)}
        gap, margin = gap_with_margin(decided[PRIVILEGED].mean(), len(decided[PRIVILEGED]),
                                      decided[UNPRIVILEGED].mean(), len(decided[UNPRIVILEGED]))
        label = f"{name} ({len(segment):,} rows):"
        print(f"  {label:27} {gap:+.3f} ±{margin:.3f}  {verdict(gap, margin)}")
    print(f"  The model learned from these decisions, but it never sees `{PROTECTED}` and no feature here "
          f"stands in for it,\n  so its predictions (above) do not carry this gap.")


def show_drift(data, feature="income"):
    first, second = data.iloc[: len(data) // 2], data.iloc[len(data) // 2:]
    base, comparison = first[feature].to_numpy(), second[feature].to_numpy()
    heading(f"Drift of `{feature}` between the halves: mean {base.mean():,.1f} in the first "
            f"{len(first):,} applications, {comparison.mean():,.1f} in the last {len(second):,} "
            f"({comparison.mean() / base.mean() - 1:+.0%})")
    for measure in drift.DRIFT_MEASURES:
        value = float(measure(base, comparison).value)
        shown = f"{value:.3f}" if 1e-3 <= abs(value) < 1e4 else f"{value:.1e}"
        print(f"  {measure.__name__:20} {shown:9} {DRIFT_READINGS.get(measure.__name__, '')}")


def main():
    show_database()
    data = load_data()
    dataset = build_dataset(data)
    valid_x, predicted, actual = train_model(dataset)
    show_bias_metrics(dataset, valid_x, predicted, actual)
    show_planted_bias(data)
    show_drift(data)


if __name__ == "__main__":
    main()
