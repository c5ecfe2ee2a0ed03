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
const { stall, sleep } = require('./support');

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
