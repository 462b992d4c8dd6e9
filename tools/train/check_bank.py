#!/usr/bin/python3
"""Checks of the bank's pieces on drawn pictures (no packages needed):
which pictures may enter the bank, the indoor score, the views of an
environment map, the backlight a webcam adds, the call-frame paste, and the
crops drawn around mined regions.

  /usr/bin/python3 tools/train/check_bank.py
"""
import json
import os
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bank  # noqa: E402
import dataset  # noqa: E402

failures = []


def check(ok, what):
    print("%s  %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def item(pkg, src):
    return dict(pkg=pkg, src=src, group=pkg)


# Pictures that must never be negatives: people the teacher misses, held-out
# photos, the test's own picture.
for pkg, src, want in [
        ("kphotoalbum", "usr/share/kphotoalbum/demo/pool.jpg", False),
        ("kphotoalbum", "usr/share/kphotoalbum/demo/snow.jpg", True),
        ("opencv-doc", "usr/share/doc/opencv-doc/examples/data/left01.jpg", False),
        ("opencv-doc", "usr/share/doc/opencv-doc/examples/data/left.jpg", True),
        ("opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/lbp_yale.jpg", False),
        ("opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/homography_pose.jpg", False),
        ("opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/HDRtoneMapping_memorialSample.jpg", False),
        ("opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg", False),
        ("opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/messi_copy.jpg", False),
        ("gcompris-qt-data", "explore_world_music.rcc:resource/music/ireland.webp", False),
        ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Wood.jpg", True)]:
    it = item(pkg, src)
    if pkg == "gcompris-qt-data":
        it["group"] = "gcompris:explore_world_music"
    check(bank.allowed(it) == want, "allowed(%s) is %s" % (os.path.basename(src), want))

# Indoor score: a wall with shelves and a door against a sky over grass.
room = np.full((240, 320, 3), 170, np.uint8)
for x in range(20, 320, 40):
    cv2.rectangle(room, (x, 30), (x + 25, 220), (60, 40, 30), -1)
for y in range(60, 220, 50):
    cv2.line(room, (0, y), (319, y), (20, 20, 20), 3)
land = np.zeros((240, 320, 3), np.uint8)
land[:120] = (230, 170, 90)      # sky blue (B, G, R)
land[120:] = (40, 160, 60)       # grass
check(bank.indoor_score(room) > 0.4 > bank.indoor_score(land),
      "indoor score: room %.2f > 0.4 > landscape %.2f" % (bank.indoor_score(room), bank.indoor_score(land)))

# Environment-map views: view k looks along longitude 2 pi k / n, level.
H, W = 256, 512
env = np.zeros((H, W, 3), np.uint8)
env[..., 0] = (np.arange(W) * 256 // W).astype(np.uint8)[None, :]     # blue = longitude
env[..., 1] = (np.arange(H) * 256 // H).astype(np.uint8)[:, None]     # green = latitude
views = bank.equirect_views(env, n=4, out=(64, 48))
centre = [int(v[24, 32, 0]) for v in views]
want = [128, 192, 0, 64]          # x = (lon / 2 pi + 1/2) W for lon 0, pi/2, pi, 3 pi/2
check(all(min(abs(c - w), 256 - abs(c - w)) <= 3 for c, w in zip(centre, want)),
      "environment views look along their headings (centre blue %s, want %s)" % (centre, want))
check(all(abs(int(v[24, 32, 1]) - 128) <= 3 for v in views), "environment views are level")

# Backlight: the person darker, the background brighter, nothing out of range.
r = np.random.default_rng(3)
img = np.full((120, 160, 3), 120, np.float32)
lab = np.zeros((120, 160), np.float32)
cv2.ellipse(lab, (80, 80), (30, 45), 0, 0, 360, 1.0, -1)
out = dataset.backlight(r, img.copy(), lab.copy())
inner = cv2.erode(lab, np.ones((9, 9), np.uint8)) > 0.5
outer = cv2.dilate(lab, np.ones((25, 25), np.uint8)) < 0.5
check(out[inner].mean() < 100 < 140 < out[outer].mean(),
      "backlight: person %.0f darker, background %.0f brighter than 120" % (out[inner].mean(), out[outer].mean()))
check(out.min() >= 0 and out.max() <= 255 and out.dtype == np.float32, "backlight stays in 0..255")

# Call-frame paste: the person fills most of the frame height, cut by the
# bottom edge; the canvas changes only where the label has the person.
cut = np.zeros((200, 120), np.uint8)
cv2.ellipse(cut, (60, 60), (30, 40), 0, 0, 360, 255, -1)       # head
cv2.rectangle(cut, (10, 100), (110, 199), 255, -1)              # shoulders to the picture's bottom
person = np.full((200, 120, 3), 50, np.uint8)
tall, bottom, clean = 0, 0, True
for seed in range(20):
    r = np.random.default_rng(seed)
    canvas = np.full((240, 320, 3), 200, np.float32)
    label = np.zeros((240, 320), np.float32)
    dataset.call_paste(r, canvas, label, person, cut, 320, 240)
    ys = np.nonzero(label.max(axis=1) > 0.5)[0]
    tall += len(ys) > 0 and (ys.max() - min(ys.min(), 239) + 1) >= 0.6 * 240
    bottom += label[-1].max() > 0.5
    clean &= bool(np.all(canvas[label == 0] == 200))
check(tall >= 18 and bottom >= 18, "call paste: person %d/20 tall, %d/20 cut by the bottom edge" % (tall, bottom))
check(clean, "call paste changes the canvas only under the person")

# Crops around mined regions contain the region.
with tempfile.TemporaryDirectory() as d:
    os.makedirs(os.path.join(d, "bank", "img"))
    pic = np.zeros((300, 400, 3), np.uint8)
    pic[100:140, 250:290] = 255                                  # the region a model called person
    cv2.imwrite(os.path.join(d, "bank", "img", "00000.png"), pic)
    os.rename(os.path.join(d, "bank", "img", "00000.png"), os.path.join(d, "bank", "img", "00000.jpg"))
    with open(os.path.join(d, "bank", "bank.json"), "w") as f:
        json.dump(dict(items=[dict(id=0, split="train", free=True, indoor=0.0, bright=0.0)]), f)
    with open(os.path.join(d, "bank", "mine_t.json"), "w") as f:
        json.dump(dict(items={"0": dict(share=0.2, boxes=[[250, 100, 40, 40, 0.01]])}), f)
    b = dataset.Bank(d, ["t"])
    hits = sum(float(b.draw(np.random.default_rng(s), 160, 120).mean()) > 0 for s in range(40))
    check(b.n_hard == 1 and 40 > hits >= 20,
          "mined region drawn in %d of 40 crops (about 60 %% around it, the rest anywhere)" % hits)

print("all checks passed" if not failures else "%d checks failed" % len(failures))
sys.exit(1 if failures else 0)
