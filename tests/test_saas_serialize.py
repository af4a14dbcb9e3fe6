"""Object trees of database records, as the dashboard receives them."""
import datetime
import enum
import math

import pytest
from sqlalchemy import JSON, Column, DateTime, Float, ForeignKey, Integer, LargeBinary, String
from sqlalchemy import Enum as EnumType
from sqlalchemy.orm import declarative_base, relationship

from kirv.saas import serialize
from kirv.saas.serialize import ExcludedRecord, _record_ref, create_object_tree

# Records of a base of their own, for value conversions and shapes the library's records lack.
Private = declarative_base()


class Colour(enum.Enum):
    RED = 1
    BLUE = "blue"


class Item(Private):
    __tablename__ = "tree_item"
    id = Column(Integer, primary_key=True)
    label = Column(String)
    when = Column(DateTime(timezone=True))
    colour = Column(EnumType(Colour))
    blob = Column(LargeBinary)
    score = Column(Float)
    extra = Column(JSON)
    parent_id = Column(Integer, ForeignKey("tree_item.id"))
    parent = relationship("Item", remote_side=[id], backref="children")


class Tag(Private):
    __tablename__ = "tree_tag"
    id = Column(String, primary_key=True)
    item_id = Column(Integer, ForeignKey("tree_item.id"))
    item = relationship(Item, backref="tags")


COLUMNS = ["id", "label", "when", "colour", "blob", "score", "extra", "parent_id"]
MISSING = object()


def test_module_values():
    assert serialize.IGNORE_RELATIONS == (("project", "snapshots"),)
    assert serialize.BAD_FLOATS[:2] == (math.inf, -math.inf) and math.isnan(serialize.BAD_FLOATS[2])
    assert ExcludedRecord.__bases__ == (Exception,)
    assert ExcludedRecord.__doc__ == "Indicates a record should not be included in the serialisation"
    assert create_object_tree.__doc__.startswith("Return a nested dictionary of records from a given base record")
    assert _record_ref(Item(id=12)) == {"__tablename__": "tree_item", "id": 12}
    assert list(_record_ref(Tag(id="t1"))) == ["__tablename__", "id"]


@pytest.mark.parametrize("column, value, expected", [
    ("when", datetime.datetime(2021, 3, 2, 14, 5, 9), "2021-03-02T14:05:09"),
    ("when", datetime.datetime(2021, 3, 2, 14, 5, 9, 250), "2021-03-02T14:05:09.000250"),
    ("when", datetime.datetime(2021, 3, 2, 14, 5, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
     "2021-03-02T14:05:09-05:00"),
    ("colour", Colour.RED, "RED"),
    ("colour", Colour.BLUE, "BLUE"),
    ("blob", b"\x00\x01", MISSING),
    ("score", math.inf, "inf"),
    ("score", -math.inf, "-inf"),
    ("score", math.nan, "nan"),
    ("score", 0.5, 0.5),
    ("score", None, None),
    ("label", "text", "text"),
    # Inside JSON values too, so a tree always encodes as strict JSON.
    ("extra", {"a": [math.nan, {"b": -math.inf}], "c": 1, "d": "nan"}, {"a": ["nan", {"b": "-inf"}], "c": 1,
                                                                        "d": "nan"}),
    ("extra", [1.5, math.inf], [1.5, "inf"]),
])
def test_column_values(column, value, expected):
    entry = create_object_tree(Item(id=1, **{column: value}))["tree_item"][1]
    if expected is MISSING:
        assert column not in entry
    else:
        assert entry[column] == expected
        assert type(entry[column]) is type(expected)


def test_a_lone_record_has_its_columns_then_its_relationships():
    tree = create_object_tree(Item(id=3, label="x"))
    assert list(tree) == ["tree_item"] and list(tree["tree_item"]) == [3]
    entry = tree["tree_item"][3]
    # Columns in mapping order (none included), then list relationships as arrays; the single
    # relationship to no record has no member.
    assert list(entry) == COLUMNS + ["children", "tags"]
    assert entry["blob"] is None
    assert entry["children"] == [] and entry["tags"] == []
    assert "parent" not in entry


def test_cycles_are_filed_once_in_the_order_reached():
    root = Item(id=1)
    first, second = Item(id=2, parent=root), Item(id=3, parent=root)
    tag = Tag(id="t", item=first)
    tree = create_object_tree(root)
    assert list(tree) == ["tree_item", "tree_tag"]
    assert list(tree["tree_item"]) == [1, 2, 3]
    ref = _record_ref
    assert tree["tree_item"][1]["children"] == [ref(first), ref(second)]
    assert tree["tree_item"][2]["parent"] == ref(root)  # back to a record filed already
    assert tree["tree_item"][2]["tags"] == [ref(tag)]
    assert tree["tree_item"][3]["parent"] == ref(root)
    assert tree["tree_tag"]["t"]["item"] == ref(first)


def test_a_linked_record_that_is_not_held_comes_without_its_lists():
    root = Item(id=1)
    first, second = Item(id=2, parent=root), Item(id=3, parent=root)
    Tag(id="r", item=root)
    tag = Tag(id="t", item=first)
    ref = _record_ref
    # The parent is filed with its columns and single links, not with its other children or tags.
    tree = create_object_tree(first)
    assert list(tree["tree_item"]) == [2, 1] and list(tree["tree_tag"]) == ["t"]
    assert list(tree["tree_item"][1]) == COLUMNS
    assert tree["tree_item"][2]["parent"] == ref(root)
    assert tree["tree_item"][2]["children"] == [] and tree["tree_item"][2]["tags"] == [ref(tag)]
    # From a tag, the item it links to is not held either.
    tree = create_object_tree(tag)
    assert list(tree["tree_item"]) == [2, 1] and "tags" not in tree["tree_item"][2]
    assert second.id not in tree["tree_item"]


def test_a_held_record_keeps_its_lists_when_a_single_link_reaches_it_first():
    x, y, z = Item(id=1), Item(id=2), Item(id=3)
    x.parent, y.parent, z.parent = y, z, x  # x holds z, which holds y, which holds x
    tree = create_object_tree(x)
    assert list(tree["tree_item"]) == [1, 2, 3]  # y first, through x's parent link
    ref = _record_ref
    assert [tree["tree_item"][i]["children"] for i in (1, 2, 3)] == [[ref(z)], [ref(x)], [ref(y)]]


def test_excluded_records_drop_the_relationship_that_reaches_them():
    root = Item(id=1)
    children = [Item(id=2, parent=root), Item(id=3, parent=root)]
    Tag(id="t", item=root)
    tree = create_object_tree(root, exclude={Tag})
    assert "tags" not in tree["tree_item"][1]  # no member at all, not an empty array
    assert list(tree) == ["tree_item"]
    assert tree["tree_item"][1]["children"] == [_record_ref(c) for c in children]
    # The starting record is never refused.
    assert list(create_object_tree(root, exclude={Item})["tree_item"]) == [1]
    # A list relationship stops at the first excluded record: the relationship is dropped, the
    # records filed before it stay.
    tree = create_object_tree(Tag(id="u", item=children[0]), exclude={Item})
    assert list(tree) == ["tree_tag"] and "item" not in tree["tree_tag"]["u"]


def test_a_given_tree_is_extended_and_its_own_record_may_be_refused():
    root = Item(id=1)
    child = Item(id=2, parent=root)
    tag = Tag(id="t", item=child)
    tree = create_object_tree(root)
    before = {table: dict(rows) for table, rows in tree.items()}
    assert create_object_tree(child, _tree=tree) is tree
    assert tree == before  # already filed: not filed again
    with pytest.raises(ExcludedRecord):
        create_object_tree(tag, exclude={Tag}, _tree=tree)


def test_a_long_chain_of_records_is_walked_without_deep_recursion():
    items = [Item(id=0)]
    for i in range(1, 20000):
        items.append(Item(id=i, parent=items[-1]))
    # Up the parent links: every ancestor, none with its children.
    tree = create_object_tree(items[-1])
    assert len(tree["tree_item"]) == 20000
    assert list(tree["tree_item"])[:3] == [19999, 19998, 19997]
    assert "children" not in tree["tree_item"][0] and tree["tree_item"][19999]["children"] == []
    # Down the children: every descendant is held.
    tree = create_object_tree(items[0])
    assert list(tree["tree_item"])[:3] == [0, 1, 2] and len(tree["tree_item"]) == 20000
    assert tree["tree_item"][0]["children"] == [_record_ref(items[1])]
    assert tree["tree_item"][19998]["children"] == [_record_ref(items[19999])]


def test_metadata_is_inspected_once_per_table():
    create_object_tree(Item(id=1))
    assert serialize.inspection_cache["tree_item"] is Item.__mapper__


def test_snapshot_tree(db):
    from kirv.db.models import Project, Scan, Snapshot, User

    user = User(username="u")
    project = Project(name="p", owner=user)
    snapshot = Snapshot(name="s", project=project)
    start = datetime.datetime(2024, 1, 1)
    scans = [Scan(name="late", snapshot=snapshot, created=start + datetime.timedelta(hours=1)),
             Scan(name="early", snapshot=snapshot, created=start)]
    db.add_all([user, project, snapshot, *scans])
    db.commit()
    db.expire_all()

    tree = create_object_tree(snapshot, exclude={User})
    assert list(tree) == ["snapshot", "project", "scan"]
    entry = tree["snapshot"][snapshot.id]
    assert entry["project"] == {"__tablename__": "project", "id": project.id}
    assert entry["scans"] == [_record_ref(scans[1]), _record_ref(scans[0])]  # the relationship's order
    assert not {"model", "data", "comparison_data"} & set(entry)
    assert entry["created"] == snapshot.created.isoformat()
    project_entry = tree["project"][project.id]
    assert "snapshots" not in project_entry and "owner" not in project_entry
    assert project_entry["owner_id"] == user.id
    for scan in scans:
        assert tree["scan"][scan.id]["snapshot"] == _record_ref(snapshot)

    # A user record is left out when reached, but not when it is the record submitted.
    tree = create_object_tree(user, exclude={User})
    assert list(tree) == ["users", "project"]
    assert tree["users"][user.id]["projects"] == [_record_ref(project)]
    assert "owner" not in tree["project"][project.id]
    assert "projects" not in create_object_tree(user, exclude={User, Project})["users"][user.id]


def test_a_scan_tree_holds_its_results_and_not_the_other_scans_of_its_snapshot(db):
    from kirv.db.models import Issue, Metric, Project, Scan, Segment, Snapshot, User

    user = User(username="u")
    project = Project(name="p", owner=user)
    snapshot = Snapshot(name="s", project=project)
    scans = []
    for n in range(3):
        top = Segment(name="all", business_rule="all")
        young = Segment(name="young", business_rule="age < 30", parent=top)
        scans.append(Scan(name="Scan %d" % (n + 1), snapshot=snapshot, segments=[top, young],
                          issues=[Issue(issue="low accuracy", segment=young)], metrics=[Metric(name="accuracy")]))
    db.add_all([user, project, snapshot, *scans])
    db.commit()
    db.expire_all()

    ref = _record_ref
    last = scans[-1]
    top, young = last.segments
    tree = create_object_tree(last, exclude={User})
    assert list(tree["scan"]) == [last.id]
    assert set(tree["segment"]) == {top.id, young.id} and list(tree["issue"]) == [last.issues[0].id]
    assert list(tree["metric"]) == [last.metrics[0].id]
    snapshot_entry = tree["snapshot"][snapshot.id]
    assert "scans" not in snapshot_entry and snapshot_entry["project"] == ref(project)
    assert "snapshots" not in tree["project"][project.id]
    # The issue reaches the young segment first; segments keep their links both ways.
    assert tree["segment"][young.id]["parent"] == ref(top) and tree["segment"][young.id]["children"] == []
    assert tree["segment"][top.id]["children"] == [ref(young)]
    # Every scan's tree holds that scan with its own results only, however many came before it.
    for scan in scans:
        tree = create_object_tree(scan, exclude={User})
        assert (list(tree["scan"]), set(tree["segment"])) == ([scan.id], {s.id for s in scan.segments})
    # The snapshot's own tree lists its scans, with their results.
    tree = create_object_tree(snapshot, exclude={User})
    assert tree["snapshot"][snapshot.id]["scans"] == [ref(scan) for scan in snapshot.scans]
    assert len(tree["scan"]) == 3 and len(tree["segment"]) == 6
