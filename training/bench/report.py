#!/usr/bin/python3
"""The measurement bench in one command: builds the fixed bench set, renders it through every
system, measures, and writes a report with tables, plots and one summary line per system.

    cd training && /usr/bin/python3 -m bench.report --out /work/cache/sonolve-bench/report

Systems: "input" (nothing done), each engine model with its network (live timing, as
sonolve-bench-render runs it), the same engine driven by ideal records ("<model> ceiling"), and
SpeexDSP's preprocessor. For the engines every component (direct voice, its reverberation, the
bleed) also goes through exactly the filter trajectory that the mixture got (the records the
engine applied to the mixture, replayed), which gives "voice kept", "reverb removed" and
"bleed removed" separately.

Conditions: (a) reverberation only, (b) instrument/music bleed only, (c) both, (d) crowd babble
and applause, (e) no voice at all; where the split has sung phrases, also (s) a sung voice with
bleed and reverberation and (h) a sung voice alone, reported apart from the spoken ones. Items
are seeded by condition and index: the same cache gives the same bench set.
"""

import argparse
import json
import math
import shutil
import sys
import time
from pathlib import Path

import numpy as np
import soundfile as sf

TRAINING = Path(__file__).resolve().parents[1]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

from bench import ideal, metrics, mixture, render, speex  # noqa: E402

RATE = mixture.RATE
CONDITION_NAMES = "abcde"
DEFAULT_CACHE = "/work/cache/sonolve-data"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def level_ratio_db(after, before, mask=None, length=None):
    a = np.asarray(after, dtype=np.float64)
    b = np.asarray(before, dtype=np.float64)
    if mask is not None:
        return metrics.component_level_db(a, b, mask, length)
    eb = np.sum(b * b)
    if eb <= 1e-20:
        return float("nan")
    return float(10 * np.log10((np.sum(a * a) + 1e-20) / eb))


def component_figures(model, item, records, amount, model_file=None):
    """Voice kept, reverb removed and bleed removed (dB) through the mixture's own trajectory: its
    records, replayed through the same model file's tables (another file's hop would spread them
    over other times)."""
    voice, reverb, bleed = item["voice"], item["reverb"], item["bleed"]
    out = {}
    active, _, length = metrics.voice_activity(voice, RATE)
    passed = {}
    for name, signal in (("voice", voice), ("reverb", reverb), ("bleed", bleed)):
        if np.max(np.abs(signal)) == 0:
            continue
        passed[name], _ = render.bench_render(model, signal, RATE, amount, records_in=records, model_file=model_file,
                                              **RENDER_TIMING)
    if "voice" in passed:
        out["voice_kept_db"] = level_ratio_db(passed["voice"], voice, active, length)
        # How much the filter itself bends the voice: its filtered copy against the original.
        out["voice_sdr_db"] = metrics.si_sdr(passed["voice"], voice)
    if "reverb" in passed:
        out["reverb_removed_db"] = -level_ratio_db(passed["reverb"], reverb)
    if "bleed" in passed:
        out["bleed_removed_db"] = -level_ratio_db(passed["bleed"], bleed)
    # The components pass through a linear filter: their sum must give back the mixture's output.
    total = sum(passed.values())
    return out, total


def best_ideal(model, item, amount):
    """(output, records, strength) of the ideal records whose output is closest to the target
    (SI-SDR); without a voice, the full-strength records (the most attenuation)."""
    x, v = item["mixture"], item["voice"]
    strengths = ideal.CEILING_STRENGTHS[model] if np.max(np.abs(v)) > 0 else (1.0,)
    hop = ideal.model_hop(model, RATE)
    best = None
    for strength in strengths:
        records = ideal.ideal_records(model, v, x, RATE, strength, hop)
        y, _ = render.bench_render(model, x, RATE, amount, records_in=records, **RENDER_TIMING)
        score = metrics.si_sdr(y, v) if len(strengths) > 1 else 0.0
        if best is None or score > best[0]:
            best = (score, y, records, strength)
    return best[1], best[2], best[3]


MODEL_FILES = {}
RENDER_TIMING = {}  # the bench renderer's timing options (bench.render.bench_render), when not the program's


def product_agreement(model, x, bench_output, amount):
    """The product renderer on the same input: relative difference (dB) to the bench output."""
    y = render.product_render(model, x, RATE, amount)
    d = np.asarray(y, np.float64) - np.asarray(bench_output, np.float64)
    return float(10 * np.log10((np.sum(d * d) + 1e-30) / (np.sum(np.asarray(bench_output, np.float64) ** 2) + 1e-30)))


def run_system(system, item, amount):
    """(output, extra figures) of one system on one item."""
    x = item["mixture"]
    if system == "input":
        return x, {}
    if system == "speex":
        y = speex.denoise(x, RATE)
        return speex.align(y, int(round(0.02 * RATE))), {}
    model, _, kind = system.partition(" ")
    model_file = None  # the ceiling is the shipped framing's
    if kind == "ceiling":
        y, records, strength = best_ideal(model, item, amount)
    else:
        model_file = MODEL_FILES.get(model)
        y, records = render.bench_render(model, x, RATE, amount, capture=True, model_file=model_file, **RENDER_TIMING)
    extra, total = component_figures(model, item, records, amount, model_file)
    if kind == "ceiling":
        extra["ideal_strength"] = strength
    extra["component_sum_error_db"] = float(10 * np.log10(
        (np.sum((np.asarray(total, np.float64) - y) ** 2) + 1e-30) / (np.sum(np.asarray(y, np.float64) ** 2) + 1e-30)))
    return y, extra


METRIC_COLUMNS = [
    ("si_sdri", "SI-SDRi dB", "{:+.1f}"),
    ("si_sdr_out", "SI-SDR dB", "{:+.1f}"),
    ("estoi_out", "ESTOI", "{:.3f}"),
    ("absent_att_db", "absent att. dB", "{:.1f}"),
    ("voice_level_db", "voice level dB", "{:+.1f}"),
    ("voice_kept_db", "voice kept dB", "{:+.1f}"),
    ("reverb_removed_db", "reverb removed dB", "{:.1f}"),
    ("bleed_removed_db", "bleed removed dB", "{:.1f}"),
    ("voice_sdr_db", "voice SI-SDR through filter dB", "{:.1f}"),
]


def mean(values):
    values = [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]
    return float(np.mean(values)) if values else float("nan")


def fmt(pattern, value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return ">100" if value > 100 else pattern.format(value)  # an untouched copy: no distortion to speak of


def condition_table(rows, systems, condition):
    header = "| system | " + " | ".join(title for _, title, _ in METRIC_COLUMNS) + " |"
    lines = [header, "|" + "---|" * (len(METRIC_COLUMNS) + 1)]
    for system in systems:
        chosen = [r for r in rows if r["system"] == system and r["condition"] == condition]
        cells = [fmt(p, mean([r.get(k) for r in chosen])) for k, _, p in METRIC_COLUMNS]
        lines.append(f"| {system} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def components_apart_db(rows):
    """How far the replayed components' sum misses the output (dB, worst row; -300 when none)."""
    return max((r.get("component_sum_error_db", -300.0) for r in rows), default=-300.0)


def summary_line(rows, system):
    """One line per system for notes, laid out like the independent set's table."""
    def m(key, conditions):
        return mean([r.get(key) for r in rows if r["system"] == system and r["condition"] in conditions])
    sdri = " / ".join(fmt("{:.1f}", m("si_sdri", c)) for c in ("a", "b", "c", "d", "abcd"))
    line = (f"{system}: SI-SDRi a/b/c/d/all {sdri} dB; ESTOI {fmt('{:.3f}', m('estoi_out', 'abcd'))} "
            f"(input {fmt('{:.3f}', m('estoi_in', 'abcd'))}); absent att. (e) {fmt('{:.1f}', m('absent_att_db', 'e'))} dB; "
            f"voice level {fmt('{:+.1f}', m('voice_level_db', 'abcd'))} dB")
    if any(r["system"] == system and r["condition"] in mixture.SUNG_CONDITIONS for r in rows):
        line += (f"; sung alone (h): voice level {fmt('{:+.1f}', m('voice_level_db', 'h'))} dB; "
                 f"sung over bleed (s): SI-SDRi {fmt('{:.1f}', m('si_sdri', 's'))} dB, "
                 f"ESTOI {fmt('{:.3f}', m('estoi_out', 's'))} (input {fmt('{:.3f}', m('estoi_in', 's'))})")
    kept = m("voice_kept_db", "abcd")
    apart = components_apart_db([r for r in rows if r["system"] == system])
    if apart > -60:
        line += f"; the components' replay misses the output by {apart:.0f} dB, so their figures are left out"
    elif not math.isnan(kept):
        line += (f"; voice kept {fmt('{:+.1f}', kept)} dB, reverb removed {fmt('{:.1f}', m('reverb_removed_db', 'acd'))} dB, "
                 f"bleed removed {fmt('{:.1f}', m('bleed_removed_db', 'bcde'))} dB, "
                 f"voice through filter {fmt('{:.1f}', m('voice_sdr_db', 'abcd'))} dB SI-SDR")
    return line


# Plots ------------------------------------------------------------------------------------------
def plot_spectrograms(path, title, signals):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(len(signals), 1, figsize=(10, 2.2 * len(signals)), sharex=True)
    for ax, (name, x) in zip(np.atleast_1d(axes), signals):
        x = np.asarray(x, dtype=np.float64) + 1e-7 * np.random.default_rng(0).standard_normal(len(x))  # no log of 0
        ax.specgram(x, NFFT=1024, Fs=RATE, noverlap=768, cmap="magma", vmin=-140, vmax=-30)
        ax.set_ylim(0, 12000)
        ax.set_ylabel("Hz")
        ax.set_title(name, fontsize=9, loc="left")
    np.atleast_1d(axes)[-1].set_xlabel("s")
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def plot_curves(path, rows, systems):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 3, figsize=(15, 8))
    axes = axes.ravel()
    # Per condition, every system's mean.
    for key, ax, title in (("si_sdri", axes[0], "SI-SDR improvement (dB)"), ("estoi_out", axes[1], "ESTOI"),
                           ("absent_att_db", axes[2], "voice-absent attenuation (dB)")):
        for system in systems:
            ys = [mean([r.get(key) for r in rows if r["system"] == system and r["condition"] == c]) for c in CONDITION_NAMES]
            ax.plot(list(CONDITION_NAMES), ys, marker="o", label=system)
        ax.set_title(title)
        ax.set_xlabel("condition")
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize=8)
    # Against the drawn parameters.
    for ax, param, key, conditions, label in (
            (axes[3], "drr_db", "si_sdri", "ac", "direct-to-reverberant ratio (dB), conditions a, c"),
            (axes[4], "rt60", "si_sdri", "ac", "RT60 (s), conditions a, c"),
            (axes[5], "vbr_bleed_db", "si_sdri", "bc", "voice-to-bleed ratio (dB), conditions b, c")):
        for system in systems:
            points = sorted((r["params"][param], r.get(key)) for r in rows
                            if r["system"] == system and r["condition"] in conditions and param in r["params"])
            if points:
                ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=system)
        ax.set_xlabel(label)
        ax.set_ylabel("SI-SDRi (dB)")
        ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


# Main -------------------------------------------------------------------------------------------
def parse_model_files(parser, entries):
    """--model-file VARIANT=PATH entries as {variant: path}; a malformed one is the parser's error."""
    files = {}
    for entry in entries:
        variant, _, path = entry.partition("=")
        if variant not in ("lite", "full") or not path:
            parser.error(f"--model-file wants lite=PATH or full=PATH, not {entry}")
        files[variant] = path
    return files


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=DEFAULT_CACHE, help="decoded data (training/data/recipe.py)")
    parser.add_argument("--split", default="bench", choices=("bench", "train", "all"),
                        help="which clips of the cache (bench: the tenth kept out of training)")
    parser.add_argument("--out", default="/work/cache/sonolve-bench/report")
    parser.add_argument("--items", type=int, default=5, help="items per condition")
    parser.add_argument("--seconds", type=float, default=None, help="item length (default: seeded, 8-12 s)")
    parser.add_argument("--models", default="lite,full")
    parser.add_argument("--amount", type=float, default=100.0)
    parser.add_argument("--no-ceiling", action="store_true")
    parser.add_argument("--no-speex", action="store_true")
    parser.add_argument("--no-plots", action="store_true")
    parser.add_argument("--no-sung", action="store_true", help="leave out the sung conditions (s, h)")
    parser.add_argument("--conditions", help="measure only these conditions (e.g. sh)")
    parser.add_argument("--save-audio", action="store_true", help="write every item and output as WAV")
    parser.add_argument("--label", default="", help="added to the summary lines (e.g. a model's name)")
    parser.add_argument("--model-file", action="append", default=[], metavar="VARIANT=PATH",
                        help="a candidate plaintext model (lite=out/x.newdrv8, full=out/y.simplv7) instead of the "
                             "shipped one; repeatable")
    parser.add_argument("--timing", default="program", choices=("program", "hop"),
                        help="hop: the engines' earlier timing (one hop late, gliding a hop), to compare; "
                             "the ceiling's records stay centred for the program's timing")
    args = parser.parse_args(argv)
    RENDER_TIMING.clear()
    if args.timing == "hop":
        RENDER_TIMING.update(timing="hop", block=0)
    MODEL_FILES.clear()
    MODEL_FILES.update(parse_model_files(parser, args.model_file))

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    tools_copy = render.snapshot_tools()
    sources = mixture.Sources.from_cache(args.cache, split=args.split)
    if not sources.voice:
        sys.exit(f"no voice clips in {args.cache}: run training/data/recipe.py first")
    log(f"bench sources: {len(sources.voice)} voice, {len(sources.music)} music, {len(sources.loops)} loops, "
        f"{len(sources.drums)} drum clips; tools: {'built' if render.have_tools() else 'STAND-IN'}")

    models = [m for m in args.models.split(",") if m]
    systems = ["input"] + models
    if not args.no_ceiling:
        systems += [f"{m} ceiling" for m in models]
    if not args.no_speex:
        systems.append("speex")

    conditions = CONDITION_NAMES
    if sources.sung and not args.no_sung:
        conditions += mixture.SUNG_CONDITIONS
    elif not args.no_sung:
        log("no sung phrases in this split: the sung conditions are left out")
    if args.conditions:
        unknown = set(args.conditions) - set(mixture.CONDITIONS)
        if unknown:
            parser.error(f"--conditions: no condition {', '.join(sorted(unknown))} "
                         f"(they are {''.join(mixture.CONDITIONS)})")
        conditions = "".join(c for c in conditions if c in args.conditions)
    rows = []
    product_check = {}
    started = time.time()
    for condition_name in conditions:
        condition = mixture.CONDITIONS[condition_name]
        for index in range(args.items):
            seed = mixture.item_seed(condition_name, index)
            item = mixture.make_item(seed, condition, sources, seconds=args.seconds)
            x, v = item["mixture"], item["voice"]
            outputs = {}
            for system in systems:
                y, extra = run_system(system, item, args.amount)
                outputs[system] = y
                row = {"system": system, "condition": condition_name, "index": index, "params": item["params"]}
                row.update(metrics.item_metrics(x, y, v, RATE))
                row.update(extra)
                rows.append(row)
            if condition_name == "b" and index == 0 and not RENDER_TIMING:
                product_check = {m: product_agreement(m, x, outputs[m], args.amount) for m in models
                                 if m not in MODEL_FILES}
            if args.save_audio:
                folder = out / "audio" / f"{condition_name}{index}"
                folder.mkdir(parents=True, exist_ok=True)
                for name in ("mixture", "voice", "reverb", "bleed"):
                    sf.write(folder / f"{name}.wav", item[name], RATE, subtype="FLOAT")
                for system, y in outputs.items():
                    sf.write(folder / f"out_{system.replace(' ', '_')}.wav", y, RATE, subtype="FLOAT")
            if not args.no_plots and index == 0:
                signals = [("input (mixture)", x)] + [(s, outputs[s]) for s in systems if s != "input"]
                signals.append(("target (direct voice)", v))
                plot_spectrograms(out / f"spectrogram_{condition_name}.png",
                                  f"condition {condition_name}: {condition.description}; {json.dumps(item['params'])}",
                                  signals)
            log(f"{condition_name}{index} done ({time.time() - started:.0f} s)")

    with open(out / "items.jsonl", "w") as f:
        for row in rows:
            f.write(json.dumps(row) + "\n")
    if not args.no_plots:
        plot_curves(out / "curves.png", rows, systems)

    models_used = ", ".join(f"{m}: {MODEL_FILES.get(m, 'shipped model')}" for m in models)
    lines = [f"# Bench report{(' - ' + args.label) if args.label else ''}", "", f"Models: {models_used}.", "",
             f"{args.items} items per condition, 48 kHz, amount {args.amount:g} %, "
             f"renderer: {'sonolve-bench-render' if render.have_tools() else 'Python stand-in (tools not built)'}; "
             f"{args.split} split of {args.cache}.", ""]
    for c in conditions:
        lines += [f"## ({c}) {mixture.CONDITIONS[c].description}", "", condition_table(rows, systems, c), ""]
    lines += ["## Summary", "", "```"] + [summary_line(rows, s) + (f" [{args.label}]" if args.label else "")
                                          for s in systems] + ["```", ""]
    worst = components_apart_db(rows)
    lines += [f"Components replayed through the mixture's trajectory add up to the mixture's output within "
              f"{worst:.0f} dB (relative error energy, worst item).", ""]
    for model, error in product_check.items():
        lines += [f"sonolve-render ({model}) against sonolve-bench-render on item b0: difference {error:.0f} dB "
                  f"relative to the output.", ""]
    if not args.no_plots:
        lines += ["![curves](curves.png)", ""] + [f"![{c}](spectrogram_{c}.png)" for c in conditions]
    (out / "report.md").write_text("\n".join(lines) + "\n")
    summary = [summary_line(rows, s) for s in systems]
    (out / "summary.txt").write_text("\n".join(summary) + "\n")
    print("\n".join(summary))
    if tools_copy is not None:
        shutil.rmtree(tools_copy, ignore_errors=True)
    log(f"report: {out / 'report.md'}")


if __name__ == "__main__":
    main()
