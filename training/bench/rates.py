#!/usr/bin/python3
"""The engines at every rate they run at, on the bench set: each item (built at 48 kHz) is
resampled to the rate, rendered through the engine there (live timing, the model's tables for
that rate) and measured there, input against output as the bench measures them.

    cd training && /usr/bin/python3 -m bench.rates --models lite,full --items 3

The networks are trained at 48 kHz; at the other rates they read features from that rate's
tables, meant to match, so a figure well off the 48 kHz one points at a table or a timing that
does not carry over.
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np
from scipy.signal import resample_poly

TRAINING = Path(__file__).resolve().parents[1]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

from bench import metrics, mixture, render  # noqa: E402
from bench.report import DEFAULT_CACHE, fmt, mean  # noqa: E402
from lite.tables import RATES  # noqa: E402


def at_rate(x, rate):
    """x (at the bench's rate) resampled to rate."""
    if rate == mixture.RATE:
        return np.asarray(x, dtype=np.float64)
    g = math.gcd(rate, mixture.RATE)
    return resample_poly(np.asarray(x, dtype=np.float64), rate // g, mixture.RATE // g)


def measure(models, items, rates, sources, model_files, seconds=None):
    """Rows of figures: one per model, rate and item."""
    rows = []
    for condition_name in "abcde":
        for index in range(items):
            item = mixture.make_item(mixture.item_seed(condition_name, index), mixture.CONDITIONS[condition_name],
                                     sources, seconds=seconds)
            for rate in rates:
                x, v = at_rate(item["mixture"], rate), at_rate(item["voice"], rate)
                for model in models:
                    y, _ = render.bench_render(model, x, rate, 100.0, model_file=model_files.get(model))
                    row = {"model": model, "rate": rate, "condition": condition_name}
                    row.update(metrics.item_metrics(x, y, v, rate))
                    rows.append(row)
            print(f"{condition_name}{index} done", file=sys.stderr, flush=True)
    return rows


def table(rows, models, rates):
    lines = ["| model | rate | SI-SDRi a / b / c / d / all (dB) | ESTOI (input) | absent att. (e) | voice level |",
             "|---|---|---|---|---|---|"]
    for model in models:
        for rate in rates:
            def m(key, conditions):
                return mean([r.get(key) for r in rows
                             if r["model"] == model and r["rate"] == rate and r["condition"] in conditions])
            sdri = " / ".join(fmt("{:.1f}", m("si_sdri", c)) for c in ("a", "b", "c", "d", "abcd"))
            lines.append(f"| {model} | {rate} | {sdri} | {fmt('{:.3f}', m('estoi_out', 'abcd'))} "
                         f"({fmt('{:.3f}', m('estoi_in', 'abcd'))}) | {fmt('{:.1f}', m('absent_att_db', 'e'))} dB "
                         f"| {fmt('{:+.1f}', m('voice_level_db', 'abcd'))} dB |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=DEFAULT_CACHE, help="decoded data (training/data/recipe.py)")
    parser.add_argument("--items", type=int, default=3, help="items per condition")
    parser.add_argument("--seconds", type=float, default=None, help="item length (default: seeded, 8-12 s)")
    parser.add_argument("--models", default="lite,full")
    parser.add_argument("--rates", default=",".join(str(r) for r in RATES))
    parser.add_argument("--model-file", action="append", default=[], metavar="VARIANT=PATH",
                        help="a candidate model (lite=x.newdrv8, full=y.simplv7) instead of the shipped one")
    args = parser.parse_args(argv)
    model_files = dict(entry.partition("=")[::2] for entry in args.model_file)
    if not render.have_tools():
        sys.exit("the engines' bench renderer is not built (scripts/dev.sh build)")
    sources = mixture.Sources.from_cache(args.cache, split="bench")
    if not sources.voice:
        sys.exit(f"no voice clips in {args.cache}: run training/data/recipe.py first")
    models = [m for m in args.models.split(",") if m]
    rates = [int(r) for r in args.rates.split(",") if r]
    unknown = [r for r in rates if r not in RATES]
    if unknown:
        parser.error(f"the engines run at {', '.join(map(str, RATES))} Hz, not {unknown}")
    rows = measure(models, args.items, rates, sources, model_files, args.seconds)
    print(table(rows, models, rates))


if __name__ == "__main__":
    main()
