"""What a benchmark is doing, on stderr beside its figures on stdout, so that a long run never
stays silent for long."""
import sys
import time


class Progress:
    """`line` prints at once, `step` only where STEP_SECONDS have passed since the last line, so
    that a stretch of short steps says something every few seconds without a line for each.
    Each line starts with `prefix`; without one it prints nothing, for code borrowed by a
    benchmark that reports nothing."""

    STEP_SECONDS = 2.0

    def __init__(self, prefix):
        self.prefix = prefix
        self.last = time.monotonic()

    def line(self, text):
        if self.prefix is None:
            return
        print(f"{self.prefix}: {text}", file=sys.stderr, flush=True)
        self.last = time.monotonic()

    def step(self, text):
        if time.monotonic() - self.last >= self.STEP_SECONDS:
            self.line(text)


QUIET = Progress(None)
