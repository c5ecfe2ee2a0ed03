"""The protocol's table of cases, shared with the npm package's suite; and
agents that misbehave, options that are wrong and calls made at awkward
moments: every call settles within its deadline and says why. The agents
here are small shell programs that stand in for the real one; none needs a
sound server."""
from __future__ import annotations

import asyncio
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import Any, Dict, List, Tuple
from unittest import mock

import micagent
from micagent import _protocol, _sync

TABLE = json.loads(Path(os.environ["MICAGENT_PROTOCOL"]).read_text("utf-8"))


class OfflineProtocol(unittest.TestCase):
    def test_the_package_packs_the_table_of_the_sources(self) -> None:
        self.assertEqual(_protocol.TABLE, TABLE)

    def test_how_a_take_ended(self) -> None:
        for case in TABLE["talk"]:
            with self.subTest(case["name"]):
                self.assertEqual(
                    _protocol.ending(case["status"], case["signal"], case["released"],
                                     case["lapsed"], case["seconds"]),
                    (case["endedBy"], case["reason"]))

    def test_the_answer(self) -> None:
        for case in TABLE["allow"]:
            with self.subTest(case["name"]):
                self.assertEqual(
                    _protocol.answer(case["status"], case["signal"], case["out"].encode()),
                    (case["allowed"], case["reason"]))


class StandIns(unittest.TestCase):
    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        self._made = 0

    def tearDown(self) -> None:
        self._dir.cleanup()

    def stand_in(self, script: str) -> str:
        """A stand-in agent: a shell script, run as the agent would be."""
        self._made += 1
        path = self.dir / ("agent-%d" % self._made)
        path.write_text("#!/bin/sh\n%s\n" % script)
        path.chmod(0o700)
        return str(path)


class OfflineMisbehaving(StandIns):
    def test_an_agent_that_ignores_its_input_is_killed_after_the_tail_and_grace(self) -> None:
        with micagent.talk(self.stand_in("exec sleep 60"), tail=0) as take:
            time.sleep(0.2)
            since = time.monotonic()
            take.release()
            result = take.wait(20)
        elapsed = time.monotonic() - since
        self.assertEqual((result.ended_by, result.signal), ("release", signal.SIGKILL))
        self.assertEqual(result.reason, "the agent was killed by signal 9")
        self.assertTrue(1.9 <= elapsed < 10, elapsed)

    def test_an_agent_that_stops_after_the_release_is_killed(self) -> None:
        # It ends the hold as asked, then stands still instead of exiting.
        for name in ("talk", "atalk"):
            with self.subTest(name):
                agent = self.stand_in("cat >/dev/null; kill -STOP $$")
                since = time.monotonic()
                if name == "talk":
                    with micagent.talk(agent, tail=0) as take:
                        time.sleep(0.2)
                    result = take.result
                else:
                    async def in_asyncio() -> micagent.Result:
                        async with micagent.atalk(agent, tail=0) as atake:
                            await asyncio.sleep(0.2)
                        return await atake.wait()
                    result = asyncio.run(in_asyncio())
                self.assertEqual((result.ended_by, result.signal), ("release", signal.SIGKILL))
                self.assertLess(time.monotonic() - since, 10)

    def test_close_ends_a_wedged_agent(self) -> None:
        take = micagent.talk(self.stand_in("exec sleep 60"))
        time.sleep(0.2)
        since = time.monotonic()
        take.close(timeout=0.5)
        self.assertLess(time.monotonic() - since, 5)
        self.assertEqual(take.wait(0).ended_by, "release")

    def test_an_exception_that_leaves_the_block_closes(self) -> None:
        since = time.monotonic()
        with self.assertRaises(KeyError):
            with micagent.talk(self.stand_in("exec sleep 60")) as take:
                raise KeyError("out")
        self.assertLess(time.monotonic() - since, 5)
        self.assertEqual(take.result.ended_by, "release")

        async def in_asyncio() -> micagent.Result:
            with self.assertRaises(KeyError):
                async with micagent.atalk(self.stand_in("exec sleep 60")) as atake:
                    raise KeyError("out")
            return await atake.wait()

        since = time.monotonic()
        self.assertEqual(asyncio.run(in_asyncio()).ended_by, "release")
        self.assertLess(time.monotonic() - since, 5)

    def test_an_agent_that_floods_its_output_is_a_protocol_error(self) -> None:
        self.assertLessEqual(self.broken(self.stand_in("exec cat /dev/zero"), "more than 48 s"),
                             48 * 32000)

    def test_an_output_that_ends_in_half_a_sample_is_a_protocol_error(self) -> None:
        agent = self.stand_in("head -c 64 >/dev/null; head -c 6401 /dev/zero; exit 0")
        self.assertEqual(self.broken(agent, "half a sample"), 6401)

    def broken(self, agent: str, why: str) -> int:
        """Takes, by talk() and atalk(), from an agent that breaks the
        protocol: each fails with a ProtocolError that says why. Returns
        how much talk() gave before."""
        with micagent.talk(agent) as take:
            kept = 0
            with self.assertRaisesRegex(micagent.ProtocolError, why):
                for chunk in take:
                    kept += len(chunk)
        with self.assertRaisesRegex(micagent.ProtocolError, why):
            take.result

        async def in_asyncio() -> None:
            async with micagent.atalk(agent) as atake:
                with self.assertRaisesRegex(micagent.ProtocolError, why):
                    async for _ in atake:
                        pass
            with self.assertRaisesRegex(micagent.ProtocolError, why):
                await atake.wait()

        asyncio.run(asyncio.wait_for(in_asyncio(), 30))
        return kept

    def test_a_child_that_keeps_the_output_open_does_not_hold_the_end(self) -> None:
        since = time.monotonic()
        with micagent.talk(self.stand_in("sleep 20 &\nhead -c 64 >/dev/null\nexit 0")) as take:
            self.assertEqual(list(take), [])
        self.assertEqual((take.result.status, take.result.ended_by), (0, "agent"))
        self.assertLess(time.monotonic() - since, 10)

    def test_an_answer_settles_at_the_agents_exit(self) -> None:
        # A child keeps the output open; an agent that floods gives no answer
        # and is not kept in memory.
        since = time.monotonic()
        self.assertTrue(micagent.allow(self.stand_in("sleep 20 &\nprintf Y\nexit 0")).allowed)
        self.assertLess(time.monotonic() - since, 10)
        flooded = micagent.allow(self.stand_in("head -c 1000000 /dev/zero; exit 0"))
        self.assertEqual((flooded.allowed, flooded.status), (False, 0))

    def test_reads_that_cannot_be_waited_on_still_bring_every_byte(self) -> None:
        # Windows cannot wait on a pipe; the blocking reads that it gets are
        # tried here.
        with mock.patch.object(_sync, "SELECTABLE_PIPES", False):
            with micagent.talk(self.stand_in("head -c 64 >/dev/null\n"
                                             "head -c 96000 /dev/urandom\nexit 0")) as take:
                self.assertEqual(len(b"".join(take)), 96000)
            self.assertEqual(take.result.bytes, 96000)
            self.assertTrue(micagent.allow(self.stand_in("printf Y")).allowed)

    def test_the_agent_runs_in_a_process_group_of_its_own(self) -> None:
        file = self.dir / "group"
        script = 'set -- $(cat /proc/$$/stat); echo "$1 $5" > %s; exit 3' % file
        with micagent.talk(self.stand_in(script)) as take:
            self.assertEqual(take.wait(10).ended_by, "refused")
        pid, group = file.read_text().split()
        self.assertEqual(pid, group)
        self.assertNotEqual(int(group), os.getpgrp())

    def test_env_and_source_reach_the_agent(self) -> None:
        file = self.dir / "env"
        agent = self.stand_in("printf '%%s|%%s|%%s' \"$PULSE_SOURCE\" \"$ONLY_HERE\" "
                              "\"${HOME-unset}\" > %s; exit 2" % file)
        before = dict(os.environ)
        for source in ("a source with spaces", "x" * 10000):
            with self.subTest(len(source)):
                with micagent.talk(agent, env={"ONLY_HERE": "yes"}, source=source) as take:
                    self.assertEqual(take.wait(10).ended_by, "refused")
                self.assertEqual(file.read_text(), "%s|yes|unset" % source)
        self.assertEqual(dict(os.environ), before)
        self.assertFalse(micagent.allow(agent, env={}, source="mic").allowed)
        self.assertEqual(file.read_text(), "mic||unset")

    def test_an_env_without_path_still_runs_the_packed_agent(self) -> None:
        env = {"HOME": str(self.dir), "XDG_RUNTIME_DIR": str(self.dir),
               "PULSE_SERVER": "unix:%s/nobody" % self.dir}
        self.assertEqual(micagent.allow(env=env),
                         micagent.Answer(False, 2, "no permission to record, or no decision"))
        audio, result = micagent.record(1, env=env)
        self.assertEqual((audio, result.ended_by), (b"", "refused"))

    def test_the_reason_follows_the_answer(self) -> None:
        self.assertEqual(micagent.allow(self.stand_in("printf N; exit 0")),
                         micagent.Answer(False, 0, "no permission to record, or no decision"))

    def test_allow_kills_its_agent_on_an_interrupt(self) -> None:
        file = self.dir / "pid"
        agent = self.stand_in("echo $$ > %s; exec sleep 60" % file)
        timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
        timer.start()
        with self.assertRaises(KeyboardInterrupt):
            micagent.allow(agent)
        # Gone, not a zombie, the moment the call has raised.
        pid = int(file.read_text())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_a_take_released_from_its_own_loop_ends_with_the_release(self) -> None:
        agent = self.stand_in("head -c 64 >/dev/null; head -c 6400 /dev/zero; exec cat >/dev/null")
        with micagent.talk(agent, tail=0) as take:
            for _ in take:
                take.release()
        self.assertEqual(take.result[:4], (0, None, "the capture ran and ended", "release"))
        self.assertEqual(take.result.bytes, 6400)

    def test_a_release_after_a_stall_is_the_agents_end(self) -> None:
        # This stand-in never ends the hold itself; the package's own clock
        # saw the gap, after which the real agent would have.
        agent = self.stand_in("exec cat >/dev/null")
        application = subprocess.run(
            [sys.executable, "-c", STALLED, agent], capture_output=True, text=True, timeout=60)
        self.assertEqual(application.stderr, "")
        self.assertEqual(application.stdout, "agent 0\n")

    def test_no_agent_outlives_the_interpreter(self) -> None:
        file = self.dir / "pid"
        agent = self.stand_in("echo $$ > %s; exec sleep 60" % file)
        program = ("import sys, time, micagent\n"
                   "take = micagent.talk(sys.argv[1])\n"
                   "time.sleep(0.5)\n")  # and leaves without a word to the take
        subprocess.run([sys.executable, "-c", program, agent], check=True, timeout=30)
        time.sleep(0.2)
        self.assertTrue(ended(int(file.read_text())), "the agent lives on")

    def test_a_failed_start_settles_the_async_take(self) -> None:
        missing = str(self.dir / "missing")

        async def in_asyncio() -> Tuple[str, str]:
            take = micagent.atalk(missing)
            with self.assertRaises(FileNotFoundError):
                await take.__aenter__()
            with self.assertRaises(FileNotFoundError):
                await asyncio.wait_for(take.wait(), 5)
            with self.assertRaises(FileNotFoundError):
                await asyncio.wait_for(take.__anext__(), 5)
            return "settled", "ended"

        self.assertEqual(asyncio.run(in_asyncio()), ("settled", "ended"))


    def real_time(self, late: float) -> str:
        """A stand-in that speaks the protocol in real time: it reads the
        hold, starts its audio `late` seconds after its start and sends it
        at 32000 bytes a second until the hold ends, then exits 0."""
        program = self.dir / ("real-time-%d.py" % self._made)
        program.write_text(REAL_TIME % late)
        return self.stand_in('exec "%s" %s' % (sys.executable, program))

    def test_record_gives_the_time_asked_however_late_the_first_audio(self) -> None:
        audio, result = micagent.record(1.5, self.real_time(1.0))
        self.assertEqual(result.ended_by, "release")
        # The tail (20 ms) and a timer's lateness may add a little.
        self.assertTrue(1.5 * 32000 <= len(audio) < 1.7 * 32000, len(audio) / 32000)

    def test_a_child_that_keeps_the_output_open_is_killed_once_the_take_settled(self) -> None:
        file = self.dir / "left"
        agent = self.stand_in("sleep 20 & echo $! > %s\nhead -c 64 >/dev/null\nexit 0" % file)

        async def in_asyncio() -> micagent.Result:
            async with micagent.atalk(agent) as atake:
                pass
            return await atake.wait()

        for name, run in (("talk", lambda: micagent.talk(agent).wait(10)),
                          ("atalk", lambda: asyncio.run(in_asyncio())),
                          ("allow", lambda: micagent.allow(self.stand_in(
                              "sleep 20 & echo $! > %s\nprintf Y" % file)))):
            with self.subTest(name):
                run()
                time.sleep(0.2)
                self.assertTrue(ended(int(file.read_text())), "the agent's child lives on")

    def test_the_end_of_a_take_waits_on_windows_for_no_reader(self) -> None:
        # Windows' branch, forced: its reads cannot be waited on, and there
        # is no group in which to kill what holds the output.
        since = time.monotonic()
        with mock.patch.object(_sync, "SELECTABLE_PIPES", False), \
                mock.patch.object(_sync, "kill_left_behind", lambda pid: None):
            take = micagent.talk(self.stand_in("sleep 8 &\nhead -c 64 >/dev/null\n"
                                               "head -c 640 /dev/zero\nexit 0"))
            result = take.wait(7)
        self.assertEqual((result.status, result.ended_by, result.bytes), (0, "agent", 640))
        self.assertLess(time.monotonic() - since, 6)

    def test_an_interrupt_while_the_agent_starts_leaves_no_agent(self) -> None:
        file = self.dir / "pid"
        agent = self.stand_in("echo $$ > %s; exec sleep 60" % file)
        real = _sync.started

        def interrupted(pid: int) -> None:
            # The Ctrl-C comes after the spawn, before the take's books.
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.5)
            real(pid)

        with mock.patch.object(_sync, "started", interrupted):
            with self.assertRaises(KeyboardInterrupt):
                micagent.talk(agent)
        for _ in range(50):
            if file.exists() and file.read_text():
                break
            time.sleep(0.1)
        self.assertTrue(ended(int(file.read_text())), "the agent lives on")

    def test_no_kill_reaches_a_pid_after_its_reap(self) -> None:
        # The agent exits just before its kill is due, and the waiting thread
        # is slow after the reap, as a loaded machine may make it.
        agent = self.stand_in("cat >/dev/null; sleep 1.8; exit 0")
        kills: List[Tuple[int, bool]] = []
        real_killpg, real_wait = os.killpg, subprocess.Popen.wait

        def killpg(pid: int, number: int) -> None:
            try:
                os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
                reaped = False
            except ChildProcessError:
                reaped = True
            kills.append((pid, reaped))
            real_killpg(pid, number)

        def slow_wait(child: subprocess.Popen, timeout: Any = None) -> int:
            returncode = real_wait(child, timeout)
            time.sleep(0.5)
            return returncode

        with mock.patch.object(os, "killpg", killpg), \
                mock.patch.object(subprocess.Popen, "wait", slow_wait):
            take = micagent.talk(agent, tail=0)
            time.sleep(0.2)
            take.release()
            result = take.wait(10)
        self.assertEqual([kill for kill in kills if kill[1]], [])
        self.assertEqual((result.status, result.ended_by), (0, "release"))

        # asyncio's child watcher reaps on a thread of its own, and the take
        # hears of it later, here 0.5 s later.
        real_waitpid = os.waitpid

        def slow_waitpid(pid: int, options: int) -> Tuple[int, int]:
            reaped = real_waitpid(pid, options)
            if reaped[0] != 0:
                time.sleep(0.5)
            return reaped

        async def in_asyncio() -> micagent.Result:
            async with micagent.atalk(agent, tail=0) as atake:
                await asyncio.sleep(0.2)
            return await atake.wait()

        with mock.patch.object(os, "killpg", killpg), \
                mock.patch.object(os, "waitpid", slow_waitpid):
            result = asyncio.run(asyncio.wait_for(in_asyncio(), 10))
        self.assertEqual([kill for kill in kills if kill[1]], [])
        self.assertEqual((result.status, result.ended_by), (0, "release"))


def ended(pid: int) -> bool:
    """Whether a process has ended: gone, or a zombie that its parent (init,
    for an orphan) has yet to reap."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        stat = Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


REAL_TIME = r"""
import os, sys, threading, time
late = %r
start = time.monotonic()
def speak():
    sent = 0
    while True:
        due = int((time.monotonic() - start - late) * 16000) * 2
        if due > sent:
            os.write(1, bytes(due - sent))
            sent = due
        time.sleep(0.01)
threading.Thread(target=speak, daemon=True).start()
while True:
    held = os.read(0, 64)
    if not held or held.strip(b"P"):
        os._exit(0)
"""


# The whole process stops (as in a debugger, or a machine overloaded) while
# holding, then goes on and releases.
STALLED = r"""
import ctypes, sys, time, micagent
# PyDLL keeps the GIL through the call, so that every thread stalls.
libc = ctypes.PyDLL(None)
libc.usleep.argtypes = [ctypes.c_uint]
with micagent.talk(sys.argv[1], tail=0) as take:
    time.sleep(0.3)
    libc.usleep(1200000)
    take.release()
print(take.result.ended_by, take.result.status)
"""


class OfflineOptions(StandIns):
    def test_options_of_the_wrong_type_or_range(self) -> None:
        agent = self.stand_in("exit 2")
        cases: List[Tuple[Dict[str, Any], type, str]] = [
            ({"agent": 5}, TypeError, "agent"),
            ({"agent": ""}, ValueError, "agent"),
            ({"tail": "60"}, TypeError, "tail"),
            ({"tail": -1}, ValueError, "tail"),
            ({"tail": math.nan}, ValueError, "tail"),
            ({"tail": 1e9}, ValueError, "tail"),
            ({"env": "PATH=/bin"}, TypeError, "env"),
            ({"source": 3}, TypeError, "source"),
            ({"source": ""}, ValueError, "source"),
            ({"source": "a\0b"}, ValueError, "source"),
        ]
        for options, kind, name in cases:
            full = {"agent": agent, **options}
            calls = {"talk": lambda: micagent.talk(**full),
                     "atalk": lambda: micagent.atalk(**full),
                     "record": lambda: micagent.record(1, **full)}
            if "tail" not in options:
                calls["allow"] = lambda: micagent.allow(**full)
            for call_name, call in calls.items():
                with self.subTest(call_name, **{k: repr(v)[:20] for k, v in options.items()}):
                    with self.assertRaises(kind) as caught:
                        call()
                    self.assertIn(name, str(caught.exception))
        with self.assertRaises(TypeError):
            micagent.record("1", agent)  # type: ignore[arg-type]
        with micagent.talk(agent) as take:
            for timeout in (-1, math.nan):
                with self.subTest(timeout=timeout), self.assertRaises(ValueError):
                    take.close(timeout)
            with self.assertRaises(TypeError):
                take.wait("1")  # type: ignore[arg-type]


if __name__ == "__main__":
    unittest.main()
