"""A take on a machine with no sound server: the installed package's agent
records from ALSA's default device through the ALSA child packed beside it,
here the tests' own capture plugin looping a known signal."""
from __future__ import annotations

import array
import os
import random
import sys
import tempfile
import unittest
from pathlib import Path

import micagent
from micagent import testing

PLUGIN = os.environ.get("MICAGENT_ALSA_PLUGIN", "")


def alsa_home(folder: str, signal: bytes) -> dict:
    """The environment of a private HOME where nothing listens for libpulse,
    whose .asoundrc makes the plugin, playing signal, the default device."""
    home = Path(folder)
    (home / "signal.raw").write_bytes(signal)
    (home / ".asoundrc").write_text(
        'pcm_type.micagenttest { lib "%s" }\n'
        'pcm.!default { type micagenttest signal "%s" }\n' % (PLUGIN, home / "signal.raw"))
    (home / "run").mkdir()
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("PULSE_") and name != "ALSA_CONFIG_PATH"}
    env.update(HOME=folder, XDG_RUNTIME_DIR=str(home / "run"), XDG_CONFIG_HOME=folder)
    return env


@unittest.skipUnless(PLUGIN, "the build has no ALSA child")
class AlsaOffline(unittest.TestCase):
    def test_a_take_is_the_device_s_signal_sample_for_sample(self) -> None:
        # Five seconds of noise from a fixed seed: no stretch of it repeats,
        # so a take has one place in the loop.
        generator = random.Random(12345)
        loop = array.array("h", (generator.randint(-32768, 32767) for _ in range(5 * 16000)))
        if sys.byteorder != "little":
            loop.byteswap()
        with tempfile.TemporaryDirectory() as folder:
            # The packed agent, which finds the packed child beside it.
            audio, result = micagent.record(1, env=alsa_home(folder, loop.tobytes()))
        self.assertEqual(result.status, 0, result.reason)
        taken = array.array("h", audio)
        if sys.byteorder != "little":
            taken.byteswap()
        self.assertGreaterEqual(len(taken), 16000)
        # Where the take begins in the loop, by its first samples; then every
        # sample after it.
        twice = loop.tobytes() * 2
        at = twice.find(taken[:32].tobytes())
        self.assertGreaterEqual(at, 0, "the take's start is nowhere in the signal")
        self.assertEqual(at % 2, 0)
        periods = len(taken) // len(loop) + 2
        expected = (loop * (periods + 1))[at // 2:at // 2 + len(taken)]
        self.assertEqual(taken, expected)

    def test_the_test_microphone_is_what_a_take_records_from_the_file_s_start(self) -> None:
        # The file once from the take's first sample, then silence, wherever
        # a server would otherwise have been found.
        generator = random.Random(54321)
        file = array.array("h", (generator.randint(-32768, 32767) for _ in range(12000)))
        if sys.byteorder != "little":
            file.byteswap()
        with tempfile.TemporaryDirectory() as folder:
            raw = Path(folder) / "file.raw"
            raw.write_bytes(file.tobytes())
            with testing.microphone(play=raw, kind="alsa", once=True,
                                    noise_floor="off") as mic:
                self.assertEqual(mic.signal, file.tobytes())
                self.assertNotIn("PULSE_SERVER", mic)
                audio, result = micagent.record(1, env=mic)
                where = Path(mic["MICAGENT_TESTMIC_SIGNAL"]).parent
            self.assertFalse(where.exists())
        self.assertEqual(result.status, 0, result.reason)
        self.assertGreaterEqual(len(audio), 32000)
        self.assertEqual(audio, (file.tobytes() + bytes(len(audio)))[:len(audio)])


if __name__ == "__main__":
    unittest.main()
