"""Quvela's modules that job bundles carry to the compute target."""

__version__ = "0.1.0"
