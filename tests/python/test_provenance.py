"""The bundle-side provenance builder and checker."""

import copy
import hashlib
import json
import os
import shutil

import sys

import pytest

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)
if RESOURCES not in sys.path:
    sys.path.insert(0, RESOURCES)

from quvela.workflows import provenance as P  # noqa: E402
CASES_PATH = os.path.join(os.path.dirname(__file__), "..", "data", "provenance_cases.json")

with open(CASES_PATH, encoding="utf-8") as handle:
    TABLE = json.load(handle)


def apply_op(document, op):
    path = op["path"]
    if not path:
        return op["value"]
    target = document
    for key in path[:-1]:
        target = target[key]
    if op.get("delete"):
        del target[path[-1]]
    else:
        target[path[-1]] = op["value"]
    return document


def case_inputs(case):
    run_spec = copy.deepcopy(TABLE["run_spec"])
    record = copy.deepcopy(TABLE["provenance"])
    for op in case["ops"]:
        if op["on"] == "run_spec":
            run_spec = apply_op(run_spec, op)
    record["run_spec"]["sha256"] = hashlib.sha256(P.canonical_json(run_spec)).hexdigest()
    for op in case["ops"]:
        if op["on"] == "provenance":
            record = apply_op(record, op)
    return record, run_spec


def test_canonical_digest_of_the_table_run_spec():
    digest = hashlib.sha256(P.canonical_json(TABLE["run_spec"])).hexdigest()
    assert digest == TABLE["run_spec_sha256"]


@pytest.mark.parametrize("case", TABLE["cases"], ids=[c["name"] for c in TABLE["cases"]])
def test_validate_result_provenance_table(case):
    record, run_spec = case_inputs(case)
    if case["error"] is None:
        P.validate_result_provenance(record, run_spec)
    else:
        with pytest.raises(P.ProvenanceValidationError) as caught:
            P.validate_result_provenance(record, run_spec)
        assert str(caught.value) == case["error"]


# ---------------------------------------------------------------------------
# Building on a bundle laid out as the bundle builder lays it out.

ENGINE = {
    "name": "gromacs",
    "version": "2022.5",
    "executable": "/usr/bin/gmx",
    "platform": "Linux",
    "accelerator": "CPU",
    "executed": True,
}


SOFTWARE = [
    {"name": "PDBFixer", "version": "1.8.1", "executable": "/usr/lib/python3/dist-packages/pdbfixer"},
    {"name": "GROMACS", "version": "2022.5", "executable": "/usr/bin/gmx"},
]


def canonical(value):
    return P.canonical_json(value)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)


def file_record(root, relative):
    path = os.path.join(root, relative)
    return {"path": relative, "sha256": P.sha256_file(path), "size_bytes": os.path.getsize(path)}


def write_manifest(root, manifest):
    write(os.path.join(root, "manifest.json"), canonical(manifest))


@pytest.fixture
def bundle(tmp_path):
    root = str(tmp_path / "bundle")
    run_spec = copy.deepcopy(TABLE["run_spec"])
    run_spec["inputs"][0]["sha256"] = None
    write(os.path.join(root, "run-spec.json"), canonical(run_spec))
    write(os.path.join(root, "inputs", "structure", "protéine.pdb"), b"ATOM      1  N   MET A   1\n")
    values = dict(TABLE["provenance"]["configuration"]["values"])
    write(os.path.join(root, "workflow", "config.json"), canonical(values))
    write(os.path.join(root, "workflow", "entrypoint.py"), b"# entry\n")
    shutil.copyfile(
        os.path.join(RESOURCES, "quvela", "workflows", "provenance.py"),
        os.path.join(root, "workflow", "provenance.py"),
    )
    copied = file_record(root, "inputs/structure/protéine.pdb")
    manifest = {
        "bundle_id": run_spec["id"],
        "checkpoint_policy": run_spec["checkpoint_policy"],
        "command": {"arguments": ["workflow/entrypoint.py"], "environment": {}, "executable": "python3"},
        "environment": run_spec["environment"],
        "expected_outputs": ["result-manifest.json"],
        "inputs": [
            {
                "bundle_path": copied["path"],
                "logical_name": "structure",
                "sha256": copied["sha256"],
                "size_bytes": copied["size_bytes"],
                "source_uri": run_spec["inputs"][0]["uri"],
            }
        ],
        "quvela_version": "0.1.0",
        "resources": run_spec["resources"],
        "run_spec_id": run_spec["id"],
        "run_spec_sha256": P.sha256_file(os.path.join(root, "run-spec.json")),
        "runtime": [
            file_record(root, "workflow/config.json"),
            file_record(root, "workflow/entrypoint.py"),
            file_record(root, "workflow/provenance.py"),
        ],
        "schema_version": "1.0",
        "workflow": {"id": run_spec["workflow_id"], "mode": run_spec["mode"], "version": run_spec["workflow_version"]},
    }
    write_manifest(root, manifest)

    class Bundle:
        pass

    b = Bundle()
    b.root, b.run_spec, b.manifest = root, run_spec, manifest
    return b


def build_error(root, engine=ENGINE):
    with pytest.raises(P.ProvenanceValidationError) as caught:
        P.build_result_provenance(root, engine)
    return str(caught.value)


def test_built_record_passes_the_checker(bundle):
    record = P.build_result_provenance(bundle.root, ENGINE, SOFTWARE)
    P.validate_result_provenance(record, bundle.run_spec)
    assert record["inputs"][0]["bundle_path"] == "inputs/structure/protéine.pdb"
    assert [r["path"] for r in record["code"]["runtime"]] == [
        "workflow/config.json",
        "workflow/entrypoint.py",
        "workflow/provenance.py",
    ]
    assert record["code"]["bundle_manifest_sha256"] == P.sha256_file(os.path.join(bundle.root, "manifest.json"))
    assert set(record["engine"]) == {"name", "version", "executable", "platform", "accelerator", "executed"}


def test_bundle_root_with_tilde_and_link(bundle, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    os.symlink(bundle.root, str(tmp_path / "linked"))
    record = P.build_result_provenance("~/linked", ENGINE)
    assert record["run_spec"]["id"] == bundle.run_spec["id"]


def test_altered_provenance_module_fails_with_its_runtime_label(bundle):
    with open(os.path.join(bundle.root, "workflow", "provenance.py"), "ab") as handle:
        handle.write(b"#")
    assert build_error(bundle.root) == "runtime[2] checksum does not match the bundle"


def test_same_path_twice_with_dot_prefix(bundle):
    bundle.manifest["runtime"].append(dict(bundle.manifest["runtime"][0], path="./workflow/config.json"))
    write_manifest(bundle.root, bundle.manifest)
    assert build_error(bundle.root) == "bundle runtime inventory contains duplicate paths"


def mutate_manifest(bundle, change):
    change(bundle.manifest)
    write_manifest(bundle.root, bundle.manifest)
    return build_error(bundle.root)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda m: m.update(run_spec_sha256="0" * 64), "RunSpec checksum does not match the bundle manifest"),
        (lambda m: m.update(runtime=[]), "bundle runtime inventory is missing"),
        (lambda m: m.pop("runtime"), "bundle runtime inventory is missing"),
        (lambda m: m["runtime"].__setitem__(1, "x"), "runtime[1] record must be an object"),
        (lambda m: m["runtime"][1].update(path=""), "runtime[1] path is invalid"),
        (lambda m: m["runtime"][1].update(path="a" * 1025), "runtime[1] path is invalid"),
        (lambda m: m["runtime"][1].update(path="/etc/passwd"), "runtime[1] path escapes the bundle"),
        (lambda m: m["runtime"][1].update(path="workflow/../../x"), "runtime[1] path escapes the bundle"),
        (lambda m: m["runtime"][1].update(path="workflow"), "runtime[1] record is incomplete"),
        (lambda m: m["runtime"][1].update(path="workflow/missing.py"), "runtime[1] record is incomplete"),
        (lambda m: m["runtime"][1].update(size_bytes=True), "runtime[1] record is incomplete"),
        (lambda m: m["runtime"][1].update(sha256="abc"), "runtime[1] record is incomplete"),
        (lambda m: m["runtime"][1].update(size_bytes=1), "runtime[1] checksum does not match the bundle"),
        (lambda m: m["runtime"][1].update(sha256="0" * 64), "runtime[1] checksum does not match the bundle"),
        (lambda m: m.update(inputs={}), "bundle input inventory is missing"),
        (lambda m: m["inputs"].__setitem__(0, None), "input[0] record must be an object"),
        (lambda m: m["inputs"][0].update(logical_name=None), "input[0] identity is invalid"),
        (lambda m: m["inputs"][0].update(source_uri=5), "input[0] identity is invalid"),
        (lambda m: m["inputs"][0].update(sha256="f" * 64), "input[0] checksum does not match the bundle"),
        (lambda m: m["inputs"][0].update(bundle_path="../run-spec.json"), "input[0] path escapes the bundle"),
        (
            lambda m: m["inputs"].append(
                {"bundle_path": None, "logical_name": "ref", "sha256": "xyz", "size_bytes": None, "source_uri": "pdb:1ABC"}
            ),
            "input[1] checksum is invalid",
        ),
        (lambda m: m.update(workflow=None), "bundle workflow or environment metadata is missing"),
        (lambda m: m.update(environment=[]), "bundle workflow or environment metadata is missing"),
    ],
)
def test_manifest_faults(bundle, change, message):
    assert mutate_manifest(bundle, change) == message


def test_reference_input_keeps_the_manifest_values(bundle):
    bundle.manifest["inputs"].append(
        {"bundle_path": None, "logical_name": "ref", "sha256": "AB" * 32, "size_bytes": 12, "source_uri": "pdb:6EQE"}
    )
    write_manifest(bundle.root, bundle.manifest)
    record = P.build_result_provenance(bundle.root, ENGINE)
    assert record["inputs"][1] == {
        "logical_name": "ref",
        "source_uri": "pdb:6EQE",
        "bundle_path": None,
        "size_bytes": 12,
        "sha256": "AB" * 32,
    }


def test_link_inside_a_record_path_is_unsafe(bundle, tmp_path):
    outside = tmp_path / "outside.py"
    outside.write_bytes(b"# entry\n")
    os.remove(os.path.join(bundle.root, "workflow", "entrypoint.py"))
    os.symlink(str(outside), os.path.join(bundle.root, "workflow", "entrypoint.py"))
    assert build_error(bundle.root) == "runtime[1] path is unsafe"


def test_linked_directory_on_the_way_is_unsafe(bundle):
    os.rename(os.path.join(bundle.root, "inputs"), os.path.join(bundle.root, "real-inputs"))
    os.symlink("real-inputs", os.path.join(bundle.root, "inputs"))
    assert build_error(bundle.root) == "input[0] path is unsafe"


@pytest.mark.parametrize("name", ["manifest.json", "run-spec.json", "workflow/config.json"])
def test_linked_source_file(bundle, name, tmp_path):
    path = os.path.join(bundle.root, name)
    moved = str(tmp_path / "moved")
    os.rename(path, moved)
    os.symlink(moved, path)
    assert build_error(bundle.root) == "provenance source files cannot be symbolic links"


@pytest.mark.parametrize(
    "name, label", [("manifest.json", "bundle manifest"), ("run-spec.json", "RunSpec"), ("workflow/config.json", "workflow configuration")]
)
def test_unreadable_sources(bundle, name, label):
    path = os.path.join(bundle.root, name)
    write(path, b"[1, 2]")
    assert build_error(bundle.root) == label + " must be a JSON object"
    write(path, b"{\"a\": NaN}")
    assert build_error(bundle.root) == label + " is not readable JSON"
    os.remove(path)
    assert build_error(bundle.root) == label + " is not readable JSON"


@pytest.mark.parametrize(
    "change",
    [
        {"name": ""},
        {"version": None},
        {"executable": 3},
        {"accelerator": ""},
        {"executed": "yes"},
        {"executed": 1},
        {"platform": 1},
    ],
)
def test_incomplete_engine(bundle, change):
    assert build_error(bundle.root, dict(ENGINE, **change)) == "engine provenance is incomplete"


def test_built_record_names_every_engine_and_library_as_name_version_and_executable(bundle):
    given = [dict(SOFTWARE[0], role="structure preparation"), {"name": "NumPy", "version": "1.24.2"}]
    record = P.build_result_provenance(bundle.root, ENGINE, given)
    assert record["software"] == [SOFTWARE[0], {"name": "NumPy", "version": "1.24.2", "executable": None}]
    P.validate_result_provenance(record, bundle.run_spec)


@pytest.mark.parametrize(
    "software, message",
    [
        (None, "software provenance is incomplete"),
        ([], "software provenance is incomplete"),
        ([{"name": "GROMACS"}], "software provenance is incomplete"),
        ([{"name": "GROMACS", "version": "unknown", "executable": ""}], "software provenance is incomplete"),
        (SOFTWARE + [SOFTWARE[1]], "software provenance names one package twice"),
    ],
)
def test_a_real_result_without_a_whole_software_list_is_not_built(bundle, software, message):
    with pytest.raises(P.ProvenanceValidationError) as caught:
        P.build_result_provenance(bundle.root, ENGINE, software)
    assert str(caught.value) == message


def test_a_non_scientific_record_names_no_software(bundle):
    record = P.build_result_provenance(bundle.root, dict(ENGINE, executed=False, version=P.NOT_EXECUTED))
    assert "software" not in record


def test_engine_record_keeps_exactly_six_keys(bundle):
    record = P.build_result_provenance(bundle.root, dict(ENGINE, threads=4, platform=None))
    assert record["engine"] == dict(ENGINE, platform=None)


def test_canonical_json_form():
    value = {"b": [1.0, 1e16, 1e-05, 10], "a": "é\n\"\\/", "c": None, "d": True}
    assert P.canonical_json(value) == '{"a":"é\\n\\"\\\\/","b":[1.0,1e+16,1e-05,10],"c":null,"d":true}'.encode()
