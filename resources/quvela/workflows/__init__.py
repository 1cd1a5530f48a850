"""Workflow helpers that job bundles carry to the compute target."""
