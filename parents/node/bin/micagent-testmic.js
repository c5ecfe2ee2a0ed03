#!/usr/bin/env node
// The command micagent-testmic of the npm package. npm makes a command of
// it on every platform that the package installs on, Windows too, where
// the tool, a Linux program, cannot run: there it says so. On Linux it runs
// the packed tool as its foreground child and ends as the tool ends.
'use strict';

const { spawn } = require('node:child_process');

if (process.platform !== 'linux') {
  process.stderr.write(`micagent-testmic: the test microphone runs on Linux, not on ${process.platform}\n`);
  process.exit(69);
}

const tool = spawn(require('../testing')._packedTool(), process.argv.slice(2), { stdio: 'inherit' });
// A terminal's Ctrl-C or Ctrl-\ reaches the tool itself, which is in the
// same foreground group; passing it on too would give it twice. What comes
// to this process alone is passed on.
for (const name of ['SIGINT', 'SIGQUIT']) process.on(name, () => {});
for (const name of ['SIGTERM', 'SIGHUP']) process.on(name, () => tool.kill(name));
tool.on('error', (error) => {
  process.stderr.write(`micagent-testmic: ${error.message}\n`);
  process.exit(69);
});
tool.on('exit', (status, signal) => {
  if (signal === null) process.exit(status);
  process.removeAllListeners(signal);
  process.kill(process.pid, signal);
});
