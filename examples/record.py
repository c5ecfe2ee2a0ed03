#!/usr/bin/env python3
"""A parent of micagent in Python: records a few seconds from the microphone.

    python3 record.py 3 take.raw

runs the micagent found on PATH, holds for 3 seconds and saves the audio
(raw 16-bit little-endian mono at 16 kHz) to take.raw. Copy record() and
words() into an application as they stand; the end of the file shows how to
call them.
"""
import subprocess
import sys
import threading
import time

# More than two reads' worth of hold bytes: the agent checks the hold twice
# before its capture starts, reading at most 32 bytes each time, so a burst
# of 64 at the spawn passes both checks at once and no speech is lost.
BURST = b"P" * 64
# Well within the 800 ms that the agent waits for the next hold byte.
HOLD_EVERY = 0.1


def record(seconds, agent="micagent"):
    """Holds for the given time and returns (audio, status): the raw audio
    and the agent's exit status (negative: killed by that signal). Raises
    OSError (FileNotFoundError when it is missing) if the agent cannot be
    started."""
    child = subprocess.Popen([agent, "--talk"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    ended = threading.Event()

    def hold():
        end = time.monotonic() + seconds
        try:
            child.stdin.write(BURST)
            # Event.wait returns True once the agent has ended by itself.
            while not ended.wait(max(0.0, min(HOLD_EVERY, end - time.monotonic()))):
                if time.monotonic() >= end:
                    break
                child.stdin.write(b"P")
            child.stdin.write(b"R")  # any byte but "P" ends the hold at once
        except BrokenPipeError:
            pass  # the agent has ended and reads no more
        finally:
            try:
                child.stdin.close()
            except BrokenPipeError:
                pass

    holder = threading.Thread(target=hold)
    holder.start()
    # Reading on this thread, whatever the holder is doing: the agent never
    # waits for a slow reader, and a full pipe ends its capture.
    chunks = []
    while True:
        chunk = child.stdout.read(8192)
        if not chunk:
            break
        chunks.append(chunk)
    ended.set()
    holder.join()
    child.stdout.close()
    return b"".join(chunks), child.wait()


def words(status):
    """The agent's exit status in words."""
    if status < 0:
        return "the agent was killed by signal %d" % -status
    return {
        0: "the capture ran and ended",
        1: "the agent refused the invocation (a terminal on its input or output)",
        2: "no permission to record, or the hold was not seen at the start",
        3: "the capture could not be set up or started",
    }.get(status, "the agent ended with unknown status %d" % status)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: record.py SECONDS FILE")
    try:
        audio, status = record(float(sys.argv[1]))
    except OSError as error:
        print("the agent could not be started: %s" % error, file=sys.stderr)
        sys.exit(127)
    with open(sys.argv[2], "wb") as file:
        file.write(audio)
    print("Recorded %.2f s to %s: %s." % (len(audio) / 32000, sys.argv[2], words(status)),
          file=sys.stderr)
    sys.exit(status if status >= 0 else 128 - status)
