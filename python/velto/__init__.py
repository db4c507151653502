"""The .velto columnar file format: a streaming writer and a validating reader of morsels."""
