import dataclasses
import inspect
import pickle

import pytest

import kirv
import kirv.kirv_dataissues as package
from kirv.kirv_dataissues.data_issues import DataIssue, DataIssueBuilder


def test_package_exports_what_exists():
    assert package.__version__ == "0.0.1"
    assert package.DataIssue is DataIssue and package.DataIssueBuilder is DataIssueBuilder
    assert package.__all__[:2] == ["DataIssue", "DataIssueBuilder"]
    assert all(hasattr(package, name) for name in package.__all__)
    assert kirv.DataIssue is DataIssue and "DataIssue" in kirv.__all__


def test_data_issue_record():
    issue = DataIssue("Missing feature", "age", 3.5, "all")
    assert (issue.name, issue.feature, issue.value, issue.segment) == ("Missing feature", "age", 3.5, "all")
    assert [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]
    assert repr(issue) == "DataIssue(name='Missing feature', feature='age', value=3.5, segment='all')"
    assert issue == DataIssue("Missing feature", "age", 3.5, "all")
    assert hash(issue) == hash(DataIssue("Missing feature", "age", 3.5, "all"))
    assert issue != DataIssue("Missing feature", "age", "3.5", "all")
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.value = 1
    assert issue.value == 3.5
    assert pickle.loads(pickle.dumps(issue)) == issue
    with pytest.raises(TypeError):
        DataIssue("a", "b", "c")  # every field is required


def test_builder():
    builder = DataIssueBuilder()
    assert builder.build() == DataIssue(None, None, None, None)
    chained = builder.add_issue_name("Unrecognized Value").add_feature_name(issue_name="region").add_value("x")
    assert chained is builder
    built = builder.add_segment("all").build()
    assert built == DataIssue("Unrecognized Value", "region", "x", "all") and built == builder.build()
    assert builder.reset() is builder and builder.build() == DataIssue(None, None, None, None)
    with pytest.raises(TypeError, match="feature_name"):
        builder.add_feature_name(feature_name="region")
    assert list(inspect.signature(DataIssueBuilder.add_segment).parameters) == ["self", "asegment_name"]
