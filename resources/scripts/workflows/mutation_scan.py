"""Mutation scan workflow script (protein.mutation_scan).

Predicts point-mutant structures (scripts/workflows/structure_predict.py and
the bundle's FASTA inspector) and, when validation_ns is above 0, validates
each with molecular dynamics (scripts/workflows/basic_md.py); its summary is
outputs/workflow-result.json.

Until the scientific pipeline ships, the script checks what the target offers
and exits non-zero without a summary: status 3 naming every missing engine,
else 4.
"""

import os
import sys

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if BUNDLE_ROOT not in sys.path:
    sys.path.insert(0, BUNDLE_ROOT)

from execution import utils  # noqa: E402
from scripts.engines import gromacs_runner, openmm_runner  # noqa: E402

WORKFLOW_ID = "protein.mutation_scan"


def requirements(config):
    needs = [("module", "quvela.workflows.fasta", "the bundle's FASTA inspector")]
    if config.get("prediction_method", "auto") in ("auto", "colabfold"):
        needs.append(("executable", "colabfold_batch", "ColabFold"))
    validation_ns = config.get("validation_ns", 0.0)
    if isinstance(validation_ns, (int, float)) and not isinstance(validation_ns, bool) and validation_ns > 0:
        runner = openmm_runner if config.get("md_engine") == "openmm" else gromacs_runner
        needs.extend(runner.requirements(config))
    return needs


def main(config):
    utils.require_real_mode(config)
    utils.output_dir(config)
    utils.require_engines(WORKFLOW_ID, requirements(config))
    utils.not_implemented(WORKFLOW_ID, "the mutation scan pipeline")


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
