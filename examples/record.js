#!/usr/bin/env node
// A parent of micagent in Node.js: records a few seconds from the microphone
// with the npm package micagent (`npm install micagent`).
//
//     node record.js 3 take.raw
//
// runs the agent packed with the package, holds for 3 seconds and saves the
// audio (raw 16-bit little-endian mono at 16 kHz) to take.raw. It says how
// the agent ended and exits with its status. A third argument names another
// agent (`micagent` alone: the one found on PATH).
'use strict';
const fs = require('fs');
const os = require('os');
const micagent = require('micagent');

const [seconds, file, agent] = process.argv.slice(2);
if (file === undefined || !(Number(seconds) > 0)) {
  console.error('usage: record.js SECONDS FILE [AGENT]');
  process.exit(2);
}
micagent.record(Number(seconds), { agent }).then(
  ({ audio, status, signal, reason }) => {
    fs.writeFileSync(file, audio);
    console.error(`Recorded ${(audio.length / 32000).toFixed(2)} s to ${file}: ${reason}.`);
    process.exitCode = signal ? 128 + os.constants.signals[signal] : status;
  },
  (error) => {
    // "the agent could not be started: ..."
    console.error(error.message);
    process.exitCode = 127;
  });
