
MAX_ARTIFACT_PATH = 240
# Finalisation fetches each listed file by its portable relative name and
# records it as the artifact "output/" + path (at most 32 components), so the
# listing admits only names that both accept.
MAX_ARTIFACT_COMPONENTS = 31
PORTABLE_COMPONENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _regular_file(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def _run_workflow(script):
    # Same interpreter, working directory, environment and standard streams;
    # no time limit.
    status = subprocess.call([sys.executable, script, "--config", CONFIG_PATH])
    if status < 0:
        return 256 + status
    return status


def _listed_path(parts):
    relative = "/".join(("outputs",) + parts)
    if len(relative) > MAX_ARTIFACT_PATH:
        return None
    if not all(c.isalpha() or c.isnumeric() or c in "._-/" for c in relative):
        return None
    if len(parts) + 1 > MAX_ARTIFACT_COMPONENTS:
        return None
    if not all(PORTABLE_COMPONENT.fullmatch(part) for part in parts):
        return None
    return relative


def _list_artifacts(sha256_file):
    outputs = os.path.join(BUNDLE_ROOT, "outputs")
    resolved_outputs = os.path.realpath(outputs)
    found = []
    for directory, _, filenames in os.walk(outputs):
        base = os.path.relpath(directory, outputs)
        prefix = () if base == "." else tuple(base.split(os.sep))
        for name in filenames:
            found.append(prefix + (name,))
    artifacts = []
    for parts in sorted(found):
        relative = _listed_path(parts)
        if relative is None:
            continue
        path = os.path.join(BUNDLE_ROOT, relative)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISREG(info.st_mode):
            continue
        if not os.path.realpath(path).startswith(resolved_outputs + os.sep):
            continue
        artifacts.append({"path": relative, "sha256": sha256_file(path), "size_bytes": info.st_size})
    return artifacts


def _finish_real(provenance, engine, summary):
    artifacts = _list_artifacts(provenance.sha256_file)
    # The engines and libraries the workflow reported; a summary without
    # them fails the provenance record.
    software = summary.get("software") if isinstance(summary, dict) else None
    record = provenance.build_result_provenance(BUNDLE_ROOT, engine, software)
    _write_json_atomic(
        "result-manifest.json",
        {
            "artifacts": artifacts,
            "execution_mode": "real",
            "provenance": record,
            "schema_version": "1.0",
            "scientific_evidence": True,
            "status": "succeeded",
        },
    )
    return 0
