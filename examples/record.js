#!/usr/bin/env node
// A parent of micagent in Node.js: records a few seconds from the microphone.
//
//     node record.js 3 take.raw
//
// runs the micagent found on PATH, holds for 3 seconds and saves the audio
// (raw 16-bit little-endian mono at 16 kHz) to take.raw. Copy record() and
// words() into an application as they stand; the end of the file shows how
// to call them.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');

// More than two reads' worth of hold bytes: the agent checks the hold twice
// before its capture starts, reading at most 32 bytes each time, so a burst
// of 64 at the spawn passes both checks at once and no speech is lost.
const BURST = 'P'.repeat(64);
// Well within the 800 ms that the agent waits for the next hold byte.
const HOLD_EVERY_MS = 100;

// Holds for the given time. Resolves to { audio, status, signal }: the raw
// audio, the agent's exit status, and the signal that killed it (or null).
// Rejects when the agent cannot be started (error.code 'ENOENT' when it is
// missing).
function record(seconds, agent = 'micagent') {
  return new Promise((resolve, reject) => {
    const child = spawn(agent, ['--talk'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const chunks = [];
    let holding = true;
    let timer = null;
    let deadline = null;

    const release = (byte) => {
      if (!holding) return;
      holding = false;
      clearInterval(timer);
      clearTimeout(deadline);
      child.stdin.end(byte);
    };
    // Writes to an agent that has ended fail with EPIPE; the outcome is
    // reported by 'close' (or 'error' when it never started).
    child.stdin.on('error', () => release());
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.on('error', (error) => {
      release();
      reject(error);
    });
    // 'close' comes once the agent has exited and its output has ended.
    child.on('close', (status, signal) => {
      release();
      resolve({ audio: Buffer.concat(chunks), status, signal });
    });

    child.stdin.write(BURST);
    timer = setInterval(() => child.stdin.write('P'), HOLD_EVERY_MS);
    // Any byte other than "P" ends the hold at once.
    deadline = setTimeout(() => release('R'), seconds * 1000);
  });
}

// The agent's exit status in words.
function words({ status, signal }) {
  if (signal) return `the agent was killed by ${signal}`;
  switch (status) {
    case 0: return 'the capture ran and ended';
    case 1: return 'the agent refused the invocation (a terminal on its input or output)';
    case 2: return 'no permission to record, or the hold was not seen at the start';
    case 3: return 'the capture could not be set up or started';
    default: return `the agent ended with unknown status ${status}`;
  }
}

if (require.main === module) {
  const [seconds, file] = process.argv.slice(2);
  if (file === undefined) {
    console.error('usage: record.js SECONDS FILE');
    process.exit(2);
  }
  record(Number(seconds)).then(
    (take) => {
      fs.writeFileSync(file, take.audio);
      console.error(`Recorded ${(take.audio.length / 32000).toFixed(2)} s to ${file}: ` +
                    `${words(take)}.`);
      process.exitCode = take.signal ? 128 + os.constants.signals[take.signal] : take.status;
    },
    (error) => {
      console.error(`the agent could not be started: ${error.message}`);
      process.exitCode = 127;
    });
}
