
WORKFLOW_SCRIPT = "scripts/workflows/trajectory_analysis.py"
SUMMARY_PATH = "outputs/trajectory_analysis.json"


def main():
    provenance = _load_provenance()
    config = _read_json(CONFIG_PATH)
    if not isinstance(config, dict) or config.get("execution_mode") != "real" or config.get("gpu") is not False:
        raise ContractFailure("trajectory analysis requires real CPU execution")
    status = _run_workflow(WORKFLOW_SCRIPT)
    if status != 0:
        return status
    if not _regular_file(SUMMARY_PATH):
        raise ContractFailure("trajectory workflow did not record trajectory_analysis.json")
    summary = _read_json(SUMMARY_PATH)
    engine = summary.get("engine") if isinstance(summary, dict) else None
    if (
        not isinstance(engine, dict)
        or summary.get("workflow_id") != "analysis.trajectory"
        or not isinstance(summary.get("run_spec_id"), str)
        or summary.get("run_spec_id") != config.get("run_spec_id")
        or engine.get("name") != "MDAnalysis"
        or engine.get("executed") is not True
    ):
        raise ContractFailure("trajectory workflow provenance does not match configuration")
    return _finish_real(provenance, engine, summary)
