"""MACE-MP-0 simulation of a WC-Co interface, used by scripts/workflows/wc_co.py."""

import importlib.util


def available():
    """True when the MACE calculator and its PyTorch can be imported."""
    for name in ("mace", "torch", "ase"):
        try:
            if importlib.util.find_spec(name) is None:
                return False
        except (ImportError, ValueError):
            return False
    return True


def simulate(config, output):
    raise NotImplementedError("the MACE-MP-0 WC-Co simulation is not implemented in this Quvela version")
