"""Vectors: one column of one morsel."""
