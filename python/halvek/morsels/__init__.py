"""Morsels: batches of equal-length column vectors."""
