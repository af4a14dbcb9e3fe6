"""The demonstration the README's first command runs: it finishes on a fresh database of its own and
finds what the sample data was made to hold."""
import os
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demonstration_runs_and_finds_the_planted_effects(tmp_path):
    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(tmp_path / "demo.db"), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=900, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    lines = out.splitlines()
    business = next(line for line in lines if line.strip().startswith("business loans ("))
    other = next(line for line in lines if line.strip().startswith("other loans ("))
    assert business.endswith("beyond chance") and other.endswith("within chance")
    assert "first vs second half: 0 issues" in out  # the model never sees gender
    assert "business loans, recorded decisions: 1 issue" in out
    # The bias sources lead with the planted segment, the only one whose gap is beyond chance.
    sources = next(i for i, line in enumerate(lines) if line.startswith("Bias sources in the first half"))
    assert lines[sources + 1].startswith("  `purpose_business` > 0.0 (") and lines[sources + 1].endswith("beyond chance")
    assert "are within chance" in lines[sources + 2]
    assert "income" in next(line for line in lines if line.startswith("  employment_type_contract"))
    recorded = lines[next(i for i, line in enumerate(lines) if line.startswith("Recorded scans: ")) + 1:]
    assert len(recorded) == 8 and all(line.endswith(", completed") for line in recorded)
