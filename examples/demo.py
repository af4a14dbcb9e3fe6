"""A short tour of kirv on its sample data: a project, snapshots with a default model, bias, bias-source
and drift scans, and where all of it is recorded."""
import logging

import pandas as pd

import kirv
from kirv.biasparams import BiasParams
from kirv.db.models import Config, Scan
from kirv.db.models.session import get_session
from kirv.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier
from kirv.transforms import EncodeLabels

# Pipelines log their progress at INFO on the root logger; the tour shows results only.
logging.getLogger().setLevel(logging.WARNING)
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


def dataset(rows, name, **kwargs):
    return kirv.BiasDatasetBuilder.dataset(rows, label="approved", id_col=["applicant_id"],
                                           date_col=["application_date"], bias_params=params, name=name, **kwargs)


def scan(title, run):
    """The scan's three tables (segments, issues, aggregated issues), or None when it is not built yet."""
    try:
        frames = run()
    except NotImplementedError as missing:
        print(f"{title}: not in this build yet ({missing})")
        return None
    print(f"{title}: {len(frames[1])} issues")
    return frames


def show_bias(issues):
    for _, row in issues.iterrows():
        print(f"  {row['metric'].__name__}: {row['metric_value']:+.3f} (male minus female) "
              f"outside {tuple(row['threshold'])}")


def show_bias_sources(segments, issues):
    """The largest segment whose approvals are skewed against the unprivileged group (women)."""
    rows = segments.set_index("name")
    skewed = issues.loc[issues["name"] == "skewed_unpriv_sample", "segment"]
    if skewed.empty:
        print("  no segment is skewed against women")
        return
    largest = max(skewed, key=lambda name: rows.loc[name, "number_of_samples"])
    print(f"  largest segment where women are approved less often than men: {rows.loc[largest, 'business_rule']} "
          f"({rows.loc[largest, 'number_of_samples']} of {len(rows.loc[largest, 'mask'])} training rows)")


first, second = dataset(encoded.iloc[:2000], "credit-first-half"), dataset(encoded.iloc[2000:], "credit-second-half")
project = kirv.projects.open("credit")
halves = project.snapshots.create(name="first vs second half", dataset=first, comparison_dataset=second,
                                  model=DefaultRandomForestClassifier(), bias_params=params)
# The recorded decisions themselves, as the predictions of the business-loan applications.
business_rows = encoded[data["purpose"] == "business"].assign(decision=lambda f: f["approved"])
business = project.snapshots.create(name="business loans, recorded decisions", model=None, bias_params=params,
                                    dataset=dataset(business_rows, "credit-business", prediction="decision"))
print(f"project {project.name!r} ({project.id}): snapshots {[s.name for s in project.snapshots.get_all()]}")

gap = {"demographic_parity": (-0.1, 0.1), "equal_opportunity": (-0.1, 0.1)}
for snap in (halves, business):
    found = scan(f"bias metrics on {snap.name}",
                 lambda: snap.scan_bias_metrics(gap, ignore_lower_threshold=False, metric_filter=list(gap)))
    if found is not None:
        show_bias(found[1])


# Bias sources: the segments of the training rows that the bias-source issue trees single out, each
# examined for missing, skewed and low-volume groups, proxies of the protected attribute and
# correlation differences.
found = scan("bias sources in the first half", lambda: halves.scan_bias_sources(auto=True))
if found is not None:
    show_bias_sources(*found[:2])

found = scan("feature drift between the halves",
             lambda: halves.scan_drift_metrics({"psi": (0.0, 0.1)}, drift_measures=["psi"]))
if found is not None:
    issues = found[1]
    ranked = issues.sort_values("measure_value", ascending=False)
    print("  shifted (psi above 0.1): " + ", ".join(f"{f} {v:.2f}" for f, v in zip(ranked["feature"],
                                                                                 ranked["measure_value"])))


# Root causes: the segments where a metric or a drift crosses its threshold. The trees read category
# labels through the encoders; `gender` is kept among the features, so that the default boosted trees,
# trained on the first half, learn the recorded decisions and their bias.
categorical = ["employment_type", "purpose", "region", "housing", "gender"]
numeric = ["age", "income", "loan_amount", "credit_history_months", "debt_to_income"]
labelled, encoders = EncodeLabels.encode(data[numeric + categorical], cont_col=numeric, cat_col=categorical)
labelled = data.assign(**{c: labelled[c] for c in categorical})
coded = BiasParams(protected="gender", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                   negative_outcome_label=0)  # male 1, female 0


def coded_dataset(rows, name):
    return kirv.BiasDatasetBuilder.dataset(rows.reset_index(drop=True), label="approved", cat_col=categorical,
                                           id_col=["applicant_id"], date_col=["application_date"], bias_params=coded,
                                           remove_protected_from_features=False, name=name)


earlier, later = coded_dataset(labelled.iloc[:2000], "credit-first-half-coded"), coded_dataset(labelled.iloc[2000:],
                                                                                                "credit-second-half-coded")
boosted = DefaultXGBoostClassifier()
boosted.model_architecture.set_params(n_jobs=1)  # a few thousand rows: one thread is enough
boosted.fit(earlier.features, earlier.target)
causes = project.snapshots.create(name="second half, root causes", dataset=later, comparison_dataset=earlier,
                                  model=boosted, bias_params=coded)


def show_segments(segments, issues, value):
    # The largest segments first.
    found = issues.merge(segments, left_on="segment", right_on="name").sort_values("number_of_samples",
                                                                                   ascending=False)
    for _, row in found.head(3).iterrows():
        print(f"  {row['business_rule']}: {row[value]:+.3f} ({row['number_of_samples']} rows)")


try:
    segments, issues, _ = causes.scan_bias_metrics_rca({"demographic_parity": (-0.2, 0.2)},
                                                       metric_filter=["demographic_parity"],
                                                       minimum_segment_size=20, encoders=encoders)
    print(f"bias root causes (demographic parity, male minus female, above 0.2): {len(issues)} segments")
    show_segments(segments, issues, "metric_value")
    segments, issues, _ = causes.scan_drift_metrics_rca({"psi": (0.0, 0.1)}, drift_measures=["psi"],
                                                        minimum_segment_size=200, encoders=encoders)
    whole = segments.loc[segments["business_rule"] == "all", "name"]
    drifting = sorted(set(issues.loc[issues["segment"].isin(whole), "feature"]))
    print(f"drift root causes (psi above 0.1, segments of 200+ rows): the whole data drifts in {drifting}; "
          f"{len(issues)} segments in all")
except NotImplementedError as missing:
    print(f"root-cause scans: not in this build yet ({missing})")

recorded = session.query(Scan).filter(Scan.snapshot_id.in_([halves.id, business.id, causes.id])).all()
print(f"recorded scans: {[(s.name, s.type.name, s.status.value) for s in recorded]}")
