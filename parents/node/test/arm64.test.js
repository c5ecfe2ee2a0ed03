// The package on 64-bit ARM Linux, in a real arm64 Node under qemu-user
// (test/arm64/run starts it): its lookups on that platform name the arm64
// agent and test microphone that it packs, and a take of that agent on a
// private server, or on that test microphone, is the played signal, beside
// a parec that recorded the same microphone.
'use strict';

const assert = require('node:assert/strict');
const test = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const micagent = require('micagent');
const testing = require('micagent/testing');
const { earliestStart, startServer, within, startParec, samplesOf, besideParec, sleep } =
  require('./support');

const installed = path.dirname(require.resolve('micagent'));

// The machine of an ELF file, from its header.
function elfMachine(file) {
  const header = fs.readFileSync(file).subarray(0, 20);
  assert.equal(header.toString('latin1', 0, 4), '\x7fELF', `${file} is not an ELF file`);
  return header.readUInt16LE(18);
}
const aarch64 = 183;

test('this Node is arm64 Linux, and the lookups name the packed arm64 agent and test microphone',
  () => {
    assert.equal(process.platform, 'linux');
    assert.equal(process.arch, 'arm64');
    const folder = path.join(installed, 'bin', 'linux-arm64');
    assert.deepEqual(micagent._packedAgent(), { file: path.join(folder, 'micagent') });
    assert.equal(testing._packedTool(), path.join(folder, 'micagent-testmic'));
    for (const name of ['micagent', 'micagent-alsa', 'micagent-testmic',
      'libasound_module_pcm_micagenttest.so'])
      assert.equal(elfMachine(path.join(folder, name)), aarch64, name);
  });

// A program of the package under the emulator, as a board runs it.
function launcherOf(dir, file) {
  const launcher = path.join(dir, path.basename(file));
  fs.writeFileSync(launcher, `#!/bin/sh\nexec '${process.env.MICAGENT_EMULATOR}' -L / '${file}' "$@"\n`,
    { mode: 0o755 });
  return launcher;
}

// This machine runs an arm64 program only through qemu-user, which a
// program that the emulated Node spawns does not inherit (a board runs it
// as it stands): a launcher runs the packed agent under it. The agent's
// start under emulation is far slower than on a board, so the start of the
// take is not bounded here, only that nothing of the signal is lost or
// changed from where it starts to past the release.
test('a take of the packed arm64 agent is the played signal (its start, slowed by emulation, ' +
     'not bounded)', { timeout: 60000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-arm64-'));
  const launcher = launcherOf(dir, micagent._packedAgent().file);
  const server = await startServer({ kind: 'pulseaudio' });
  try {
    const played = server.signal();
    const take = within(server.env, () => micagent.talk({ agent: launcher }));
    const parec = startParec(server.env);
    const chunks = [];
    take.on('data', (chunk) => chunks.push(chunk));
    await sleep(3000);
    take.release();
    const result = await take.result;
    const parecAudio = await parec.stop();
    const audio = Buffer.concat(chunks);
    assert.deepEqual(result, {
      status: 0, signal: null, reason: 'the capture ran and ended', endedBy: 'release',
      bytes: audio.length, seconds: audio.length / 32000,
    });
    assert.ok(audio.length > 32000, `a take of ${audio.length} bytes in 3 s of holding`);
    const later = besideParec(played, samplesOf(audio), samplesOf(parecAudio));
    assert.ok(later >= earliestStart, `the take starts ${later} samples after parec`);
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The packed arm64 test microphone, started through the package's testing
// module, serves the built-in signal to a take of the packed arm64 agent.
test('the packed arm64 test microphone serves its signal to a take', { timeout: 90000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-arm64-'));
  const agent = launcherOf(dir, micagent._packedAgent().file);
  const mic = await testing.microphone({ tool: launcherOf(dir, testing._packedTool()),
    kind: 'pulseaudio', noiseFloor: 'off' });
  let taken;
  let heard;
  try {
    const parec = startParec(mic.env);
    const take = await within(mic.env, () => micagent.record(1.5, { agent }));
    heard = samplesOf(await parec.stop());
    assert.equal(take.endedBy, 'release');
    taken = samplesOf(take.audio);
  } finally {
    await mic.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.ok(taken.length >= 1.4 * 16000, `a take of ${taken.length} samples`);
  const period = samplesOf(mic.signal);
  const played = new Int16Array(taken.length + 2 * period.length);
  for (let i = 0; i < played.length; ++i) played[i] = period[i % period.length];
  besideParec(played, taken, heard);
});
