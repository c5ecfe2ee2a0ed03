"""Takes on threads: one holds and keeps the deadlines, one reads, one waits
for the agent's exit, and the caller consumes."""
from __future__ import annotations

import os
import queue
import selectors
import subprocess
import sys
import threading
import time
from types import TracebackType
from typing import IO, Callable, Iterator, List, Mapping, Optional, Tuple, Type, Union

from . import _agent
from ._agent import (ANSWER_WAIT, BURST, BYTES_PER_SECOND, END, END_GRACE, HOLD_EVERY, KILL_GRACE,
                     OUTPUT_GRACE, READ_SIZE, Agent, Answer, Ledger, Result, allow_answer,
                     check_seconds, check_timeout, deferred_interrupt, end_iteration, kill_group,
                     kill_left_behind, reap, settings, started, wait_exited)

_End = Union[None, BaseException]


# Whether a read of the agent's output can be waited for with a timeout,
# so that a reader may give up on an output that a child of the agent
# keeps open. Windows cannot wait on a pipe: there a read blocks until data
# or the output's end, and such a child holds the reading thread, never
# the call.
SELECTABLE_PIPES = sys.platform != "win32"
# How long the end of a take waits for a reader that was told to give up:
# where pipes can be waited on it stops within 0.1 s; where not, a read
# that a child of the agent holds is left to end with that child.
READER_JOIN = 0.5

# What allow() keeps of the agent's output: the answer is one byte, and an
# agent that writes more is not allowed whatever it wrote.
ANSWER_KEEP = 16


def read_pipe(pipe: IO[bytes], abandoned: Callable[[], bool]) -> Iterator[bytes]:
    """The chunks that come on the pipe until its end or a read error, or
    until abandoned() is true (asked at least every 0.1 s where pipes can
    be waited on)."""
    fd = pipe.fileno()
    selector = selectors.DefaultSelector() if SELECTABLE_PIPES else None
    try:
        if selector is not None:
            selector.register(fd, selectors.EVENT_READ)
        while not abandoned():
            if selector is not None and not selector.select(0.1):
                continue
            chunk = os.read(fd, READ_SIZE)
            if not chunk:
                return
            yield chunk
    except OSError:
        return
    finally:
        if selector is not None:
            selector.close()


def allow(agent: Optional[Agent] = None, *, env: Optional[Mapping[str, str]] = None,
          source: Optional[str] = None) -> Answer:
    """Asks the agent whether the application may record. Raises
    FileNotFoundError (naming the path) when the agent is missing, OSError
    when it cannot be started otherwise, and subprocess.TimeoutExpired when
    it gives no answer within the 90 s that it may wait for a decision and
    a grace; the agent is killed then, and on any exception."""
    path, _, environment = settings(agent, None, env, source)
    child = subprocess.Popen([path, "--allow"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             env=environment, **_agent.APART)
    kept: List[bytes] = []
    read = threading.Event()
    abandon = threading.Event()

    def reader() -> None:
        pipe = child.stdout
        assert pipe is not None
        size = 0
        for chunk in read_pipe(pipe, abandon.is_set):
            if size < ANSWER_KEEP:
                kept.append(chunk[:ANSWER_KEEP - size])
            size += len(chunk)
        pipe.close()
        read.set()

    threading.Thread(target=reader, name="micagent-answer", daemon=True).start()
    try:
        # The exit settles the answer, which the agent wrote before it; the
        # end of the output, which a child of the agent could keep open, is
        # waited for only a little.
        child.wait(ANSWER_WAIT + END_GRACE)
    except BaseException:
        # The agent is reaped here too: an agent that the kill has not yet
        # ended would be left a zombie.
        kill_group(child.pid)
        child.wait()
        raise
    finally:
        if not read.wait(OUTPUT_GRACE):
            # Reaped: only what the agent left holding its output is there
            # to kill.
            kill_left_behind(child.pid)
        abandon.set()
    return allow_answer(child.returncode, b"".join(kept))


class Take:
    """One run of `micagent --talk`, holding from the moment it is made.

    Iterating gives the audio as bytes chunks as they come, until the agent
    ends. release() ends the hold after the tail; close() ends it at once.
    Leaving a with-block releases and waits for the end, or closes when an
    exception leaves it. The agent's output is read on a thread of its own
    into memory, so a consumer that is late or reads nothing never stops
    the agent. Every wait has a deadline: the agent is killed when it
    overstays, and never outlives the take or the interpreter."""

    def __init__(self, agent: Optional[Agent] = None, tail: Optional[float] = None, *,
                 env: Optional[Mapping[str, str]] = None,
                 source: Optional[str] = None) -> None:
        path, seconds, environment = settings(agent, tail, env, source)
        # A Ctrl-C that comes while the agent starts waits until it is on
        # the books, and then ends it before it is raised.
        with deferred_interrupt() as interrupt:
            self._child = subprocess.Popen([path, "--talk"], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, bufsize=0, env=environment,
                                           **_agent.APART)
            started(self._child.pid)
        if interrupt.interrupted is not None:
            kill_group(self._child.pid)
            reap(self._child)
            for pipe in (self._child.stdin, self._child.stdout):
                if pipe is not None:
                    pipe.close()
            interrupt.deliver()
        self._chunks: "queue.SimpleQueue[Union[bytes, _End]]" = queue.SimpleQueue()
        # Guards what release(), the threads and the caller share. Reentrant,
        # so that a signal handler may release while its thread releases.
        self._state = threading.Condition(threading.RLock())
        self._ledger = Ledger(seconds)
        self._ledger.begin(time.monotonic())
        self._read_done = False
        self._abandon = False
        self._ended = threading.Event()
        self._result: Optional[Result] = None
        self._holder = threading.Thread(target=self._hold, name="micagent-hold", daemon=True)
        self._reader = threading.Thread(target=self._read, name="micagent-read", daemon=True)
        self._waiter = threading.Thread(target=self._wait, name="micagent-wait", daemon=True)
        self._holder.start()
        self._reader.start()
        self._waiter.start()

    def release(self) -> None:
        """Ends the hold once the tail has passed; the agent then has the
        tail and a grace to exit, or is killed. Safe from any thread and
        from a signal handler, any number of times: only the first call
        counts."""
        with self._state:
            if self._ledger.release(time.monotonic()):
                self._state.notify_all()

    def close(self, timeout: float = KILL_GRACE) -> None:
        """Ends the hold at once, without the tail, and waits for the agent
        to exit, killing it after the timeout."""
        timeout = check_timeout(timeout)
        with self._state:
            self._ledger.close(time.monotonic(), timeout)
            self._state.notify_all()
        self._ended.wait()

    def wait(self, timeout: Optional[float] = None) -> Result:
        """The result, once the agent has ended; raises TimeoutError when it
        has not within the timeout, and the take's error when it failed."""
        if not self._ended.wait(check_timeout(timeout)):
            raise TimeoutError("the take has not ended within %g s" % timeout)
        if self._ledger.failure is not None:
            raise self._ledger.failure
        assert self._result is not None
        return self._result

    @property
    def result(self) -> Result:
        """How the take ended; waits for the agent to end."""
        return self.wait()

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        chunk = self._chunks.get()
        if isinstance(chunk, bytes):
            return chunk
        self._chunks.put(chunk)  # for any later iteration
        end_iteration(chunk, StopIteration)

    def __enter__(self) -> "Take":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if error is not None:
            self.close()
        else:
            self.release()
            self._ended.wait()
        self._holder.join()

    def _send(self, data: bytes) -> bool:
        """Writes hold bytes; False once the agent reads no more."""
        pipe = self._child.stdin
        assert pipe is not None
        try:
            pipe.write(data)
            return True
        except (OSError, ValueError):  # EPIPE: the agent has ended
            return False

    def _hold(self) -> None:
        """Holds, ends the hold, and kills the agent when it overstays."""
        pipe = self._child.stdin
        assert pipe is not None
        holding = self._send(BURST)
        with self._state:
            due = self._ledger.first_hold(time.monotonic())
        try:
            while True:
                with self._state:
                    while True:
                        if self._ledger.exited:
                            return
                        stop, beat, sleep = self._ledger.step(time.monotonic(), holding, due,
                                                              self._child.pid)
                        if stop or beat:
                            break
                        self._state.wait(sleep)
                # Written outside the lock, so that release() never waits
                # for a pipe.
                if stop:
                    self._send(END)
                    holding = False
                    try:
                        pipe.close()
                    except OSError:
                        pass
                    continue
                holding = self._send(b"P")
                due = time.monotonic() + HOLD_EVERY
        finally:
            try:
                pipe.close()
            except OSError:
                pass

    def _read(self) -> None:
        pipe = self._child.stdout
        assert pipe is not None
        for chunk in read_pipe(pipe, lambda: self._abandon):
            # Under the lock, so that nothing is queued after the end's mark
            # once the take has given up on its output.
            with self._state:
                if self._abandon or not self._ledger.take_in(len(chunk), self._child.pid):
                    break
                self._chunks.put(chunk)
        pipe.close()
        with self._state:
            self._read_done = True
            self._state.notify_all()

    def _wait(self) -> None:
        """The exit settles the take; the end of the output, which a child
        of the agent could keep open, is waited for only a little."""
        wait_exited(self._child)
        # Reaped and marked exited under the lock that every kill of it
        # takes, so that none comes after the reap.
        with self._state:
            returncode = reap(self._child)
            self._ledger.exit()
            self._state.notify_all()
            deadline = time.monotonic() + OUTPUT_GRACE
            while not self._read_done and time.monotonic() < deadline:
                self._state.wait(deadline - time.monotonic())
            self._abandon = True
            left = not self._read_done
        if left:
            kill_left_behind(self._child.pid)
        self._reader.join(READER_JOIN)
        with self._state:
            self._ledger.settle()
            self._result = self._ledger.outcome(returncode)
            self._ended.set()
            self._chunks.put(self._ledger.failure)


def talk(agent: Optional[Agent] = None, tail: Optional[float] = None, *,
         env: Optional[Mapping[str, str]] = None, source: Optional[str] = None) -> Take:
    """Starts a take: `with talk() as take: for chunk in take: ...`. The
    tail (seconds) is how long the hold goes on after release(), so that
    the last words are not cut off. env is the agent's environment (default
    os.environ); source names the source to record (on Linux it sets
    PULSE_SOURCE in that environment). Raises FileNotFoundError (naming the
    path) when the agent is missing."""
    return Take(agent, tail, env=env, source=source)


def record(seconds: float, agent: Optional[Agent] = None, *, tail: Optional[float] = None,
           env: Optional[Mapping[str, str]] = None,
           source: Optional[str] = None) -> Tuple[bytes, Result]:
    """Records for the given time and returns the audio and the result. The
    release comes at the time asked, so that with the tail the take has the
    length asked."""
    seconds = check_seconds(seconds)
    with talk(agent, tail, env=env, source=source) as take:
        # Timed from the first audio, however late the agent's start: the
        # release comes when the audio since then, and the first piece's
        # own length, make the time asked.
        timer: Optional[threading.Timer] = None
        chunks: List[bytes] = []
        try:
            for chunk in take:
                if timer is None:
                    ahead = len(chunk) / BYTES_PER_SECOND
                    timer = threading.Timer(max(0.0, seconds - ahead), take.release)
                    timer.daemon = True
                    timer.start()
                chunks.append(chunk)
        finally:
            if timer is not None:
                timer.cancel()
    return b"".join(chunks), take.result
