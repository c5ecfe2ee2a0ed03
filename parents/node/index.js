// The micagent parent for Node.js: push-to-talk capture as a stream.
//
// A take spawns `micagent --talk`, holds it with "P" bytes on its input
// and reads the 16 kHz mono PCM on its output as it comes. release() keeps
// holding for a short tail, so that the buffer the agent has in progress
// when the user lets go is not lost, and then ends the hold. Every call
// settles: each wait has a deadline, after which the agent is killed.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');
const { Readable } = require('stream');
const { protocol, ending, answer } = require('./protocol.js');

const {
  burst: BURST_SIZE, holdEveryMs: HOLD_EVERY_MS, lapseMs: LAPSE_MS,
  limitSeconds: LIMIT_SECONDS,
  keptSeconds: KEPT_SECONDS, bytesPerSecond: BYTES_PER_SECOND,
  answerWaitSeconds: ANSWER_WAIT_SECONDS, tailMs: DEFAULT_TAIL_MS, endGraceMs: END_GRACE_MS,
  killGraceMs: KILL_GRACE_MS, outputGraceMs: OUTPUT_GRACE_MS,
} = protocol.constants;
// More than two reads' worth of hold bytes: the agent checks the hold twice
// before its capture starts, reading at most 32 bytes each time, so a burst
// at the spawn passes both checks at once and no speech is lost.
const BURST = 'P'.repeat(BURST_SIZE);
// The most audio a take can hold; more is an agent that broke the protocol,
// and is not kept.
const KEPT_BYTES = KEPT_SECONDS * BYTES_PER_SECOND;
// The longest tail accepted: far more than any buffer in flight.
const MOST_TAIL_MS = 5000;

const noop = () => {};

// The agent packed with the package, by platform and architecture: one
// folder of bin/ for each that the package was built for.
const PACKED = {
  'linux-x64': 'micagent',
  'linux-arm64': 'micagent',
  'linux-arm': 'micagent',
  'win32-x64': 'micagent.exe',
};

// The packed agent for a platform, or why there is none. A platform that
// the package has no agent for is told so, rather than left to a spawn
// that cannot find one.
function packedAgent(platform = process.platform, arch = process.arch) {
  const key = `${platform}-${arch}`;
  const name = PACKED[key];
  if (name === undefined)
    return { error: new Error(`this package holds no agent for ${key}`) };
  const file = path.join(__dirname, 'bin', key, name);
  try {
    // Windows has no execute bit to look at.
    fs.accessSync(file, platform === 'win32' ? fs.constants.R_OK : fs.constants.X_OK);
    if (!fs.statSync(file).isFile()) throw Object.assign(new Error('not a file'), { code: 'EISDIR' });
    return { file };
  } catch (cause) {
    const error = new Error(`the agent packed for ${key} cannot be run: ${file}: ` +
                            `${cause.code || cause.message}`, { cause });
    error.code = cause.code;
    error.path = file;
    return { error };
  }
}

// The options that every call takes, checked, with the agent to run and
// its environment.
function optionsOf(options, what, platform = process.platform) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') throw new TypeError(`the options of ${what}() must be an object`);
  const { agent, tail, env, source, signal } = options;
  if (agent !== undefined && agent !== null) {
    if (typeof agent !== 'string') throw new TypeError('options.agent must be a string: the path of the agent');
    if (agent === '' || agent.includes('\0'))
      throw new RangeError('options.agent must be the path of the agent, not empty and without NUL');
  }
  let tailMs = DEFAULT_TAIL_MS;
  if (tail !== undefined) {
    if (typeof tail !== 'number') throw new TypeError('options.tail must be a number of milliseconds');
    if (!Number.isFinite(tail) || tail < 0 || tail > MOST_TAIL_MS)
      throw new RangeError(`options.tail must be from 0 to ${MOST_TAIL_MS} milliseconds`);
    tailMs = tail;
  }
  if (env !== undefined && (env === null || typeof env !== 'object'))
    throw new TypeError('options.env must be an object of environment variables');
  if (source !== undefined) {
    if (typeof source !== 'string') throw new TypeError('options.source must be a string: the name of a source');
    if (source === '' || source.includes('\0'))
      throw new RangeError('options.source must name a source: not empty and without NUL');
    // Ignoring it would record another microphone than the one asked for.
    if (platform === 'win32') {
      const error = new Error('options.source cannot be used on Windows: the agent records from ' +
        'the default communications device, which the user chooses in Settings > System > ' +
        'Sound > More sound settings > Recording');
      error.code = 'ENOTSUP';
      throw error;
    }
  }
  if (signal !== undefined &&
      (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
       typeof signal.addEventListener !== 'function'))
    throw new TypeError('options.signal must be an AbortSignal');
  const environment = { ...(env === undefined ? process.env : env) };
  if (source !== undefined) environment.PULSE_SOURCE = source;
  return { agent, tail: tailMs, env: environment, signal };
}

// The agent to run: the one named, else the one packed; never PATH unless
// the caller names a bare `micagent`.
function agentOf(options) {
  if (options.agent !== undefined && options.agent !== null) return { file: options.agent };
  return packedAgent();
}

// Node's spawn errors say only "spawn PATH CODE", and those that it throws
// leave the path out; this one says what failed and names the agent, and
// keeps the code and the original as its cause.
function startError(error, agent) {
  if (error.path !== undefined && error.message.includes('cannot be run')) return error;
  const what = error.code ? `spawn ${agent} ${error.code}` : error.message;
  const wrapped = new Error(`the agent could not be started: ${what}`, { cause: error });
  for (const key of ['code', 'errno', 'syscall', 'spawnargs'])
    if (error[key] !== undefined) wrapped[key] = error[key];
  wrapped.path = agent;
  return wrapped;
}

function abortError(signal) {
  const error = new Error('the operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// Kills the agent and whatever it started: it leads a process group of its
// own.
function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    try { child.kill('SIGKILL'); } catch { /* gone already */ }
  }
}

// Kills what the agent started and left holding its output, once the agent
// itself has exited. Its group's id cannot go to another process while one
// of the group is alive, so the signal reaches only them, or nobody.
// Windows has no groups to signal, and its agent starts nothing.
function killLeftBehind(child) {
  if (process.platform === 'win32' || child.pid === undefined) return;
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* none left */ }
}

// The agents running now: killed with their groups when this process ends
// by process.exit() or an uncaught exception, which leave no time for a
// release. Node kills none of its children on the way out, and each agent
// is in a session of its own, where no terminal's hangup reaches it.
const running = new Set();
let exitHook = false;

function track(child) {
  running.add(child);
  child.once('exit', () => running.delete(child));
  if (exitHook) return;
  exitHook = true;
  process.once('exit', () => {
    for (const agent of running) killGroup(agent);
  });
}

// How an agent is spawned on each platform: in a process group (and on
// POSIX a session) of its own, and on Windows without a console window of
// its own, which an application without a console (Electron, a service)
// would otherwise open for it.
function spawnOptions(env, platform = process.platform) {
  const options = { stdio: ['pipe', 'pipe', 'inherit'], env, detached: true };
  if (platform === 'win32') options.windowsHide = true;
  return options;
}

// Starts the agent in a process group (and session) of its own, so that a
// terminal's Ctrl-C reaches the application and not the agent, which then
// ends as the application says. Node reports most failures to start as an
// 'error' event, but throws for some (a path through a file that is not a
// folder); both arrive the same way, as a callback after the caller has
// had the chance to listen.
function start(agent, mode, env, onError) {
  try {
    const child = spawn(agent, [mode], spawnOptions(env));
    if (child.pid !== undefined) track(child);
    return child;
  } catch (error) {
    process.nextTick(onError, error);
    return null;
  }
}

function allow(options) {
  let settings;
  try {
    settings = optionsOf(options, 'allow');
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise((resolve, reject) => {
    const { signal } = settings;
    if (signal && signal.aborted) return reject(abortError(signal));
    const found = agentOf(settings);
    if (found.error) return reject(found.error);
    const agent = found.file;
    let settled = false;
    let child = null;
    let deadline = null;
    const onAbort = () => {
      if (child) killGroup(child);
      finish(() => reject(abortError(signal)));
    };
    const finish = (how) => {
      if (settled) return;
      settled = true;
      clearTimeout(deadline);
      if (signal) signal.removeEventListener('abort', onAbort);
      how();
    };
    const fail = (error) => finish(() => reject(startError(error, agent)));
    child = start(agent, '--allow', settings.env, fail);
    if (child === null) return;
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    // The agent itself waits this long for a decision at most.
    deadline = setTimeout(() => {
      killGroup(child);
      const error = new Error(`the agent gave no answer within ${ANSWER_WAIT_SECONDS} s`);
      error.code = 'ETIMEDOUT';
      finish(() => reject(error));
    }, ANSWER_WAIT_SECONDS * 1000 + END_GRACE_MS);
    let out = '';
    child.stdin.on('error', noop);
    child.stdin.end();
    child.stdout.on('data', (chunk) => {
      if (out.length < 16) out += chunk.toString('latin1');
    });
    child.on('error', fail);
    // The exit settles, not the end of the output, which a child of the
    // agent could keep open; the answer byte is read by then or never.
    child.on('exit', (status, signalName) => {
      const settle = () => finish(() => resolve({
        ...answer({ status, signal: signalName, out }), status,
      }));
      if (child.stdout.readableEnded) return settle();
      const late = setTimeout(() => {
        child.stdout.destroy();
        settle();
        killLeftBehind(child);
      }, OUTPUT_GRACE_MS);
      child.stdout.once('close', () => {
        clearTimeout(late);
        settle();
      });
    });
  });
}

class Take extends Readable {
  constructor(options) {
    super();
    const settings = optionsOf(options, 'talk');
    this._tail = settings.tail;
    this._signal = settings.signal;
    this._released = false;
    this._lapsed = false;
    this._lapsedAtRelease = false;
    this._lastHold = null;
    this._exited = false;
    this._settled = false;
    this._failure = null;
    this._bytes = 0;
    this._holding = null;
    this._ending = null;
    this._killing = null;
    this._child = null;
    this._gone = null;
    this.result = new Promise((resolve, reject) => {
      this._resolve = resolve;
      this._reject = reject;
    });
    // Whoever awaits result gets its rejection; nobody else is troubled by
    // it, nor by an 'error' that nobody listens to (result says the same).
    this.result.catch(noop);
    this.on('error', noop);

    if (this._signal && this._signal.aborted) {
      process.nextTick(() => this.destroy(abortError(this._signal)));
      return;
    }
    const found = agentOf(settings);
    if (found.error) {
      process.nextTick(() => this.destroy(found.error));
      return;
    }
    this._agent = found.file;
    this._child = start(this._agent, '--talk', settings.env,
                        (error) => this.destroy(startError(error, this._agent)));
    if (this._child === null) return;
    const child = this._child;
    this._gone = new Promise((resolve) => {
      child.on('exit', resolve);
      child.on('error', (error) => {
        // An agent that never ran: nothing will exit.
        if (child.pid === undefined) resolve();
        if (!this._exited) this.destroy(startError(error, this._agent));
      });
    });
    // Writes to an agent that has ended fail with EPIPE; the outcome is
    // told by its exit.
    child.stdin.on('error', noop);
    // Read at once, whatever the consumer does: the agent never waits for
    // its pipe, and a full one would end the run. A Readable keeps what
    // its consumer has not read yet, past its high-water mark if need be,
    // up to the most a take can hold.
    child.stdout.on('data', (chunk) => {
      if (this._failure) return;
      this._bytes += chunk.length;
      if (this._bytes > KEPT_BYTES) {
        killGroup(child);
        const error = new Error(`the agent broke the protocol: more than ${KEPT_SECONDS} s of audio`);
        error.code = 'EPROTO';
        this.destroy(error);
        return;
      }
      if (!this.destroyed) this.push(chunk);
    });
    child.on('exit', (status, signal) => this._exit(status, signal));

    this._onAbort = () => this._endNow();
    if (this._signal) this._signal.addEventListener('abort', this._onAbort, { once: true });
    this._hold(BURST);
    this._holding = setInterval(() => this._hold('P'), HOLD_EVERY_MS);
    // However the take goes, it lasts no longer than the agent's limit and
    // the grace.
    this._limit = setTimeout(() => killGroup(child), LIMIT_SECONDS * 1000 + END_GRACE_MS);
  }

  _read() {
    // The agent's output is pushed as it comes; there is nothing to pull.
  }

  // Leaving a for await loop early (break, return, a throw) is the
  // application ending the take, as destroy() is: the agent gets the end
  // of the hold and its grace, and result says 'release'. Node's own
  // iterator would destroy the take with an AbortError instead, and the
  // agent would be killed at once.
  [Symbol.asyncIterator]() {
    const inner = this.iterator({ destroyOnReturn: false });
    const take = this;
    return {
      next: () => inner.next(),
      async return(value) {
        await inner.return();
        if (!take.destroyed) take.destroy();
        return { done: true, value };
      },
      [Symbol.asyncIterator]() { return this; },
    };
  }

  // A hold write, timed on this process's own clock: a gap longer than the
  // agent waits may have let the hold lapse, whatever the timers say.
  _hold(bytes) {
    const now = performance.now();
    if (this._lastHold !== null && now - this._lastHold > LAPSE_MS) this._lapsed = true;
    this._lastHold = now;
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

  _markReleased() {
    if (this._released || this._exited) return false;
    this._released = true;
    if (this._lastHold !== null && performance.now() - this._lastHold > LAPSE_MS) this._lapsed = true;
    this._lapsedAtRelease = this._lapsed;
    return true;
  }

  _killAfter(ms) {
    if (this._killing !== null || this._child === null) return;
    const child = this._child;
    this._killing = setTimeout(() => killGroup(child), ms);
  }

  // Ends the hold after the tail. Calling it again, or after the agent has
  // ended, does nothing. The agent then has the tail and a grace to exit.
  release() {
    if (this._child === null || this._settled || !this._markReleased()) return;
    this._ending = setTimeout(() => this._endHold(), this._tail);
    this._killAfter(this._tail + END_GRACE_MS);
  }

  // Ends the hold at once, with no tail, and the agent has a short grace.
  _endNow() {
    if (this._child === null || this._exited) return;
    this._markReleased();
    this._endHold();
    this._killAfter(KILL_GRACE_MS);
  }

  // The agent has exited: its output has come or soon comes, unless a
  // child of it keeps the pipe open, which is not waited for long.
  _exit(status, signal) {
    this._exited = true;
    this._stopHolding();
    clearTimeout(this._limit);
    clearTimeout(this._killing);
    if (this._signal) this._signal.removeEventListener('abort', this._onAbort);
    const stdout = this._child.stdout;
    const settle = () => this._settle(status, signal);
    if (stdout.readableEnded || stdout.destroyed) return settle();
    const late = setTimeout(() => {
      stdout.destroy();
      settle();
      killLeftBehind(this._child);
    }, OUTPUT_GRACE_MS);
    stdout.once('close', () => {
      clearTimeout(late);
      settle();
    });
  }

  _settle(status, signal) {
    if (this._settled) return;
    this._settled = true;
    if (this._failure) return;
    // The agent writes whole samples, in writes that a pipe never splits:
    // half a sample at the end is an agent that broke the protocol.
    if (this._bytes % 2 !== 0) {
      const error = new Error(`the agent broke the protocol: its output ended in half a sample ` +
                              `(${this._bytes} bytes)`);
      error.code = 'EPROTO';
      this.destroy(error);
      return;
    }
    const seconds = this._bytes / BYTES_PER_SECOND;
    const { endedBy, reason } = ending({
      status, signal, released: this._released, lapsed: this._lapsedAtRelease, seconds,
    });
    this._resolve({ status, signal, reason, endedBy, bytes: this._bytes, seconds });
    if (!this.destroyed) this.push(null);
  }

  // Every failure comes here as destroy(error), and so does a consumer
  // that wants no more of the take (destroy()): the hold ends at once,
  // and 'close' comes once the agent is gone, killed after a grace if need
  // be. result rejects with the error, or says how the agent ended.
  _destroy(error, callback) {
    if (error) this._failure = error;
    const done = () => {
      this._stopHolding();
      clearTimeout(this._limit);
      clearTimeout(this._killing);
      if (this._signal) this._signal.removeEventListener('abort', this._onAbort);
      if (error) this._reject(error);
      callback(error);
    };
    if (this._child === null || this._gone === null) {
      this._settled = true;
      return done();
    }
    if (!this._exited) {
      if (error) killGroup(this._child);
      else this._endNow();
    }
    this._gone.then(() => {
      if (!error && !this._settled) {
        // The output is not read any more; its end is not waited for, and
        // whatever the agent left holding it goes.
        this._child.stdout.destroy();
        killLeftBehind(this._child);
      }
      done();
    });
  }
}

function talk(options) {
  return new Take(options);
}

async function record(seconds, options) {
  if (typeof seconds !== 'number') throw new TypeError('seconds must be a number');
  if (!(seconds > 0) || !Number.isFinite(seconds))
    throw new RangeError('seconds must be a number greater than 0');
  const take = talk(options);
  // The take is timed from its first audio, however late the agent's
  // start: the release comes when the audio since then, and the first
  // piece's own length, make the time asked; the tail then makes up for
  // the buffer that the agent drops when the hold ends.
  let timer = null;
  const chunks = [];
  try {
    for await (const chunk of take) {
      if (chunks.length === 0) {
        const ahead = (chunk.length / BYTES_PER_SECOND) * 1000;
        timer = setTimeout(() => take.release(), Math.max(0, seconds * 1000 - ahead));
      }
      chunks.push(chunk);
    }
  } finally {
    clearTimeout(timer);
  }
  const result = await take.result;
  return { audio: Buffer.concat(chunks), ...result };
}

function pcmOf(pcm, what) {
  if (!ArrayBuffer.isView(pcm)) throw new TypeError(`${what} takes a Buffer or another typed array`);
  const data = Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength);
  return data;
}

function wav(pcm) {
  const data = pcmOf(pcm, 'wav()');
  if (data.length % 2 !== 0)
    throw new RangeError(`16-bit audio has an even number of bytes, not ${data.length}`);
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
  const data = pcmOf(chunk, 'level()');
  const count = data.length >> 1;
  let sum = 0;
  for (let i = 0; i < count; ++i) {
    const sample = data.readInt16LE(2 * i);
    sum += sample * sample;
  }
  if (sum === 0) return -Infinity;
  return 20 * Math.log10(Math.sqrt(sum / count) / 32768);
}

module.exports = { allow, talk, record, wav, level };
// For the package's own tests: which agent a platform runs, and how.
module.exports._packedAgent = packedAgent;
module.exports._spawnOptions = spawnOptions;
