"""Runs ctest with the given arguments and prints one line per test program instead of a Start
and a Passed line per test. Failures, their output and ctest's closing lines come through as
ctest prints them (CI reads the closing "tests passed ... out of N" line). Exits as ctest did."""
import collections
import json
import os
import re
import subprocess
import sys

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(?:\*\*\*)?(.+?)\s+([\d.]+) sec\s*$")
START = re.compile(r"^\s*Start\s+\d+: ")
CLOSING = re.compile(r"^\d+% tests passed")


def program_of(test, build):
    """The program a test runs when the build made it, else the test itself (a script)."""
    command = test.get("command") or [""]
    if os.path.abspath(command[0]).startswith(build + os.sep):
        return os.path.basename(command[0])
    return test["name"]


def main(args):
    if any(arg in ("-h", "--help") for arg in args):
        print(f"usage: .venv/bin/python scripts/ctest_progress.py CTEST_ARG...\n\n{__doc__}\n"
              f"scripts/test.sh runs it; its arguments are ctest's (e.g. --test-dir build/dev "
              f"-R FILTER).")
        return 0
    build = os.path.abspath(args[args.index("--test-dir") + 1] if "--test-dir" in args else ".")
    listed = subprocess.run(["ctest", *args, "--show-only=json-v1"], capture_output=True,
                            text=True)
    programs = {}
    if listed.returncode == 0:
        tests = json.loads(listed.stdout).get("tests", [])
        programs = {t["name"]: program_of(t, build) for t in tests}
    remaining = collections.Counter(programs.values())
    tally = collections.defaultdict(collections.Counter)
    seconds = collections.Counter()

    run = subprocess.Popen(["ctest", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, bufsize=1)
    in_labels = False
    # A failed program's line waits until its output has been printed.
    pending = []

    def flush():
        for text in pending:
            print(text, flush=True)
        pending.clear()

    for line in run.stdout:
        if START.match(line):
            continue
        if line.startswith("Label Time Summary:"):
            in_labels = True
        if in_labels:
            in_labels = line.strip() != ""
            continue
        result = RESULT.match(line)
        if result or CLOSING.match(line):
            flush()
        if not result:
            sys.stdout.write(line)
            sys.stdout.flush()
            continue
        name, status, secs = result.groups()
        program = programs.get(name, name)
        outcome = ("passed" if status == "Passed" else
                   "skipped" if status in ("Skipped", "Not Run (Disabled)") else "failed")
        if outcome == "failed":
            sys.stdout.write(line)
        tally[program][outcome] += 1
        seconds[program] += float(secs)
        remaining[program] -= 1
        if remaining[program] <= 0:
            counts = tally.pop(program)
            mark = "FAIL" if counts["failed"] else "ok"
            shown = ", ".join(f"{counts[k]} {k}" for k in ("passed", "failed", "skipped")
                              if counts[k])
            pending.append(f"  {mark:<4} {program}: {shown} ({seconds[program]:.1f} s)")
            if outcome != "failed":
                flush()
    flush()
    return run.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
