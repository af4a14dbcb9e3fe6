"""Projects: creation and renaming through events, identity by name, listing and opening with the
dashboard's projects, KPIs."""
import inspect
import json

import numpy as np
import pandas as pd
import pytest

from kirv import projects
from kirv.db.events import Events
from kirv.db.models import ChartSubmission, Project as ProjectRecord
from kirv.pipeline import Pipeline
from dashboard_support import Answer, dashboard, logged_in, saas  # noqa: F401
from recording_support import Capture, recording_db, seen  # noqa: F401

DEFAULT_KPIS = ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
                "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged",
                "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain",
                "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                "percentage_capture_additional_good_customers"]


@pytest.fixture
def raised():
    events = Capture({Events.PROJECT_CREATED: "created", Events.PROJECT_UPDATED: "updated",
                      Events.PROJECT_KPIS_UPDATED: "kpis"})
    yield events
    events.close()


def test_module_interface():
    assert projects.__all__ == ["open", "get_all_projects"]
    assert list(inspect.signature(projects.open).parameters) == ["name", "create_if_missing"]
    assert list(inspect.signature(projects.Project).parameters) == ["name", "_id", "_kpis", "selection_criteria"]


@pytest.mark.parametrize("ident, announced", [(None, True), ("x", False), (0, False), ("", False)])
def test_only_a_project_without_identifier_is_announced(recording_db, raised, ident, announced):
    project = projects.Project("a", _id=ident)
    assert [e[0] for e in raised] == (["created"] if announced else [])
    assert (project.id is not None) if announced else project.id == ident


def test_setters_announce_real_changes_only(recording_db, raised):
    project = projects.Project("a")
    raised.clear()
    project.name = "a"
    project.selection_criteria = None
    assert raised == []
    project.name = "b"
    project.selection_criteria = "age > 30"
    assert [e[0] for e in raised] == ["updated", "updated"] and project.name == "b"
    assert recording_db.get(ProjectRecord, project.id).selection_criteria == "age > 30"


def test_kpi_defaults_and_a_given_dictionary(recording_db):
    fresh = projects.Project("k")
    assert list(fresh.kpis) == DEFAULT_KPIS and fresh.kpis["nr_issues_found"] == 0
    other = projects.Project("k2")
    assert fresh.kpis["types_pipeline_run"] is not other.kpis["types_pipeline_run"]
    given = {"nr_issues_found": 5}
    assert projects.Project("k3", _kpis=given).kpis is given and given["nr_issues_found"] == 5 and len(given) == 13
    empty = {}
    assert projects.Project("k4", _kpis=empty).kpis is not empty


def test_identity_is_the_name():
    a, b = projects.Project("same", _id="1"), projects.Project("same", _id="2")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != "same" and projects.Project("other", _id="1") != a


def test_printed_forms_escape_what_a_notebook_renders():
    project = projects.Project('<script>alert("x")</script>', _id="<b>id</b>")
    assert repr(projects.Project("n", _id=None).__class__("n", _id="i")) == '<KIRV:Project [i] "n">'
    html = project._repr_html_()
    assert "<script>" not in html and "&lt;script&gt;" in html and "&lt;b&gt;id&lt;/b&gt;" in html
    assert html.startswith("\n<h3>") and html.endswith("</p>\n")


def test_from_json(recording_db, raised):
    project = projects.Project.from_json({"name": "a", "id": "x", "other": 1})
    assert (project.id, project.selection_criteria, raised) == ("x", None, [])
    with pytest.raises(KeyError):
        projects.Project.from_json({"name": "a"})


def test_open_finds_creates_or_refuses(recording_db):
    created = projects.open("credit")
    assert projects.open("credit").id == created.id
    with pytest.raises(FileNotFoundError) as refused:
        projects.open("missing", create_if_missing=False)
    assert str(refused.value) == "No existing project 'missing'"
    assert [p.name for p in projects.get_all_projects()] == ["credit"]


def test_deleted_projects_are_neither_listed_nor_reopened(recording_db):
    gone = projects.open("gone")
    record = recording_db.get(ProjectRecord, gone.id)
    record.deleted = True
    recording_db.commit()
    assert projects.get_all_projects() == []
    assert projects.open("gone").id != gone.id


def test_listing_merges_the_dashboards_projects_local_first(recording_db, logged_in):
    local = projects.open("local")
    logged_in.answer("/api/sync/project", Answer(200, {"projects": [{"name": "local", "id": "remote-1"},
                                                                     {"name": "remote", "id": "remote-2"}]}))
    listed = {p.name: p.id for p in projects.get_all_projects()}
    assert listed == {"local": local.id, "remote": "remote-2"}
    assert logged_in.received("/api/sync/project")[-1].json()["token"] == "secret-token"
    logged_in.answer("/api/sync/project", Answer(500, {"projects": [{"name": "x", "id": "y"}]}))
    assert [p.name for p in projects.get_all_projects()] == ["local"]


def test_records_are_posted_to_the_dashboard_after_a_login(recording_db, logged_in):
    project = projects.open("posted")
    posted = [r.json() for r in logged_in.received("/api/submit")]
    assert posted and posted[-1]["token"] == "secret-token"
    assert json.dumps(posted[-1]["record"]).count(project.id) >= 1


def test_nothing_is_posted_when_logged_out(recording_db, saas, dashboard):
    projects.open("quiet")
    assert dashboard.received() == []


# ---------------------------------------------------------------------------------------------
# KPIs
# ---------------------------------------------------------------------------------------------

DATA = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.3, "diff_priv_unpriv_due_mislabel": 0.2,
        "additional_good_customers_potential_gain": 7}
DEBIAS = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.05, "decrease_in_nr_customers_mislabeled_due_bias": 3,
          "percentage_capture_additional_good_customers": 0.4}


class Final:
    def __init__(self):
        self.assigned = 0

    def assign_final(self):
        self.assigned += 1


def test_update_kpis_folds_figures_in_and_announces_once(recording_db, raised):
    project = projects.Project("kpis")
    raised.clear()
    project.update_kpis()
    assert raised == [("kpis", project, project.kpis)]
    final = Final()
    project.update_kpis(types_pipeline_run=["data", "data", "debias"], nr_pipelines_run=2, nr_issues_found=-1,
                        nr_issues_tested=0, data_pipeline_kpis=DATA, debias_pipeline_kpis=DEBIAS, pipeline_object=final)
    k = project.kpis
    assert sorted(k["types_pipeline_run"]) == ["data", "debias"]
    assert (k["nr_pipelines_run"], k["nr_issues_found"], k["nr_issues_tested"]) == (2, -1, 0)
    assert k["data_pipeline_kpis"][0] is DATA and final.assigned == 1
    assert k["diff_priv_unpriv_due_mislabel"] == 0.2 and k["percentage_capture_additional_good_customers"] == 0.4
    project.update_kpis(data_pipeline_kpis=dict(DATA, diff_priv_unpriv_due_mislabel=0.9))
    assert k["diff_priv_unpriv_due_mislabel"] == 0.9  # the plain project takes every new baseline


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(debias_pipeline_kpis=DEBIAS), AttributeError, "needs the pipeline they come from as pipeline_object"),
    (dict(debias_pipeline_kpis=DEBIAS, pipeline_object=object()), AttributeError, "assign_final"),
    (dict(data_pipeline_kpis={"model": object()}), TypeError, "data_pipeline_kpis cannot be stored as JSON"),
    (dict(data_pipeline_kpis={"percentage_fn_privileged": 0.1}), KeyError, "lacks"),
    (dict(nr_issues_found="many"), TypeError, "nr_issues_found is added to the project's count, so it takes a number, "
                                               "not str 'many'"),
])
def test_kpis_refused_before_anything_changes(recording_db, kwargs, error, message):
    project = projects.Project("kpis-fail")
    before = json.dumps(project.kpis)
    with pytest.raises(error, match=message):
        project.update_kpis(nr_pipelines_run=1, types_pipeline_run=["data"], **kwargs)
    assert json.dumps(project.kpis) == before and project.get_final_pipeline() is None
    project.update_kpis(nr_pipelines_run=1)  # the project takes later updates
    assert project.kpis["nr_pipelines_run"] == 1


TAIL = "; give numbers, texts, lists and dictionaries of them"


@pytest.mark.parametrize("kwargs, message", [
    (dict(data_pipeline_kpis=dict(DATA, model=Final())),
     "update_kpis: data_pipeline_kpis cannot be stored as JSON: its ['model'] is of type Final" + TAIL),
    (dict(data_pipeline_kpis=dict(DATA, by_group={"a": [1.0, {2, 3}]})),
     "update_kpis: data_pipeline_kpis cannot be stored as JSON: its ['by_group']['a'][1] is of type set" + TAIL),
    (dict(data_pipeline_kpis=dict(DATA, by_group={(1, 2): 0.5})),
     "update_kpis: data_pipeline_kpis cannot be stored as JSON: the key (1, 2) of its ['by_group'] is of type tuple"
     + TAIL),
    (dict(types_pipeline_run=["data", pd.Timestamp("2024-01-02")]),
     "update_kpis: types_pipeline_run cannot be stored as JSON: its [1] is of type Timestamp" + TAIL),
    (dict(nr_issues_found=object()), "update_kpis: nr_issues_found cannot be stored as JSON: it is of type object" + TAIL),
])
def test_a_value_json_cannot_hold_is_named_by_where_it_stands(recording_db, kwargs, message):
    project = projects.Project("kpis-where")
    with pytest.raises(TypeError) as refused:
        project.update_kpis(**kwargs)
    assert str(refused.value) == message


def test_numpy_values_arrays_and_frames_are_kept_as_json_values(recording_db):
    project = projects.Project("kpis-numpy")
    data = dict(DATA, diff_priv_unpriv_due_mislabel=np.float32(0.25), by_group=np.array([0.1, 0.2]),
                table=pd.DataFrame({"g": ["a", "b"], "n": np.array([1, 2])}))
    project.update_kpis(nr_pipelines_run=np.int64(2), data_pipeline_kpis=data)
    (kept,) = project.kpis["data_pipeline_kpis"]
    assert kept["by_group"] == [0.1, 0.2] and kept["table"] == [{"g": "a", "n": 1}, {"g": "b", "n": 2}]
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == 0.25 and project.kpis["nr_pipelines_run"] == 2
    assert json.loads(project.get_kpis())["data_pipeline_kpis"][0]["by_group"] == [0.1, 0.2]
    project.update_kpis(nr_issues_found=1)  # later updates are stored too
    assert project.kpis["nr_issues_found"] == 1


def test_a_kirv_pipeline_becomes_the_final_pipeline(recording_db):
    project = projects.open("kpis-final-pipeline")
    first, second = Pipeline(name="first"), Pipeline(name="second")
    project.update_kpis(debias_pipeline_kpis=DEBIAS, pipeline_object=first)
    assert project.get_final_pipeline() is first and first.is_final
    assert project.kpis["final_pipeline_id"] == first.id
    # A smaller decrease of the gap keeps the final pipeline; an equal or larger one replaces it.
    project.update_kpis(debias_pipeline_kpis=dict(DEBIAS, decrease_in_diff_priv_unpriv_due_mislabel=0.01),
                        pipeline_object=second)
    assert project.get_final_pipeline() is first and project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0.05
    project.update_kpis(debias_pipeline_kpis=dict(DEBIAS, decrease_in_diff_priv_unpriv_due_mislabel=0.2),
                        pipeline_object=second)
    assert project.get_final_pipeline() is second and project.kpis["final_pipeline_id"] == second.id
    assert projects.open("kpis-final-pipeline").get_final_pipeline() == second.id  # opened again: its id


@pytest.mark.parametrize("stored, offered, taken", [(0.05, 0.05, True), (0.05, 0.5, True), (0.5, 0.05, False)])
def test_a_chosen_final_pipeline_is_replaced_only_by_an_equal_or_larger_decrease(recording_db, stored, offered, taken):
    class Chosen(projects.Project):
        def get_final_pipeline(self):
            return "chosen"

    project = Chosen("kpis-final")
    project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = stored
    final = Final()
    project.update_kpis(debias_pipeline_kpis=dict(DEBIAS, decrease_in_diff_priv_unpriv_due_mislabel=offered),
                        pipeline_object=final)
    assert (project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == offered) is taken
    assert final.assigned == int(taken)


def test_get_kpis_is_json_with_null_for_non_finite_numbers():
    project = projects.Project("json", _id="j")
    project.kpis["percentage_fn_privileged"] = float("nan")
    project.kpis["percentage_fn_unprivileged"] = np.float64("inf")
    project.kpis["data_pipeline_kpis"].append({"gap": -float("inf"), "name": "é"})
    text = project.get_kpis()
    parsed = json.loads(text, parse_constant=lambda c: pytest.fail("not JSON: " + c))
    assert parsed["percentage_fn_privileged"] is None and parsed["percentage_fn_unprivileged"] is None
    assert parsed["data_pipeline_kpis"] == [{"gap": None, "name": "é"}]
    assert list(parsed) == DEFAULT_KPIS and '\n  "nr_issues_found": 0,' in text and "\\u00e9" in text
    project.kpis["data_pipeline_kpis"].append({"array": np.zeros(2)})
    assert json.loads(project.get_kpis())["data_pipeline_kpis"][-1] == {"array": [0.0, 0.0]}
    project.kpis["data_pipeline_kpis"].append({"model": object()})
    with pytest.raises(TypeError):
        project.get_kpis()


def test_kpi_frame():
    project = projects.Project("frame", _id="f")
    assert project.get_kpis_dataframe().empty
    project.kpis["data_pipeline_kpis"] += [{"a": 1}, {"a": 2}]
    project.kpis["debias_pipeline_kpis"].append({"b": 3})
    frame = project.get_kpis_dataframe()
    assert list(frame.index) == [0, 1, 2] and frame["b"].isna().tolist() == [True, True, False]


def test_a_frame_summary_is_stored_once_per_content(recording_db, seen):
    project = projects.Project("summary", _id="s")
    data = pd.DataFrame({"a": ["x", "y", "x"], "b": [0, 1, 1]})
    assert project.submit_data_summary(data) is None
    project.submit_data_summary(data.copy())
    stored = recording_db.query(ChartSubmission).all()
    assert len(stored) == 1 and stored[0].summary == {"a": [["x", "y"], [2, 1]], "b": [["0", "1"], [1, 2]]}
    assert [kind for kind, _ in seen] == ["summary", "summary"]
