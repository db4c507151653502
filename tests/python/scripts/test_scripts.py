"""The build progress of scripts/env.sh, the README check of scripts/check_readme.py, and the
--help of every script."""
import itertools
import os
import pathlib
import pty
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "scripts"))
import check_readme  # noqa: E402


def ninja_lines(total, extra=()):
    """What the build tool prints for `total` steps, with `extra` lines after the first."""
    lines = [f"[{k}/{total}] Building CXX object unit{k}.o" for k in range(1, total + 1)]
    return "\n".join(lines[:1] + list(extra) + lines[1:]) + "\n"


def in_env(script, tmp_path, tty=False):
    """Runs `script` in bash with scripts/env.sh sourced, the build tree under tmp_path;
    returns (exit status, stdout, stderr); on a terminal stdout and stderr come as one."""
    env = dict(os.environ, VELTO_BUILD_DIR=str(tmp_path))
    command = ["bash", "-c", f"source {ROOT}/scripts/env.sh\n{script}"]
    if not tty:
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr
    parent, child = pty.openpty()
    proc = subprocess.Popen(command, env=env, stdin=child, stdout=child, stderr=child)
    os.close(child)
    out = b""
    while True:
        try:
            chunk = os.read(parent, 4096)
        except OSError:  # the terminal is gone once the shell has ended
            break
        if not chunk:
            break
        out += chunk
    os.close(parent)
    return proc.wait(), out.decode().replace("\r\n", "\n"), ""


def fake_build(output, status):
    """A `cmake` that prints `output` and exits with `status`, in place of the real one."""
    quoted = output.replace("'", "'\\''")
    return f"cmake() {{ printf '%s' '{quoted}'; return {status}; }}\n"


def without_seconds(out):
    """The lines of a log's progress without the seconds since the start that end each."""
    return [re.sub(r", \d+ s$", "", line) for line in out.splitlines()]


@pytest.mark.parametrize("total, shown", [
    (20, [2, 4, 6, 8, 10, 12, 14, 16, 18, 20]),
    (10, list(range(1, 11))),
    (3, [1, 2, 3]),
    (25, [3, 5, 8, 10, 13, 15, 18, 20, 23, 25]),
])
def test_progress_in_a_log_is_a_line_at_every_tenth(tmp_path, total, shown):
    status, out, err = in_env(fake_build(ninja_lines(total, ["warning: kept in the log"]), 0) +
                              "build_quietly", tmp_path)
    assert status == 0 and err == ""
    assert without_seconds(out) == [f"[{k}/{total}] building" for k in shown] + [
        f"the build gave warnings (1 lines); see {tmp_path}/build.log"]
    log = (tmp_path / "build.log").read_text()
    assert log == ninja_lines(total, ["warning: kept in the log"])


def test_a_last_line_without_its_newline_still_counts(tmp_path):
    output = ninja_lines(2).rstrip("\n")
    status, out, _ = in_env(fake_build(output, 0) + "build_quietly", tmp_path)
    assert status == 0
    assert without_seconds(out) == ["[1/2] building", "[2/2] building"]
    assert (tmp_path / "build.log").read_text() == output + "\n"


def test_progress_in_a_log_goes_on_while_the_build_tool_is_silent(tmp_path):
    # Silent before its first line and in the middle of its second; with a line a second.
    build = ("cmake() { sleep 2; printf '[1/2] Building a\\n[2/2] Bui'; sleep 2; "
             "printf 'lding b\\n'; }\nprogress_seconds=1\n")
    status, out, _ = in_env(build + "build_quietly", tmp_path)
    assert status == 0
    runs = [(line, len(list(same))) for line, same in itertools.groupby(without_seconds(out))]
    # The step reached, again at every silent second: at least once before the first step's
    # line and once after it.
    assert [line for line, _ in runs] == ["building", "[1/2] building", "[2/2] building"], out
    assert runs[0][1] >= 1 and runs[1][1] >= 2, out
    seconds = [int(re.search(r"(\d+) s$", line).group(1)) for line in out.splitlines()]
    assert seconds == sorted(seconds) and seconds[0] >= 1 and seconds[-1] >= 3, out
    assert (tmp_path / "build.log").read_text() == "[1/2] Building a\n[2/2] Building b\n"


def test_progress_on_a_terminal_is_one_line_rewritten(tmp_path):
    status, out, _ = in_env(fake_build(ninja_lines(3), 0) + "build_quietly", tmp_path, tty=True)
    assert status == 0
    assert out == "".join(f"\r\033[K[{k}/3] building" for k in (1, 2, 3)) + "\r\033[K"


@pytest.mark.parametrize("tty", [False, True], ids=["log", "terminal"])
@pytest.mark.parametrize("total, said", [(50, False), (51, True), (400, True)])
def test_a_build_of_many_steps_says_so_as_it_starts(tmp_path, tty, total, said):
    # CMake re-checking its globs and re-running itself, steps of their own before the build's.
    output = ("[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n" +
              ninja_lines(total))
    status, out, _ = in_env(fake_build(output, 0) + "build_quietly", tmp_path, tty=tty)
    assert status == 0
    notice = f"{total} steps to build: this takes minutes\n"
    assert out.count(notice) == int(said), out
    if not tty:  # every tenth of the build itself
        assert sum(f"/{total}] building" in line for line in out.splitlines()) == 10, out
    if said:  # before the build's steps, on a line of its own
        first = out.index(notice)
        assert out.index(f"/{total}] building") > first, out
        assert out[:first].endswith("\r\033[K" if tty else "\n") or first == 0, out


@pytest.mark.parametrize("tty", [False, True], ids=["log", "terminal"])
def test_a_failed_build_prints_its_output_in_full(tmp_path, tty):
    output = ninja_lines(4, ["unit1.cc:3:1: error: expected ';'", "ninja: build stopped"])
    status, out, err = in_env(fake_build(output, 1) + "build_quietly || echo rc=$?", tmp_path,
                              tty=tty)
    assert status == 0
    assert "rc=1" in out
    shown = err if not tty else out
    assert output in shown
    assert f"its output is above and in {tmp_path}/build.log" in shown


@pytest.mark.parametrize("ninja_file, said", [(False, True), (True, False)],
                         ids=["cold", "configured"])
def test_a_cold_tree_is_announced(tmp_path, ninja_file, said):
    if ninja_file:
        (tmp_path / "build.ninja").write_text("")
    status, out, _ = in_env("cmake() { :; }\nconfigure", tmp_path)
    assert status == 0
    assert (f"configuring {tmp_path} from nothing" in out) == said


README = """\
Set-up:

```sh
bash scripts/run-example.sh
# a comment is no command
bash scripts/bench-compare.sh --rows 1000000
```

```python
print("not a command")
```

```
bash scripts/unlabelled.sh
```
"""


def test_commands_come_from_the_sh_blocks_only():
    assert check_readme.commands_of(README) == [
        "bash scripts/run-example.sh", "bash scripts/bench-compare.sh --rows 1000000"]


def test_commands_unknown_to_the_check_or_gone_from_the_readme_are_reported(monkeypatch):
    monkeypatch.setattr(check_readme, "COMMANDS", {
        "bash scripts/run-example.sh": "bash scripts/run-example.sh",
        "bash scripts/tsan.sh": (None, "run elsewhere"),
    })
    assert check_readme.mismatches(README) == [
        "the README no longer shows: bash scripts/tsan.sh"]
    text = README.replace("run-example.sh", "run-examples.sh")
    assert check_readme.mismatches(text) == [
        "the README shows a command this check does not know: bash scripts/run-examples.sh",
        "the README no longer shows: bash scripts/run-example.sh",
        "the README no longer shows: bash scripts/tsan.sh"]


def test_the_readme_and_the_check_agree():
    assert check_readme.mismatches((ROOT / "README.md").read_text(encoding="utf-8")) == []


BLOCKS = """\
```python
rows = [3, 1, 2]
```

```python
import json

print(json.dumps(sorted(rows)))
```

```sh
bash scripts/run-example.sh
```

```python
print(json.dumps(rows))  # json comes from the block before
```
"""


def test_a_block_that_leans_on_another_later_blocks_import_fails_alone(tmp_path):
    scripts = check_readme.python_scripts(BLOCKS)
    assert list(scripts) == ["roundtrip.py", "roundtrip-then-block-2.py",
                             "roundtrip-then-block-3.py"]
    outcomes = {}
    for name, source in scripts.items():
        (tmp_path / name).write_text(source)
        done = subprocess.run([sys.executable, str(tmp_path / name)], capture_output=True,
                              text=True)
        outcomes[name] = (done.returncode, done.stdout, done.stderr.splitlines()[-1:])
    assert outcomes == {
        "roundtrip.py": (0, "[1, 2, 3]\n[3, 1, 2]\n", []),
        "roundtrip-then-block-2.py": (0, "[1, 2, 3]\n", []),
        "roundtrip-then-block-3.py": (1, "", ["NameError: name 'json' is not defined"]),
    }


def test_the_example_leaves_its_file_where_it_is_told(tmp_path):
    path = tmp_path / "kept.velto"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "example.py"), str(path)],
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    size = path.stat().st_size
    lines = done.stdout.splitlines()
    assert lines[0] == (f"wrote {path} ({size:,} bytes) with read acceleration and codec zstd "
                        f"at level 3")
    # The index sections' share of the file, beside the columns' shares.
    index = next(line.split() for line in lines if line.lstrip().startswith("zone maps"))
    index_bytes, share = int(index[-2].replace(",", "")), index[-1]
    assert 0 < index_bytes < size and share == f"{index_bytes / size:.1%}"


# What the scripts run: stubbed in the help test, each a call recorded and a failure.
TOOLS = ["cmake", "ctest", "ninja", "apt-get", "sudo", "dpkg-query", "pip", "pip3", "python3",
         "python3.11", "gcc", "g++", "clang", "clang++", "git"]

# Every script that is run; env.sh is sourced and pytest_progress.py is a pytest plugin.
RUN_SCRIPTS = sorted(
    [p.relative_to(ROOT).as_posix() for p in (ROOT / "scripts").glob("*.sh") if p.name != "env.sh"]
    + [p.relative_to(ROOT).as_posix() for p in (ROOT / "scripts").glob("*.py")
       if p.name != "pytest_progress.py"]
    + [".ci/run"])


def checkout(directory):
    """The repository's files as a clean checkout would hold them (no build/, no .venv), with
    what is changed or added but not yet committed."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, text=True, check=True).stdout
    for name in filter(None, listed.split("\0")):
        source = ROOT / name
        if source.is_file():
            (directory / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, directory / name)


def tree(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


@pytest.mark.parametrize("flag", ["--help", "-h"])
@pytest.mark.parametrize("script", RUN_SCRIPTS)
def test_help_says_what_a_script_does_and_runs_nothing(tmp_path, script, flag):
    repo, stubs = tmp_path / "repo", tmp_path / "stubs"
    repo.mkdir()
    stubs.mkdir()
    checkout(repo)
    calls = tmp_path / "calls"
    for tool in TOOLS:
        (stubs / tool).write_text(f'#!/bin/sh\necho "{tool} $*" >>{calls}\nexit 1\n')
        (stubs / tool).chmod(0o755)
    before = tree(repo)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELTO_", "PYTHON"))}
    env["PATH"] = f"{stubs}:/usr/bin:/bin"
    runner = [sys.executable] if script.endswith(".py") else ["bash"]
    done = subprocess.run(runner + [script, flag], cwd=repo, env=env, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    usage = done.stdout.splitlines()
    assert usage[0].startswith("usage: ") and script in usage[0], done.stdout
    assert len(usage) > 2, "a usage line alone says nothing of what the script does"
    assert not calls.exists(), calls.read_text()
    assert tree(repo) == before
