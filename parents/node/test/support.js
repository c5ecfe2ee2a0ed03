// What the suites share: the private sound servers of micagent-sound-server,
// a parec beside the agent, and the judgement of a take, which
// micagent-sound-server gives as it gives the C++ tests theirs.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const agent = process.env.MICAGENT_AGENT;
assert.ok(agent, 'MICAGENT_AGENT names the agent of the build');
// How many samples a take may start after a parec started at about the
// same moment: on a loaded machine either may be scheduled late by tens of
// milliseconds: 80 ms. A parent that lost speech to the second hold check
// would be a hold interval late, 1600 samples or more, which the plain build
// catches. A sanitized agent starts slower still, by up to 130 ms beside
// parec on a loaded machine, so its builds only catch a start far later
// (300 ms). The figures of a quiet machine are the benchmark's.
const startTolerance = process.env.MICAGENT_SANITIZED === '1' ? 4800 : 1280;
// How many samples a take may start before parec's. A take that does lost
// nothing: parec was the one scheduled late (by 150 ms, seen on a loaded
// machine). Only a start a second early, which would be a match in the
// wrong place, is refused.
const earliestStart = -16000;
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
  let witnessPath = null;
  const answers = [];
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the ${kind} server exited with ${code}`)));
    lines.on('line', (line) => {
      if (line === 'READY') return resolve();
      if (line === 'ok') return answers.shift()();
      if (line.startsWith('SIGNAL=')) return void (signalPath = line.slice('SIGNAL='.length));
      if (line.startsWith('WITNESS=')) return void (witnessPath = line.slice('WITNESS='.length));
      const equals = line.indexOf('=');
      if (equals < 0) delete env[line];
      else env[line.slice(0, equals)] = line.slice(equals + 1);
    });
  });
  return {
    env,
    // The played signal, which knows its file and the witness's, so that
    // besideParec can hand them to the judgement.
    signal: () => Object.assign(samplesOf(fs.readFileSync(signalPath)),
      { files: { signal: signalPath, witness: witnessPath } }),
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

// A parec recording from the server's default source (or the device named)
// from the moment it is called, as a client that records continuously.
function startParec(env, device) {
  const child = spawn('/usr/bin/pacat', [
    '--record', '--raw', '--format=s16le', '--rate=16000', '--channels=1', '--latency-msec=20',
    ...(device ? [`--device=${device}`] : []),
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

// Judges a take as micagent-sound-server judges every capture: the take
// must be the played signal, sample for sample, or, where a loaded server
// broke that signal for every client, what the server's witness recorded.
// Beside a parec that recorded the same microphone from about the same
// moment until after the take, it also says how many samples later than
// parec's the take starts ('none' where they are not alike).
function judgement(played, taken, parec) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-judge-'));
  try {
    const file = (name, samples) => {
      const where = path.join(dir, name);
      fs.writeFileSync(where, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
      return where;
    };
    const files = played.files ?? { signal: file('signal', played), witness: '' };
    const args = ['judge', files.signal, files.witness ?? '',
      ...(parec ? ['--beside', file('parec', parec)] : []), file('take', taken)];
    const judged = spawnSync(process.env.MICAGENT_SOUND_SERVER, args,
      { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8', maxBuffer: 1 << 20 });
    assert.ok(judged.status === 0 || judged.status === 1,
      `micagent-sound-server judge ended with ${judged.status ?? judged.signal}`);
    const [verdict, , , later, reason] = judged.stdout.replace(/\n$/, '').split('\t');
    assert.notEqual(verdict, 'unlike', reason);
    return later;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The judgement beside parec: returns how many samples later than parec's
// the take starts.
function besideParec(played, taken, parec) {
  const later = judgement(played, taken, parec);
  assert.notEqual(later, 'none', 'the take is not what parec recorded where both ran');
  return Number(later);
}

// The judgement alone, for a take whose start cannot be placed beside a
// parec's.
function isPlayed(played, taken) {
  judgement(played, taken);
}

// The event loop stands still, as in an application busy with something
// else: no timer fires, so no hold byte goes out.
function stall(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether a process has ended: gone, or a zombie that its parent (init,
// for an orphan) has yet to reap.
function ended(pid) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    return error.code === 'ESRCH';
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

module.exports = {
  agent, startTolerance, earliestStart, kinds, startServer, noServerEnv, within, startParec, samplesOf,
  besideParec, isPlayed, stall, sleep, ended,
};
