"""Waiting for a real peer in a Python test: a deadline on the monotonic
clock, and a look asked again and again until it answers or the deadline
passes. A step of the wall clock while a test waits neither ends nor
stretches the wait."""
import time


class Deadline:
    """A point `seconds` ahead on the monotonic clock."""

    def __init__(self, seconds):
        self._at = time.monotonic() + seconds

    def passed(self):
        return time.monotonic() >= self._at

    def left(self):
        """What is left of it in seconds; zero once passed."""
        return max(0.0, self._at - time.monotonic())


def eventually(look, seconds, pause=0.05, what="the condition"):
    """The first true value `look()` returns, asked every `pause` seconds
    until `seconds` have passed and once more at the end, so that a look that
    came true during the last pause still counts. Then an AssertionError
    that names `what` (a text, or a function that gives it once the wait has
    failed, to name what was last seen)."""
    deadline = Deadline(seconds)
    while not deadline.passed():
        value = look()
        if value:
            return value
        time.sleep(min(pause, deadline.left()))
    value = look()
    if value:
        return value
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
