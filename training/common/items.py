"""The training items both models train on: simulated live-stage mixtures with their direct
voice, built once from the data cache (Full reads the items a Lite run built)."""

import os
import sys
from pathlib import Path

import numpy as np

from bench import mixture

CACHE = Path(os.environ.get("SONOLVE_DATA", "/work/cache/sonolve-data"))
RATE = 48000
SEED = 20261212  # item i comes from this seed and i alone; the calibration mixtures start from it too


def training_condition(rng, voice_drr_db=None):
    """Mixes of the stage conditions, voice-absent stretches included through the phrase gaps
    and one item in eight without any voice; every phrase varied in speed, pitch and tone.
    voice_drr_db (low, high) narrows the voice's direct-to-reverberant range (dB); the draws
    stay the same, so the items differ in that alone."""
    kinds = [
        dict(reverb=True, bleed=False, crowd=False),
        dict(reverb=False, bleed=True, crowd=False),
        dict(reverb=True, bleed=True, crowd=False),
        dict(reverb=True, bleed=False, crowd=True),
        dict(reverb=True, bleed=True, crowd=True),
    ]
    choice = kinds[rng.integers(len(kinds))]
    if voice_drr_db is not None:
        choice = dict(choice, drr_db=tuple(voice_drr_db))
    return mixture.Condition("train", voice=rng.random() > 0.125, augment=True, **choice)


def build_items(count, work, prepare, first=0, seed=SEED, synthetic_share=0.0, voice_drr_db=None):
    """Simulates the training items first..count-1 (mixture and direct voice, float16) into
    work/items, then prepare(path) computes what a run reads beside each item (each model its
    own: ideal records, band powers); items already there are kept, so items of another voice
    range go to a work folder of their own. Each item depends on its index, the synthetic share
    and the voice range alone, so several processes can build different ranges at once.
    With a synthetic share, that share of the phrases is synthetic speech: extra items beside
    the recorded speech's."""
    sources = mixture.Sources.from_cache(CACHE, split="train")
    if not sources.voice:
        sys.exit(f"no voice clips under {CACHE}: run training/data/recipe.py first")
    if synthetic_share > 0 and not sources.synthetic:
        sys.exit(f"no synthetic speech under {CACHE}: run training/data/recipe.py synth, then manifest")
    folder = work / "items"
    folder.mkdir(parents=True, exist_ok=True)
    for index in range(first, count):
        path = folder / f"{index:05d}.npz"
        if not path.exists():
            rng = np.random.default_rng(seed + index)
            condition = training_condition(rng, voice_drr_db)
            condition.synthetic_share = synthetic_share
            item = mixture.make_item(seed + 100000 + index, condition, sources, seconds=10.0)
            # Written aside and renamed, so that an interrupted run leaves no half item that later
            # runs would take as done.
            partial = path.with_suffix(f".npz.{os.getpid()}.partial")  # out of the items' *.npz
            with open(partial, "wb") as file:
                np.savez(file, mixture=item["mixture"].astype(np.float16), voice=item["voice"].astype(np.float16))
            os.replace(partial, path)
        # What the training reads next to each item, computed here rather than in its loader.
        prepare(path)
        if index % 50 == 0:
            print(f"item {index}/{count}", flush=True)
