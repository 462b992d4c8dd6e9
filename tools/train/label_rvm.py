#!/usr/bin/python3
"""Labels the data set's samples with the video-matting teacher (RVM).

  /usr/bin/python3 tools/train/label_rvm.py [--work DIR] [--procs 7]

Clip frames are labelled in order, the teacher's recurrent state carried
through the clip (every frame, or every few frames of a long clip); every
other sample (photos, face crops, close-ups) as a short sequence of itself
so that the state settles. The street clip's tiles keep their windowed
labels (see prepare.py), and so do labels that were not made by a teacher
(Tux Paint's cut-outs). Writes WORK/data/rvm/NNNNN_m.png (alpha, the
sample's size), NNNNN_f.jpg (the teacher's foreground colours) and
WORK/data/rvm/index.json (cover and border shares of each alpha, as
prepare.py records them for the selfie labels). Resumable: samples that
have both files are skipped.
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dataset  # noqa: E402
import rvm  # noqa: E402
import workdir  # noqa: E402

# Clips longer than this are labelled every few frames (a multiple of the
# step their samples were taken at).
MAX_CLIP_FRAMES = 1400


def kept_label(it):
    """True for samples whose label stays what prepare.py made."""
    return it["src"].startswith(("opencv-doc/vtest.avi", "tuxpaint/"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=workdir.default())
    ap.add_argument("--procs", type=int, default=7)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    sd = os.path.join(work, "data", "samples")
    out = os.path.join(work, "data", "rvm")
    os.makedirs(out, exist_ok=True)
    ipath = os.path.join(out, "index.json")
    info = json.load(open(ipath)) if os.path.exists(ipath) else {}

    def done(i):
        return (str(i) in info and os.path.exists(os.path.join(out, "%05d_m.png" % i))
                and os.path.exists(os.path.join(out, "%05d_f.jpg" % i)))

    def store(it, alpha, fg):
        h, w = it["h"], it["w"]
        if alpha.shape != (h, w):
            alpha = cv2.resize(alpha, (w, h), interpolation=cv2.INTER_LINEAR)
            fg = cv2.resize(fg, (w, h), interpolation=cv2.INTER_LINEAR)
        cv2.imwrite(os.path.join(out, "%05d_m.png" % it["id"]), alpha)
        cv2.imwrite(os.path.join(out, "%05d_f.jpg" % it["id"]), fg, [cv2.IMWRITE_JPEG_QUALITY, 95])
        info[str(it["id"])] = dataset.label_shares(alpha)

    samples = dataset.load_index(work)["samples"]
    clips, stills = {}, []
    for it in samples:
        if done(it["id"]):
            continue
        if kept_label(it):
            img, m = dataset.load_sample(work, it)
            store(it, m, img)
            continue
        name, at, frame = it["src"].partition("@")
        if at and frame.isdigit() and dataset.clip_file(work, name):
            clips.setdefault(name, []).append((int(frame), it))
        else:
            stills.append(it)

    for name, wanted in sorted(clips.items()):
        cap = cv2.VideoCapture(dataset.clip_file(work, name))
        frames = []
        while True:
            ok, f = cap.read()
            if not ok:
                break
            frames.append(f)
        last = max(n for n, _ in wanted)
        frames = frames[:last + 1]
        step = 1
        if len(frames) > MAX_CLIP_FRAMES:
            g = np.gcd.reduce([n for n, _ in wanted])
            for s in range(1, int(g) + 1):
                if g % s == 0 and len(frames) / s <= MAX_CLIP_FRAMES:
                    step = s
                    break
            else:
                step = int(g)
        res = rvm.clip(work, frames[::step], procs=args.procs)
        for n, it in wanted:
            alpha, fg = res[n // step]
            store(it, alpha, fg)
        json.dump(info, open(ipath, "w"))
        print("%s: %d frames labelled (every %d), %d samples" % (name, len(res), step, len(wanted)), flush=True)

    for k in range(0, len(stills), 200):
        part = stills[k:k + 200]
        imgs = [dataset.load_sample(work, it)[0] for it in part]
        for it, (alpha, fg) in zip(part, rvm.stills(work, imgs, procs=args.procs)):
            store(it, alpha, fg)
        json.dump(info, open(ipath, "w"))
        print("stills: %d/%d" % (k + len(part), len(stills)), flush=True)
    json.dump(info, open(ipath, "w"))
    print("rvm labels: %d samples" % len(info))


if __name__ == "__main__":
    main()
