"""Runs the video-matting teacher (teacher_rvm.mjs) on sequences of B, G, R
frames, several Node processes side by side.

A sequence is a list of frames of one size given in order (the model's
recurrent state carried from one to the next); `warm` extra passes of its
first frame settle the state first. A still is a sequence of one frame with
warm > 0. Long clips are cut into chunks that each start `overlap` frames
early (those outputs dropped), so that they can run side by side.
"""
import os
import struct
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
STILL_WARM = 3


def _write(path, seqs):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", len(seqs)))
        for frames, warm in seqs:
            h, w = frames[0].shape[:2]
            f.write(struct.pack("<IIII", len(frames), w, h, warm))
            for fr in frames:
                if fr.shape[:2] != (h, w):
                    raise ValueError("frames of one sequence must share a size")
                f.write(np.ascontiguousarray(fr[:, :, ::-1]).tobytes())


def _read(path, seqs):
    blob = open(path, "rb").read()
    at = 4
    (n,) = struct.unpack_from("<I", blob, 0)
    if n != len(seqs):
        raise SystemExit("teacher_rvm wrote %d sequences for %d" % (n, len(seqs)))
    out = []
    for frames, _ in seqs:
        count, w, h = struct.unpack_from("<III", blob, at)
        at += 12
        if count != len(frames) or (h, w) != frames[0].shape[:2]:
            raise SystemExit("teacher_rvm: a sequence came back with another shape")
        px = w * h
        res = []
        for _ in range(count):
            a = np.frombuffer(blob, np.uint8, px, at).reshape(h, w)
            fg = np.frombuffer(blob, np.uint8, px * 3, at + px).reshape(h, w, 3)[:, :, ::-1]
            at += 4 * px
            res.append((a.copy(), np.ascontiguousarray(fg)))
        out.append(res)
    return out


def run(work, seqs, procs=6, quiet=True):
    """(alpha uint8 HxW, foreground bgr uint8 HxWx3) per frame, per sequence.
    seqs: list of (frames, warm)."""
    if not seqs:
        return []
    # Balance the processes by pixels.
    cost = [sum(f.shape[0] * f.shape[1] for f in fr) * (1 + warm / max(1, len(fr))) for fr, warm in seqs]
    order = sorted(range(len(seqs)), key=lambda i: -cost[i])
    shards = [[] for _ in range(min(procs, len(seqs)))]
    load = [0.0] * len(shards)
    for i in order:
        k = int(np.argmin(load))
        shards[k].append(i)
        load[k] += cost[i]
    out = [None] * len(seqs)
    with tempfile.TemporaryDirectory() as d:
        jobs = []
        for k, idx in enumerate(shards):
            pin, pout = os.path.join(d, "in%d.seq" % k), os.path.join(d, "out%d.rvm" % k)
            _write(pin, [seqs[i] for i in idx])
            jobs.append((idx, pout, subprocess.Popen(
                ["node", os.path.join(HERE, "teacher_rvm.mjs"), os.path.abspath(work), pin, pout],
                stdout=subprocess.DEVNULL if quiet else None)))
        for idx, pout, proc in jobs:
            if proc.wait() != 0:
                raise SystemExit("teacher_rvm failed")
            for i, res in zip(idx, _read(pout, [seqs[i] for i in idx])):
                out[i] = res
    return out


def stills(work, images, procs=6):
    """Alpha and foreground of each still (a short sequence of itself)."""
    res = run(work, [([im], STILL_WARM) for im in images], procs)
    return [r[0] for r in res]


def clip(work, frames, procs=6, chunk=240, overlap=24):
    """Alpha and foreground of every frame of a clip, in order; the clip is
    cut into chunks that each start `overlap` frames early."""
    seqs, spans = [], []
    for s in range(0, len(frames), chunk):
        a = max(0, s - overlap)
        seqs.append((frames[a:s + chunk], STILL_WARM if a == s else 0))
        spans.append((a, s, min(len(frames), s + chunk)))
    res = run(work, seqs, procs)
    out = []
    for (a, s, e), r in zip(spans, res):
        out += r[s - a:e - a]
    return out
