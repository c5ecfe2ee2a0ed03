"""A test microphone for an application's own tests: micagent-testmic starts
a private sound server whose default source is a real microphone hearing a
file (or a built-in signal that sounds like speech) in a loop, and this gives
the environment in which the agent records it.

    with micagent.testing.microphone(play="tests/hello.wav") as env:
        subprocess.run(["my-app", "--transcribe"], env=env)

The server and everything it started are gone when the block is left, and
with this process if it ends without leaving it."""
from __future__ import annotations

import asyncio
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import IO, AsyncIterator, Dict, Iterator, List, Literal, Mapping, Optional, Union

__all__ = ["MicrophoneEnv", "MicrophoneError", "amicrophone", "microphone"]

Kind = Literal["pulseaudio", "pipewire"]
Source = Literal["microphone", "monitor-only", "none"]
PathLike = Union[str, "os.PathLike[str]"]

# How long the tool has to stop what it started before it is killed; it
# stops a server in well under a second.
STOP_GRACE = 10.0

_SET = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)='(.*)'; export \1;$")
_UNSET = re.compile(r"^unset (.*);$")


class MicrophoneError(RuntimeError):
    """micagent-testmic could not start the microphone; the message is its
    own (for status 69, the Debian packages to install)."""

    def __init__(self, message: str, status: Optional[int]) -> None:
        super().__init__(message)
        self.status = status


class MicrophoneEnv(Dict[str, str]):
    """The environment in which the agent records the test microphone: the
    environment it started from with the server's variables set. Pass it as
    `env`."""

    #: One period of the loop that the microphone hears, as s16le mono
    #: 16 kHz, or None when there is no source.
    signal: Optional[bytes]
    #: The process of micagent-testmic.
    pid: int


def _tool(tool: Optional[PathLike]) -> str:
    if tool is not None:
        return os.fspath(tool)
    packed = Path(__file__).resolve().parent / "bin" / "micagent-testmic"
    if packed.is_file() and os.access(packed, os.X_OK):
        return str(packed)
    found = shutil.which("micagent-testmic")
    if found is None:
        raise FileNotFoundError(
            "micagent-testmic is neither packed with this package (%s) nor on PATH" % packed)
    return found


def _args(play: Optional[PathLike], kind: Optional[Kind], source: Optional[Source],
          silence: bool) -> list:
    args = []
    if play is not None:
        args += ["--play", os.fspath(play)]
    if silence:
        args.append("--silence")
    if kind is not None:
        if kind not in ("pulseaudio", "pipewire"):
            raise ValueError("kind is 'pulseaudio' or 'pipewire', not %r" % (kind,))
        args += ["--kind", kind]
    if source is not None:
        if source not in ("microphone", "monitor-only", "none"):
            raise ValueError("source is 'microphone', 'monitor-only' or 'none', not %r" % (source,))
        args += ["--source", source]
    return args


def _environment(text: str, base: Mapping[str, str], pid: int) -> MicrophoneEnv:
    env = MicrophoneEnv(base)
    for line in text.splitlines():
        matched = _SET.match(line)
        if matched:
            env[matched.group(1)] = matched.group(2).replace("'\\''", "'")
            continue
        matched = _UNSET.match(line)
        if matched:
            for name in matched.group(1).split():
                env.pop(name, None)
    path = env.get("MICAGENT_TESTMIC_SIGNAL")
    env.signal = Path(path).read_bytes() if path else None
    env.pid = pid
    return env


def _on_linux() -> None:
    # Its servers and their microphone are Linux's; no wheel packs the tool
    # for another platform.
    if not sys.platform.startswith("linux"):
        raise MicrophoneError("the test microphone runs on Linux, not on %s: run the tests that "
                              "use it on Linux (or WSL)" % sys.platform, None)


# What is kept of the tool's standard error for the message of a failure;
# the rest is read and dropped, so that a long message never fills the pipe
# while its output is waited for.
KEPT_ERROR = 65536


# How long a failure's message is waited for once the tool has exited: a
# server it started could hold its standard error.
ERROR_GRACE = 2.0
READ_SIZE = 65536


def _keep(kept: List[bytes], chunk: bytes) -> None:
    size = sum(len(piece) for piece in kept)
    if size < KEPT_ERROR:
        kept.append(chunk[:KEPT_ERROR - size])


def _drain(pipe: IO[bytes], kept: List[bytes]) -> None:
    try:
        while True:
            chunk = os.read(pipe.fileno(), READ_SIZE)
            if not chunk:
                return
            _keep(kept, chunk)
    except (OSError, ValueError):
        return
    finally:
        pipe.close()


async def _adrain(pipe: asyncio.StreamReader, kept: List[bytes]) -> None:
    while True:
        chunk = await pipe.read(READ_SIZE)
        if not chunk:
            return
        _keep(kept, chunk)


def _failure(status: Optional[int], said: bytes) -> MicrophoneError:
    words = said.decode(errors="replace").strip() or "exit status %s" % status
    return MicrophoneError("micagent-testmic failed: " + words, status)


@contextlib.contextmanager
def microphone(play: Optional[PathLike] = None, kind: Optional[Kind] = None,
               source: Optional[Source] = None, *, silence: bool = False,
               env: Optional[Mapping[str, str]] = None,
               tool: Optional[PathLike] = None) -> Iterator[MicrophoneEnv]:
    """Starts a private sound server with a test microphone and gives the
    environment for the agent; the server is stopped and its folder removed
    when the block is left.

    play: a WAV file of any common rate and channel count, or raw s16le
    16 kHz mono audio named .raw or .pcm, heard in a loop (default: a
    built-in signal that sounds like speech). kind: 'pulseaudio' or
    'pipewire' (default: pulseaudio when installed). source: 'microphone'
    (default), 'monitor-only' (speakers and no microphone) or 'none'.
    silence: a microphone that hears nothing. env: the environment to start
    from (default: os.environ)."""
    _on_linux()
    base = dict(os.environ if env is None else env)
    child = subprocess.Popen([_tool(tool)] + _args(play, kind, source, silence), env=base,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    assert child.stdout is not None and child.stderr is not None
    said: List[bytes] = []
    # Read while the output is waited for; what it might say once the
    # server is up is of no use to the test, and is dropped.
    drain = threading.Thread(target=_drain, args=(child.stderr, said),
                             name="micagent-testmic-stderr", daemon=True)
    drain.start()
    try:
        # The end of its output says that the server is ready.
        text = child.stdout.read()
        child.stdout.close()
        if not text:
            child.wait()
            drain.join(ERROR_GRACE)
            raise _failure(child.returncode, b"".join(said))
        environment = _environment(text.decode(), base, child.pid)
    except BaseException:
        _stop(child)
        raise
    try:
        yield environment
    finally:
        _stop(child)


def _stop(child: "subprocess.Popen[bytes]") -> None:
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    # The standard error is its drain's to close, once the tool is gone.
    if child.stdout is not None:
        child.stdout.close()


@contextlib.asynccontextmanager
async def amicrophone(play: Optional[PathLike] = None, kind: Optional[Kind] = None,
                      source: Optional[Source] = None, *, silence: bool = False,
                      env: Optional[Mapping[str, str]] = None,
                      tool: Optional[PathLike] = None) -> AsyncIterator[MicrophoneEnv]:
    """microphone() for asyncio: `async with amicrophone(...) as env:`."""
    _on_linux()
    base = dict(os.environ if env is None else env)
    child = await asyncio.create_subprocess_exec(
        _tool(tool), *_args(play, kind, source, silence), env=base,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout is not None and child.stderr is not None
    said: List[bytes] = []
    drain = asyncio.ensure_future(_adrain(child.stderr, said))
    try:
        try:
            text = await child.stdout.read()
            if not text:
                await child.wait()
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(asyncio.shield(drain), ERROR_GRACE)
                raise _failure(child.returncode, b"".join(said))
            environment = _environment(text.decode(), base, child.pid)
        except BaseException:
            await _astop(child)
            raise
        try:
            yield environment
        finally:
            await _astop(child)
    finally:
        drain.cancel()


async def _astop(child: asyncio.subprocess.Process) -> None:
    if child.returncode is None:
        with contextlib.suppress(ProcessLookupError):
            child.send_signal(signal.SIGTERM)
        try:
            await asyncio.wait_for(child.wait(), STOP_GRACE)
        except asyncio.TimeoutError:
            with contextlib.suppress(ProcessLookupError):
                child.kill()
            await child.wait()
