// How a take ends when nobody released it: the agent ends by itself, is
// refused, or never starts. Each says so in its result, and none throws.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');
const micagent = require('micagent');
const { agent, kinds, startServer, noServerEnv, within, stall, sleep } = require('./support');

// The first audio of a take: the capture runs.
function firstData(take) {
  return new Promise((resolve) => take.once('data', resolve));
}

describe('a take the agent ends by itself', () => {
  const endings = [
    ...kinds.map((kind) => ({
      name: `when the ${kind} server is killed`,
      kind,
      end: (server) => server.command('kill'),
    })),
    {
      // No timer fires while the event loop stands still, so the hold
      // lapses; the hold bytes that the loop sends when it runs again find
      // an agent that has gone, and must not throw.
      name: 'when the event loop stalls past the hold',
      kind: 'pulseaudio',
      end: async () => stall(1500),
    },
  ];
  for (const ending of endings) {
    test(`ends with 'agent' ${ending.name}`, { timeout: 30000 }, async () => {
      const server = await startServer({ kind: ending.kind });
      try {
        const take = within(server.env, () => micagent.talk({ agent }));
        const chunks = [];
        take.on('data', (chunk) => chunks.push(chunk));
        await firstData(take);
        await ending.end(server);
        const result = await take.result;
        // Released after the end, which it no longer changes.
        take.release();
        await sleep(300);
        assert.equal(result.endedBy, 'agent');
        assert.equal(result.status, 0);
        assert.equal(result.reason, 'the capture ran and ended');
        assert.ok(result.seconds < 2.5, `${result.seconds} s`);
        assert.equal(Buffer.concat(chunks).length, result.bytes);
      } finally {
        await server.stop();
      }
    });
  }
});

test("a take without a server is 'refused' with status 2 and no audio", { timeout: 30000 },
  async () => {
    const take = within(noServerEnv(), () => micagent.talk({ agent }));
    const chunks = [];
    for await (const chunk of take) chunks.push(chunk);
    assert.deepEqual(await take.result, {
      status: 2, signal: null,
      reason: 'no permission to record, or the hold was not seen at the start',
      endedBy: 'refused', bytes: 0, seconds: 0,
    });
    assert.equal(chunks.length, 0);
  });

describe('an agent that cannot be started', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-bad-'));
  fs.writeFileSync(path.join(dir, 'file'), '');
  // Node reports the first as an event and throws the second from spawn.
  const agents = [
    { code: 'ENOENT', path: path.join(dir, 'missing') },
    { code: 'ENOTDIR', path: path.join(dir, 'file', 'micagent') },
  ];
  for (const bad of agents) {
    test(`is an 'error' and a rejected result, ${bad.code}`, async () => {
      const uncaught = [];
      const keep = (error) => uncaught.push(error);
      process.on('uncaughtException', keep);
      process.on('unhandledRejection', keep);
      try {
        const listened = micagent.talk({ agent: bad.path });
        const error = await new Promise((resolve) => listened.on('error', resolve));
        assert.equal(error.code, bad.code);
        assert.ok(error.message.includes(bad.path), error.message);
        await assert.rejects(listened.result, (rejected) => rejected === error);
        listened.release();
        listened.release();

        // Nobody listens for 'error': result alone tells, and nothing is
        // thrown.
        const awaited = micagent.talk({ agent: bad.path });
        await assert.rejects(awaited.result, { code: bad.code });

        const iterated = micagent.talk({ agent: bad.path });
        await assert.rejects(async () => {
          for await (const chunk of iterated) assert.fail(`got ${chunk.length} bytes`);
        }, { code: bad.code });

        // Listened to for 'error' only: result's rejection is not unhandled.
        micagent.talk({ agent: bad.path }).on('error', () => {});
        await sleep(100);
        assert.deepEqual(uncaught, []);
      } finally {
        process.off('uncaughtException', keep);
        process.off('unhandledRejection', keep);
      }
    });
  }
});
