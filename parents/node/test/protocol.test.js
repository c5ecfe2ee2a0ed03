// The protocol's table of cases, shared with the Python package's suite:
// each ending and each answer decided as the table says, by the installed
// package's own function.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');

const installed = process.env.MICAGENT_PACKAGE;
const { ending, answer, protocol } = require(path.join(installed, 'protocol.js'));
const table = JSON.parse(fs.readFileSync(process.env.MICAGENT_PROTOCOL, 'utf8'));

// Node names the signals that the table numbers.
const nameOf = (number) =>
  number === null ? null : Object.keys(os.constants.signals).find(
    (name) => os.constants.signals[name] === number);

test('the package packs the table of the sources', () => {
  assert.deepEqual(protocol, table);
});

describe('how a take ended', () => {
  for (const c of table.talk) {
    test(c.name, () => {
      assert.deepEqual(ending({
        status: c.status, signal: nameOf(c.signal), released: c.released, lapsed: c.lapsed,
        seconds: c.seconds,
      }), { endedBy: c.endedBy, reason: c.reason });
    });
  }
});

describe('the answer', () => {
  for (const c of table.allow) {
    test(c.name, () => {
      assert.deepEqual(answer({ status: c.status, signal: nameOf(c.signal), out: c.out }),
        { allowed: c.allowed, reason: c.reason });
    });
  }
});
