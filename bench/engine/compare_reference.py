#!/usr/bin/python3
"""Times the engine, the PyTorch reference and ONNX Runtime in the same run.

All three run the matting network on one thread, on the same 224 x 224
B,G,R picture, with the same weights: the engine through the benchmark
binary (BM_InferMask, the weights compiled into it), the reference
(tools/model/reference.py) with the weight manifest the binary was built
from, rounded to half precision as the compiled tables store them, traced
and optimised for inference when PyTorch can, and ONNX Runtime on the same
reference exported with torch.onnx.export (one intra-op thread, graph
optimisation "all"), through the npm package onnxruntime-node installed in
--ort-dir (npm install --ignore-scripts onnxruntime-node). Without that
package the script says so and times the other two.

    /usr/bin/python3 bench/engine/compare_reference.py --bench BUILD/bench/engine/engine_bench

The three are timed in turn for --rounds rounds; each figure is the median
over the rounds of each round's median. Prints the times, the ratios, the
engine's GFLOP/s and how far the mattes differ.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

# The OpenBLAS overrides of this machine slow a current numpy and torch down;
# they are dropped for this process only, so the peer runs at its own speed.
for _var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_var, None)
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SIDE = 224


def find_bench():
    for d in sorted(os.listdir(ROOT)):
        cand = os.path.join(ROOT, d, "bench", "engine", "engine_bench")
        if d.startswith("build") and os.access(cand, os.X_OK):
            return cand
    return None


def run_engine(bench, picture_path, mask_path, min_time):
    env = dict(os.environ, VQ_BENCH_INPUT=picture_path, VQ_BENCH_MASK_OUT=mask_path)
    cmd = [bench, "--benchmark_filter=BM_InferMask/224/0/", "--benchmark_format=json",
           "--benchmark_min_time=%g" % min_time, "--benchmark_repetitions=5",
           "--benchmark_report_aggregates_only=true"]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    doc = json.loads(out[out.index("{"):])
    runs = [b for b in doc["benchmarks"] if b.get("aggregate_name") == "median"]
    if not runs or "error_message" in runs[0]:
        errs = [b.get("error_message") for b in doc["benchmarks"] if "error_message" in b]
        sys.exit("compare_reference: the engine benchmark failed: %s" % (errs[0] if errs else out))
    b = runs[0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale, doc.get("context", {})


def load_reference(manifest_path):
    warnings.filterwarnings("ignore")  # the tracer's notes on constant tables
    import torch
    torch.set_num_threads(1)
    try:
        torch.set_num_interop_threads(1)
    except RuntimeError:
        pass
    sys.path.insert(0, os.path.join(ROOT, "tools", "model"))
    import manifest as man
    import reference

    entries = man.read_manifest(manifest_path)
    halved = {n: (dims, np.asarray(v, dtype=np.float32).astype(np.float16).astype(np.float32))
              for n, (dims, v) in entries.items()}
    net = reference.MattingNet().eval()
    net.load_manifest(halved)
    return net, reference, torch


class ProbNet:
    """The reference as a float N x 3 x H x W -> matte probability module."""

    @staticmethod
    def make(net, torch):
        class Wrap(torch.nn.Module):
            def __init__(self, inner):
                super().__init__()
                self.inner = inner

            def forward(self, x):
                return self.inner(x, output="prob")
        return Wrap(net).eval()


def optimised_reference(net, reference, torch, bgr):
    """The reference traced, frozen and optimised for inference (oneDNN),
    or the eager module when PyTorch cannot; and a label saying which."""
    x = reference.bytes_to_input(bgr)
    wrap = ProbNet.make(net, torch)
    try:
        with torch.no_grad():
            traced = torch.jit.optimize_for_inference(torch.jit.freeze(torch.jit.trace(wrap, x)))
            traced(x)
        return traced, "traced, optimize_for_inference"
    except Exception as e:  # noqa: BLE001
        return wrap, "eager (trace failed: %s)" % str(e).splitlines()[0][:60]


def time_reference(module, reference, torch, bgr, repeats):
    x = reference.bytes_to_input(bgr)
    with torch.no_grad():
        for _ in range(3):
            prob = module(x)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            prob = module(x)
            times.append((time.perf_counter() - t0) * 1e3)
    p = prob.detach().numpy().reshape(SIDE, SIDE).astype(np.float32)
    mask = np.clip(np.trunc(np.nan_to_num(p * np.float32(255.0))), 0, 255).astype(np.uint8)
    return statistics.median(times), min(times), mask


ORT_SCRIPT = r"""
const fs = require('fs');
const ort = require(process.argv[2]);
(async () => {
  const [model, inputPath, outPath, side, repeats] = process.argv.slice(3);
  const n = Number(side);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential',
    graphOptimizationLevel: 'all'});
  const buf = fs.readFileSync(inputPath);
  const data = new Float32Array(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length));
  const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', data, [1, 3, n, n])};
  let out;
  for (let i = 0; i < 3; ++i) out = await session.run(feeds);
  const times = [];
  for (let i = 0; i < Number(repeats); ++i) {
    const t0 = process.hrtime.bigint();
    out = await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const prob = out[session.outputNames[0]].data;
  fs.writeFileSync(outPath, Buffer.from(prob.buffer, prob.byteOffset, prob.byteLength));
  times.sort((a, b) => a - b);
  const mid = times.length >> 1;
  const median = times.length % 2 ? times[mid] : 0.5 * (times[mid - 1] + times[mid]);
  console.log(JSON.stringify({median: median, min: times[0], version: ort.env.versions ? ort.env.versions.common : ''}));
})().catch((e) => { console.error(String(e)); process.exit(1); });
"""


def ort_package(ort_dir):
    pkg = os.path.join(ort_dir, "node_modules", "onnxruntime-node")
    return pkg if os.path.isdir(pkg) else None


def export_onnx(net, reference, torch, bgr, path):
    wrap = ProbNet.make(net, torch)
    x = reference.bytes_to_input(bgr)
    with torch.no_grad():
        torch.onnx.export(wrap, x, path, input_names=["input"], output_names=["prob"], opset_version=13)


def time_ort(pkg, model_path, bgr, repeats, tmp, reference):
    x = reference.bytes_to_input(bgr).numpy().astype(np.float32)
    inp = os.path.join(tmp, "ort_input.f32")
    outp = os.path.join(tmp, "ort_prob.f32")
    script = os.path.join(tmp, "ort_time.js")
    x.tofile(inp)
    with open(script, "w", encoding="ascii") as f:
        f.write(ORT_SCRIPT)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run(["node", script, pkg, model_path, inp, outp, str(SIDE), str(repeats)],
                         env=env, check=True, capture_output=True, text=True).stdout
    doc = json.loads(out.strip().splitlines()[-1])
    p = np.fromfile(outp, dtype=np.float32).reshape(SIDE, SIDE)
    mask = np.clip(np.trunc(np.nan_to_num(p * np.float32(255.0))), 0, 255).astype(np.uint8)
    return doc["median"], doc["min"], mask, doc.get("version", "")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", help="engine_bench binary (default: the first build*/bench/engine/engine_bench)")
    ap.add_argument("--manifest", help="weight manifest (default: the one the binary reports)")
    ap.add_argument("--repeats", type=int, default=30, help="timed peer runs per round")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of engine, PyTorch, ONNX Runtime")
    ap.add_argument("--min-time", type=float, default=0.5, help="engine benchmark time per repetition, seconds")
    ap.add_argument("--ort-dir", default=os.environ.get("ORT_DIR") or "build/ort",
                    help="folder holding node_modules/onnxruntime-node (default $ORT_DIR, else build/ort)")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    bench = args.bench or find_bench()
    if not bench or not os.access(bench, os.X_OK):
        sys.exit("compare_reference: no engine_bench binary; build the target engine_bench and pass --bench")

    rng = np.random.default_rng(args.seed)
    # A smooth picture with noise, so activations are neither all zero nor saturated.
    yy, xx = np.mgrid[0:SIDE, 0:SIDE]
    base = np.stack([(xx * 255 // SIDE), (yy * 255 // SIDE), ((xx + yy) * 127 // SIDE)], axis=-1)
    bgr = np.clip(base + rng.integers(-40, 41, size=base.shape), 0, 255).astype(np.uint8)

    pkg = ort_package(args.ort_dir)
    if not pkg:
        print("ONNX Runtime: npm package onnxruntime-node not found under %s "
              "(npm install --ignore-scripts onnxruntime-node there); timing the engine and PyTorch only" %
              args.ort_dir)
    engine_times, torch_times, ort_times = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        pic = os.path.join(tmp, "input.bgr")
        mask_path = os.path.join(tmp, "mask.u8")
        bgr.tofile(pic)
        engine_ms, context = run_engine(bench, pic, mask_path, args.min_time)
        engine_mask = np.fromfile(mask_path, dtype=np.uint8).reshape(SIDE, SIDE)
        manifest_path = args.manifest or context.get("manifest")
        if not manifest_path or not os.path.exists(manifest_path):
            sys.exit("compare_reference: weight manifest not found (%s); pass --manifest" % manifest_path)
        net, reference, torch = load_reference(manifest_path)
        module, torch_label = optimised_reference(net, reference, torch, bgr)
        onnx_path = os.path.join(tmp, "matting.onnx")
        if pkg:
            try:
                export_onnx(net, reference, torch, bgr, onnx_path)
            except Exception as e:  # noqa: BLE001
                print("ONNX Runtime: export failed (%s); timing the engine and PyTorch only" % e)
                pkg = None
        ort_mask = ort_version = None
        for r in range(args.rounds):
            if r > 0:
                engine_ms, _ = run_engine(bench, pic, mask_path, args.min_time)
            engine_times.append(engine_ms)
            t_med, _, ref_mask = time_reference(module, reference, torch, bgr, args.repeats)
            torch_times.append(t_med)
            if pkg:
                o_med, _, ort_mask, ort_version = time_ort(pkg, onnx_path, bgr, args.repeats, tmp, reference)
                ort_times.append(o_med)

    engine = statistics.median(engine_times)
    ref = statistics.median(torch_times)
    flops = float(context.get("Net.flops", "0") or 0)
    diff = np.abs(engine_mask.astype(np.int32) - ref_mask.astype(np.int32))
    print("model:        %s" % context.get("model", "?"))
    print("manifest:     %s" % manifest_path)
    print("Net.flops:    %s" % context.get("Net.flops", "?"))
    print("engine:       %8.3f ms per 224x224 frame (Net::inferMask, one thread), %.1f GFLOP/s  rounds: %s" %
          (engine, flops / (engine * 1e6) if engine > 0 else 0.0, " ".join("%.3f" % t for t in engine_times)))
    print("PyTorch:      %8.3f ms median (PyTorch %s, %s, %d thread)  rounds: %s" %
          (ref, torch.__version__, torch_label, torch.get_num_threads(), " ".join("%.3f" % t for t in torch_times)))
    if ort_times:
        ort = statistics.median(ort_times)
        print("ONNX Runtime: %8.3f ms median (onnxruntime-node %s, 1 intra-op thread, optimisation all)  rounds: %s" %
              (ort, ort_version, " ".join("%.3f" % t for t in ort_times)))
    print("ratio:        PyTorch / engine = %.2f" % (ref / engine))
    if ort_times:
        print("ratio:        ONNX Runtime / engine = %.2f" % (ort / engine))
        odiff = np.abs(engine_mask.astype(np.int32) - ort_mask.astype(np.int32))
        print("mattes:       engine vs ONNX Runtime: %.4f of pixels equal, max difference %d" %
              (float(np.mean(odiff == 0)), int(odiff.max())))
    print("mattes:       engine vs PyTorch: %.4f of pixels equal, max difference %d" %
          (float(np.mean(diff == 0)), int(diff.max())))


if __name__ == "__main__":
    main()
