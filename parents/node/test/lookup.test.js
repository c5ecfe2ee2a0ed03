// Which agent the package runs on each platform, without running it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const micagent = require('micagent');

const installed = path.dirname(require.resolve('micagent'));

test('Linux on x64 runs the packed Linux agent', () => {
  assert.deepEqual(micagent._packedAgent('linux', 'x64'),
    { file: path.join(installed, 'bin', 'linux-x64', 'micagent') });
});

// A package made without the Windows agent says so, and never falls back
// to PATH.
test('Windows on x64 runs the packed Windows agent', () => {
  const file = path.join(installed, 'bin', 'win32-x64', 'micagent.exe');
  const found = micagent._packedAgent('win32', 'x64');
  if (process.env.MICAGENT_WINDOWS_PACKED === '1') {
    assert.deepEqual(found, { file });
  } else {
    assert.equal(found.error.path, file);
    assert.equal(found.error.code, 'ENOENT');
  }
});

// So for the ARM agents, each in its processor's folder.
for (const [arch, variable] of [['arm64', 'MICAGENT_ARM64_PACKED'], ['arm', 'MICAGENT_ARM_PACKED']]) {
  test(`Linux on ${arch} runs the packed ${arch} agent`, () => {
    const file = path.join(installed, 'bin', `linux-${arch}`, 'micagent');
    const found = micagent._packedAgent('linux', arch);
    if (process.env[variable] === '1') {
      assert.deepEqual(found, { file });
    } else {
      assert.equal(found.error.path, file);
      assert.equal(found.error.code, 'ENOENT');
    }
  });
}

test('another platform is told that there is no agent for it', () => {
  assert.match(micagent._packedAgent('darwin', 'arm64').error.message, /no agent for darwin-arm64/);
  assert.match(micagent._packedAgent('linux', 'ia32').error.message, /no agent for linux-ia32/);
});

test('the agent is spawned apart, and on Windows without a window', () => {
  const env = { A: 'b' };
  assert.deepEqual(micagent._spawnOptions(env, 'linux'),
    { stdio: ['pipe', 'pipe', 'inherit'], env, detached: true });
  assert.deepEqual(micagent._spawnOptions(env, 'win32'),
    { stdio: ['pipe', 'pipe', 'inherit'], env, detached: true, windowsHide: true });
});
