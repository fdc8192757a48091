"""Unseen mixtures to follow a training's error against its steps: the same for every run,
whatever it trains on, so that runs on the stream and on the fixed items can be compared.
Their seeds lie apart from every training set's, the stream's included."""

import os
from pathlib import Path

import numpy as np
import torch

from bench import mixture
from common.items import CACHE
from common.stream import draw_sequence

VALIDATION_SEED = 6_900_000_000


def unseen_sequences(path, count=24, seconds=12.0):
    """count sequences (mixtures, voices: float32 (count, L)) drawn as the stream draws them,
    kept in path (an .npz) after the first call."""
    path = Path(path)
    if path.exists():
        data = np.load(path)
        if data["mixtures"].shape[0] == count and abs(data["mixtures"].shape[1] / mixture.RATE - seconds) < 0.01:
            return data["mixtures"], data["voices"]
    sources = mixture.Sources.from_cache(CACHE, split="train")
    pairs = [draw_sequence(VALIDATION_SEED + i, sources, seconds)[:2] for i in range(count)]
    mixtures, voices = np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs])
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(f"{path.stem}.{os.getpid()}.partial.npz")
    np.savez(partial, mixtures=mixtures, voices=voices)
    os.replace(partial, path)
    return mixtures, voices


class UnseenError:
    """A model's record error on the unseen sequences, each run from its reset to its end.
    preparation(mixtures, voices) gives what the model reads (per_frame[inputs]) and its
    targets (per_frame["targets"]); error_of(net, inputs, targets) a batch's mean error."""

    def __init__(self, path, preparation, inputs, error_of, count=24, seconds=12.0):
        mixtures, voices = unseen_sequences(path, count, seconds)
        _, per_frame = preparation(mixtures, voices)
        self.inputs = torch.from_numpy(per_frame[inputs])
        self.targets = torch.from_numpy(per_frame["targets"])
        self.error_of = error_of

    def error(self, net, batch=8):
        errors = []
        with torch.no_grad():
            for first in range(0, len(self.inputs), batch):
                inputs = self.inputs[first:first + batch]
                errors.append(self.error_of(net, inputs, self.targets[first:first + batch]).item() * len(inputs))
        return float(np.sum(errors) / len(self.inputs))
