// Times ONNX Runtime (CPU, default session options apart from the thread count) for onnx_compare.
// Reads one JSON request per line on stdin and answers each with one JSON line on stdout:
//   {"op":"load","id":"seg1","path":"m.onnx","threads":1}     -> {"ok":true}
//   {"op":"input","id":"x","path":"x.f32"}                    -> {"ok":true}   (raw little-endian floats)
//   {"op":"time","session":"seg1","input":"x","shapes":[[1,1,160000]]}
//                                                              -> {"ok":true,"ms":[12.3]}
//   {"op":"output","session":"seg1","input":"x","shape":[1,1,160000]}
//                                                              -> {"ok":true,"values":[...]}  (first output)
// A shape takes the first elements of the input it names. Errors answer {"ok":false,"error":"..."}.
'use strict';

const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

const sessions = new Map();
const inputs = new Map();

function elementCount(shape) {
  return shape.reduce((a, b) => a * b, 1);
}

async function handle(req) {
  switch (req.op) {
    case 'load': {
      const session = await ort.InferenceSession.create(req.path, {
        executionProviders: ['cpu'],
        intraOpNumThreads: req.threads,
        interOpNumThreads: 1,
      });
      sessions.set(req.id, session);
      return { ok: true };
    }
    case 'input': {
      const bytes = fs.readFileSync(req.path);
      const copy = new Float32Array(bytes.byteLength / 4);
      new Uint8Array(copy.buffer).set(bytes);
      inputs.set(req.id, copy);
      return { ok: true };
    }
    case 'time': {
      const session = sessions.get(req.session);
      const data = inputs.get(req.input);
      if (!session || !data) throw new Error('unknown session or input');
      const ms = [];
      for (const shape of req.shapes) {
        const n = elementCount(shape);
        if (n > data.length) throw new Error('input too short for shape ' + shape);
        const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', data.subarray(0, n), shape) };
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
      return { ok: true, ms };
    }
    case 'output': {
      const session = sessions.get(req.session);
      const data = inputs.get(req.input);
      if (!session || !data) throw new Error('unknown session or input');
      const n = elementCount(req.shape);
      const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', data.subarray(0, n), req.shape) };
      const out = await session.run(feeds);
      return { ok: true, values: Array.from(out[session.outputNames[0]].data) };
    }
    default:
      throw new Error('unknown op ' + req.op);
  }
}

async function main() {
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let answer;
    try {
      answer = await handle(JSON.parse(line));
    } catch (e) {
      answer = { ok: false, error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  }
}

main();
