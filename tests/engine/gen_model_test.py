"""Checks of the model generator: what it accepts and what it refuses."""

import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "model"))

import netdef  # noqa: E402
from make_placeholder import placeholder_entries  # noqa: E402
from manifest import read_manifest, write_manifest  # noqa: E402

GEN = os.path.join(ROOT, "tools", "model", "gen_model.py")


class GeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.entries = placeholder_entries()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_gen(self, entries, dtype="f32"):
        path = os.path.join(self.tmp.name, "m.vqm")
        out = os.path.join(self.tmp.name, "out.cpp")
        if os.path.exists(out):
            os.remove(out)
        write_manifest(path, entries, dtype=dtype)
        r = subprocess.run([sys.executable, GEN, "--manifest", path, "--out", out, "--label", "test"],
                           capture_output=True, text=True)
        return r, out

    def spoiled(self, name, values=None, dims=None):
        e = dict(self.entries)
        d, v = e[name]
        e[name] = (dims or d, values if values is not None else v)
        return e

    def test_placeholder_compiles_and_round_trips(self):
        r, out = self.run_gen(self.entries, dtype="f16")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = open(out).read()
        self.assertIn("kWeightValues[", text)
        self.assertIn("Model: test", text)
        back = read_manifest(os.path.join(self.tmp.name, "m.vqm"))
        self.assertEqual(list(back), list(self.entries))
        name = "969"
        for a, b in zip(back[name][1][:50], self.entries[name][1]):
            self.assertAlmostEqual(a, b, delta=abs(b) * 1e-3 + 1e-7)

    def test_refuses_values_a_half_cannot_hold(self):
        for bad in (float("nan"), float("inf"), -float("inf"), 65520.0, -1e6):
            vals = list(self.entries["970"][1])
            vals[3] = bad
            r, out = self.run_gen(self.spoiled("970", values=vals))
            self.assertNotEqual(r.returncode, 0, bad)
            self.assertIn("970", r.stderr)
            self.assertFalse(os.path.exists(out))

    def test_refuses_names_and_dims_the_network_does_not_have(self):
        e = dict(self.entries)
        del e["1203"]
        r, _ = self.run_gen(e)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("1203", r.stderr)
        e = dict(self.entries)
        e["extra.weight"] = ((1, 1, 1, 1), [0.0])
        r, _ = self.run_gen(e)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("extra.weight", r.stderr)
        dims = netdef.WEIGHTS["969"]
        wrong = (dims[0], dims[1], dims[2] + 1, dims[3])
        count = wrong[0] * wrong[1] * wrong[2] * wrong[3]
        r, _ = self.run_gen(self.spoiled("969", values=[0.0] * count, dims=wrong))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("969", r.stderr)

    def test_refuses_a_truncated_manifest(self):
        path = os.path.join(self.tmp.name, "t.vqm")
        write_manifest(path, self.entries, dtype="f16")
        blob = open(path, "rb").read()
        with open(path, "wb") as f:
            f.write(blob[: len(blob) // 2])
        r = subprocess.run([sys.executable, GEN, "--manifest", path, "--out", path + ".cpp"],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("truncated", r.stderr)

    def test_network_matches_the_published_counts(self):
        self.assertEqual(len(netdef.LAYERS), 256)
        self.assertEqual(len(netdef.WEIGHTS), 233)
        self.assertEqual(netdef.total_weight_values(), 524146)
        names = list(netdef.WEIGHTS)
        self.assertEqual(names, sorted(names, key=lambda s: s.encode("ascii")))


if __name__ == "__main__":
    unittest.main()
