"""Per-rate tables of the Full engine: framing, level tracker, DC blocker and the bell bank.

The output filter is a cascade of 128 state-variable bells, one per display band. A bell's gain
is exactly its command at its centre, but its skirts reach into the neighbouring bands, so the
commands cannot simply be the requested band gains. The interaction matrix maps the requested
deviations (dB, mean removed) to commands such that the cascade's response at the band centres,
and as far as possible between them, follows the request. It is fitted by regularised weighted
least squares on each bell's measured dB response.

Run as a script to print the tables' figures: realised-versus-requested error at the band centres
for smooth and rough target curves at every rate.
"""

import argparse
import os

import numpy as np

from full import layout
from full.simplv7 import RateEntry

RATES = (32000, 44100, 48000, 88200, 96000)
FRAME_SECONDS = 0.032  # bins 1..512 then span 0 to 16 kHz at every rate
# The hop the engine analyses at. The record phase trains at 8 ms, the grid its cached ideal
# records lie on; the refinement and the model it writes may run at another hop, given in
# milliseconds by SONOLVE_FULL_HOP_MS (train_shipped.sh refines at 10 ms: a fifth less analysis).
HOP_SECONDS = float(os.environ.get("SONOLVE_FULL_HOP_MS", "8")) / 1000.0
DC_CORNER_HZ = 20.0  # below the lowest voice fundamentals, above most rumble
LEVEL_RELEASE_DB_PER_SECOND = 20.0
REFERENCE_COMMAND_DB = 12.0
MIDPOINT_WEIGHT = 0.5
REGULARISATION = 1e-3
COMMAND_LIMIT_DB = 30.0


def band_centres():
    """Centre frequencies of the 128 bands, as the engine reports them (single precision)."""
    band = np.arange(layout.NUM_BANDS, dtype=np.float32)
    low = band * np.float32(83.333336) + np.float32(41.666668)
    high = (band - np.float32(96)) * np.float32(250) + np.float32(8125)
    return np.where(band <= 95, low, high).astype(np.float32)


def band_widths():
    return np.where(np.arange(layout.NUM_BANDS) <= 95, 16000.0 / 192.0, 250.0)


def bell_response(frequencies, rate, g, q, gain_db):
    """Complex response of bells (arrays g, q, gain_db over bands) at the frequencies: [F, bands]."""
    a = 10.0 ** (np.asarray(gain_db, dtype=np.float64) / 20.0)
    s = 1j * np.tan(np.pi * np.asarray(frequencies, dtype=np.float64)[:, None] / rate) / np.asarray(g)[None, :]
    root = np.sqrt(a)[None, :]
    q = np.asarray(q)[None, :]
    return (s * s + (root / q) * s + 1.0) / (s * s + s / (root * q) + 1.0)


def cascade_db(frequencies, rate, g, q, commands_db, enabled):
    response = bell_response(frequencies, rate, g, q, np.where(enabled, commands_db, 0.0))
    return 20.0 * np.log10(np.abs(np.prod(response, axis=1)))


def design_bells(rate):
    """(bellTan, bellQ, enabled) for a rate.

    Q puts the half-gain points (in dB) of each bell on its slot's edges, measured in the bilinear
    transform's warped frequency, so the top bands keep their width near Nyquist. A bell whose
    upper edge reaches Nyquist takes its width from the lower edge alone; a bell centred within
    1 % of Nyquist is left flat (its coefficients barely settle in single precision).
    """
    centres = band_centres().astype(np.float64)
    widths = band_widths()
    nyquist = rate / 2.0
    g = np.tan(np.pi * centres / rate)
    q = np.empty(layout.NUM_BANDS)
    enabled = centres < 0.99 * nyquist
    for i in range(layout.NUM_BANDS):
        warp = lambda f: np.tan(np.pi * f / rate) / g[i]
        lower = warp(centres[i] - widths[i] / 2)
        upper_edge = centres[i] + widths[i] / 2
        if upper_edge < nyquist:
            q[i] = 1.0 / (warp(upper_edge) - lower)
        else:
            q[i] = 1.0 / (1.0 / lower - lower)
    return g, q, enabled


def design_interaction_matrix(rate, g, q, enabled):
    """Least-squares map from requested dB deviations to bell commands.

    Fitted points are the 128 centres (weight 1) and the 127 midpoints between them (weight 0.5,
    target the mean of the neighbours): without the midpoints, commands that meet the centres
    exactly swing by 10 dB and more between them.
    """
    centres = band_centres().astype(np.float64)
    midpoints = 0.5 * (centres[:-1] + centres[1:])
    points = np.concatenate([centres, midpoints])
    bands = layout.NUM_BANDS

    response = np.abs(bell_response(points, rate, g, q, np.full(bands, REFERENCE_COMMAND_DB)))
    per_db = 20.0 * np.log10(response) / REFERENCE_COMMAND_DB  # [points, bands]
    per_db[:, ~enabled] = 0.0

    wanted = np.zeros((len(points), bands))
    wanted[:bands] = np.eye(bands)
    for i in range(bands - 1):
        wanted[bands + i, i] = wanted[bands + i, i + 1] = 0.5
    weights = np.concatenate([np.ones(bands), np.full(bands - 1, MIDPOINT_WEIGHT)])

    normal = per_db.T @ (weights[:, None] * per_db) + REGULARISATION * np.eye(bands)
    matrix = np.linalg.solve(normal, per_db.T @ (weights[:, None] * wanted))
    matrix[~enabled] = 0.0
    return matrix


MIN_FRAME_LENGTH = 1024  # the engine's shortest frame


def frame_length_at(rate, frame_seconds=FRAME_SECONDS):
    """The frame length at a rate; a frame shorter than the engine allows takes the shortest."""
    return max(int(round(frame_seconds * rate)), MIN_FRAME_LENGTH)


def rate_entry(rate, frame_seconds=FRAME_SECONDS, hop_seconds=HOP_SECONDS):
    """The complete table entry for one sample rate."""
    frame_length = frame_length_at(rate, frame_seconds)
    hop = int(round(hop_seconds * rate))
    g, q, enabled = design_bells(rate)
    matrix = design_interaction_matrix(rate, g, q, enabled)
    # A linear glide that reaches its target in one hop; the engine speeds it up for the
    # program's 4 ms glide, the shortest with which the narrow bells do not overshoot.
    ramp = np.where(enabled, 1.0 / hop, 0.0)
    tables = {
        "dcCoefficient": np.exp(-2.0 * np.pi * DC_CORNER_HZ / rate),
        "levelDecay": 10.0 ** (-LEVEL_RELEASE_DB_PER_SECOND * hop / rate / 20.0),
        "bellTan": g,
        "bellQ": q,
        "rampFactor": ramp,
        "interactionMatrix": matrix,
    }
    return RateEntry(rate, frame_length, hop, hop, tables)


def all_entries():
    return [rate_entry(rate) for rate in RATES]


# Measurement -------------------------------------------------------------------------------------
def realised_db(entry, requested_db):
    """Cascade-plus-broadband response at the band centres for requested gains in [-30, 0] dB,
    computed as the engine does from float32 tables (commands clamped to +-30 dB)."""
    t = entry.tables
    mean = requested_db.mean()
    deviation = requested_db - mean
    commands = np.clip(t["interactionMatrix"].astype(np.float64) @ deviation, -COMMAND_LIMIT_DB, COMMAND_LIMIT_DB)
    enabled = t["rampFactor"] > 0
    cascade = cascade_db(band_centres(), entry.rate, t["bellTan"].astype(np.float64), t["bellQ"].astype(np.float64),
                         commands, enabled)
    broadband = min(max(mean, -15.0), 0.0)
    return cascade + broadband, deviation + broadband


def smooth_curves(count, rng):
    bands = np.arange(layout.NUM_BANDS)
    curves = []
    for _ in range(count):
        width = rng.uniform(4.0, 16.0)
        kernel = np.exp(-0.5 * ((bands[:, None] - bands[None, :]) / width) ** 2)
        curve = kernel @ rng.standard_normal(layout.NUM_BANDS)
        curve = (curve - curve.min()) / max(np.ptp(curve), 1e-9)
        depth = rng.uniform(6.0, 30.0)
        curves.append(-depth * curve)
    return curves


def rough_curves(count, rng):
    return [rng.uniform(-30.0, 0.0, layout.NUM_BANDS) for _ in range(count)]


def measure(entry, curves, bands=slice(None)):
    """(worst, mean) absolute error in dB at the band centres between realised and requested.

    The requested gain is the deviation from the mean plus the broadband gain (limited to -15 dB
    by design), so a request whose mean lies below -15 dB is compared with what the engine is
    meant to do with it."""
    errors = []
    for curve in curves:
        realised, wanted = realised_db(entry, curve)
        errors.append(np.abs(realised - wanted)[bands])
    errors = np.concatenate(errors)
    return errors.max(), errors.mean()


def measure_midpoints(entry, curves):
    """(worst, mean) error halfway between neighbouring centres, against the neighbours' mean."""
    t = entry.tables
    centres = band_centres().astype(np.float64)
    midpoints = 0.5 * (centres[:-1] + centres[1:])
    errors = []
    for curve in curves:
        deviation = curve - curve.mean()
        commands = np.clip(t["interactionMatrix"].astype(np.float64) @ deviation, -COMMAND_LIMIT_DB, COMMAND_LIMIT_DB)
        realised = cascade_db(midpoints, entry.rate, t["bellTan"].astype(np.float64), t["bellQ"].astype(np.float64),
                              commands, t["rampFactor"] > 0)
        errors.append(np.abs(realised - 0.5 * (deviation[:-1] + deviation[1:])))
    errors = np.concatenate(errors)
    return errors.max(), errors.mean()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--curves", type=int, default=200)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    smooth = smooth_curves(args.curves, rng)
    rough = rough_curves(args.curves, rng)
    notch = [np.where(np.arange(layout.NUM_BANDS) == k, -30.0, 0.0) for k in range(0, 128, 9)]
    print("Error in dB at the band centres, worst / mean, realised against requested:")
    print(" rate     N    H   smooth        rough         smooth, between centres   -30 dB notch reaches")
    for rate in RATES:
        entry = rate_entry(rate)
        reached = max(realised_db(entry, c)[0][np.argmin(c)] for c in notch)
        rows = [measure(entry, smooth), measure(entry, rough), measure_midpoints(entry, smooth)]
        print(f"{rate:6d} {entry.frame_length:5d} {entry.hop:4d}   " + "   ".join(f"{w:5.2f} / {m:4.2f}" for w, m in rows)
              + f"              {reached:6.1f}")
        disabled = np.flatnonzero(entry.tables["rampFactor"] == 0)
        if len(disabled):
            kept = np.flatnonzero(entry.tables["rampFactor"] > 0)
            rows = [measure(entry, smooth, kept), measure(entry, rough, kept)]
            print(f"       without flat band(s) {', '.join(map(str, disabled))}: "
                  + "   ".join(f"{w:5.2f} / {m:4.2f}" for w, m in rows))

if __name__ == "__main__":
    main()
