// The slow one: a take that nobody releases runs into the agent's limit of
// about 47 s, and all of it arrives.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const micagent = require('micagent');
const { agent, startServer, within } = require('./support');

test("a take nobody releases ends with 'limit' after about 47 s", { timeout: 90000 },
  async (t) => {
    const server = await startServer();
    try {
      const take = within(server.env, () => micagent.talk({ agent }));
      const chunks = [];
      for await (const chunk of take) chunks.push(chunk);
      const result = await take.result;
      t.diagnostic(`ended after ${result.seconds} s`);
      assert.equal(result.endedBy, 'limit');
      assert.equal(result.status, 0);
      assert.ok(result.seconds >= 46.5 && result.seconds < 48.5, `${result.seconds} s`);
      assert.equal(Buffer.concat(chunks).length, result.bytes);
    } finally {
      await server.stop();
    }
  });
