// The package on Windows, in a real Node for 64-bit Windows under Wine
// (test/windows/run fetches it, makes its prefix and installs the tarball):
// its lookup there names the packed Windows agent, a take and a record()
// are the played signal of a private server, an abort ends a take that
// runs, and allow() follows the registry's policy.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { startServer, samplesOf, isPlayed } = require('./support');

const wine = process.env.MICAGENT_WINE;
const windowsNode = process.env.MICAGENT_WINDOWS_NODE;
const project = process.env.MICAGENT_WINDOWS_PROJECT;
assert.ok(wine && windowsNode && project, 'test/windows/run names Wine, the Windows Node and the project');

// Wine's drive Z: is the root of this machine's files.
const windowsPath = (file) => `Z:${path.resolve(file).replace(/\//g, '\\')}`;
const inside = path.join(__dirname, 'windows', 'inside.js');
// A case in the Windows Node of a slow start under Wine, on a loaded
// machine: generous.
const caseSeconds = 90;

// Runs one case of inside.js in the Windows Node, with the server's
// environment, as an application started on that desktop; returns its
// outcome and the audio it took.
async function windows(name, env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-windows-'));
  const file = (what) => path.join(dir, what);
  // Its output goes to files: a Windows Node cannot write to the socket
  // pair that a spawn's pipe is on this side of Wine.
  const out = fs.openSync(file('out'), 'w');
  const err = fs.openSync(file('err'), 'w');
  try {
    const child = spawn(wine, [windowsNode, windowsPath(inside), name, windowsPath(file('audio'))], {
      env: { ...env, NODE_PATH: windowsPath(path.join(project, 'node_modules')) },
      stdio: ['ignore', out, err],
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), caseSeconds * 1000);
    const [status, signal] = await once(child, 'exit');
    clearTimeout(timer);
    const said = fs.readFileSync(file('out'), 'utf8');
    assert.equal(status, 0, `the Windows Node ended with ${status ?? signal}: ${said}` +
                            fs.readFileSync(file('err'), 'utf8'));
    const outcome = JSON.parse(said.trim().split(/\r?\n/).pop());
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    const audio = fs.existsSync(file('audio')) ? fs.readFileSync(file('audio')) : null;
    return { ...outcome, audio };
  } finally {
    fs.closeSync(out);
    fs.closeSync(err);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A take in the Windows Node, judged against the played signal. Its start
// is not placed beside a parec's: the Windows Node takes most of a second
// to start under Wine, and when its agent starts is known only inside.
async function judgedTake(server, name) {
  const played = server.signal();
  const outcome = await windows(name, server.env);
  assert.ok(outcome.audio, 'the case wrote its audio');
  isPlayed(played, samplesOf(outcome.audio));
  return outcome;
}

// The registry's settings in the suite's prefix, as reg sets them.
const policy = 'HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy';
function reg(...args) {
  const done = spawnSync(wine, ['reg', ...args], { stdio: 'ignore', timeout: caseSeconds * 1000 });
  return done.status === 0;
}

test('this Node is 64-bit Windows 10, and the lookup names the packed Windows agent',
  { timeout: caseSeconds * 1000 }, async () => {
    const { platform, arch, release, packed } = await windows('platform', process.env);
    assert.deepEqual([platform, arch], ['win32', 'x64']);
    assert.match(release, /^10\./);
    assert.deepEqual(packed,
      { file: path.win32.join(windowsPath(project), 'node_modules', 'micagent', 'bin', 'win32-x64',
                              'micagent.exe') });
  });

describe('on a private PulseAudio server', () => {
  let server;
  before(async () => {
    reg('delete', policy, '/f');
    server = await startServer({ kind: 'pulseaudio' });
  });
  after(async () => {
    reg('delete', policy, '/f');
    if (server) await server.stop();
  });

  test('a take of 3 s is the played signal, and its result says it was released',
    { timeout: caseSeconds * 1000 }, async () => {
      const { result, audio } = await judgedTake(server, 'take');
      assert.deepEqual(result, {
        status: 0, signal: null, reason: 'the capture ran and ended', endedBy: 'release',
        bytes: audio.length, seconds: audio.length / 32000,
      });
      assert.ok(audio.length > 32000, `a take of ${audio.length} bytes in 3 s of holding`);
    });

  test('record(2) gives 2 s of the played signal', { timeout: caseSeconds * 1000 }, async () => {
    const { result, audio } = await judgedTake(server, 'record');
    assert.equal(result.endedBy, 'release');
    assert.equal(result.status, 0);
    assert.equal(result.bytes, audio.length);
    assert.ok(audio.length >= 2 * 32000, `record(2) gave ${audio.length / 32000} s`);
  });

  test('an abort ends a take that runs, which settles as released', { timeout: caseSeconds * 1000 },
    async () => {
      const { result, settledMs, audio } = await windows('abort', server.env);
      assert.equal(result.endedBy, 'release');
      assert.equal(result.bytes, audio.length);
      assert.ok(audio.length > 0, 'the take had audio before the abort');
      // The agent is told at once and given its grace; Wine is slow to
      // end a process, but far less than this.
      assert.ok(settledMs < 15000, `settled ${settledMs} ms after the abort`);
    });

  test('allow() answers Y, then N with the reason once the policy denies every app',
    { timeout: 2 * caseSeconds * 1000 }, async () => {
      assert.deepEqual((await windows('allow', server.env)).answer,
        { allowed: true, status: 0, reason: 'recording is allowed' });
      assert.ok(reg('add', policy, '/v', 'LetAppsAccessMicrophone', '/t', 'REG_DWORD', '/d', '2', '/f'));
      assert.deepEqual((await windows('allow', server.env)).answer,
        { allowed: false, status: 2, reason: 'no permission to record, or no decision' });
    });
});
