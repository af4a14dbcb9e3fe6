"""The calls a user starts with document every parameter they take, what comes back and an example."""
import inspect

import pytest

import kirv
from kirv.model import PrecalculatedModel
from kirv.snapshots import Snapshot, SnapshotManager

ENTRY_POINTS = {
    "SimpleDatasetBuilder.dataset": kirv.SimpleDatasetBuilder.dataset,
    "BiasDatasetBuilder.dataset": kirv.BiasDatasetBuilder.dataset,
    "PrecalculatedModel": PrecalculatedModel.__init__,
    "SnapshotManager.create": SnapshotManager.create,
    **{f"Snapshot.{name}": getattr(Snapshot, name)
       for name in ("scan_data_issues", "scan_leakage", "scan_target_leakage", "scan_demographic_leakage",
                    "scan_concept_drift_metrics_rca", "scan_bias_sources")},
}


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_an_entry_point_documents_its_parameters_result_and_use(call):
    doc = inspect.getdoc(call)
    assert doc, "no docstring"
    named = [p.name for p in inspect.signature(call).parameters.values()
             if p.name not in ("self", "cls") and p.kind is not inspect.Parameter.VAR_KEYWORD]
    assert [name for name in named if name not in doc] == []
    assert "Example" in doc
    assert "Returns" in doc or ":return:" in doc or call.__name__ == "__init__"  # a constructor returns the object


def test_the_snapshot_calls_keep_their_first_lines_and_name_the_hidden_keyword():
    create, sources = inspect.getdoc(SnapshotManager.create), inspect.getdoc(Snapshot.scan_bias_sources)
    assert create.startswith("Create a snapshot instance") and ":param bias_params:" in create
    assert sources.startswith("Run the internal pipelines")
