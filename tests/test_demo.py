"""The demonstration the README's first command runs: it finishes on a fresh database of its own, finds
what the sample data was made to hold, prints counts that match the lines it lists, and a second run
into the same database keeps its snapshots apart from the first run's."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The standard output of two runs of the demonstration into one new database."""
    folder = tmp_path_factory.mktemp("demo")
    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(folder / "demo.db"), OPENBLAS_NUM_THREADS="1")
    outputs = []
    for _ in range(2):
        done = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=900, env=env,
                              cwd=folder)
        assert done.returncode == 0, done.stderr[-3000:]
        outputs.append(done.stdout)
    return outputs


def section(lines, start):
    """The lines after the heading that starts with `start`, up to the next blank line."""
    first = next(i for i, line in enumerate(lines) if line.startswith(start))
    rest = lines[first + 1:]
    return lines[first], rest[:rest.index("")] if "" in rest else rest


def test_demonstration_runs_and_finds_the_planted_effects(runs):
    out = runs[0]
    lines = out.splitlines()
    business = next(line for line in lines if line.strip().startswith("business loans ("))
    other = next(line for line in lines if line.strip().startswith("other loans ("))
    assert business.endswith("beyond chance") and other.endswith("within chance")
    assert "first vs second half: 0 issues" in out  # the model never sees gender
    assert "business loans, recorded decisions: 1 issue" in out
    # The bias sources lead with the planted segment: every segment whose gap is beyond chance is one of
    # business loans; no feature stands in for gender, and no correlation gap is told from chance.
    heading, body = section(lines, "Bias sources in the first half")
    flagged = int(re.search(r"; (\d+) approve women less often", heading).group(1))
    beyond = [line for line in body if line.endswith("beyond chance")]
    assert beyond and all('`purpose` == "business" (' in line for line in beyond)
    within = [line for line in body if "are within chance" in line]
    assert len(beyond) + sum(int(re.search(r"the other (\d+)", line).group(1)) for line in within) == flagged
    assert any(line.startswith("  proxies of gender") and ": none in " in line for line in body)
    assert any(line.startswith("  association with approval") and "; none beyond chance" in line for line in body)
    recorded = lines[next(i for i, line in enumerate(lines) if line.startswith("Recorded scans: ")) + 1:]
    assert len(recorded) == 8 and all(line.endswith(", completed") for line in recorded)


COLUMNS = {"age", "income", "loan_amount", "credit_history_months", "debt_to_income", "employment_type", "purpose",
           "region", "housing"}


def test_drift_is_named_by_the_columns_of_the_data(runs):
    """The feature drift of the halves and the root-cause search's segment "all" measure the same rows
    under the same names: the sample data's columns, not columns an encoding made of them."""
    lines = runs[0].splitlines()
    _, body = section(lines, "Feature drift between the halves")
    listed = dict(re.findall(r"(\w+) (\d\.\d\d)", body[0]))
    _, body = section(lines, "Drift root causes")
    whole = dict(re.findall(r"(\w+) (\d\.\d\d)", next(line for line in body if line.startswith("  all ("))))
    assert {"income", "employment_type", "purpose"} <= set(listed) <= COLUMNS
    assert listed == whole


@pytest.mark.parametrize("start", ["Bias sources in the first half", "Bias root causes", "Drift root causes"])
def test_no_segment_printed_below_the_size_called_safe(runs, start):
    """Each search names the smallest segment it takes as told from chance, and prints no smaller one;
    the bias searches find the planted business-loan segment beyond chance."""
    heading, body = section(runs[0].splitlines(), start)
    smallest = int(re.search(r"segments of at least (\d+) rows", heading).group(1))
    sizes = [int(size.replace(",", "")) for line in body for size in re.findall(r"\(([\d,]+) rows\)", line)]
    assert sizes and min(sizes) >= smallest
    if start.startswith("Bias"):
        assert any(line.strip().startswith('`purpose` == "business" (') and line.endswith("beyond chance")
                   for line in body)


def test_root_cause_counts_match_the_segments_listed(runs):
    lines = runs[0].splitlines()
    heading, body = section(lines, "Bias root causes")
    found = int(re.search(r": (\d+) segments? where", heading).group(1))
    listed = [line for line in body if re.match(r"  \S.* \([\d,]+ rows\):", line)]
    assert len(listed) == min(found, 3)
    assert heading.endswith("; the largest 3:" if found > 3 else ":")
    assert any('`purpose` == "business"' in line for line in listed)

    heading, body = section(lines, "Drift root causes")
    issues, segments = map(int, re.search(r": (\d+) issues? in (\d+) segments?", heading).groups())
    whole = next(line for line in body if line.startswith("  all ("))
    assert {"income", "loan_amount", "employment_type", "purpose"} <= set(re.findall(r"(\w+) \d\.\d\d", whole))
    smaller = next((line for line in body if "smaller segment" in line), None)
    if smaller is None:
        assert (issues, segments) == (len(re.findall(r" \d\.\d\d", whole)), 1)
    else:
        parts, part_issues = map(int, re.search(r"(\d+) smaller segments?, (\d+) issues?", smaller).groups())
        assert parts + 1 == segments and part_issues + len(re.findall(r" \d\.\d\d", whole)) == issues
        # A rule may open with a bound ("23.674 < `income` <= 32.8") as well as with a column.
        assert len([line for line in body if re.match(r"    \S.* \([\d,]+ rows\):", line)]) == min(parts, 3)


def test_printed_rules_are_readable(runs):
    rules = [line for line in runs[0].splitlines() if "`" in line and ("<=" in line or "==" in line or ">" in line)]
    assert rules
    for line in rules:
        assert not re.search(r"\d\.\d{7,}", line), line  # no float noise such as 254.68950000000012
        assert "  " not in line.strip(), line


def test_a_second_run_names_its_snapshots_apart(runs):
    first, second = (out.splitlines() for out in runs)
    assert "'first vs second half'" in next(line for line in first if line.startswith("Project 'credit'"))
    assert "'first vs second half (run 2)'" in next(line for line in second if line.startswith("Project 'credit'"))
    recorded = second[next(i for i, line in enumerate(second) if line.startswith("Recorded scans: ")) + 1:]
    assert len(recorded) == 8 and all("(run 2)'" in line for line in recorded)
