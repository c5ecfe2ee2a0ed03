// allow(): the agent's answer, from the copy packed with the package or
// from one named, and a rejection for an agent that cannot be started.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const micagent = require('micagent');
const { agent, kinds, startServer, noServerEnv, within } = require('./support');

for (const kind of kinds) {
  describe(`allow() on ${kind}`, () => {
    let server;
    before(async () => {
      server = await startServer({ kind });
    });
    after(() => server.stop());

    test('is allowed with a microphone', async () => {
      assert.deepEqual(await within(server.env, () => micagent.allow({ agent })),
        { allowed: true, status: 0, reason: 'recording is allowed' });
    });

    // With no micagent on PATH to fall back to, only the copy inside the
    // installed package can answer.
    test('runs the agent packed with the package by default', async () => {
      const installed = process.env.MICAGENT_PACKAGE;
      assert.ok(installed, 'MICAGENT_PACKAGE names the installed copy');
      assert.equal(path.dirname(require.resolve('micagent')), installed);
      const env = { ...server.env, PATH: '/usr/bin:/bin' };
      assert.equal((await within(env, () => micagent.allow())).allowed, true);
    });
  });
}

test('allow() is refused with its reason without a server', async () => {
  assert.deepEqual(await within(noServerEnv(), () => micagent.allow({ agent })), {
    allowed: false, status: 2, reason: 'no permission to record, or no decision',
  });
});

test('allow() rejects for an agent that cannot be started', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-bad-'));
  const plain = path.join(dir, 'plain');
  fs.writeFileSync(plain, '#!/bin/sh\necho Y\n', { mode: 0o600 });
  for (const [bad, code] of [[path.join(dir, 'missing'), 'ENOENT'], [plain, 'EACCES'],
    [path.join(plain, 'micagent'), 'ENOTDIR']]) {
    await assert.rejects(micagent.allow({ agent: bad }), (error) => {
      assert.equal(error.code, code);
      assert.ok(error.message.includes(bad), error.message);
      return true;
    });
  }
});
