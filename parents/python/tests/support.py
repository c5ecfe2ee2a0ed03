"""What the suite stands on: the agent of the build, private sound servers
driven through micagent-sound-server, a parec recording beside a take, and
finding a capture in the signal that the server plays."""
from __future__ import annotations

import os
import signal
import subprocess
import threading
import time
from typing import Dict, List, Optional
from unittest import mock

AGENT = os.environ["MICAGENT_AGENT"]
SOUND_SERVER = os.environ["MICAGENT_SOUND_SERVER"]
# One buffer of the agent's, or three for a sanitized agent, whose
# instrumentation slows its start while parec runs at full speed. A parent
# that lost speech to the second hold check would be a hold interval late,
# 1600 samples or more.
BUFFER = 320
SANITIZED = os.environ.get("MICAGENT_SANITIZED", "0") not in ("", "0")
START_TOLERANCE = 3 * BUFFER if SANITIZED else BUFFER


class SoundServer:
    """A private server whose microphone carries a known signal, for as long
    as the object is open."""

    def __init__(self, kind: str = "pulseaudio", source: str = "microphone") -> None:
        # Long enough that no test outlives the signal, the 47 s take included.
        self._child = subprocess.Popen(
            [SOUND_SERVER, "--kind", kind, "--source", source, "--seconds", "300"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self._child.stdin is not None and self._child.stdout is not None
        self.env: Dict[str, str] = dict(os.environ)
        signal_path = None
        for line in self._child.stdout:
            line = line.rstrip("\n")
            if line == "READY":
                break
            name, equals, value = line.partition("=")
            if name == "SIGNAL":
                signal_path = value
            elif equals:
                self.env[name] = value
            else:
                self.env.pop(name, None)
        if signal_path is None:
            self._child.wait()
            self._child.stdout.close()
            raise RuntimeError("the sound server did not start")
        with open(signal_path, "rb") as file:
            self.signal = file.read()

    def environment(self) -> "mock._patch_dict":
        """This process's environment set for a client of the server, for
        the agents that the package starts."""
        return mock.patch.dict(os.environ, self.env, clear=True)

    def command(self, word: str) -> None:
        assert self._child.stdin is not None and self._child.stdout is not None
        self._child.stdin.write(word + "\n")
        self._child.stdin.flush()
        answer = self._child.stdout.readline()
        if answer != "ok\n":
            raise RuntimeError("the sound server answered %r to %s" % (answer, word))

    def close(self) -> None:
        assert self._child.stdin is not None and self._child.stdout is not None
        self._child.stdin.close()
        self._child.wait(30)
        self._child.stdout.close()

    def __enter__(self) -> "SoundServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def no_server(folder: str) -> "mock._patch_dict":
    """An environment in which no sound server answers."""
    return mock.patch.dict(os.environ, {
        "PULSE_SERVER": "unix:" + os.path.join(folder, "nobody"),
        "HOME": folder,
        "XDG_RUNTIME_DIR": folder,
    })


class Parec:
    """A parec recording continuously from the server's default source from
    the moment it is made, read as it comes."""

    def __init__(self, env: Dict[str, str]) -> None:
        self._child = subprocess.Popen(
            ["/usr/bin/pacat", "--record", "--raw", "--format=s16le", "--rate=16000",
             "--channels=1", "--latency-msec=20"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, bufsize=0)
        self._data: List[bytes] = []
        self._lock = threading.Lock()
        self._size = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self._child.stdout is not None
        while True:
            chunk = self._child.stdout.read(65536)
            if not chunk:
                return
            with self._lock:
                self._data.append(chunk)
                self._size += len(chunk)

    def flowing(self, timeout: float) -> bool:
        """Waits until it has received audio; False when the time passed."""
        limit = time.monotonic() + timeout
        while self.received() == 0:
            if time.monotonic() > limit:
                return False
            time.sleep(0.01)
        return True

    def received(self) -> int:
        """How many bytes it has received so far."""
        with self._lock:
            return self._size

    def stop(self) -> bytes:
        """Ends it, if it runs; everything it recorded."""
        if self._child.returncode is None:
            self._child.send_signal(signal.SIGINT)
            self._child.wait(10)
            self._reader.join()
            assert self._child.stdout is not None
            self._child.stdout.close()
        return b"".join(self._data)


def locate(played: bytes, captured: bytes) -> Optional[int]:
    """The sample of the played signal at which a capture begins, counting
    the silence that it may begin with (the signal is never zero), or None
    when what follows that silence is not an unbroken piece of the signal,
    sample for sample."""
    lead = 0
    while captured[2 * lead:2 * lead + 2] == b"\0\0":
        lead += 1
    body = captured[2 * lead:]
    if not body:
        return None
    at = played.find(body)
    while at != -1 and at % 2:
        at = played.find(body, at + 1)
    if at == -1 or at // 2 < lead:
        return None
    return at // 2 - lead


def agreement(played: bytes, captured: bytes) -> str:
    """For a failure's report: how much of a capture that locate() refused is
    the played signal, and what follows that part."""
    lead = 0
    while captured[2 * lead:2 * lead + 2] == b"\0\0":
        lead += 1
    body = captured[2 * lead:]
    at = played.find(body[:64])
    while at != -1 and at % 2:
        at = played.find(body[:64], at + 1)
    agreed = 0
    if at != -1:
        # The longest prefix of the body that the signal continues with.
        low, high = 0, len(body) // 2
        while low < high:
            middle = (low + high + 1) // 2
            if played[at:at + 2 * middle] == body[:2 * middle]:
                low = middle
            else:
                high = middle - 1
        agreed = low
    rest = body[2 * agreed:]
    zeros = sum(1 for i in range(0, len(rest) - 1, 2) if rest[i:i + 2] == b"\0\0")
    return "%d silent samples, then %d of the signal, then %d others (%d of them silent)" % (
        lead, agreed, len(rest) // 2, zeros)
