"""Where the voice is absent (condition e): what the models let through, and what leads there.

The bench's absent attenuation is an energy ratio over the whole item, so the loudest frames
that pass decide it. Here the items are cut into frames (100 ms unless asked), and the frames
a model attenuates by less than 6 dB count as opened: how many there are, how much of the
output they carry, how much is attenuated in them and elsewhere, and which part of the bleed
(the instruments or the crowd) is louder in them. --crowd-drr moves the crowd's room: with
its direct sound far below the reverberation, a crowd a model can tell by its distance would
pass less.

    cd training && /usr/bin/python3 -m bench.absent --items 10 [--models lite,full]
        [--model-file lite=PATH] [--crowd-drr=-8,0,8]
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from bench import metrics, mixture, render  # noqa: E402
from bench.report import DEFAULT_CACHE, parse_model_files  # noqa: E402

RATE = mixture.RATE
OPEN_DB = 6.0
START_SECONDS = 0.2  # before the first records are in force, the engines pass the input
# After a reset the records fade in (Full over 125 frames, 1.25 s at 10 ms hops) and the
# networks' running state settles: what a model passes from here on is what a show hears.
SETTLED_SECONDS = 1.5


def frame_energies(signal, frame):
    count = len(signal) // frame
    return (np.asarray(signal[:count * frame], dtype=np.float64).reshape(count, frame) ** 2).sum(axis=1) + 1e-12


def opened_frames(mixture_in, output, frame, open_db=OPEN_DB):
    """Per frame, True where the output lies less than open_db below the input."""
    return 10 * np.log10(frame_energies(mixture_in, frame) / frame_energies(output, frame)) < open_db


def summary(items, frame):
    """items: (input, output, parts) per item. Pooled figures of the opened frames and the rest,
    and per item which part of the bleed is louder in its opened frames."""
    energy_in = {True: 0.0, False: 0.0}
    energy_out = {True: 0.0, False: 0.0}
    shares, fractions, leaders = [], [], []
    start = int(np.ceil(START_SECONDS * RATE / frame))
    for x, y, parts in items:
        opened = opened_frames(x, y, frame)
        ex, ey = frame_energies(x, frame), frame_energies(y, frame)
        for state in (True, False):
            energy_in[state] += ex[opened == state].sum()
            energy_out[state] += ey[opened == state].sum()
        fractions.append(opened.mean())
        shares.append(ey[opened].sum() / ey.sum())
        if not opened.any():
            leaders.append("none")
        elif not opened[start:].any():
            leaders.append("start")
        else:
            louder = {name: frame_energies(part, frame)[opened].sum() for name, part in parts.items()}
            leaders.append(max(louder, key=louder.get) if louder else "none")
    attenuation = {state: 10 * np.log10(energy_in[state] / energy_out[state]) if energy_out[state] > 0 else float("nan")
                   for state in (True, False)}
    return {"opened": float(np.mean(fractions)), "output_share": float(np.mean(shares)),
            "attenuation_opened": attenuation[True], "attenuation_rest": attenuation[False], "leaders": leaders}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=DEFAULT_CACHE)
    parser.add_argument("--items", type=int, default=10)
    parser.add_argument("--models", default="lite,full")
    parser.add_argument("--model-file", action="append", default=[], metavar="VARIANT=PATH")
    parser.add_argument("--crowd-drr", default="", help="comma-separated crowd direct-to-reverberant ratios (dB); with a negative first, write --crowd-drr=-8,0,8")
    parser.add_argument("--frame-ms", type=float, default=100.0)
    parser.add_argument("--split", choices=("bench", "train"), default="bench",
                        help="the clips the items are made of: train shows what the models do on bleed they learnt from")
    args = parser.parse_args(argv)
    files = parse_model_files(parser, args.model_file)
    try:
        settings = [None] + [float(d) for d in args.crowd_drr.split(",") if d]
    except ValueError:
        parser.error(f"--crowd-drr wants comma-separated numbers in dB, not {args.crowd_drr}")
    sources = mixture.Sources.from_cache(args.cache, split=args.split)
    if not sources.voice:
        sys.exit(f"no clips in {args.cache}: run training/data/recipe.py first")
    if not render.have_tools():
        sys.exit("the C++ tools are not built (cmake --build build)")
    frame = int(args.frame_ms * RATE / 1000)

    for model in [m for m in args.models.split(",") if m]:
        for drr in settings:
            items = []
            after = {0.0: [], START_SECONDS: [], SETTLED_SECONDS: []}  # each item's figure from these seconds on
            for index in range(args.items):
                item = mixture.make_item(mixture.item_seed("e", index), mixture.CONDITIONS["e"], sources,
                                         crowd_drr_db=drr)
                y, _ = render.bench_render(model, item["mixture"], RATE, 100.0, model_file=files.get(model))
                items.append((item["mixture"], y, item["parts"]))
                for seconds, figures in after.items():
                    k = int(seconds * RATE)
                    figures.append(metrics.absent_attenuation_db(item["mixture"][k:], y[k:], item["voice"][k:], RATE))
            s = summary(items, frame)
            room = "as drawn" if drr is None else f"{drr:+.0f} dB"
            absent, steady, settled = (np.mean(figures) for figures in after.values())
            print(f"{model} (crowd room {room}): absent att. {absent:.1f} dB ({steady:.1f} dB "
                  f"after the first {1000 * START_SECONDS:.0f} ms, {settled:.1f} dB after "
                  f"{SETTLED_SECONDS:g} s); opened frames "
                  f"{100 * s['opened']:.0f} %, {100 * s['output_share']:.0f} % of the output; attenuation in them "
                  f"{s['attenuation_opened']:.1f} dB, elsewhere {s['attenuation_rest']:.1f} dB; louder in the "
                  f"opened frames: {' '.join(s['leaders'])}", flush=True)


if __name__ == "__main__":
    main()
