"""Takes on threads: one holds, one reads, and the caller consumes."""
from __future__ import annotations

import math
import queue
import subprocess
import threading
import time
from types import TracebackType
from typing import IO, Iterator, Optional, Tuple, Type

from ._agent import (BURST, END, HOLD_EVERY, READ_SIZE, Agent, Answer, Result, allow_answer,
                     resolve, talk_result)


def allow(agent: Optional[Agent] = None) -> Answer:
    """Asks the agent whether the application may record. Raises
    FileNotFoundError (naming the path) when the agent is missing, and
    OSError when it cannot be started otherwise."""
    child = subprocess.Popen([resolve(agent), "--allow"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    out, _ = child.communicate()
    return allow_answer(child.returncode, out)


class Take:
    """One run of `micagent --talk`, holding from the moment it is made.

    Iterating gives the audio as bytes chunks as they come, until the agent
    ends. release() ends the hold after the tail; leaving a with-block
    releases and waits for the end. The agent's output is read on a thread
    of its own into memory, so a consumer that is late or reads nothing
    never stops the agent."""

    def __init__(self, agent: Optional[Agent] = None, tail: float = 0.06) -> None:
        if not math.isfinite(tail) or tail < 0:
            raise ValueError("the tail is a time, not %r" % tail)
        self._tail = tail
        self._child = subprocess.Popen([resolve(agent), "--talk"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, bufsize=0)
        self._chunks: queue.SimpleQueue[Optional[bytes]] = queue.SimpleQueue()
        # Guards what release(), the holder and the reader share. Reentrant,
        # so that a signal handler may release while its thread releases.
        self._state = threading.Condition(threading.RLock())
        self._stop_at: Optional[float] = None
        self._released = False
        self._over = False
        self._ended = threading.Event()
        self._result: Optional[Result] = None
        self._holder = threading.Thread(target=self._hold, name="micagent-hold", daemon=True)
        self._reader = threading.Thread(target=self._read, name="micagent-read", daemon=True)
        self._holder.start()
        self._reader.start()

    def release(self) -> None:
        """Ends the hold once the tail has passed. Safe from any thread, and
        any number of times: only the first call counts."""
        with self._state:
            if self._stop_at is None:
                self._stop_at = time.monotonic() + self._tail
                self._released = not self._over
                self._state.notify_all()

    @property
    def result(self) -> Result:
        """How the take ended; waits for the agent to end."""
        self._ended.wait()
        assert self._result is not None
        return self._result

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        chunk = self._chunks.get()
        if chunk is None:
            self._chunks.put(None)  # for any later iteration
            raise StopIteration
        return chunk

    def __enter__(self) -> "Take":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.release()
        self._ended.wait()
        self._holder.join()

    def _send(self, pipe: IO[bytes], data: bytes) -> bool:
        """Writes hold bytes; False once the agent reads no more."""
        try:
            pipe.write(data)
            return True
        except OSError:  # EPIPE: the agent has ended
            return False

    def _hold(self) -> None:
        pipe = self._child.stdin
        assert pipe is not None
        try:
            if not self._send(pipe, BURST):
                return
            due = time.monotonic() + HOLD_EVERY
            while True:
                with self._state:
                    while True:
                        if self._over:
                            return
                        now = time.monotonic()
                        stop = self._stop_at is not None and now >= self._stop_at
                        if stop or now >= due:
                            break
                        wake = due if self._stop_at is None else min(due, self._stop_at)
                        self._state.wait(wake - now)
                # Written outside the lock, so that release() never waits
                # for a pipe.
                if stop:
                    self._send(pipe, END)
                    return
                if not self._send(pipe, b"P"):
                    return
                due = time.monotonic() + HOLD_EVERY
        finally:
            try:
                pipe.close()
            except OSError:
                pass

    def _read(self) -> None:
        pipe = self._child.stdout
        assert pipe is not None
        received = 0
        try:
            while True:
                chunk = pipe.read(READ_SIZE)
                if not chunk:
                    break
                received += len(chunk)
                self._chunks.put(chunk)
        except OSError:
            pass
        pipe.close()
        # The end of the output is the agent's end: a release from now on
        # came after it.
        with self._state:
            self._over = True
            released = self._released
            self._state.notify_all()
        returncode = self._child.wait()
        self._result = talk_result(returncode, released, received)
        self._ended.set()
        self._chunks.put(None)


def talk(agent: Optional[Agent] = None, tail: float = 0.06) -> Take:
    """Starts a take: `with talk() as take: for chunk in take: ...`. The
    tail (seconds) is how long the hold goes on after release(), so that
    the last words are not cut off. Raises FileNotFoundError (naming the
    path) when the agent is missing."""
    return Take(agent, tail)


def record(seconds: float, agent: Optional[Agent] = None) -> Tuple[bytes, Result]:
    """Records for the given time and returns the audio and the result. The
    release comes at the time asked, so that with the tail the take has the
    length asked."""
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError("the time to record is more than 0 seconds, not %r" % seconds)
    with talk(agent) as take:
        timer = threading.Timer(seconds, take.release)
        timer.daemon = True
        timer.start()
        try:
            audio = b"".join(take)
        finally:
            timer.cancel()
    return audio, take.result
