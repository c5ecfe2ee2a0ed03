"""What the synchronous and the asyncio takes share: finding the agent, the
protocol's bytes and times, and the words for how a run ended."""
from __future__ import annotations

import os
import signal
import sys
from pathlib import Path
from typing import NamedTuple, Optional, Union

# More than two reads' worth of hold bytes: the agent checks the hold twice
# before its capture starts, reading at most 32 bytes each time, so a burst
# of 64 at the spawn passes both checks at once and no speech is lost.
BURST = b"P" * 64
# Well within the 800 ms that the agent waits for the next hold byte.
HOLD_EVERY = 0.1
# Any byte but "P" ends the hold at once.
END = b"R"
BYTES_PER_SECOND = 32000
# The agent ends a run by itself at its first hold check after 47 s; a run
# that delivered this much audio without a release reached that limit.
LIMIT_SECONDS = 46.5
# How much is read from the agent at a time: more than it ever has waiting.
READ_SIZE = 65536

Agent = Union[str, "os.PathLike[str]"]


class Answer(NamedTuple):
    """The agent's answer to --allow."""

    allowed: bool
    status: Optional[int]  # the exit status; None when killed by a signal
    reason: str


class Result(NamedTuple):
    """How a take ended."""

    status: Optional[int]  # the exit status; None when killed by a signal
    signal: Optional[int]  # the signal (a signal.Signals when known) that killed it
    reason: str
    ended_by: str  # 'release', 'limit', 'agent' or 'refused'
    bytes: int  # audio bytes received
    seconds: float  # bytes / 32000


def resolve(agent: Optional[Agent], platform: str = sys.platform) -> str:
    """The agent to run: the one named, else the one packed with this
    package (micagent.exe in the Windows wheel), else the one on PATH."""
    if agent is not None:
        return os.fspath(agent)
    name = "micagent.exe" if platform == "win32" else "micagent"
    packed = Path(__file__).resolve().parent / "bin" / name
    if not packed.is_file():
        return name
    if platform == "win32":
        return str(packed)
    if not os.access(packed, os.X_OK):
        # An installer that unpacks without the mode bits leaves the agent
        # unrunnable; when the folder is read-only the spawn says so.
        try:
            packed.chmod(packed.stat().st_mode | 0o111)
        except OSError:
            pass
    return str(packed)


def _killed(returncode: int) -> tuple[Optional[int], Optional[int], str]:
    number = -returncode
    try:
        name: int = signal.Signals(number)
    except ValueError:
        name = number
    return None, name, "the agent was killed by signal %d" % number


def talk_result(returncode: int, released: bool, received: int) -> Result:
    """The result of a take from the agent's exit, whether release() came
    before it, and how much audio arrived."""
    seconds = received / BYTES_PER_SECOND
    if returncode < 0:
        status, killer, reason = _killed(returncode)
        return Result(status, killer, reason, "agent", received, seconds)
    reason = {
        0: "the capture ran and ended",
        1: "the agent refused the invocation (a terminal on its input or output)",
        2: "no permission to record, or the hold was not seen at the start",
        3: "the capture could not be set up or started",
    }.get(returncode, "the agent ended with unknown status %d" % returncode)
    if returncode in (1, 2, 3):
        ended_by = "refused"
    elif returncode != 0:
        ended_by = "agent"
    elif released:
        ended_by = "release"
    elif seconds >= LIMIT_SECONDS:
        ended_by = "limit"
    else:
        ended_by = "agent"
    return Result(returncode, None, reason, ended_by, received, seconds)


def allow_answer(returncode: int, out: bytes) -> Answer:
    """The answer of --allow from the agent's exit and what it wrote."""
    if returncode < 0:
        return Answer(False, None, _killed(returncode)[2])
    allowed = returncode == 0 and out == b"Y"
    reason = {
        0: "recording is allowed" if allowed else "the agent answered %r" % out,
        1: "the agent refused the invocation (a terminal on its input or output)",
        2: "no permission to record, or no decision",
    }.get(returncode, "the agent ended with unknown status %d" % returncode)
    return Answer(allowed, returncode, reason)
