"""A short tour of kirv on its sample data: a project, snapshots with a default model, bias and drift
scans, and where all of it is recorded."""
import pandas as pd

import kirv
from kirv.biasparams import BiasParams
from kirv.db.models import Config, Scan
from kirv.db.models.session import get_session
from kirv.model import DefaultRandomForestClassifier

print(f"kirv {kirv.__version__}")

# The local database: created on first use (KIRV_DSN, or kirvcore.db in the user's data folder).
session = get_session()
print(f"local database: {session.get_bind().url.render_as_string(hide_password=True)}, "
      f"identity {Config.get(session, 'uuid')}")

data = kirv.load_sample("credit_decisions")
print(f"sample data: {len(data)} loan applications, {data.shape[1]} columns")

# The default models take numbers: the categorical features are one-hot encoded; `gender` is the
# protected attribute and stays out of the features.
encoded = pd.get_dummies(data, columns=["employment_type", "purpose", "region", "housing"], dtype=float)
params = BiasParams(protected="gender", privileged="male", unprivileged="female",
                    positive_outcome_label=1, negative_outcome_label=0)


def dataset(rows, name):
    return kirv.BiasDatasetBuilder.dataset(rows, label="approved", id_col=["applicant_id"],
                                           date_col=["application_date"], bias_params=params, name=name)


first, second = dataset(encoded.iloc[:2000], "credit-first-half"), dataset(encoded.iloc[2000:], "credit-second-half")
project = kirv.projects.open("credit")
snapshot = project.snapshots.create(name="first vs second half", dataset=first, comparison_dataset=second,
                                    model=DefaultRandomForestClassifier(), bias_params=params)
business = project.snapshots.create(name="business loans", model=DefaultRandomForestClassifier(),
                                    dataset=dataset(encoded[data["purpose"] == "business"], "credit-business"),
                                    bias_params=params)
print(f"project {project.name!r} ({project.id}): snapshots {[s.name for s in project.snapshots.get_all()]}")


def scan(title, run):
    try:
        segments, issues, aggregates = run()
    except NotImplementedError as missing:
        print(f"{title}: not in this build yet ({missing})")
        return None
    print(f"{title}: {len(issues)} issues in {len(segments)} segments")
    return issues


gap = {"demographic_parity": (-0.1, 0.1), "equal_opportunity": (-0.1, 0.1)}
for snap in (snapshot, business):
    issues = scan(f"bias metrics on {snap.name}",
                  lambda: snap.scan_bias_metrics(gap, ignore_lower_threshold=False, metric_filter=list(gap)))
    if issues is not None:
        for _, row in issues.iterrows():
            print(f"  {row['metric'].__name__ if row['metric'] else row['name']}: {row['metric_value']:+.3f} "
                  f"outside {tuple(row['threshold'])}")

issues = scan("feature drift between the halves", lambda: snapshot.scan_drift_metrics(drift_measures=["psi"]))
if issues is not None:
    shifted = sorted(set(issues["feature"]))
    print(f"  shifted features (psi above 0.2): {', '.join(shifted) or 'none'}")

recorded = session.query(Scan).filter(Scan.snapshot_id.in_([snapshot.id, business.id])).all()
print(f"recorded scans: {[(s.name, s.type.name, s.status.value) for s in recorded]}")
