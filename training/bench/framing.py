"""Candidate framings, measured by what a perfect judge of each analysed frame reaches.

An engine chooses each record from the frame it analyses: the last N samples at a hop boundary,
seen through the analysis window. Here every record holds the ideal band gains of that frame
alone (direct voice against mixture energy through the window, in the record's format), so it
knows nothing that follows its frame; the engine, running at the candidate framing, applies the
records with the earlier live timing: one hop after their frame, or, with device blocks, from
the first hop boundary of a later block; with --prompt, with the program's: from the first
sample of the next block, gliding in the variant's time (or --glide MS). What a framing reaches
so is what a network that judged its frames perfectly, and predicted nothing, would reach there;
a network that predicts the next
milliseconds can go further.

A framing is written HOP/FRAME/WINDOW in ms: "8/32/hann" is today's (8 ms hops, 32 ms Hann
frames), "2/32/4" a 2 ms hop with a 32 ms low-delay window that falls over its last 4 ms. The
Full engine's spectrum has no window: its network sees the whole frame and can weigh its newest
part as it learns to, so for Full the window names the one the ideal measures through.

    cd training && /usr/bin/python3 -m bench.framing --engine lite --items 10 --blocks 0,256
    cd training && /usr/bin/python3 -m bench.framing --engine full --framings 8/32/hann,2/21.333/4
    cd training && /usr/bin/python3 -m bench.framing --engine lite --blocks 64,256 --prompt
    cd training && /usr/bin/python3 -m bench.framing --engine lite --costs     # cost per instance
"""

import argparse
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

TRAINING = Path(__file__).resolve().parents[1]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

from bench import ideal, metrics, mixture, render  # noqa: E402
from bench.report import DEFAULT_CACHE, RATE  # noqa: E402
from full import simplv7  # noqa: E402
from full import tables as full_tables  # noqa: E402
from lite import newdrv8  # noqa: E402
from lite import tables as lite_tables  # noqa: E402

SHIPPED = ideal.SHIPPED_MODELS

CANDIDATES = {
    "lite": [f"{hop}/{window}" for hop in (8, 4, 2) for window in ("32/hann", "32/8", "32/4", "24/2", "16/2")],
    "full": [f"{hop}/{frame}/{window}" for hop in (8, 4, 2) for frame in ("32", "21.333") for window in ("hann", "4", "2")],
}
STRENGTHS = {"lite": (1.5, 1.0, 0.7), "full": (0.7, 0.5, 0.35)}
CHUNK_FRAMES = 400


@dataclass(frozen=True)
class Framing:
    hop_ms: float
    frame_ms: float
    fall_ms: float = None  # None: Hann

    @staticmethod
    def parse(text):
        try:
            hop, frame, window = text.split("/")
            framing = Framing(float(hop), float(frame), None if window == "hann" else float(window))
        except ValueError:
            raise ValueError(f"framing {text!r} is not HOP/FRAME/WINDOW in ms (WINDOW: hann or the fall)") from None
        if not 0 < framing.hop_ms < framing.frame_ms or (framing.fall_ms is not None
                                                          and not 0 < framing.fall_ms < framing.frame_ms):
            raise ValueError(f"framing {text!r}: needs 0 < hop < frame and 0 < fall < frame")
        return framing

    def __str__(self):
        return f"{self.hop_ms:g}/{self.frame_ms:g}/{'hann' if self.fall_ms is None else f'{self.fall_ms:g}'}"

    def hop(self, rate):
        return lite_tables.hop_length(rate, self.hop_ms)

    def frame_length(self, engine, rate):
        if engine == "full":
            return full_tables.frame_length_at(rate, self.frame_ms * 0.001)
        return lite_tables.frame_length(rate, self.frame_ms)

    def window(self, engine, rate):
        n = self.frame_length(engine, rate)
        fall = None if self.fall_ms is None else lite_tables.rint(self.fall_ms * 0.001 * rate)
        return lite_tables.analysis_window(n, fall)

    def in_force_ms(self, engine, rate, timing=None):
        """How long after the weighted middle of what it measured a record is fully in force:
        the window's delay, one hop to be applied and one more to glide in, and half a hop as
        the mean distance from a sample to the boundary before it. Applied promptly, a record
        waits half a device block on average instead of a hop, and glides as the timing says."""
        delay = lite_tables.window_delay_ms(self.window(engine, rate), rate)
        if timing is None or not timing.prompt:
            return delay + 2.5 * self.hop_ms
        return delay + 0.5 * timing.block_ms(rate) + timing.glide_in_ms(engine, self.hop_ms) + 0.5 * self.hop_ms


@dataclass(frozen=True)
class Timing:
    """When the engine applies a record: prompt, at the start of the first device block after
    its frame's (instead of at the first hop boundary of that block), and over how many ms the
    coefficients glide to it (None: one hop, or applied promptly, the variant's glide)."""
    prompt: bool = False
    glide_ms: float = None
    block: int = 0  # the largest device block measured, for the in-force estimate

    def glide_in_ms(self, engine, hop_ms):
        if self.glide_ms is not None:
            return min(self.glide_ms, hop_ms)
        return min(ideal.GLIDE_MS[engine], hop_ms) if self.prompt else hop_ms

    def block_ms(self, rate):
        return 1000.0 * self.block / rate


def model_bytes(engine, framing, rate=RATE):
    """The shipped model of the engine with this framing's tables at one rate (its weights do not
    matter here: given records replace the network)."""
    data = SHIPPED[engine].read_bytes()
    if engine == "lite":
        model = newdrv8.read_model(data)
        params = model.parameters
        params.hop_ms, params.frame_ms = framing.hop_ms, framing.frame_ms
        model.rates = [lite_tables.rate_tables(rate, framing.frame_ms, framing.hop_ms, framing.fall_ms)]
        return newdrv8.write_model(model)
    weights, _ = simplv7.read_model(data)
    return simplv7.write_model(weights, [full_tables.rate_entry(rate, framing.frame_ms * 0.001, framing.hop_ms * 0.001)])


def frame_power(x, ends, window, fft_size):
    """Power spectra (frames, fft_size/2+1) of the frames of len(window) samples that end at
    the given samples (zeros before the signal), through the window."""
    n = len(window)
    padded = np.concatenate([np.zeros(n), np.asarray(x, dtype=np.float64)])
    out = []
    for start in range(0, len(ends), CHUNK_FRAMES):
        chunk = ends[start:start + CHUNK_FRAMES]
        index = (chunk + 1)[:, None] + np.arange(n)[None, :]
        spectrum = np.fft.rfft(padded[index] * window, n=fft_size, axis=1)
        out.append(spectrum.real ** 2 + spectrum.imag ** 2)
    return np.concatenate(out)


def frame_gains(engine, framing, target, mix, rate=RATE):
    """Ideal amplitude gain per analysed frame and band (frame k ends at sample kH - 1), and the
    mixture's power in each band of each frame."""
    hop = framing.hop(rate)
    window = framing.window(engine, rate)
    fft_size = 1 << int(np.ceil(np.log2(2 * len(window))))
    weights = ideal.lite_band_weights(rate, fft_size) if engine == "lite" else ideal.full_band_weights(rate, fft_size)
    ends = np.arange(1, len(mix) // hop + 1) * hop - 1
    mixture_power = frame_power(mix, ends, window, fft_size)
    return ideal.gains_from_powers(frame_power(target, ends, window, fft_size), mixture_power, weights), \
        mixture_power @ weights.T


def records_from_gains(engine, gains, strength, band_power=None):
    """Records in the engine's format; the Lite engine's warm-up record (of a silent frame)
    changes nothing. With the mixture's band power, Full's records are the nearest that its
    engine realises as asked (ideal.full_realisable)."""
    if engine == "lite":
        records = ideal.lite_record_from_gains(gains ** strength)
        return np.concatenate([np.zeros((1, 25), dtype=np.float32), records])
    records = ideal.full_record_from_gains(gains, strength)
    return records if band_power is None else ideal.full_realisable(records, band_power)


def measure_item(job):
    """Figures of one item under every framing, strength and block: a list of dicts."""
    engine, condition, index, cache, framings, model_files, strengths, blocks, timing, realisable = job
    sources = mixture.Sources.from_cache(cache, split="bench")
    item = mixture.make_item(mixture.item_seed(condition, index), mixture.CONDITIONS[condition], sources)
    x, v = item["mixture"], item["voice"]
    base_sdr = metrics.si_sdr(x, v)
    base_estoi = metrics.estoi(v, x, RATE)
    rows = []
    for framing in framings:
        gains, band_power = frame_gains(engine, framing, v.astype(np.float64), x.astype(np.float64))
        for strength in strengths:
            records = records_from_gains(engine, gains, strength, band_power if realisable else None)
            for block in blocks:
                y, _ = render.bench_render(engine, x, RATE, 100.0, records_in=records,
                                           model_file=model_files[str(framing)], block=block,
                                           timing="program" if timing.prompt else "hop", glide=timing.glide_ms)
                rows.append({"framing": str(framing), "strength": strength, "block": block, "condition": condition,
                             "sdri": metrics.si_sdr(y, v) - base_sdr, "estoi": metrics.estoi(v, y, RATE),
                             "estoi_in": base_estoi})
    return rows


def summarise(rows, framings, engine, blocks, timing=Timing()):
    """Markdown table: per framing, its best strength (by mean SI-SDRi over the conditions at
    the first block setting) and the figures at each block setting."""
    def mean_of(selected, key, condition=None):
        values = [r[key] for r in selected if condition is None or r["condition"] == condition]
        return float(np.mean(values)) if values else float("nan")

    def by_condition(selected):
        per = [mean_of(selected, "sdri", c) for c in "abcd"]
        return per + [float(np.mean(per))]

    header = "| framing (hop/frame/window ms) | in force after (ms) | strength |"
    for block in blocks:
        name = "hop-late" if block == 0 else f"{block}-sample blocks" + (", prompt" if timing.prompt else "")
        header += f" SI-SDRi a / b / c / d / all, {name} | ESTOI, {name} |"
    lines = [header, "|" + "---|" * (3 + 2 * len(blocks))]
    estoi_in = mean_of(rows, "estoi_in")
    for framing in framings:
        mine = [r for r in rows if r["framing"] == str(framing)]
        strengths = sorted({r["strength"] for r in mine})
        best = max(strengths, key=lambda s: by_condition([r for r in mine if r["strength"] == s and r["block"] == blocks[0]])[-1])
        line = f"| {framing} | {framing.in_force_ms(engine, RATE, timing):.1f} | {best:g} |"
        for block in blocks:
            chosen = [r for r in mine if r["strength"] == best and r["block"] == block]
            line += " " + " / ".join(f"{m:.1f}" for m in by_condition(chosen)) + f" | {mean_of(chosen, 'estoi'):.3f} |"
        lines.append(line)
    lines.append(f"\nInput ESTOI {estoi_in:.3f}; conditions {', '.join(sorted({r['condition'] for r in rows}))}.")
    return "\n".join(lines)


BENCH = TRAINING.parent / "build" / "bench" / "engine_bench"
ENGINE_CLASS = {"lite": "pse::SNLiteDereverbEngine", "full": "pse::SNFullDereverbEngine"}


def costs(engine, framing, bench=BENCH, min_time=1.0):
    """(worker %, audio %) of one core per instance at 48 kHz: one frame's analysis among 16
    engines taking turns (as the analysis pool runs them) times the frames a second, and one
    64-sample block on the audio thread (processor time) times the blocks a second."""
    name = ENGINE_CLASS[engine]
    with tempfile.TemporaryDirectory(prefix="sonolve-costs-") as tmp:
        for other in SHIPPED:
            target = Path(tmp) / SHIPPED[other].name
            target.write_bytes(model_bytes(other, framing) if other == engine else SHIPPED[other].read_bytes())
        pattern = f"^(analyseFrameAmongMany<{name}>/16|processBlock<{name}>)$"
        out = subprocess.run([str(bench), f"--benchmark_filter={pattern}", "--benchmark_format=json",
                              f"--benchmark_min_time={min_time}"], capture_output=True, text=True, check=True,
                             env={**os.environ, "SONOLVE_BENCH_MODEL_DIR": tmp}).stdout
    results = {r["name"]: r for r in json.loads(out)["benchmarks"]}
    frames_per_second = RATE / framing.hop(RATE)
    analysis_us = results[f"analyseFrameAmongMany<{name}>/16"]["cpu_time"]
    block_us = results[f"processBlock<{name}>"]["cpu_time"]
    return analysis_us * frames_per_second / 1e4, block_us * (RATE / 64) / 1e4


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=DEFAULT_CACHE)
    parser.add_argument("--engine", default="lite", choices=("lite", "full"))
    parser.add_argument("--items", type=int, default=3, help="items per condition")
    parser.add_argument("--framings", help="comma-separated HOP/FRAME/WINDOW (default: the engine's candidates)")
    parser.add_argument("--strengths", help="comma-separated mask strengths (default: the engine's)")
    parser.add_argument("--blocks", default="0,256", help="device block sizes (0: each record one hop after its frame)")
    parser.add_argument("--prompt", action="store_true",
                        help="the program's timing: each record from the start of the next device block (blocks above 0)")
    parser.add_argument("--glide", type=float, help="ms the coefficients take to reach a record "
                                                    "(default: one hop, or with --prompt the variant's)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--realisable", action="store_true",
                        help="Full: the records nearest to the ideal that the engine realises as asked "
                             "(its broadband gain stops at -15 dB)")
    parser.add_argument("--costs", action="store_true",
                        help="only each framing's cost per instance, from the engine benchmarks (build/bench/engine_bench)")
    args = parser.parse_args(argv)

    if not render.have_tools() or (args.costs and not BENCH.exists()):
        parser.error("the C++ tools are not built (cmake --build build)")
    try:
        framings = [Framing.parse(t) for t in (args.framings.split(",") if args.framings else CANDIDATES[args.engine])]
    except ValueError as error:
        parser.error(str(error))
    if args.costs:
        print("| framing (hop/frame/window ms) | worker, % of a core | audio thread, % of a core | together |")
        print("|---|---|---|---|")
        for framing in framings:
            worker, audio = costs(args.engine, framing)
            print(f"| {framing} | {worker:.2f} | {audio:.2f} | {worker + audio:.2f} |", flush=True)
        return
    strengths = [float(s) for s in args.strengths.split(",")] if args.strengths else STRENGTHS[args.engine]
    blocks = [int(b) for b in args.blocks.split(",")]
    if args.prompt and 0 in blocks:
        parser.error("--prompt needs device blocks above 0")
    timing = Timing(args.prompt, args.glide, max(blocks))
    render.snapshot_tools()

    with tempfile.TemporaryDirectory(prefix="sonolve-framing-") as tmp:
        model_files = {}
        for framing in framings:
            path = Path(tmp) / f"{args.engine}-{len(model_files)}.model"
            path.write_bytes(model_bytes(args.engine, framing))
            model_files[str(framing)] = str(path)
        jobs = [(args.engine, c, i, args.cache, framings, model_files, strengths, blocks, timing, args.realisable)
                for c in "abcd" for i in range(args.items)]
        rows = []
        with multiprocessing.Pool(args.jobs) as pool:
            for done, item_rows in enumerate(pool.imap_unordered(measure_item, jobs), 1):
                rows += item_rows
                print(f"{done} of {len(jobs)} items", file=sys.stderr, flush=True)
    print(summarise(rows, framings, args.engine, blocks, timing))


if __name__ == "__main__":
    main()
