"""Takes on asyncio: a task holds, a task reads, and the caller consumes."""
from __future__ import annotations

import asyncio
import math
import subprocess
from types import TracebackType
from typing import Optional, Type

from ._agent import BURST, END, HOLD_EVERY, READ_SIZE, Agent, Result, resolve, talk_result


class AsyncTake:
    """One run of `micagent --talk` on the running event loop:

        async with micagent.atalk() as take:
            async for chunk in take: ...
            await take.release()   # from any task; safe twice

    The hold starts when the block is entered and leaving it releases and
    waits for the end; `await take.result` gives the Result. The agent's
    output is read by a task of its own into memory, so a consumer that is
    late or reads nothing never stops the agent. A loop that stalls for
    800 ms stalls the hold too, and the agent then ends the take."""

    def __init__(self, agent: Optional[Agent] = None, tail: float = 0.06) -> None:
        if not math.isfinite(tail) or tail < 0:
            raise ValueError("the tail is a time, not %r" % tail)
        self._agent = agent
        self._tail = tail
        self._child: Optional[asyncio.subprocess.Process] = None
        self._chunks: asyncio.Queue[Optional[bytes]] = asyncio.Queue()
        self._wake = asyncio.Event()
        self._stop_at: Optional[float] = None
        self._released = False
        self._over = False
        self._holder: Optional[asyncio.Task[None]] = None
        self._reader: Optional[asyncio.Task[None]] = None
        self._result: asyncio.Future[Result] = asyncio.get_running_loop().create_future()

    @property
    def result(self) -> "asyncio.Future[Result]":
        """How the take ended, once the agent has ended: `await take.result`.
        Shielded, so that a caller who gives up waiting (asyncio.wait_for)
        cancels only its own wait and not the take's answer."""
        return asyncio.shield(self._result)

    async def release(self) -> None:
        """Ends the hold once the tail has passed, and returns when it has
        ended. Any number of calls: only the first one counts."""
        if self._stop_at is None:
            self._stop_at = asyncio.get_running_loop().time() + self._tail
            self._released = not self._over
            self._wake.set()
        if self._holder is not None:
            await asyncio.shield(self._holder)

    def __aiter__(self) -> "AsyncTake":
        return self

    async def __anext__(self) -> bytes:
        chunk = await self._chunks.get()
        if chunk is None:
            self._chunks.put_nowait(None)  # for any later iteration
            raise StopAsyncIteration
        return chunk

    async def __aenter__(self) -> "AsyncTake":
        self._child = await asyncio.create_subprocess_exec(
            resolve(self._agent), "--talk", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._holder = asyncio.ensure_future(self._hold())
        self._reader = asyncio.ensure_future(self._read())
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        error: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        await self.release()
        assert self._reader is not None
        await asyncio.shield(self._reader)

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
        assert self._child is not None and self._child.stdin is not None
        loop = asyncio.get_running_loop()
        try:
            if not await self._send(BURST):
                return
            due = loop.time() + HOLD_EVERY
            while not self._over:
                now = loop.time()
                if self._stop_at is not None and now >= self._stop_at:
                    await self._send(END)
                    return
                if now >= due:
                    if not await self._send(b"P"):
                        return
                    due = loop.time() + HOLD_EVERY
                    continue
                wake = due if self._stop_at is None else min(due, self._stop_at)
                self._wake.clear()
                try:
                    await asyncio.wait_for(self._wake.wait(), wake - now)
                except asyncio.TimeoutError:
                    pass
        finally:
            try:
                self._child.stdin.close()
            except OSError:
                pass

    async def _read(self) -> None:
        assert self._child is not None and self._child.stdout is not None
        received = 0
        try:
            while True:
                chunk = await self._child.stdout.read(READ_SIZE)
                if not chunk:
                    break
                received += len(chunk)
                self._chunks.put_nowait(chunk)
        except OSError:
            pass
        returncode = await self._child.wait()
        self._over = True
        self._wake.set()
        self._chunks.put_nowait(None)
        if not self._result.done():
            self._result.set_result(talk_result(returncode, self._released, received))


def atalk(agent: Optional[Agent] = None, tail: float = 0.06) -> AsyncTake:
    """A take for asyncio, started by `async with`. Entering the block
    raises FileNotFoundError (naming the path) when the agent is missing."""
    return AsyncTake(agent, tail)
