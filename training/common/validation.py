"""Unseen mixtures to follow a training's error against its steps: the same for every run,
whatever it trains on, so that runs on the stream and on the fixed items can be compared.
Their seeds lie apart from every training set's, the stream's included."""

import os
from pathlib import Path

import numpy as np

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
