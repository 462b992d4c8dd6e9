#!/usr/bin/python3
"""Times the engine and the PyTorch reference network in the same run.

Both run the matting network on one thread, on the same 224 x 224 B,G,R
picture, with the same weights: the engine through the benchmark binary
(BM_InferMask, the weights compiled into it), the reference
(tools/model/reference.py) with the weight manifest the binary was built
from, rounded to half precision as the compiled tables store them.

    /usr/bin/python3 bench/engine/compare_reference.py --bench BUILD/bench/engine/engine_bench

Prints both times, their ratio and how far the two mattes differ.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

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
    cmd = [bench, "--benchmark_filter=BM_InferMask/224/0", "--benchmark_format=json",
           "--benchmark_min_time=%g" % min_time]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    doc = json.loads(out[out.index("{"):])
    runs = [b for b in doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs or "error_message" in runs[0]:
        sys.exit("compare_reference: the engine benchmark failed: %s" % (runs[0].get("error_message") if runs else out))
    b = runs[0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale, doc.get("context", {})


def run_reference(manifest_path, bgr, repeats):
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
    with torch.no_grad():
        for _ in range(3):
            mask = reference.run_mask(net, bgr)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            mask = reference.run_mask(net, bgr)
            times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times), min(times), np.asarray(mask, dtype=np.uint8).reshape(SIDE, SIDE), torch


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", help="engine_bench binary (default: the first build*/bench/engine/engine_bench)")
    ap.add_argument("--manifest", help="weight manifest (default: the one the binary reports)")
    ap.add_argument("--repeats", type=int, default=30, help="timed reference runs")
    ap.add_argument("--min-time", type=float, default=1.0, help="engine benchmark time in seconds")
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

    with tempfile.TemporaryDirectory() as tmp:
        pic = os.path.join(tmp, "input.bgr")
        mask_path = os.path.join(tmp, "mask.u8")
        bgr.tofile(pic)
        engine_ms, context = run_engine(bench, pic, mask_path, args.min_time)
        engine_mask = np.fromfile(mask_path, dtype=np.uint8).reshape(SIDE, SIDE)

    manifest_path = args.manifest or context.get("manifest")
    if not manifest_path or not os.path.exists(manifest_path):
        sys.exit("compare_reference: weight manifest not found (%s); pass --manifest" % manifest_path)
    ref_median, ref_min, ref_mask, torch = run_reference(manifest_path, bgr, args.repeats)

    diff = np.abs(engine_mask.astype(np.int32) - ref_mask.astype(np.int32))
    print("model:      %s" % context.get("model", "?"))
    print("manifest:   %s" % manifest_path)
    print("Net.flops:  %s" % context.get("Net.flops", "?"))
    print("engine:     %8.3f ms per 224x224 frame (Net::inferMask, one thread)" % engine_ms)
    print("reference:  %8.3f ms median, %.3f ms best of %d (PyTorch %s, %d thread)" %
          (ref_median, ref_min, args.repeats, torch.__version__, torch.get_num_threads()))
    print("ratio:      reference / engine = %.2f" % (ref_median / engine_ms))
    print("mattes:     %.4f of pixels equal, max difference %d" % (float(np.mean(diff == 0)), int(diff.max())))


if __name__ == "__main__":
    main()
