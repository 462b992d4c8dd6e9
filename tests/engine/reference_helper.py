"""Helper of the engine-against-reference test.

  reference_helper.py check
      Exits 0 when PyTorch, OpenCV and numpy import; 3 without PyTorch,
      4 without OpenCV or numpy.

  reference_helper.py run --manifest M --image IMG --size S --out DIR
      Decodes IMG with OpenCV (B, G, R), squashes it to S x S, runs the
      PyTorch reference network on those bytes with the manifest's weights
      rounded to half precision, as the engine's tables store them, and
      writes into DIR:
        input.bgr        the S*S*3 input bytes, as the engine receives them
        <blob>.f32       float32 values of each compared blob, channels
                         fastest (the engine's layout 0)
        mask.u8          the reference's 8-bit matte
        blobs.txt        one line per blob: name height width channels
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_DIR = os.path.join(HERE, "..", "..", "tools", "model")

COMPARED_BLOBS = ("613", "682", "760", "862", "899", "936", "961")


def cmd_check():
    try:
        import torch  # noqa: F401
    except Exception as e:  # noqa: BLE001
        print("reference_helper: %s" % e)
        sys.exit(3)
    try:
        import cv2  # noqa: F401
        import numpy  # noqa: F401
    except Exception as e:  # noqa: BLE001
        print("reference_helper: %s" % e)
        sys.exit(4)


def cmd_run(args):
    import cv2
    import numpy as np
    import torch

    sys.path.insert(0, MODEL_DIR)
    import reference  # noqa: E402

    torch.set_num_threads(2)
    img = cv2.imread(args.image, cv2.IMREAD_COLOR)
    if img is None:
        sys.exit("reference_helper: cannot decode %s" % args.image)
    img = cv2.resize(img, (args.size, args.size), interpolation=cv2.INTER_AREA)
    img = np.ascontiguousarray(img, dtype=np.uint8)
    os.makedirs(args.out, exist_ok=True)
    img.tofile(os.path.join(args.out, "input.bgr"))

    import manifest  # noqa: E402

    # The engine's tables hold every weight in half precision (rounded to
    # nearest even); the reference must compute with those same values.
    entries = manifest.read_manifest(args.manifest)
    for name, (dims, values) in entries.items():
        halves = np.asarray(values, dtype=np.float32).astype(np.float16).astype(np.float32)
        entries[name] = (dims, halves.tolist())
    net = reference.MattingNet().load_manifest(entries).eval()
    with torch.no_grad():
        blobs = net(reference.bytes_to_input(img), output="all")
    lines = []
    for name in COMPARED_BLOBS:
        t = blobs[name]
        _, c, h, w = t.shape
        t.permute(0, 2, 3, 1).contiguous().numpy().astype(np.float32).tofile(
            os.path.join(args.out, name + ".f32"))
        lines.append("%s %d %d %d" % (name, h, w, c))
    mask = blobs["mask"][0].numpy().astype(np.uint8)
    mask.tofile(os.path.join(args.out, "mask.u8"))
    with open(os.path.join(args.out, "blobs.txt"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    p = blobs["961"]
    print("reference: matte probability min %.4f max %.4f mean %.4f; mask mean %.1f"
          % (float(p.min()), float(p.max()), float(p.mean()), float(mask.mean())))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("check")
    r = sub.add_parser("run")
    r.add_argument("--manifest", required=True)
    r.add_argument("--image", required=True)
    r.add_argument("--size", type=int, default=224)
    r.add_argument("--out", required=True)
    args = ap.parse_args()
    if args.cmd == "check":
        cmd_check()
    else:
        cmd_run(args)


if __name__ == "__main__":
    main()
