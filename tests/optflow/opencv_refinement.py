#!/usr/bin/python3
"""OpenCV's VariationalRefinement on fixed inputs, for the refiner's
element-by-element comparison (refinement_opencv_test.cpp).

    opencv_refinement.py OUT       write the cases into the folder OUT

OUT receives cases.txt, one line per case:
    name width height u0 v0 fixedPointIterations sorIterations omega alpha delta gamma
and per case the raw files NAME.i0 and NAME.i1 (uint8, row-major), and
NAME.u and NAME.v (float32 little-endian, row-major): OpenCV's refined flow
for a start flow that is (u0, v0) at every pixel.
"""
import os
import sys


def texture(width, height, seed, shift_x, shift_y):
    """A smooth 8-bit texture (a sum of plane waves) and the same texture
    moved by (shift_x, shift_y), both quantised to uint8."""
    import numpy as np

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    first = np.zeros((height, width))
    second = np.zeros((height, width))
    for _ in range(12):
        angle = rng.uniform(0.0, 2.0 * np.pi)
        period = rng.uniform(7.0, 30.0)
        phase = rng.uniform(0.0, 2.0 * np.pi)
        kx, ky = np.cos(angle) * 2 * np.pi / period, np.sin(angle) * 2 * np.pi / period
        first += np.sin(kx * x + ky * y + phase)
        second += np.sin(kx * (x - shift_x) + ky * (y - shift_y) + phase)
    scale = 110.0 / max(np.abs(first).max(), np.abs(second).max())
    quantise = lambda a: np.clip(np.rint(128.0 + scale * a), 0, 255).astype(np.uint8)
    return quantise(first), quantise(second)


# name, width, height, texture seed, true motion, start flow (u0, v0),
# fixed-point iterations, SOR sweeps, omega, alpha, delta, gamma.
CASES = [
    ("zero_start_defaults", 40, 30, 1, (1.3, -0.6), (0.0, 0.0), 5, 5, 1.6, 20.0, 5.0, 10.0),
    ("integer_start", 33, 25, 2, (2.4, 1.7), (2.0, 1.0), 5, 5, 1.6, 20.0, 5.0, 10.0),
    ("half_pixel_start_odd_width", 37, 28, 3, (-0.9, 0.8), (-0.5, 0.5), 4, 6, 1.6, 20.0, 5.0, 10.0),
    ("quarter_pixel_start_odd_height", 32, 21, 4, (0.7, -1.4), (0.25, -1.25), 5, 5, 1.6, 20.0, 5.0, 10.0),
    ("weak_smoothness_many_sweeps", 29, 31, 5, (1.8, 0.4), (1.0, 0.0), 3, 12, 1.4, 2.0, 5.0, 10.0),
    ("strong_data_terms", 24, 18, 6, (-1.2, -0.9), (-1.0, -1.0), 6, 4, 1.8, 10.0, 12.0, 3.0),
    ("smallest_even", 2, 2, 7, (0.4, 0.2), (0.0, 0.0), 3, 3, 1.6, 20.0, 5.0, 10.0),
    ("three_by_five", 5, 3, 8, (0.6, -0.3), (0.5, 0.0), 4, 5, 1.6, 5.0, 5.0, 10.0),
]


def run(out):
    import cv2
    import numpy as np

    os.makedirs(out, exist_ok=True)
    lines = []
    for (name, w, h, seed, motion, start, fp, sor, omega, alpha, delta, gamma) in CASES:
        i0, i1 = texture(w, h, seed, *motion)
        u = np.full((h, w), start[0], np.float32)
        v = np.full((h, w), start[1], np.float32)
        ref = cv2.VariationalRefinement_create()
        ref.setFixedPointIterations(fp)
        ref.setSorIterations(sor)
        ref.setOmega(omega)
        ref.setAlpha(alpha)
        ref.setDelta(delta)
        ref.setGamma(gamma)
        u, v = ref.calcUV(i0, i1, u, v)
        for suffix, array in (("i0", i0), ("i1", i1), ("u", u), ("v", v)):
            np.ascontiguousarray(array).astype(array.dtype.newbyteorder("<")).tofile(
                os.path.join(out, name + "." + suffix))
        lines.append(" ".join(str(x) for x in (name, w, h, start[0], start[1], fp, sor, omega, alpha, delta, gamma)))
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("OpenCV %s: %d refinement cases written to %s" % (cv2.__version__, len(CASES), out))


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    run(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
