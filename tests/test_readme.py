"""The README's Python programs run as written: every ```python block is a complete program, run here
on a database of its own (fragments and commands are indented blocks, not run)."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def programs():
    text = README.read_text(encoding="utf-8")
    return [pytest.param(match.group(1), id=f"line {text.count(chr(10), 0, match.start()) + 1}")
            for match in FENCE.finditer(text)]


def test_the_readme_has_a_complete_quick_start():
    quick_start = [param.values[0] for param in programs() if "snapshots.create" in param.values[0]]
    assert quick_start, "no runnable program of the README creates a snapshot"
    assert re.search(r"\.scan_\w+_rca\(", quick_start[0]) and re.search(r"\.scan_\w+_metrics\(", quick_start[0])


@pytest.mark.parametrize("code", programs())
def test_a_readme_program_runs(code, tmp_path):
    program = tmp_path / "program.py"
    program.write_text(code, encoding="utf-8")
    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(tmp_path / "readme.db"), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=600, env=env,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    if "snapshots.create" in code:
        # The quick start keeps the INFO lines that `import kirv` lets through out of its output.
        assert done.stdout.strip() and not any(line.startswith("INFO:") for line in done.stdout.splitlines())
        # The rules it prints are rounded: no cut point shows float noise such as 28.676000000000002.
        rules = [line for line in done.stdout.splitlines() if "`" in line]
        assert rules or "rounded(" not in code
        assert not any(re.search(r"\d\.\d{7,}", line) for line in rules)
        # Each segment it reports crossing the threshold holds at least the minimum size it asks for.
        minimum = re.search(r"minimum_segment_size=(\d+)", code)
        reported = [int(rows) for rows in re.findall(r"\((\d+) rows\)", done.stdout)]
        assert not minimum or not reported or min(reported) >= int(minimum.group(1)), reported


def test_the_quick_start_says_which_segments_its_minimum_size_bounds():
    text = " ".join(README.read_text(encoding="utf-8").split())
    said = re.search(r"`minimum_segment_size=400` (.*?) \(see \"Limits\"\)\. (.*?)\.", text)
    assert said, "the quick start says nothing of its minimum segment size"
    # The reported segments (those the issues name), not every segment listed, hold 400 rows or more.
    assert "bounds the segments the search reports as crossing the threshold" in said.group(1)
    assert "`segments` lists every segment the trees made, smaller ones too" in said.group(2)


# ---------------------------------------------------------------------------------------------
# The recipe for a segment's own rows
# ---------------------------------------------------------------------------------------------

def rows_recipe():
    """The README's recipe that draws a builder's split again, the body of its `own_rows`: the lines
    that set up the rows, then the two expressions that select a segment's rows, by its mask and by
    its rule."""
    lines = README.read_text(encoding="utf-8").splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("def own_rows("))
    body = []
    for line in lines[at + 1:]:
        if line and not line.startswith("    "):
            break
        body.append(line[4:])
    code = [line for line in body if line.strip()]
    # After the docstring, up to the return.
    docstring_end = next(i for i, line in enumerate(code) if i > 0 and line.rstrip().endswith('"""'))
    code = code[docstring_end + 1:next(i for i, line in enumerate(code) if line.startswith("return "))]
    assert code[-2].startswith("by_mask = ") and code[-1].startswith("by_rule = "), code
    # With the imports of its program.
    start = max(i for i in range(at) if lines[i] == "```python")
    imports = [line for line in lines[start + 1:at] if line.startswith(("import ", "from "))]
    return imports + code[:-2], code[-2].split(" = ", 1)[1], code[-1].split(" = ", 1)[1]


@pytest.fixture(scope="module")
def segment_searches():
    """A frame with a column labelled by an integer, a nullable integer column missing in a third of
    its rows and a column of numbers written as text ("1", "2", "3"), which the builder reads as
    numbers, where both the accuracy and the drift searches split off the rows without a value and
    cut the coded column."""
    import warnings

    import numpy as np
    import pandas as pd

    import kirv
    from kirv.model import Model

    rng = np.random.default_rng(3)
    n = 1500
    frame = pd.DataFrame({7: rng.normal(size=n).round(2), "m": pd.array(rng.integers(0, 6, n), dtype="Int64"),
                          "city": rng.choice(["a", "b"], n), "code": rng.choice(["1", "2", "3"], n)})
    frame.loc[rng.random(n) < 0.3, "m"] = pd.NA
    frame["y"] = ((frame[7] > 0.3) ^ frame["m"].isna().to_numpy() ^ (frame["code"] == "3")).astype(int)
    later = frame.assign(**{"city": np.where(frame["m"].isna(), "b", frame["city"])})

    class Cut:
        def predict(self, x):
            return (np.asarray(x[7], dtype=float) > 0.3).astype(int)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base = kirv.SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["city"])
        comparison = kirv.SimpleDatasetBuilder.dataset(later, label="y", cat_col=["city"])
    snapshot = kirv.projects.open("readme recipes").snapshots.create(
        name="recipes", dataset=base, comparison_dataset=comparison, model=Model(model_fitted=Cut()))
    metric, _, _ = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.99, 1.0)}, metric_filter=["accuracy"],
                                                      minimum_segment_size=20, find_most_granular=True)
    drift, _, _ = snapshot.scan_drift_metrics_rca({"psi": (0.0, 0.05)}, drift_measures=["psi"],
                                                  minimum_segment_size=20)
    return frame, base, {"metric": (metric, base.features_validation), "drift": (drift, base.features)}


@pytest.mark.parametrize("search", ["metric", "drift"])
def test_the_recipes_for_a_segments_rows_select_exactly_its_rows(segment_searches, search):
    import numpy as np

    from kirv.datasets import DatasetSegment
    from kirv.datasets.pandas.base_pandas_dataset import query_eval
    from kirv.utils import read_as_dataset

    frame, base, searches = segment_searches
    segments, grown_rows = searches[search]
    setup, by_mask, by_rule = rows_recipe()
    grown_on = DatasetSegment.VALIDATION if search == "metric" else DatasetSegment.ALL
    missing_rows = coded = 0
    # Every segment, the segment of every row first, by its simplified and by its raw rule.
    assert segments.iloc[0].business_rule == "all" and segments.iloc[0].raw_business_rule == ""
    for segment in segments.itertuples():
        for rule in (segment.business_rule, segment.raw_business_rule):
            scope = {"np": np, "frame": frame, "mask": segment.mask, "rule": rule, "dataset": base,
                     "metric_search": search == "metric"}
            exec("\n".join(setup), scope)
            mine, ruled = eval(by_mask, scope), eval(by_rule, scope)
            assert list(ruled.index) == list(mine.index) and len(mine) == segment.number_of_samples, rule
            assert base.filter_count(rule, grown_on) == len(mine), rule
            rows = scope["rows"]
            if "`code`" in rule:
                # Your texts compare with no number: the reader says so rather than select every row or none.
                coded += 1
                with pytest.raises(TypeError, match="holds texts"):
                    query_eval(rows, rule)
        rule = segment.raw_business_rule
        # Your rows of the segment are the dataset's rows of it, value for value.
        own = grown_rows[segment.mask]
        for column in (7, "m"):
            assert np.array_equal(mine[column].to_numpy(dtype=float, na_value=np.nan),
                                  own[column].to_numpy(dtype=float), equal_nan=True), rule
        assert (mine["code"].astype(int).to_numpy() == own["code"].to_numpy()).all(), rule
        # Where pandas' reading differs: it cannot name the column 7, and its `not` leaves out the rows
        # of the nullable column without a value.
        if "`7`" in rule:
            with pytest.raises(Exception, match="BACKTICK_QUOTED_STRING_7"):
                read_as_dataset(rows, base).query(rule)
        negated = [clause for clause in rule.split(" and ") if clause.startswith("not `m` <= ")]
        for clause in negated:
            held = query_eval(rows, clause)
            assert rows[["m"]].query(clause).index.equals(rows.index[held & rows["m"].notna().to_numpy()])
        if negated and mine["m"].isna().any():
            missing_rows += int(mine["m"].isna().sum())
    assert coded > 0, "no rule cuts the column of numbers written as text"
    assert missing_rows > 0, "no segment holds rows without a value"


def test_the_total_of_a_segments_rows_is_what_the_readme_says_of_each_scan(segment_searches):
    import kirv
    from kirv.model import DefaultRandomForestClassifier

    text = " ".join(README.read_text(encoding="utf-8").split())
    said = re.search(r"`total_number_of_samples`: (.*?) - `issues`", text)
    assert said, "the README's result columns say nothing of total_number_of_samples"
    assert "in the root-cause scans the rows the segment was taken from" in said.group(1)
    assert '0 in the "all" segment of the threshold scans' in said.group(1)
    frame, base, searches = segment_searches
    # Root-cause scans: the rows the tree was grown on, counted by pandas.
    for segments, grown_rows in searches.values():
        assert set(segments["total_number_of_samples"]) == {len(grown_rows)}
    # Threshold scans: the "all" segment counts no total.
    snapshot = kirv.projects.open("readme totals").snapshots.create(name="totals", dataset=base,
                                                                    model=DefaultRandomForestClassifier())
    for scan in (lambda: snapshot.scan_accuracy_metrics({"accuracy": (0.5, 1.0)}), snapshot.scan_data_issues):
        segments, _, _ = scan()
        assert segments[["name", "total_number_of_samples"]].values.tolist() == [["all", 0]]


# ---------------------------------------------------------------------------------------------
# The recipe for the row a data issue names by its position
# ---------------------------------------------------------------------------------------------

def record_recipe():
    """The README's expression for the row of your frame that a data issue's `record` numbers, and
    the name of the positions it reads (set up by the recipe for a segment's own rows)."""
    text = " ".join(README.read_text(encoding="utf-8").split())
    found = re.search(r"`([^`]*\brecord\b[^`]*)` is that row of your frame, with `(\w+)` the drift searches' "
                      r"positions", text)
    assert found, "the README gives no expression for the row a data issue's record numbers"
    return found.group(1), found.group(2)


def test_the_recipe_for_the_row_of_a_data_issue_finds_it_in_the_frame():
    import warnings

    import numpy as np
    import pandas as pd

    import kirv

    rng = np.random.default_rng(4)
    n = 80
    frame = pd.DataFrame({"a": rng.normal(size=n).round(3), "b": rng.normal(size=n).round(3),
                          "y": rng.integers(0, 2, n)})
    frame.iloc[[10, 20, 30]] = frame.iloc[[5, 6, 5]].to_numpy()  # three copies of two rows
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = kirv.SimpleDatasetBuilder.dataset(frame, label="y")
    snapshot = kirv.projects.open("readme records").snapshots.create(name="records", dataset=dataset, model=None)
    _, issues, _ = snapshot.scan_data_issues()
    records = issues.loc[issues["name"] == "duplicate_record", "record"]
    expression, positions = record_recipe()
    setup, _, _ = rows_recipe()
    scope = {"np": np, "frame": frame, "metric_search": False}
    exec("\n".join(setup), scope)
    assert positions in scope, f"the recipe for a segment's rows sets no {positions!r}"
    found = [eval(expression, dict(scope, record=record)) for record in records]
    # Every row the issues name is a duplicated row of the frame, and every duplicated row is named.
    assert sorted(row.name for row in found) == list(frame.index[frame.duplicated(keep=False)])


def test_the_contents_list_every_section_in_order_with_working_links():
    text = README.read_text(encoding="utf-8")
    # Headings outside code blocks (a program's comments start with "#" too).
    prose = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)
    headings = re.findall(r"^(##|###) (.+)$", prose, flags=re.M)
    headings = [(len(marks), title) for marks, title in headings if title != "Contents"]
    contents = re.search(r"^## Contents\n\n((?:\s*- \[.*\]\(#.*\)\n)+)", text, flags=re.M)
    assert contents, "the README has no contents list"
    listed = [(len(indent) // 2 + 2, title, anchor) for indent, title, anchor in
              re.findall(r"^( *)- \[(.+)\]\(#(.+)\)$", contents.group(1), flags=re.M)]
    assert [(level, title) for level, title, _ in listed] == headings
    for _, title, anchor in listed:
        # The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as "-".
        assert anchor == re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-"), title
