// micagent/testing: a test microphone for an application's own tests. It
// runs micagent-testmic, which starts a private sound server whose default
// source is a real microphone hearing a file (or a built-in signal that
// sounds like speech) over a noise floor, in a loop or once, from the start
// or from the moment the application records, and gives the environment in
// which the agent records it; with kind 'alsa', no server at all, and ALSA's
// default capture device playing the file instead. The server and everything it started are gone once
// close() has settled, and with the process if close() is never called.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// How long the tool has to stop what it started before it is killed; it
// stops a server in well under a second.
const STOP_GRACE_MS = 10000;

const asyncDispose = Symbol.asyncDispose ?? Symbol.for('nodejs.asyncDispose');

// The tool packed for a Linux processor: x64's in bin/, any other's in its
// agent's folder, bin/linux-ARCH.
function packedTool(arch = process.arch) {
  return arch === 'x64' ? path.join(__dirname, 'bin', 'micagent-testmic')
    : path.join(__dirname, 'bin', `linux-${arch}`, 'micagent-testmic');
}

// The tool given, else the one packed with this package, else the one on
// PATH.
function toolOf(options) {
  if (options.tool !== undefined && options.tool !== null) {
    if (typeof options.tool !== 'string' || options.tool === '')
      throw new TypeError('options.tool must be the path of micagent-testmic');
    return options.tool;
  }
  const packed = packedTool();
  try {
    fs.accessSync(packed, fs.constants.X_OK);
    return packed;
  } catch {
    return 'micagent-testmic';
  }
}

function argsOf(options) {
  const args = [];
  if (options.play !== undefined && options.play !== null) {
    if (typeof options.play !== 'string' || options.play === '')
      throw new TypeError('options.play must be the path of an audio file, or of raw audio');
    args.push('--play', options.play);
  }
  if (options.silence) args.push('--silence');
  if (options.onRecord) args.push('--on-record');
  if (options.once) args.push('--once');
  if (options.lead !== undefined && options.lead !== null) {
    if (typeof options.lead !== 'number' || !(options.lead >= 0 && options.lead <= 3600))
      throw new TypeError('options.lead must be a number of seconds from 0 to 3600');
    args.push('--lead', String(options.lead));
  }
  if (options.noiseFloor !== undefined && options.noiseFloor !== null) {
    const floor = options.noiseFloor;
    if (floor !== 'off' && !(typeof floor === 'number' && floor < 0 && floor >= -140))
      throw new TypeError("options.noiseFloor must be 'off' or a level in dBFS from -140 to below 0");
    args.push('--noise-floor', String(floor));
  }
  if (options.kind !== undefined) {
    if (!['pulseaudio', 'pipewire', 'alsa'].includes(options.kind))
      throw new TypeError("options.kind must be 'pulseaudio', 'pipewire' or 'alsa'");
    args.push('--kind', options.kind);
  }
  if (options.source !== undefined) {
    if (!['microphone', 'monitor-only', 'none'].includes(options.source))
      throw new TypeError("options.source must be 'microphone', 'monitor-only' or 'none'");
    args.push('--source', options.source);
  }
  return args;
}

// The variables that the tool prints in the shell's syntax: NAME='value';
// export NAME; to set, and unset NAME...; to remove.
function applyShellText(text, env) {
  for (const line of text.split('\n')) {
    const set = /^([A-Za-z_][A-Za-z0-9_]*)='(.*)'; export \1;$/.exec(line);
    if (set) {
      env[set[1]] = set[2].split("'\\''").join("'");
      continue;
    }
    const unset = /^unset (.*);$/.exec(line);
    if (unset) for (const name of unset[1].split(' ')) delete env[name];
  }
  return env;
}

class TestMicrophone {
  constructor(child, env) {
    this._child = child;
    this._closed = null;
    /** The environment for the agent: pass it as `env`, or to a spawn. */
    this.env = env;
    /** The audio the microphone hears, one period of its loop (the lead
     * and the file, noise floor included) as s16le mono 16 kHz, or null
     * when there is no source. */
    this.signal = env.MICAGENT_TESTMIC_SIGNAL ? fs.readFileSync(env.MICAGENT_TESTMIC_SIGNAL) : null;
  }

  /** Stops the server and removes its folder; settles once they are gone. */
  close() {
    if (this._closed) return this._closed;
    const child = this._child;
    this._closed = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.ref();
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
      child.once('exit', () => {
        clearTimeout(timer);
        resolve();
      });
      child.kill('SIGTERM');
    });
    return this._closed;
  }

  [asyncDispose]() {
    return this.close();
  }
}

// Starts a test microphone; resolves once the server is ready.
function microphone(options = {}) {
  return new Promise((resolve, reject) => {
    // Its servers and their microphone are Linux's; the package packs no
    // such tool for Windows.
    if (process.platform !== 'linux') {
      const error = new Error(`the test microphone runs on Linux, not on ${process.platform}: ` +
                              'run the tests that use it on Linux (or WSL)');
      error.code = 'ENOTSUP';
      return reject(error);
    }
    const args = argsOf(options);
    const tool = toolOf(options);
    const base = options.env ?? process.env;
    if (options.signal?.aborted) return reject(options.signal.reason);
    const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'pipe'], env: base });
    let out = '';
    let err = '';
    let settled = false;
    const onAbort = () => {
      child.kill('SIGTERM');
      fail(options.signal.reason);
    };
    const fail = (error) => {
      if (settled) return;
      settled = true;
      options.signal?.removeEventListener('abort', onAbort);
      reject(error);
    };
    options.signal?.addEventListener('abort', onAbort, { once: true });
    child.on('error', (error) => {
      const wrapped = new Error(`micagent-testmic could not be started: spawn ${tool} ${error.code}`,
        { cause: error });
      wrapped.code = error.code;
      fail(wrapped);
    });
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (text) => { out += text; });
    child.stderr.on('data', (text) => {
      if (settled) process.stderr.write(text);
      else err += text;
    });
    child.on('exit', (status, signal) => {
      if (settled) return;
      const said = err.trim() || (signal ? `killed by ${signal}` : `exit status ${status}`);
      const error = new Error(`micagent-testmic failed: ${said}`);
      error.status = status;
      fail(error);
    });
    // The end of its output says that the server is ready.
    child.stdout.on('end', () => {
      if (settled || out === '') return;
      settled = true;
      options.signal?.removeEventListener('abort', onAbort);
      // A microphone that is never closed keeps no test runner alive: the
      // tool stops by itself when this process ends.
      child.unref();
      child.stderr.unref?.();
      resolve(new TestMicrophone(child, applyShellText(out, { ...base })));
    });
  });
}

/** The manual page of micagent-testmic, as roff text, packed beside it. */
const manual = path.join(__dirname, 'man', 'micagent-testmic.1');

module.exports = { microphone, TestMicrophone, manual };
module.exports._packedTool = packedTool;
