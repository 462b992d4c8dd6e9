#!/usr/bin/python3
"""Sharper edges for the person labels, from the ISNet edge teacher.

The selfie teacher finds people well but draws their outline soft and a
little off (hair, shoulders, arms). ISNet (teacher_isnet.mjs) draws crisp
outlines but of whatever is salient, person or not. So ISNet is used only
inside a band around the selfie label's edge; everywhere else the selfie
label stays, and ISNet can neither add a region the selfie label has no
person near nor take away a part of the person far from its edge.

  # 1. ISNet mattes of the training person samples (resumable; photos,
  #    crops and close-ups first, clip frames last, the street tiles last)
  /usr/bin/python3 tools/train/refine_edges.py isnet --work WORK --out OUT [--until HH:MM]
  # 2. refined labels OUT/labels/NNNNN_m.png from them
  /usr/bin/python3 tools/train/refine_edges.py refine --work WORK --out OUT
  # 3. figures: the human-drawn masks (evaluation only), the share of each
  #    label changed, a contact sheet OUT/contact_sheet.png
  /usr/bin/python3 tools/train/refine_edges.py measure --work WORK --out OUT

train.py --edge-labels OUT/labels uses a refined label where there is one.
Nothing is written into WORK/data.
"""
import argparse
import datetime
import json
import os
import sys
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dataset  # noqa: E402
import workdir  # noqa: E402
import evaluate  # noqa: E402
import node_teacher  # noqa: E402
from evaluate import iou  # noqa: E402

ISNET_SIZE = 1024
# Order in which the training person samples get their ISNet matte: the
# photos and their crops first (many people, few images), the clip frames
# after them, the street clip's tiles (labelled window by window, people
# small) last.
KIND_ORDER = {"photo": 0, "crop": 0, "closeup": 0, "frame": 1}


def run_isnet(work, images, variant="medium", threads=2):
    """ISNet mattes (uint8) at each image's own size."""
    m = node_teacher.run("teacher_isnet.mjs", work, images, ISNET_SIZE, cv2.INTER_LINEAR,
                         (variant, threads))
    return [cv2.resize(mm, (im.shape[1], im.shape[0]), interpolation=cv2.INTER_AREA)
            for mm, im in zip(m, images)]


def person_samples(work):
    """The training person samples in the order they are refined."""
    items = [it for it in dataset.load_index(work)["samples"] if it["split"] == "train"]

    def key(it):
        street = it["group"] == "ocv:vtest"
        # Clip frames interleaved (every 4th frame first) so that a run cut
        # short still covers the whole clip.
        return (street, KIND_ORDER.get(it["kind"], 1), it["id"] % 4 if it["kind"] == "frame" else 0,
                it["id"])
    return sorted(items, key=key)


# -- the refinement rule ----------------------------------------------------

def band_radius(h, w, frac):
    """Half-width of the edge band in pixels, relative to the image size."""
    return max(2, int(round(frac * min(h, w))))


def edge_band(selfie, radius):
    """Pixels within `radius` of the selfie label's edge (0/1 uint8): the
    hard (>= 128) mask dilated minus the mask eroded."""
    hard = (selfie >= 128).astype(np.uint8)
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
    return cv2.dilate(hard, k) - cv2.erode(hard, k)


def soft_zone(selfie, radius):
    """Where the selfie label is undecided (32..224), widened by `radius`:
    its edge is often a ramp much wider than the band, and whole limbs or
    people at the back come out grey (0/1 uint8)."""
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
    return cv2.dilate(((selfie >= 32) & (selfie <= 224)).astype(np.uint8), k)


def refine(selfie, isnet, frac=0.02, agree=0.6, soft=True, sharpen=True, window=4.0, feather=1.0):
    """The refined label (uint8) of one sample, and the region it may touch.

    In the band of `frac` * the image's smaller side around the selfie
    label's edge the ISNet matte is taken where ISNet agrees with the selfie
    label nearby: in a window of `window` band radii around the pixel, at
    least `agree` of the region's pixels have the same hard (>= 128) value
    in both. Where ISNet moves the edge by a few pixels that share is high;
    where it misses the person, or outlines some other salient thing that
    touches them, it is about one half, and the selfie label stays.
    With `soft`, ISNet is also taken in the selfie label's undecided zone
    beyond the band, but only where it is on the same side of one half as
    the selfie label: there it makes a grey label decided and never turns
    background into person or person into background.
    With `sharpen`, ISNet is taken only where it is at least as far from
    one half as the selfie label.
    Everywhere else the selfie label stays as it is, so ISNet can add
    nothing far from the person and remove nothing far from their edge.
    The switch is feathered by a Gaussian of `feather` pixels inside the
    region only. agree=0 takes ISNet everywhere in the region."""
    h, w = selfie.shape
    r = band_radius(h, w, frac)
    band = edge_band(selfie, r)
    same = (selfie >= 128) == (isnet >= 128)
    region = band.copy()
    if soft:
        region |= soft_zone(selfie, r)
    regionf = region.astype(np.float32)
    if agree > 0:
        match = same.astype(np.float32) * regionf
        k = 2 * int(round(window * r)) + 1
        num = cv2.boxFilter(match, -1, (k, k), normalize=False, borderType=cv2.BORDER_CONSTANT)
        den = cv2.boxFilter(regionf, -1, (k, k), normalize=False, borderType=cv2.BORDER_CONSTANT)
        use = (num >= agree * np.maximum(den, 1)) & (region > 0)
    else:
        use = region > 0
    # Beyond the band, only where ISNet keeps the selfie label's side; and
    # anywhere only where ISNet is at least as decided as the selfie label
    # (where it sharpens: its own grey, on glass or smoke, is not taken).
    keep_side = (band > 0) | same
    if sharpen:
        keep_side &= np.abs(isnet.astype(np.int16) - 128) >= np.abs(selfie.astype(np.int16) - 128)
    use &= keep_side
    use = use.astype(np.float32)
    if feather > 0:
        use = cv2.GaussianBlur(use, (0, 0), feather) * regionf
        # The feather must not carry a flip out of the band, nor grey in.
        use *= keep_side
    out = selfie.astype(np.float32) * (1 - use) + isnet.astype(np.float32) * use
    return np.clip(np.round(out), 0, 255).astype(np.uint8), region


# Rules compared by `measure`: band radius as a share of the smaller side,
# agreement threshold (0 = ISNet everywhere in the band), soft zone, only
# where ISNet is more decided.
RULES = [(0.01, 0.0, False, False), (0.02, 0.0, False, False), (0.03, 0.0, False, False),
         (0.02, 0.6, False, False), (0.02, 0.7, False, False), (0.03, 0.7, False, False),
         (0.01, 0.0, True, False), (0.02, 0.0, True, False),
         (0.01, 0.6, True, False), (0.02, 0.6, True, False), (0.03, 0.6, True, False),
         (0.02, 0.0, False, True), (0.02, 0.6, False, True),
         (0.01, 0.6, True, True), (0.02, 0.6, True, True), (0.03, 0.6, True, True),
         (0.02, 0.5, True, True)]
DEFAULT_RULE = dict(frac=0.02, agree=0.6, soft=True, sharpen=True)


def rule_name(rule):
    frac, agree, soft, sharpen = rule
    return "r=%.2f a=%.1f%s%s" % (frac, agree, " soft" if soft else "", " sharpen" if sharpen else "")


def boundary(mask):
    m = mask.astype(np.uint8)
    return (m - cv2.erode(m, np.ones((3, 3), np.uint8))) > 0


def boundary_f(pred, truth, valid, tol=2):
    """Boundary F-score: the share of each mask's boundary pixels that lie
    within `tol` pixels of the other's boundary, combined as F1. Pixels the
    human mask leaves out (void) are not counted."""
    bp, bt = boundary(pred) & valid, boundary(truth) & valid
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * tol + 1, 2 * tol + 1))
    near_t = cv2.dilate(bt.astype(np.uint8), k) > 0
    near_p = cv2.dilate(bp.astype(np.uint8), k) > 0
    prec = (bp & near_t).sum() / max(1, bp.sum())
    rec = (bt & near_p).sum() / max(1, bt.sum())
    return 0.0 if prec + rec == 0 else float(2 * prec * rec / (prec + rec))


def undecided(m, where):
    u = (m >= evaluate.UNDECIDED[0]) & (m <= evaluate.UNDECIDED[1])
    return float(u[where].mean()) if where.any() else 0.0


# -- commands ---------------------------------------------------------------

def cmd_isnet(args):
    out = os.path.join(args.out, "isnet")
    os.makedirs(out, exist_ok=True)
    todo = [it for it in person_samples(args.work)
            if not os.path.exists(os.path.join(out, "%05d.png" % it["id"]))]
    if args.limit:
        todo = todo[:args.limit]
    until = None
    if args.until:
        hh, mm = map(int, args.until.split(":"))
        now = datetime.datetime.utcnow()
        until = now.replace(hour=hh, minute=mm, second=0, microsecond=0)
    d = os.path.join(args.work, "data", "samples")
    done, t0 = 0, time.time()
    print("isnet: %d samples to do" % len(todo), flush=True)
    for k in range(0, len(todo), args.chunk):
        if until is not None and datetime.datetime.utcnow() >= until:
            print("isnet: stopped at %s UTC as asked" % args.until, flush=True)
            break
        part = todo[k:k + args.chunk]
        imgs = [cv2.imread(os.path.join(d, "%05d.jpg" % it["id"])) for it in part]
        mats = run_isnet(args.work, imgs, args.variant, args.threads)
        for it, m in zip(part, mats):
            cv2.imwrite(os.path.join(out, "%05d.png" % it["id"]), m)
        done += len(part)
        dt = time.time() - t0
        print("isnet: %d/%d done, %.2f s/image (last id %d, %s)" %
              (done, len(todo), dt / done, part[-1]["id"], part[-1]["kind"]), flush=True)


def cached(path, make):
    if os.path.exists(path):
        return cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    m = make()
    cv2.imwrite(path, m)
    return m


def measure_human(args):
    """Selfie teacher, ISNet and the refined label against the human masks:
    IoU, IoU inside the edge band, boundary F-score at 2 and 3 pixels, the
    undecided share inside the band; for every rule of RULES."""
    d = os.path.join(args.out, "human")
    os.makedirs(d, exist_ok=True)
    rows = []
    for name, img, lab in evaluate.human_photos(args.work):
        truth, valid = lab == evaluate.PERSON_CLASS, lab >= 0
        s = cached(os.path.join(d, name + "_selfie.png"), lambda: evaluate.run_teacher(args.work, [img])[0])
        i = cached(os.path.join(d, name + "_isnet.png"),
                   lambda: run_isnet(args.work, [img], args.variant, args.threads)[0])
        # The same band for every candidate: 2 % of the smaller side
        # around the selfie label's edge.
        band = edge_band(s, band_radius(*s.shape[:2], 0.02)) > 0
        cands = [("selfie", s), ("isnet", i)]
        for rule in RULES:
            cands.append(("refined " + rule_name(rule), refine(s, i, *rule)[0]))
        for label, m in cands:
            hard = m >= 128
            rows.append(dict(photo=name, label=label, iou=iou(hard, truth, valid),
                             band_iou=iou(hard, truth, valid & band),
                             bf2=boundary_f(hard, truth, valid, 2), bf3=boundary_f(hard, truth, valid, 3),
                             undecided_band=undecided(m, band & valid)))
    table = []
    for label in dict.fromkeys(r["label"] for r in rows):
        sel = [r for r in rows if r["label"] == label]
        mean = dict((k, float(np.mean([r[k] for r in sel]))) for k in
                    ("iou", "band_iou", "bf2", "bf3", "undecided_band"))
        table.append(dict(label=label, mean=mean, photos=sel))
    return table


def changed(selfie, refined):
    """Share of the frame whose label moved by more than 32 (of 255), and
    share whose hard (>= 128) value flipped."""
    d = np.abs(selfie.astype(np.int16) - refined.astype(np.int16))
    return float((d > 32).mean()), float(((selfie >= 128) != (refined >= 128)).mean())


def cmd_measure(args):
    report = dict(human_masks=measure_human(args))
    print("human masks (labelme-examples, 2 photos; mean): IoU, IoU in the edge band, "
          "boundary F at 2 / 3 px, undecided in the band")
    for row in report["human_masks"]:
        m = row["mean"]
        print("  %-34s IoU %.3f  band %.3f  BF2 %.3f  BF3 %.3f  undecided %.1f%%   (%s)" %
              (row["label"], m["iou"], m["band_iou"], m["bf2"], m["bf3"], 100 * m["undecided_band"],
               ", ".join("%.3f/%.3f" % (p["iou"], p["bf2"]) for p in row["photos"])))
    # Training samples that have an ISNet matte: how much each rule changes.
    d = os.path.join(args.work, "data", "samples")
    have = [it for it in person_samples(args.work)
            if os.path.exists(os.path.join(args.out, "isnet", "%05d.png" % it["id"]))]
    pick = have[:args.samples] if len(have) <= args.samples else \
        [have[k] for k in np.linspace(0, len(have) - 1, args.samples).astype(int)]
    stats = {}
    sheet = []
    for it in pick:
        img = cv2.imread(os.path.join(d, "%05d.jpg" % it["id"]))
        s = cv2.imread(os.path.join(d, "%05d_m.png" % it["id"]), cv2.IMREAD_GRAYSCALE)
        i = cv2.imread(os.path.join(args.out, "isnet", "%05d.png" % it["id"]), cv2.IMREAD_GRAYSCALE)
        for rule in RULES:
            ref, band = refine(s, i, *rule)
            whole = np.ones(s.shape, bool)
            stats.setdefault(rule, []).append(changed(s, ref) + (undecided(s, whole),
                                                                 undecided(ref, whole)))
        ref, band = refine(s, i, **DEFAULT_RULE)
        sheet.append((changed(s, ref)[1], it, img, s, i, ref, band))
    # The samples whose hard label the refinement moves most come first.
    sheet = [x[1:] for x in sorted(sheet, key=lambda x: -x[0])]
    report["train_change"] = []
    print("training person samples (%d of %d with an ISNet matte): share of the frame changed by > 32, "
          "hard label flipped; undecided (64..191) share of the frame before / after" % (len(pick), len(have)))
    for rule, v in stats.items():
        v = np.asarray(v)
        row = dict(rule=rule_name(rule), changed_mean=float(v[:, 0].mean()),
                   changed_max=float(v[:, 0].max()), flipped_mean=float(v[:, 1].mean()),
                   flipped_max=float(v[:, 1].max()), undecided_band_before=float(v[:, 2].mean()),
                   undecided_band_after=float(v[:, 3].mean()))
        report["train_change"].append(row)
        print("  %-26s changed %.2f%% (max %.2f%%)  flipped %.2f%% (max %.2f%%)  "
              "undecided %.1f%% -> %.1f%%" % (row["rule"], 100 * row["changed_mean"],
                                              100 * row["changed_max"], 100 * row["flipped_mean"],
                                              100 * row["flipped_max"], 100 * row["undecided_band_before"],
                                              100 * row["undecided_band_after"]))
    with open(os.path.join(args.out, "measure.json"), "w") as f:
        json.dump(report, f, indent=1)
    contact(os.path.join(args.out, "contact_sheet.png"), sheet)


def contact(path, sheet, cell=(200, 150)):
    """Rows of: image, selfie label, ISNet, refined label, the change (red:
    taken away, green: added) over the image with the band in blue."""
    rows = []
    for it, img, s, i, ref, band in sheet:
        f = lambda x: cv2.resize(x, cell, interpolation=cv2.INTER_AREA)
        g = lambda x: cv2.cvtColor(f(x), cv2.COLOR_GRAY2BGR)
        diff = ref.astype(np.int16) - s.astype(np.int16)
        over = img.astype(np.float32) * 0.6
        over[..., 0] += 60 * band
        over[..., 2] += np.clip(-diff, 0, 255) * 0.8
        over[..., 1] += np.clip(diff, 0, 255) * 0.8
        row = np.hstack([f(img), g(s), g(i), g(ref), f(np.clip(over, 0, 255).astype(np.uint8))])
        cv2.putText(row, "%d %s" % (it["id"], it["group"]), (3, 12), cv2.FONT_HERSHEY_SIMPLEX, 0.4,
                    (0, 255, 255), 1)
        rows.append(row)
    if not rows:
        return   # no sample has an ISNet matte yet
    while len(rows) % 2:
        rows.append(np.zeros_like(rows[0]))
    cv2.imwrite(path, np.vstack(rows))


def part_of(it):
    """The part of the data set a sample belongs to, for the figures."""
    if it["group"] == "ocv:vtest":
        return "street tiles"
    return "clip frames" if it["kind"] == "frame" else "photos, crops, close-ups"


def cmd_refine(args):
    d = os.path.join(args.work, "data", "samples")
    out = os.path.join(args.out, "labels")
    os.makedirs(out, exist_ok=True)
    rows = {}
    total = 0
    for it in person_samples(args.work):
        total += 1
        p = os.path.join(args.out, "isnet", "%05d.png" % it["id"])
        if not os.path.exists(p):
            continue
        s = cv2.imread(os.path.join(d, "%05d_m.png" % it["id"]), cv2.IMREAD_GRAYSCALE)
        i = cv2.imread(p, cv2.IMREAD_GRAYSCALE)
        if s is None or i is None or s.shape != i.shape:
            raise SystemExit("sample %d: labels missing or of different sizes" % it["id"])
        ref, _ = refine(s, i, args.frac, args.agree, not args.no_soft, not args.no_sharpen)
        cv2.imwrite(os.path.join(out, "%05d_m.png" % it["id"]), ref)
        whole = np.ones(s.shape, bool)
        rows.setdefault(part_of(it), []).append(changed(s, ref) + (undecided(s, whole), undecided(ref, whole)))
    summary = dict(rule=dict(frac=args.frac, agree=args.agree, soft=not args.no_soft,
                             sharpen=not args.no_sharpen),
                   labels=sum(len(v) for v in rows.values()), person_samples=total, parts={})
    print("refine: %d of %d training person samples refined into %s" % (summary["labels"], total, out))
    for part in sorted(rows) + ["all"]:
        v = np.asarray(sum(rows.values(), []) if part == "all" else rows[part])
        if not len(v):
            continue
        row = dict(labels=len(v), changed_mean=float(v[:, 0].mean()), changed_max=float(v[:, 0].max()),
                   flipped_mean=float(v[:, 1].mean()), flipped_max=float(v[:, 1].max()),
                   undecided_before=float(v[:, 2].mean()), undecided_after=float(v[:, 3].mean()))
        summary["parts"][part] = row
        print("  %-26s %4d labels: changed by > 32 %.2f%% of the frame (max %.1f%%), hard label flipped "
              "%.2f%% (max %.1f%%), undecided %.2f%% -> %.2f%%" %
              (part, row["labels"], 100 * row["changed_mean"], 100 * row["changed_max"],
               100 * row["flipped_mean"], 100 * row["flipped_max"], 100 * row["undecided_before"],
               100 * row["undecided_after"]))
    with open(os.path.join(out, "refined.json"), "w") as f:
        json.dump(summary, f, indent=1)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("isnet", "refine", "measure"):
        p = sub.add_parser(name)
        p.add_argument("--work", default=workdir.default())
        p.add_argument("--out", required=True, help="output folder (never the data folder)")
        p.add_argument("--variant", default="medium")
        p.add_argument("--threads", type=int, default=2)
        if name == "isnet":
            p.add_argument("--chunk", type=int, default=20)
            p.add_argument("--limit", type=int, default=0)
            p.add_argument("--until", help="stop starting new chunks at this UTC time HH:MM")
        if name == "refine":
            p.add_argument("--frac", type=float, default=DEFAULT_RULE["frac"])
            p.add_argument("--agree", type=float, default=DEFAULT_RULE["agree"])
            p.add_argument("--no-soft", action="store_true", help="touch the edge band only")
            p.add_argument("--no-sharpen", action="store_true",
                           help="take ISNet also where it is less decided than the selfie label")
        if name == "measure":
            p.add_argument("--samples", type=int, default=36)
    args = ap.parse_args()
    if os.path.abspath(args.out).startswith(os.path.abspath(os.path.join(args.work, "data"))):
        raise SystemExit("--out must not be inside the data folder")
    {"isnet": cmd_isnet, "refine": cmd_refine, "measure": cmd_measure}[args.cmd](args)


if __name__ == "__main__":
    main()
