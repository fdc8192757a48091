"""How far the Full bank's tables let ideal records go: the causal ideal at the program's timing
through variants of the bell bank, against Lite's ideal on the same items.

Each variant rewrites the shipped Full model's rate tables (the network is not used: the ideal
records drive the engine) and the renderer plays the ideal records through it. A variant is
named by its changes, comma-separated:
    q=K       every bell's Q times K (K < 1: wider bells that overlap more)
    mid=W     the interaction matrix's weight on the points between centres (default 0.5)
    reg=R     its regularisation (default 1e-3)
    glide=MS  the records glide in MS milliseconds (the program's: 4)
and "shipped" is the tables as they are. For each item the best of the ceiling strengths counts,
as in the bench report's ceiling.

    python3 -m full.bank_study --items 5 --variants "shipped;q=0.7;q=0.5,mid=1" [--realisable]

With --decompose, each item's ideal records at each strength go four ways instead, to show where
the shipped bank loses what the records hold: as asked (each band's gain on its slot's bins,
zero phase, on 4-hop windows overlapped as the records are measured), as the bells' realised
magnitude (zero phase, same windows), as the bells' realised response with its phase (each
record's response, same windows), and through the engine itself.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench import ideal, metrics, mixture, render
from bench.report import DEFAULT_CACHE
from full import simplv7, tables

RATE = 48000


def variant_entry(entry, changes):
    """A rate entry with the bank redesigned by changes (dict)."""
    g, q, enabled = tables.design_bells(entry.rate)
    q = q * changes.get("q", 1.0)
    saved = tables.MIDPOINT_WEIGHT, tables.REGULARISATION
    try:
        tables.MIDPOINT_WEIGHT = changes.get("mid", tables.MIDPOINT_WEIGHT)
        tables.REGULARISATION = changes.get("reg", tables.REGULARISATION)
        matrix = tables.design_interaction_matrix(entry.rate, g, q, enabled)
    finally:
        tables.MIDPOINT_WEIGHT, tables.REGULARISATION = saved
    new_tables = dict(entry.tables)
    new_tables.update(bellTan=g, bellQ=q, interactionMatrix=matrix)
    return simplv7.RateEntry(entry.rate, entry.frame_length, entry.hop, entry.gain_ramp_length, new_tables)


def parse_variant(text):
    if text == "shipped":
        return {}
    changes = {}
    for part in text.split(","):
        key, _, value = part.partition("=")
        if key not in ("q", "mid", "reg", "glide") or not value:
            raise ValueError(f"variant part {part!r}: q=K, mid=W, reg=R or glide=MS")
        changes[key] = float(value)
    return changes


def write_variant(folder, name, changes):
    weights, entries = simplv7.read_model(ideal.SHIPPED_MODELS["full"].read_bytes())
    if not set(changes) - {"glide"}:
        return ideal.SHIPPED_MODELS["full"]
    path = Path(folder) / f"full-{name.replace('=', '').replace(',', '-')}.simplv7"
    path.write_bytes(simplv7.write_model(weights, [variant_entry(e, changes) for e in entries]))
    return path


def best_ceiling(model, item, model_file, realisable, glide=None):
    x, v = item["mixture"], item["voice"]
    hop = ideal.model_hop(model, RATE, model_file)
    best = None
    for strength in ideal.CEILING_STRENGTHS[model]:
        if model == "full":
            records = ideal.full_records(v, x, RATE, strength, hop, realisable=realisable)
        else:
            records = ideal.ideal_records(model, v, x, RATE, strength, hop)
        y, _ = render.bench_render(model, x, RATE, 100.0, records_in=records, model_file=model_file, glide=glide)
        score = metrics.si_sdr(y, v)
        if best is None or score > best[0]:
            best = (score, strength, y)
    return best[0], best[1], metrics.item_metrics(x, best[2], v, RATE)


def windowed_gains(x, gains, centres, hop, fft_size=4096):
    """x through per-record gains on the FFT bins (records, bins; real or complex) applied on
    square-root Hann windows of 4 hops centred on the records' centres, overlapped and added."""
    n = 4 * hop
    window = np.sqrt(np.hanning(n + 1)[:-1])
    padded = np.concatenate([np.zeros(n), x, np.zeros(n)])
    y, norm = np.zeros(len(padded)), np.zeros(len(padded))
    for gain, centre in zip(gains, centres):
        start = centre - n // 2 + n
        if start < 0 or start + n > len(padded):
            continue
        spectrum = np.fft.rfft(padded[start:start + n] * window, fft_size)
        y[start:start + n] += np.fft.irfft(spectrum * gain, fft_size)[:n] * window
        norm[start:start + n] += window ** 2
    return (y / np.maximum(norm, 1e-9))[n:n + len(x)]


def decompose(item, fft_size=4096):
    """[(strength, asked, realised magnitude, realised with phase, engine)] SI-SDRi (dB)."""
    x, v = item["mixture"].astype(np.float64), item["voice"].astype(np.float64)
    entry = next(e for e in simplv7.read_model(ideal.SHIPPED_MODELS["full"].read_bytes())[1] if e.rate == RATE)
    t = {name: np.asarray(value, np.float64) for name, value in entry.tables.items()}
    enabled = t["rampFactor"] > 0
    hop = ideal.model_hop("full", RATE)
    centres, _ = ideal.record_centres(len(x), RATE, "full", hop)
    freqs = np.fft.rfftfreq(fft_size, 1.0 / RATE)
    slots = ideal.full_band_weights(RATE, fft_size)
    covered = slots.sum(axis=0) > 0
    before = metrics.si_sdr(x, v)
    rows = []
    for strength in ideal.CEILING_STRENGTHS["full"]:
        records = ideal.full_records(v, x, RATE, strength, hop).astype(np.float64)
        asked = np.where(covered, (10.0 ** (records / 20.0)) @ slots, 1.0)
        realised = np.empty(asked.shape, dtype=complex)
        for r, record in enumerate(records):
            mean = record.mean()
            commands = np.clip(t["interactionMatrix"] @ (record - mean), -tables.COMMAND_LIMIT_DB, tables.COMMAND_LIMIT_DB)
            response = tables.bell_response(freqs, RATE, t["bellTan"], t["bellQ"], np.where(enabled, commands, 0.0))
            realised[r] = np.prod(response, axis=1) * 10.0 ** (min(max(mean, ideal.FULL_BROADBAND_MIN_DB), 0.0) / 20.0)
        engine, _ = render.bench_render("full", item["mixture"], RATE, 100.0, records_in=records.astype(np.float32))
        outputs = [windowed_gains(x, asked, centres, hop), windowed_gains(x, np.abs(realised), centres, hop),
                   windowed_gains(x, realised, centres, hop), engine]
        rows.append((strength, *[metrics.si_sdr(y, v) - before for y in outputs]))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=DEFAULT_CACHE)
    parser.add_argument("--items", type=int, default=5, help="items per condition")
    parser.add_argument("--conditions", default="abcd")
    parser.add_argument("--variants", default="shipped", help="semicolon-separated variants")
    parser.add_argument("--realisable", action="store_true", help="Full's records made realisable first")
    parser.add_argument("--no-lite", action="store_true", help="leave out Lite's ideal")
    parser.add_argument("--decompose", action="store_true", help="where the shipped bank loses (see above)")
    args = parser.parse_args(argv)

    variants = [(name, parse_variant(name)) for name in args.variants.split(";") if name]
    render.snapshot_tools()
    sources = mixture.Sources.from_cache(args.cache, split="bench")
    if not sources.voice:
        sys.exit(f"no voice clips in {args.cache}")
    if args.decompose:
        print("item | strength | SI-SDRi as asked / realised magnitude / realised with phase / engine")
        totals = {}
        for condition in args.conditions:
            for index in range(args.items):
                item = mixture.make_item(mixture.item_seed(condition, index), mixture.CONDITIONS[condition], sources)
                for strength, *figures in decompose(item):
                    totals.setdefault(strength, []).append(figures)
                    print(f"{condition}{index} | {strength:g} | " + " / ".join(f"{f:+.2f}" for f in figures) + " dB", flush=True)
        for strength, figures in totals.items():
            print(f"mean | {strength:g} | " + " / ".join(f"{f:+.2f}" for f in np.mean(figures, axis=0)) + " dB")
        return
    systems = ([] if args.no_lite else [("lite", None)])
    with tempfile.TemporaryDirectory(prefix="sonolve-bank-") as folder:
        systems += [(f"full {name}", write_variant(folder, name, changes)) for name, changes in variants]
        glides = {f"full {name}": changes.get("glide") for name, changes in variants}
        scores = {name: {c: [] for c in args.conditions} for name, _ in systems}
        started = time.time()
        for condition in args.conditions:
            for index in range(args.items):
                item = mixture.make_item(mixture.item_seed(condition, index), mixture.CONDITIONS[condition], sources)
                for name, model_file in systems:
                    model = name.split(" ")[0]
                    _, strength, figures = best_ceiling(model, item, model_file, args.realisable, glides.get(name))
                    scores[name][condition].append((figures["si_sdri"], figures["estoi_out"], strength))
                print(f"{condition}{index} ({time.time() - started:.0f} s): "
                      + "; ".join(f"{name} {scores[name][condition][-1][0]:+.1f} dB" for name, _ in systems), flush=True)

    print(f"\nideal at the program's timing, {args.items} items a condition"
          f"{', Full records realisable' if args.realisable else ''}: SI-SDRi "
          f"{' / '.join(args.conditions)} / all, ESTOI, strengths chosen")
    for name, _ in systems:
        per = [np.mean([s[0] for s in scores[name][c]]) for c in args.conditions]
        everything = [s for c in args.conditions for s in scores[name][c]]
        strengths = sorted({s[2] for s in everything})
        print(f"| {name} | " + " / ".join(f"{p:.1f}" for p in per)
              + f" / {np.mean([s[0] for s in everything]):.2f} dB | {np.mean([s[1] for s in everything]):.3f} | "
              + ", ".join(f"{s:g}" for s in strengths) + " |")


if __name__ == "__main__":
    main()
