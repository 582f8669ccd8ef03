// ONNX Runtime (CPU) as a performance peer; prints best/first/create ms as JSON.
const usage = 'usage: node ort_peer.js MODEL.onnx D H W THREADS RUNS [IN.f32 [OUT.f32]]\n' +
  'RUNS passes of one 1x1xDxHxW input (IN.f32, else a fixed pattern) on THREADS threads; OUT.f32 takes the output.\n' +
  'onnxruntime-node is found on NODE_PATH (see networks/README.md).';
const args = process.argv.slice(2);
if (args[0] === '-h' || args[0] === '--help') { console.log(usage); process.exit(0); }
if (args.length < 6) { console.error(usage); process.exit(2); }
const ort = require('onnxruntime-node');
const fs = require('fs');
(async () => {
  const [path, D, H, W, threads, runs, inp, outp] = args;
  const opt = { executionProviders: ['cpu'], intraOpNumThreads: +threads, interOpNumThreads: 1,
                graphOptimizationLevel: 'all', executionMode: 'sequential' };
  const t0 = process.hrtime.bigint();
  const s = await ort.InferenceSession.create(path, opt);
  const n = (+D) * (+H) * (+W);
  let x;
  if (inp) { const b = fs.readFileSync(inp); x = new Float32Array(b.buffer, b.byteOffset, n); }
  else { x = new Float32Array(n); for (let i = 0; i < n; i++) x[i] = Math.sin(i * 0.001); }
  const feeds = {}; feeds[s.inputNames[0]] = new ort.Tensor('float32', x, [1, 1, +D, +H, +W]);
  const ts = []; let y;
  for (let r = 0; r < +runs; r++) {
    const t = process.hrtime.bigint();
    y = (await s.run(feeds))[s.outputNames[0]];
    ts.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  if (outp) fs.writeFileSync(outp, Buffer.from(y.data.buffer, y.data.byteOffset, y.data.byteLength));
  console.log(JSON.stringify({ best_ms: Math.min(...ts), first_ms: ts[0], create_ms: Number(process.hrtime.bigint() - t0) / 1e6 - ts.reduce((a, b) => a + b, 0), threads: +threads, out_shape: y.dims, ort: require('onnxruntime-node/package.json').version }));
})().catch(e => { console.error(e); process.exit(1); });
