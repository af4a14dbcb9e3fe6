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
        # Its rules are printed rounded: no cut point shows float noise such as 28.676000000000002.
        rules = [line for line in done.stdout.splitlines() if "`" in line]
        assert rules and not any(re.search(r"\d\.\d{7,}", line) for line in rules)
