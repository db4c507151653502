"""pytest plugin of scripts/test.sh: one line per test file in place of a dot per test. The
failures in full and pytest's closing "N passed" line (which CI reads) stay pytest's own."""
import collections
import time

import pytest


class FileProgress:
    def __init__(self, reporter):
        self.reporter = reporter
        self.path = None
        self.counts = collections.Counter()
        self.started = time.monotonic()

    def pytest_runtest_logstart(self, nodeid, location):
        path = nodeid.split("::")[0] or location[0]
        if path != self.path:
            self.flush()
            self.path = path

    def pytest_runtest_logreport(self, report):
        if hasattr(report, "wasxfail"):
            outcome = "xfailed" if report.skipped else "xpassed"
        elif report.failed:
            outcome = "failed" if report.when == "call" else "errors"
        elif report.skipped:
            outcome = "skipped"
        elif report.when == "call":
            outcome = "passed"
        else:
            return
        self.counts[outcome] += 1

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtestloop(self):
        yield
        self.flush()

    @pytest.hookimpl(hookwrapper=True)
    def pytest_report_teststatus(self):
        # Keeps the category that the closing line counts; drops the letter per test.
        outcome = yield
        result = outcome.get_result()
        if result:
            category, _, word = result
            outcome.force_result((category, "", word))

    def flush(self):
        if self.path is None:
            return
        mark = "FAIL" if self.counts["failed"] or self.counts["errors"] else "ok"
        shown = ", ".join(f"{n} {k}" for k, n in self.counts.items())
        self.reporter.write_line(
            f"  {mark:<4} {self.path}: {shown} ({time.monotonic() - self.started:.1f} s)")
        self.path = None
        self.counts.clear()
        self.started = time.monotonic()


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        config.pluginmanager.register(FileProgress(reporter), "velto-file-progress")
