"""The dataset interface: enumerations, the prediction cache, the abstract, simple and bias datasets
and the package's public names."""
import inspect

import pytest

from kirv.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache, S, T
from kirv.datasets.backend import DataBackend
from kirv.datasets.bias_dataset import BiasDataset
from kirv.datasets.simple_dataset import SimpleDataset


def implement(base, skip=()):
    """A concrete subclass of `base` implementing every abstract member but those in `skip`."""
    ns = {}
    for name in base.__abstractmethods__:
        if name in skip:
            continue
        if isinstance(inspect.getattr_static(base, name), property):
            ns[name] = property(lambda self, _n=name: _n, lambda self, value: None)
        else:
            ns[name] = lambda self, *args, _n=name, **kwargs: (_n, args, kwargs)
    return type("Impl" + base.__name__, (base,), ns)


def test_enumeration_values_and_identity():
    assert [(m.name, m.value) for m in DatasetSegment] == [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]
    assert [(m.name, m.value) for m in DataBackend] == [("PANDAS", 0), ("SPARK", 1)]
    assert DatasetSegment.VALIDATION != 2
    assert DatasetSegment(2) is DatasetSegment.VALIDATION
    assert DataBackend.__module__ == "kirv.datasets.backend"
    assert DatasetSegment.__module__ == "kirv.datasets.abstract_dataset"


def test_prediction_cache_members_and_defaults():
    for name in ("get_data", "get_target", "get_protected", "get_predicted"):
        assert name in PredictionCache.__abstractmethods__
    with pytest.raises(TypeError):
        implement(PredictionCache, skip={"get_protected"})()
    cache = implement(PredictionCache)()
    assert inspect.signature(PredictionCache.get_data).parameters["condition"].default is inspect.Parameter.empty
    for name in ("get_target", "get_protected", "get_predicted"):
        assert inspect.signature(getattr(PredictionCache, name)).parameters["condition"].default == ""

    class Cached(PredictionCache):
        def get_data(self, condition):
            return condition

        def get_target(self, condition=""):
            return condition

        def get_protected(self, condition=""):
            return None

        def get_predicted(self, condition=""):
            return condition

    assert Cached().get_data(condition="a > 1") == "a > 1"
    assert Cached().get_protected() is None
    assert cache is not None


def test_all_generic_over_t_and_s():
    for cls in (PredictionCache, AbstractDataset, SimpleDataset, BiasDataset):
        assert cls.__parameters__ == (T, S)
        assert cls[int, str].__origin__ is cls
    assert "S" in repr(inspect.signature(AbstractDataset.feature).return_annotation)


def test_abstract_dataset_declares_every_member_in_order():
    props = [n for n, v in vars(AbstractDataset).items() if isinstance(v, property)]
    assert len(props) == 45
    assert props[:3] == ["data_backend", "overall_checksum", "checksum"]
    assert props[-5:] == ["target_name", "all_feature_names", "feature_names", "id_feature_names", "date_feature_names"]
    ops = [n for n, v in vars(AbstractDataset).items() if callable(v) and not n.startswith("_")]
    assert ops[0] == "feature" and ops[-1] == "get_predictions_cache"
    assert len(AbstractDataset.__abstractmethods__) == 45 + len(ops) - 1
    assert AbstractDataset.__doc__ == "Abstract dataset class"


@pytest.mark.parametrize("cls", [AbstractDataset, SimpleDataset, BiasDataset])
def test_abstract_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("missing", ["categorical_features", "feature_testing", "histogram", "target_name"])
def test_a_dataset_missing_one_member_cannot_be_instantiated(missing):
    with pytest.raises(TypeError):
        implement(SimpleDataset, skip={missing})()


def test_complete_dataset_properties_setters_and_defaults():
    ds = implement(SimpleDataset)()
    assert ds.get_predictions_cache() is None
    assert ds.features_training == "features_training"  # read as an attribute
    ds.categorical_features = ("a",)
    ds.continuous_features = ["b"]
    with pytest.raises(AttributeError):
        AbstractDataset.features_training.__set__(ds, 1)


@pytest.mark.parametrize(
    "name, params",
    [
        ("feature", [("name", inspect.Parameter.empty), ("mask", "")]),
        ("filter", [("condition", inspect.Parameter.empty), ("dataset_segment", DatasetSegment.ALL)]),
        ("histogram", [("feature_name", inspect.Parameter.empty), ("bins", 15)]),
        ("quantiles", [("name", inspect.Parameter.empty), ("quantile_vals", inspect.Parameter.empty),
                       ("dataset_segment", DatasetSegment.ALL), ("mask", "")]),
        ("check_duplicate_row_violations", [("duplicate_features_subset", None), ("ids", None)]),
        ("check_missing_ids", [("id_feature", inspect.Parameter.empty), ("primary_ids", None)]),
        ("get_metric_calculation_params", [("mask", "")]),
        ("cache_predictions", [("predictions", inspect.Parameter.empty), ("prediction_name", inspect.Parameter.empty),
                               ("condition", inspect.Parameter.empty)]),
    ],
)
def test_operation_signatures(name, params):
    sig = inspect.signature(getattr(AbstractDataset, name))
    assert [(p.name, p.default) for p in sig.parameters.values()][1:] == params


def test_feature_access_documentation():
    doc = AbstractDataset.feature_training.__doc__
    assert doc.startswith("Returns training data for the specified feature.")
    assert "name (str): The name of the feature." in doc
    assert "S: The training data for the specified feature" in doc
    assert AbstractDataset.filter.__doc__ is None


def test_bias_dataset_adds_protected_members():
    assert SimpleDataset.__doc__ == "Abstract simple dataset class"
    assert BiasDataset.__doc__ == "Abstract bias dataset class"
    assert set(BiasDataset.__abstractmethods__) - set(SimpleDataset.__abstractmethods__) == {
        "protected_name", "protected_training", "protected_validation", "protected_testing", "protected",
        "get_protected_metric_calculation_params"}
    with pytest.raises(TypeError):
        implement(BiasDataset, skip={"protected"})()
    bias = implement(BiasDataset)()
    simple = implement(SimpleDataset)()
    assert isinstance(bias, SimpleDataset) and isinstance(bias, AbstractDataset)
    assert not isinstance(simple, BiasDataset)
    assert bias.protected == "protected"
    sig = inspect.signature(BiasDataset.get_protected_metric_calculation_params)
    assert sig.parameters["mask"].default == ""


def test_package_public_names():
    import kirv.datasets as datasets

    expected = ["AbstractDataset", "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
                "calculate_conditional_probs", "DataBackend", "PredictionCache", "DatasetSegment"]
    try:
        import kirv.datasets.builders  # noqa: F401  (arrives with the builders)
    except ImportError:
        expected = [n for n in expected if not n.endswith("Builder")]
    import kirv.datasets.utils as utils

    if not hasattr(utils, "calculate_conditional_probs"):
        expected.remove("calculate_conditional_probs")
    assert datasets.__all__ == expected
    for name in expected:
        assert hasattr(datasets, name)
    assert datasets.AbstractDataset is AbstractDataset
    assert not hasattr(datasets, "T") and not hasattr(datasets, "Cache")


def test_profile_operations_name_the_profile_types():
    sig = inspect.signature(AbstractDataset.get_feature_profile)
    try:
        from kirv.dataprofile.dataprofile import FeatureDataProfile, FeatureType
    except ImportError:  # a build without the data profiles names them only
        assert (sig.parameters["atype"].annotation, sig.return_annotation) == ("FeatureType", "FeatureDataProfile")
    else:
        assert sig.parameters["atype"].annotation is FeatureType and sig.return_annotation is FeatureDataProfile
