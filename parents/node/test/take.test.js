// Takes on a private server, beside a parec that records the same
// microphone continuously: nothing lost at the start, nothing lost at the
// end, and nothing lost to a consumer that reads late.
'use strict';

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const { Writable } = require('node:stream');
const micagent = require('micagent');
const protocol = require(require('node:path').join(process.env.MICAGENT_PACKAGE, 'protocol.json'));
const {
  agent, startTolerance, earliestStart, kinds, startServer, within, startParec, samplesOf,
  besideParec, sleep,
} = require('./support');

const SAMPLES_PER_MS = 16;

for (const kind of kinds) {
  describe(`a released take on ${kind}`, () => {
    let server;
    let played;
    before(async () => {
      server = await startServer({ kind });
      played = server.signal();
    });
    after(() => server.stop());

    // The default tail, and a long one that must show in the take.
    for (const tail of [undefined, 300]) {
      test(`is what parec got, from its start to past the release, tail ${tail ?? 'default'}`,
        { timeout: 30000 }, async (t) => {
          const take = within(server.env, () => micagent.talk({ agent, tail }));
          const parec = startParec(server.env);
          const chunks = [];
          const sink = new Writable({
            write(chunk, encoding, callback) {
              chunks.push(chunk);
              callback();
            },
          });
          take.pipe(sink);
          const finished = new Promise((resolve) => sink.on('finish', resolve));

          await sleep(2000);
          const parecAtRelease = parec.received() / 2;
          take.release();
          take.release();
          const result = await take.result;
          await finished;
          const parecAudio = await parec.stop();

          const audio = Buffer.concat(chunks);
          assert.deepEqual(result, {
            status: 0, signal: null, reason: 'the capture ran and ended', endedBy: 'release',
            bytes: audio.length, seconds: audio.length / 32000,
          });
          const taken = samplesOf(audio);
          const later = besideParec(played, taken, samplesOf(parecAudio));
          const margin = later + taken.length - parecAtRelease;
          t.diagnostic(`start: ${later} samples after parec; end: ${margin} samples ` +
                       `(${(margin / SAMPLES_PER_MS).toFixed(1)} ms) past parec at the release`);
          assert.ok(later <= startTolerance && later >= earliestStart,
            `the take starts ${later} samples after parec`);
          const held = tail ?? protocol.constants.tailMs;
          // The tail covers the buffer that the agent drops when the hold
          // ends. A hold that was not ended at once but lapsed would run
          // 800 ms longer.
          assert.ok(margin >= (held - 60) * SAMPLES_PER_MS,
            `the take ends ${margin} samples past parec at the release, tail ${held} ms`);
          assert.ok(margin <= (held + 200) * SAMPLES_PER_MS,
            `the take ends ${margin} samples past parec at the release, tail ${held} ms`);
        });
    }
  });
}

describe('a take on pulseaudio', () => {
  let server;
  let played;
  before(async () => {
    server = await startServer();
    played = server.signal();
  });
  after(() => server.stop());

  test('read by nobody for 3 s still gets every byte', { timeout: 30000 }, async () => {
    const take = within(server.env, () => micagent.talk({ agent }));
    const parec = startParec(server.env);
    await sleep(3000);
    take.release();
    // The agent ends on the release though nobody has read yet: a full pipe
    // would have ended it by itself after 2 s.
    const result = await take.result;
    assert.equal(result.endedBy, 'release');
    assert.ok(result.seconds > 2.8, `${result.seconds} s`);
    await sleep(200);
    const parecAudio = await parec.stop();
    const chunks = [];
    for await (const chunk of take) chunks.push(chunk);
    const audio = Buffer.concat(chunks);
    assert.equal(audio.length, result.bytes);
    besideParec(played, samplesOf(audio), samplesOf(parecAudio));
  });

  test('record() gives the length asked, the tail making up for the end', { timeout: 30000 },
    async (t) => {
      const recording = within(server.env, () => micagent.record(2, { agent }));
      const parec = startParec(server.env);
      const { audio, ...result } = await recording;
      await sleep(100);
      const parecAudio = await parec.stop();
      t.diagnostic(`record(2): ${audio.length / 32000} s`);
      assert.equal(result.endedBy, 'release');
      assert.equal(result.bytes, audio.length);
      // Short by no more than the start may be late.
      assert.ok(audio.length >= 2 * 32000 - 2 * startTolerance && audio.length <= 2.2 * 32000,
        `${audio.length / 32000} s`);
      besideParec(played, samplesOf(audio), samplesOf(parecAudio));
    });
});
