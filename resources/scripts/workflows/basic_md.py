"""Protein molecular dynamics workflow script (protein.basic_md).

Prepares the structure with PDBFixer, runs GROMACS or OpenMM, analyses the
trajectory with MDAnalysis and writes an HTML report; its summary is
outputs/pipeline_summary.json with the engine record under "simulation".
With a periodic checkpoint policy GROMACS writes checkpoints as it runs; a
bundle with recovery/resume.json continues production from the first usable
checkpoint candidate instead of starting again.
"""

import json
import os
import sys

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if BUNDLE_ROOT not in sys.path:
    sys.path.insert(0, BUNDLE_ROOT)

from execution import utils  # noqa: E402
from scripts.analysis import structural  # noqa: E402
from scripts.core import structure_prep  # noqa: E402
from scripts.engines import gromacs_runner, openmm_runner  # noqa: E402
from scripts.utils import report_gen  # noqa: E402

WORKFLOW_ID = "protein.basic_md"
RUNNERS = {"gromacs": gromacs_runner, "openmm": openmm_runner}
RESUME_FILE = os.path.join("recovery", "resume.json")
# Stages whose start is told in the job's event log; the engines report
# their own phases with progress lines.
ANNOUNCED = {structure_prep: "Preparation", structural: "Analysis", report_gen: "Report"}
LIMITATIONS = [
    "Short simulations are not converged; RMSD, RMSF and radius of gyration describe this trajectory only.",
    "Structure preparation removes ligands and other hetero groups and does not model missing loops.",
]


def _runner(config):
    engine = config.get("engine", "gromacs")
    runner = RUNNERS.get(engine)
    if runner is None:
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": unknown molecular dynamics engine " + repr(engine), utils.EXIT_CONFIGURATION
        )
    return engine, runner


def _resume_record(engine):
    """recovery/resume.json of a recovery bundle, or None for a fresh run."""
    if not os.path.lexists(RESUME_FILE):
        return None
    if engine != "gromacs":
        raise utils.WorkflowFailure(WORKFLOW_ID + ": only GROMACS runs resume from checkpoints",
                                    utils.EXIT_CONFIGURATION)
    if os.path.islink(RESUME_FILE) or not os.path.isfile(RESUME_FILE):
        raise utils.WorkflowFailure(WORKFLOW_ID + ": recovery/resume.json is not a regular file",
                                    utils.EXIT_CONFIGURATION)
    try:
        with open(RESUME_FILE, "rb") as handle:
            record = json.loads(handle.read().decode("utf-8"))
    except ValueError as error:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": recovery/resume.json is not readable JSON: " + str(error),
                                    utils.EXIT_CONFIGURATION)
    candidates = record.get("candidates") if isinstance(record, dict) else None
    if (record.get("schema_version") != "1.0" or record.get("engine") != "gromacs"
            or not isinstance(candidates, list) or not candidates
            or not all(isinstance(c, dict) for c in candidates)):
        raise utils.WorkflowFailure(WORKFLOW_ID + ": recovery/resume.json is not a GROMACS resume record",
                                    utils.EXIT_CONFIGURATION)
    record["candidates"] = sorted(candidates, key=lambda c: c.get("priority", 0))
    return record


def stages(config):
    engine, runner = _runner(config)
    chosen = [structure_prep, runner]
    if not config.get("skip_analysis", False):
        chosen.append(structural)
    if not config.get("skip_report", False):
        chosen.append(report_gen)
    return engine, chosen


def main(config):
    utils.require_real_mode(config)
    output = utils.output_dir(config)
    engine, chosen = stages(config)
    resume = _resume_record(engine)
    if resume is not None:
        # The checkpoint's run input already holds the prepared system.
        chosen.remove(structure_prep)
    requirements = []
    for stage in chosen:
        requirements.extend(stage.requirements(config))
    utils.require_engines(WORKFLOW_ID, requirements)
    context = {"bundle_root": os.getcwd(), "output": output, "resume": resume}
    for stage in chosen:
        if stage in ANNOUNCED:
            utils.phase_started(ANNOUNCED[stage])
        stage.run(config, context)
    summary = {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "engine": engine,
        "input": config.get("input"),
        "random_seed": config.get("random_seed"),
        "preparation": context.get("preparation"),
        "simulation": context["simulation"],
        "analysis": context.get("analysis"),
        # Every engine and library whose results the summary holds, with the
        # version that produced them.
        "software": context.get("software", []),
        "report": context["report"].replace(os.sep, "/") if "report" in context else None,
        "limitations": LIMITATIONS,
    }
    # Written last: the summary exists only when every stage produced its results.
    utils.write_json_atomic(os.path.join(output, "pipeline_summary.json"), summary)


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
