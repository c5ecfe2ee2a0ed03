"""What the suite stands on: the agent of the build, private sound servers
driven through micagent-sound-server, a parec recording beside a take, and
the judgement of a capture, which micagent-sound-server gives as it gives
the C++ tests theirs."""
from __future__ import annotations

import os
import signal
import subprocess
import tempfile
import threading
import time
from typing import Dict, List, NamedTuple, Optional
from unittest import mock

AGENT = os.environ["MICAGENT_AGENT"]
SOUND_SERVER = os.environ["MICAGENT_SOUND_SERVER"]
# How many samples a take may start after a parec started at about the same
# moment: on a loaded machine either may be scheduled late by tens of
# milliseconds: 80 ms. A parent that lost speech to the second hold check
# would be a hold interval late, 1600 samples or more, which the plain build
# catches. A sanitized agent starts slower still, by up to 130 ms beside
# parec on a loaded machine, so its builds only catch a start far later
# (300 ms). The figures of a quiet machine are the benchmark's.
BUFFER = 320
SANITIZED = os.environ.get("MICAGENT_SANITIZED", "0") not in ("", "0")
START_TOLERANCE = 4800 if SANITIZED else 1280
# How many samples a take may start before parec's. A take that does lost
# nothing: parec was the one scheduled late (by 150 ms, seen on a loaded
# machine). Only a start a second early, which would be a match in the
# wrong place, is refused.
EARLIEST_START = -16000


class Judged(NamedTuple):
    """How micagent-sound-server judged a take: its verdict ("played",
    "witnessed" or "unlike"), where it begins (in the signal when played, in
    the witness's recording when witnessed, its leading silence counted),
    the silent samples it begins with, how many samples later than the parec
    beside it it starts (None without one, or when the two are not the same
    recording), and the reason (empty when played)."""
    verdict: str
    at: int
    lead: int
    later: Optional[int]
    reason: str


def judge(signal_path: str, witness_path: str, recordings: List[bytes],
          beside: Optional[bytes] = None) -> List[Judged]:
    """Judges recordings from one server together: against the played signal
    in signal_path, and where any is not that, against the witness's
    recording in witness_path ("" for none)."""
    with tempfile.TemporaryDirectory(prefix="micagent-judge-") as folder:
        def saved(name: str, data: bytes) -> str:
            path = os.path.join(folder, name)
            with open(path, "wb") as file:
                file.write(data)
            return path

        args = [SOUND_SERVER, "judge", signal_path, witness_path]
        if beside is not None:
            args += ["--beside", saved("parec", beside)]
        args += [saved("take%d" % i, data) for i, data in enumerate(recordings)]
        run = subprocess.run(args, stdout=subprocess.PIPE, text=True, check=False)
    if run.returncode not in (0, 1):
        raise RuntimeError("micagent-sound-server judge ended with %d" % run.returncode)
    judged = []
    for line in run.stdout.splitlines():
        verdict, at, lead, later, reason = line.split("\t", 4)
        judged.append(Judged(verdict, int(at), int(lead),
                             None if later == "none" else int(later), reason))
    return judged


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
        self.witness_path = ""
        for line in self._child.stdout:
            line = line.rstrip("\n")
            if line == "READY":
                break
            name, equals, value = line.partition("=")
            if name == "SIGNAL":
                signal_path = value
            elif name == "WITNESS":
                self.witness_path = value
            elif equals:
                self.env[name] = value
            else:
                self.env.pop(name, None)
        if signal_path is None:
            self._child.wait()
            self._child.stdout.close()
            raise RuntimeError("the sound server did not start")
        self.signal_path = signal_path
        with open(signal_path, "rb") as file:
            self.signal = file.read()

    def judge(self, *recordings: bytes, beside: Optional[bytes] = None) -> List[Judged]:
        """Judges recordings from this server together, as judge() does,
        beside the witness that the server started with its player."""
        return judge(self.signal_path, self.witness_path, list(recordings), beside)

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
    """A parec recording continuously from the server's default source (or
    the device named) from the moment it is made, read as it comes."""

    def __init__(self, env: Dict[str, str], device: Optional[str] = None) -> None:
        self._child = subprocess.Popen(
            ["/usr/bin/pacat", "--record", "--raw", "--format=s16le", "--rate=16000",
             "--channels=1", "--latency-msec=20"]
            + ([] if device is None else ["--device=" + device]),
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


def _played(played: bytes, captured: bytes) -> Judged:
    with tempfile.NamedTemporaryFile(prefix="micagent-signal-") as file:
        file.write(played)
        file.flush()
        return judge(file.name, "", [captured])[0]


def locate(played: bytes, captured: bytes) -> Optional[int]:
    """The sample of the played signal at which a capture begins, counting
    the silence that it may begin with, or None when what follows that
    silence is not an unbroken piece of the signal, sample for sample."""
    judged = _played(played, captured)
    return judged.at if judged.verdict == "played" and judged.at >= 0 else None


def agreement(played: bytes, captured: bytes) -> str:
    """For a failure's report: how much of a capture that locate() refused is
    the played signal, and what follows that part."""
    return _played(played, captured).reason
