"""Types of the benchmarks' options for argparse, so that a value that does not fit is refused
with a message and exit status 2 before anything runs, as argparse refuses a value of the wrong
type."""
import argparse


def positive(text):
    """An integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"at least 1, not {value}")
    return value


def positive_list(text):
    """Comma-separated integers of at least 1, one at least."""
    values = [positive(x) for x in text.split(",") if x.strip()]
    if not values:
        raise argparse.ArgumentTypeError(f"one integer at least, not {text!r}")
    return values


def non_negative(text):
    """A number of at least 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"0 or more, not {text}")
    return value
