import dataclasses
import math

import pytest

import kirv.dataprofile
from kirv.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType
from kirv.dataprofile import dataprofile as module

BLANK_MESSAGE = "The feature data profile must have a non-empty feature name"


def test_package_re_exports_the_module_types():
    assert kirv.dataprofile.__all__ == ["FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"]
    for name in kirv.dataprofile.__all__:
        assert getattr(kirv.dataprofile, name) is getattr(module, name)
    assert kirv.dataprofile.dataprofile is module


def test_enumerations():
    assert [(m.name, m.value) for m in FeatureType] == [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]
    assert [(m.name, m.value) for m in DatasetType] == [("Base", 1), ("Comparison", 2)]


def test_feature_profile_defaults_and_frozen():
    profile = FeatureDataProfile("age")
    assert profile.type is FeatureType.Continuous
    assert (profile.distinct_values, profile.missing_values, profile.missing_values_percentage) == (0, 0, 0.0)
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)
    assert [f.name for f in dataclasses.fields(FeatureDataProfile)] == [
        "feature", "type", "distinct_values", "minimum", "maximum", "missing_values", "missing_values_percentage"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        profile.feature = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del profile.type
    same = dict(feature="x", type=FeatureType.ID, distinct_values=3, minimum=1.0, maximum=2.0)
    assert FeatureDataProfile(**same) == FeatureDataProfile(**same)
    assert hash(FeatureDataProfile(**same)) == hash(FeatureDataProfile(**same))
    assert FeatureDataProfile.__doc__.strip() == "A simple data class to represent a data profile for a feature"


@pytest.mark.parametrize("name", ["", "   ", "\t\n"])
def test_blank_feature_names_are_refused(name):
    with pytest.raises(ValueError, match=BLANK_MESSAGE):
        FeatureDataProfile(name)


def test_names_keep_their_blanks_and_must_be_text():
    assert FeatureDataProfile("  a b ").feature == "  a b "
    with pytest.raises(AttributeError):
        FeatureDataProfile(5)


def test_data_profile_defaults():
    first, second = DataProfile("d1"), DataProfile("d2")
    assert (first.type, first.hash, first.feature_profiles) == (DatasetType.Base, "", [])
    assert first.feature_profiles is not second.feature_profiles
    assert DataProfile.__hash__ is None
    with pytest.raises(TypeError):
        DataProfile()


def test_add_feature_profile_refuses_duplicates_exactly():
    profile = DataProfile("d", hash="abc")
    a, b = FeatureDataProfile("a"), FeatureDataProfile("b")
    profile.add_feature_profile(a)
    profile.add_feature_profile(b)
    with pytest.raises(ValueError) as error:
        profile.add_feature_profile(FeatureDataProfile("a", type=FeatureType.Categorical))
    assert str(error.value) == 'A profile for "a" already exists.'
    assert profile.feature_profiles == [a, b]
    profile.add_feature_profile(FeatureDataProfile("A"))
    profile.add_feature_profile(FeatureDataProfile(" a"))
    assert [p.feature for p in profile.feature_profiles] == ["a", "b", "A", " a"]
