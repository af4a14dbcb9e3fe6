"""A short tour of kirv on its sample data: a project, snapshots with a default model, accuracy, bias,
bias-source, drift, data-issue and root-cause scans, and where all of it is recorded.

Each run records its own snapshots: a later run into the same database numbers their names
("first vs second half (run 2)").

Each step is a function of its own, called in order by `main`; a new step is one more function.
Every figure is printed with what it measures and how to read it.
"""
import logging
import re
from statistics import NormalDist

import numpy as np
import pandas as pd
from scipy.stats import chi2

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
SNAPSHOTS = ("first vs second half", "business loans, recorded decisions", "second half, root causes")
PSI_READING = "population stability index: below 0.1 little shift, 0.1 to 0.25 moderate, above 0.25 large"


def heading(text):
    print(f"\n{text}")


def count(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def listing(number, shown, what="the largest"):
    """How a list of `number` findings of which `shown` are printed is introduced: all of them, or the first few."""
    return ":" if number <= shown else f"; {what} {shown}:"


# A rule's cut points are the exact midpoints between values (`254.68950000000012`) and its clauses are
# spaced as the condition language writes them; printed, the numbers are cut to 6 significant digits and
# the blanks to one. The stored rule (`raw_business_rule`) stays exact: it selects the segment's rows.
RULE_PARTS = re.compile(r'(`[^`]*`|"(?:[^"\\]|\\.)*")|(?<![\w.])(-?\d+\.\d+(?:[eE][-+]?\d+)?)(?![\w.])|(\s{2,})')


def readable(rule):
    def part(match):
        name_or_text, number, _ = match.groups()
        if name_or_text is not None:
            return name_or_text  # names and category labels as written
        if number is not None:
            return f"{float(number):.6g}"
        return " "
    return RULE_PARTS.sub(part, rule)


def chance_of_gap(feature, target, groups, mask, categorical):
    """How likely chance alone makes the association of `feature` with `target` differ between the men
    and the women of a segment (the rows of `mask` that hold a value of both): the p-value of Fisher's z
    of the two correlations for a numeric feature; for a categorical one, of the likelihood-ratio test
    that every category's odds of approval are the same for men and women (the 2 x k x 2 table against
    the fit without a three-way interaction). NaN when the groups are too small to tell."""
    held = mask & pd.notna(feature) & pd.notna(target)
    men, women = held & (groups == "male"), held & (groups == "female")
    if not categorical:
        x = feature.astype(float)
        n = [int(rows.sum()) for rows in (men, women)]
        if min(n) < 4:
            return np.nan
        with np.errstate(all="ignore"):
            r = [np.corrcoef(x[rows], target[rows])[0, 1] for rows in (men, women)]
            z = (np.arctanh(r[0]) - np.arctanh(r[1])) / np.sqrt(1 / (n[0] - 3) + 1 / (n[1] - 3))
        return 2 * NormalDist().cdf(-abs(z)) if np.isfinite(z) else np.nan
    rows = men | women
    codes = np.unique(feature[rows], return_inverse=True)[1]
    observed = np.zeros((codes.max() + 1 if len(codes) else 0, 2, 2))
    np.add.at(observed, (codes, target[rows].astype(int), women[rows].astype(int)), 1)
    categories_of_both = int(np.sum(observed.sum(axis=1).min(axis=1) > 0))
    if categories_of_both < 2:
        return np.nan
    expected = np.ones_like(observed)
    with np.errstate(all="ignore"):
        for _ in range(200):  # iterative proportional fitting of the three two-way margins
            for axis in (2, 1, 0):
                expected *= np.nan_to_num(observed.sum(axis, keepdims=True) / expected.sum(axis, keepdims=True))
        g2 = 2 * np.sum(np.where(observed > 0, observed * np.log(observed / expected), 0.0))
    return float(chi2.sf(g2, categories_of_both - 1))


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


def this_run(project):
    """The names of this run's snapshots: as written on the first run in a database, numbered after it
    ("first vs second half (run 2)"), so that each run's snapshots stand apart in the project."""
    taken = {s.name for s in project.snapshots.get_all()}
    run = 1
    while any(name_in_run(name, run) in taken for name in SNAPSHOTS):
        run += 1
    return lambda name: name_in_run(name, run)


def name_in_run(name, run):
    return name if run == 1 else f"{name} (run {run})"


def create_snapshots(data, project, named):
    """The first half against the second with a random forest, and the business loans' recorded decisions."""
    # The categorical features as they are: the scans name them (`purpose`) and the rules their
    # categories (`purpose` == "business"); the default models encode them by themselves. `gender` is
    # the protected attribute, which the builder keeps out of the features.
    first = dataset(data.iloc[:2000], "credit-first-half", cat_col=CATEGORICAL)
    second = dataset(data.iloc[2000:], "credit-second-half", cat_col=CATEGORICAL)
    halves = project.snapshots.create(name=named("first vs second half"), dataset=first, comparison_dataset=second,
                                      model=DefaultRandomForestClassifier(), bias_params=PARAMS)
    # The recorded decisions themselves, as the predictions of the business-loan applications.
    business_rows = data[data["purpose"] == "business"].assign(decision=lambda f: f["approved"])
    business = project.snapshots.create(name=named("business loans, recorded decisions"), model=None, bias_params=PARAMS,
                                        dataset=dataset(business_rows, "credit-business", prediction="decision",
                                                        cat_col=CATEGORICAL))
    return halves, business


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
    """What the bias-source scan singles out, each finding against its margin of chance: the segments of
    the training rows where women are approved less often, the features that stand in for `gender`, and
    the features whose association with approval differs between men and women."""
    # Segments of at least a tenth of the 1,600 training rows: in smaller ones a gap of 0.2 between
    # two groups of a few dozen rows is as likely chance as not, and the trees find hundreds of them.
    smallest = 160
    segments, issues, aggregates = halves.scan_bias_sources(auto=True, minimum_segment_size=smallest)
    rows = segments.set_index("name")
    tested = aggregates.groupby("name")["total_issues_tested"].sum()  # one row per measure
    target, gender = halves.dataset.target_training.to_numpy(), halves.dataset.protected_training.to_numpy()
    features = halves.dataset.features_training
    skewed = list(issues.loc[issues["name"] == "skewed_unpriv_sample", "segment"])
    heading(f"Bias sources in the first half's training rows: {len(segments)} segments of at least {smallest} rows "
            f"found by the issue trees; {len(skewed)} approve women less often than men")
    ranked = []
    for name in skewed:
        mask = np.asarray(rows.loc[name, "mask"], dtype=bool)
        groups = [target[mask & (gender == g)] for g in ("male", "female")]
        gap, margin = gap_with_margin([g.mean() for g in groups], [len(g) for g in groups], len(skewed))
        ranked.append((gap / margin, gap, margin, name, int(mask.sum())))
    ranked.sort(key=lambda r: r[0], reverse=True)
    beyond = [r for r in ranked if r[0] > 1]
    for _, gap, margin, name, size in beyond:
        print(f"  {readable(rows.loc[name, 'business_rule'])} ({size} rows): male minus female {gap:+.3f} "
              f"±{margin:.3f}, beyond chance")
    if len(ranked) > len(beyond):
        sizes = [r[4] for r in ranked[len(beyond):]]
        print(f"  the other {len(sizes)}, of {min(sizes)} to {max(sizes)} rows, are within chance (95% for all "
              f"{len(ranked)} together)")

    proxies = issues[issues["name"] == "proxy_issue"]
    if proxies.empty:
        print(f"  proxies of gender (association above 0.5): none in {tested['proxy_issue']} feature-segment pairs")
    else:
        strongest = proxies.reindex(proxies["measure_value"].abs().sort_values(ascending=False).index).head(3)
        print(f"  proxies of gender (association above 0.5): {len(proxies)}" + listing(len(proxies), 3, "the strongest"))
        for feature, value, segment in zip(strongest["feature"], strongest["measure_value"], strongest["segment"]):
            print(f"    {feature} {value:+.2f} in {readable(rows.loc[segment, 'business_rule'])} "
                  f"({rows.loc[segment, 'number_of_samples']} rows)")

    # A gap between the associations of men and of women is told from chance at 95% for every pair tested
    # together: by Fisher's z for a numeric feature's correlations, by the likelihood-ratio test of equal
    # odds within every category for a categorical feature's Cramér's V.
    gaps = issues[issues["name"] == "correlation_issue"]
    pairs = int(tested["correlation_issue"])
    real, untold = [], 0
    for feature, segment, gap in zip(gaps["feature"], gaps["segment"], gaps["measure_value"]):
        mask = np.asarray(rows.loc[segment, "mask"], dtype=bool)
        p = chance_of_gap(features[feature].to_numpy(), target, gender, mask, feature in CATEGORICAL)
        untold += bool(np.isnan(p))
        if p < 0.05 / pairs:
            real.append((p, feature, segment, gap))
    real.sort()
    print(f"  association with approval, men against women: {len(gaps)} of {pairs} feature-segment pairs differ "
          f"by 0.2 or more; {len(real) or 'none'} beyond chance (95% for all {pairs} together)"
          + (f", {untold} too small to tell" if untold else "")
          + (listing(len(real), 3, "the strongest") if real else ""))
    for _, feature, segment, gap in real[:3]:
        print(f"    {feature} in {readable(rows.loc[segment, 'business_rule'])} "
              f"({rows.loc[segment, 'number_of_samples']} rows): men and women {gap:.2f} apart")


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


def show_root_causes(project, named, data):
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
    causes = project.snapshots.create(name=named("second half, root causes"), dataset=later,
                                      comparison_dataset=earlier, model=boosted, bias_params=coded)

    # The search reads the validation rows. Segments of at least a fifth of them, as for the drift search
    # below: with `gender` shuffled, so that no segment is biased, a search down to segments of 20 rows
    # finds gaps above 0.2 in every run. Each gap stands beside its margin of chance, at 95% for all the
    # segments the search scored together.
    validation, gender = later.features_validation, later.protected_validation.to_numpy()
    smallest = len(validation) // 5
    segments, issues, aggregates = causes.scan_bias_metrics_rca({"demographic_parity": (-0.2, 0.2)},
                                                                metric_filter=["demographic_parity"],
                                                                minimum_segment_size=smallest, encoders=encoders)
    found = issues.merge(segments, left_on="segment", right_on="name").sort_values("number_of_samples",
                                                                                   ascending=False)
    scored = int(aggregates["total_issues_tested"].sum())
    approved = np.asarray(boosted.predict(validation))
    heading(f"Bias root causes, boosted trees that see `gender`, in segments of at least {smallest} rows (a fifth "
            f"of the {len(validation)} validation rows): {count(len(found), 'segment')} where demographic parity "
            f"(male minus female) exceeds 0.2" + listing(len(found), 3))
    for _, row in found.head(3).iterrows():
        mask = np.asarray(row["mask"], dtype=bool)
        groups = [approved[mask & (gender == g)] for g in (1, 0)]  # male, female
        gap, margin = gap_with_margin([g.mean() for g in groups], [len(g) for g in groups], scored)
        verdict = "beyond chance" if abs(gap) > margin else "within chance"
        print(f"  {readable(row['business_rule'])} ({row['number_of_samples']} rows): {row['metric_value']:+.3f} "
              f"±{margin:.3f}, {verdict}")
    print(f"  (the margin of chance at 95% for all {scored} segments the search scored together)")

    # Segments of a fifth of the rows: on halves that did not drift, smaller ones cross 0.1 by chance
    # (see "Limits" in the README).
    smallest = 400
    segments, issues, _ = causes.scan_drift_metrics_rca({"psi": (0.0, 0.1)}, drift_measures=["psi"],
                                                        minimum_segment_size=smallest, encoders=encoders)
    found = issues.merge(segments, left_on="segment", right_on="name")
    heading(f"Drift root causes, psi above 0.1 in segments of at least {smallest} rows: "
            f"{count(len(found), 'issue')} in {count(found['segment'].nunique(), 'segment')}")
    lines = {}
    for segment, rows in found.sort_values("measure_value", ascending=False).groupby("segment", sort=False):
        first = rows.iloc[0]
        shifted = ", ".join(f"{f} {v:.2f}" for f, v in zip(rows["feature"], rows["measure_value"]))
        lines[segment] = (first["business_rule"] == "all", len(rows), rows["measure_value"].max(),
                          f"{readable(first['business_rule'])} ({first['number_of_samples']:,} rows): {shifted}")
    for is_all, _, _, line in lines.values():
        if is_all:
            print(f"  {line}")
    parts = sorted((v for v in lines.values() if not v[0]), key=lambda v: v[2], reverse=True)
    if parts:
        print(f"  {count(len(parts), 'smaller segment')}, {count(sum(v[1] for v in parts), 'issue')}"
              + listing(len(parts), 3, "the strongest"))
        for *_, line in parts[:3]:
            print(f"    {line}")
        print("  A segment cut on a feature that shifted (income) holds other applicants in each half, so\n"
              "  features tied to it (age, debt to income) differ inside it though not over all the rows.")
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
    project = kirv.projects.open("credit")  # found among the local projects, or created
    named = this_run(project)
    halves, business = create_snapshots(data, project, named)
    heading(f"Project {project.name!r} ({project.id}): snapshots {[s.name for s in (halves, business)]}, "
            f"one more below")
    show_accuracy(halves)
    show_bias(halves, business)
    show_bias_sources(halves)
    show_drift(halves)
    show_data_issues(halves)
    causes = show_root_causes(project, named, data)
    show_recorded(session, [halves, business, causes])


if __name__ == "__main__":
    main()
