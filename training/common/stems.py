"""Stems for the mixture stream: voices (the direct sound and its room's reverberation) and
bleeds (instruments, crowds, ambience, stage noise) rendered apart into a bank, so that every
sequence of the stream is mixed afresh from a pair of them at little cost.

Rendering a 20 s mixture (rooms, a crowd of talkers, the drum pattern, the applause) costs
several times what the training step on it costs; on two cores a stream that rendered every
sequence whole kept the training waiting most of the time. A bank of N voices and M bleeds
gives N x M pairs, each mixed at its own level, with the bleed turned by its own offset and
the whole at its own input level, so no two sequences are alike, and the bank grows while the
training runs (`build`, in the background).

    cd training && /usr/bin/python3 -m common.stems build --voices 2000 --bleeds 2000 [--bank DIR]

Voices: the items' speech and singing, varied in speed, pitch and tone, in a synthetic room
four times in five; bleeds: stage noise alone, instruments, a crowd or both, in a room four
times in five, with ambience clips in a third of them. A bleed is rendered at the level it
would have beside a voice of -21 dBFS; the mixing moves it with the voice it meets.
"""

import argparse
import os
import sys
from pathlib import Path

import numpy as np

from bench import mixture
from common.items import CACHE, RATE

BANK = Path(os.environ.get("SONOLVE_STEMS", str(CACHE.parent / "sonolve-stems")))
STEM_SEED = 7_200_000_000  # apart from the items', crops', bench's, stream's and checks' seeds
STEM_SECONDS = 20.0
REFERENCE = 10 ** (-21 / 20)  # the voice level a bleed stem is rendered for
KINDS = ("voice", "bleed")


def voice_stem(seed, sources, seconds=STEM_SECONDS, sung_share=0.3, synthetic_share=0.25):
    """The direct voice and its reverberation (float32), drawn from the seed."""
    rng = np.random.default_rng(seed)
    condition = mixture.Condition("train", reverb=rng.random() < 0.8, bleed=False, crowd=False, augment=True)
    if sources.sung and rng.random() < sung_share:
        condition.voice_kind = "sung"
    if sources.synthetic:
        condition.synthetic_share = synthetic_share
    item = mixture.make_item(seed, condition, sources, seconds=seconds)
    return {"voice": item["voice"], "reverb": item["reverb"]}


def bleed_stem(seed, sources, seconds=STEM_SECONDS):
    """Everything but the voice (float32): stage noise alone, instruments, a crowd or both."""
    rng = np.random.default_rng(seed)
    kind = int(rng.integers(4))
    condition = mixture.Condition("train", reverb=rng.random() < 0.8, bleed=kind in (1, 3), crowd=kind in (2, 3),
                                  voice=False, crowd_spread=True, ambience=rng.random() < 0.3)
    return {"bleed": mixture.make_item(seed, condition, sources, seconds=seconds)["bleed"]}


def stem_path(bank, kind, index):
    return Path(bank) / kind / f"{index:06d}.npz"


def build(bank, kind, first, count, sources, seconds=STEM_SECONDS):
    """Renders stems first..count-1 of a kind that the bank lacks (written aside and renamed, so
    a reader never finds half a stem)."""
    make = voice_stem if kind == "voice" else bleed_stem
    for index in range(first, count):
        path = stem_path(bank, kind, index)
        if path.exists():
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        stem = make(STEM_SEED + 10_000_000 * KINDS.index(kind) + index, sources, seconds=seconds)
        if not all(np.isfinite(signal).all() for signal in stem.values()):
            print(f"{kind} stem {index} is not finite: left out", flush=True)
            continue
        partial = path.with_name(f"{path.stem}.{os.getpid()}.partial.npz")
        np.savez(partial, **{name: signal.astype(np.float16) for name, signal in stem.items()})
        os.replace(partial, path)
        if index % 50 == 0:
            print(f"{kind} stem {index}/{count}", flush=True)


class Bank:
    """The stems a bank holds, listed again now and then as it grows."""

    def __init__(self, folder, relist_every=64):
        self.folder, self.relist_every = Path(folder), relist_every
        self.drawn = 0
        self.relist()

    def relist(self):
        self.files = {kind: sorted((self.folder / kind).glob("[0-9]*.npz")) for kind in KINDS}

    def draw(self, rng, kind):
        """A stem of the kind, at random: (its signals, its file's name)."""
        self.drawn += 1
        if self.drawn % self.relist_every == 0:
            self.relist()
        files = self.files[kind]
        if not files:
            raise RuntimeError(f"no {kind} stems in {self.folder}: run common.stems build first")
        path = files[rng.integers(len(files))]
        with np.load(path) as data:
            return {name: data[name].astype(np.float64) for name in data.files}, path.name


def mixed_sequence(seed, bank, length, level_db=(-12.0, 6.0), voiceless=0.125, jitter_db=3.0):
    """One sequence mixed from the bank: mixture and direct voice (float32) and what was drawn.
    The bleed meets the voice at the level it was rendered for (within jitter_db), turned by a
    random offset; one sequence in eight (voiceless) has no voice at all."""
    rng = np.random.default_rng(seed)
    stem, bleed_name = bank.draw(rng, "bleed")
    offset = int(rng.integers(length))
    bleed = np.roll(stem["bleed"][:length], offset)
    drawn = {"seed": int(seed), "bleed": bleed_name, "offset": offset, "voice": None}
    if rng.random() < voiceless:
        voice = reverb = np.zeros(length)
        scale = 1.0
    else:
        stem, drawn["voice"] = bank.draw(rng, "voice")
        voice, reverb = stem["voice"][:length], stem["reverb"][:length]
        scale = mixture.active_rms(voice) / REFERENCE * 10 ** (rng.uniform(-jitter_db, jitter_db) / 20)
    x = voice + reverb + scale * bleed
    gain = min(10 ** (rng.uniform(*level_db) / 20), 0.98 / (np.max(np.abs(x)) + 1e-9))
    drawn.update(scale=scale, gain=gain)
    return (x * gain).astype(np.float32), (voice * gain).astype(np.float32), drawn


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("build")
    p.add_argument("--bank", default=str(BANK))
    p.add_argument("--kind", choices=KINDS, help="one kind only (for a process of its own)")
    p.add_argument("--voices", type=int, default=2000, help="one past the last voice stem")
    p.add_argument("--bleeds", type=int, default=2000, help="one past the last bleed stem")
    p.add_argument("--first", type=int, default=0)
    args = parser.parse_args(argv)
    sources = mixture.Sources.from_cache(CACHE, split="train")
    if not sources.voice:
        sys.exit(f"no voice clips under {CACHE}: run training/data/recipe.py first")
    for kind, count in (("voice", args.voices), ("bleed", args.bleeds)):
        if args.kind in (None, kind):
            build(args.bank, kind, args.first, count, sources)


if __name__ == "__main__":
    main()
