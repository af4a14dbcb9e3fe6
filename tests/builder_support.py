"""Helpers shared by the dataset builder tests: markers for the modules a test path needs and an
event recorder for `DATASET_CREATED`."""
import importlib

import pytest


def has(module, name):
    try:
        return hasattr(importlib.import_module(module), name)
    except ImportError:
        return False


needs_utils = pytest.mark.skipif(not has("kirv.utils", "split_dataset"), reason="kirv.utils is not in this build")
needs_datasets = pytest.mark.skipif(
    not (has("kirv.datasets.pandas", "SimplePandasDataset") and has("kirv.datasets.pandas", "BiasPandasDataset")
         and has("kirv.utils", "split_dataset")),
    reason="the data-frame datasets are not in this build")


class Recorder:
    """Registered for DATASET_CREATED (the bus holds handlers weakly: keep the recorder alive)."""

    def __init__(self):
        from kirv.db import events

        self.seen = []
        events.register_handler(events.Events.DATASET_CREATED, self)

    def __call__(self, dataset):
        from kirv.config import get_function_config

        self.seen.append((dataset, get_function_config()))
