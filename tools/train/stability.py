"""How steady the matte is when the camera moves a little, on held-out
people only.

* Pan/zoom clips: a virtual camera moving over held-out photos and a
  held-out webcam clip (320 x 240, call framing and closer: a few pixels of
  pan and shake per frame, zooming in and out by up to 35 %), CLIP_FRAMES frames each,
  scored per frame against the video-matting teacher run in video mode
  (its state carried through the clip): mean IoU, the worst frame, the
  largest one-frame drop of the share of the frame called person against
  its two neighbours, and the mean per-frame change of the matte (0..1)
  beside the teacher's own.
* Shifted pairs: every held-out frame and the same frame shifted by 1-4
  pixels and zoomed by 2-5 %, the two mattes brought onto each other and
  compared (IoU where both see the same place), each group counted once.

The clips and their teacher mattes are made once and kept in
WORK/eval/stability/.
"""
import json
import os

import cv2
import numpy as np

import dataset
import rvm

CLIP_W, CLIP_H = 320, 240
CLIP_FRAMES = 60
SIZE = dataset.SIZE
# Held-out groups the clips are made from: (group, framing). "call" frames
# the largest person, "group" everybody found.
CLIP_SOURCES = (("dlib:2008_001322", "group"), ("dlib:2008_001322", "call"),
                ("dlib:2008_002506", "group"), ("dlib:2008_002506", "call"),
                ("dlib:2009_004587", "group"), ("dlib:2009_004587", "call"),
                ("kpa:new_wave", "call"), ("kpa:cold_water", "call"), ("kpa:pool", "call"),
                ("ocv:messi5", "call"), ("clm:obama4", "call"), ("clm:audrey", "call"),
                ("clm:cage", "call"), ("john:John_Simm", "call"), ("john:John_Shimkus", "call"),
                ("darknet:person", "call"), ("gcompris:ireland", "group"), ("xmorph:image2", "call"))
# The held-out webcam clip, with the moving camera over its own frames.
CLIP_VIDEO = ("clm:franck", "franck.mp4", 1000)


def _boxes(alpha):
    """Boxes (x, y, w, h, area) of the person regions of a matte, largest first."""
    n, _, st, _ = cv2.connectedComponentsWithStats((alpha >= 128).astype(np.uint8), connectivity=8)
    out = [tuple(int(v) for v in s) for s in st[1:] if s[4] >= 0.002 * alpha.size]
    return sorted(out, key=lambda b: -b[4])


def _camera(r, img_w, img_h, box, framing):
    """Per frame (x0, y0, w, h) windows of a camera drifting and zooming
    around a person box."""
    x, y, w, h = box
    grow = r.uniform(1.2, 1.6) if framing == "call" else r.uniform(1.05, 1.25)
    ww = min(img_w, max(96.0, w * grow, h * grow * 4 / 3))
    wh = ww * 3 / 4
    if wh > img_h:
        wh = img_h
        ww = wh * 4 / 3
    cx, cy = x + w / 2, y + min(h, wh) * 0.45
    zoom = r.uniform(0.25, 0.35)
    ax, ay = r.uniform(0.06, 0.12) * ww, r.uniform(0.04, 0.08) * wh
    px, py, pz = r.uniform(0, 2 * np.pi, 3)
    tx, ty = r.uniform(45, 80), r.uniform(50, 90)
    out = []
    for t in range(CLIP_FRAMES):
        # A smooth drift and zoom, and the shake of a hand-held camera
        # (about 2 pixels and half a per cent a frame).
        z = (1 + zoom * 0.5 * (1 - np.cos(2 * np.pi * t / CLIP_FRAMES + pz))) * np.exp(r.normal(0, 0.005))
        cw, ch = ww / z, wh / z
        ox = cx + ax * np.sin(2 * np.pi * t / tx + px) + r.normal(0, 0.006 * ww)
        oy = cy + ay * np.sin(2 * np.pi * t / ty + py) + r.normal(0, 0.006 * wh)
        x0 = float(np.clip(ox - cw / 2, 0, img_w - cw))
        y0 = float(np.clip(oy - ch / 2, 0, img_h - ch))
        out.append((x0, y0, cw, ch))
    return out


def _shoot(img, win):
    """The window of the picture at CLIP_W x CLIP_H (sub-pixel placement)."""
    x0, y0, cw, ch = win
    sx, sy = CLIP_W / cw, CLIP_H / ch
    M = np.float32([[sx, 0, -x0 * sx], [0, sy, -y0 * sy]])
    if sx < 1:
        k = 1.0 / sx
        img = cv2.GaussianBlur(img, (0, 0), 0.5 * k)
    return cv2.warpAffine(img, M, (CLIP_W, CLIP_H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)


def _video_frames(work, name, start, count):
    path = dataset.clip_file(work, name)
    if path is None:
        return []
    cap = cv2.VideoCapture(path)
    cap.set(cv2.CAP_PROP_POS_FRAMES, start)
    out = []
    while len(out) < count:
        ok, f = cap.read()
        if not ok:
            break
        out.append(f)
    return out


def clips(work, procs=7):
    """[(name, group, frames (n x H x W x 3), teacher alphas (n x H x W))],
    made once and kept in WORK/eval/stability/."""
    d = os.path.join(work, "eval", "stability")
    meta = os.path.join(d, "clips.json")
    if os.path.exists(meta):
        names = json.load(open(meta))
        out = []
        for name, group in names:
            z = np.load(os.path.join(d, name + ".npz"))
            out.append((name, group, z["frames"], z["teacher"]))
        return out
    os.makedirs(d, exist_ok=True)
    samples = [it for it in dataset.load_index(work)["samples"] if it["split"] == "test"]
    r = np.random.default_rng(2027)
    made = []
    for group, framing in CLIP_SOURCES:
        cands = [it for it in samples if it["group"] == group and it["kind"] in ("photo", "closeup")]
        best = None
        for it in cands:
            a, _ = dataset.load_rvm(work, it)
            if a is None:
                continue
            bx = _boxes(a)
            if bx and (best is None or bx[0][4] > best[2][0][4]):
                best = (it, a, bx)
        if best is None:
            continue
        it, a, bx = best
        img, _ = dataset.load_sample(work, it)
        if framing == "call":
            box = bx[0][:4]
        else:
            xs = [b[0] for b in bx] + [b[0] + b[2] for b in bx]
            ys = [b[1] for b in bx] + [b[1] + b[3] for b in bx]
            box = (min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys))
        wins = _camera(r, img.shape[1], img.shape[0], box, framing)
        made.append(("%s_%s" % (group.replace(":", "_"), framing), group, [_shoot(img, w) for w in wins]))
    group, video, start = CLIP_VIDEO
    src = _video_frames(work, video, start, CLIP_FRAMES)
    if len(src) == CLIP_FRAMES:
        h, w = src[0].shape[:2]
        wins = _camera(r, w, h, (w * 0.2, h * 0.1, w * 0.6, h * 0.9), "call")
        made.append(("franck_call", group, [_shoot(f, win) for f, win in zip(src, wins)]))
    teach = rvm.run(work, [(fr, rvm.STILL_WARM) for _, _, fr in made], procs)
    out = []
    for (name, group, fr), t in zip(made, teach):
        frames, alphas = np.stack(fr), np.stack([a for a, _ in t])
        np.savez_compressed(os.path.join(d, name + ".npz"), frames=frames, teacher=alphas)
        out.append((name, group, frames, alphas))
    json.dump([(n, g) for n, g, _, _ in out], open(meta, "w"))
    return out


def iou(a, b, valid=None):
    if valid is not None:
        a, b = a[valid], b[valid]
    u = np.logical_or(a, b).sum()
    return 1.0 if u == 0 else float(np.logical_and(a, b).sum() / u)


def steadiness(mattes):
    """Largest one-frame drop of the person share against both neighbours,
    and the mean per-frame change of the matte (0..1)."""
    share = np.array([(m >= 128).mean() for m in mattes])
    drop = max([min(share[t - 1], share[t + 1]) - share[t] for t in range(1, len(share) - 1)] + [0.0])
    change = float(np.mean([np.abs(mattes[t].astype(np.int16) - mattes[t - 1]).mean() / 255.0
                            for t in range(1, len(mattes))]))
    return float(drop), change


def measure_clips(infer, clip_set, per_frame_teacher=None):
    """Figures per clip and over all clips. infer: list of 224 x 224 B, G,
    R frames -> 224 x 224 mattes. per_frame_teacher: optional function of
    the same kind (the selfie teacher per frame), reported for scale."""
    rows = []
    for name, group, frames, teacher in clip_set:
        sq = [dataset.squash(f) for f in frames]
        m = infer(sq)
        t = np.stack([dataset.squash(a, interp=cv2.INTER_LINEAR) for a in teacher])
        ious = [iou(a >= 128, b >= 128) for a, b in zip(m, t)]
        drop, change = steadiness(m)
        tdrop, tchange = steadiness(t)
        row = dict(clip=name, group=group, iou=float(np.mean(ious)), worst=float(np.min(ious)),
                   worst_frame=int(np.argmin(ious)), drop=drop, change=change,
                   teacher_drop=tdrop, teacher_change=tchange,
                   share=[round(float((x >= 128).mean()), 3) for x in m])
        if per_frame_teacher is not None:
            s = per_frame_teacher(list(frames))
            s = np.stack([dataset.squash(a, interp=cv2.INTER_LINEAR) for a in s])
            row["selfie_drop"], row["selfie_change"] = steadiness(s)
            row["selfie_iou"] = float(np.mean([iou(a >= 128, b >= 128) for a, b in zip(s, t)]))
        rows.append(row)
    summary = dict(clips=len(rows), iou=float(np.mean([r["iou"] for r in rows])),
                   worst=float(np.min([r["worst"] for r in rows])),
                   max_drop=float(np.max([r["drop"] for r in rows])),
                   change=float(np.mean([r["change"] for r in rows])),
                   teacher_change=float(np.mean([r["teacher_change"] for r in rows])),
                   teacher_max_drop=float(np.max([r["teacher_drop"] for r in rows])))
    summary["change_ratio"] = summary["change"] / max(1e-9, summary["teacher_change"])
    if per_frame_teacher is not None:
        summary["selfie_change"] = float(np.mean([r["selfie_change"] for r in rows]))
        summary["selfie_max_drop"] = float(np.max([r["selfie_drop"] for r in rows]))
    return summary, rows


def shifted_pair(r, img):
    """The frame shifted by 1-4 pixels and zoomed by 2-5 % (in or out), and
    the 2 x 3 map from the original's squashed pixels to the shifted one's."""
    h, w = img.shape[:2]
    z = r.uniform(1.02, 1.05)
    z = z if r.random() < 0.5 else 1 / z
    ang = r.uniform(0, 2 * np.pi)
    d = r.uniform(1, 4)
    A = cv2.getRotationMatrix2D((w / 2, h / 2), 0, z)
    A[:, 2] += (d * np.cos(ang), d * np.sin(ang))
    moved = cv2.warpAffine(img, A, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)
    S = dataset.squash_map(w, h)
    T = S @ np.vstack([A, [0, 0, 1]]) @ np.linalg.inv(S)
    return moved, T[:2]


def realign(matte, T):
    """The second view's matte brought onto the first (T maps the first
    view's squashed pixels to the second's), and where both see the same place."""
    back = cv2.warpAffine(matte, T, (SIZE, SIZE), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    ys, xs = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64)
    u = T[0, 0] * xs + T[0, 1] * ys + T[0, 2]
    v = T[1, 0] * xs + T[1, 1] * ys + T[1, 2]
    valid = (u >= 0) & (u <= SIZE - 1) & (v >= 0) & (v <= SIZE - 1)
    return back, valid


def _shifted_set(work):
    """The held-out samples, each squashed as it is and shifted (the same
    draws every time), with the maps that bring the second onto the first."""
    samples = [it for it in dataset.load_index(work)["samples"] if it["split"] == "test"]
    r = np.random.default_rng(31)
    a, b, maps, full = [], [], [], []
    for it in samples:
        img, _ = dataset.load_sample(work, it)
        moved, T = shifted_pair(r, img)
        a.append(dataset.squash(img))
        b.append(dataset.squash(moved))
        maps.append(T)
        full.append((img, moved))
    return samples, a, b, maps, full


def _shifted_figures(samples, ma, mb, maps, category=None):
    by, cat_of = {}, {}
    for it, x, y, T in zip(samples, ma, mb, maps):
        back, valid = realign(y, T)
        by.setdefault(it["group"], []).append(iou(x >= 128, back >= 128, valid))
        if category is not None:
            cat_of.setdefault(category(it), set()).add(it["group"])
    per = {g: float(np.mean(v)) for g, v in by.items()}
    worst = sorted(per.items(), key=lambda kv: kv[1])[:3]
    out = dict(groups=len(per), frames=len(samples), iou=float(np.mean(list(per.values()))),
               worst_groups={g: round(v, 4) for g, v in worst},
               frame_min=float(min(min(v) for v in by.values())))
    # A group whose frames fall in several categories counts in each.
    out["by_category"] = {c: float(np.mean([per[g] for g in gs])) for c, gs in sorted(cat_of.items())}
    return out


def measure_shifted(infer, work, category=None):
    """IoU of each held-out frame's matte with its shifted twin's, brought
    back; the mean over groups of each group's mean, over all and (with
    category, a function of the sample) by category. The same figures of
    the video-matting teacher (each frame as a still), made once, beside
    them: where people are small in a wide view even the teacher's matte
    moves with a shift of a few pixels."""
    samples, a, b, maps, full = _shifted_set(work)
    out = _shifted_figures(samples, infer(a), infer(b), maps, category)
    d = os.path.join(work, "eval", "stability")
    cache = os.path.join(d, "shifted_teacher.npz")
    if not os.path.exists(cache):
        os.makedirs(d, exist_ok=True)
        res = rvm.stills(work, [x for pair in full for x in pair])
        ta = np.stack([dataset.squash(res[2 * k][0], interp=cv2.INTER_LINEAR) for k in range(len(full))])
        tb = np.stack([dataset.squash(res[2 * k + 1][0], interp=cv2.INTER_LINEAR) for k in range(len(full))])
        np.savez_compressed(cache, a=ta, b=tb)
    z = np.load(cache)
    out["teacher"] = _shifted_figures(samples, z["a"], z["b"], maps, category)
    return out
