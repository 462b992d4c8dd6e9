#!/usr/bin/python3
"""A bank of person-free pictures from the packages fetch.sh unpacked, the
regions of them a model takes for a person (hard negatives), and the
held-out sets that measure both.

  /usr/bin/python3 tools/train/bank.py collect [--work DIR]
  /usr/bin/python3 tools/train/bank.py extend  [--work DIR]
  /usr/bin/python3 tools/train/bank.py objects [--work DIR]
  /usr/bin/python3 tools/train/bank.py teacher [--work DIR]
  /usr/bin/python3 tools/train/bank.py mine    [--work DIR] --model M.vqm --tag NAME
  /usr/bin/python3 tools/train/bank.py evalset [--work DIR]
  /usr/bin/python3 tools/train/bank.py sheet   [--work DIR] [--split held] [--indoor]

collect: every raster picture of the listed packages (wallpapers, game
  textures and screenshots, documentation pictures, sample images, HDR
  environment maps tone-mapped and cut into views, the pictures inside the
  gcompris Qt bundles) of at least MIN_SIDE pixels, near-duplicates and flat
  pictures dropped, scaled to at most MAX_SIDE; each with its package, its
  split (whole packages are held out, HELD_SOURCES) and an indoor score.
extend: appends the game textures packed in zip archives (EXTRA_PK3).
objects: cut-outs of things that are not people (Tux Paint's stamps), kept
  where the teacher finds no person in them; distractors for training.
teacher: the selfie teacher on every picture not yet labelled, on the picture itself and on
  four overlapping quarters of it (a person small in a wide view is found
  in a quarter); a picture is kept only where no part of it has a teacher
  person region (matte >= 128) of more than a few pixels, and where OpenCV's
  face detector finds no face.
mine: the model (PyTorch reference of a manifest) on every kept training
  picture, squashed and in crops at call-frame shape; the share of pixels it
  calls person (>= 128) per picture and the boxes of those regions are kept
  (WORK/bank/mine_TAG.json): the hard negatives that training draws more often.
evalset: the held-out sets, from held-out packages and held-out people only:
  person-free indoor photos (whole and crops), and backlit rooms: held-out
  people (prepare.py's test split, with their teacher mattes) composited in
  front of bright held-out rooms and windows the way a webcam sees them,
  labelled by the teacher on the composite. Written to WORK/bank/eval/.

Nothing here is committed: the bank lives in the work folder.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import sys

# Blender's environment maps are OpenEXR; OpenCV reads them only when asked.
os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import dataset  # noqa: E402
import workdir  # noqa: E402

MIN_SIDE = 200
MAX_SIDE = 480
# A picture is person-free where the teacher's person region (>= 128) covers
# at most this share of the picture and of each quarter.
FREE_SHARE = 0.002

# Package -> (file globs under the package folder, licence as the package
# states it). Pictures from the Qt bundles are added by bundle.
SOURCES = {
    "gnome-backgrounds": (["usr/share/backgrounds/**/*"], "CC-BY-SA-3.0 / CC-BY-SA-2.0 (per picture)"),
    "mate-backgrounds": (["usr/share/backgrounds/**/*"], "GPL-2+ / CC-BY-SA (per picture)"),
    "plasma-workspace-wallpapers": (["usr/share/wallpapers/**/*"], "LGPL-3 / CC-BY-SA-4.0 (per picture)"),
    "ukui-wallpapers": (["usr/share/backgrounds/**/*"], "GPL-2+ / CC-BY-SA-4.0"),
    "lomiri-wallpapers": (["usr/share/backgrounds/**/*"], "CC-BY-SA-3.0"),
    "lomiri-wallpapers-16.04": (["usr/share/backgrounds/**/*"], "CC-BY-SA-3.0"),
    "lomiri-wallpapers-20.04": (["usr/share/backgrounds/**/*"], "CC-BY-SA-3.0"),
    "sway-backgrounds": (["usr/share/backgrounds/**/*"], "CC0-1.0"),
    "desktop-base": (["usr/share/desktop-base/**/*"], "GPL-2+ / CC-BY-SA (per theme)"),
    "blender-data": (["usr/share/blender/**/*"], "GPL-2+ / CC0 (studio lights) / CC-BY (HDRIs)"),
    "supertuxkart-data": (["usr/share/games/supertuxkart/data/**/*"], "GPL-3+ / CC-BY-SA-3.0 / CC-BY-SA-4.0 (per file)"),
    "warzone2100-data": (["usr/share/**/*"], "GPL-2+ / CC-BY-SA-3.0"),
    "hedgewars-data": (["usr/share/games/hedgewars/Data/Themes/**/*",
                        "usr/share/games/hedgewars/Data/Graphics/*"], "GPL-2 / FDL-1.3"),
    "opencv-doc": (["usr/share/doc/opencv-doc/**/*"], "BSD-3-Clause / Apache-2.0"),
    "kphotoalbum": (["usr/share/kphotoalbum/demo/*"], "GPL-2+"),
}
GCOMPRIS_RCC = "gcompris-qt-data/usr/share/gcompris-qt/rcc"
GCOMPRIS_LICENCE = "GPL-3+ / CC-BY-SA / CC-BY / CC0 / public domain (per picture, from the bundles' READMEs)"
# Whole packages held out: never trained on, only measured on.
HELD_SOURCES = ("lomiri-wallpapers-16.04", "lomiri-wallpapers-20.04", "ukui-wallpapers",
                "warzone2100-data", "blender-data", "gcompris:details", "gcompris:paintings",
                "supertuxkart-data:held")
# supertuxkart's tracks: some are held out whole (their textures and
# screenshots), the rest train.
STK_HELD_TRACKS = ("mansion", "stk_enterprise", "mines", "hacienda", "xr591", "abyss", "candela_city",
                   "arena_candela_city", "cocoa_temple", "lighthouse")
# kphotoalbum's demo photos without people (landscapes, pets).
KPA_FREE = ("grand_canyon_3.jpg", "skagen.jpg", "skagen_2.jpg", "snow.jpg", "sunset.jpg",
            "spiff.jpg", "spiff_2.jpg", "donna.jpg", "donna_2.jpg", "blackie.jpg")
# Qt bundles left out: the world-music pictures show people (one of them
# held out); the others hold drawings.
GCOMPRIS_SKIP = ("explore_world_music",)
# The held-out person-free indoor pictures (by the picture's path in its
# package): the two rooms and the courtyard arcade of Blender's environment
# maps (views of a furnished room with a window and of a photo studio with
# lights and curtains), supertuxkart's held-out indoor walls, crates, panels
# and grates, and the empty hospital corridor among gcompris's held-out
# paintings (its night café is left out: there are people at the tables).
HELD_INDOOR = ("studiolights/world/interior.exr", "studiolights/world/studio.exr",
               "studiolights/world/courtyard.exr", "tracks/hacienda/crate", "tracks/hacienda/wall",
               "tracks/mines/crate", "tracks/mines/wall", "tracks/stk_enterprise/grate",
               "tracks/stk_enterprise/tile", "tracks/stk_enterprise/ribs", "tracks/stk_enterprise/vert",
               "tracks/stk_enterprise/metal_plates", "VincentVanGogh0012")
# The documentation's pictures of people, or of parts of them, that neither
# the teacher nor the face detector finds (edge images of portraits, a
# cartoon, pedestrians, legs, a face grid; the chessboard shots' hands).
OCV_PEOPLE = ("06.jpg", "05.jpg", "12_translation_match_view_portion_selector.jpg",
              "Sobel_Derivatives_Tutorial_Result.jpg", "VideoDemo_RGB_PETS2006.jpg", "clahe_1.jpg",
              "detect_test2.jpg", "disparity.jpg", "fuzzy_inp_output.jpg", "imgs.jpg", "lbp_yale.jpg",
              "plant_new_backgrounds.jpg", "sample_rec_cyl.jpg", "stereo_undistort.jpg", "lap.jpg",
              "02_single_image_view.jpg", "camshift_result.jpg")
# Pictures the trained-model test uses: never trained on.
CTEST_PICTURES = ("HDRtoneMapping_memorialSample.jpg",)
RASTER = (".jpg", ".jpeg", ".png", ".webp", ".bmp", ".exr", ".hdr")


def bank_dir(work):
    return os.path.join(work, "bank")


def load_bank(work):
    with open(os.path.join(bank_dir(work), "bank.json")) as f:
        return json.load(f)


def save_json(path, obj):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f, indent=0)
    os.replace(tmp, path)


def limit(img, side=MAX_SIDE):
    h, w = img.shape[:2]
    s = side / max(h, w)
    if s < 1:
        img = cv2.resize(img, (int(round(w * s)), int(round(h * s))), interpolation=cv2.INTER_AREA)
    return img


def to_bgr(img):
    """8-bit B, G, R from what cv2 read: grey, with alpha (composited on
    mid grey, and None where most of it is transparent: a sprite), 16-bit,
    or floating-point HDR (tone-mapped)."""
    if img is None:
        return None
    if img.dtype == np.float32 or img.dtype == np.float64:
        x = np.nan_to_num(img.astype(np.float32), nan=0.0, posinf=0.0, neginf=0.0)
        x = np.maximum(x[..., :3] if x.ndim == 3 else x, 0)
        lum = x.mean(axis=2) if x.ndim == 3 else x
        key = float(np.exp(np.log(lum + 1e-4).mean()))
        x = x * (0.25 / max(key, 1e-6))
        x = x / (1 + x)
        img = np.clip(255 * x ** (1 / 2.2), 0, 255).astype(np.uint8)
    elif img.dtype == np.uint16:
        img = (img >> 8).astype(np.uint8)
    if img.ndim == 2:
        img = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    if img.shape[2] == 4:
        a = img[..., 3:].astype(np.float32) / 255
        if (a < 0.9).mean() > 0.05:
            return None
        img = (img[..., :3] * a + 128 * (1 - a)).astype(np.uint8)
    return np.ascontiguousarray(img[..., :3])


def equirect_views(img, n=6, fov=75.0, out=(480, 360)):
    """Perspective views of an equirectangular environment map: n headings
    around the horizon, level, as a camera in that room would see them."""
    H, W = img.shape[:2]
    w, h = out
    f = 0.5 * w / np.tan(np.radians(fov) / 2)
    xs, ys = np.meshgrid(np.arange(w) - w / 2 + 0.5, np.arange(h) - h / 2 + 0.5)
    d = np.stack([xs, ys, np.full_like(xs, f)], -1)
    d /= np.linalg.norm(d, axis=-1, keepdims=True)
    views = []
    for k in range(n):
        yaw = 2 * np.pi * k / n
        x = d[..., 0] * np.cos(yaw) + d[..., 2] * np.sin(yaw)
        z = -d[..., 0] * np.sin(yaw) + d[..., 2] * np.cos(yaw)
        lon = np.arctan2(x, z)
        lat = np.arcsin(np.clip(d[..., 1], -1, 1))
        mx = ((lon / (2 * np.pi) + 0.5) * W).astype(np.float32) % W
        my = ((lat / np.pi + 0.5) * H).astype(np.float32)
        views.append(cv2.remap(img, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_WRAP))
    return views


def indoor_score(img):
    """A rough indoor score in [0, 1] from what rooms have and landscapes do
    not: many long near-vertical and near-horizontal edges (walls, shelves,
    frames, doors), little sky-blue at the top, little green."""
    sm = cv2.resize(img, (160, 120), interpolation=cv2.INTER_AREA)
    hsv = cv2.cvtColor(sm, cv2.COLOR_BGR2HSV)
    h, s, v = hsv[..., 0].astype(np.int32), hsv[..., 1].astype(np.int32), hsv[..., 2].astype(np.int32)
    top = slice(0, 40)
    sky = (((h[top] >= 90) & (h[top] <= 130) & (s[top] > 40) & (v[top] > 120)) |
           ((s[top] < 25) & (v[top] > 215))).mean()
    green = ((h >= 35) & (h <= 85) & (s > 60) & (v > 40)).mean()
    g = cv2.cvtColor(sm, cv2.COLOR_BGR2GRAY).astype(np.float32)
    gx = cv2.Sobel(g, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(g, cv2.CV_32F, 0, 1, ksize=3)
    mag = np.hypot(gx, gy)
    strong = mag > 60
    ang = np.degrees(np.arctan2(np.abs(gy), np.abs(gx)))
    axis = strong & ((ang < 10) | (ang > 80))
    # Straight edges: axis-aligned edge pixels that line up along rows/columns.
    vert = (np.abs(gx) > 60) & (ang < 10)
    horiz = (np.abs(gy) > 60) & (ang > 80)
    col_runs = (vert.sum(axis=0) > 25).mean()
    row_runs = (horiz.sum(axis=1) > 35).mean()
    lines = min(1.0, 2.5 * (col_runs + row_runs)) * (0.5 + 0.5 * min(1.0, axis.sum() / max(1, strong.sum()) * 2))
    score = lines * (1 - min(1.0, 1.6 * sky)) * (1 - min(1.0, 2.0 * green))
    return float(np.clip(score, 0, 1))


def _stk_split(rel):
    parts = rel.split("/")
    if "tracks" in parts:
        t = parts[parts.index("tracks") + 1]
        return "held" if t in STK_HELD_TRACKS else "train", "supertuxkart-data:" + ("held" if t in STK_HELD_TRACKS else t)
    return "train", "supertuxkart-data"


def _adder(work, items, seen):
    out = bank_dir(work)

    def add(img, pkg, src, group, split, licence):
        img = to_bgr(img)
        if img is None or min(img.shape[:2]) < MIN_SIDE:
            return
        img = limit(img)
        if float(img.std()) < 12:    # flat: a colour fill, a mask
            return
        key = hashlib.md5((cv2.resize(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY), (12, 12),
                                      interpolation=cv2.INTER_AREA) // 16).tobytes()).hexdigest()
        if key in seen:
            return
        seen.add(key)
        i = len(items)
        cv2.imwrite(os.path.join(out, "img", "%05d.jpg" % i), img, [cv2.IMWRITE_JPEG_QUALITY, 93])
        items.append(dict(id=i, pkg=pkg, src=src, group=group, split=split, licence=licence,
                          h=int(img.shape[0]), w=int(img.shape[1]), indoor=indoor_score(img),
                          bright=bright_room_score(img)))
    return add


def collect(work):
    pk = os.path.join(work, "pkgs")
    out = bank_dir(work)
    os.makedirs(os.path.join(out, "img"), exist_ok=True)
    items, seen = [], set()
    add = _adder(work, items, seen)

    for pkg, (globs, lic) in SOURCES.items():
        root = os.path.join(pk, pkg)
        if not os.path.isdir(root):
            print("bank: no package folder %s (fetch.sh)" % root, flush=True)
            continue
        files = sorted(set(f for g in globs for f in glob.glob(os.path.join(root, g), recursive=True)))
        for f in files:
            if not f.lower().endswith(RASTER) or not os.path.isfile(f):
                continue
            rel = os.path.relpath(f, root)
            if pkg == "opencv-doc" and "/html/" not in "/" + rel and "examples/data" not in rel:
                continue
            if pkg == "blender-data" and "/matcap/" in rel:
                continue
            if pkg == "kphotoalbum" and os.path.basename(rel) not in KPA_FREE:
                continue     # its other photos show people, some of them held out
            if "messi" in rel.lower():
                continue     # copies of a held-out photo
            split = "held" if pkg in HELD_SOURCES else "train"
            group = pkg
            if pkg == "supertuxkart-data":
                split, group = _stk_split(rel)
            flags = cv2.IMREAD_UNCHANGED | (cv2.IMREAD_ANYDEPTH if f.lower().endswith((".exr", ".hdr")) else 0)
            try:
                img = cv2.imread(f, flags)
            except cv2.error:
                img = None
            if img is None:
                continue
            if f.lower().endswith((".exr", ".hdr")) and img.shape[1] >= 2 * img.shape[0] - 2:
                base = to_bgr(img)
                if base is None:
                    continue
                for k, v in enumerate(equirect_views(base)):
                    add(v, pkg, "%s#view%d" % (rel, k), group + ":" + os.path.basename(rel), split, lic)
                continue
            add(img, pkg, rel, group, split, lic)
        print("bank: %s done, %d pictures so far" % (pkg, len(items)), flush=True)

    import rcc
    for b in sorted(glob.glob(os.path.join(pk, GCOMPRIS_RCC, "*.rcc"))):
        name = os.path.basename(b)[:-4]
        if name in GCOMPRIS_SKIP:
            continue
        try:
            fs = rcc.files(b)
        except Exception as e:   # noqa: BLE001 - a bundle this reader does not know
            print("bank: %s: %s" % (name, e), flush=True)
            continue
        for k in sorted(fs):
            if not k.lower().endswith((".jpg", ".jpeg", ".png", ".webp")):
                continue
            img = cv2.imdecode(np.frombuffer(fs[k], np.uint8), cv2.IMREAD_UNCHANGED)
            grp = "gcompris:" + name
            add(img, "gcompris-qt-data", name + ".rcc:" + k, grp, "held" if grp in HELD_SOURCES else "train",
                GCOMPRIS_LICENCE)
    print("bank: gcompris done, %d pictures" % len(items), flush=True)
    save_json(os.path.join(out, "bank.json"), dict(items=items))
    held = sum(it["split"] == "held" for it in items)
    print("bank: %d pictures (%d held out), %d with indoor score >= 0.4"
          % (len(items), held, sum(it["indoor"] >= 0.4 for it in items)))


# Added by `extend` after the first collection (appended, so that the ids of
# the pictures already collected, mined and trained on stay as they are).
EXTRA_PK3 = {"openarena-081-textures": ("usr/share/games/openarena/baseoa/pak4-textures.pk3", "GPL-2+")}
STAMPS = "tuxpaint-stamps-default/usr/share/tuxpaint/stamps"
STAMP_LICENCE = "GPL-2"
# Stamp categories of things, not people (people, clothes, military and
# medical ones are left out).
STAMP_KINDS = ("household", "food", "hobbies", "plants", "vehicles", "town", "animals", "sports", "seasonal")




def extend(work):
    """Appends the pictures of EXTRA_PK3 (game textures packed in zip
    archives) to the bank."""
    import zipfile
    bank = load_bank(work)
    items = bank["items"]
    d = os.path.join(bank_dir(work), "img")
    seen = set()
    for it in items:
        img = cv2.imread(os.path.join(d, "%05d.jpg" % it["id"]))
        seen.add(hashlib.md5((cv2.resize(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY), (12, 12),
                                         interpolation=cv2.INTER_AREA) // 16).tobytes()).hexdigest())
    done = set(it["src"] for it in items)
    add = _adder(work, items, seen)
    n0 = len(items)
    for pkg, (rel, lic) in EXTRA_PK3.items():
        path = os.path.join(work, "pkgs", pkg, rel)
        if not os.path.exists(path):
            print("bank extend: no %s (fetch.sh)" % path)
            continue
        with zipfile.ZipFile(path) as z:
            for name in sorted(z.namelist()):
                src = rel + ":" + name
                if not name.lower().endswith((".jpg", ".jpeg", ".png")) or src in done:
                    continue
                img = cv2.imdecode(np.frombuffer(z.read(name), np.uint8), cv2.IMREAD_UNCHANGED)
                folder = name.split("/")[1] if name.count("/") >= 2 else "misc"
                add(img, pkg, src, pkg + ":" + folder, "train", lic)
    save_json(os.path.join(bank_dir(work), "bank.json"), bank)
    print("bank extend: %d pictures added, %d in all" % (len(items) - n0, len(items)))


def objects(work):
    """Cut-outs of things that are not people (Tux Paint's photo stamps of
    household things, food, plants, vehicles, buildings, animals), kept
    where the teacher finds no person in them over a grey and over a
    patterned backdrop: WORK/bank/objects/NNNNN.png (B, G, R, alpha)."""
    import node_teacher
    root = os.path.join(work, "pkgs", STAMPS)
    out = os.path.join(bank_dir(work), "objects")
    os.makedirs(out, exist_ok=True)
    cands = []
    for kind in STAMP_KINDS:
        for f in sorted(glob.glob(os.path.join(root, kind, "**", "*.png"), recursive=True)):
            im = cv2.imread(f, cv2.IMREAD_UNCHANGED)
            if im is None or im.ndim != 3 or im.shape[2] != 4 or min(im.shape[:2]) < 48:
                continue
            a = im[..., 3]
            if (a > 128).mean() < 0.08 or (a > 128).mean() > 0.95:
                continue
            im = limit(im, 256)
            cands.append((os.path.relpath(f, root), kind, im))
    views = []
    for _, _, im in cands:
        a = im[..., 3:].astype(np.float32) / 255
        for bg in (np.full(im.shape[:2] + (3,), 128, np.float32),
                   np.indices(im.shape[:2]).sum(0)[..., None] % 32 * 6.0 + 40):
            pad = np.ascontiguousarray((im[..., :3] * a + bg * (1 - a)).astype(np.uint8))
            views.append(cv2.copyMakeBorder(pad, 32, 32, 32, 32, cv2.BORDER_REPLICATE))
    m = node_teacher.run("teacher_selfie.mjs", work, views, 256, cv2.INTER_AREA) if views else []
    kept = []
    for k, (rel, kind, im) in enumerate(cands):
        if max(float((m[2 * k] >= 128).mean()), float((m[2 * k + 1] >= 128).mean())) > 0.01:
            continue
        name = "%05d.png" % len(kept)
        cv2.imwrite(os.path.join(out, name), im)
        kept.append(dict(file=name, src=rel, kind=kind, licence=STAMP_LICENCE))
    save_json(os.path.join(bank_dir(work), "objects.json"), dict(objects=kept))
    print("bank objects: %d of %d stamps kept (the teacher finds no person in them)" % (len(kept), len(cands)))


def allowed(it):
    """False for a picture that must not be in the bank whatever the
    teacher says (see collect)."""
    base = os.path.basename(it["src"])
    if it["pkg"] == "kphotoalbum" and base not in KPA_FREE:
        return False
    if it["group"].split(":")[0] == "gcompris" and it["group"].split(":")[1] in GCOMPRIS_SKIP:
        return False
    if base in CTEST_PICTURES:
        return False     # the trained-model test's own pictures
    if base in OCV_PEOPLE or base.startswith("homography_") or any(
            w in it["src"].lower() for w in ("lena", "face", "yale", "people", "person", "pedestrian")):
        return False
    if re.search(r"examples/data/(left|right)\d+\.jpg$", it["src"]):
        return False     # a man holding a chessboard, whom the teacher misses
    return "messi" not in it["src"].lower()


def face_count(cascade, img):
    """Faces OpenCV's Haar cascade finds (the documentation's pictures
    include face data sets in grey that the teacher does not take for
    people)."""
    g = cv2.equalizeHist(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
    return len(cascade.detectMultiScale(g, 1.1, 5, minSize=(20, 20)))


def _quarters(img):
    h, w = img.shape[:2]
    return [img[y:y + h * 5 // 8, x:x + w * 5 // 8] for y in (0, h * 3 // 8) for x in (0, w * 3 // 8)]


CASCADE = "opencv-data/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"


def teacher(work):
    import node_teacher
    bank = load_bank(work)
    d = os.path.join(bank_dir(work), "img")
    chunk = 400
    items = bank["items"]
    cascade = cv2.CascadeClassifier(os.path.join(work, "pkgs", CASCADE))
    if cascade.empty():
        raise SystemExit("bank teacher: no face cascade %s (fetch.sh)" % os.path.join(work, "pkgs", CASCADE))
    for it in items:
        if "faces" not in it:
            it["faces"] = face_count(cascade, cv2.imread(os.path.join(d, "%05d.jpg" % it["id"])))
        if "teacher" in it:
            it["free"] = bool(max(it["teacher"]) <= FREE_SHARE) and allowed(it) and it["faces"] == 0
    save_json(os.path.join(bank_dir(work), "bank.json"), bank)
    for k in range(0, len(items), chunk):
        part = [it for it in items[k:k + chunk] if "teacher" not in it]
        if not part:
            continue
        views = []
        for it in part:
            img = cv2.imread(os.path.join(d, "%05d.jpg" % it["id"]))
            it.setdefault("bright", bright_room_score(img))
            views += [img] + _quarters(img)
        m = node_teacher.run("teacher_selfie.mjs", work, views, 256, cv2.INTER_AREA)
        for j, it in enumerate(part):
            shares = [float((mm >= 128).mean()) for mm in m[5 * j:5 * j + 5]]
            it["teacher"] = [round(s, 5) for s in shares]
            it["free"] = bool(max(shares) <= FREE_SHARE) and allowed(it) and it["faces"] == 0
        save_json(os.path.join(bank_dir(work), "bank.json"), bank)
        print("bank teacher: %d/%d, %d person-free so far" %
              (min(k + chunk, len(items)), len(items), sum(it.get("free", False) for it in items)), flush=True)
    free = [it for it in items if it.get("free")]
    print("bank teacher: %d of %d person-free (%d held out, %d indoor >= 0.4)" %
          (len(free), len(items), sum(it["split"] == "held" for it in free),
           sum(it["indoor"] >= 0.4 for it in free)))


def _call_crops(img, r, n=2):
    """Crops of a picture at a call camera's shape (4:3 or 16:9), the size
    of a wall behind somebody: 40-90 % of the picture."""
    h, w = img.shape[:2]
    out = []
    for _ in range(n):
        asp = 4 / 3 if r.random() < 0.6 else 16 / 9
        cw = w * r.uniform(0.4, 0.9)
        ch = cw / asp
        if ch > h:
            ch = h * r.uniform(0.6, 1.0)
            cw = ch * asp
        cw, ch = int(min(cw, w)), int(min(ch, h))
        x0, y0 = int(r.uniform(0, w - cw + 1)), int(r.uniform(0, h - ch + 1))
        out.append(((x0, y0, cw, ch), img[y0:y0 + ch, x0:x0 + cw]))
    return out


def mine(work, model, tag, threads):
    import torch
    import reference
    torch.set_num_threads(threads)
    net = reference.MattingNet().load_manifest(model).eval()
    bank = load_bank(work)
    d = os.path.join(bank_dir(work), "img")
    items = [it for it in bank["items"] if it.get("free") and it["split"] == "train"]
    r = np.random.default_rng(7)
    res = {}
    views, owners = [], []
    for it in items:
        img = cv2.imread(os.path.join(d, "%05d.jpg" % it["id"]))
        views.append(((0, 0, img.shape[1], img.shape[0]), img))
        owners.append(it["id"])
        for c in _call_crops(img, r):
            views.append(c)
            owners.append(it["id"])
    with torch.no_grad():
        for k in range(0, len(views), 64):
            part = views[k:k + 64]
            x = reference.bytes_to_input(np.stack([dataset.squash(v) for _, v in part]))
            m = net(x, output="mask").numpy()
            for (box, v), mm, oid in zip(part, m, owners[k:k + 64]):
                hot = (mm >= 128).astype(np.uint8)
                share = float(hot.mean())
                e = res.setdefault(oid, dict(share=0.0, boxes=[]))
                e["share"] = max(e["share"], share)
                if share < 0.005:
                    continue
                # Boxes of the regions called person, in picture pixels.
                n, _, stats, _ = cv2.connectedComponentsWithStats(hot, connectivity=8)
                x0, y0, cw, ch = box
                for s in stats[1:]:
                    if s[4] < 0.003 * hot.size:
                        continue
                    bx = x0 + s[0] * cw / 224.0
                    by = y0 + s[1] * ch / 224.0
                    e["boxes"].append([int(bx), int(by), max(4, int(s[2] * cw / 224.0)),
                                       max(4, int(s[3] * ch / 224.0)), round(s[4] / hot.size, 4)])
            if (k // 64) % 20 == 0:
                print("mine: %d/%d views" % (k + len(part), len(views)), flush=True)
    out = dict(model=model, tag=tag, items={str(k): v for k, v in res.items()})
    save_json(os.path.join(bank_dir(work), "mine_%s.json" % tag), out)
    shares = np.array([v["share"] for v in res.values()])
    print("mine %s: %d pictures, called person on >= 0.5 %% of some view: %d, >= 5 %%: %d, mean %.4f"
          % (tag, len(shares), (shares >= 0.005).sum(), (shares >= 0.05).sum(), shares.mean()))


# -- held-out sets --------------------------------------------------------
def bright_room_score(img):
    """Share of the picture that is bright (a window, a lit wall, a lamp)."""
    g = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    return float((g > 190).mean())


def evalset(work, n_backlit=8):
    import node_teacher
    bank = load_bank(work)
    d = os.path.join(bank_dir(work), "img")
    out = os.path.join(bank_dir(work), "eval")
    os.makedirs(out, exist_ok=True)
    sel = [it["id"] for it in bank["items"] if it.get("free") and it["split"] == "held"
           and any(k in it["src"] for k in HELD_INDOOR)]
    byid = {it["id"]: it for it in bank["items"]}
    r = np.random.default_rng(2027)
    neg = []
    for i in sel:
        it = byid[i]
        img = cv2.imread(os.path.join(d, "%05d.jpg" % i))
        frames = [img] + [c for _, c in _call_crops(img, r, 2)]
        for k, f in enumerate(frames):
            name = "neg_%05d_%d.png" % (i, k)
            cv2.imwrite(os.path.join(out, name), dataset.squash(f))
            neg.append(dict(file=name, group=it["group"], src=it["src"]))
    # Backlit rooms: held-out people in front of bright held-out rooms.
    people = [(it, img, m) for it, img, m in
              ((it,) + dataset.load_sample(work, it) for it in dataset.load_index(work)["samples"]
               if it["split"] == "test")
              if it["kind"] in ("frame", "crop") and it["cover"] > 0.08 and it["touch"][0] < 0.3
              and not (it["cover"] > 0.5 and it["touch"][2] > 0.5 and it["touch"][3] > 0.5)]
    # One sample per person group at a time, in turn.
    groups = sorted(set(it["group"] for it, _, _ in people))
    rooms = [i for i in sel if bright_room_score(cv2.imread(os.path.join(d, "%05d.jpg" % i))) > 0.05] or sel
    comps, frames = [], []
    for gi, g in enumerate(groups):
        mine_g = [p for p in people if p[0]["group"] == g]
        for k in range(n_backlit):
            it, im, m = mine_g[int(r.integers(len(mine_g)))]
            room = cv2.imread(os.path.join(d, "%05d.jpg" % rooms[int(r.integers(len(rooms)))]))
            W, H = (320, 240) if r.random() < 0.65 else (384, 216)
            bg = dataset.crop_resize(room, W, H, r)
            img, lab = dataset.call_paste(r, bg.astype(np.float32), np.zeros((H, W), np.float32), im, m, W, H)
            img = dataset.backlight(r, img, lab)
            u8 = dataset.squash(np.clip(img, 0, 255).astype(np.uint8))
            name = "backlit_%02d_%d.png" % (gi, k)
            cv2.imwrite(os.path.join(out, name), u8)
            cv2.imwrite(os.path.join(out, name[:-4] + "_paste.png"),
                        dataset.squash(np.clip(lab * 255, 0, 255).astype(np.uint8), interp=cv2.INTER_LINEAR))
            comps.append(dict(file=name, group=g, src=it["src"]))
            frames.append(u8)
    tm = node_teacher.run("teacher_selfie.mjs", work, frames, 256, cv2.INTER_AREA)
    kept = []
    for c, t in zip(comps, tm):
        t = cv2.resize(t, (224, 224), interpolation=cv2.INTER_AREA)
        pa = cv2.imread(os.path.join(out, c["file"][:-4] + "_paste.png"), cv2.IMREAD_GRAYSCALE)
        a, b = t >= 128, pa >= 128
        agree = float((a & b).sum() / max(1, (a | b).sum()))
        # Where the teacher does not find the pasted person, its matte can
        # be no reference: such a composite is left out.
        if agree < 0.5:
            continue
        c["teacher_paste"] = round(agree, 4)
        cv2.imwrite(os.path.join(out, c["file"][:-4] + "_t.png"), t)
        kept.append(c)
    print("evalset: %d of %d backlit composites kept (the teacher finds the pasted person)" % (len(kept), len(comps)))
    comps = kept
    save_json(os.path.join(out, "evalset.json"), dict(negatives=neg, backlit=comps))
    print("evalset: %d person-free frames from %d held-out pictures (%d sources), %d backlit composites of %d people"
          % (len(neg), len(sel), len(set(n["group"] for n in neg)), len(comps), len(groups)))


def sheet(work, split, indoor, minimum, out, free_only=False, cols=10, limit_n=400):
    bank = load_bank(work)
    d = os.path.join(bank_dir(work), "img")
    sel = [it for it in bank["items"] if it["split"] == split and (not free_only or it.get("free"))
           and it["indoor"] >= minimum]
    sel.sort(key=lambda it: -it["indoor"])
    sel = sel[:limit_n]
    tiles = []
    for it in sel:
        t = cv2.resize(cv2.imread(os.path.join(d, "%05d.jpg" % it["id"])), (160, 120), interpolation=cv2.INTER_AREA)
        cv2.putText(t, "%d %.2f" % (it["id"], it["indoor"]), (2, 12), cv2.FONT_HERSHEY_SIMPLEX, 0.4, (0, 255, 255), 1)
        tiles.append(t)
    while len(tiles) % cols:
        tiles.append(np.zeros((120, 160, 3), np.uint8))
    rows = [np.hstack(tiles[k:k + cols]) for k in range(0, len(tiles), cols)]
    cv2.imwrite(out, np.vstack(rows) if rows else np.zeros((8, 8, 3), np.uint8))
    print("sheet: %d pictures -> %s" % (len(sel), out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd", choices=["collect", "extend", "objects", "teacher", "mine", "evalset", "sheet"])
    ap.add_argument("--work", default=workdir.default())
    ap.add_argument("--model", help="manifest to mine with")
    ap.add_argument("--tag", default="v6")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--split", default="held")
    ap.add_argument("--min-indoor", type=float, default=0.0)
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.cmd == "collect":
        collect(args.work)
    elif args.cmd == "extend":
        extend(args.work)
    elif args.cmd == "objects":
        objects(args.work)
    elif args.cmd == "teacher":
        teacher(args.work)
    elif args.cmd == "mine":
        if not args.model:
            raise SystemExit("mine: --model M.vqm")
        mine(args.work, args.model, args.tag, args.threads)
    elif args.cmd == "evalset":
        evalset(args.work)
    else:
        sheet(args.work, args.split, None, args.min_indoor,
              args.out or os.path.join(bank_dir(args.work), "sheet_%s.png" % args.split))


if __name__ == "__main__":
    main()
