"""Protein design workflow script (protein.design).

Generates backbones with RFdiffusion and sequences with ProteinMPNN on a CUDA GPU;
its summary is outputs/workflow-result.json.

Until its scientific pipeline ships, the script checks what the target offers and
exits non-zero without a summary: status 3 naming every missing engine, else 4.
"""

import argparse
import importlib.util
import json
import os
import shutil
import sys

EXIT_ENGINE_UNAVAILABLE = 3
EXIT_NOT_IMPLEMENTED = 4
EXIT_CONFIGURATION = 5

WORKFLOW_ID = "protein.design"
PIPELINE = "the protein design pipeline"


def _fail(message, status):
    sys.stderr.write(WORKFLOW_ID + ": " + message + "\n")
    sys.stderr.flush()
    return status


def _refuse_constant(name):
    raise ValueError("non-finite number " + name)


def _load_config(path):
    with open(path, "rb") as handle:
        value = json.loads(handle.read().decode("utf-8"), parse_constant=_refuse_constant)
    if not isinstance(value, dict):
        raise ValueError("workflow configuration must be a JSON object")
    return value


def _executable_found(name):
    if not isinstance(name, str) or not name:
        return False
    if os.sep in name:
        return os.path.isfile(name) and os.access(name, os.X_OK)
    return shutil.which(name) is not None


def _module_found(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def _missing(requirements):
    missing = []
    for kind, name, label in requirements:
        if kind == "executable" and not _executable_found(name):
            missing.append(label + " (executable " + repr(name) + " not found on PATH)")
        elif kind == "path" and not (isinstance(name, str) and os.path.exists(name)):
            missing.append(label + " (" + repr(name) + " does not exist)")
        elif kind == "module" and not _module_found(name):
            missing.append(label + " (Python module " + repr(name) + " not importable by " + sys.executable + ")")
    return missing


def requirements(config):
    return (
        ("path", config.get("rfdiffusion_script"), "RFdiffusion (rfdiffusion_script)"),
        ("path", config.get("rfdiffusion_model_directory"), "RFdiffusion models (rfdiffusion_model_directory)"),
        ("path", config.get("protein_mpnn_script"), "ProteinMPNN (protein_mpnn_script)"),
        ("module", "torch", "PyTorch with CUDA"),
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, help="path of workflow/config.json")
    arguments = parser.parse_args(argv)
    try:
        config = _load_config(arguments.config)
    except (OSError, ValueError) as error:
        return _fail("workflow configuration is not readable JSON: " + str(error), EXIT_CONFIGURATION)
    if config.get("execution_mode") != "real":
        return _fail("workflow script runs only real executions", EXIT_CONFIGURATION)
    missing = _missing(requirements(config))
    if missing:
        return _fail("required engine is not available: " + "; ".join(missing), EXIT_ENGINE_UNAVAILABLE)
    # The engines are present, but this version carries no scientific
    # pipeline for the workflow: report that instead of a result.
    return _fail(PIPELINE + " is not implemented in this Quvela version; no result was produced",
                 EXIT_NOT_IMPLEMENTED)


if __name__ == "__main__":
    sys.exit(main())
