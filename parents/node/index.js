// The micagent parent for Node.js: push-to-talk capture as a stream.
//
// A take spawns `micagent --talk`, holds it with "P" bytes on its input
// and reads the 16 kHz mono PCM on its output as it comes. release() keeps
// holding for a short tail, so that the buffer the agent has in progress
// when the user lets go is not lost, and then ends the hold.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { Readable } = require('stream');

// More than two reads' worth of hold bytes: the agent checks the hold twice
// before its capture starts, reading at most 32 bytes each time, so a burst
// of 64 at the spawn passes both checks at once and no speech is lost.
const BURST = 'P'.repeat(64);
// Well within the 800 ms that the agent waits for the next hold byte.
const HOLD_EVERY_MS = 100;
const DEFAULT_TAIL_MS = 60;
const BYTES_PER_SECOND = 32000;
// The agent ends a run by itself at its first hold check after 47 s; a take
// that long which nobody released ended there.
const LIMIT_SECONDS = 46.5;

const noop = () => {};

// The agents that the package packs, by platform and architecture.
const PACKED = {
  'linux-x64': path.join('linux-x64', 'micagent'),
  'win32-x64': path.join('win32-x64', 'micagent.exe'),
};

// The agent given, else the one packed with this package for this
// platform, else the one on PATH. A platform that the package has no agent
// for is told so, rather than left to a spawn that cannot find one.
function agentOf(options, platform = process.platform, arch = process.arch) {
  if (options.agent !== undefined && options.agent !== null) {
    if (typeof options.agent !== 'string' || options.agent === '')
      throw new TypeError('options.agent must be the path of the agent');
    return options.agent;
  }
  const packed = PACKED[`${platform}-${arch}`];
  if (packed === undefined)
    throw new Error(`micagent has no agent for ${platform} on ${arch}; pass options.agent`);
  const file = path.join(__dirname, 'bin', packed);
  try {
    // Windows has no execute bit to look at.
    fs.accessSync(file, platform === 'win32' ? fs.constants.R_OK : fs.constants.X_OK);
    return file;
  } catch {
    return path.basename(packed);
  }
}

function tailOf(options) {
  if (options.tail === undefined) return DEFAULT_TAIL_MS;
  if (typeof options.tail !== 'number' || !(options.tail >= 0) || !Number.isFinite(options.tail))
    throw new RangeError('options.tail must be a number of milliseconds, 0 or more');
  return options.tail;
}

// The agent's exit status in words, as the example parents say it.
function words(status, signal) {
  if (signal) return `the agent was killed by signal ${signal}`;
  switch (status) {
    case 0: return 'the capture ran and ended';
    case 1: return 'the agent refused the invocation (a terminal on its input or output)';
    case 2: return 'no permission to record, or the hold was not seen at the start';
    case 3: return 'the capture could not be set up or started';
    default: return `the agent ended with unknown status ${status}`;
  }
}

// The answer's status in words; the statuses it shares with a take mean
// the same.
function answerWords(status, signal) {
  if (status === 0) return 'recording is allowed';
  if (status === 2) return 'no permission to record, or no decision';
  return words(status, signal);
}

// Node's spawn errors say only "spawn PATH CODE", and those that it throws
// leave the path out; this one says what failed and names the agent, and
// keeps the code and the original as its cause.
function startError(error, agent) {
  const what = error.code ? `spawn ${agent} ${error.code}` : error.message;
  const wrapped = new Error(`the agent could not be started: ${what}`, { cause: error });
  for (const key of ['code', 'errno', 'syscall', 'spawnargs'])
    if (error[key] !== undefined) wrapped[key] = error[key];
  wrapped.path = agent;
  return wrapped;
}

// Starts the agent. Node reports most failures to start as an 'error'
// event, but throws for some (a path through a file that is not a folder,
// a file that is not a program); both arrive the same way, as a callback
// after the caller has had the chance to listen.
function start(agent, mode, onError) {
  try {
    return spawn(agent, [mode], { stdio: ['pipe', 'pipe', 'inherit'] });
  } catch (error) {
    process.nextTick(onError, error);
    return null;
  }
}

function allow(options = {}) {
  return new Promise((resolve, reject) => {
    const agent = agentOf(options);
    let settled = false;
    const fail = (error) => {
      if (settled) return;
      settled = true;
      reject(startError(error, agent));
    };
    const child = start(agent, '--allow', fail);
    if (child === null) return;
    let answer = '';
    child.stdin.on('error', noop);
    child.stdout.on('data', (chunk) => { answer += chunk.toString('latin1'); });
    child.on('error', fail);
    // After a failure to start, 'close' follows 'error'; settled keeps the
    // first word.
    child.on('close', (status, signal) => {
      if (settled) return;
      settled = true;
      resolve({
        allowed: answer === 'Y' && status === 0,
        status,
        reason: answerWords(status, signal),
      });
    });
  });
}

class Take extends Readable {
  constructor(options = {}) {
    super();
    const agent = agentOf(options);
    this._agent = agent;
    this._tail = tailOf(options);
    this._released = false;
    this._exited = false;
    this._finished = false;
    this._bytes = 0;
    this._holding = null;
    this._ending = null;
    this.result = new Promise((resolve, reject) => {
      this._resolve = resolve;
      this._reject = reject;
    });
    // A user who listens only to 'error' must not also get an unhandled
    // rejection; the promise still rejects for whoever awaits it.
    this.result.catch(noop);

    this._child = start(agent, '--talk', (error) => this._fail(error));
    if (this._child === null) return;
    const child = this._child;
    // Writes to an agent that has ended fail with EPIPE; the outcome is
    // told by 'close', or by 'error' when it never started.
    child.stdin.on('error', noop);
    // Read at once, whatever the consumer does: the agent never waits for
    // its pipe, and a full one would end the run. A Readable keeps what
    // its consumer has not read yet, past its high-water mark if need be.
    child.stdout.on('data', (chunk) => {
      this._bytes += chunk.length;
      if (!this.destroyed) this.push(chunk);
    });
    child.on('error', (error) => this._fail(error));
    // The agent has ended: no hold byte is of use any more, and a release
    // from now on came after the end it made by itself.
    child.on('exit', () => {
      this._exited = true;
      this._stopHolding();
    });
    // 'close' comes once the agent has exited and its output has ended.
    child.on('close', (status, signal) => this._ended(status, signal));

    this._hold(BURST);
    this._holding = setInterval(() => this._hold('P'), HOLD_EVERY_MS);
  }

  _read() {
    // The agent's output is pushed as it comes; there is nothing to pull.
  }

  _hold(bytes) {
    const stdin = this._child && this._child.stdin;
    if (stdin && stdin.writable) stdin.write(bytes);
  }

  _stopHolding() {
    clearInterval(this._holding);
    clearTimeout(this._ending);
    this._holding = null;
    this._ending = null;
  }

  // Ends the hold: the agent stops at once on any byte but "P".
  _endHold() {
    this._stopHolding();
    const stdin = this._child && this._child.stdin;
    if (stdin && stdin.writable) stdin.end('R');
  }

  // Ends the hold after the tail. Calling it again, or after the agent has
  // ended, does nothing.
  release() {
    if (this._released || this._exited || this._finished) return;
    this._released = true;
    this._ending = setTimeout(() => this._endHold(), this._tail);
  }

  _ended(status, signal) {
    if (this._finished) return;
    this._finished = true;
    this._stopHolding();
    const seconds = this._bytes / BYTES_PER_SECOND;
    let endedBy;
    if (status === 1 || status === 2 || status === 3) endedBy = 'refused';
    else if (this._released) endedBy = 'release';
    else if (status === 0 && seconds >= LIMIT_SECONDS) endedBy = 'limit';
    else endedBy = 'agent';
    this._resolve({
      status,
      signal,
      reason: words(status, signal),
      endedBy,
      bytes: this._bytes,
      seconds,
    });
    if (!this.destroyed) this.push(null);
  }

  _fail(error) {
    if (this._finished) return;
    this._finished = true;
    this._stopHolding();
    const wrapped = startError(error, this._agent);
    this._reject(wrapped);
    // A Readable's 'error' without a listener would be thrown: it goes only
    // to those who listen (for await and pipeline do), and result tells
    // everyone else.
    if (this.listenerCount('error') > 0) this.destroy(wrapped);
    else this.destroy();
  }

  // A consumer that destroys the take wants no more of it: the hold ends at
  // once, with no tail, and result still says how the agent ended.
  _destroy(error, callback) {
    if (!this._finished) {
      if (!this._exited) this._released = true;
      this._endHold();
    }
    callback(error);
  }
}

function talk(options = {}) {
  return new Take(options);
}

async function record(seconds, options = {}) {
  if (typeof seconds !== 'number' || !(seconds > 0) || !Number.isFinite(seconds))
    throw new RangeError('seconds must be a number greater than 0');
  const take = talk(options);
  // Released at the time asked; the tail then makes up for the buffer that
  // the agent drops when the hold ends, so that the take is that long.
  const timer = setTimeout(() => take.release(), seconds * 1000);
  const chunks = [];
  try {
    for await (const chunk of take) chunks.push(chunk);
  } finally {
    clearTimeout(timer);
  }
  const result = await take.result;
  return { audio: Buffer.concat(chunks), ...result };
}

function wav(pcm) {
  const data = Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8, 'latin1');
  header.write('fmt ', 12, 'latin1');
  header.writeUInt32LE(16, 16); // the size of the format chunk
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // channels
  header.writeUInt32LE(16000, 24); // samples a second
  header.writeUInt32LE(BYTES_PER_SECOND, 28);
  header.writeUInt16LE(2, 32); // bytes a sample
  header.writeUInt16LE(16, 34); // bits a sample
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

function level(chunk) {
  const data = Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  const count = data.length >> 1;
  let sum = 0;
  for (let i = 0; i < count; ++i) {
    const sample = data.readInt16LE(2 * i);
    sum += sample * sample;
  }
  if (sum === 0) return -Infinity;
  return 20 * Math.log10(Math.sqrt(sum / count) / 32768);
}

module.exports = { allow, talk, record, wav, level, Take };
// For the package's own tests: which agent a platform runs.
module.exports._agentOf = agentOf;
