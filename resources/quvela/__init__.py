"""Quvela's bundle-side modules."""

__version__ = "0.1.0"
