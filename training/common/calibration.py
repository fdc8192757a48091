"""Calibration of a trained model: the direct voice's level through the engine on mixtures of
the bench's voiced conditions, and the setting that gives the voice back its wanted level.
What the setting moves is each model's own (Lite: the broadband bias; Full: the gain curve)."""

import tempfile
from pathlib import Path

import numpy as np

from bench import mixture
from common.items import CACHE, RATE, SEED


def voice_level(model_bytes, items, variant, suffix):
    """The mean level change (dB) of the direct voice through the engine, over voiced items."""
    from bench import metrics, render
    with tempfile.TemporaryDirectory(prefix="sonolve-calibrate-") as tmp:
        path = Path(tmp) / f"candidate.{suffix}"
        path.write_bytes(model_bytes)
        levels = []
        for x, v in items:
            y, _ = render.bench_render(variant, x, RATE, 100.0, model_file=path)
            levels.append(metrics.voice_level_change_db(y, v, RATE))
    return float(np.nanmean(levels))


def calibration_items(per_condition, seed=SEED):
    """Mixtures of the bench's voiced conditions (a-d) from the training clips, with seeds of
    their own: the conditions the voice level is judged on, none of the bench's clips."""
    sources = mixture.Sources.from_cache(CACHE, split="train")
    items = []
    for condition in "abcd":
        for index in range(per_condition):
            item = mixture.make_item(mixture.item_seed(condition, index, base=seed), mixture.CONDITIONS[condition],
                                     sources)
            items.append((item["mixture"], item["voice"]))
    return items


def voice_giving_setting(level_of, wanted, largest, rounds, describe, hint=""):
    """The smallest setting in [0, largest] at which the direct voice keeps the wanted level,
    by bisection; level_of(setting) measures the voice's level change through the engine, and
    giving back more voice costs removal. 0 when the model already keeps the voice; largest when
    even that does not reach the wanted level (said so, with hint)."""
    low, high = 0.0, largest
    level = level_of(0.0)
    print(f"unchanged: voice level {level:+.2f} dB", flush=True)
    if level >= wanted:
        return 0.0
    for _ in range(rounds):
        setting = (low + high) / 2
        level = level_of(setting)
        print(f"{describe(setting)}: voice level {level:+.2f} dB", flush=True)
        low, high = (setting, high) if level < wanted else (low, setting)
    if high == largest:
        print(f"the voice stays below {wanted:+.1f} dB even with {describe(low)}{hint}", flush=True)
    return high
