// The protocol's table, shared with the Python package: its constants, the
// words for each exit status, and the rules of how a take ended. Both
// packages' suites run the table's cases against ending() and answer().
'use strict';

const os = require('os');
const protocol = require('./protocol.json');

const { limitReachedSeconds: LIMIT_REACHED_SECONDS } = protocol.constants;

// The words for an ending, from the table that both packages share.
function say(template, fields) {
  return template.replace(/\{(\w+)\}/g, (_, name) => String(fields[name]));
}

function signalNumber(signal) {
  if (signal === null || signal === undefined) return null;
  if (typeof signal === 'number') return signal;
  return os.constants.signals[signal] ?? signal;
}

function statusWords(table, status, signal) {
  if (signal !== null && signal !== undefined)
    return say(protocol.words.killed, { signal: signalNumber(signal) });
  const words = table[String(status)];
  return words !== undefined ? words : say(protocol.words.unknown, { status });
}

// How a take ended. released: the parent ended the hold (release(),
// destroy() or an abort) before the agent ended; lapsed: a gap of more than
// the agent's wait came between two hold writes before that, so the agent
// may have ended the hold itself. seconds: the audio received.
function ending({ status, signal, released, lapsed, seconds }) {
  const reason = statusWords(protocol.words.talk, status, signal);
  let endedBy;
  if (released && !lapsed) endedBy = 'release';
  else if (status === 1 || status === 2 || status === 3) endedBy = 'refused';
  else if (status === 0 && seconds >= LIMIT_REACHED_SECONDS) endedBy = 'limit';
  else endedBy = 'agent';
  return { endedBy, reason };
}

// The answer of --allow from how the agent ended and what it wrote.
function answer({ status, signal, out }) {
  const allowed = status === 0 && (signal === null || signal === undefined) && out === 'Y';
  let reason;
  if (signal !== null && signal !== undefined) reason = statusWords({}, status, signal);
  else if (allowed) reason = protocol.words.allow['0'];
  else if (out === 'N') reason = protocol.words.allow['2'];
  else if (status === 0) reason = protocol.words.noAnswer;
  else reason = statusWords(protocol.words.allow, status, signal);
  return { allowed, reason };
}

module.exports = { protocol, ending, answer };
