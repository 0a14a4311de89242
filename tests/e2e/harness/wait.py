"""Polling with a deadline: tests wait for a condition, never for a fixed time."""

import time


class Timeout(AssertionError):
    pass


def until(predicate, timeout=30.0, what="condition", interval=0.05):
    """Calls `predicate` until it returns a true value and returns that value.

    Raises Timeout (an AssertionError, so a test fails rather than errors) naming `what` when the
    deadline passes. Exceptions raised by the predicate count as "not yet" until the deadline,
    then the last one is chained to the Timeout.
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
            last_error = None
        except Exception as error:  # noqa: BLE001 - any failure means "not ready yet"
            last_error = error
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}") from last_error
        time.sleep(interval)
