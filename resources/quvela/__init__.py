"""Quvela's modules that job bundles carry to the compute target."""
