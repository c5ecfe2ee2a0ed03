// The package's declarations compile with strict on, without skipLibCheck,
// against the @types/node of Node 18, of Node 20 and the newest: a small
// program that makes every call, as an application in TypeScript would.
// TypeScript and the three @types/node come from MICAGENT_TYPES, which
// parents/node/test/types/install fills (scripts/test runs it).
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const types = process.env.MICAGENT_TYPES;
const tsc = types && path.join(types, 'typescript', 'node_modules', 'typescript', 'bin', 'tsc');
const missing = !tsc || !fs.existsSync(tsc)
  ? `TypeScript is not installed in ${types}: run parents/node/test/types/install ${types}`
  : false;

for (const version of ['node18', 'node20', 'newest']) {
  test(`index.d.ts is strict-clean against @types/node of ${version}`, { skip: missing, timeout: 120000 },
    () => {
      const typesOf = path.join(types, version, 'node_modules', '@types', 'node');
      assert.ok(fs.existsSync(typesOf), `${typesOf} is not installed`);
      // A project as a user has it: the installed package beside @types/node.
      const project = fs.mkdtempSync(path.join(os.tmpdir(), 'micagent-types-'));
      try {
        const modules = path.join(project, 'node_modules');
        fs.mkdirSync(path.join(modules, '@types'), { recursive: true });
        fs.symlinkSync(process.env.MICAGENT_PACKAGE, path.join(modules, 'micagent'));
        fs.symlinkSync(typesOf, path.join(modules, '@types', 'node'));
        fs.copyFileSync(path.join(__dirname, 'types', 'uses.ts'), path.join(project, 'uses.ts'));
        try {
          execFileSync(process.execPath, [tsc, '--strict', '--noEmit', '--target', 'es2022',
            '--module', 'commonjs', '--lib', 'es2022', '--types', 'node', 'uses.ts'],
          { cwd: project, encoding: 'utf8', stdio: 'pipe' });
        } catch (error) {
          assert.fail(`tsc against ${version}:\n${error.stdout}${error.stderr}`);
        }
      } finally {
        fs.rmSync(project, { recursive: true, force: true });
      }
    });
}
