
WORKFLOW_SCRIPT = "scripts/workflows/protein_ligand.py"
SUMMARY_PATH = "outputs/docking_results.json"


def main():
    provenance = _load_provenance()
    config = _read_json(CONFIG_PATH)
    if not isinstance(config, dict) or config.get("execution_mode") != "real" or config.get("gpu") is not False:
        raise ContractFailure("protein-ligand docking requires real CPU execution")
    status = _run_workflow(WORKFLOW_SCRIPT)
    if status != 0:
        return status
    if not _regular_file(SUMMARY_PATH):
        raise ContractFailure("docking workflow did not record docking_results.json")
    summary = _read_json(SUMMARY_PATH)
    engine = summary.get("engine") if isinstance(summary, dict) else None
    if (
        not isinstance(engine, dict)
        or summary.get("workflow_id") != "drug.protein_ligand"
        or not isinstance(summary.get("run_spec_id"), str)
        or summary.get("run_spec_id") != config.get("run_spec_id")
        or engine.get("name") != "AutoDock Vina"
        or engine.get("executed") is not True
        or engine.get("accelerator") != "CPU"
    ):
        raise ContractFailure("docking workflow provenance does not match configuration")
    returned_modes = summary.get("returned_modes", 0)
    if (
        not _is_number(returned_modes)
        or returned_modes < 1
        or not _is_number(summary.get("best_affinity_kcal_mol"))
    ):
        raise ContractFailure("docking workflow did not record valid scored poses")
    return _finish_real(provenance, engine, summary)
