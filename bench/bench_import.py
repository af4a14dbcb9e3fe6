"""Cold `import kirv`: the median of several imports, each in a fresh interpreter, beside its floor.

Reference: the libraries the import cannot avoid, imported alone in a fresh interpreter (NumPy,
pandas, and SQLAlchemy's engine and ORM, which the start-up event's database check opens). The
difference is kirv's own start-up (its modules, the database, its tables and identity). Also shown:
the import plus the libraries that load on first use (scikit-learn, SciPy's stats and distances,
XGBoost, and the HTTP client that the telemetry and dashboard calls use), i.e. what an import cost when they loaded with it. The split by library comes from
`python -X importtime` of one more import (self times summed by top-level package).

    PYTHONPATH=build/dev/stage python bench/bench_import.py [--runs 9]

Every child uses a scratch database in a temporary folder, never the user's. The check: after
`import kirv` none of the deferred libraries is loaded, and every name the modules take from them
resolves to the library's own object.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

DEFERRED = ["sklearn", "scipy", "xgboost", "great_expectations", "requests"]
EAGER_EXTRAS = ("sklearn.ensemble, sklearn.linear_model, sklearn.metrics, sklearn.neighbors, sklearn.preprocessing, "
                "sklearn.cluster, sklearn.model_selection, scipy.stats, scipy.spatial.distance, xgboost, requests")
CASES = [
    ("import kirv", "import kirv"),
    ("floor: numpy + pandas + sqlalchemy.orm", "import numpy, pandas, sqlalchemy.engine, sqlalchemy.orm"),
    ("kirv + the deferred libraries", "import kirv, " + EAGER_EXTRAS),
]
CHECK = r"""
import importlib, json, sys
import kirv
loaded = sorted(m for m in sys.modules if m.split(".")[0] in %r)
pairs = [("kirv.model", "RandomForestClassifier", "sklearn.ensemble"), ("kirv.model", "XGBClassifier", "xgboost"),
         ("kirv.pipelines.steps", "KMeans", "sklearn.cluster"), ("kirv.drift_measures", "ks_2samp", "scipy.stats"),
         ("kirv.drift_measures", "jensenshannon", "scipy.spatial.distance"), ("kirv.metrics", "NearestNeighbors", "sklearn.neighbors")]
same = all(getattr(importlib.import_module(m), n) is getattr(importlib.import_module(lib), n) for m, n, lib in pairs)
print(json.dumps({"loaded": loaded, "same": same}))
""" % (DEFERRED,)


def child_env(folder):
    env = dict(os.environ)
    env["KIRV_DSN"] = "sqlite:///" + os.path.join(folder, "bench-import.db")
    env["XDG_DATA_HOME"] = os.path.join(folder, "xdg")
    env["KIRV_TELEMETRY_ENDPOINT"] = "http://127.0.0.1:9/api/telemetry"
    return env


def timed_import(statement, env):
    code = f"import time; t = time.perf_counter(); {statement}; print(time.perf_counter() - t)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def split_by_library(env):
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", "import kirv"], env=env, capture_output=True,
                         text=True, check=True)
    totals = defaultdict(int)
    for line in out.stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        self_us, _, name = line[len("import time:"):].split("|")
        totals[name.strip().split(".")[0]] += int(self_us)
    return sorted(totals.items(), key=lambda kv: -kv[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kirv-bench-import-") as folder:
        env = child_env(folder)
        timed_import("import kirv", env)  # creates the scratch database: later runs open it as a user's would
        check = json.loads(subprocess.run([sys.executable, "-c", CHECK], env=env, capture_output=True, text=True,
                                          check=True).stdout.strip().splitlines()[-1])
        medians = {}
        for label, statement in CASES:
            medians[label] = statistics.median(timed_import(statement, env) for _ in range(args.runs))
        split = split_by_library(env)

    print(f"cold import, median of {args.runs} fresh interpreters")
    for label, _ in CASES:
        print(f"  {label:<42s} {medians[label]:7.3f} s")
    kirv_s, floor_s = medians["import kirv"], medians["floor: numpy + pandas + sqlalchemy.orm"]
    print(f"  kirv's own share: {kirv_s - floor_s:.3f} s; deferred libraries save "
          f"{medians['kirv + the deferred libraries'] - kirv_s:.3f} s; goal under 1 s: "
          f"{'met' if kirv_s < 1.0 else 'NOT met'}")
    total = sum(us for _, us in split)
    print("`import kirv` by library (-X importtime, self times):")
    for name, us in split[:10]:
        print(f"  {name:<20s} {us / 1e6:7.3f} s  {100 * us / total:5.1f}%")
    rest = sum(us for _, us in split[10:])
    print(f"  {'(others)':<20s} {rest / 1e6:7.3f} s  {100 * rest / total:5.1f}%")
    print(f"deferred libraries loaded by the import: {check['loaded'] or 'none'}; "
          f"re-exported names are the libraries' own: {'yes' if check['same'] else 'NO'}")
    if check["loaded"] or not check["same"]:
        sys.exit(1)


if __name__ == "__main__":
    main()
