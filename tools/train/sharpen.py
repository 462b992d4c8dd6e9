#!/usr/bin/python3
"""Makes a model's matte as decided as the teacher's labels, without moving
its decision: the last convolution (3 x 3, four channels to the logit, no
bias) is multiplied by a factor k, so the logit is k times larger and the
matte steeper, while its sign, and so the matte's side of one half, stays
(the 8-bit mask's threshold at 128 moves by 0.008 in the logit, over k).

k is chosen on TRAINING frames (never on held-out ones): the smallest k with
which the share of undecided matte pixels (values 64..191) is no larger
than the share in the teacher's labels of the same frames, or, with
--share S, no larger than S.

  /usr/bin/python3 tools/train/sharpen.py --work W IN.vqm OUT.vqm [--k K | --share S]
"""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import dataset  # noqa: E402
import workdir  # noqa: E402
import manifest  # noqa: E402
import reference  # noqa: E402
import train  # noqa: E402

LAST = "t_net.segmentation_head.conv.5.weight"


def undecided_share(p):
    m = np.clip(np.trunc(p * 255.0), 0, 255)
    return float(((m >= 64) & (m <= 191)).mean())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=workdir.default())
    ap.add_argument("--frames", type=int, default=512)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--k", type=float, help="use this factor instead of choosing one")
    ap.add_argument("--share", type=float,
                    help="choose k for this undecided share of the training frames, not the teacher's")
    ap.add_argument("--harder", action="store_true")
    ap.add_argument("inp")
    ap.add_argument("out")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    ent = manifest.read_manifest(args.inp)
    k = args.k
    if k is None:
        net = reference.MattingNet().load_manifest(ent).eval()
        comp = dataset.Composer(args.work, seed=123, mosaic=0.25, photo_weight=1.5, scene_weight=4,
                                harder=args.harder)
        frames, labels = zip(*[comp.frame(i) for i in range(args.frames)])
        z = []
        with torch.no_grad():
            for s in range(0, len(frames), 32):
                x = torch.from_numpy(np.stack(frames[s:s + 32])).permute(0, 3, 1, 2).float()
                z.append(net(x, output="logit")[:, 0].numpy())
        z = np.concatenate(z)
        target = undecided_share(np.stack(labels)) if args.share is None else args.share
        lo, hi = 1.0, 16.0
        if undecided_share(1 / (1 + np.exp(-z))) <= target:
            hi = 1.0
        for _ in range(20):
            mid = 0.5 * (lo + hi)
            if undecided_share(1 / (1 + np.exp(-mid * z))) <= target:
                hi = mid
            else:
                lo = mid
        k = hi
        print("%s: %.2f%% undecided; model: %.2f%%; k = %.3f gives %.2f%%"
              % ("teacher labels" if args.share is None else "asked for", 100 * target, 100 * undecided_share(1 / (1 + np.exp(-z))), k,
                 100 * undecided_share(1 / (1 + np.exp(-k * z)))))
    dims, v = ent[LAST]
    ent[LAST] = (dims, (np.asarray(v, np.float32) * k).astype(np.float16).astype(np.float32))
    reference.check_half_range(ent)
    manifest.write_manifest(args.out, ent, dtype="f16")
    print("k = %.3f -> %s" % (k, args.out))


if __name__ == "__main__":
    main()
