/// <reference types="node" />

export interface MicrophoneOptions {
  /**
   * What the microphone hears, in a loop: audio of any format libsndfile
   * reads (WAV, FLAC, Ogg...) at any rate and channel count, at most an
   * hour, or raw s16le 16 kHz mono audio named .raw or .pcm. Default: a
   * built-in signal of about four seconds that sounds like speech.
   */
  play?: string;
  /** A microphone that hears nothing but its noise floor. */
  silence?: boolean;
  /**
   * Silent until the first stream records the microphone, which then hears
   * the file from its first sample (within 100 ms of the stream's start).
   */
  onRecord?: boolean;
  /** The file once, then silence. Default: in a loop. */
  once?: boolean;
  /** Seconds of silence before the file, in each period. */
  lead?: number;
  /**
   * The microphone's own noise in dBFS (default -90; none under a file of
   * 16 kHz mono 16-bit or raw audio), or 'off' for sample-exact tests.
   */
  noiseFloor?: number | 'off';
  /**
   * Which server to start. Default: pulseaudio when installed, else
   * pipewire. 'alsa': none; the agent finds no server and records ALSA's
   * default capture device, the tool's own, which plays the file from its
   * first sample at each recording's start (source cannot be given).
   */
  kind?: 'pulseaudio' | 'pipewire' | 'alsa';
  /**
   * 'microphone' (default), 'monitor-only' (speakers and no microphone, so
   * that the agent answers that there is none) or 'none' (no source at all).
   */
  source?: 'microphone' | 'monitor-only' | 'none';
  /** The environment to start from. Default: process.env. */
  env?: NodeJS.ProcessEnv;
  /** The path of micagent-testmic. Default: the one packed with this package, else PATH. */
  tool?: string;
  /** Aborts the start: the promise rejects with the signal's reason. */
  signal?: AbortSignal;
}

export declare class TestMicrophone {
  private constructor();
  /** The environment in which the agent records this microphone: pass it as `env`. */
  readonly env: NodeJS.ProcessEnv;
  /**
   * One period of the loop the microphone hears (the lead and the file,
   * noise floor included), as s16le mono 16 kHz; null with no source.
   */
  readonly signal: Buffer | null;
  /** Stops the server and removes its folder; settles once they are gone. */
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

/**
 * Starts a private sound server with a test microphone; resolves once it is
 * ready. Rejects with the tool's own words when it cannot start (status 69:
 * the server is not installed, and the words name the Debian packages).
 */
export declare function microphone(options?: MicrophoneOptions): Promise<TestMicrophone>;

/** The path of micagent-testmic's manual page (roff), packed beside it: `man -l` reads it. */
export declare const manual: string;
