#!/usr/bin/env node
// The tail that the packages hold after release(): for each tail asked, 50
// takes through the npm package on a private pulseaudio server, beside a
// parec on the same microphone, with busy processes loading the machine.
// Each take's end is compared with what parec had received at the moment
// of release(): below 0, speech from before the release is missing.
//
//     NODE_PATH=BUILD/parents/node/user/node_modules MICAGENT_AGENT=BUILD/micagent \
//       MICAGENT_SOUND_SERVER=BUILD/harness/micagent-sound-server \
//       node bench/tail.js [TAKES] [TAIL_MS...]
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const micagent = require('micagent');
const {
  agent, startServer, within, startParec, samplesOf, besideParec, sleep,
} = require(path.join(__dirname, '..', 'parents', 'node', 'test', 'support.js'));

const [takesArg, ...tailArgs] = process.argv.slice(2);
const takes = Number(takesArg || 50);
const tails = tailArgs.length ? tailArgs.map(Number) : [0, 10, 20, 30, 40, 60];
const BUSY = Number(process.env.MICAGENT_BENCH_BUSY || 4);

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function main() {
  const busy = Array.from({ length: BUSY }, () =>
    spawn('/bin/sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  try {
    console.log(`tail ms | takes | worst ms past parec at release | median | lost (takes < 0)`);
    for (const tail of tails) {
      // A server of its own for each tail: its signal outlasts 50 takes.
      const server = await startServer();
      const played = server.signal();
      const margins = [];
      for (let i = 0; i < takes; ++i) {
        const take = within(server.env, () => micagent.talk({ agent, tail }));
        const parec = startParec(server.env);
        const chunks = [];
        take.on('data', (chunk) => chunks.push(chunk));
        await sleep(1000);
        const parecAtRelease = parec.received() / 2;
        take.release();
        await take.result;
        await sleep(200);
        const parecAudio = await parec.stop();
        const taken = samplesOf(Buffer.concat(chunks));
        let later;
        try {
          later = besideParec(played, taken, samplesOf(parecAudio));
        } catch {
          continue; // a take that the loaded server broke for both; not counted
        }
        margins.push((later + taken.length - parecAtRelease) / 16);
      }
      await server.stop();
      if (margins.length === 0) {
        console.log(`${tail} | 0 | - | - | -`);
        continue;
      }
      const lost = margins.filter((m) => m < 0).length;
      console.log(`${tail} | ${margins.length} | ${Math.min(...margins).toFixed(1)} | ` +
                  `${quantile(margins, 0.5).toFixed(1)} | ${lost}`);
    }
  } finally {
    for (const child of busy) child.kill('SIGKILL');
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
