"""Builds a few vectors and a morsel and prints them (grows into a real write and read)."""
import subprocess
import sys

print("velto example: the vector model")
