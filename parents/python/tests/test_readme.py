"""Every python snippet of README.md and of the package's README runs as
written: taken from the Markdown, saved as a file of its own and run by the
venv's Python against the installed package, on a private server."""
from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import SoundServer

ROOT = Path(__file__).resolve().parents[3]
DOCUMENTS = ["README.md", "parents/python/README.md"]


def snippets(file: str) -> list:
    text = (ROOT / file).read_text("utf-8")
    return [(text[:match.start()].count("\n") + 1, match.group(1))
            for match in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)]


class PulseAudioReadme(unittest.TestCase):
    def test_every_snippet_runs_as_written(self) -> None:
        with SoundServer("pulseaudio") as server:
            for file in DOCUMENTS:
                found = snippets(file)
                self.assertTrue(found, file)
                for line, code in found:
                    with self.subTest("%s:%d" % (file, line)), \
                            tempfile.TemporaryDirectory() as folder:
                        script = Path(folder) / "snippet.py"
                        script.write_text(code)
                        done = subprocess.run([sys.executable, str(script)], cwd=folder,
                                              env=server.env, capture_output=True, text=True,
                                              timeout=60)
                        self.assertEqual(done.returncode, 0, done.stderr)
                        if '"take.wav"' in code:
                            self.assertGreater((Path(folder) / "take.wav").stat().st_size,
                                               44 + 2 * 32000)


if __name__ == "__main__":
    unittest.main()
