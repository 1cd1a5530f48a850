"""Finite QM-cluster scan workflow script (chemistry.qmmm).

Evaluates an ordered XYZ reaction scan with GFN-xTB through
scripts/engines/qmmm_runner.py; its summary is outputs/workflow-result.json,
beside each frame's xTB output and an energy table under outputs/qm_scan.
"""

import os
import sys

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if BUNDLE_ROOT not in sys.path:
    sys.path.insert(0, BUNDLE_ROOT)

from execution import utils  # noqa: E402
from scripts.engines import qmmm_runner  # noqa: E402

WORKFLOW_ID = "chemistry.qmmm"


def main(config):
    utils.require_real_mode(config)
    output = utils.output_dir(config)
    utils.require_engines(WORKFLOW_ID, qmmm_runner.requirements(config))
    summary = qmmm_runner.run(config, output)
    utils.write_json_atomic(os.path.join(output, "workflow-result.json"), summary)


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
