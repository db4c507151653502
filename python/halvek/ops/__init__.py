"""Operators of the vector library."""
