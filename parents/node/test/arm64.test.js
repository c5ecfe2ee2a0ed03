// The package on 64-bit ARM Linux, in a real arm64 Node under qemu-user
// (test/arm64/run starts it): its lookup on that platform names the arm64
// agent that it packs, and a take of that agent on a private server is the
// played signal, beside a parec that recorded the same microphone.
'use strict';

const assert = require('node:assert/strict');
const test = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const micagent = require('micagent');
const { earliestStart, startServer, within, startParec, samplesOf, besideParec, sleep } =
  require('./support');

const installed = path.dirname(require.resolve('micagent'));

test('this Node is arm64 Linux, and the lookup names the packed arm64 agent', () => {
  assert.equal(process.platform, 'linux');
  assert.equal(process.arch, 'arm64');
  assert.deepEqual(micagent._packedAgent(),
    { file: path.join(installed, 'bin', 'linux-arm64', 'micagent') });
});

// This machine runs an arm64 program only through qemu-user, which a
// program that the emulated Node spawns does not inherit (a board runs it
// as it stands): a launcher runs the packed agent under it. The agent's
// start under emulation is far slower than on a board, so the start of the
// take is not bounded here, only that nothing of the signal is lost or
// changed from where it starts to past the release.
test('a take of the packed arm64 agent is the played signal (its start, slowed by emulation, ' +
     'not bounded)', { timeout: 60000 }, async () => {
  const { file } = micagent._packedAgent();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-arm64-'));
  const launcher = path.join(dir, 'micagent');
  fs.writeFileSync(launcher, `#!/bin/sh\nexec '${process.env.MICAGENT_EMULATOR}' -L / '${file}' "$@"\n`,
    { mode: 0o755 });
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
