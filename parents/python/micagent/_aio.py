"""Takes on asyncio: a task holds and keeps the deadlines, a task reads, a
task waits for the agent's exit, and the caller consumes."""
from __future__ import annotations

import asyncio
import os
import subprocess
import threading
import time
from types import TracebackType
from typing import Mapping, Optional, Type, Union

from . import _agent
from ._agent import (BURST, END, HOLD_EVERY, KILL_GRACE, OUTPUT_GRACE, READ_SIZE, Agent, Ledger,
                     Result, check_timeout, end_iteration, kill_left_behind, kill_while_running,
                     pidfd_of, reaped, settings, started)


class AsyncTake:
    """One run of `micagent --talk` on the running event loop:

        async with micagent.atalk() as take:
            async for chunk in take: ...
            take.release()   # a plain call: from any task, thread or signal handler

    The hold starts when the block is entered; leaving it releases and
    waits for the end (or closes, when an exception leaves it). `await
    take.wait()` or `await take.result` gives the Result. The agent's output
    is read by a task of its own into memory, so a consumer that is late or
    reads nothing never stops the agent. Every wait has a deadline: the
    agent is killed when it overstays."""

    def __init__(self, agent: Optional[Agent] = None, tail: Optional[float] = None, *,
                 env: Optional[Mapping[str, str]] = None,
                 source: Optional[str] = None) -> None:
        self._path, seconds, self._env = settings(agent, tail, env, source)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._child: Optional[asyncio.subprocess.Process] = None
        self._chunks: Optional[asyncio.Queue[Union[bytes, None, BaseException]]] = None
        self._wake: Optional[asyncio.Event] = None
        self._result: Optional[asyncio.Future[Result]] = None
        # What release() shares with the loop's tasks; release() may come
        # from another thread or a signal handler.
        self._lock = threading.RLock()
        self._ledger = Ledger(seconds)
        self._pidfd: Optional[int] = None
        self._tasks: list = []

    @property
    def result(self) -> "asyncio.Future[Result]":
        """How the take ended, once the agent has ended: `await take.result`.
        Shielded, so that a caller who gives up waiting (asyncio.wait_for)
        cancels only its own wait and not the take's answer."""
        if self._result is None:
            raise RuntimeError("the take starts with `async with`")
        return asyncio.shield(self._result)

    async def wait(self) -> Result:
        """The result, once the agent has ended."""
        return await self.result

    def _poke(self) -> None:
        loop, wake = self._loop, self._wake
        if loop is None or wake is None or loop.is_closed():
            return
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is loop:
            wake.set()
        else:
            loop.call_soon_threadsafe(wake.set)

    def release(self) -> None:
        """Ends the hold once the tail has passed; the agent then has the
        tail and a grace to exit, or is killed. A plain call, safe from any
        thread or a signal handler, any number of times."""
        with self._lock:
            self._ledger.release(time.monotonic())
        self._poke()

    async def close(self, timeout: float = KILL_GRACE) -> None:
        """Ends the hold at once, without the tail, and waits for the agent
        to exit, killing it after the timeout."""
        timeout = check_timeout(timeout)
        with self._lock:
            self._ledger.close(time.monotonic(), timeout)
        self._poke()
        if self._result is not None:
            try:
                await asyncio.shield(self._result)
            except Exception:
                pass

    def __aiter__(self) -> "AsyncTake":
        return self

    async def __anext__(self) -> bytes:
        if self._chunks is None:
            raise RuntimeError("the take starts with `async with`")
        chunk = await self._chunks.get()
        if isinstance(chunk, bytes):
            return chunk
        self._chunks.put_nowait(chunk)  # for any later iteration
        end_iteration(chunk, StopAsyncIteration)

    async def __aenter__(self) -> "AsyncTake":
        self._loop = asyncio.get_running_loop()
        self._chunks = asyncio.Queue()
        self._wake = asyncio.Event()
        self._result = self._loop.create_future()
        # A failed start settles everything: the result raises the error
        # and the iterator ends with it.
        try:
            self._child = await asyncio.create_subprocess_exec(
                self._path, "--talk", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                env=self._env, **_agent.APART)
        except BaseException as error:
            self._ledger.failure = error
            self._result.set_exception(error)
            self._result.exception()  # retrieved: raised here, not logged later
            self._chunks.put_nowait(error)
            raise
        started(self._child.pid)
        self._pidfd = pidfd_of(self._child.pid)
        with self._lock:
            self._ledger.kill = lambda pid: kill_while_running(self._pidfd, pid)
            self._ledger.begin(time.monotonic())
        self._tasks = [asyncio.ensure_future(self._hold()), asyncio.ensure_future(self._read()),
                       asyncio.ensure_future(self._wait())]
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        error: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        if error is not None:
            await self.close()
        else:
            self.release()
            assert self._result is not None
            try:
                await asyncio.shield(self._result)
            except Exception:
                pass  # the take's error is the result's and the iterator's
        await asyncio.gather(*self._tasks, return_exceptions=True)

    async def _send(self, data: bytes) -> bool:
        """Writes hold bytes; False once the agent reads no more."""
        assert self._child is not None and self._child.stdin is not None
        try:
            self._child.stdin.write(data)
            await self._child.stdin.drain()
            return True
        except (OSError, RuntimeError):  # EPIPE or a lost pipe: the agent has ended
            return False

    async def _hold(self) -> None:
        """Holds, ends the hold, and kills the agent when it overstays."""
        assert self._child is not None and self._child.stdin is not None and self._wake
        holding = await self._send(BURST)
        with self._lock:
            due = self._ledger.first_hold(time.monotonic())
        try:
            while not self._ledger.exited:
                with self._lock:
                    stop, beat, sleep = self._ledger.step(time.monotonic(), holding, due,
                                                          self._child.pid)
                if stop:
                    await self._send(END)
                    holding = False
                    try:
                        self._child.stdin.close()
                    except OSError:
                        pass
                    continue
                if beat:
                    holding = await self._send(b"P")
                    due = time.monotonic() + HOLD_EVERY
                    continue
                self._wake.clear()
                try:
                    await asyncio.wait_for(self._wake.wait(), sleep)
                except asyncio.TimeoutError:
                    pass
        finally:
            try:
                self._child.stdin.close()
            except OSError:
                pass

    async def _read(self) -> None:
        assert self._child is not None and self._child.stdout is not None
        assert self._chunks is not None
        try:
            while True:
                chunk = await self._child.stdout.read(READ_SIZE)
                if not chunk:
                    break
                with self._lock:
                    if not self._ledger.take_in(len(chunk), self._child.pid):
                        break
                self._chunks.put_nowait(chunk)
        except OSError:
            pass

    async def _wait(self) -> None:
        """The exit settles the take; the end of the output, which a child
        of the agent could keep open, is waited for only a little."""
        assert self._child is not None and self._chunks is not None
        assert self._result is not None and self._wake is not None
        returncode = await self._child.wait()
        reaped(self._child.pid)
        with self._lock:
            # No kill comes after this, so the descriptor can go.
            self._ledger.exit()
            if self._pidfd is not None:
                os.close(self._pidfd)
                self._pidfd = None
        self._wake.set()
        reader = self._tasks[1]
        try:
            await asyncio.wait_for(asyncio.shield(reader), OUTPUT_GRACE)
        except asyncio.TimeoutError:
            reader.cancel()
            kill_left_behind(self._child.pid)
        with self._lock:
            self._ledger.settle()
        if self._ledger.failure is not None:
            self._result.set_exception(self._ledger.failure)
            self._result.exception()
        else:
            self._result.set_result(self._ledger.outcome(returncode))
        self._chunks.put_nowait(self._ledger.failure)


def atalk(agent: Optional[Agent] = None, tail: Optional[float] = None, *,
          env: Optional[Mapping[str, str]] = None,
          source: Optional[str] = None) -> AsyncTake:
    """A take for asyncio, started by `async with`. Entering the block
    raises FileNotFoundError (naming the path) when the agent is missing."""
    return AsyncTake(agent, tail, env=env, source=source)
