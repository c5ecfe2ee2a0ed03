"""A test microphone for an application's own tests: micagent-testmic starts
a private sound server whose default source is a real microphone hearing a
file (or a built-in signal that sounds like speech) over a noise floor, in a
loop or once, from the start or from the moment the application records,
and this gives the environment in which the agent records it.

    with micagent.testing.microphone(play="tests/hello.flac", on_record=True,
                                     once=True) as env:
        subprocess.run(["my-app", "--transcribe"], env=env)

The server and everything it started are gone when the block is left, and
with this process if it ends without leaving it.

The tool itself is packed too: the wheel installs it as the command
`micagent-testmic`, and `python -m micagent.testing` runs it as well; its
manual page is MANUAL (`man -l` reads it)."""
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

__all__ = ["MANUAL", "MicrophoneEnv", "MicrophoneError", "amicrophone", "main", "microphone"]

Kind = Literal["pulseaudio", "pipewire", "alsa"]
Source = Literal["microphone", "monitor-only", "none"]
PathLike = Union[str, "os.PathLike[str]"]
NoiseFloor = Union[float, Literal["off"], None]

# How long the tool has to stop what it started before it is killed; it
# stops a server in well under a second.
STOP_GRACE = 10.0

#: micagent-testmic's manual page (roff), packed beside it.
MANUAL = Path(__file__).resolve().parent / "man" / "micagent-testmic.1"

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

    #: One period of the loop that the microphone hears (the lead and the
    #: file, noise floor included), as s16le mono 16 kHz, or None when
    #: there is no source.
    signal: Optional[bytes]
    #: The process of micagent-testmic.
    pid: int


def _packed() -> Optional[str]:
    packed = Path(__file__).resolve().parent / "bin" / "micagent-testmic"
    if packed.is_file() and os.access(packed, os.X_OK):
        return str(packed)
    return None


def _tool(tool: Optional[PathLike]) -> str:
    if tool is not None:
        return os.fspath(tool)
    packed = _packed()
    if packed is not None:
        return packed
    found = shutil.which("micagent-testmic")
    if found is None:
        raise FileNotFoundError(
            "micagent-testmic is neither packed with this package (%s) nor on PATH"
            % (Path(__file__).resolve().parent / "bin"))
    return found


def _args(play: Optional[PathLike], kind: Optional[Kind], source: Optional[Source],
          silence: bool, on_record: bool, once: bool, lead: Optional[float],
          noise_floor: NoiseFloor) -> list:
    args = []
    if play is not None:
        args += ["--play", os.fspath(play)]
    if silence:
        args.append("--silence")
    if on_record:
        args.append("--on-record")
    if once:
        args.append("--once")
    if lead is not None:
        if isinstance(lead, bool) or not isinstance(lead, (int, float)) or not 0 <= lead <= 3600:
            raise ValueError("lead is a number of seconds from 0 to 3600, not %r" % (lead,))
        args += ["--lead", repr(float(lead))]
    if noise_floor is not None:
        if noise_floor != "off" and (isinstance(noise_floor, bool)
                                     or not isinstance(noise_floor, (int, float))
                                     or not -140 <= noise_floor < 0):
            raise ValueError("noise_floor is 'off' or a level in dBFS from -140 to below 0, not %r"
                             % (noise_floor,))
        args += ["--noise-floor", noise_floor if noise_floor == "off" else repr(float(noise_floor))]
    if kind is not None:
        if kind not in ("pulseaudio", "pipewire", "alsa"):
            raise ValueError("kind is 'pulseaudio', 'pipewire' or 'alsa', not %r" % (kind,))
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
               on_record: bool = False, once: bool = False, lead: Optional[float] = None,
               noise_floor: NoiseFloor = None, env: Optional[Mapping[str, str]] = None,
               tool: Optional[PathLike] = None) -> Iterator[MicrophoneEnv]:
    """Starts a private sound server with a test microphone and gives the
    environment for the agent; the server is stopped and its folder removed
    when the block is left.

    play: audio of any format libsndfile reads (WAV, FLAC, Ogg...) at any
    rate and channel count, at most an hour, or raw s16le 16 kHz mono audio
    named .raw or .pcm, heard in a loop (default: a built-in signal that
    sounds like speech). kind: 'pulseaudio' or 'pipewire' (default:
    pulseaudio when installed), or 'alsa': no server, and ALSA's default
    capture device, the tool's own, plays the file from its first sample at
    each recording's start (no source can be given). source: 'microphone' (default),
    'monitor-only' (speakers and no microphone) or 'none'. silence: a
    microphone that hears nothing but its noise floor. on_record: silent
    until the first stream records the microphone, which then hears the
    file from its first sample (within 100 ms of the stream's start). once:
    the file once, then silence. lead: seconds of silence before the file,
    in each period. noise_floor: the microphone's own noise in dBFS
    (default -90; none under a file of 16 kHz mono 16-bit or raw audio), or
    'off' for sample-exact tests. env: the environment to start from
    (default: os.environ)."""
    _on_linux()
    base = dict(os.environ if env is None else env)
    args = _args(play, kind, source, silence, on_record, once, lead, noise_floor)
    child = subprocess.Popen([_tool(tool)] + args, env=base,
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
                      on_record: bool = False, once: bool = False,
                      lead: Optional[float] = None, noise_floor: NoiseFloor = None,
                      env: Optional[Mapping[str, str]] = None,
                      tool: Optional[PathLike] = None) -> AsyncIterator[MicrophoneEnv]:
    """microphone() for asyncio: `async with amicrophone(...) as env:`."""
    _on_linux()
    base = dict(os.environ if env is None else env)
    args = _args(play, kind, source, silence, on_record, once, lead, noise_floor)
    child = await asyncio.create_subprocess_exec(
        _tool(tool), *args, env=base,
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


def main() -> None:
    """The command micagent-testmic (and python -m micagent.testing): runs
    the packed tool in this process's place, with these arguments, so that
    signals, standard descriptors and the exit status are the tool's own."""
    packed = _packed()
    if packed is None:
        # Not PATH: the command found there may be this one.
        sys.stderr.write("micagent-testmic is not packed with this package (%s)\n"
                         % (Path(__file__).resolve().parent / "bin"))
        sys.exit(127)
    os.execv(packed, [packed] + sys.argv[1:])


if __name__ == "__main__":
    main()
