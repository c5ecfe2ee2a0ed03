/// <reference types="node" />
import { Readable } from 'stream';

export interface Options {
  /**
   * The path of the agent. Default: the agent packed with this package,
   * else `micagent` on PATH.
   */
  agent?: string;
  /** Milliseconds that release() keeps holding before it ends the hold. Default: 60. */
  tail?: number;
}

export interface Answer {
  /** True only when the agent answered "Y" and exited 0. */
  allowed: boolean;
  /** The agent's exit status, or null when a signal killed it. */
  status: number | null;
  /** The status in words. */
  reason: string;
}

/**
 * How a take ended: 'release' (release() was called before the agent
 * ended), 'limit' (the agent ended by itself at its 47 s limit), 'agent'
 * (the agent ended earlier by itself while held: the hold lapsed because the
 * event loop stalled past 800 ms, the microphone or the server went, or the
 * agent was killed), 'refused' (status 1, 2 or 3: nothing was recorded).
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
 * 'error' is emitted only when the agent cannot be started, and only to
 * listeners (for await and pipeline listen); result rejects with the same
 * error either way.
 */
export declare class Take extends Readable {
  /** Resolves once the agent has ended; rejects when it cannot be started. */
  readonly result: Promise<Result>;
  /** Ends the hold after the tail. Safe to call again, or after the end. */
  release(): void;
  [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
}

/** Asks the agent whether this application may record. Rejects when it cannot be started. */
export declare function allow(options?: Options): Promise<Answer>;

/** Starts a take; the hold starts at once. */
export declare function talk(options?: Options): Take;

/** Records for the given number of seconds and returns the audio with the result. */
export declare function record(seconds: number, options?: Options): Promise<Recording>;

/** A 44-byte WAV header (PCM, mono, 16 kHz, 16-bit), then the PCM. */
export declare function wav(pcm: Uint8Array): Buffer;

/** The RMS level of 16-bit PCM in dBFS; -Infinity for silence or an empty chunk. */
export declare function level(chunk: Uint8Array): number;
