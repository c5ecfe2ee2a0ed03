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
from pathlib import Path
from typing import AsyncIterator, Dict, Iterator, Literal, Mapping, Optional, Union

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
    base = dict(os.environ if env is None else env)
    child = subprocess.Popen([_tool(tool)] + _args(play, kind, source, silence), env=base,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    assert child.stdout is not None and child.stderr is not None
    try:
        # The end of its output says that the server is ready.
        text = child.stdout.read()
        child.stdout.close()
        if not text:
            said = child.stderr.read()
            child.wait()
            raise _failure(child.returncode, said)
        # What it might say later is of no use to the test.
        child.stderr.close()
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
    for stream in (child.stdout, child.stderr):
        if stream is not None:
            stream.close()


@contextlib.asynccontextmanager
async def amicrophone(play: Optional[PathLike] = None, kind: Optional[Kind] = None,
                      source: Optional[Source] = None, *, silence: bool = False,
                      env: Optional[Mapping[str, str]] = None,
                      tool: Optional[PathLike] = None) -> AsyncIterator[MicrophoneEnv]:
    """microphone() for asyncio: `async with amicrophone(...) as env:`."""
    base = dict(os.environ if env is None else env)
    child = await asyncio.create_subprocess_exec(
        _tool(tool), *_args(play, kind, source, silence), env=base,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout is not None and child.stderr is not None
    try:
        text = await child.stdout.read()
        if not text:
            said = await child.stderr.read()
            await child.wait()
            raise _failure(child.returncode, said)
        environment = _environment(text.decode(), base, child.pid)
    except BaseException:
        await _astop(child)
        raise
    try:
        yield environment
    finally:
        await _astop(child)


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
