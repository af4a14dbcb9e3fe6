import typing

import numpy as np
import pytest

import kirv.algorithms as algorithms
from kirv.algorithms.segment_types import SegmentSummary, SegmentSummaryDict


def test_defaults_and_field_order():
    s = SegmentSummary("`a` <= 1.0", 0.7, 3, 10)
    assert s.raw_business_rule == ""
    assert s.parent_business_rule is None
    assert tuple(s) == ("`a` <= 1.0", 0.7, 3, 10, "", None)
    rule, score, n, total, raw, parent = s
    assert (rule, score, n, total, raw, parent) == tuple(s)
    assert s[3] == s.total_number_of_samples == 10
    assert SegmentSummary._fields == ("business_rule_or_mask", "score", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule", "parent_business_rule")


@pytest.mark.parametrize("rule_or_mask", [None, [1, 2], np.array([True, False])])
def test_any_form_of_segment(rule_or_mask):
    s = SegmentSummary(business_rule_or_mask=rule_or_mask, score=None, number_of_samples=1,
                       total_number_of_samples=2, raw_business_rule="r", parent_business_rule="p")
    assert s.business_rule_or_mask is rule_or_mask


def test_immutable_and_required_fields():
    s = SegmentSummary(None, 1, 1, 1)
    with pytest.raises(AttributeError):
        s.score = 2
    with pytest.raises(TypeError):
        SegmentSummary(None, 1, 1)


def test_annotations_and_dict_alias():
    hints = typing.get_type_hints(SegmentSummary)
    assert hints["number_of_samples"] is int
    assert hints["parent_business_rule"] == typing.Optional[str]
    assert SegmentSummaryDict == typing.Dict[str, SegmentSummary]
    empty: SegmentSummaryDict = {}
    assert empty == {}


def test_package_exports_only_built_trees():
    assert set(algorithms.__all__) <= {
        "KirvDriftDecisionTreeDataset", "KirvDriftDecisionTreePandas", "KirvMetricDecisionTreeDataset",
        "KirvMetricDecisionTreePandas", "KirvConceptDriftDecisionTree", "KirvCorrelationDecisionTree",
        "KirvProxyDecisionTree", "KirvSkewDecisionTree"}
    for name in algorithms.__all__:
        assert isinstance(getattr(algorithms, name), type)
    assert not hasattr(algorithms, "KirvDriftDecisionTree")
    assert not hasattr(algorithms, "SegmentSummary")
