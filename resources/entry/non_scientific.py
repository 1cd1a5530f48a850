
NOTICE = "Generated non-scientific output. Do not use as scientific evidence."
MODES = ("demo", "dry_run", "synthetic")


def _result(config, mode):
    result = {
        "schema_version": "1.0",
        "execution_mode": mode,
        "scientific_evidence": False,
        "run_spec_id": config.get("run_spec_id"),
        "workflow_id": "protein.basic_md",
        "notice": NOTICE,
    }
    if mode == "dry_run":
        result["kind"] = "validated_execution_plan"
        result["engine"] = config.get("engine")
        result["input"] = config.get("input")
        result["duration_ns"] = config.get("duration_ns")
        result["equilibration_ns"] = config.get("equilibration_ns")
        result["gpu_requested"] = config.get("gpu")
    elif mode == "demo":
        result["kind"] = "demonstration_result"
        result["example_metrics"] = {"rmsd_nm": 0.21, "radius_of_gyration_nm": 1.47}
    else:
        seed = config.get("random_seed")
        if not isinstance(seed, int) or isinstance(seed, bool):
            raise ContractFailure("non-scientific entrypoint received an invalid random_seed")
        generator = random.Random(seed)
        u1 = generator.random()
        u2 = generator.random()
        result["kind"] = "synthetic_result"
        result["random_seed"] = seed
        result["synthetic_metrics"] = {
            "rmsd_nm": round(0.1 + 0.4 * u1, 6),
            "radius_of_gyration_nm": round(1.0 + 1.5 * u2, 6),
        }
    return result


def main():
    provenance = _load_provenance()
    config = _read_json(CONFIG_PATH)
    mode = config.get("execution_mode") if isinstance(config, dict) else None
    if not isinstance(mode, str) or mode not in MODES:
        raise ContractFailure("non-scientific entrypoint received an unsupported execution mode")
    result = _result(config, mode)
    os.makedirs("outputs", exist_ok=True)
    result_path = "outputs/" + mode + "-result.json"
    _write_json_atomic(result_path, result)
    engine = {
        "name": config.get("engine"),
        "version": "not-executed",
        "executable": "not-executed",
        "platform": None,
        "accelerator": "not-executed",
        "executed": False,
    }
    record = provenance.build_result_provenance(BUNDLE_ROOT, engine)
    artifact = {
        "path": result_path,
        "sha256": provenance.sha256_file(result_path),
        "size_bytes": os.lstat(result_path).st_size,
    }
    _write_json_atomic(
        "result-manifest.json",
        {
            "artifacts": [artifact],
            "execution_mode": mode,
            "provenance": record,
            "schema_version": "1.0",
            "scientific_evidence": False,
            "status": "succeeded",
        },
    )
    return 0
