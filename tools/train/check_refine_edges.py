#!/usr/bin/python3
"""Checks of the edge refinement rule (refine_edges.refine) and of the
refined-label lookup of dataset.load_sample, on drawn labels: no packages,
models or work folder needed.

  /usr/bin/python3 tools/train/check_refine_edges.py
"""
import os
import sys
import tempfile
import unittest

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dataset  # noqa: E402
import refine_edges  # noqa: E402

H, W = 240, 320


def disc(cx, cy, r, soft=0.0):
    """A person-like blob: 255 inside, 0 outside, with a linear ramp of
    `soft` pixels on each side of the edge when soft > 0."""
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float32)
    d = np.hypot(xs - cx, ys - cy) - r
    if soft <= 0:
        return np.where(d <= 0, 255, 0).astype(np.uint8)
    return np.clip(np.round(255 * (0.5 - d / (2 * soft))), 0, 255).astype(np.uint8)


class RuleCases(unittest.TestCase):
    def setUp(self):
        # The selfie teacher: right place, soft wide edge.
        self.selfie = disc(160, 120, 60, soft=8)
        self.r = refine_edges.band_radius(H, W, 0.02)

    def refine(self, isnet, **kw):
        return refine_edges.refine(self.selfie, isnet, **kw)

    def test_sharper_edge_nearby_is_taken(self):
        # ISNet: a crisp edge 2 pixels outside the selfie label's one half.
        isnet = disc(160, 120, 62)
        for soft in (False, True):
            out, _ = self.refine(isnet, soft=soft)
            band = refine_edges.edge_band(self.selfie, self.r) > 0
            # Inside the band (away from the feathered rim) the label is ISNet's.
            inner = cv2.erode(band.astype(np.uint8), np.ones((5, 5), np.uint8)) > 0
            self.assertTrue(inner.any())
            self.assertLessEqual(np.abs(out[inner].astype(int) - isnet[inner]).max(), 2, soft)
            und = lambda m: ((m >= 64) & (m <= 191)).mean()
            self.assertLess(und(out), und(self.selfie) / 2, soft)

    def test_other_salient_thing_is_never_added(self):
        # ISNet also outlines an object far from the person, and one that
        # touches the person's edge.
        isnet = np.maximum(disc(160, 120, 61), disc(40, 40, 25))
        isnet[100:140, 215:300] = 255          # a board against the person's side
        for soft in (False, True):
            for agree in (0.0, 0.6):
                out, region = self.refine(isnet, soft=soft, agree=agree)
                far = disc(160, 120, 60 + 8 + self.r + 2) == 0
                self.assertTrue((out[far] == self.selfie[far]).all(), (soft, agree))
                self.assertEqual(int(out[20:60, 20:60].max()), 0, (soft, agree))
                self.assertFalse((region > 0)[far].any())
            # The board beyond the band stays background.
            out, _ = self.refine(isnet, soft=soft)
            self.assertLess(int(out[110:130, 260:300].max()), 32, soft)

    def test_missed_person_is_kept(self):
        # ISNet finds nothing (a person it does not take as salient): the
        # agreement gate keeps the selfie label's person side as it is (only
        # its background side may be pushed to 0); without the gate only the
        # band may change, never the person's inside.
        isnet = np.zeros((H, W), np.uint8)
        for soft in (False, True):
            out, _ = self.refine(isnet, agree=0.6, soft=soft)
            person = self.selfie >= 128
            np.testing.assert_array_equal(out[person], self.selfie[person])
            self.assertTrue((out <= self.selfie).all())
            if not soft:
                np.testing.assert_array_equal(out, self.selfie)
        out, _ = self.refine(isnet, agree=0.0, soft=False)
        core = disc(160, 120, 60 - 8 - self.r - 2) > 0
        self.assertTrue((out[core] == 255).all())

    def test_soft_zone_never_flips_a_side(self):
        # A grey limb the selfie label is unsure about (value 150), far from
        # the edge band: ISNet saying "background" there must not flip it;
        # ISNet saying "person" makes it decided.
        selfie = self.selfie.copy()
        selfie[180:230, 20:120] = 150
        isnet_no = disc(160, 120, 60)
        isnet_yes = isnet_no.copy()
        isnet_yes[180:230, 20:120] = 255
        band = refine_edges.edge_band(selfie, self.r) > 0
        for agree in (0.0, 0.6):
            out_no, _ = refine_edges.refine(selfie, isnet_no, agree=agree, soft=True)
            out_yes, _ = refine_edges.refine(selfie, isnet_yes, agree=agree, soft=True)
            flipped = (out_no >= 128) != (selfie >= 128)
            self.assertFalse((flipped & ~band).any(), agree)
            self.assertGreater(int(np.median(out_yes[190:220, 40:100])), 240, agree)


class EdgeLabelLookup(unittest.TestCase):
    def test_refined_label_replaces_the_teachers_where_present(self):
        with tempfile.TemporaryDirectory() as work:
            d = os.path.join(work, "data", "samples")
            os.makedirs(d)
            edge = os.path.join(work, "edge")
            os.makedirs(edge)
            img = np.full((H, W, 3), 90, np.uint8)
            for i in (0, 1, 2):
                cv2.imwrite(os.path.join(d, "%05d.jpg" % i), img)
                cv2.imwrite(os.path.join(d, "%05d_m.png" % i), np.full((H, W), 10 * (i + 1), np.uint8))
            cv2.imwrite(os.path.join(edge, "00001_m.png"), np.full((H, W), 200, np.uint8))
            # A label of another size is not taken.
            cv2.imwrite(os.path.join(edge, "00002_m.png"), np.full((H // 2, W), 200, np.uint8))
            got = [int(dataset.load_sample(work, dict(id=i), edge)[1][0, 0]) for i in (0, 1, 2)]
            self.assertEqual(got, [10, 200, 30])
            got = [int(dataset.load_sample(work, dict(id=i))[1][0, 0]) for i in (0, 1, 2)]
            self.assertEqual(got, [10, 20, 30])
            self.assertEqual(dataset.edge_label_ids(edge), {1, 2})


if __name__ == "__main__":
    unittest.main()
