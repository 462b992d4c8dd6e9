"""The training work folder: where everything fetched or generated lives.

$VQ_TRAIN_WORK when it is set, otherwise build/train-work in the checkout
this file belongs to. Nothing in it is committed.
"""
import os

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def default():
    return os.environ.get("VQ_TRAIN_WORK") or os.path.join(ROOT, "build", "train-work")
