// llama.cpp (through node-llama-cpp's CPU build) decoding the same prompt ids on the same file:
// prints decoding steps per second after the prompt. Usage: node llama_speed.mjs FILE THREADS STEPS
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const [file, threads, steps] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const llama = await getLlama({ gpu: false, build: "never", logLevel: LlamaLogLevel.error });
const model = await llama.loadModel({ modelPath: file, gpuLayers: 0 });
const context = await model.createContext({ contextSize: 1024, batchSize: 512, threads, sequences: 1 });
const sequence = context.getSequence();
const prompt = [];
for (let i = 0; i < 16; i++) prompt.push((i * 7919 + 13) % Math.min(256, 151936));
let seen = 0;
let start = 0;
for await (const token of sequence.evaluate(prompt, { temperature: 0 })) {
  if (seen === 0) start = performance.now();
  if (seen === steps) break;
  seen++;
}
const secs = (performance.now() - start) / 1000;
process.stdout.write(`${(steps / secs).toFixed(3)}\n`);
await context.dispose();
await model.dispose();
