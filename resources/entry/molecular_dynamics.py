
WORKFLOW_SCRIPT = "scripts/workflows/basic_md.py"
SUMMARY_PATH = "outputs/pipeline_summary.json"


def main():
    provenance = _load_provenance()
    config = _read_json(CONFIG_PATH)
    if not isinstance(config, dict) or config.get("execution_mode") != "real":
        raise ContractFailure("real entrypoint received a non-real execution mode")
    status = _run_workflow(WORKFLOW_SCRIPT)
    if status != 0:
        return status
    if not _regular_file(SUMMARY_PATH):
        raise ContractFailure("scientific workflow did not record pipeline_summary.json")
    summary = _read_json(SUMMARY_PATH)
    simulation = summary.get("simulation") if isinstance(summary, dict) else None
    if not isinstance(simulation, dict):
        raise ContractFailure("scientific workflow did not record engine provenance")
    engine = {key: simulation.get(key) for key in ENGINE_KEYS}
    if engine["name"] != config.get("engine") or engine["executed"] is not True:
        raise ContractFailure("scientific workflow engine provenance does not match configuration")
    return _finish_real(provenance, engine, summary)
