"""What the synchronous and the asyncio takes share: finding the agent, the
options, the protocol's bytes and times, the hold's bookkeeping and
deadlines, the results, and the guard that no agent outlives the
interpreter."""
from __future__ import annotations

import atexit
import math
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import (Any, Callable, Dict, Literal, Mapping, NamedTuple, NoReturn, Optional, Set,
                    Tuple, Type, Union)

from ._protocol import CONSTANTS, answer, ending

# More than two reads' worth of hold bytes: the agent checks the hold twice
# before its capture starts, reading at most 32 bytes each time, so a burst
# at the spawn passes both checks at once and no speech is lost.
BURST = b"P" * int(CONSTANTS["burst"])
# Well within the time that the agent waits for the next hold byte.
HOLD_EVERY = CONSTANTS["holdEveryMs"] / 1000
# A gap between two hold writes longer than this may have let the hold lapse.
LAPSE = CONSTANTS["lapseMs"] / 1000
# Any byte but "P" ends the hold at once.
END = b"R"
BYTES_PER_SECOND = int(CONSTANTS["bytesPerSecond"])
LIMIT = CONSTANTS["limitSeconds"]
# The most audio a take can hold; more is an agent that broke the protocol.
KEPT_BYTES = int(CONSTANTS["keptSeconds"] * BYTES_PER_SECOND)
ANSWER_WAIT = CONSTANTS["answerWaitSeconds"]
TAIL = CONSTANTS["tailMs"] / 1000
END_GRACE = CONSTANTS["endGraceMs"] / 1000
KILL_GRACE = CONSTANTS["killGraceMs"] / 1000
OUTPUT_GRACE = CONSTANTS["outputGraceMs"] / 1000
MOST_TAIL = 5.0
# How much is read from the agent at a time: more than it ever has waiting.
READ_SIZE = 65536

Agent = Union[str, "os.PathLike[str]"]
EndedBy = Literal["release", "limit", "agent", "refused"]


class ProtocolError(RuntimeError):
    """The agent did what no agent does (more audio than a take can hold):
    it was killed, and the take ends with this error."""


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
    ended_by: EndedBy  # 'release', 'limit', 'agent' or 'refused'
    bytes: int  # audio bytes received
    seconds: float  # bytes / 32000


def packed_agent(platform: str = sys.platform) -> str:
    """The agent packed with this package: micagent.exe in the Windows
    wheel, micagent in the Linux one. A wheel that lost the mode bit is an
    error that says so; nothing installed is changed."""
    name = "micagent.exe" if platform == "win32" else "micagent"
    packed = Path(__file__).resolve().parent / "bin" / name
    if not packed.is_file():
        raise FileNotFoundError(2, "this package holds no agent for %s" % platform,
                                str(packed))
    if platform == "win32":
        # Windows has no mode bit to lose: an .exe that is there runs.
        return str(packed)
    if not os.access(packed, os.X_OK):
        raise PermissionError(13, "the agent packed with micagent is not executable (its "
                              "installer dropped the mode bit; reinstall the package)",
                              str(packed))
    return str(packed)


# Where a Windows user chooses the microphone that the agent records.
WINDOWS_SOURCE = ("source cannot be given on Windows: the agent records from the default "
                  "communications device, which the user chooses in Settings > System > Sound > "
                  "More sound settings > Recording")


def settings(agent: Optional[Agent], tail: Optional[float], env: Optional[Mapping[str, str]],
             source: Optional[str]) -> Tuple[str, float, Dict[str, str]]:
    """The options of every call, checked: the agent to run, the tail in
    seconds, and the agent's environment."""
    # Ignoring it there would record another microphone than the one asked.
    if source is not None and sys.platform == "win32":
        raise ValueError(WINDOWS_SOURCE)
    if agent is not None and not isinstance(agent, (str, os.PathLike)):
        raise TypeError("agent must be a path, not %r" % type(agent).__name__)
    path = packed_agent() if agent is None else os.fspath(agent)
    if not isinstance(path, str) or path == "" or "\0" in path:
        raise ValueError("agent must be the path of the agent, not %r" % (path,))
    if tail is None:
        tail = TAIL
    if isinstance(tail, bool) or not isinstance(tail, (int, float)):
        raise TypeError("tail must be a number of seconds, not %r" % type(tail).__name__)
    if not math.isfinite(tail) or not 0 <= tail <= MOST_TAIL:
        raise ValueError("tail must be from 0 to %g seconds, not %r" % (MOST_TAIL, tail))
    if env is not None and not isinstance(env, Mapping):
        raise TypeError("env must be a mapping of names to values, not %r"
                        % type(env).__name__)
    environment = dict(os.environ if env is None else env)
    if source is not None:
        if not isinstance(source, str):
            raise TypeError("source must be the name of a source, not %r" % type(source).__name__)
        if source == "" or "\0" in source:
            raise ValueError("source must name a source, not %r" % source[:40])
        environment["PULSE_SOURCE"] = source
    return path, float(tail), environment


def check_seconds(seconds: float) -> float:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError("seconds must be a number, not %r" % type(seconds).__name__)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError("the time to record is more than 0 seconds, not %r" % seconds)
    return float(seconds)


def check_timeout(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds, not %r" % type(timeout).__name__)
    if math.isnan(timeout) or timeout < 0:
        raise ValueError("timeout must be 0 seconds or more, not %r" % timeout)
    return float(timeout)


def _signal_of(returncode: int) -> Tuple[Optional[int], Optional[int]]:
    if returncode >= 0:
        return returncode, None
    number = -returncode
    try:
        return None, signal.Signals(number)
    except ValueError:
        return None, number


def talk_result(returncode: int, released: bool, lapsed: bool, received: int) -> Result:
    """The result of a take from the agent's exit, whether the parent ended
    the hold before it (and after a gap in the hold), and how much audio
    arrived."""
    status, killer = _signal_of(returncode)
    seconds = received / BYTES_PER_SECOND
    ended_by, reason = ending(status, killer, released, lapsed, seconds)
    return Result(status, killer, reason, ended_by, received, seconds)  # type: ignore[arg-type]


def allow_answer(returncode: int, out: bytes) -> Answer:
    """The answer of --allow from the agent's exit and what it wrote."""
    status, killer = _signal_of(returncode)
    allowed, reason = answer(status, killer, out)
    return Answer(allowed, status, reason)


class Ledger:
    """The bookkeeping of one take: when its hold ends, when its agent is
    killed, whether the hold may have lapsed, and how much audio came. Both
    kinds of take keep it the same way; it takes no lock of its own, since
    each take guards it with the lock that its release() shares with its
    threads or tasks."""

    def __init__(self, tail: float) -> None:
        self.tail = tail
        self.stop_at: Optional[float] = None
        # No deadline until the agent has started: begin() sets the first.
        self.kill_at = float("inf")
        self.released = False
        self.lapsed = False
        self.lapsed_at_release = False
        self.last_hold: Optional[float] = None
        self.exited = False
        self.failure: Optional[BaseException] = None
        self.received = 0
        # How the agent and its group are killed while it runs.
        self.kill: Callable[[int], None] = kill_group

    def begin(self, now: float) -> None:
        """The agent has started: it is killed when it outlives its limit."""
        self.kill_at = now + LIMIT + END_GRACE

    def first_hold(self, now: float) -> float:
        """The burst that starts the hold was written at `now`; the next
        hold byte is due at the time returned."""
        self.last_hold = now
        return now + HOLD_EVERY

    def _mark_released(self, now: float) -> bool:
        if self.released or self.exited:
            return False
        self.released = True
        if self.last_hold is not None and now - self.last_hold > LAPSE:
            self.lapsed = True
        self.lapsed_at_release = self.lapsed
        return True

    def release(self, now: float) -> bool:
        """Ends the hold once the tail has passed, and gives the agent the
        tail and a grace to exit; True only for the call that counts."""
        if self.stop_at is None and self._mark_released(now):
            self.stop_at = now + self.tail
            self.kill_at = min(self.kill_at, self.stop_at + END_GRACE)
            return True
        return False

    def close(self, now: float, timeout: Optional[float]) -> None:
        """Ends the hold at once, and gives the agent the timeout to exit."""
        self._mark_released(now)
        if self.stop_at is None or self.stop_at > now:
            self.stop_at = now
        self.kill_at = min(self.kill_at, now + (timeout or 0))

    def step(self, now: float, holding: bool, due: float,
             pid: int) -> Tuple[bool, bool, float]:
        """What the holder does at `now`: whether it ends the hold, whether
        it writes a hold byte (counted here as written), and otherwise how
        long it may sleep before it looks again. An agent that has
        overstayed its deadline is killed here."""
        if now >= self.kill_at:
            self.kill(pid)
            self.kill_at = float("inf")
        stop = holding and self.stop_at is not None and now >= self.stop_at
        beat = holding and not stop and now >= due
        if beat:
            if self.last_hold is not None and now - self.last_hold > LAPSE:
                self.lapsed = True
            self.last_hold = now
        wake = self.kill_at
        if holding:
            wake = min(wake, due if self.stop_at is None else min(due, self.stop_at))
        return stop, beat, max(0.0, min(wake - now, 1.0))

    def take_in(self, size: int, pid: int) -> bool:
        """Counts audio that came; False, with the agent killed and the
        take's error set, once it is more than a take can hold."""
        self.received += size
        if self.received > KEPT_BYTES:
            # After its exit the agent is reaped, and only what it left may
            # be signalled.
            if self.exited:
                kill_left_behind(pid)
            else:
                self.kill(pid)
            self.failure = ProtocolError("the agent broke the protocol: more than %d s of audio"
                                         % (KEPT_BYTES // BYTES_PER_SECOND))
            return False
        return True

    def exit(self) -> None:
        """The agent has exited: from now on no release counts, so what the
        result says of the hold is settled, and no kill is sent."""
        self.exited = True
        self.kill_at = float("inf")

    def settle(self) -> None:
        """The output has ended: half a sample at its end is an agent that
        broke the protocol, since it writes whole samples in writes that a
        pipe never splits."""
        if self.failure is None and self.received % 2:
            self.failure = ProtocolError("the agent broke the protocol: its output ended in half "
                                         "a sample (%d bytes)" % self.received)

    def outcome(self, returncode: int) -> Result:
        """The take's result, once exit() has settled it."""
        return talk_result(returncode, self.released, self.lapsed_at_release, self.received)


def end_iteration(end: Optional[BaseException], stop: Type[Exception]) -> NoReturn:
    """How iterating a take ends, once the mark that its audio is over has
    come: with the take's error when it failed, and otherwise with `stop`."""
    if end is not None:
        raise end
    raise stop


# The agents running now, by process id: killed with their process groups
# when the interpreter exits, so that none outlives it.
_running: Set[int] = set()
_running_lock = threading.Lock()


def started(pid: int) -> None:
    with _running_lock:
        _running.add(pid)


def reaped(pid: int) -> None:
    with _running_lock:
        _running.discard(pid)


def wait_exited(child: "subprocess.Popen[bytes]") -> None:
    """Waits for the agent's exit without reaping it: until it is reaped its
    pid stays its own, a zombie's, so that a kill sent meanwhile reaches no
    process that took the pid after it. Windows keeps a handle, which holds
    the pid as long, and its wait is the reap itself."""
    if not hasattr(os, "waitid"):
        child.wait()
        return
    while True:
        try:
            os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
            return
        except InterruptedError:
            continue
        except ChildProcessError:
            return  # reaped already


def reap(child: "subprocess.Popen[bytes]") -> int:
    """Reaps the agent and takes it off the books at once, under the lock
    that the exit's kill takes; the caller holds the lock of every other
    kill of it."""
    with _running_lock:
        returncode = child.wait()
        _running.discard(child.pid)
    return returncode


# subprocess's own names for these, which it has only on Windows.
CREATE_NEW_PROCESS_GROUP = 0x00000200
CREATE_NO_WINDOW = 0x08000000


def apart(platform: str = sys.platform) -> Dict[str, Any]:
    """How the agent is started apart from the application's terminal, so
    that a Ctrl-C reaches the application, which then releases with the
    tail. Windows has no sessions: a process group of its own there is
    what keeps the console's Ctrl-C from the agent, and it opens no console
    window for it when the application has none (pythonw, a windowed
    bundle)."""
    if platform == "win32":
        return {"creationflags": CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW}
    return {"start_new_session": True}


APART = apart()


def kill_left_behind(pid: int) -> None:
    """Kills what the agent started and left holding its output, once the
    agent itself has exited. The group's id cannot go to another process
    while one of the group is alive, so the signal reaches only them, or
    nobody. Windows has no groups to signal, and its agent starts nothing."""
    if sys.platform == "win32":
        return
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass


def pidfd_of(pid: int) -> Optional[int]:
    """A descriptor of the agent's process, where the system has them."""
    try:
        return os.pidfd_open(pid)  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        return None


def kill_while_running(pidfd: Optional[int], pid: int) -> None:
    """kill_group() for a take whose agent another thread reaps (asyncio's
    child watcher), before the take hears of its exit: the process that the
    descriptor names is signalled first, which fails once it is reaped, so
    that no kill goes to a process that took its pid after it."""
    if pidfd is not None:
        try:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)  # type: ignore[attr-defined]
        except OSError:
            return
    kill_group(pid)


def kill_group(pid: int) -> None:
    """Kills the agent and whatever it started: it leads a process group of
    its own. Windows has neither process groups to signal nor SIGKILL, and
    there only the agent itself is ended."""
    if sys.platform == "win32":
        try:
            os.kill(pid, signal.SIGTERM)  # TerminateProcess
        except OSError:
            pass
        return
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


@atexit.register
def _kill_running() -> None:
    # Under the lock that marks an agent reaped, so that none is reaped
    # between the look and the kill.
    with _running_lock:
        for pid in _running:
            kill_group(pid)


class deferred_interrupt:
    """Holds back a Ctrl-C (SIGINT) on the main thread while an agent is
    started and entered in the books, so that none is left running
    untracked; `interrupted` then says whether one came, to be raised once
    the agent is ended. Elsewhere (another thread, SIGINT not handled by
    Python) nothing is held back, since nothing could interrupt there."""

    def __init__(self) -> None:
        self.interrupted: Optional[Tuple[int, Any]] = None
        self._saved: Any = None

    def __enter__(self) -> "deferred_interrupt":
        if threading.current_thread() is not threading.main_thread():
            return self
        saved = signal.getsignal(signal.SIGINT)
        if not callable(saved):
            return self
        self._saved = saved

        def hold(number: int, frame: Any) -> None:
            self.interrupted = (number, frame)

        signal.signal(signal.SIGINT, hold)
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._saved is not None:
            signal.signal(signal.SIGINT, self._saved)

    def deliver(self) -> None:
        """Raises the interrupt that came, as its handler would have."""
        if self.interrupted is not None and self._saved is not None:
            self._saved(*self.interrupted)
