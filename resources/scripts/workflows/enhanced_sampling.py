"""Enhanced sampling workflow script (sampling.enhanced).

Runs well-tempered metadynamics from an equilibrated GROMACS run input with
PLUMED through scripts/engines/plumed_runner.py; its summary is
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
from scripts.engines import plumed_runner  # noqa: E402

WORKFLOW_ID = "sampling.enhanced"


def main(config):
    utils.require_real_mode(config)
    output = utils.output_dir(config)
    utils.require_engines(WORKFLOW_ID, plumed_runner.requirements(config))
    summary = plumed_runner.run(config, output)
    utils.write_json_atomic(os.path.join(output, "workflow-result.json"), summary)


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
