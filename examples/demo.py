"""A short tour of kirv on its sample data: a project, snapshots with a default model, accuracy, bias,
bias-source, drift, data-issue and root-cause scans, and where all of it is recorded.

Each step is a function of its own, called in order by `main`; a new step is one more function.
Every figure is printed with what it measures and how to read it.
"""
import logging
from statistics import NormalDist

import numpy as np
import pandas as pd

import kirv
from kirv.biasparams import BiasParams
from kirv.db.models import Config, Scan
from kirv.db.models.session import get_session
from kirv.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier
from kirv.transforms import EncodeLabels

# Pipelines log their progress at INFO and their advice (a fitted model evaluated again, the protected
# column taken out of the features) at WARNING on the root logger; the tour shows results only.
logging.getLogger().setLevel(logging.ERROR)

CATEGORICAL = ["employment_type", "purpose", "region", "housing"]
NUMERIC = ["age", "income", "loan_amount", "credit_history_months", "debt_to_income"]
PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female",
                    positive_outcome_label=1, negative_outcome_label=0)
# The bias scan reports |male - female|, the size of a gap whichever group is ahead: 0.1 at most.
GAPS = {"demographic_parity": (0.0, 0.1), "equal_opportunity": (0.0, 0.1)}
PSI_READING = "population stability index: below 0.1 little shift, 0.1 to 0.25 moderate, above 0.25 large"


def heading(text):
    print(f"\n{text}")


def count(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def gap_with_margin(rates, counts, comparisons=1):
    """The difference of two rates and the half-width of its interval (normal approximation), at a
    95% level for all `comparisons` made together (Bonferroni): each one at 1 - 0.05 / comparisons."""
    (r1, r2), (n1, n2) = rates, counts
    z = NormalDist().inv_cdf(1 - 0.05 / (2 * comparisons))
    return r1 - r2, z * np.sqrt(r1 * (1 - r1) / max(n1, 1) + r2 * (1 - r2) / max(n2, 1))


def show_database():
    session = get_session()
    url = session.get_bind().url.render_as_string(hide_password=True)
    print(f"kirv {kirv.__version__}")
    print(f"local database: {url} (identity {Config.get(session, 'uuid')}); set KIRV_DSN to use another")
    return session


def load_data():
    data = kirv.load_sample("credit_decisions")
    heading(f"Sample data: {len(data):,} loan applications, {data.shape[1]} columns; target `approved`, "
            f"protected attribute `gender`")
    print("  recorded approval rate, male minus female, ± the margin of chance (95% for both segments together):")
    business = data["purpose"] == "business"
    segments = (("business loans", data[business]), ("other loans", data[~business]))
    for name, rows in segments:
        groups = [rows.loc[rows["gender"] == g, "approved"] for g in ("male", "female")]
        gap, margin = gap_with_margin([g.mean() for g in groups], [len(g) for g in groups], len(segments))
        verdict = "beyond chance" if abs(gap) > margin else "within chance"
        print(f"  {name + f' ({len(rows):,} rows):':27} {gap:+.3f} ±{margin:.3f}  {verdict}")
    print("  The data was drawn so that women asking for a business loan are approved about 30 points less often\n"
          "  than men with the same features, and gender plays no part elsewhere: the small gap there is chance.")
    return data


def dataset(rows, name, **kwargs):
    return kirv.BiasDatasetBuilder.dataset(rows, label="approved", id_col=["applicant_id"],
                                           date_col=["application_date"], bias_params=PARAMS, name=name, **kwargs)


def create_snapshots(data):
    """The first half against the second with a random forest, and the business loans' recorded decisions."""
    # The categorical features one-hot encoded here, so that the bias-source trees name a category in
    # their rules (`purpose_business`); the default models would encode them by themselves. `gender` is
    # the protected attribute, which the builder keeps out of the features.
    encoded = pd.get_dummies(data, columns=CATEGORICAL, dtype=float)
    first, second = dataset(encoded.iloc[:2000], "credit-first-half"), dataset(encoded.iloc[2000:], "credit-second-half")
    project = kirv.projects.open("credit")  # found among the local projects, or created
    halves = project.snapshots.create(name="first vs second half", dataset=first, comparison_dataset=second,
                                      model=DefaultRandomForestClassifier(), bias_params=PARAMS)
    # The recorded decisions themselves, as the predictions of the business-loan applications.
    business_rows = encoded[data["purpose"] == "business"].assign(decision=lambda f: f["approved"])
    business = project.snapshots.create(name="business loans, recorded decisions", model=None, bias_params=PARAMS,
                                        dataset=dataset(business_rows, "credit-business", prediction="decision"))
    heading(f"Project {project.name!r} ({project.id}): snapshots {[s.name for s in project.snapshots.get_all()]}")
    return project, halves, business


def show_accuracy(halves):
    _, issues, _ = halves.scan_accuracy_metrics({"accuracy": (0.8, 1.0)}, ignore_lower_threshold=False)
    heading(f"Accuracy of the random forest on the first half's validation rows: {len(issues)} metrics below "
            f"their thresholds")
    for _, row in issues.iterrows():
        print(f"  {row['metric'].__name__}: {row['metric_value']:.3f} (threshold {row['threshold'][0]})")


def show_bias(halves, business):
    heading("Bias metrics, the gap |male - female| whichever group is ahead (0 is parity), above 0.1:")
    for snap in (halves, business):
        _, issues, _ = snap.scan_bias_metrics(GAPS, metric_filter=list(GAPS))
        print(f"  {snap.name}: {count(len(issues), 'issue')}")
        for _, row in issues.iterrows():
            print(f"    {row['metric'].__name__}: {row['metric_value']:.3f}")
    print("  The random forest never sees `gender` and no feature stands in for it, so its predictions carry\n"
          "  no gap; the recorded decisions of the business loans do.")


def show_bias_sources(halves):
    """What the bias-source scan singles out, strongest evidence first: the segments of the training
    rows where women are approved less often, by their gap against its margin of chance, then the
    strongest proxies of `gender` and how many correlation gaps the small segments show."""
    segments, issues, aggregates = halves.scan_bias_sources(auto=True)
    rows = segments.set_index("name")
    target, gender = halves.dataset.target_training.to_numpy(), halves.dataset.protected_training.to_numpy()
    skewed = list(issues.loc[issues["name"] == "skewed_unpriv_sample", "segment"])
    heading(f"Bias sources in the first half's training rows: {len(segments)} segments found by the issue trees; "
            f"{len(skewed)} approve women less often than men")
    ranked = []
    for name in skewed:
        mask = np.asarray(rows.loc[name, "mask"], dtype=bool)
        groups = [target[mask & (gender == g)] for g in ("male", "female")]
        gap, margin = gap_with_margin([g.mean() for g in groups], [len(g) for g in groups], len(skewed))
        ranked.append((gap / margin, gap, margin, name, int(mask.sum())))
    ranked.sort(key=lambda r: r[0], reverse=True)
    beyond = [r for r in ranked if r[0] > 1]
    for _, gap, margin, name, size in beyond:
        print(f"  {rows.loc[name, 'business_rule']} ({size} rows): male minus female {gap:+.3f} ±{margin:.3f}, "
              f"beyond chance")
    if len(ranked) > len(beyond):
        sizes = [r[4] for r in ranked[len(beyond):]]
        print(f"  the other {len(sizes)}, of {min(sizes)} to {max(sizes)} rows, are within chance (95% for all "
              f"{len(ranked)} together)")
    proxies = issues[issues["name"] == "proxy_issue"]
    strongest = proxies.reindex(proxies["measure_value"].abs().sort_values(ascending=False).index).head(3)
    print(f"  proxies of gender (association above 0.5): {len(proxies)}, strongest "
          + ", ".join(f"{f} {v:+.2f} ({rows.loc[s, 'number_of_samples']} rows)"
                      for f, v, s in zip(strongest["feature"], strongest["measure_value"], strongest["segment"])))
    tested = aggregates.set_index("name").loc["correlation_issue", "total_issues_tested"]
    gaps = int((issues["name"] == "correlation_issue").sum())
    print(f"  correlation gaps of 0.2 or more between men and women: {gaps} of {tested} feature-segment pairs, "
          f"mostly noise in segments this small")


def show_drift(halves):
    _, issues, _ = halves.scan_drift_metrics({"psi": (0.0, 0.1)}, drift_measures=["psi"])
    heading(f"Feature drift between the halves ({PSI_READING}): {len(issues)} features above 0.1")
    ranked = issues.sort_values("measure_value", ascending=False)
    print("  " + ", ".join(f"{f} {v:.2f}" for f, v in zip(ranked["feature"], ranked["measure_value"])))


def show_data_issues(halves):
    _, issues, _ = halves.scan_data_issues()
    heading(f"Data issues of the second half against the first: {len(issues)}")
    for _, row in issues.iterrows():
        low, high = row["threshold"]
        print(f"  {row['name']}: `{row['feature']}` holds {row['value']:g}, outside the first half's "
              f"[{low:g}, {high:g}]")


def show_root_causes(project, data):
    """The segments where a metric or a drift crosses its threshold, on label-encoded categories."""
    # The trees read category labels through the encoders. Here `gender` is kept among the features, so
    # that the boosted trees, trained on the first half, learn the recorded decisions and their bias.
    labelled, encoders = EncodeLabels.encode(data[NUMERIC + CATEGORICAL + ["gender"]], cont_col=NUMERIC,
                                             cat_col=CATEGORICAL + ["gender"])
    labelled = data.assign(**{c: labelled[c] for c in CATEGORICAL + ["gender"]})
    coded = BiasParams(protected="gender", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                       negative_outcome_label=0)  # male 1, female 0

    def coded_dataset(rows, name):
        return kirv.BiasDatasetBuilder.dataset(rows.reset_index(drop=True), label="approved",
                                               cat_col=CATEGORICAL + ["gender"], id_col=["applicant_id"],
                                               date_col=["application_date"], bias_params=coded,
                                               remove_protected_from_features=False, name=name)

    earlier = coded_dataset(labelled.iloc[:2000], "credit-first-half-coded")
    later = coded_dataset(labelled.iloc[2000:], "credit-second-half-coded")
    boosted = DefaultXGBoostClassifier()
    boosted.model_architecture.set_params(n_jobs=1)  # a few thousand rows: one thread is enough
    boosted.fit(earlier.features, earlier.target)
    causes = project.snapshots.create(name="second half, root causes", dataset=later, comparison_dataset=earlier,
                                      model=boosted, bias_params=coded)

    segments, issues, _ = causes.scan_bias_metrics_rca({"demographic_parity": (-0.2, 0.2)},
                                                       metric_filter=["demographic_parity"],
                                                       minimum_segment_size=20, encoders=encoders)
    heading(f"Bias root causes, boosted trees that see `gender`: {len(issues)} segments where demographic "
            f"parity (male minus female) exceeds 0.2; the largest:")
    found = issues.merge(segments, left_on="segment", right_on="name").sort_values("number_of_samples",
                                                                                   ascending=False)
    for _, row in found.head(3).iterrows():
        print(f"  {row['business_rule']}: {row['metric_value']:+.3f} ({row['number_of_samples']} rows)")

    segments, issues, _ = causes.scan_drift_metrics_rca({"psi": (0.0, 0.1)}, drift_measures=["psi"],
                                                        minimum_segment_size=200, encoders=encoders)
    whole = segments.loc[segments["business_rule"] == "all", "name"]
    drifting = sorted(set(issues.loc[issues["segment"].isin(whole), "feature"]))
    heading(f"Drift root causes (psi above 0.1, segments of 200+ rows): {len(issues)} segments; the whole data "
            f"drifts in {drifting}")
    return causes


def show_recorded(session, snapshots):
    names = {s.id: s.name for s in snapshots}
    recorded = session.query(Scan).filter(Scan.snapshot_id.in_(list(names))).all()
    heading(f"Recorded scans: {len(recorded)}")
    for scan in recorded:
        print(f"  {names[scan.snapshot_id]!r}, {scan.name}: {scan.type.name.lower()}, {scan.status.value}")


def main():
    session = show_database()
    data = load_data()
    project, halves, business = create_snapshots(data)
    show_accuracy(halves)
    show_bias(halves, business)
    show_bias_sources(halves)
    show_drift(halves)
    show_data_issues(halves)
    causes = show_root_causes(project, data)
    show_recorded(session, [halves, business, causes])


if __name__ == "__main__":
    main()
