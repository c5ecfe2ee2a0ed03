"""The installed package against the real agent: without a server, and on
private PulseAudio and PipeWire servers whose microphone carries a known
signal."""
from __future__ import annotations

import asyncio
import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from importlib import metadata
from pathlib import Path
from typing import TYPE_CHECKING, List, Tuple
from unittest import mock

import micagent
from support import (AGENT, EARLIEST_START, START_TOLERANCE, Parec, SoundServer, agreement, locate,
                     no_server)


def note(text: str) -> None:
    """A measurement, shown in the test's output."""
    print("  " + text, file=sys.stderr, flush=True)


class Offline(unittest.TestCase):
    def test_wav_header(self) -> None:
        pcm = struct.pack("<3h", 1, -2, 32767)
        self.assertEqual(
            micagent.wav(pcm),
            b"RIFF" + struct.pack("<I", 42) + b"WAVE"
            + b"fmt " + bytes.fromhex("10000000 0100 0100 803e0000 007d0000 0200 1000")
            + b"data" + struct.pack("<I", 6) + pcm)
        self.assertEqual(len(micagent.wav(bytearray())), 44)
        with self.assertRaises(ValueError):
            micagent.wav(b"\0\0\0")

    def test_level(self) -> None:
        cases: List[Tuple[bytes, float]] = [
            (struct.pack("<4h", -32768, -32768, -32768, -32768), 0.0),
            (struct.pack("<2h", 16384, -16384), 20 * math.log10(0.5)),
            (struct.pack("<2h", 3, -4), 20 * math.log10(math.sqrt(12.5) / 32768)),
            (struct.pack("<2h", 0, 1000) + b"\x7f", 20 * math.log10(1000 / math.sqrt(2) / 32768)),
            (bytes(640), -math.inf),
            (b"", -math.inf),
            (b"\x40", -math.inf),
        ]
        for chunk, expected in cases:
            with self.subTest(chunk=chunk[:8]):
                self.assertAlmostEqual(micagent.level(chunk), expected, places=9)
        self.assertAlmostEqual(micagent.level(memoryview(cases[1][0])), -6.0206, places=4)

    def test_missing_agent(self) -> None:
        missing = os.path.join(tempfile.gettempdir(), "no-such-folder", "micagent")

        async def in_asyncio() -> None:
            async with micagent.atalk(missing):
                pass

        calls = {
            "allow": lambda: micagent.allow(missing),
            "talk": lambda: micagent.talk(missing),
            "record": lambda: micagent.record(1, missing),
            "atalk": lambda: asyncio.run(in_asyncio()),
        }
        for name, call in calls.items():
            with self.subTest(name), self.assertRaises(FileNotFoundError) as caught:
                call()
            self.assertIn(missing, str(caught.exception))

    def test_refused_without_a_server(self) -> None:
        refused = micagent.Result(2, None, "no permission to record, or the hold was not seen "
                                  "at the start", "refused", 0, 0.0)

        async def in_asyncio() -> Tuple[List[bytes], micagent.Result]:
            async with micagent.atalk() as take:
                chunks = [chunk async for chunk in take]
            return chunks, await take.result

        with tempfile.TemporaryDirectory() as folder, no_server(folder):
            self.assertEqual(micagent.allow(),
                             micagent.Answer(False, 2, "no permission to record, or no decision"))
            with micagent.talk() as take:
                self.assertEqual(list(take), [])
            self.assertEqual(take.result, refused)
            self.assertEqual(asyncio.run(in_asyncio()), ([], refused))
            self.assertEqual(micagent.record(1), (b"", refused))

    def test_a_caller_that_gives_up_waiting_leaves_the_take_whole(self) -> None:
        # asyncio.wait_for cancels what it waits for when its time is up;
        # that must be the caller's wait and not the take's answer, or the
        # take could never say how it ended nor end its stream.
        async def impatient() -> Tuple[List[bytes], micagent.Result]:
            async with micagent.atalk() as take:
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(take.result, 0.0001)
                chunks = [chunk async for chunk in take]
            return chunks, await asyncio.wait_for(take.result, 10)

        with tempfile.TemporaryDirectory() as folder, no_server(folder):
            chunks, result = asyncio.run(asyncio.wait_for(impatient(), 20))
        self.assertEqual(chunks, [])
        self.assertEqual((result.status, result.ended_by), (2, "refused"))

    def test_refused_times(self) -> None:
        for seconds in (0, -1, math.nan, math.inf):
            with self.subTest(seconds=seconds), self.assertRaises(ValueError):
                micagent.record(seconds)
        for tail in (-0.1, math.nan, math.inf):
            with self.subTest(tail=tail), self.assertRaises(ValueError):
                micagent.talk(tail=tail)

    def test_windows_runs_its_exe(self) -> None:
        # The Linux wheel packs no micagent.exe: on Windows it says so, and
        # never falls back to PATH.
        from micagent._agent import packed_agent
        with self.assertRaises(FileNotFoundError) as caught:
            packed_agent("win32")
        self.assertTrue(caught.exception.filename.endswith("micagent.exe"), caught.exception)
        self.assertTrue(packed_agent("linux").endswith("/bin/micagent"))

    def test_the_agent_is_started_apart_and_on_windows_without_a_window(self) -> None:
        from micagent._agent import apart
        self.assertEqual(apart("linux"), {"start_new_session": True})
        # CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW
        self.assertEqual(apart("win32"), {"creationflags": 0x00000200 | 0x08000000})

    def test_source_is_refused_on_windows_with_where_the_user_chooses(self) -> None:
        with mock.patch.object(sys, "platform", "win32"):
            for call in (lambda: micagent.talk("agent", source="mic"),
                         lambda: micagent.atalk("agent", source="mic"),
                         lambda: micagent.allow("agent", source="mic"),
                         lambda: micagent.record(1, "agent", source="mic")):
                with self.assertRaisesRegex(ValueError, "default communications device.*"
                                            "Settings > System > Sound"):
                    call()

    def test_every_program_packed_is_stripped(self) -> None:
        # No symbol table and no debug information, in either wheel.
        wheel = Path(os.environ["MICAGENT_WHEEL"])
        windows = wheel.with_name("micagent-%s-py3-none-win_amd64.whl"
                                  % os.environ["MICAGENT_VERSION"])
        programs = [(wheel, "micagent/bin/micagent"), (wheel, "micagent/bin/micagent-testmic")]
        # The agent's ALSA child beside it, and the test microphone's ALSA
        # plugin beside the tool, where the build has them.
        if os.environ.get("MICAGENT_ALSA_PLUGIN"):
            programs += [(wheel, "micagent/bin/micagent-alsa"),
                         (wheel, "micagent/bin/libasound_module_pcm_micagenttest.so")]
        if windows.exists():
            programs.append((windows, "micagent/bin/micagent.exe"))
        for archive, name in programs:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                program = Path(zipfile.ZipFile(archive).extract(name, folder))
                headers = subprocess.run(["objdump", "-h", "-t", str(program)], check=True,
                                         capture_output=True, text=True).stdout
                self.assertNotRegex(headers, r"\.debug_|\.symtab")
                self.assertRegex(headers[headers.index("SYMBOL TABLE:"):],
                                 r"^SYMBOL TABLE:\s*(no symbols)?\s*$")

    def test_installed_as_a_user_would(self) -> None:
        package = Path(micagent.__file__).parent
        self.assertTrue(package.is_relative_to(sys.prefix), package)
        self.assertTrue((package / "py.typed").is_file())
        self.assertEqual(metadata.version("micagent"), os.environ["MICAGENT_VERSION"])
        self.assertEqual(metadata.metadata("micagent")["License"], "MIT")
        self.assertTrue((package / "protocol.json").is_file())
        packed = package / "bin" / "micagent"
        # The agent of the build, stripped: far smaller, and it runs.
        self.assertLess(packed.stat().st_size, Path(AGENT).stat().st_size)
        wheel = os.environ["MICAGENT_WHEEL"]
        self.assertTrue(zipfile.ZipFile(wheel).getinfo("micagent/bin/micagent").external_attr
                        >> 16 & 0o100, "the wheel packs the agent without its mode bit")
        # An installer that dropped the mode bit: an error that says so, and
        # nothing installed is changed.
        mode = packed.stat().st_mode
        packed.chmod(0o644)
        try:
            with tempfile.TemporaryDirectory() as folder, no_server(folder):
                for call in (micagent.allow, micagent.talk, micagent.atalk):
                    with self.subTest(call.__name__), self.assertRaises(PermissionError) as caught:
                        call()
                    self.assertIn(str(packed), str(caught.exception))
                    self.assertIn("not executable", str(caught.exception))
            self.assertEqual(packed.stat().st_mode & 0o777, 0o644)
        finally:
            packed.chmod(mode)
        with tempfile.TemporaryDirectory() as folder, no_server(folder):
            self.assertEqual(micagent.allow().status, 2)


# A program over the package that the test stops and continues, as a
# debugger, a suspended job or an overloaded machine stops an application:
# to the agent that is a holder that stalls.
STALLED_APPLICATION = r"""
import json, sys, threading, micagent
with micagent.talk(sys.argv[1]) as take:
    guard = threading.Timer(10, take.release)  # only if the hold never lapses
    guard.daemon = True
    guard.start()
    for number, chunk in enumerate(take):
        if number == 0:
            print("flowing", flush=True)
print(json.dumps(take.result._asdict()), flush=True)
"""


if TYPE_CHECKING:
    Mixin = unittest.TestCase
else:
    Mixin = object


class OnServer(Mixin):
    """A private server of the kind that the test class names, with a parec
    beside every test; a mixin, so that the loader runs it only as one of
    those classes."""

    KIND = ""
    server: SoundServer

    @classmethod
    def setUpClass(cls) -> None:
        cls.server = SoundServer(cls.KIND)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.server.close()

    def setUp(self) -> None:
        environment = self.server.environment()
        environment.start()
        self.addCleanup(environment.stop)
        # A parec that records throughout the test, from before the take.
        self.witness = Parec(self.server.env)
        self.addCleanup(self.witness.stop)
        self.assertTrue(self.witness.flowing(10), "the witness parec got no audio")

    def assertDelivered(self, *recordings: bytes) -> List[int]:
        """That each recording is the played signal, sample for sample; where
        each starts in it. On a machine so loaded that the player runs dry or
        the graph misses its time, the server delivers the signal broken, to
        every client alike: then each must be an unbroken piece of what the
        server's witness got, and the places are in the witness's recording.
        micagent-sound-server judges, as it judges every capture."""
        for recording in recordings:
            self.assertGreater(len(recording), 0)
        judged = self.server.judge(*recordings)
        for one in judged:
            if one.verdict == "unlike":
                self.fail(one.reason)
        if judged and judged[0].verdict == "witnessed":
            note(judged[0].reason)
        return [one.at for one in judged]


class Takes(OnServer):
    """Takes on a server of the kind that the test class names."""

    def test_allow(self) -> None:
        self.assertEqual(micagent.allow(), micagent.Answer(True, 0, "recording is allowed"))

    def test_take_starts_with_parec_and_covers_the_release(self) -> None:
        at_release = {}
        with micagent.talk(AGENT) as take:
            parec = Parec(self.server.env)

            def release() -> None:
                at_release["parec"] = parec.received()
                take.release()
                take.release()

            releaser = threading.Timer(2.0, release)
            releaser.start()
            audio = b"".join(take)
            releaser.join()
        take.release()
        recorded = parec.stop()
        result = take.result
        self.assertEqual(result, micagent.Result(0, None, "the capture ran and ended", "release",
                                                 len(audio), len(audio) / 32000))
        start, reference = self.assertDelivered(audio, recorded)
        later = start - reference
        end = start + len(audio) // 2
        released = reference + at_release["parec"] // 2
        note("start %+.1f ms after parec, end %+.1f ms past parec at the release" %
             (later / 16, (end - released) / 16))
        self.assertTrue(EARLIEST_START <= later <= START_TOLERANCE,
                        "the take starts %d samples after parec" % later)
        self.assertGreaterEqual(end, released, "the take ends %d samples before parec had "
                                "received at the release" % (released - end))

    def test_a_consumer_that_reads_late_gets_every_byte(self) -> None:
        # Three seconds are more than the agent's pipe holds, 2.05 s: a take
        # that was not read at once would end there.
        with micagent.talk(AGENT) as take:
            time.sleep(3)
            take.release()
            audio = b"".join(take)
        self.assertEqual(take.result.ended_by, "release")
        self.assertGreater(take.result.seconds, 2.6)
        self.assertEqual(take.result.bytes, len(audio))
        self.assertDelivered(audio)

    def test_asyncio(self) -> None:
        async def take_late() -> Tuple[bytes, micagent.Result]:
            async with micagent.atalk(AGENT) as take:
                await asyncio.sleep(3)  # as late as above
                take.release()  # a plain call, as from a signal handler
                take.release()
                audio = b"".join([chunk async for chunk in take])
            return audio, await take.wait()

        audio, result = asyncio.run(take_late())
        self.assertEqual(result, micagent.Result(0, None, "the capture ran and ended", "release",
                                                 len(audio), len(audio) / 32000))
        self.assertGreater(result.seconds, 2.6)
        self.assertDelivered(audio)

    def test_a_server_that_goes_ends_the_take(self) -> None:
        for command in ("kill", "unload"):
            with self.subTest(command), SoundServer(self.KIND) as server, server.environment():
                with micagent.talk(AGENT) as take:
                    guard = threading.Timer(10, take.release)  # only if the agent hangs on
                    guard.start()
                    audio = next(take)
                    server.command(command)
                    audio += b"".join(take)
                    guard.cancel()
                self.assertEqual(take.result[:4], (0, None, "the capture ran and ended", "agent"))
                self.assertLess(take.result.seconds, 5)


class PulseAudio(Takes, unittest.TestCase):
    KIND = "pulseaudio"

    def test_a_stalled_holder_lets_the_hold_lapse(self) -> None:
        application = subprocess.Popen(
            [sys.executable, "-c", STALLED_APPLICATION, AGENT],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert application.stdout is not None
        self.assertEqual(application.stdout.readline(), "flowing\n")
        time.sleep(0.3)
        application.send_signal(signal.SIGSTOP)
        time.sleep(1.5)
        application.send_signal(signal.SIGCONT)
        out, err = application.communicate(timeout=30)
        self.assertEqual(err, "")  # nothing raised by a write after the agent ended
        result = json.loads(out)
        self.assertEqual(result["ended_by"], "agent")
        self.assertEqual(result["status"], 0)
        self.assertGreater(result["seconds"], 0.5)
        self.assertLess(result["seconds"], 5)

    def test_a_blocked_event_loop_lets_the_hold_lapse(self) -> None:
        # A blocking call in a coroutine stalls the loop, and with it the
        # task that holds.
        async def take_blocked() -> Tuple[micagent.Result, list]:
            troubles: list = []
            asyncio.get_running_loop().set_exception_handler(
                lambda loop, context: troubles.append(context))
            async with micagent.atalk(AGENT) as take:
                guard = asyncio.get_running_loop().call_later(  # only if the hold never lapses
                    10, take.release)
                await take.__anext__()
                time.sleep(1.5)
                async for _ in take:
                    pass
                guard.cancel()
            return await take.result, troubles

        result, troubles = asyncio.run(take_blocked())
        self.assertEqual(troubles, [])  # nothing raised by a write after the agent ended
        self.assertEqual(result[:4], (0, None, "the capture ran and ended", "agent"))
        self.assertLess(result.seconds, 5)

    def test_record(self) -> None:
        audio, result = micagent.record(2, AGENT)
        note("record(2) gave %.3f s" % result.seconds)
        self.assertEqual(result.ended_by, "release")
        self.assertEqual(result.bytes, len(audio))
        # Short of the time asked by no more than a late start.
        self.assertGreaterEqual(result.seconds, 2 - START_TOLERANCE / 16000)
        self.assertLessEqual(result.seconds, 2.1)
        self.assertDelivered(audio)


class PipeWire(Takes, unittest.TestCase):
    KIND = "pipewire"


class Limit(OnServer, unittest.TestCase):
    """The one slow test: a take that runs into the agent's 47 s limit."""

    KIND = "pulseaudio"

    def test_record_past_the_limit(self) -> None:
        audio, result = micagent.record(60, AGENT)
        note("the agent ended by itself after %.3f s" % result.seconds)
        self.assertEqual(result, micagent.Result(0, None, "the capture ran and ended", "limit",
                                                 len(audio), len(audio) / 32000))
        self.assertLess(result.seconds, 48)
        self.assertDelivered(audio)


if __name__ == "__main__":
    unittest.main()
