"""micagent.testing: the test microphone that an application's own tests
start, run as they would run it, with a take beside a parec witness."""
from __future__ import annotations

import asyncio
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import micagent
from micagent import testing
from support import Parec, judge


def tone_wav(path: Path) -> None:
    """One second of a 48 kHz stereo WAV file, a tone in each channel."""
    rate = 48000
    frames = b"".join(
        struct.pack("<hh", round(9000 * math.sin(2 * math.pi * 300 * i / rate)),
                    round(9000 * math.sin(2 * math.pi * 700 * i / rate)))
        for i in range(rate))
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt "
                     + struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16)
                     + b"data" + struct.pack("<I", len(frames)) + frames)


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class Testing:
    kind = "pulseaudio"

    def test_plays_a_file_that_a_take_records(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            wav = Path(folder) / "tones.wav"
            tone_wav(wav)
            with testing.microphone(play=wav, kind=self.kind,  # type: ignore[arg-type]
                                    noise_floor="off") as env:
                self.assertIsNotNone(env.signal)
                assert env.signal is not None
                self.assertEqual(len(env.signal), 32000, "one second of 16 kHz mono")
                server = os.path.dirname(env["MICAGENT_TESTMIC_SIGNAL"])
                parec = Parec(env)
                try:
                    with mock.patch.dict(os.environ, env, clear=True):
                        audio, result = micagent.record(1.5)
                finally:
                    witness = parec.stop()
                played = Path(folder) / "played.raw"
                played.write_bytes(env.signal * (len(audio) // len(env.signal) + 3))
                recorded = Path(folder) / "parec.raw"
                recorded.write_bytes(witness)
                judged = judge(str(played), str(recorded), [audio])[0]
            self.assertFalse(os.path.exists(server), "the folder is removed")
            self.assertTrue(gone(env.pid), "the tool is gone")
        self.assertEqual(result.ended_by, "release")
        self.assertGreaterEqual(len(audio), int(1.4 * 32000))
        # The played file, or where the server broke it for every client,
        # what parec recorded beside the take.
        self.assertIn(judged.verdict, ("played", "witnessed"), judged.reason)

    def test_on_record_plays_the_file_once_from_the_take_s_start(self) -> None:
        # Half a second of a tone that is never zero, as raw audio.
        file = b"".join(struct.pack("<h", round(9000 * math.sin(2 * math.pi * 440 * i / 16000))
                                    or 1) for i in range(8000))
        with tempfile.TemporaryDirectory() as folder:
            raw = Path(folder) / "file.raw"
            raw.write_bytes(file)
            with testing.microphone(play=raw, kind=self.kind,  # type: ignore[arg-type]
                                    on_record=True, once=True, noise_floor="off") as env:
                self.assertEqual(env.signal, file)
                time.sleep(0.5)
                # Beside the take, the witness records the speaker's monitor,
                # which does not start the file.
                parec = Parec(env, device="mic_sink.monitor")
                try:
                    time.sleep(0.3)
                    with mock.patch.dict(os.environ, env, clear=True):
                        audio, _ = micagent.record(1.0)
                finally:
                    witness = parec.stop()
                played = Path(folder) / "played.raw"
                played.write_bytes(file + bytes(4 * len(audio)))
                recorded = Path(folder) / "parec.raw"
                recorded.write_bytes(witness)
                judged = judge(str(played), str(recorded), [audio])[0]
        self.assertIn(judged.verdict, ("played", "witnessed"), judged.reason)
        self.assertGreaterEqual(len(audio), len(file) + 3200)
        self.assertEqual(witness[:6400], bytes(6400), "nothing played before the take")
        if judged.verdict == "played":
            # The file from its first sample, within the manual's 100 ms.
            self.assertLessEqual(judged.lead, 1600)
            self.assertEqual(judged.at, -judged.lead)

    def test_asyncio_speakers_only_has_no_microphone(self) -> None:
        async def answer() -> "tuple[bool, int]":
            async with testing.amicrophone(kind=self.kind,  # type: ignore[arg-type]
                                           source="monitor-only") as env:
                with mock.patch.dict(os.environ, env, clear=True):
                    return micagent.allow().allowed, env.pid

        allowed, pid = asyncio.run(answer())
        self.assertFalse(allowed)
        self.assertTrue(gone(pid))


class TestingPulseAudio(Testing, unittest.TestCase):
    kind = "pulseaudio"


class TestingPipeWire(Testing, unittest.TestCase):
    kind = "pipewire"


class TestingOffline(unittest.TestCase):
    def test_a_start_that_fails_says_why(self) -> None:
        with self.assertRaises(testing.MicrophoneError) as raised:
            with testing.microphone(play="/nonexistent/hello.wav"):
                pass
        self.assertEqual(raised.exception.status, 66)
        self.assertIn("cannot play /nonexistent/hello.wav", str(raised.exception))
        with self.assertRaises(FileNotFoundError):
            with testing.microphone(tool="/nonexistent/micagent-testmic"):
                pass
        with self.assertRaises(ValueError):
            with testing.microphone(kind="jack"):  # type: ignore[arg-type]
                pass
        for bad in ({"lead": -1}, {"lead": "1"}, {"noise_floor": 3}, {"noise_floor": "loud"}):
            with self.assertRaises(ValueError, msg=repr(bad)):
                with testing.microphone(**bad):  # type: ignore[arg-type]
                    pass

    def test_the_tool_is_a_command_and_a_module_with_its_manual(self) -> None:
        # The console script that the wheel installed beside this Python.
        script = Path(sys.executable).parent / "micagent-testmic"
        for command in ([str(script)], [sys.executable, "-m", "micagent.testing"]):
            run = subprocess.run(command + ["--help"], stdout=subprocess.PIPE, text=True,
                                 check=False, timeout=30)
            self.assertEqual(run.returncode, 0, command)
            self.assertIn("--on-record", run.stdout)
            run = subprocess.run(command + ["--play", ""], stderr=subprocess.PIPE, text=True,
                                 check=False, timeout=30)
            self.assertEqual(run.returncode, 64, command)
            self.assertIn("micagent-testmic: --play needs a file", run.stderr)
        self.assertIn("MICAGENT\\-TESTMIC", testing.MANUAL.read_text())
        self.assertIn("on\\-record", testing.MANUAL.read_text())

    def test_a_long_failure_message_is_read_while_the_output_is_waited_for(self) -> None:
        # 200 kB on standard error before the tool gives up: more than its
        # pipe holds, so that a call that read it only at the end would
        # wait for ever.
        with tempfile.TemporaryDirectory() as folder:
            tool = Path(folder) / "micagent-testmic"
            tool.write_text("#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x >&2\n"
                            "echo ' the end' >&2\nexit 69\n")
            tool.chmod(0o700)

            def start() -> None:
                with testing.microphone(tool=tool):
                    pass

            async def astart() -> None:
                async with testing.amicrophone(tool=tool):
                    pass

            for name, call in (("microphone", start),
                               ("amicrophone", lambda: asyncio.run(astart()))):
                with self.subTest(name):
                    raised: list = []

                    def run() -> None:
                        try:
                            call()
                        except testing.MicrophoneError as error:
                            raised.append(error)

                    thread = threading.Thread(target=run, daemon=True)
                    thread.start()
                    thread.join(20)
                    self.assertFalse(thread.is_alive(), "the call hangs")
                    self.assertEqual(raised[0].status, 69)
                    self.assertIn("xxxx", str(raised[0]))

    def test_on_windows_it_says_that_it_runs_on_linux(self) -> None:
        async def astart() -> None:
            async with testing.amicrophone():
                pass

        with mock.patch.object(testing.sys, "platform", "win32"):
            with self.assertRaisesRegex(testing.MicrophoneError, "runs on Linux, not on win32"):
                with testing.microphone():
                    pass
            with self.assertRaisesRegex(testing.MicrophoneError, "runs on Linux, not on win32"):
                asyncio.run(astart())


if __name__ == "__main__":
    unittest.main()
