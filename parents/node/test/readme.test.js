// Every js snippet of README.md and of the package's README runs as
// written: taken from the Markdown, saved as a file of its own and run by
// node against the installed package, on a private server. A snippet fenced
// as `js electron` needs Electron and is only parsed.
'use strict';

const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { describe, test, before, after } = require('node:test');
const { startServer } = require('./support');

const root = path.join(__dirname, '..', '..', '..');
const documents = ['README.md', 'parents/node/README.md'];

function snippets(file) {
  const text = fs.readFileSync(path.join(root, file), 'utf8');
  const found = [];
  const fence = /^```(js[^\n]*)\n([\s\S]*?)^```$/gm;
  for (let match; (match = fence.exec(text)) !== null;) {
    const line = text.slice(0, match.index).split('\n').length;
    found.push({ info: match[1].trim(), code: match[2], line });
  }
  return found;
}

describe('the README snippets', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(() => server.stop());

  for (const file of documents) {
    const found = snippets(file);
    test(`${file} has js snippets`, () => assert.ok(found.length > 0));
    for (const snippet of found) {
      test(`${file}:${snippet.line} runs as written`, { timeout: 60000 }, async () => {
        if (snippet.info.includes('electron')) {
          assert.doesNotThrow(() => new vm.Script(snippet.code, { filename: `${file}:${snippet.line}` }));
          return;
        }
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-readme-'));
        try {
          const script = path.join(dir, 'snippet.js');
          fs.writeFileSync(script, snippet.code);
          const { code, stderr } = await new Promise((resolve) => {
            execFile(process.execPath, [script], { cwd: dir, env: server.env, timeout: 30000 },
              (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stderr }));
          });
          assert.equal(code, 0, stderr);
          if (snippet.code.includes("'take.wav'")) {
            const wav = fs.readFileSync(path.join(dir, 'take.wav'));
            assert.ok(wav.length > 44 + 2 * 32000, `take.wav is ${wav.length} bytes`);
          }
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    }
  }
});
