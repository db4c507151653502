"""Stand-in for the vector library: the vector and morsel modules and the kernel registry."""
