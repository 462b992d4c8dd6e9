#!/usr/bin/python3
"""Turns an exported weight manifest into a checkpoint that train.py --init
can start from.

The manifest holds every numbered convolution with its BatchNorm already
folded in. The training model has a BatchNorm behind each of them again;
set to the identity with fixed statistics it would not stay one once
training normalises by the batch. So each such BatchNorm is given the
mean and variance its convolution's output has on training frames, as its
running statistics and as its shift and scale:
    y = (x - mean) / sqrt(var + eps) * sqrt(var + eps) + mean = x
exactly in evaluation, and close to it with batch statistics. The exported
model of the new checkpoint is the manifest's function again (checked).

  /usr/bin/python3 tools/train/init_from_manifest.py --work W MANIFEST.vqm OUT.pt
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=workdir.default())
    ap.add_argument("--frames", type=int, default=512)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("manifest")
    ap.add_argument("out")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    ref = reference.MattingNet().load_manifest(args.manifest).eval()
    net = reference.MattingNet(train_bn=True).load_manifest(args.manifest)
    for bn in net.bns.values():
        with torch.no_grad():
            bn.running_var.fill_(1.0 - bn.eps)   # the identity in evaluation
    net.eval()
    sums = {}

    def hook(key):
        def f(_, __, y):
            y = y.detach().double()
            s = sums.setdefault(key, [0.0, 0.0, 0])
            s[0] = s[0] + y.sum((0, 2, 3))
            s[1] = s[1] + (y * y).sum((0, 2, 3))
            s[2] += y.shape[0] * y.shape[2] * y.shape[3]
        return f

    hooks = [net.mods[k].register_forward_hook(hook(k)) for k in net.bns]
    comp = dataset.Composer(args.work, seed=77)
    frames = [comp.frame(i)[0] for i in range(args.frames)]
    with torch.no_grad():
        for k in range(0, len(frames), 32):
            net(torch.from_numpy(np.stack(frames[k:k + 32])).permute(0, 3, 1, 2).float(), output="logit")
    for h in hooks:
        h.remove()
    with torch.no_grad():
        for k, bn in net.bns.items():
            s0, s1, n = sums[k]
            mean = s0 / n
            var = torch.clamp(s1 / n - mean * mean, min=1e-6)
            bn.running_mean.copy_(mean.float())
            bn.running_var.copy_(var.float())
            bn.bias.copy_(mean.float())
            bn.weight.copy_(torch.sqrt(var + bn.eps).float())
    net.eval()
    x = torch.from_numpy(np.stack(frames[:32])).permute(0, 3, 1, 2).float()
    with torch.no_grad():
        a = net(x, output="logit")
        b = ref(x, output="logit")
        net.train()
        c = net(x, output="logit")
    print("max logit difference: eval %.2e, batch statistics %.2e"
          % (float((a - b).abs().max()), float((c - b).abs().max())))
    torch.save(dict(model=net.state_dict()), args.out)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
