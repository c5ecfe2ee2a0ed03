// Agents that misbehave, options that are wrong, and calls made at awkward
// moments: every call settles, within its deadline, and says why. The
// agents here are small shell programs that stand in for the real one;
// none needs a sound server.
'use strict';

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline, Writable } = require('node:stream');
const { describe, test, after } = require('node:test');
const micagent = require('micagent');
const { stall, sleep, ended } = require('./support');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-standin-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));
let made = 0;
// A stand-in agent: a shell script, run as the agent would be.
function standIn(script) {
  const file = path.join(dir, `agent-${++made}`);
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o700 });
  return file;
}
const elapsed = (since) => (performance.now() - since) / 1000;

describe('an agent that ignores its input', () => {
  const wedged = () => standIn('exec sleep 60');

  test('is killed after the tail and the grace of a release', { timeout: 30000 }, async () => {
    const take = micagent.talk({ agent: wedged(), tail: 0 });
    await sleep(200);
    const since = performance.now();
    take.release();
    const result = await take.result;
    assert.equal(result.endedBy, 'release');
    assert.equal(result.signal, 'SIGKILL');
    assert.equal(result.reason, 'the agent was killed by signal 9');
    assert.ok(elapsed(since) >= 1.9 && elapsed(since) < 10, `${elapsed(since)} s`);
  });

  test("is killed after a grace when the take is destroyed, and 'close' comes after",
    { timeout: 30000 }, async () => {
      const take = micagent.talk({ agent: wedged() });
      await sleep(200);
      const since = performance.now();
      let settled = null;
      take.result.then((result) => { settled = result; });
      take.destroy();
      await once(take, 'close');
      assert.ok(elapsed(since) >= 0.9 && elapsed(since) < 10, `${elapsed(since)} s`);
      const result = await take.result;
      assert.equal(result.endedBy, 'release');
      assert.equal(result.signal, 'SIGKILL');
      assert.ok(settled === null || settled === result);
    });

  test('ends at once on an abort, which is a release', { timeout: 30000 }, async () => {
    const controller = new AbortController();
    const take = micagent.talk({ agent: wedged(), signal: controller.signal });
    const chunks = [];
    const reading = (async () => { for await (const chunk of take) chunks.push(chunk); })();
    await sleep(200);
    controller.abort();
    await reading;
    const result = await take.result;
    assert.equal(result.endedBy, 'release');
    assert.equal(result.signal, 'SIGKILL');
  });
});

test('an agent that stops after the release is killed after the tail and the grace',
  { timeout: 30000 }, async () => {
    // It ends the hold as asked, then stands still instead of exiting.
    const take = micagent.talk({ agent: standIn('cat >/dev/null; kill -STOP $$'), tail: 0 });
    await sleep(200);
    const since = performance.now();
    take.release();
    const result = await take.result;
    assert.deepEqual([result.endedBy, result.signal], ['release', 'SIGKILL']);
    assert.ok(elapsed(since) >= 1.9 && elapsed(since) < 10, `${elapsed(since)} s`);
  });

test('an abort during record() ends it with the audio so far', { timeout: 30000 }, async () => {
  const controller = new AbortController();
  const agent = standIn('head -c 64 >/dev/null; head -c 6400 /dev/zero; exec sleep 60');
  const recording = micagent.record(10, { agent, signal: controller.signal });
  await sleep(500);
  controller.abort();
  const { audio, endedBy } = await recording;
  assert.equal(endedBy, 'release');
  assert.equal(audio.length, 6400);
});

test('an agent that floods its output is killed, and the take fails with a protocol error',
  { timeout: 60000 }, async () => {
    const take = micagent.talk({ agent: standIn('exec cat /dev/zero') });
    let kept = 0;
    let failure = null;
    try {
      for await (const chunk of take) kept += chunk.length;
    } catch (error) {
      failure = error;
    }
    assert.equal(failure?.code, 'EPROTO');
    assert.match(failure.message, /broke the protocol/);
    await assert.rejects(take.result, (error) => error === failure);
    assert.ok(kept <= 48 * 32000, `${kept} bytes kept`);
  });

test('an agent whose child keeps its output open settles at its exit', { timeout: 30000 },
  async () => {
    const since = performance.now();
    const take = micagent.talk({ agent: standIn('sleep 20 &\nhead -c 64 >/dev/null\nexit 0') });
    const result = await take.result;
    assert.equal(result.endedBy, 'agent');
    assert.equal(result.status, 0);
    assert.ok(elapsed(since) < 10, `${elapsed(since)} s`);
  });

test('the agent runs in a process group of its own', { timeout: 30000 }, async () => {
  const file = path.join(dir, 'group');
  const take = micagent.talk({
    agent: standIn(`set -- $(cat /proc/$$/stat); echo "$1 $5" > ${file}; exit 3`),
  });
  const result = await take.result;
  assert.equal(result.endedBy, 'refused');
  const [pid, group] = fs.readFileSync(file, 'utf8').trim().split(' ');
  assert.equal(group, pid);
  assert.notEqual(Number(group), process.pid);
});

test('env and source reach the agent, and process.env is left alone', { timeout: 30000 },
  async () => {
    const file = path.join(dir, 'env');
    const agent = standIn(`printf '%s|%s|%s' "$PULSE_SOURCE" "$ONLY_HERE" "\${HOME-unset}" > ${file}; exit 2`);
    const before = { ...process.env };
    for (const source of ['a source with spaces', 'x'.repeat(10000)]) {
      const take = micagent.talk({ agent, env: { ONLY_HERE: 'yes' }, source });
      const result = await take.result;
      assert.equal(result.endedBy, 'refused');
      assert.equal(fs.readFileSync(file, 'utf8'), `${source}|yes|unset`);
    }
    assert.deepEqual({ ...process.env }, before);
    const answer = await micagent.allow({ agent, env: {}, source: 'mic' });
    assert.equal(answer.allowed, false);
    assert.equal(fs.readFileSync(file, 'utf8'), 'mic||unset');
  });

test('an env without PATH still runs the packed agent', { timeout: 30000 }, async () => {
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  const env = { HOME: home, XDG_RUNTIME_DIR: home, PULSE_SERVER: `unix:${home}/nobody` };
  const answer = await micagent.allow({ env });
  assert.deepEqual(answer, { allowed: false, status: 2, reason: 'no permission to record, or no decision' });
  const result = await micagent.talk({ env }).result;
  assert.equal(result.endedBy, 'refused');
});

test('the reason follows the answer', { timeout: 30000 }, async () => {
  const answer = await micagent.allow({ agent: standIn('printf N; exit 0') });
  assert.deepEqual(answer, { allowed: false, status: 0, reason: 'no permission to record, or no decision' });
});

test('a take released from inside its own data handler ends with the release',
  { timeout: 30000 }, async () => {
    const agent = standIn('head -c 64 >/dev/null; head -c 6400 /dev/zero; exec cat >/dev/null');
    const take = micagent.talk({ agent, tail: 0 });
    take.on('data', () => take.release());
    const result = await take.result;
    assert.equal(result.endedBy, 'release');
    assert.equal(result.status, 0);
    assert.equal(result.bytes, 6400);
  });

test('a release after the process stalled past the hold is the agent\'s end', { timeout: 30000 },
  async () => {
    // This stand-in never ends the hold itself; the package's own clock
    // saw the gap, after which the real agent would have.
    const take = micagent.talk({ agent: standIn('exec cat >/dev/null'), tail: 0 });
    await sleep(300);
    stall(1200);
    take.release();
    const result = await take.result;
    assert.equal(result.endedBy, 'agent');
    assert.equal(result.status, 0);
  });

describe('an agent that cannot be started', () => {
  const missing = path.join(dir, 'missing');
  test('reaches a consumer that comes a tick later, by for await or pipeline', async () => {
    const iterated = micagent.talk({ agent: missing });
    await new Promise((resolve) => setImmediate(resolve));
    await sleep(50);
    await assert.rejects(async () => {
      for await (const chunk of iterated) assert.fail(`got ${chunk.length} bytes`);
    }, { code: 'ENOENT' });
    const piped = micagent.talk({ agent: missing });
    await sleep(50);
    const sink = new Writable({ write(chunk, encoding, callback) { callback(); } });
    const error = await new Promise((resolve) => pipeline(piped, sink, resolve));
    assert.equal(error?.code, 'ENOENT');
    assert.ok(sink.destroyed, 'the sink is left open');
  });

  test('is said with its path when the packed agent lost its mode bit', async () => {
    const packed = path.join(process.env.MICAGENT_PACKAGE, 'bin', `${process.platform}-${process.arch}`, 'micagent');
    const mode = fs.statSync(packed).mode;
    fs.chmodSync(packed, 0o644);
    try {
      await assert.rejects(micagent.allow(), (error) => {
        assert.match(error.message, /cannot be run/);
        assert.ok(error.message.includes(packed), error.message);
        assert.equal(error.code, 'EACCES');
        return true;
      });
      await assert.rejects(micagent.talk().result, { code: 'EACCES' });
    } finally {
      fs.chmodSync(packed, mode);
    }
  });
});

describe('a signal already aborted', () => {
  const signal = AbortSignal.abort();
  const agent = standIn('exit 0');
  test('starts nothing and fails each call with an AbortError', async () => {
    await assert.rejects(micagent.allow({ agent, signal }), { name: 'AbortError' });
    await assert.rejects(micagent.record(1, { agent, signal }), { name: 'AbortError' });
    const take = micagent.talk({ agent, signal });
    await assert.rejects(take.result, { name: 'AbortError' });
    assert.ok(take.destroyed);
  });
  test('an abort during allow() kills the agent and rejects', { timeout: 30000 }, async () => {
    const controller = new AbortController();
    const asking = micagent.allow({ agent: standIn('exec sleep 60'), signal: controller.signal });
    await sleep(200);
    const since = performance.now();
    controller.abort();
    await assert.rejects(asking, { name: 'AbortError' });
    assert.ok(elapsed(since) < 5);
  });
});

describe('options of the wrong type or range', () => {
  const agent = standIn('exit 2');
  const cases = [
    [{ agent: 5 }, TypeError, /options\.agent/],
    [{ agent: '' }, RangeError, /options\.agent/],
    [{ tail: '60' }, TypeError, /options\.tail/],
    [{ tail: -1 }, RangeError, /options\.tail/],
    [{ tail: NaN }, RangeError, /options\.tail/],
    [{ tail: 1e9 }, RangeError, /options\.tail/],
    [{ env: 'PATH=/bin' }, TypeError, /options\.env/],
    [{ env: null }, TypeError, /options\.env/],
    [{ source: 3 }, TypeError, /options\.source/],
    [{ source: '' }, RangeError, /options\.source/],
    [{ source: 'a\0b' }, RangeError, /options\.source/],
    [{ signal: {} }, TypeError, /options\.signal/],
    ['fast', TypeError, /options/],
  ];
  for (const [options, kind, message] of cases) {
    test(`${JSON.stringify(options)} is a ${kind.name}`, async () => {
      const withAgent = typeof options === 'object' ? { agent, ...options } : options;
      assert.throws(() => micagent.talk(withAgent), (error) => error instanceof kind && message.test(error.message));
      await assert.rejects(micagent.record(1, withAgent), (error) => error instanceof kind && message.test(error.message));
      if (!('tail' in Object(options)))
        await assert.rejects(micagent.allow(withAgent), (error) => error instanceof kind && message.test(error.message));
    });
  }
  test('record() seconds', async () => {
    await assert.rejects(micagent.record('1', { agent }), TypeError);
    for (const seconds of [0, -1, NaN, Infinity])
      await assert.rejects(micagent.record(seconds, { agent }), RangeError);
  });
  test('wav() of an odd byte count or not bytes', () => {
    assert.throws(() => micagent.wav(Buffer.alloc(3)), RangeError);
    assert.throws(() => micagent.wav('abc'), TypeError);
  });
});

// A stand-in that speaks the protocol in real time: it reads the hold,
// starts its audio `late` seconds after its start and sends it at 32000
// bytes a second until the hold ends, then exits 0.
function realTime(late) {
  const program = path.join(dir, `real-time-${++made}.js`);
  fs.writeFileSync(program, `
    const start = performance.now();
    let sent = 0;
    const beat = setInterval(() => {
      const due = Math.floor(((performance.now() - start) / 1000 - ${late}) * 16000) * 2;
      if (due > sent) { process.stdout.write(Buffer.alloc(due - sent)); sent = due; }
    }, 10);
    process.stdin.on('data', (bytes) => { if (bytes.some((b) => b !== 0x50)) process.exit(0); });
    process.stdin.on('end', () => process.exit(0));
  `);
  return standIn(`exec "${process.execPath}" ${program}`);
}

test('record() gives the time asked however late the first audio comes', { timeout: 30000 },
  async () => {
    const { audio, endedBy } = await micagent.record(1.5, { agent: realTime(1.0) });
    assert.equal(endedBy, 'release');
    // The tail (20 ms) and a timer's lateness may add a little.
    assert.ok(audio.length >= 1.5 * 32000 && audio.length < 1.7 * 32000, `${audio.length / 32000} s`);
  });

describe('leaving a for await loop early', () => {
  const speaking = () => standIn('head -c 64 >/dev/null; head -c 6400 /dev/zero; exec cat >/dev/null');
  for (const [how, leave] of [['break', () => 'break'], ['a throw', () => { throw new Error('out'); }]]) {
    test(`by ${how} is a release: the agent ends the hold and exits`, { timeout: 30000 }, async () => {
      const take = micagent.talk({ agent: speaking() });
      const since = performance.now();
      try {
        for await (const chunk of take) {
          assert.ok(chunk.length > 0);
          if (leave() === 'break') break;
        }
      } catch (error) {
        assert.equal(error.message, 'out');
      }
      const result = await take.result;
      assert.deepEqual([result.endedBy, result.status, result.signal], ['release', 0, null]);
      assert.ok(elapsed(since) < 0.9, `${elapsed(since)} s: the agent was not told`);
    });
  }
});

test('an agent whose child keeps its output open: the child is killed once the take settled',
  { timeout: 30000 }, async () => {
    const file = path.join(dir, 'left');
    const take = micagent.talk({ agent: standIn(`sleep 20 & echo $! > ${file}\nhead -c 64 >/dev/null\nexit 0`) });
    const result = await take.result;
    assert.equal(result.endedBy, 'agent');
    const left = Number(fs.readFileSync(file, 'utf8'));
    await sleep(200);
    assert.ok(ended(left), `${left} lives on`);
    const asked = micagent.allow({ agent: standIn(`sleep 20 & echo $! > ${file}\nprintf Y`) });
    assert.equal((await asked).allowed, true);
    await sleep(200);
    assert.ok(ended(Number(fs.readFileSync(file, 'utf8'))), 'the child of allow()\'s agent lives on');
  });

test('an agent whose output ends in half a sample broke the protocol', { timeout: 30000 },
  async () => {
    const take = micagent.talk({ agent: standIn('head -c 64 >/dev/null; head -c 6401 /dev/zero; exit 0') });
    let kept = 0;
    await assert.rejects(async () => {
      for await (const chunk of take) kept += chunk.length;
    }, (error) => error.code === 'EPROTO' && /half a sample/.test(error.message));
    assert.equal(kept, 6401);
    await assert.rejects(take.result, { code: 'EPROTO' });
    await assert.rejects(micagent.record(5, { agent: standIn('head -c 64 >/dev/null; printf abc') }),
      { code: 'EPROTO' });
  });

// The application leaves without a word to the take.
describe('an application that exits mid-take', () => {
  const endings = [
    ['process.exit()', 'setTimeout(() => process.exit(0), 500);'],
    ['an uncaught exception', "setTimeout(() => { throw new Error('uncaught'); }, 500);"],
  ];
  for (const [how, ending] of endings) {
    test(`by ${how} takes every agent's group with it`, { timeout: 30000 }, async () => {
      const files = [1, 2].map((n) => path.join(dir, `exit-${made}-${n}`));
      const agents = files.map((file) => standIn(`sleep 60 & echo "$$ $!" > ${file}\nexec sleep 60`));
      const program = `const micagent = require('micagent');
        for (const agent of ${JSON.stringify(agents)}) micagent.talk({ agent });
        ${ending}`;
      const { spawnSync } = require('node:child_process');
      spawnSync(process.execPath, ['-e', program], { stdio: 'ignore', timeout: 20000 });
      await sleep(200);
      for (const file of files) {
        for (const pid of fs.readFileSync(file, 'utf8').trim().split(' ').map(Number))
          assert.ok(ended(pid), `${pid} lives on`);
      }
    });
  }
});

// Windows' branch, forced on Linux: what the package refuses there before
// anything is started.
describe('on Windows', () => {
  const asWindows = (fn) => {
    const saved = Object.getOwnPropertyDescriptor(process, 'platform');
    Object.defineProperty(process, 'platform', { ...saved, value: 'win32' });
    try {
      return fn();
    } finally {
      Object.defineProperty(process, 'platform', saved);
    }
  };
  test('source is refused, with where the user chooses the microphone', async () => {
    const agent = standIn('exit 2');
    const refused = (error) => error.code === 'ENOTSUP' && /default communications device/.test(error.message) &&
      /Settings > System > Sound/.test(error.message);
    asWindows(() => assert.throws(() => micagent.talk({ agent, source: 'mic' }), refused));
    await asWindows(() => assert.rejects(micagent.allow({ agent, source: 'mic' }), refused));
    await asWindows(() => assert.rejects(micagent.record(1, { agent, source: 'mic' }), refused));
  });
  test('the test microphone says that it runs on Linux', async () => {
    const { microphone } = require('micagent/testing');
    await asWindows(() => assert.rejects(microphone(), (error) =>
      error.code === 'ENOTSUP' && /runs on Linux/.test(error.message)));
  });
});
