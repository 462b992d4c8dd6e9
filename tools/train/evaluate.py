#!/usr/bin/python3
"""Evaluates the person model on the held-out people and on human masks.

  /usr/bin/python3 tools/train/evaluate.py --engine BUILD/tools/model_eval/model_eval
  /usr/bin/python3 tools/train/evaluate.py --torch tools/model/weights/person_v6.vqm

With --engine the mattes come from the COMPILED C++ engine (the model that
is compiled into that build); --torch runs the PyTorch reference on a
manifest instead (for checking while the engine is not built).

Every image is squashed to 224 x 224 as the product does with a camera
frame, given in B, G, R byte order, and the 224 x 224 matte is compared with
  * the teacher's matte (selfie segmentation) on the held-out people and
    clips: IoU (both thresholded at 128) and mean absolute error;
  * the two human-drawn person masks of Debian's labelme-examples (VOC
    photos): IoU of the matte scaled back to the photo size, next to the
    teacher's own IoU on the same photos.
Writes WORK/eval/report.json and the contact sheet WORK/eval/contact_sheet.png.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import dataset  # noqa: E402

VOC = ("pkgs/labelme-examples/usr/share/doc/labelme-examples/examples/semantic_segmentation/"
       "data_dataset_voc")
PERSON_CLASS = 15
# Framing groups: whole photographs of groups or sports scenes are not what a
# call camera shows; they are reported, but apart from the call-like frames.
CALL_KINDS = ("frame", "crop", "closeup")


def run_engine(binary, frames):
    with tempfile.TemporaryDirectory() as d:
        pin, pout = os.path.join(d, "in.bgr"), os.path.join(d, "out.mask")
        with open(pin, "wb") as f:
            for fr in frames:
                f.write(np.ascontiguousarray(fr, np.uint8).tobytes())
        # The engine writes its start-up lines to standard output.
        subprocess.run([binary, "224", "224", pin, pout], check=True, stdout=subprocess.DEVNULL)
        m = np.fromfile(pout, np.uint8)
    if m.size != len(frames) * 224 * 224:
        raise SystemExit("model_eval wrote %d bytes for %d frames" % (m.size, len(frames)))
    return m.reshape(len(frames), 224, 224)


def run_torch(path, frames):
    import torch
    import reference
    net = reference.MattingNet().load_manifest(path).eval()
    out = []
    with torch.no_grad():
        for k in range(0, len(frames), 32):
            x = reference.bytes_to_input(np.stack(frames[k:k + 32]))
            out.append(net(x, output="mask").numpy())
    return np.concatenate(out)


def run_teacher(work, images):
    """Teacher mattes (uint8) at each image's own size."""
    with tempfile.TemporaryDirectory() as d:
        pin, pout = os.path.join(d, "t.rgb"), os.path.join(d, "t.mat")
        with open(pin, "wb") as f:
            f.write(struct.pack("<II", len(images), 256))
            for im in images:
                f.write(np.ascontiguousarray(cv2.resize(im, (256, 256), interpolation=cv2.INTER_AREA)[:, :, ::-1]).tobytes())
        subprocess.run(["node", os.path.join(HERE, "teacher_selfie.mjs"), work, pin, pout], check=True,
                       stdout=subprocess.DEVNULL)
        blob = open(pout, "rb").read()
    m = np.frombuffer(blob[8:], np.uint8).reshape(-1, 256, 256)
    return [cv2.resize(mm, (im.shape[1], im.shape[0]), interpolation=cv2.INTER_LINEAR) for mm, im in zip(m, images)]


def iou(a, b, valid=None):
    if valid is not None:
        a, b = a[valid], b[valid]
    u = np.logical_or(a, b).sum()
    return 1.0 if u == 0 else float(np.logical_and(a, b).sum() / u)


def summarise(items, masks):
    rows = []
    for (it, _, t), m in zip(items, masks):
        rows.append(dict(group=it["group"], kind=it["kind"], src=it["src"],
                         iou=iou(m >= 128, t >= 128),
                         mae=float(np.abs(m.astype(np.float32) - t.astype(np.float32)).mean() / 255.0)))
    return rows


def agg(rows, pred=lambda r: True):
    sel = [r for r in rows if pred(r)]
    if not sel:
        return None
    return dict(n=len(sel), iou=float(np.mean([r["iou"] for r in sel])),
                mae=float(np.mean([r["mae"] for r in sel])))


def contact_sheet(path, items, masks, bg, n=12):
    """Rows of: frame, matte, frame over a replaced background."""
    pick = np.linspace(0, len(items) - 1, min(n, len(items))).astype(int)
    tiles = []
    bg = cv2.resize(bg, (224, 224), interpolation=cv2.INTER_AREA).astype(np.float32)
    for i in pick:
        it, img, _ = items[i]
        a = masks[i].astype(np.float32)[..., None] / 255.0
        comp = (a * img + (1 - a) * bg).astype(np.uint8)
        row = np.hstack([img, cv2.cvtColor(masks[i], cv2.COLOR_GRAY2BGR), comp])
        cv2.putText(row, it["group"], (4, 14), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (0, 255, 255), 1)
        tiles.append(row)
    while len(tiles) % 2:
        tiles.append(np.zeros_like(tiles[0]))
    sheet = np.vstack([np.hstack(tiles[k:k + 2]) for k in range(0, len(tiles), 2)])
    cv2.imwrite(path, sheet)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default="/work/train-work")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--engine", help="path of the model_eval program (compiled C++ engine)")
    g.add_argument("--torch", help="weight manifest for the PyTorch reference")
    args = ap.parse_args()
    infer = (lambda fr: run_engine(args.engine, fr)) if args.engine else (lambda fr: run_torch(args.torch, fr))

    out_dir = os.path.join(args.work, "eval")
    os.makedirs(out_dir, exist_ok=True)
    report = dict(runner="C++ engine (%s)" % args.engine if args.engine else "PyTorch reference (%s)" % args.torch)

    held = dataset.held_out(args.work, ("test",))
    room = dataset.held_out(args.work, ("test-same-room",))
    masks = infer([h[1] for h in held])
    masks_room = infer([h[1] for h in room])
    rows = summarise(held, masks)
    rows_room = summarise(room, masks_room)
    report["held_out_all"] = agg(rows)
    report["held_out_call_framing"] = agg(rows, lambda r: r["kind"] in CALL_KINDS)
    report["held_out_whole_photos"] = agg(rows, lambda r: r["kind"] == "photo")
    # Each held-out person counts once, however many frames of them there are.
    groups = sorted(set(r["group"] for r in rows))
    gm = [agg(rows, lambda r, grp=grp: r["group"] == grp) for grp in groups]
    report["held_out_per_person_mean"] = dict(n=len(gm), iou=float(np.mean([g["iou"] for g in gm])),
                                              mae=float(np.mean([g["mae"] for g in gm])))
    report["same_room_clip"] = agg(rows_room)
    report["by_group"] = dict(zip(groups, gm))

    # Human masks.
    voc = os.path.join(args.work, VOC)
    photos, truth = [], []
    for f in sorted(os.listdir(os.path.join(voc, "SegmentationClass"))):
        lab = np.load(os.path.join(voc, "SegmentationClass", f))
        if not (lab == PERSON_CLASS).any():
            continue
        photos.append(cv2.imread(os.path.join(voc, "JPEGImages", f[:-4] + ".jpg")))
        truth.append((f[:-4], lab))
    sq = [dataset.squash(p) for p in photos]
    pm = infer(sq)
    tm = run_teacher(args.work, photos)
    human = []
    for (name, lab), p, m, t in zip(truth, photos, pm, tm):
        up = cv2.resize(m, (p.shape[1], p.shape[0]), interpolation=cv2.INTER_LINEAR)
        valid = lab >= 0
        human.append(dict(photo=name, model_iou=iou(up >= 128, lab == PERSON_CLASS, valid),
                          teacher_iou=iou(t >= 128, lab == PERSON_CLASS, valid)))
    report["human_masks"] = human
    report["human_masks_mean"] = dict(model_iou=float(np.mean([h["model_iou"] for h in human])),
                                      teacher_iou=float(np.mean([h["teacher_iou"] for h in human])))

    bgs = dataset.load_index(args.work)["backgrounds"]
    bg = cv2.imread(os.path.join(args.work, "data", "bg", bgs[len(bgs) // 3]["file"]))
    # One or two frames of every held-out person, and of the same-room clip.
    pick = []
    for grp in groups:
        idx = [i for i, r in enumerate(rows) if r["group"] == grp]
        pick += sorted(set([idx[0], idx[len(idx) // 2]]))[:2 if len(idx) > 4 else 1]
    sheet_items = [held[i] for i in pick] + [room[0], room[len(room) // 2]]
    sheet_masks = [masks[i] for i in pick] + [masks_room[0], masks_room[len(room) // 2]]
    # And the photos with human-drawn masks.
    sheet_items += [(dict(group="labelme:" + name), img, None) for (name, _), img in zip(truth, sq)]
    sheet_masks += list(pm)
    contact_sheet(os.path.join(out_dir, "contact_sheet.png"), sheet_items, sheet_masks, bg, n=len(sheet_items))

    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(dict(report, rows=rows), f, indent=1)
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
