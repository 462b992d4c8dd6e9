"""Writes a deterministic, seeded placeholder manifest: UNTRAINED weights.

The values are scaled by each convolution's fan-in so activations stay in a
useful range through the whole network (the engine is compared against the
reference on them), but the matte they give means nothing.
"""

import argparse
import math
import os
import random
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netdef  # noqa: E402
from manifest import write_manifest  # noqa: E402


def placeholder_entries(seed=20261227):
    rng = random.Random(seed)
    kinds = {}
    for layer in netdef.LAYERS:
        for i, w in enumerate(layer.weights):
            kinds[w] = (layer, i)
    entries = OrderedDict()
    for name, dims in netdef.WEIGHTS.items():
        n, h, w, c = dims
        count = n * h * w * c
        layer, idx = kinds.get(name, (None, 0))
        if layer is None:
            vals = [0.0] * count
        elif layer.type == "BatchNormalization":
            if idx == 0:
                vals = [1.0 + rng.uniform(-0.1, 0.1) for _ in range(count)]
            elif idx == 3:
                vals = [1.0 + rng.uniform(0.0, 0.3) for _ in range(count)]
            else:
                vals = [rng.uniform(-0.05, 0.05) for _ in range(count)]
        elif idx == 1:  # convolution bias
            vals = [rng.uniform(-0.05, 0.05) for _ in range(count)]
        else:
            if layer.type == "ConvTranspose":
                fan_in = n  # input channels, one tap per output pixel
            else:
                fan_in = h * w * c
            a = math.sqrt(6.0 / fan_in)
            vals = [rng.uniform(-a, a) for _ in range(count)]
        entries[name] = (dims, vals)
    return entries


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=20261227)
    ap.add_argument("--dtype", default="f32", choices=("f32", "f16"))
    args = ap.parse_args()
    write_manifest(args.out, placeholder_entries(args.seed), dtype=args.dtype)


if __name__ == "__main__":
    main()
