// One case of the package as a Windows application uses it, run by the
// Windows Node under Wine (windows.test.js starts it): the outcome as one
// line of JSON on standard output, the audio of a take in the file named.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const micagent = require('micagent');

const [name, audioFile] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Collects a take's audio as it comes.
function collect(take) {
  const chunks = [];
  take.on('data', (chunk) => chunks.push(chunk));
  return () => Buffer.concat(chunks);
}

const cases = {
  async platform() {
    return { platform: process.platform, arch: process.arch, release: os.release(),
             packed: micagent._packedAgent() };
  },
  async take() {
    const take = micagent.talk();
    const audio = collect(take);
    await sleep(3000);
    take.release();
    const result = await take.result;
    return { result, audio: audio() };
  },
  async record() {
    const { audio, ...result } = await micagent.record(2);
    return { result, audio };
  },
  // Aborted once the audio flows, so that the abort ends a take that runs.
  async abort() {
    const controller = new AbortController();
    const take = micagent.talk({ signal: controller.signal });
    const audio = collect(take);
    await new Promise((resolve) => take.once('data', resolve));
    await sleep(500);
    const since = Date.now();
    controller.abort();
    const result = await take.result;
    return { result, settledMs: Date.now() - since, audio: audio() };
  },
  async allow() {
    return { answer: await micagent.allow() };
  },
};

cases[name]().then(({ audio, ...outcome }) => {
  if (audio) fs.writeFileSync(audioFile, audio);
  process.stdout.write(`${JSON.stringify(outcome)}\n`);
}, (error) => {
  process.stdout.write(`${JSON.stringify({ error: { name: error.name, code: error.code,
                                                    message: error.message } })}\n`);
});
