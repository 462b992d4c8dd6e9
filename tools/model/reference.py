"""PyTorch form of the matting network, interpreted from netdef.LAYERS.

One module serves two purposes:

* the reference (``MattingNet()``, weights from a manifest with
  ``load_manifest``): it computes the function the compiled engine computes,
  layer by layer in table order: Normalize with the record's means and
  scales, convolutions with the record's kernel, pads, strides and
  dilations, eval-mode BatchNormalization, nearest x2 Resize with aligned
  corners (the engine's index rule), pools, the attention gate
  (channel gate + spatial gate) * x, and the 8-bit mask trunc(255 * sigmoid);
* the training model (``MattingNet(train_bn=True)``): every numbered
  convolution (968..1211) gets a BatchNorm2d behind it, which ``export_entries``
  folds into that convolution's weight N+1 and bias N+2. The six
  BatchNormalization layers stay BatchNorm2d and export their statistics.

Input: a float tensor N x 3 x H x W holding the pixel BYTES (0..255) in the
order the engine receives them (B, G, R: channel k is byte k of a pixel), or a
uint8 tensor N x H x W x 3 of those bytes. H and W multiples of 16.

Requires Debian's python3-torch and numpy (``/usr/bin/python3``).
"""

from collections import OrderedDict
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netdef  # noqa: E402
import manifest  # noqa: E402

F32 = np.float32


def _key(name):
    return "L" + name.replace(".", "_")


def nearest_table(n_in, n_out, align=True):
    """Source index per output index, computed like the engine (float32)."""
    a = F32(1.0) if (align and n_out > 1) else F32(0.0)
    ratio = F32(F32(n_in) - a) / F32(F32(n_out) - a)
    t = np.arange(n_out, dtype=F32) * ratio
    # roundf rounds halves away from zero; t >= 0 here.
    s = np.floor(t + F32(0.5)) if align else np.floor(t)
    return np.minimum(n_in - 1, s.astype(np.int64))


def bytes_to_input(bgr):
    """uint8 array/tensor H x W x 3 or N x H x W x 3 (B, G, R) -> float N x 3 x H x W."""
    t = torch.as_tensor(np.ascontiguousarray(bgr)) if not torch.is_tensor(bgr) else bgr
    if t.dim() == 3:
        t = t.unsqueeze(0)
    return t.permute(0, 3, 1, 2).float()


class MattingNet(nn.Module):
    def __init__(self, train_bn=False):
        super().__init__()
        self.train_bn = train_bn
        self.layers = netdef.LAYERS
        self.mods = nn.ModuleDict()
        self.bns = nn.ModuleDict()
        mean = torch.tensor(netdef.NORM_MEANS, dtype=torch.float32).view(1, 3, 1, 1)
        scale = torch.tensor([netdef.NORM_SCALE] * 3, dtype=torch.float32).view(1, 3, 1, 1)
        self.register_buffer("norm_mean", mean, persistent=False)
        self.register_buffer("norm_scale", scale, persistent=False)
        self._pads = {}
        self._tables = {}
        self._formats = {}   # layer name -> memory format chosen by tune_formats
        for l in self.layers:
            if l.type == "Conv":
                g = netdef.conv_geometry(l)
                cout, kh, kw, cin = netdef.WEIGHTS[l.weights[0]]
                assert (kh, kw) == (g["kh"], g["kw"])
                sym = g["pad_l"] == g["pad_r"] and g["pad_t"] == g["pad_b"]
                conv = nn.Conv2d(cin, cout, (kh, kw), stride=(g["stride_h"], g["stride_w"]),
                                 padding=(g["pad_t"], g["pad_l"]) if sym else 0,
                                 dilation=(max(1, g["dil_h"]), max(1, g["dil_w"])),
                                 bias=len(l.weights) > 1)
                if not sym:
                    self._pads[l.name] = (g["pad_l"], g["pad_r"], g["pad_t"], g["pad_b"])
                self.mods[_key(l.name)] = conv
                if train_bn and netdef.numeric_conv(l):
                    self.bns[_key(l.name)] = nn.BatchNorm2d(cout)
            elif l.type == "ConvTranspose":
                g = netdef.conv_geometry(l)
                cin, kh, kw, cout = netdef.WEIGHTS[l.weights[0]]
                self.mods[_key(l.name)] = nn.ConvTranspose2d(
                    cin, cout, (kh, kw), stride=(g["stride_h"], g["stride_w"]), bias=False)
            elif l.type == "BatchNormalization":
                c = netdef.WEIGHTS[l.weights[0]][3]
                self.mods[_key(l.name)] = nn.BatchNorm2d(c, eps=float(l.params.get(netdef.P_EPS, 1e-5)))
        if train_bn:
            self._init_head()
        # The logit: the input of the Sigmoid that feeds the mask layer.
        last = self.layers[-1]
        assert last.type == "Mattingmask"
        sig = next(l for l in self.layers if l.outputs[0] == last.inputs[0])
        self.logit_blob = sig.inputs[0]
        self.prob_blob = sig.outputs[0]

    def _init_head(self):
        """Starts every BatchNormalization that feeds a ReLU with a positive
        shift. The last convolution has no bias: where all its (ReLU) inputs
        are zero its logit is exactly 0, a matte of one half, and training
        that starts with dead channels settles there for the person (the
        background is pushed down, the person never up). Live channels at the
        start let it learn both directions."""
        for l in self.layers:
            if l.type == "Relu":
                src = next((p for p in self.layers if p.outputs[0] == l.inputs[0]), None)
                if src is not None and src.type == "BatchNormalization":
                    nn.init.constant_(self.mods[_key(src.name)].bias, 1.0)

    # -- running ---------------------------------------------------------
    def _resize(self, x, l):
        h, w = x.shape[2], x.shape[3]
        fw = float(l.params.get(80, 2.0))
        fh = float(l.params.get(84, 2.0))
        oh, ow = int(h * fh), int(w * fw)
        align = bool(l.params.get(20, 0))
        if l.params.get(16, 0) != 0:
            raise NotImplementedError("only nearest resize is used by the model")
        key = (h, w, oh, ow, align, x.device)
        if key not in self._tables:
            self._tables[key] = (torch.as_tensor(nearest_table(h, oh, align), device=x.device),
                                 torch.as_tensor(nearest_table(w, ow, align), device=x.device))
        ty, tx = self._tables[key]
        return x.index_select(2, ty).index_select(3, tx)

    def forward(self, x, output="prob"):
        """output: "prob" (sigmoid matte, N x 1 x H x W), "logit", or "mask"
        (uint8 N x H x W, the engine's trunc(255 * p)). With a dict for
        ``output`` every blob is returned."""
        if x.dtype == torch.uint8:
            x = bytes_to_input(x)
        blobs = {}
        want_all = output == "all"
        for l in self.layers:
            t = l.type
            ins = [blobs[i] if i in blobs else x for i in l.inputs] if t != "Normalize" else [x]
            a = ins[0]
            if t == "Normalize":
                y = (a - self.norm_mean) * self.norm_scale
            elif t == "Conv":
                if l.name in self._pads:
                    a = F.pad(a, self._pads[l.name])
                if l.name in self._formats:
                    a = a.contiguous(memory_format=self._formats[l.name])
                y = self.mods[_key(l.name)](a)
                if self.train_bn and _key(l.name) in self.bns:
                    y = self.bns[_key(l.name)](y)
            elif t == "ConvTranspose":
                m = self.mods[_key(l.name)]
                if m.kernel_size == (2, 2) and m.stride == (2, 2) and m.padding == (0, 0):
                    # Each input pixel makes one 2x2 output block: a 1x1
                    # convolution to 4 * out channels and a pixel shuffle
                    # compute the same sums, much faster than the generic op.
                    cin, cout = m.weight.shape[0], m.weight.shape[1]
                    w1 = m.weight.permute(1, 2, 3, 0).reshape(cout * 4, cin, 1, 1)
                    y = F.pixel_shuffle(F.conv2d(a, w1), 2)
                else:
                    y = m(a)
            elif t == "BatchNormalization":
                y = self.mods[_key(l.name)](a)
            elif t == "Relu":
                y = F.relu(a)
            elif t == "Sigmoid":
                if l.outputs[0] == self.prob_blob and output == "logit":
                    return a
                y = torch.sigmoid(a)
            elif t == "Concat":
                y = torch.cat(ins, 1)
            elif t == "MaxPool":
                y = F.max_pool2d(a, 2, 2)
            elif t == "AveragePool":
                y = F.avg_pool2d(a, 2, 2)
            elif t == "GlobalAveragePool":
                y = a.mean((2, 3), keepdim=True)
            elif t == "MMA":
                gc, gs = ins[1], ins[2]
                if gs.shape[2] == 1 and gs.shape[3] == 1:
                    gc, gs = gs, gc
                y = (gc + gs) * a
            elif t == "Resize":
                y = self._resize(a, l)
            elif t == "Mattingmask":
                if output == "prob":
                    return a
                v = torch.nan_to_num(a * 255.0, nan=0.0)
                y = torch.clamp(torch.trunc(v), 0, 255).to(torch.uint8)[:, 0]
                if not want_all:
                    return y
            else:
                raise NotImplementedError(t)
            blobs[l.outputs[0]] = y
        return blobs

    def use_fast_formats(self):
        """Runs the 3x3 convolutions to one channel on channels-last input.

        oneDNN computes those (the last layer, at full size) about fifteen
        times faster that way, forward and backward; for every other layer of
        this network, measured on the training batch, the contiguous format is
        as fast or faster once the format changes around them are counted.
        Speed only: the values are the same."""
        self._formats = {}
        for l in self.layers:
            if l.type == "Conv" and netdef.WEIGHTS[l.weights[0]][0] == 1 and \
                    netdef.WEIGHTS[l.weights[0]][1] > 1:
                self._formats[l.name] = torch.channels_last
        return sorted(self._formats)

    # -- weights ---------------------------------------------------------
    def load_manifest(self, path_or_entries):
        """Loads a weight manifest (path or read_manifest() result)."""
        ent = manifest.read_manifest(path_or_entries) if isinstance(path_or_entries, str) else path_or_entries
        missing = [n for n in netdef.WEIGHTS if n not in ent]
        if missing:
            raise ValueError("manifest lacks %d weights, e.g. %s" % (len(missing), missing[:3]))
        for n, dims in netdef.WEIGHTS.items():
            if tuple(ent[n][0]) != tuple(dims):
                raise ValueError("%s: dims %s, expected %s" % (n, ent[n][0], dims))

        def arr(name):
            dims, vals = ent[name]
            a = torch.tensor(np.asarray(vals, dtype=F32))
            n_, h, w, c = dims
            return a.view(n_, c, h, w)

        with torch.no_grad():
            for l in self.layers:
                if l.type in ("Conv", "ConvTranspose"):
                    m = self.mods[_key(l.name)]
                    m.weight.copy_(arr(l.weights[0]))
                    if l.type == "Conv" and len(l.weights) > 1:
                        m.bias.copy_(arr(l.weights[1]).view(-1))
                    if self.train_bn and _key(l.name) in self.bns:
                        self.bns[_key(l.name)].reset_parameters()
                        self.bns[_key(l.name)].reset_running_stats()
                elif l.type == "BatchNormalization":
                    m = self.mods[_key(l.name)]
                    for attr, wn in zip(("weight", "bias", "running_mean", "running_var"), l.weights):
                        getattr(m, attr).copy_(arr(wn).view(-1))
        return self

    def export_entries(self):
        """OrderedDict weight name -> (dims, flat float32 values), sorted by
        name like the weight table, BatchNorm folded into the numbered convs."""
        out = {}
        with torch.no_grad():
            for l in self.layers:
                if l.type == "Conv":
                    m = self.mods[_key(l.name)]
                    w = m.weight.detach().double()
                    b = m.bias.detach().double() if m.bias is not None else torch.zeros(w.shape[0], dtype=torch.float64)
                    if self.train_bn and _key(l.name) in self.bns:
                        bn = self.bns[_key(l.name)]
                        s = bn.weight.double() / torch.sqrt(bn.running_var.double() + bn.eps)
                        w = w * s.view(-1, 1, 1, 1)
                        b = (b - bn.running_mean.double()) * s + bn.bias.double()
                    out[l.weights[0]] = w
                    if len(l.weights) > 1:
                        out[l.weights[1]] = b
                elif l.type == "ConvTranspose":
                    out[l.weights[0]] = self.mods[_key(l.name)].weight.detach().double()
                elif l.type == "BatchNormalization":
                    m = self.mods[_key(l.name)]
                    for attr, wn in zip(("weight", "bias", "running_mean", "running_var"), l.weights):
                        out[wn] = getattr(m, attr).detach().double()
        ent = OrderedDict()
        for n in netdef.weight_names_sorted():
            dims = netdef.WEIGHTS[n]
            if n in out:
                v = out[n].reshape(-1).numpy().astype(F32)
            else:
                v = np.zeros(int(np.prod(dims)), F32)   # records no layer reads
            if v.size != int(np.prod(dims)):
                raise ValueError("%s: %d values for %s" % (n, v.size, dims))
            ent[n] = (dims, v)
        return ent


def check_half_range(entries):
    """Raises when a value is NaN/inf or beyond half precision's range."""
    for n, (dims, v) in entries.items():
        v = np.asarray(v, dtype=np.float64)
        if not np.all(np.isfinite(v)):
            raise ValueError("%s: non-finite value" % n)
        if np.abs(v).max(initial=0) > 65504.0:
            raise ValueError("%s: value %g beyond half range" % (n, np.abs(v).max()))


def run_mask(net, bgr):
    """uint8 H x W x 3 (B, G, R) -> uint8 H x W mask, as the engine's inferMask."""
    with torch.no_grad():
        return net(bytes_to_input(bgr), output="mask")[0].numpy()
