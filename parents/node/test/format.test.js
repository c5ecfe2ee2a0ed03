// wav() and level() on inputs whose answers are known.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const micagent = require('micagent');

test('wav() puts a 44-byte PCM header before the audio', () => {
  const pcm = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05, 0x06]);
  const header = Buffer.from(
    '52494646' + '2a000000' + '57415645' + // "RIFF", 36 + 6, "WAVE"
    '666d7420' + '10000000' + '0100' + '0100' + // "fmt ", 16, PCM, mono
    '803e0000' + '007d0000' + '0200' + '1000' + // 16000 Hz, 32000 B/s, 2 B, 16 bits
    '64617461' + '06000000', 'hex'); // "data", 6
  assert.deepEqual(micagent.wav(pcm), Buffer.concat([header, pcm]));
  // A view into a larger buffer gives its own bytes only.
  const view = new Uint8Array([9, 9, 1, 2, 3, 4, 5, 6, 9]).subarray(2, 8);
  assert.deepEqual(micagent.wav(view), Buffer.concat([header, pcm]));
});

test('level() is the RMS in dBFS', () => {
  const of = (...samples) => {
    const chunk = Buffer.alloc(samples.length * 2);
    samples.forEach((sample, i) => chunk.writeInt16LE(sample, 2 * i));
    return micagent.level(chunk);
  };
  assert.equal(micagent.level(Buffer.alloc(0)), -Infinity);
  assert.equal(of(0, 0, 0, 0), -Infinity);
  assert.equal(of(-32768, -32768), 0);
  assert.ok(Math.abs(of(16384, -16384, 16384, -16384) - 20 * Math.log10(0.5)) < 1e-9);
  // RMS of 3 and 4 is sqrt(12.5), not the mean 3.5.
  assert.ok(Math.abs(of(3, -4) - 20 * Math.log10(Math.sqrt(12.5) / 32768)) < 1e-9);
});

test('the installed package says where it runs and packs a stripped agent', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const installed = process.env.MICAGENT_PACKAGE;
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  // A package made with the Windows agent installs on Windows too.
  const os = process.env.MICAGENT_WINDOWS_PACKED === '1' ? [process.platform, 'win32'] : [process.platform];
  assert.deepEqual(manifest.os, os);
  // And on the ARM processors whose agents it packs.
  const cpu = [process.arch];
  if (process.env.MICAGENT_ARM64_PACKED === '1') cpu.push('arm64');
  if (process.env.MICAGENT_ARM_PACKED === '1') cpu.push('arm');
  assert.deepEqual(manifest.cpu, cpu);
  assert.equal(manifest.license, 'MIT');
  assert.equal(manifest.types, 'index.d.ts');
  assert.ok(manifest.engines.node, 'engines.node');
  for (const file of ['index.js', 'index.d.ts', 'protocol.js', 'protocol.json', 'LICENSE'])
    assert.ok(fs.existsSync(path.join(installed, file)), file);
  const packed = path.join(installed, 'bin', `${process.platform}-${process.arch}`, 'micagent');
  fs.accessSync(packed, fs.constants.X_OK);
  // The build's agent carries its symbols; the packed one does not.
  assert.ok(fs.statSync(packed).size < fs.statSync(process.env.MICAGENT_AGENT).size);
});

// No symbol table and no section of debug information in the programs that
// the package ships, for either platform.
test('every program packed is stripped', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { execFileSync } = require('node:child_process');
  const bin = path.join(process.env.MICAGENT_PACKAGE, 'bin');
  const programs = [path.join(bin, `${process.platform}-${process.arch}`, 'micagent'),
    path.join(bin, 'micagent-testmic')];
  // The agent's ALSA child beside it, and the test microphone's ALSA plugin
  // beside the tool, where the build has them.
  if (process.env.MICAGENT_ALSA_PLUGIN) {
    programs.push(path.join(bin, `${process.platform}-${process.arch}`, 'micagent-alsa'),
      path.join(bin, 'libasound_module_pcm_micagenttest.so'));
  }
  if (process.env.MICAGENT_WINDOWS_PACKED === '1') programs.push(path.join(bin, 'win32-x64', 'micagent.exe'));
  for (const program of programs) {
    const headers = execFileSync('objdump', ['-h', '-t', program], { encoding: 'utf8' });
    assert.doesNotMatch(headers, /\.debug_|\.symtab/, `${program} carries debug information`);
    const symbols = headers.slice(headers.indexOf('SYMBOL TABLE:'));
    assert.match(symbols, /^SYMBOL TABLE:\s*(no symbols)?\s*$/, `${program} carries symbols`);
  }
});
