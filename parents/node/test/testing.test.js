// micagent/testing: the test microphone that an application's own tests
// start, run as they would run it, with a take beside a parec witness.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');
const micagent = require('micagent');
const { microphone } = require('micagent/testing');
const { kinds, within, startParec, samplesOf, besideParec } = require('./support');

// A 22.05 kHz stereo WAV file of a tone in each channel.
function toneWav(file) {
  const rate = 22050;
  const frames = rate; // one second, a whole number of both tones' periods
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; ++i) {
    data.writeInt16LE(Math.round(9000 * Math.sin(2 * Math.PI * 300 * i / rate)), 4 * i);
    data.writeInt16LE(Math.round(9000 * Math.sin(2 * Math.PI * 700 * i / rate)), 4 * i + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

function repeated(period, length) {
  const played = new Int16Array(length + 2 * period.length);
  for (let i = 0; i < played.length; ++i) played[i] = period[i % period.length];
  return played;
}

function gone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

for (const kind of kinds) {
  describe(`microphone() on ${kind}`, () => {
    test('plays a file that a take records, and close() leaves nothing', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-testing-'));
      toneWav(path.join(dir, 'tones.wav'));
      const mic = await microphone({ play: path.join(dir, 'tones.wav'), kind });
      const folder = path.dirname(mic.env.MICAGENT_TESTMIC_SIGNAL);
      let result;
      let parec;
      try {
        assert.equal(mic.signal.length, 32000, 'one second of 16 kHz mono');
        parec = startParec(mic.env);
        const take = await within(mic.env, () => micagent.record(1.5));
        result = { audio: take.audio, parec: await parec.stop() };
        assert.equal(take.endedBy, 'release');
      } finally {
        if (parec) await parec.stop();
        await mic.close();
        fs.rmSync(dir, { recursive: true });
      }
      assert.ok(result.audio.length >= 1.4 * 32000, `${result.audio.length} bytes`);
      const period = samplesOf(mic.signal);
      const taken = samplesOf(result.audio);
      besideParec(repeated(period, taken.length), taken, samplesOf(result.parec));
      assert.equal(fs.existsSync(folder), false, 'the folder is removed');
      assert.ok(gone(Number(mic.env.MICAGENT_TESTMIC_PID)), 'the tool is gone');
    });
  });
}

test('a microphone with speakers only: the agent answers that there is none', async () => {
  const mic = await microphone({ source: 'monitor-only' });
  try {
    const answer = await within(mic.env, () => micagent.allow());
    assert.equal(answer.allowed, false);
  } finally {
    // As `await using` ends it.
    await mic[Symbol.asyncDispose ?? Symbol.for('nodejs.asyncDispose')]();
  }
  assert.ok(gone(Number(mic.env.MICAGENT_TESTMIC_PID)), 'the tool is gone');
});

test('a start that fails rejects with the words of the tool', async () => {
  await assert.rejects(microphone({ play: '/nonexistent/hello.wav' }),
    (error) => error.status === 66 && /cannot play \/nonexistent\/hello\.wav/.test(error.message));
  await assert.rejects(microphone({ tool: '/nonexistent/micagent-testmic' }),
    (error) => error.code === 'ENOENT');
  await assert.rejects(microphone({ kind: 'alsa' }), TypeError);
});

// The package's bin, for an application's own scripts:
// "test": "micagent-testmic -- node --test".
test('the installed package gives micagent-testmic as a command', () => {
  const installed = process.env.MICAGENT_PACKAGE;
  assert.ok(installed, 'MICAGENT_PACKAGE names the installed copy');
  const bin = path.join(path.dirname(installed), '.bin', 'micagent-testmic');
  const help = require('node:child_process').execFileSync(bin, ['--help'], { encoding: 'utf8' });
  assert.match(help, /--play FILE/);
  // npm makes the command on Windows too, from what the bin names: a Node
  // program that says there where the tool runs, not the Linux program.
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  const named = path.join(installed, manifest.bin['micagent-testmic']);
  assert.match(fs.readFileSync(named, 'utf8'), /^#!\/usr\/bin\/env node\n/);
  const onWindows = require('node:child_process').spawnSync(process.execPath, ['-e',
    `Object.defineProperty(process, 'platform', { value: 'win32' }); require(${JSON.stringify(named)});`],
  { encoding: 'utf8' });
  assert.equal(onWindows.status, 69);
  assert.match(onWindows.stderr, /runs on Linux, not on win32/);
});
