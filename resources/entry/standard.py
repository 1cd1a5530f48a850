
WORKFLOW_ID = __workflow_id__
WORKFLOW_SCRIPT = __workflow_script__

SUMMARY_PATH = "outputs/workflow-result.json"


def main():
    provenance = _load_provenance()
    config = _read_json(CONFIG_PATH)
    if not isinstance(config, dict) or config.get("execution_mode") != "real":
        raise ContractFailure("real workflow entrypoint received a non-real execution mode")
    status = _run_workflow(WORKFLOW_SCRIPT)
    if status != 0:
        return status
    if not _regular_file(SUMMARY_PATH):
        raise ContractFailure("workflow did not record workflow-result.json")
    summary = _read_json(SUMMARY_PATH)
    engine = summary.get("engine") if isinstance(summary, dict) else None
    if (
        not isinstance(engine, dict)
        or summary.get("workflow_id") != WORKFLOW_ID
        or not isinstance(summary.get("run_spec_id"), str)
        or summary.get("run_spec_id") != config.get("run_spec_id")
        or summary.get("status") != "succeeded"
        or engine.get("executed") is not True
    ):
        raise ContractFailure("workflow result does not satisfy the scientific execution contract")
    return _finish_real(provenance, engine, summary)
