"""A short tour of kirv on its sample data: a bias dataset, a default model, metrics and drift."""
import numpy as np
import pandas as pd

import kirv
from kirv.biasparams import BiasParams
from kirv.db.events import Events, register_handler
from kirv.model import DefaultRandomForestClassifier
import kirv.drift_measures as drift
import kirv.metrics as metrics

print(f"kirv {kirv.__version__}")

# The local database: created on first use (KIRV_DSN, or kirvcore.db in the user's data folder).
from kirv.db.models import Config
from kirv.db.models.session import get_session

session = get_session()
print(f"local database: {session.get_bind().url.render_as_string(hide_password=True)}, "
      f"identity {Config.get(session, 'uuid')}")

data = kirv.load_sample("credit_decisions")
print(f"sample data: {len(data)} loan applications, {data.shape[1]} columns")

announced = []


def on_dataset(dataset):
    announced.append(dataset.name)


register_handler(Events.DATASET_CREATED, on_dataset)

params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                    positive_outcome_label=1, negative_outcome_label=0)
first, second = data.iloc[:2000], data.iloc[2000:]
dataset = kirv.BiasDatasetBuilder.dataset(
    first, label="approved", id_col=["applicant_id"], date_col=["application_date"],
    bias_params=params, name="credit-first-half")
print(f"dataset {dataset.name!r}: {dataset.number_of_training_samples} training and "
      f"{dataset.number_of_validation_samples} validation rows, announced: {announced}")

def encoded(frame):
    return pd.get_dummies(frame, columns=list(dataset.categorical_features), dtype=float)


train_x = encoded(dataset.features_training)
valid_x = encoded(dataset.features_validation).reindex(columns=train_x.columns, fill_value=0.0)
model = DefaultRandomForestClassifier()
model.fit(train_x, dataset.target_training)
predicted = np.asarray(model.predict(valid_x))
actual = np.asarray(dataset.target_validation)
protected = np.asarray(dataset.protected_validation)
accuracy = metrics.accuracy(pred=predicted, label=actual)["accuracy"]
print(f"random forest accuracy on validation rows: {accuracy:.3f}")
print("bias metrics (privileged minus unprivileged):")
for metric in metrics.BIAS_METRICS:
    if metric.__name__ == "individual_fairness":
        continue  # needs the feature table; shown below
    value = metrics.metric_diff(metric=metric, pred=predicted, label=actual, protected=protected,
                                privileged="male", unprivileged="female", positive_outcome_label=1,
                                negative_outcome_label=0)
    print(f"  {metric.__name__}: {next(iter(value.values())):+.3f}")

# The segment where the sample data's planted bias lives: business loans.
business = np.asarray(dataset.features_validation["purpose"] == "business")
for name, rows in (("business loans", business), ("other loans", ~business)):
    value = metrics.metric_diff(metric=metrics.demographic_parity, pred=actual[rows], label=actual[rows],
                                protected=protected[rows], privileged="male", unprivileged="female",
                                positive_outcome_label=1, negative_outcome_label=0)
    print(f"  recorded approvals, demographic parity on {name}: {value['demographic_parity']:+.3f}")

print("drift of income between the two halves:")
for measure in drift.DRIFT_MEASURES:
    value = measure(first["income"].to_numpy(), second["income"].to_numpy())
    print(f"  {measure.__name__}: {float(value.value):.4g}")
