/// <reference types="node" />
import { Readable } from 'stream';

export interface Options {
  /**
   * The path of the agent. Default: the agent packed with this package for
   * this platform and architecture (bin/linux-x64/micagent, say). PATH is
   * searched only for a bare name: `agent: 'micagent'`.
   */
  agent?: string;
  /**
   * The agent's environment. Default: process.env. The package changes
   * nothing in process.env.
   */
  env?: NodeJS.ProcessEnv;
  /**
   * The source to record: on Linux the name of a sound server's source,
   * set as PULSE_SOURCE in the agent's environment. Default: the
   * environment's PULSE_SOURCE, else the server's default microphone.
   * Where no sound server runs, the agent records ALSA's default capture
   * device, which ALSA's own configuration chooses, and source has no part.
   * Refused on Windows (an Error with code 'ENOTSUP'), where the agent
   * records the default communications microphone that the user chooses.
   */
  source?: string;
  /**
   * Ends the call: a take's hold ends at once (as destroy() does, with no
   * tail) and the take settles with endedBy 'release'; allow() rejects
   * with an AbortError. Already aborted: nothing is started and the call
   * fails with an AbortError.
   */
  signal?: AbortSignal;
  /** Milliseconds that release() keeps holding before it ends the hold, 0 to 5000. Default: 20. */
  tail?: number;
}

export interface Answer {
  /** True only when the agent answered "Y" and exited 0. */
  allowed: boolean;
  /** The agent's exit status, or null when a signal killed it. */
  status: number | null;
  /** The answer in words: "recording is allowed", or why not. */
  reason: string;
}

/**
 * How a take ended: 'release' (the application ended it: release(),
 * destroy() or an abort, whatever status the agent then gave), 'limit' (the
 * agent ended by itself at its 47 s limit), 'agent' (the agent ended earlier
 * by itself while held: the microphone or the server went, the agent was
 * killed by another, or the hold lapsed because this process stalled past
 * 800 ms before the release), 'refused' (status 1, 2 or 3 before any
 * release: nothing was recorded).
 */
export type EndedBy = 'release' | 'limit' | 'agent' | 'refused';

export interface Result {
  /** The agent's exit status, or null when a signal killed it. */
  status: number | null;
  /** The signal that killed the agent, or null. */
  signal: NodeJS.Signals | null;
  /** The status in words. */
  reason: string;
  endedBy: EndedBy;
  /** Audio bytes received. */
  bytes: number;
  /** bytes / 32000. */
  seconds: number;
}

export interface Recording extends Result {
  /** The raw audio: 16-bit signed little-endian mono PCM at 16 kHz. */
  audio: Buffer;
}

/**
 * A take: a Readable of PCM Buffers (16-bit signed little-endian, mono,
 * 16 kHz) as the agent sends them, holding from the moment it is made.
 * Made by talk(). Every failure destroys the stream with its error ('error',
 * for await and pipeline see it) and rejects result with the same error;
 * nothing is thrown when nobody listens. Leaving a for await loop early is
 * a release without the tail, as destroy() is: result says 'release'.
 */
export interface Take extends Readable {
  /**
   * Resolves once the agent has ended; rejects when it could not be
   * started, broke the protocol, or the take was destroyed with an error.
   */
  readonly result: Promise<Result>;
  /** Ends the hold after the tail. Safe to call again, or after the end. */
  release(): void;
  read(size?: number): Buffer | null;
  [Symbol.asyncIterator](): Omit<ReturnType<Readable[typeof Symbol.asyncIterator]>, 'next' | 'return' | 'throw'> & AsyncIterableIterator<Buffer>;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * Asks the agent whether this application may record. Rejects when it
 * cannot be started, gives no answer within 92 s, or on an abort.
 */
export declare function allow(options?: Omit<Options, 'tail'>): Promise<Answer>;

/** Starts a take; the hold starts at once. Throws a TypeError or RangeError for a bad option. */
export declare function talk(options?: Options): Take;

/**
 * Records for the given number of seconds, timed from the first audio, and
 * returns the audio with the result; an abort ends it early, with the
 * audio so far.
 */
export declare function record(seconds: number, options?: Options): Promise<Recording>;

/** A 44-byte WAV header (PCM, mono, 16 kHz, 16-bit), then the PCM; an odd length is a RangeError. */
export declare function wav(pcm: ArrayBufferView): Buffer;

/** The RMS level of 16-bit PCM in dBFS; -Infinity for silence or an empty chunk. */
export declare function level(chunk: ArrayBufferView): number;
