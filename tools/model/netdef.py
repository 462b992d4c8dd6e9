"""The matting network as data: the layer table and the weight shapes.

This is the single description of the network. The model generator compiles
it (with a weight manifest) into the library's layer and weight tables, and
the PyTorch reference interprets the same list, so the two can never drift.

Only the standard library is used, so the build needs no Python packages.

Conventions
-----------
* A layer's name equals its (first) output blob's name.
* ``params`` maps the byte offset of a parameter word inside the layer
  record (16, 20, ... 132) to its value: an ``int`` for int32 words and a
  ``float`` for float32 words (stored as their single-precision bits).
* Weight dims are (n, h, w, c): convolution (out, kh, kw, in), transposed
  convolution (in, kh, kw, out), vectors (1, 1, 1, channels). Values are kept
  in layout 1 order, element (n, c, h, w) at ((n*C + c)*H + h)*W + w.
"""

from collections import OrderedDict, namedtuple
import struct

LayerDef = namedtuple("LayerDef", "name type inputs outputs weights params")

# Parameter word offsets.
P_KW, P_KH = 16, 20
P_PAD_L, P_PAD_R, P_PAD_T, P_PAD_B = 24, 28, 32, 36
P_STRIDE_W, P_STRIDE_H = 40, 44
P_DIL_W, P_DIL_H = 48, 52
P_ACT_TYPE = 16
P_EPS = 80

NORM_MEANS = (114.0, 121.0, 134.0)
NORM_SCALE = struct.unpack("<f", struct.pack("<f", 1.0 / 255.0))[0]
NORM_FILL = -0.5

ACT_RELU = 1
ACT_SIGMOID = 5

FIRST_NUMERIC_CONV = 968
LAST_NUMERIC_CONV = 1211


class _Builder:
    def __init__(self):
        self.layers = []
        self.weights = OrderedDict()
        self.channels = {}

    def _add(self, name, type_, inputs, weights=(), params=None, outputs=None):
        name = str(name)
        outs = [str(o) for o in (outputs or [name])]
        self.layers.append(LayerDef(name, type_, [str(i) for i in inputs], outs,
                                    list(weights), dict(params or {})))
        return name

    def _weight(self, wname, dims):
        if wname in self.weights and self.weights[wname] != dims:
            raise ValueError("weight %s declared twice with different dims" % wname)
        self.weights[wname] = tuple(dims)

    def normalize(self, src, dst):
        p = {16: 3, 80: NORM_MEANS[0], 84: NORM_MEANS[1], 88: NORM_MEANS[2],
             92: NORM_SCALE, 96: NORM_SCALE, 100: NORM_SCALE, 104: NORM_FILL}
        self._add(dst, "Normalize", [src], params=p)
        self.channels[str(dst)] = 3

    def conv(self, name, src, cout, k=3, stride=1, pad=None, dil=1, prefix=None, bias=True):
        """A convolution. Numbered convolutions use weights name+1, name+2."""
        if pad is None:
            pad = 1 if k == 3 else 0
        cin = self.channels[str(src)]
        if prefix is None:
            wn, bn = str(int(name) + 1), str(int(name) + 2)
            assert FIRST_NUMERIC_CONV <= int(name) <= LAST_NUMERIC_CONV
            weights = [wn, bn]
        else:
            wn, bn = prefix + "weight", prefix + "bias"
            weights = [wn, bn] if bias else [wn]
        self._weight(wn, (cout, k, k, cin))
        if len(weights) == 2:
            self._weight(bn, (1, 1, 1, cout))
        p = {P_KW: k, P_KH: k, P_PAD_L: pad, P_PAD_R: pad, P_PAD_T: pad, P_PAD_B: pad,
             P_STRIDE_W: stride, P_STRIDE_H: stride, P_DIL_W: dil, P_DIL_H: dil}
        self._add(name, "Conv", [src], weights, p)
        self.channels[str(name)] = cout
        return str(name)

    def act(self, src, dst, kind):
        type_, code = ("Relu", ACT_RELU) if kind == "relu" else ("Sigmoid", ACT_SIGMOID)
        self._add(dst, type_, [src], params={P_ACT_TYPE: code})
        self.channels[str(dst)] = self.channels[str(src)]
        return str(dst)

    def concat(self, dst, srcs):
        self._add(dst, "Concat", srcs)
        self.channels[str(dst)] = sum(self.channels[str(s)] for s in srcs)
        return str(dst)

    def pool(self, type_, src, dst):
        p = {} if type_ == "GlobalAveragePool" else {16: 2, 20: 2, 40: 2, 44: 2}
        self._add(dst, type_, [src], params=p)
        self.channels[str(dst)] = self.channels[str(src)]

    def batchnorm(self, src, dst, prefix):
        c = self.channels[str(src)]
        names = [prefix + s for s in ("weight", "bias", "running_mean", "running_var")]
        for n in names:
            self._weight(n, (1, 1, 1, c))
        self._add(dst, "BatchNormalization", [src], names, {P_EPS: 1e-5})
        self.channels[str(dst)] = c

    def resize(self, src, dst):
        self._add(dst, "Resize", [src], params={16: 0, 20: 1, 80: 2.0, 84: 2.0})
        self.channels[str(dst)] = self.channels[str(src)]

    def deconv(self, name, src, cout, prefix):
        cin = self.channels[str(src)]
        wn = prefix + "weight"
        self._weight(wn, (cin, 2, 2, cout))
        self._add(name, "ConvTranspose", [src], [wn], {16: 2, 20: 2, 40: 2, 44: 2})
        self.channels[str(name)] = cout

    def mma(self, dst, x, cgate, sgate):
        self._add(dst, "MMA", [x, cgate, sgate])
        self.channels[str(dst)] = self.channels[str(x)]

    def mask(self, src, dst):
        self._add(dst, "Mattingmask", [src])
        self.channels[str(dst)] = 1

    # Block patterns -----------------------------------------------------
    def tri(self, x, c, convs, acts, join):
        for i, (cout, n, r) in enumerate(zip(c, convs, acts)):
            self.conv(n, x, cout, k=3, stride=2, pad=i + 1, dil=i + 1)
            self.act(n, r, "relu")
        return self.concat(join, acts)

    def dense(self, x, b, g, n, r):
        self.conv(n, x, b, k=1)
        self.act(n, r, "relu")
        self.conv(n + 3, r, g, k=3)
        self.act(n + 3, r + 3, "relu")
        self.conv(n + 6, x, b, k=1)
        self.act(n + 6, r + 6, "relu")
        self.conv(n + 9, r + 6, g, k=3)
        self.act(n + 9, r + 9, "relu")
        self.conv(n + 12, r + 9, g, k=3)
        self.act(n + 12, r + 12, "relu")
        return self.concat(r + 13, [x, r + 3, r + 12])

    def att(self, x, c, e, g, prefix):
        assert self.channels[str(x)] == c
        self.pool("GlobalAveragePool", x, g)
        self.conv(g + 1, g, e, k=1, prefix=prefix + "cSE.1.")
        self.act(g + 1, g + 2, "relu")
        self.conv(g + 3, g + 2, c, k=1, prefix=prefix + "cSE.3.")
        self.act(g + 3, g + 4, "sigmoid")
        self.conv(g + 6, x, 1, k=1, prefix=prefix + "sSE.0.")
        self.act(g + 6, g + 7, "sigmoid")
        self.mma(g + 9, x, g + 4, g + 7)
        return str(g + 9)

    def decoder(self, x, skip, p, u, d1, a1):
        """One decoder block; u is the Resize output, the other names follow."""
        self.resize(x, u)
        self.batchnorm(u, u + 1, p + "upsample.bn.")
        j = u + 2
        self.concat(j, [u + 1, skip])
        c1 = self.channels[str(j)]
        m1 = self.att(j, c1, 4 * c1, j + 1, p + "attention1.attention.")
        v = j + 11
        self.conv(v, m1, d1, k=1, prefix=p + "conv1.0.")
        m = _DECODER_M[p]
        self.conv(m, v, d1 // 2, k=3)
        a = v + 3
        self.act(m, a, "relu")
        half = d1 // 2
        self.conv(a + 1, a, half // 2, k=3, pad=1, dil=1, prefix=p + "conv2.0.conv1.", bias=False)
        self.conv(a + 2, a, half // 4, k=2, pad=1, dil=2, prefix=p + "conv2.0.conv2.", bias=False)
        self.conv(a + 3, a, half // 4, k=3, pad=2, dil=2, prefix=p + "conv2.0.conv3.", bias=False)
        k = a + 4
        self.concat(k, [a + 1, a + 2, a + 3])
        self.batchnorm(k, k + 1, p + "conv2.1.")
        z = k + 2
        self.act(k + 1, z, "relu")
        return self.att(z, half, 2 * d1, z + 1, p + "attention2.attention.")


_DECODER_M = {"t_net.decoder.blocks.0.": 1202, "t_net.decoder.blocks.1.": 1205}


def _build():
    b = _Builder()
    b.channels["input"] = 3
    b.normalize("input", "59x")
    # Encoder.
    b.tri("59x", (8, 2, 2), (968, 971, 974), (606, 609, 612), 613)
    b.pool("MaxPool", 613, 627)
    b.conv(977, 613, 4, k=1)
    b.act(977, 616, "relu")
    b.tri(616, (8, 2, 2), (980, 983, 986), (619, 622, 625), 626)
    b.concat(628, [627, 626])
    b.conv(989, 628, 8, k=1)
    b.act(989, 631, "relu")
    x = 631
    for n, r in ((992, 634), (1007, 650), (1022, 666)):
        x = int(b.dense(x, 4, 4, n, r))
    b.conv(1037, x, 32, k=1)
    b.act(1037, 682, "relu")
    b.pool("AveragePool", 682, 685)
    b.pool("MaxPool", 682, 686)
    b.conv(1040, 682, 8, k=3, stride=2, pad=2, dil=2)
    b.act(1040, 689, "relu")
    b.conv(1043, 682, 8, k=3, stride=2, pad=3, dil=3)
    b.act(1043, 692, "relu")
    b.concat(693, [685, 686, 689, 692])
    x = 693
    for n, r in ((1046, 696), (1061, 712), (1076, 728), (1091, 744)):
        x = int(b.dense(x, 4, 3, n, r))
    b.conv(1106, x, 104, k=1)
    b.act(1106, 760, "relu")
    b.pool("AveragePool", 760, 763)
    x = 763
    for n, r in ((1109, 766), (1124, 782), (1139, 798), (1154, 814), (1169, 830), (1184, 846)):
        x = int(b.dense(x, 8, 2, n, r))
    b.conv(1199, x, 128, k=1)
    b.act(1199, 862, "relu")
    # Decoder.
    x = int(b.decoder(862, 760, "t_net.decoder.blocks.0.", 867, 32, None))
    x = int(b.decoder(x, 682, "t_net.decoder.blocks.1.", 904, 16, None))
    # Head.
    q = "t_net.segmentation_head."
    b.deconv(937, x, 4, q + "upsample.upsample.0.")
    b.batchnorm(937, 938, q + "upsample.upsample.1.")
    b.act(938, 939, "relu")
    b.conv(1208, 939, 4, k=3)
    b.act(1208, 942, "relu")
    b.concat(943, [942, 613])
    x = int(b.att(943, 16, 1, 944, q + "conv.0.attention."))
    b.conv(1211, x, 4, k=1)
    b.act(1211, 956, "relu")
    b.deconv(957, 956, 4, q + "conv.2.")
    b.batchnorm(957, 958, q + "conv.3.")
    b.act(958, 959, "relu")
    b.conv(960, 959, 1, k=3, prefix=q + "conv.5.", bias=False)
    b.act(960, 961, "sigmoid")
    b.mask(961, "mask")
    # Two records that no layer names.
    b._weight("1214", (1, 1, 1, 4))
    b._weight("1215", (1, 1, 1, 4))
    return b


_B = _build()
LAYERS = _B.layers
WEIGHTS = OrderedDict(sorted(_B.weights.items(), key=lambda kv: kv[0].encode("ascii")))
CHANNELS = dict(_B.channels)


def weight_names_sorted():
    return list(WEIGHTS.keys())


def weight_count(name):
    n, h, w, c = WEIGHTS[name]
    return n * h * w * c


def numeric_conv(layer):
    """True for the numbered convolutions (968..1211) whose weights are N+1, N+2."""
    return (layer.type == "Conv" and layer.name.isdigit()
            and FIRST_NUMERIC_CONV <= int(layer.name) <= LAST_NUMERIC_CONV)


def conv_geometry(layer):
    p = layer.params
    return dict(kw=p.get(P_KW, 0), kh=p.get(P_KH, 0),
                pad_l=p.get(P_PAD_L, 0), pad_r=p.get(P_PAD_R, 0),
                pad_t=p.get(P_PAD_T, 0), pad_b=p.get(P_PAD_B, 0),
                stride_w=p.get(P_STRIDE_W, 0), stride_h=p.get(P_STRIDE_H, 0),
                dil_w=p.get(P_DIL_W, 0), dil_h=p.get(P_DIL_H, 0))


def layer_counts():
    counts = {}
    for l in LAYERS:
        counts[l.type] = counts.get(l.type, 0) + 1
    return counts


def total_weight_values():
    return sum(weight_count(n) for n in WEIGHTS)


if __name__ == "__main__":
    print("layers", len(LAYERS), "weights", len(WEIGHTS), "values", total_weight_values())
    for k, v in sorted(layer_counts().items()):
        print(" ", k, v)
