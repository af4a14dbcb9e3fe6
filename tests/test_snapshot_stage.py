import enum

import pytest

import kirv
from kirv.snapshot_stage import SnapshotStage, SnapshotStatus


def test_members_and_values():
    assert [(m.name, m.value) for m in SnapshotStage] == [("PRE_PRODUCTION", 0), ("PRODUCTION", 1)]
    assert [(m.name, m.value) for m in SnapshotStatus] == [("INITIAL", 0), ("FINAL", 1)]
    assert SnapshotStage(1) is SnapshotStage.PRODUCTION
    assert SnapshotStatus["FINAL"] is SnapshotStatus.FINAL
    assert kirv.SnapshotStage is SnapshotStage and kirv.SnapshotStatus is SnapshotStatus


def test_plain_enumerations_compare_unequal_to_values():
    assert issubclass(SnapshotStage, enum.Enum) and not issubclass(SnapshotStage, int)
    assert SnapshotStage.PRODUCTION != 1
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL


@pytest.mark.parametrize("enumeration", [SnapshotStage, SnapshotStatus])
def test_unknown_value(enumeration):
    with pytest.raises(ValueError):
        enumeration(2)
