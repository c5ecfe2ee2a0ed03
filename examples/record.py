#!/usr/bin/env python3
"""Records a few seconds from the microphone with the micagent package.

    python3 record.py 3 take.raw

with the package installed (the wheel that `cmake --build BUILD --target
parents` makes) runs the agent packed with the package, holds for 3 seconds
and saves the audio (raw 16-bit little-endian mono at 16 kHz) to take.raw. A
third argument names another agent (`micagent` alone: the one on PATH). It says how the
agent ended and exits with its status: 127 when it cannot be started, and
128 + N when a signal N killed it.
"""
import sys

import micagent

if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: record.py SECONDS FILE [AGENT]")
    try:
        audio, result = micagent.record(float(sys.argv[1]), sys.argv[3] if len(sys.argv) == 4
                                        else None)
    except OSError as error:
        print("the agent could not be started: %s" % error, file=sys.stderr)
        sys.exit(127)
    with open(sys.argv[2], "wb") as file:
        file.write(audio)
    print("Recorded %.2f s to %s: %s." % (result.seconds, sys.argv[2], result.reason),
          file=sys.stderr)
    if result.status is not None:
        sys.exit(result.status)
    sys.exit(128 + (result.signal or 0))
