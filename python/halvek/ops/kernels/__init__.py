"""Compute kernels: the native kernel registry and the module that binds to it."""
