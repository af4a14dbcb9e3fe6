"""Checkpoint results of the expectation library: a real run of two validations, and stand-ins shaped
as the bridge reads them."""
from types import SimpleNamespace


def outcome(success, kind="expect_x", kwargs=None, result=None):
    """One expectation's result; its arguments name the column "a" unless given."""
    return SimpleNamespace(success=success, result={} if result is None else result,
                           expectation_config=SimpleNamespace(expectation_type=kind,
                                                              kwargs={"column": "a"} if kwargs is None else kwargs))


class Run:
    """A checkpoint run of one validation per list of outcomes; `truth` is its truth value."""

    def __init__(self, *validations, truth=True):
        self.validations = [SimpleNamespace(results=list(v)) for v in validations]
        self.truth = truth

    def __bool__(self):
        return self.truth

    def list_validation_results(self):
        return self.validations


def run_two_suites(dataset):
    """A real checkpoint run of two validations over the dataset's column "a" (values 1 to 4 or more):
    the first suite's expectation passes, the second one's fails."""
    import kirv.expectations as ex

    context = ex.get_context(dataset)
    request = ex._get_batch_request(dataset, context)
    for suite, high in [("first", 10), ("second", 2)]:
        context.add_or_update_expectation_suite(expectation_suite_name=suite)
        v = context.get_validator(batch_request=request, expectation_suite_name=suite)
        v.expect_column_values_to_be_between("a", min_value=0, max_value=high)
        v.save_expectation_suite(discard_failed_expectations=False)
    checkpoint = context.add_or_update_checkpoint(name="two suites", validations=[
        {"batch_request": request, "expectation_suite_name": s} for s in ["first", "second"]])
    return checkpoint.run()
