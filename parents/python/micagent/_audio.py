"""The agent's audio as a WAV file, and its loudness."""
from __future__ import annotations

import math
import struct
import sys
from array import array
from typing import Union

Pcm = Union[bytes, bytearray, memoryview]

RATE = 16000
FULL_SCALE = 32768


def wav(pcm: Pcm) -> bytes:
    """A WAV file of the agent's audio: a 44-byte header (PCM, one channel,
    16000 Hz, 16 bits), then the samples as they are."""
    data = bytes(pcm)
    if len(data) % 2:
        raise ValueError("16-bit audio has an even number of bytes, not %d" % len(data))
    header = struct.pack(
        "<4sI4s4sIHHIIHH4sI",
        b"RIFF", 36 + len(data), b"WAVE",
        b"fmt ", 16, 1, 1, RATE, RATE * 2, 2, 16,
        b"data", len(data),
    )
    return header + data


def level(chunk: Pcm) -> float:
    """The RMS level of a chunk of the agent's audio in dBFS, relative to a
    full scale of 32768: 0.0 at most, -inf for silence or an empty chunk. An
    odd byte at the end, half a sample, is not counted."""
    data = bytes(chunk)
    samples = array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    if sys.byteorder == "big":
        samples.byteswap()
    power = math.fsum(s * s for s in samples)
    if power == 0:
        return -math.inf
    return 20 * math.log10(math.sqrt(power / len(samples)) / FULL_SCALE)
