"""Test set-up: every test process uses a database and data folder of its own, never the user's."""
import os
import tempfile

_TMP = tempfile.mkdtemp(prefix="kirv-tests-")
# Read once when kirv is imported: set before any test module imports it.
os.environ["KIRV_DSN"] = os.environ.get("KIRV_TEST_DSN") or "sqlite:///" + os.path.join(_TMP, "kirvcore.db")
os.environ["XDG_DATA_HOME"] = os.path.join(_TMP, "xdg-data")
os.environ.setdefault("MPLBACKEND", "Agg")
