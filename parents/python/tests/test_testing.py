"""micagent.testing: the test microphone that an application's own tests
start, run as they would run it, with a take beside a parec witness."""
from __future__ import annotations

import asyncio
import math
import os
import struct
import tempfile
import threading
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
            with testing.microphone(play=wav, kind=self.kind) as env:  # type: ignore[arg-type]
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
            with testing.microphone(kind="alsa"):  # type: ignore[arg-type]
                pass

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
