"""Held sung notes alone: how much of a steady voice the models take away.

A singer's long note is harmonic and steady, as many instruments are, and a model that learnt
that steady harmonic sound is bleed ducks it. Each note here is a vowel held for 3 s: a source
with the voice's falling harmonics at a pitch, through the vowel's first three formants, plain
or with vibrato (5.5 Hz, a quarter tone either way) and shimmer (a slow random wander of the
level, about 1 dB). Played alone, whatever the model removes is voice lost. The loss is
measured from 0.5 s on (after the start-up), as the mean level of the output against the input
and as the worst 0.5 s window.

    cd training && /usr/bin/python3 -m bench.held_notes [--models lite,full] [--model-file lite=PATH]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
from scipy.signal import lfilter

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from bench import mixture, render  # noqa: E402
from bench.report import parse_model_files  # noqa: E402

RATE = mixture.RATE
SECONDS = 3.0
SKIP_SECONDS = 0.5
WINDOW_SECONDS = 0.5
LEVEL_DBFS = -21.0
PITCHES = (110.0, 220.0, 330.0, 440.0)
VOWELS = {"ah": (700.0, 1220.0, 2600.0), "ee": (300.0, 2300.0, 3000.0), "oo": (320.0, 870.0, 2250.0)}
FORMANT_BANDWIDTHS = (90.0, 110.0, 170.0)


def held_note(pitch, vowel, moving, seed=0, seconds=SECONDS, rate=RATE):
    """The note (float64, LEVEL_DBFS RMS): harmonics falling 12 dB an octave up to 8 kHz, through
    two-pole resonators at the vowel's formants, faded in and out over 30 ms."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    if moving:
        frequency = pitch * 2.0 ** (0.5 / 12 * np.sin(2 * np.pi * 5.5 * t))
        wander = np.interp(t, np.linspace(0, seconds, 16), rng.normal(0.0, 1.0, 16))
        envelope = 10 ** (wander / 20)
    else:
        frequency = np.full(n, pitch)
        envelope = np.ones(n)
    phase = 2 * np.pi * np.cumsum(frequency) / rate
    source = sum(np.sin(k * phase) / k ** 2 for k in range(1, int(8000 // pitch) + 1))
    y = source * envelope
    for centre, bandwidth in zip(VOWELS[vowel], FORMANT_BANDWIDTHS):
        radius = np.exp(-np.pi * bandwidth / rate)
        y = lfilter([1 - radius], [1, -2 * radius * np.cos(2 * np.pi * centre / rate), radius ** 2], y)
    fade = np.minimum(1.0, np.minimum(t, seconds - t) / 0.03)
    y = y * fade
    return y * 10 ** (LEVEL_DBFS / 20) / np.sqrt(np.mean(y ** 2))


def level_loss(note, output, rate=RATE):
    """(mean, worst) level of the output against the note in dB from SKIP_SECONDS on: over the
    whole rest, and the lowest of its WINDOW_SECONDS windows."""
    start, window = int(SKIP_SECONDS * rate), int(WINDOW_SECONDS * rate)
    x, y = (np.asarray(s[start:], dtype=np.float64) for s in (note, output))
    ratio = lambda a, b: 10 * np.log10((np.sum(b ** 2) + 1e-20) / (np.sum(a ** 2) + 1e-20))
    windows = [ratio(x[k:k + window], y[k:k + window]) for k in range(0, len(x) - window + 1, window)]
    return ratio(x, y), min(windows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default="lite,full")
    parser.add_argument("--model-file", action="append", default=[], metavar="VARIANT=PATH")
    args = parser.parse_args(argv)
    files = parse_model_files(parser, args.model_file)
    if not render.have_tools():
        sys.exit("the C++ tools are not built (cmake --build build)")
    for model in [m for m in args.models.split(",") if m]:
        rows = []
        for moving in (False, True):
            for vowel in VOWELS:
                for pitch in PITCHES:
                    note = held_note(pitch, vowel, moving)
                    y, _ = render.bench_render(model, note, RATE, 100.0, model_file=files.get(model))
                    rows.append((moving, level_loss(note, y)))
        for moving, name in ((False, "steady"), (True, "vibrato and shimmer")):
            means = [loss[0] for m, loss in rows if m == moving]
            worst = [loss[1] for m, loss in rows if m == moving]
            print(f"{model}: held notes, {name}: mean {np.mean(means):+.1f} dB (the worst note {min(means):+.1f}, "
                  f"the worst half second {min(worst):+.1f} dB), {len(means)} notes")


if __name__ == "__main__":
    main()
