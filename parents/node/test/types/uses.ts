// Every call of the package, as an application written in TypeScript
// makes it; compiled with strict on against each @types/node.
import * as micagent from 'micagent';
import { pipeline, Writable } from 'stream';

async function main(): Promise<void> {
  const controller = new AbortController();
  const answer: micagent.Answer = await micagent.allow({ env: process.env, source: 'mic', signal: controller.signal });
  if (!answer.allowed) throw new Error(answer.reason);
  const take: micagent.Take = micagent.talk({ agent: 'micagent', tail: 30, source: 'mic', signal: controller.signal });
  take.on('data', (chunk: Buffer) => { const level: number = micagent.level(chunk); void level; });
  for await (const chunk of take) {
    const bytes: Buffer = chunk;
    // @ts-expect-error: a chunk is a Buffer, not any
    const wrong: string = chunk;
    void bytes; void wrong;
  }
  take.release();
  const result: micagent.Result = await take.result;
  const endedBy: micagent.EndedBy = result.endedBy;
  const signal: NodeJS.Signals | null = result.signal;
  void endedBy; void signal;
  const recording: micagent.Recording = await micagent.record(3, { tail: 60 });
  const file: Buffer = micagent.wav(recording.audio);
  void file;
  pipeline(micagent.talk(), new Writable({ write(c, e, cb) { cb(); } }), (error) => { void error; });
  take.destroy();
}
void main();
