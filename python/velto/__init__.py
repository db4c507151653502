"""The .velto columnar file format: a streaming writer and a validating reader of morsels."""

# The vector model's exported functions bind when velto_native is loaded, to the first
# definition in the process's global symbol scope, so the vector library must be there by
# then: otherwise this module would keep shared selections of its own beside the library's.
# Its absence is reported by velto_native's start-up, which imports it.
try:
    import halvek.vectors  # noqa: F401
except ImportError:
    pass
