// What the suites share: the private sound servers of micagent-sound-server,
// a parec beside the agent, and where recorded audio lies in the signal
// that the server plays.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const agent = process.env.MICAGENT_AGENT;
assert.ok(agent, 'MICAGENT_AGENT names the agent of the build');
// One buffer of the agent's, or three for a sanitized agent, whose
// instrumentation slows its start while parec runs at full speed. A parent
// that lost speech to the second hold check would be a hold interval late,
// 1600 samples or more.
const startTolerance = process.env.MICAGENT_SANITIZED === '1' ? 3 * 320 : 320;
const kinds = ['pulseaudio', 'pipewire'];

// A private server whose default source is a microphone fed with a known
// signal. command() sends it "kill", "restart", "unload" or "freeze".
async function startServer({ kind = 'pulseaudio', source } = {}) {
  const args = ['--kind', kind];
  if (source) args.push('--source', source);
  const child = spawn(process.env.MICAGENT_SOUND_SERVER, args, {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const env = { ...process.env };
  let signalPath = null;
  const answers = [];
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the ${kind} server exited with ${code}`)));
    lines.on('line', (line) => {
      if (line === 'READY') return resolve();
      if (line === 'ok') return answers.shift()();
      if (line.startsWith('SIGNAL=')) return void (signalPath = line.slice('SIGNAL='.length));
      const equals = line.indexOf('=');
      if (equals < 0) delete env[line];
      else env[line.slice(0, equals)] = line.slice(equals + 1);
    });
  });
  return {
    env,
    signal: () => samplesOf(fs.readFileSync(signalPath)),
    command: (name) => new Promise((resolve) => {
      answers.push(resolve);
      child.stdin.write(`${name}\n`);
    }),
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = once(child, 'exit');
      child.stdin.end();
      await exited;
    },
  };
}

// An environment in which no server answers.
function noServerEnv() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-none-'));
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir };
  env.PULSE_SERVER = `unix:${path.join(dir, 'nobody')}`;
  for (const name of ['PULSE_COOKIE', 'PULSE_SOURCE', 'PULSE_CLIENTCONFIG', 'PULSE_RUNTIME_PATH'])
    delete env[name];
  return env;
}

// Runs fn with process.env replaced, so that the agent it spawns finds that
// server, as an application's agent finds the desktop's.
function within(env, fn) {
  const saved = process.env;
  process.env = env;
  try {
    return fn();
  } finally {
    process.env = saved;
  }
}

// A parec recording from the server's default source from the moment it is
// called, as a client that records continuously.
function startParec(env) {
  const child = spawn('/usr/bin/pacat', [
    '--record', '--raw', '--format=s16le', '--rate=16000', '--channels=1', '--latency-msec=20',
  ], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const chunks = [];
  let received = 0;
  child.stdout.on('data', (chunk) => {
    chunks.push(chunk);
    received += chunk.length;
  });
  const closed = once(child, 'close');
  return {
    received: () => received,
    stop: async () => {
      child.kill('SIGINT');
      await closed;
      return Buffer.concat(chunks);
    },
  };
}

function samplesOf(bytes) {
  const copy = new Uint8Array(bytes.length & ~1);
  copy.set(bytes.subarray(0, copy.length));
  return new Int16Array(copy.buffer);
}

// How many silent samples a capture begins with.
function leadOf(captured) {
  let lead = 0;
  while (lead < captured.length && captured[lead] === 0) ++lead;
  return lead;
}

// Where captured audio begins in the played signal, or null when it is not
// an unbroken piece of it. Silence is allowed at the start only, where a
// source may begin before the signal reaches it; it counts as part of the
// capture, so the position is where the silence began.
function position(played, captured) {
  const lead = leadOf(captured);
  if (lead === captured.length) return null;
  const length = captured.length - lead;
  const first = captured[lead];
  for (let offset = lead; offset + length <= played.length; ++offset) {
    if (played[offset] !== first) continue;
    let i = 1;
    while (i < length && played[offset + i] === captured[lead + i]) ++i;
    if (i === length) return offset - lead;
  }
  return null;
}

// For a failure's report: how much of a capture that position() refused is
// the played signal, and what follows.
function agreement(played, captured) {
  const lead = leadOf(captured);
  let best = 0;
  for (let offset = 0; lead < captured.length && offset < played.length; ++offset) {
    if (played[offset] !== captured[lead]) continue;
    let n = 0;
    while (lead + n < captured.length && offset + n < played.length &&
           captured[lead + n] === played[offset + n]) ++n;
    best = Math.max(best, n);
  }
  let zeros = 0;
  for (let i = lead + best; i < captured.length; ++i) if (captured[i] === 0) ++zeros;
  return `${lead} silent samples, then ${best} of the signal, then ` +
    `${captured.length - lead - best} others (${zeros} of them silent)`;
}

// How many samples later than parec's recording a take starts: the shift
// at which the two agree sample for sample wherever both ran (at least
// 100 ms), each past its leading silence; null when none does.
function shiftBeside(taken, parec, most = 8000) {
  const takenLead = leadOf(taken);
  const parecLead = leadOf(parec);
  for (let later = -most; later <= most; ++later) {
    const from = Math.max(takenLead, parecLead - later);
    const to = Math.min(taken.length, parec.length - later);
    if (to - from < 1600) continue;
    let i = from;
    while (i < to && taken[i] === parec[i + later]) ++i;
    if (i === to) return later;
  }
  return null;
}

// Judges a take beside a parec that recorded the same microphone from about
// the same moment until after the take: the take must be what parec got,
// sample for sample, and when parec got the played signal unbroken, so must
// the take have, from its first sample. A server that breaks the signal it
// delivers (a player starved on a busy machine) breaks both alike, which
// says nothing of the take. Returns how many samples later than parec's
// the take starts.
function besideParec(played, taken, parec) {
  const later = shiftBeside(taken, parec);
  assert.notEqual(later, null, `the take is not what parec recorded: the take has ` +
    `${agreement(played, taken)}; parec has ${agreement(played, parec)}`);
  if (position(played, parec) !== null && position(played, taken) === null)
    assert.fail(`the take is not an unbroken piece of the played signal, though parec's ` +
                `recording is: ${agreement(played, taken)}`);
  return later;
}

// The event loop stands still, as in an application busy with something
// else: no timer fires, so no hold byte goes out.
function stall(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

module.exports = {
  agent, startTolerance, kinds, startServer, noServerEnv, within, startParec, samplesOf,
  besideParec, stall, sleep,
};
