#!/usr/bin/python3
"""Averages the weights of several checkpoints of one run and exports the
mean as a manifest.

Checkpoints taken along the tail of one training schedule lie in one basin;
their mean usually carries over to unseen people a little better than any
single one of them. The BatchNorm statistics of a mean of weights are not
the mean of the statistics, so they are measured again on training frames
(each BatchNorm's running mean and variance over all of them, with equal
weight per batch) before the export folds them.

  /usr/bin/python3 tools/train/average.py --out OUT.vqm [--save-ckpt OUT.pt] CKPT [CKPT ...]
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
import reference  # noqa: E402
import train  # noqa: E402


def mean_state(paths):
    states = [torch.load(p, map_location="cpu")["model"] for p in paths]
    out = {}
    for k, v in states[0].items():
        if v.is_floating_point():
            out[k] = sum(s[k] for s in states) / len(states)
        else:
            out[k] = v.clone()
    return out


def measure_bn(net, frames, batch=32):
    """Running statistics of every BatchNorm over the given frames."""
    bns = [m for m in net.modules() if isinstance(m, torch.nn.modules.batchnorm._BatchNorm)]
    for m in bns:
        m.reset_running_stats()
        m.momentum = None          # cumulative mean over the batches
    net.train()
    with torch.no_grad():
        for k in range(0, len(frames), batch):
            x = torch.from_numpy(np.stack(frames[k:k + batch])).permute(0, 3, 1, 2).float()
            net(x, output="logit")
    net.eval()
    return len(bns)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=workdir.default())
    ap.add_argument("--out", required=True, help="manifest to write")
    ap.add_argument("--save-ckpt", help="also write the mean as a checkpoint that train.py --init can start from")
    ap.add_argument("--frames", type=int, default=2048, help="training frames for the BatchNorm statistics")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--mosaic", type=float, default=0.0)
    ap.add_argument("--photo-weight", type=float, default=1.0)
    ap.add_argument("--scene-weight", type=float, default=1.0)
    ap.add_argument("--harder", action="store_true")
    ap.add_argument("--bank", action="store_true", help="frames with bank pictures, as train.py --bank")
    ap.add_argument("--mine", default="", help="as train.py --mine")
    ap.add_argument("--negatives", type=float, default=0.0, help="as train.py --negatives")
    ap.add_argument("--backlit", type=float, default=0.0, help="as train.py --backlit")
    ap.add_argument("--neg-panels", type=float, default=0.0, help="as train.py --neg-panels")
    ap.add_argument("--labels", default="selfie", choices=dataset.LABELS, help="as train.py --labels")
    ap.add_argument("--closeups", type=float, default=0.0, help="as train.py --closeups")
    ap.add_argument("--plain", type=float, default=0.0, help="as train.py --plain")
    ap.add_argument("ckpt", nargs="+")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    net = reference.MattingNet(train_bn=True)
    net.load_state_dict(mean_state(args.ckpt))
    bank = None
    if args.bank or args.mine:
        bank = dataset.Bank(args.work, [t for t in args.mine.split(",") if t])
    comp = dataset.Composer(args.work, seed=99, mosaic=args.mosaic, photo_weight=args.photo_weight,
                            scene_weight=args.scene_weight, harder=args.harder,
                            bank=bank, negatives=args.negatives, backlit=args.backlit,
                            neg_panels=args.neg_panels, labels=args.labels, closeups=args.closeups,
                            plain=args.plain)
    frames = [comp.frame(i)[0] for i in range(args.frames)]
    n = measure_bn(net, frames)
    train.export(net, args.out)
    if args.save_ckpt:
        torch.save(dict(model=net.state_dict()), args.save_ckpt)
    print("mean of %d checkpoints, %d BatchNorms measured on %d frames -> %s"
          % (len(args.ckpt), n, len(frames), args.out))
    train.report("averaged", net, 0, dataset.held_out(args.work, ("test",)),
                 dataset.held_out(args.work, ("test-same-room",)))


if __name__ == "__main__":
    main()
