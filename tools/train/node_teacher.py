"""Runs one of the Node teachers (teacher_selfie.mjs, teacher_isnet.mjs) on a
list of B, G, R images.

The images are squashed to the teacher's square input size and written as
R, G, B bytes behind a header of two little-endian 32-bit words (count,
side); the teacher writes its mattes the same way. The mattes come back at
the teacher's size: callers scale them to their images as they need.
"""
import os
import struct
import subprocess
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def run(script, work, images, size, interpolation, extra_args=()):
    """Mattes (uint8, count x size x size) of SCRIPT on IMAGES."""
    with tempfile.TemporaryDirectory() as d:
        pin, pout = os.path.join(d, "in.rgb"), os.path.join(d, "out.mat")
        with open(pin, "wb") as f:
            f.write(struct.pack("<II", len(images), size))
            for im in images:
                sq = cv2.resize(im, (size, size), interpolation=interpolation)
                f.write(np.ascontiguousarray(sq[:, :, ::-1]).tobytes())
        subprocess.run(["node", os.path.join(HERE, script), work, pin, pout, *map(str, extra_args)],
                       check=True, stdout=subprocess.DEVNULL)
        blob = open(pout, "rb").read()
    count, side = struct.unpack("<II", blob[:8])
    if count != len(images) or side != size or len(blob) != 8 + count * size * size:
        raise SystemExit("%s wrote %d bytes for %d images of %d x %d"
                         % (script, len(blob), len(images), size, size))
    return np.frombuffer(blob[8:], np.uint8).reshape(count, size, size)
