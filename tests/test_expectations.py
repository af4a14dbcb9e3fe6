"""The bridge to Great Expectations, run against the real library (and, in child interpreters,
without it and with a release of the 1.x line)."""
import gc
import inspect
import math
import subprocess
import sys
import textwrap
import weakref
import pandas as pd
import pytest

import kirv.expectations as ex
from kirv.datasets.pandas import SimplePandasDataset
from ge_support import Run, outcome, run_two_suites

MISSING = "Great Expectations module must be installed to use this functionality"


def make_dataset(values=(1.0, 2.0, 3.0, 4.0)):
    x = pd.DataFrame({"a": list(values), "b": ["u", "v"] * (len(values) // 2)})
    return SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1] * (len(values) // 2), name="y"),
                               feature_names=["a", "b"], categorical_features=["b"], continuous_features=["a"],
                               target_name="y")


def test_module_names_and_signatures():
    assert (ex.DATASET_NAME, ex.DATA_ASSET_NAME, ex.EXPECTATION_SUITE_NAME) == (
        "KIRV Dataset", "dataset", "kirv-expectations")
    assert ex.ExpectationResult._fields == ("success", "name", "column", "count", "failed", "threshold")
    assert ex.ExpectationResult.__doc__ == "Normalised expectation result"
    assert list(inspect.signature(ex.get_validator).parameters) == ["dataset", "context"]
    assert list(inspect.signature(ex._get_batch_request).parameters) == ["dataset", "context"]
    # The library's names load on first use.
    assert ex.gx is not ex.NO_GE_MODULE and ex.gx.__version__.startswith("0.")
    assert ex.Context.__name__ == "AbstractDataContext" and ex.Validator.__name__ == "Validator"
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        ex.nothing


def test_one_validator_per_dataset_while_held():
    ds = make_dataset()
    validator = ex.get_validator(ds)
    assert isinstance(validator, ex.Validator) and validator.interactive_evaluation is False
    context = validator.data_context
    assert ex.get_validator(ds, context=object()) is validator and ex.get_context(ds) is context
    assert context.get_expectation_suite(ex.EXPECTATION_SUITE_NAME).expectations == []
    # Usage statistics of the in-memory context are off: nothing is sent anywhere.
    assert context.variables.anonymous_usage_statistics.enabled is False
    assert context._usage_statistics_handler is None
    held = weakref.ref(validator)
    del validator
    gc.collect()
    assert held() is None
    again = ex.get_validator(ds)
    assert again.data_context is not context
    assert ex.get_validator(make_dataset()) is not again


def test_validator_in_a_given_context_and_shared_sources():
    context = ex.EphemeralDataContext(project_config=ex.DataContextConfig(
        store_backend_defaults=ex.InMemoryStoreBackendDefaults(), anonymous_usage_statistics={"enabled": False}))
    first, second = make_dataset(), make_dataset((5.0, 6.0))
    validator = ex.get_validator(first, context)
    assert validator.data_context is context
    ex._get_batch_request(second, context)
    source = context.datasources[ex.DATASET_NAME]
    assert list(context.datasources) == [ex.DATASET_NAME] and set(source.get_asset_names()) == {ex.DATASET_NAME}
    # The one asset reads the table of the dataset last asked for.
    assert source.get_asset(ex.DATASET_NAME).dataframe.equals(second.to_dataframe())


def test_validator_of_another_kind_of_dataset():
    with pytest.raises(TypeError, match="We can only operate on KIRV Pandas datasets"):
        ex.get_validator(pd.DataFrame({"a": [1]}))


def test_results_of_every_validation_are_read():
    results = ex.get_expectation_results(run_two_suites(make_dataset()))
    assert results == [
        ex.ExpectationResult(True, "expect_column_values_to_be_between", "a", 4, 0, (0, 10)),
        ex.ExpectationResult(False, "expect_column_values_to_be_between", "a", 4, 2, (0, 2)),
    ]


def test_results_flattened_from_any_run():
    table = outcome(True, "expect_table_row_count_to_equal", {"value": 3}, {"observed_value": 3})
    column = outcome(False, "expect_column_max_to_be_between", {"column": "a", "max_value": 3},
                     {"element_count": 9, "unexpected_count": 1})
    assert ex.get_expectation_results(Run()) == []
    [only] = ex.get_expectation_results(Run([], [table]))
    assert only[:5] == (True, "expect_table_row_count_to_equal", None, None, None)
    assert all(math.isnan(v) for v in only.threshold)
    found = ex.get_expectation_results(Run([column], [table, column]))
    assert [(r.name, r.column, r.count, r.failed) for r in found] == [
        ("expect_column_max_to_be_between", "a", 9, 1), ("expect_table_row_count_to_equal", None, None, None),
        ("expect_column_max_to_be_between", "a", 9, 1)]
    assert ex.get_expectation_results(Run([outcome(False, "x", {})]))[0].count is None


@pytest.mark.parametrize("kwargs, expected", [
    ({"min_value": 1, "max_value": 5}, (1, 5)),
    ({"max_value": 3}, (math.nan, 3)),
    ({}, (math.nan, math.nan)),
    ({"min_value": None}, (None, math.nan)),
    ({"min_value": 1, "min_other": 2, "column": "a"}, (2, math.nan)),
    ({"Min_value": 1, "xmax_value": 2}, (math.nan, math.nan)),
])
def test_min_max_threshold(kwargs, expected):
    found = ex.get_min_max_threshold(kwargs)
    assert len(found) == 2
    for f, e in zip(found, expected):
        assert (isinstance(e, float) and math.isnan(e) and math.isnan(f)) or f == e


REFUSE_LIBRARY = """
    import sys

    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "great_expectations":
                raise ImportError("No module named " + repr(name))
            return None

    sys.meta_path.insert(0, Refuse())
"""

FAKE_1X = """
    import great_expectations
    great_expectations.__version__ = "1.3.2"
"""

LACKS_A_NAME = """
    import great_expectations.data_context as context
    del context.EphemeralDataContext
"""

CHECK = """
    import kirv
    import kirv.expectations as ex
    from kirv.pipelines import GEPipeline
    assert ex.gx is ex.NO_GE_MODULE
    for argument in (None, 42):
        try:
            ex.get_validator(argument)
        except ImportError as error:
            assert str(error).startswith({missing!r}), error
            assert 'pip install ".[expectations]"' in str(error), error
        else:
            raise SystemExit("get_validator did not refuse")
    try:
        ex.get_context(None)
    except ImportError:
        pass
    print("refused")
"""


@pytest.mark.parametrize("prelude", [REFUSE_LIBRARY, FAKE_1X, LACKS_A_NAME],
                         ids=["not-installed", "release-1.x", "release-lacking-a-name"])
def test_library_missing_or_of_another_line(prelude):
    code = textwrap.dedent(prelude) + textwrap.dedent(CHECK.format(missing=MISSING))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("refused")


def test_importing_the_package_leaves_the_library_unloaded():
    code = "import sys, kirv, kirv.expectations as ex; print('great_expectations' in sys.modules, 'gx' in vars(ex))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-2:] == ["False", "False"]


def test_loading_the_library_hides_its_dependencies_deprecations_only():
    # Even with every deprecation turned into an error, the library loads; the caller's filters are
    # the same afterwards, and a deprecation of the caller's own still raises.
    code = textwrap.dedent("""
        import warnings
        warnings.simplefilter("error", DeprecationWarning)
        import kirv.expectations as ex
        before = list(warnings.filters)
        assert ex.gx is not ex.NO_GE_MODULE
        assert warnings.filters == before
        try:
            warnings.warn("mine", DeprecationWarning)
        except DeprecationWarning:
            print("kept")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1:] == ["kept"]
