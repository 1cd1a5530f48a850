"""Protein molecular dynamics workflow script (protein.basic_md).

Prepares the structure, runs GROMACS or OpenMM, analyses the trajectory and
writes a report; its summary is outputs/pipeline_summary.json with the engine
record under "simulation". It honours the configuration's checkpoint policy and
resumes from the recovery folder of a recovery bundle.

Until the scientific pipeline ships, every stage checks what the target offers
and the script exits non-zero without a summary: status 3 naming every missing
engine, else 4.
"""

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


def stages(config):
    engine = config.get("engine", "gromacs")
    runner = RUNNERS.get(engine)
    if runner is None:
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": unknown molecular dynamics engine " + repr(engine), utils.EXIT_CONFIGURATION
        )
    chosen = [structure_prep, runner]
    if not config.get("skip_analysis", False):
        chosen.append(structural)
    if not config.get("skip_report", False):
        chosen.append(report_gen)
    return chosen


def main(config):
    utils.require_real_mode(config)
    output = utils.output_dir(config)
    chosen = stages(config)
    requirements = []
    for stage in chosen:
        requirements.extend(stage.requirements(config))
    utils.require_engines(WORKFLOW_ID, requirements)
    context = {"bundle_root": os.getcwd(), "output": output, "recovery": os.path.isdir("recovery")}
    for stage in chosen:
        stage.run(config, context)
    # Reached only when every stage has produced its results.
    utils.write_json_atomic(os.path.join(output, "pipeline_summary.json"), context["summary"])


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
