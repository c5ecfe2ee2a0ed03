// A take on a machine with no sound server: the packed agent records from
// ALSA's default device through the ALSA child packed beside it, here the
// tests' own capture plugin looping a known signal.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const micagent = require('micagent');
const { samplesOf } = require('./support');

const plugin = process.env.MICAGENT_ALSA_PLUGIN;
const packed = path.join(process.env.MICAGENT_PACKAGE, 'bin', `${process.platform}-${process.arch}`);

// Five seconds of noise from a fixed seed: no stretch of it repeats, so a
// take has one place in the loop.
function loopSignal() {
  const samples = new Int16Array(5 * 16000);
  let state = 12345;
  for (let i = 0; i < samples.length; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    samples[i] = (state >>> 16) - 32768;
  }
  return samples;
}

// A private HOME where nothing listens for libpulse, whose .asoundrc makes
// the plugin the default device.
function alsaHome(signal) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-alsa-'));
  const file = path.join(dir, 'signal.raw');
  fs.writeFileSync(file, Buffer.from(signal.buffer));
  fs.writeFileSync(path.join(dir, '.asoundrc'),
    `pcm_type.micagenttest { lib "${plugin}" }\npcm.!default { type micagenttest signal "${file}" }\n`);
  fs.mkdirSync(path.join(dir, 'run'));
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: path.join(dir, 'run'), XDG_CONFIG_HOME: dir };
  for (const name of ['PULSE_SERVER', 'PULSE_COOKIE', 'PULSE_SOURCE', 'PULSE_CLIENTCONFIG',
    'PULSE_RUNTIME_PATH', 'PULSE_CONFIG_PATH', 'ALSA_CONFIG_PATH'])
    delete env[name];
  return { dir, env };
}

test('a take with no sound server is the ALSA device\'s signal, sample for sample',
  { skip: !plugin && 'the build has no ALSA child', timeout: 30000 }, async () => {
    const signal = loopSignal();
    const { dir, env } = alsaHome(signal);
    try {
      // The packed agent, which finds the packed child beside it.
      const recording = await micagent.record(1, { env });
      assert.equal(recording.status, 0, recording.reason);
      const taken = samplesOf(recording.audio);
      assert.ok(taken.length >= 16000, `${taken.length} samples`);
      // Where the take begins in the loop, by its first samples; then every
      // sample after it.
      let at = -1;
      for (let i = 0; i < signal.length && at < 0; ++i) {
        let j = 0;
        while (j < 32 && signal[(i + j) % signal.length] === taken[j]) ++j;
        if (j === 32) at = i;
      }
      assert.ok(at >= 0, 'the take\'s start is nowhere in the signal');
      for (let i = 0; i < taken.length; ++i)
        assert.equal(taken[i], signal[(at + i) % signal.length], `sample ${i}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

// The test microphone with no server: the agent the package packs records
// the file from its first sample, as the tool exports it, wherever a server
// would otherwise have been found.
test('microphone({ kind: \'alsa\' }) is what a take records, from the file\'s first sample',
  { skip: !plugin && 'the build has no ALSA child', timeout: 60000 }, async () => {
    const { microphone } = require('micagent/testing');
    const signal = loopSignal().subarray(0, 12000);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-alsa-'));
    const file = path.join(dir, 'file.raw');
    fs.writeFileSync(file, Buffer.from(signal.buffer, signal.byteOffset, signal.byteLength));
    const mic = await microphone({ kind: 'alsa', play: file, once: true, noiseFloor: 'off' });
    try {
      assert.deepEqual(mic.signal, fs.readFileSync(file));
      assert.equal(mic.env.PULSE_SERVER, undefined);
      const recording = await micagent.record(1, { env: mic.env });
      assert.equal(recording.status, 0, recording.reason);
      const taken = samplesOf(recording.audio);
      assert.ok(taken.length >= 16000, `${taken.length} samples`);
      // The file once from the take's first sample, then silence.
      for (let i = 0; i < taken.length; ++i)
        assert.equal(taken[i], i < signal.length ? signal[i] : 0, `sample ${i}`);
    } finally {
      await mic.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
    assert.ok(!fs.existsSync(path.dirname(mic.env.MICAGENT_TESTMIC_SIGNAL)), 'the folder is gone');
  });
