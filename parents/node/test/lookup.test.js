// Which agent the package runs on each platform, without running it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const micagent = require('micagent');

const installed = path.dirname(require.resolve('micagent'));

test('Linux on x64 runs the packed Linux agent', () => {
  assert.equal(micagent._agentOf({}, 'linux', 'x64'),
    path.join(installed, 'bin', 'linux-x64', 'micagent'));
});

// A package made without the Windows agent falls back to the one on PATH.
test('Windows on x64 runs the packed Windows agent', () => {
  const packed = process.env.MICAGENT_WINDOWS_PACKED === '1';
  assert.equal(micagent._agentOf({}, 'win32', 'x64'),
    packed ? path.join(installed, 'bin', 'win32-x64', 'micagent.exe') : 'micagent.exe');
});

test('another platform is told that there is no agent for it', () => {
  assert.throws(() => micagent._agentOf({}, 'darwin', 'arm64'), /no agent for darwin on arm64/);
  assert.throws(() => micagent._agentOf({}, 'linux', 'arm64'), /no agent for linux on arm64/);
});

test('an agent given is run on any platform', () => {
  assert.equal(micagent._agentOf({ agent: '/opt/agent' }, 'darwin', 'arm64'), '/opt/agent');
});
