"""Result provenance of a job bundle.

On the compute target the generated entry script calls
``build_result_provenance`` to tie a result to the exact bundle that produced
it: the run specification, every runtime file and copied input are verified
again against the bundle manifest. The control plane checks the record with
``validate_result_provenance`` (its own copy of the same rules) before it
trusts any declared artifact. This module is self-contained: some bundles
carry nothing else of Quvela.
"""

import hashlib
import json
import os
import platform
import stat

SCHEMA_VERSION = "1.0"
CHUNK_SIZE = 1024 * 1024
CONFIG_PATH = "workflow/config.json"
NOT_EXECUTED = "not-executed"
MAX_RECORD_PATH = 1024

GPU_ACCELERATORS = ("provider-managed", "gpu", "hip", "cuda", "sycl", "opencl")

ENGINE_NAMES = {
    "analysis.trajectory": ("MDAnalysis",),
    "drug.protein_ligand": ("AutoDock Vina",),
    "protein.structure_prediction": ("ColabFold", "ESMFold API"),
    "chemistry.qmmm": ("xTB",),
    "sampling.enhanced": ("GROMACS+PLUMED",),
    "protein.design": ("RFdiffusion+ProteinMPNN",),
    "protein.membrane": ("OpenMM",),
    "nucleic.aptamer": ("ViennaRNA RNAfold",),
    "materials.discovery": ("ASE EMT",),
    "materials.wc_co": ("MACE-MP-0",),
    "protein.coarse_grained": ("GROMACS/Martini",),
    "enzyme.discovery": ("AutoDock Vina candidate screen",),
    "drug.virtual_screening": ("RDKit+AutoDock Vina",),
}


class ProvenanceValidationError(ValueError):
    """A provenance record, or the bundle it describes, does not hold up."""


def canonical_json(value):
    """Sorted keys, no whitespace, UTF-8 with non-ASCII kept, as bytes."""
    return json.dumps(
        value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False
    ).encode("utf-8")


def sha256_file(path, chunk_size=CHUNK_SIZE):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while True:
            chunk = handle.read(chunk_size)
            if not chunk:
                break
            digest.update(chunk)
    return digest.hexdigest()


def _refuse_constant(name):
    raise ValueError("non-finite number " + name)


def _load_json_file(path, label):
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
        value = json.loads(raw.decode("utf-8"), parse_constant=_refuse_constant)
    except (OSError, ValueError):
        raise ProvenanceValidationError(label + " is not readable JSON")
    if not isinstance(value, dict):
        raise ProvenanceValidationError(label + " must be a JSON object")
    return value


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_count(value):
    return _is_int(value) and value >= 0


def _is_text(value):
    return isinstance(value, str) and value != ""


def is_sha256(value):
    return (
        isinstance(value, str)
        and len(value) == 64
        and all(c in "0123456789abcdefABCDEF" for c in value)
    )


def _require_object(value, label):
    if not isinstance(value, dict):
        raise ProvenanceValidationError(label + " must be an object")
    return value


def json_equal(a, b):
    """JSON equality: numbers by value, booleans are not numbers, objects unordered."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        if set(a) != set(b):
            return False
        return all(json_equal(a[key], b[key]) for key in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, str) and isinstance(b, str):
        return a == b
    return False


def normalize_engine(engine):
    """The six keys of an engine record, or ProvenanceValidationError."""
    if not isinstance(engine, dict):
        raise ProvenanceValidationError("engine provenance is incomplete")
    for key in ("name", "version", "executable", "accelerator"):
        if not _is_text(engine.get(key)):
            raise ProvenanceValidationError("engine provenance is incomplete")
    if not isinstance(engine.get("executed"), bool):
        raise ProvenanceValidationError("engine provenance is incomplete")
    platform_name = engine.get("platform")
    if platform_name is not None and not isinstance(platform_name, str):
        raise ProvenanceValidationError("engine provenance is incomplete")
    return {
        "name": engine["name"],
        "version": engine["version"],
        "executable": engine["executable"],
        "platform": platform_name,
        "accelerator": engine["accelerator"],
        "executed": engine["executed"],
    }


def normalize_software(software):
    """The engines and libraries a result was computed with, each as name,
    version and executable (the program's path or the package's folder, or
    null), in the order given; or ProvenanceValidationError."""
    if not isinstance(software, list) or not software:
        raise ProvenanceValidationError("software provenance is incomplete")
    records = []
    names = set()
    for item in software:
        if not isinstance(item, dict) or not _is_text(item.get("name")) or not _is_text(item.get("version")):
            raise ProvenanceValidationError("software provenance is incomplete")
        executable = item.get("executable")
        if executable is not None and not _is_text(executable):
            raise ProvenanceValidationError("software provenance is incomplete")
        if item["name"] in names:
            raise ProvenanceValidationError("software provenance names one package twice")
        names.add(item["name"])
        records.append({"name": item["name"], "version": item["version"], "executable": executable})
    return records


# ---------------------------------------------------------------------------
# Building, on the compute target.

_NO_SOFTWARE = object()


def _inside(root, path):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _verify_file_record(root, record, label):
    if not isinstance(record, dict):
        raise ProvenanceValidationError(label + " record must be an object")
    path = record.get("path")
    if not isinstance(path, str) or path == "" or len(path) > MAX_RECORD_PATH or "\x00" in path:
        raise ProvenanceValidationError(label + " path is invalid")
    parts = path.split("/")
    if path.startswith("/") or ".." in parts:
        raise ProvenanceValidationError(label + " path escapes the bundle")
    current = root
    for part in parts:
        if part in ("", "."):
            continue
        current = os.path.join(current, part)
        if os.path.islink(current):
            raise ProvenanceValidationError(label + " path is unsafe")
    resolved = os.path.realpath(os.path.join(root, path))
    if not _inside(root, resolved):
        raise ProvenanceValidationError(label + " path is unsafe")
    try:
        info = os.lstat(resolved)
    except FileNotFoundError:
        info = None
    size = record.get("size_bytes")
    digest = record.get("sha256")
    if info is None or not stat.S_ISREG(info.st_mode) or not _is_count(size) or not is_sha256(digest):
        raise ProvenanceValidationError(label + " record is incomplete")
    if info.st_size != size or sha256_file(resolved) != digest.lower():
        raise ProvenanceValidationError(label + " checksum does not match the bundle")
    relative = os.path.relpath(resolved, root).replace(os.sep, "/")
    return {"path": relative, "size_bytes": size, "sha256": digest.lower()}


def _python_facts():
    return {
        "implementation": platform.python_implementation(),
        "version": platform.python_version(),
    }


def _system_facts():
    return {
        "name": platform.system(),
        "release": platform.release(),
        "machine": platform.machine(),
    }


def build_result_provenance(bundle_root, engine, software=_NO_SOFTWARE):
    """The record of a result. A real run's entry script passes the list of
    engines and libraries its workflow reported; a non-scientific result ran
    none and passes nothing."""
    root = os.path.realpath(os.path.abspath(os.path.expanduser(str(bundle_root))))
    manifest_path = os.path.join(root, "manifest.json")
    run_spec_path = os.path.join(root, "run-spec.json")
    config_path = os.path.join(root, CONFIG_PATH)
    for path in (manifest_path, run_spec_path, config_path):
        if os.path.islink(path):
            raise ProvenanceValidationError("provenance source files cannot be symbolic links")
    manifest = _load_json_file(manifest_path, "bundle manifest")
    run_spec = _load_json_file(run_spec_path, "RunSpec")
    configuration = _load_json_file(config_path, "workflow configuration")

    run_spec_sha256 = sha256_file(run_spec_path)
    declared = manifest.get("run_spec_sha256")
    if not isinstance(declared, str) or declared.lower() != run_spec_sha256:
        raise ProvenanceValidationError("RunSpec checksum does not match the bundle manifest")

    runtime = manifest.get("runtime")
    if not isinstance(runtime, list) or not runtime:
        raise ProvenanceValidationError("bundle runtime inventory is missing")
    verified_runtime = [
        _verify_file_record(root, record, "runtime[" + str(index) + "]")
        for index, record in enumerate(runtime)
    ]
    seen = set()
    for record in verified_runtime:
        if record["path"] in seen:
            raise ProvenanceValidationError("bundle runtime inventory contains duplicate paths")
        seen.add(record["path"])

    inputs = manifest.get("inputs")
    if not isinstance(inputs, list):
        raise ProvenanceValidationError("bundle input inventory is missing")
    verified_inputs = []
    for index, record in enumerate(inputs):
        label = "input[" + str(index) + "]"
        if not isinstance(record, dict):
            raise ProvenanceValidationError(label + " record must be an object")
        if not isinstance(record.get("logical_name"), str) or not isinstance(record.get("source_uri"), str):
            raise ProvenanceValidationError(label + " identity is invalid")
        if record.get("bundle_path") is not None:
            checked = _verify_file_record(
                root,
                {
                    "path": record.get("bundle_path"),
                    "size_bytes": record.get("size_bytes"),
                    "sha256": record.get("sha256"),
                },
                label,
            )
            bundle_path, size, digest = checked["path"], checked["size_bytes"], checked["sha256"]
        else:
            digest = record.get("sha256")
            if digest is not None and not is_sha256(digest):
                raise ProvenanceValidationError(label + " checksum is invalid")
            bundle_path, size = None, record.get("size_bytes")
        verified = {
            "logical_name": record["logical_name"],
            "source_uri": record["source_uri"],
            "bundle_path": bundle_path,
            "size_bytes": size,
            "sha256": digest,
        }
        # A structure fetched for a PDB identifier keeps the address it was
        # served from beside its digest.
        retrieved_from = record.get("retrieved_from")
        if retrieved_from is not None:
            if not isinstance(retrieved_from, str) or bundle_path is None:
                raise ProvenanceValidationError(label + " source address is invalid")
            verified["retrieved_from"] = retrieved_from
        verified_inputs.append(verified)

    workflow = manifest.get("workflow")
    environment = manifest.get("environment")
    if not isinstance(workflow, dict) or not isinstance(environment, dict):
        raise ProvenanceValidationError("bundle workflow or environment metadata is missing")

    record = {
        "schema_version": SCHEMA_VERSION,
        "run_spec": {"id": run_spec.get("id"), "sha256": run_spec_sha256},
        "workflow": workflow,
        "inputs": verified_inputs,
        "configuration": {
            "path": CONFIG_PATH,
            "size_bytes": os.stat(config_path).st_size,
            "sha256": sha256_file(config_path),
            "values": configuration,
        },
        "engine": normalize_engine(engine),
        "environment": {
            "declared": environment,
            "python": _python_facts(),
            "system": _system_facts(),
        },
        "code": {
            "quvela_version": manifest.get("quvela_version"),
            "bundle_manifest_sha256": sha256_file(manifest_path),
            "runtime": verified_runtime,
        },
    }
    if software is not _NO_SOFTWARE:
        record["software"] = normalize_software(software)
    return record


# ---------------------------------------------------------------------------
# Checking, against the run that was asked for.


def accepted_engine_names(run_spec):
    parameters = run_spec.get("parameters")
    if not isinstance(parameters, dict):
        parameters = {}
    engine = parameters.get("engine")
    if _is_text(engine):
        return {engine}
    workflow_id = run_spec.get("workflow_id")
    if not _is_text(workflow_id):
        return set()
    if workflow_id == "protein.basic_md":
        return {"gromacs"}
    if workflow_id == "protein.mutation_scan":
        names = {"ColabFold/ESMFold", workflow_id}
        validation_ns = parameters.get("validation_ns", 0)
        if isinstance(validation_ns, bool) or not isinstance(validation_ns, (int, float)):
            validation_ns = 0
        md_engine = parameters.get("md_engine", "gromacs")
        if validation_ns > 0 and _is_text(md_engine):
            names.add("ColabFold/ESMFold+" + md_engine)
        return names
    return set(ENGINE_NAMES.get(workflow_id, ())) | {workflow_id}


def gpu_evidence(accelerator):
    text = accelerator.lower()
    return text in GPU_ACCELERATORS or "gpu" in text


def _bad_relative_path(path):
    if not _is_text(path):
        return True
    if path.startswith(("/", "\\")):
        return True
    return ".." in path.replace("\\", "/").split("/")


def _requested_gpus(run_spec):
    resources = run_spec.get("resources")
    gpus = resources.get("gpus") if isinstance(resources, dict) else 0
    return _is_int(gpus) and gpus > 0


def validate_result_provenance(provenance, run_spec):
    """Fail with ProvenanceValidationError unless the record belongs to run_spec."""
    fail = ProvenanceValidationError
    record = _require_object(provenance, "result provenance")
    if record.get("schema_version") != SCHEMA_VERSION:
        raise fail("result provenance schema is unsupported")

    identity = _require_object(record.get("run_spec"), "run_spec provenance")
    expected_sha256 = hashlib.sha256(canonical_json(run_spec)).hexdigest()
    claimed_sha256 = identity.get("sha256")
    if (
        not isinstance(identity.get("id"), str)
        or identity.get("id") != run_spec.get("id")
        or not is_sha256(claimed_sha256)
        or claimed_sha256.lower() != expected_sha256
    ):
        raise fail("result provenance RunSpec identity is invalid")

    workflow = _require_object(record.get("workflow"), "workflow provenance")
    expected_workflow = {
        "id": run_spec.get("workflow_id"),
        "version": run_spec.get("workflow_version"),
        "mode": run_spec.get("mode"),
    }
    if not json_equal(workflow, expected_workflow):
        raise fail("result provenance workflow does not match RunSpec")

    inputs = record.get("inputs")
    if not isinstance(inputs, list):
        raise fail("result provenance inputs must be a list")
    by_name = {}
    for item in inputs:
        item = _require_object(item, "input provenance")
        name = item.get("logical_name")
        if not isinstance(name, str) or name in by_name:
            raise fail("result provenance input identity is invalid")
        by_name[name] = item
    declared_inputs = run_spec.get("inputs") or []
    if set(by_name) != {ref.get("logical_name") for ref in declared_inputs}:
        raise fail("result provenance input inventory does not match RunSpec")
    for ref in declared_inputs:
        item = by_name[ref.get("logical_name")]
        if not isinstance(item.get("source_uri"), str) or item.get("source_uri") != ref.get("uri"):
            raise fail("result provenance input source does not match RunSpec")
        declared_digest = ref.get("sha256")
        if declared_digest is not None:
            digest = item.get("sha256")
            if not isinstance(digest, str) or digest.lower() != str(declared_digest).lower():
                raise fail("result provenance input checksum does not match RunSpec")

    configuration = _require_object(record.get("configuration"), "configuration provenance")
    if (
        configuration.get("path") != CONFIG_PATH
        or not _is_count(configuration.get("size_bytes"))
        or not is_sha256(configuration.get("sha256"))
    ):
        raise fail("result provenance configuration record is invalid")
    values = _require_object(configuration.get("values"), "compiled configuration")
    parameters = _require_object(run_spec.get("parameters"), "RunSpec parameters")
    for key, value in parameters.items():
        if key not in values or not json_equal(values[key], value):
            raise fail("compiled configuration does not match RunSpec parameters")
    if values.get("run_spec_id") != run_spec.get("id") or values.get("execution_mode") != run_spec.get("mode"):
        raise fail("compiled configuration identity does not match RunSpec")
    if "gpu" in values:
        if not isinstance(values["gpu"], bool):
            raise fail("compiled configuration GPU flag is invalid")
        flag = values["gpu"]
    elif "gpus" in values:
        if not _is_count(values["gpus"]):
            raise fail("compiled configuration GPU count is invalid")
        flag = values["gpus"] > 0
    else:
        flag = None
    requests_gpus = _requested_gpus(run_spec)
    if flag is not None and flag != requests_gpus:
        raise fail("compiled configuration identity does not match RunSpec")

    environment = _require_object(record.get("environment"), "environment provenance")
    declared = _require_object(environment.get("declared"), "declared environment")
    if not json_equal(declared, run_spec.get("environment")):
        raise fail("declared environment provenance does not match RunSpec")
    python = _require_object(environment.get("python"), "Python environment provenance")
    system = _require_object(environment.get("system"), "system environment provenance")
    if not all(_is_text(python.get(key)) for key in ("implementation", "version")) or not all(
        _is_text(system.get(key)) for key in ("name", "release", "machine")
    ):
        raise fail("runtime environment provenance is incomplete")

    engine = normalize_engine(_require_object(record.get("engine"), "engine provenance"))
    real = run_spec.get("mode") == "real"
    if engine["name"] not in accepted_engine_names(run_spec) or engine["executed"] is not real:
        raise fail("engine provenance does not match RunSpec execution")
    if real and engine["version"] == NOT_EXECUTED:
        raise fail("scientific result lacks an executed engine version")
    if not real and engine["version"] != NOT_EXECUTED:
        raise fail("non-scientific result claims an executed engine version")
    if real and requests_gpus and not gpu_evidence(engine["accelerator"]):
        raise fail("GPU-requested result lacks GPU engine provenance")
    # A real result names every engine and library it was computed with; a
    # non-scientific one ran none.
    if real:
        normalize_software(record.get("software"))
    elif "software" in record:
        raise fail("non-scientific result claims executed software")

    code = _require_object(record.get("code"), "code provenance")
    if not _is_text(code.get("quvela_version")) or not is_sha256(code.get("bundle_manifest_sha256")):
        raise fail("code provenance identity is incomplete")
    runtime = code.get("runtime")
    if not isinstance(runtime, list) or not runtime:
        raise fail("code provenance runtime inventory is missing")
    seen = set()
    for item in runtime:
        item = _require_object(item, "runtime provenance")
        path = item.get("path")
        if (
            _bad_relative_path(path)
            or path in seen
            or not _is_count(item.get("size_bytes"))
            or not is_sha256(item.get("sha256"))
        ):
            raise fail("code provenance runtime record is invalid")
        seen.add(path)
