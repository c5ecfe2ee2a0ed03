// micagent/testing: the test microphone that an application's own tests
// start, run as they would run it, with a take beside a parec witness.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');
const micagent = require('micagent');
const { spawnSync } = require('node:child_process');
const { microphone, manual } = require('micagent/testing');
const { kinds, within, startParec, samplesOf, besideParec, sleep } = require('./support');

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
      const mic = await microphone({ play: path.join(dir, 'tones.wav'), kind, noiseFloor: 'off' });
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

    test('onRecord plays the file once from the start of the take', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-testing-'));
      // Half a second of a tone that is never zero, as raw audio.
      const file = new Int16Array(8000);
      for (let i = 0; i < file.length; ++i)
        file[i] = Math.round(9000 * Math.sin(2 * Math.PI * 440 * i / 16000)) || 1;
      const bytes = Buffer.from(file.buffer);
      fs.writeFileSync(path.join(dir, 'file.raw'), bytes);
      const mic = await microphone({
        play: path.join(dir, 'file.raw'), kind, onRecord: true, once: true, noiseFloor: 'off',
      });
      let audio;
      let heard;
      try {
        assert.deepEqual(mic.signal, bytes);
        await sleep(500);
        // The witness records the speaker's monitor, which does not start
        // the file.
        const parec = startParec(mic.env, 'mic_sink.monitor');
        try {
          await sleep(300);
          audio = (await within(mic.env, () => micagent.record(1.0))).audio;
        } finally {
          heard = await parec.stop();
        }
        const where = (name, data) => {
          fs.writeFileSync(path.join(dir, name), data);
          return path.join(dir, name);
        };
        const played = where('played', Buffer.concat([bytes, Buffer.alloc(4 * audio.length)]));
        const judged = spawnSync(process.env.MICAGENT_SOUND_SERVER,
          ['judge', played, where('witness', heard), where('take', audio)],
          { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' });
        const [verdict, at, lead, , reason] = judged.stdout.replace(/\n$/, '').split('\t');
        assert.notEqual(verdict, 'unlike', reason);
        assert.ok(audio.length >= bytes.length + 6400, `${audio.length} bytes`);
        assert.ok(heard.subarray(0, 6400).every((b) => b === 0), 'nothing played before the take');
        if (verdict === 'played') {
          // The file from its first sample, within the manual's 100 ms.
          assert.ok(Number(lead) <= 1600, `${lead} samples late`);
          assert.equal(Number(at), -Number(lead));
        }
      } finally {
        await mic.close();
        fs.rmSync(dir, { recursive: true });
      }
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
  await assert.rejects(microphone({ kind: 'jack' }), TypeError);
  for (const bad of [{ lead: -1 }, { lead: '1' }, { noiseFloor: 3 }, { noiseFloor: 'loud' }])
    await assert.rejects(microphone(bad), TypeError, JSON.stringify(bad));
});

// The package's bin, for an application's own scripts:
// "test": "micagent-testmic -- node --test".
test('the installed package gives micagent-testmic as a command', () => {
  const installed = process.env.MICAGENT_PACKAGE;
  assert.ok(installed, 'MICAGENT_PACKAGE names the installed copy');
  const bin = path.join(path.dirname(installed), '.bin', 'micagent-testmic');
  const help = require('node:child_process').execFileSync(bin, ['--help'], { encoding: 'utf8' });
  assert.match(help, /--play FILE/);
  assert.match(help, /--on-record/);
  // Its manual page, packed beside it.
  assert.match(fs.readFileSync(manual, 'utf8'), /^\.TH MICAGENT\\-TESTMIC/);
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
