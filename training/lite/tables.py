"""Per-rate tables of the Lite engine: analysis window, 64-band analysis filterbank and the 24
band-pass biquads of the subtractive output bank.

Frames are 24 ms long with an 8 ms hop at every rate, so the bin spacing is about 41.7 Hz
everywhere and the analysis sees the same bands whatever the device rate. The analysis window
rises slowly and falls over the frame's last 2 ms: it weighs the newest samples, so a record
describes the signal about 6.6 ms before its frame's end rather than 16 ms with a Hann window of
32 ms, at the same cost (the measured framings are in EXPERIMENTS.md).
"""

import math
from dataclasses import dataclass

import numpy as np
from scipy.optimize import nnls

RATES = (32000, 44100, 48000, 88200, 96000)
FRAME_MS = 24.0
HOP_MS = 8.0
WINDOW_FALL_MS = 2.0
MAX_FREQUENCY_HZ = 16000.0
NUM_ANALYSIS_BANDS = 64
NUM_MASK_BANDS = 24

# Band centres evenly spaced on the ERB-rate scale log10(1 + f / 228.83295).
ERB_CORNER_HZ = 228.83295

# Log band energies map -86 dBFS sine peaks to about log1p(1): quieter is the floor.
ENERGY_SCALE = 4.0e8

# Output bank: -3 dB bandwidth as a fraction of the local centre spacing. Narrower bands reach
# deeper single-band notches (0.7: about -14 dB) but sum less flat (2.8 dB off between 115 Hz and
# 13.4 kHz); at 1.0 a notch reaches about -8 dB and the sum stays within 1.4 dB there. Broad,
# smooth removal patterns (reverberation, bleed) matter more to a voice than single-band notches.
BANDWIDTH_FACTOR = 1.0


def erb_rate(f):
    return np.log10(1.0 + np.asarray(f, dtype=np.float64) / ERB_CORNER_HZ)


def inverse_erb_rate(e):
    return ERB_CORNER_HZ * (10.0 ** np.asarray(e, dtype=np.float64) - 1.0)


def mask_band_centre_hz(band):
    """The engine's getMaskBandCentreHz, in single precision like the engine."""
    b = np.float32(min(max(band, 0), NUM_MASK_BANDS - 1))
    exponent = np.float32(np.float32(0.07607134) * b + np.float32(0.10112817))
    return np.float32(np.float32(ERB_CORNER_HZ) * (np.float32(10.0) ** exponent - np.float32(1.0)))


def rint(x):
    """Round half to even, as the engine does."""
    return int(np.rint(x))


def frame_length(rate, frame_ms=FRAME_MS):
    return rint(frame_ms * 0.001 * rate)


def hop_length(rate, hop_ms=HOP_MS):
    return rint(rate * (hop_ms * 0.001))


def bin_count(n, rate, max_frequency_hz=MAX_FREQUENCY_HZ):
    top = math.floor(float(np.float32(np.float32(n) * np.float32(max_frequency_hz) / np.float32(rate))))
    return min(top, n // 2) + 1


def analysis_window(n, fall=None):
    """Periodic Hann window; with fall (samples, below n), a low-delay window instead: a slow
    Hann rise over n - fall samples and a quick Hann fall over the last fall samples. It keeps
    the frame's length, and so its frequency resolution, while its weight sits on the newest
    milliseconds, so a record measured through it describes the signal closer to now."""
    if fall is None:
        i = np.arange(n, dtype=np.float64)
        return 0.5 - 0.5 * np.cos(2.0 * np.pi * i / n)
    if not 1 <= fall < n:
        raise ValueError(f"a window's fall of {fall} samples does not fit a frame of {n}")
    rise = n - fall
    rising = 0.5 - 0.5 * np.cos(np.pi * (np.arange(rise, dtype=np.float64) + 0.5) / rise)
    falling = 0.5 + 0.5 * np.cos(np.pi * (np.arange(fall, dtype=np.float64) + 0.5) / fall)
    return np.concatenate([rising, falling])


def window_delay_ms(window, rate):
    """How long before the frame's end the window's weight is centred: the centroid of its
    power, in ms."""
    power = np.asarray(window, dtype=np.float64) ** 2
    age = np.arange(len(window))[::-1] + 0.5
    return 1000.0 * float(np.sum(power * age) / np.sum(power)) / rate


def analysis_filterbank(n, rate, bins, window):
    """64 overlapping triangular bands on the ERB-rate scale over 0..16 kHz, rows of bin weights.

    Each row sums to one (a band's mean bin power), scaled by 1 / (sum of the window)^2 so that
    a tone or a noise of the same physical level gives the same energy at every rate.
    """
    edges = inverse_erb_rate(np.linspace(0.0, erb_rate(MAX_FREQUENCY_HZ), NUM_ANALYSIS_BANDS + 2))
    freqs = np.arange(bins) * rate / n
    bank = np.zeros((NUM_ANALYSIS_BANDS, bins))
    for k in range(NUM_ANALYSIS_BANDS):
        lo, centre, hi = edges[k], edges[k + 1], edges[k + 2]
        rising = (freqs - lo) / (centre - lo)
        falling = (hi - freqs) / (hi - centre)
        row = np.clip(np.minimum(rising, falling), 0.0, None)
        if row.sum() <= 0.0:
            # Narrower than a bin: take the nearest bin alone.
            row[int(np.argmin(np.abs(freqs - centre)))] = 1.0
        bank[k] = row / row.sum()
    return bank * (ENERGY_SCALE / window.sum() ** 2)


def band_pass(centre_hz, bandwidth_hz, rate):
    """0 dB-peak band-pass (b0, b1, b2, a1, a2) whose -3 dB bandwidth is exact after warping."""
    w0 = 2.0 * np.pi * centre_hz / rate
    alpha = math.tan(np.pi * bandwidth_hz / rate)
    norm = 1.0 + alpha
    return np.array([alpha / norm, 0.0, -alpha / norm, -2.0 * math.cos(w0) / norm, (1.0 - alpha) / norm])


def biquad_response(coefficients, freqs, rate):
    z1 = np.exp(-1j * 2.0 * np.pi * np.asarray(freqs) / rate)
    b0, b1, b2, a1, a2 = coefficients
    return (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1)


def mask_band_centres(rate):
    """Band centres, those above 0.45 fs pulled down so that no band sits at Nyquist."""
    centres = np.array([float(mask_band_centre_hz(b)) for b in range(NUM_MASK_BANDS)])
    return np.minimum(centres, 0.45 * rate)


def band_biquads(rate, bandwidth_factor=BANDWIDTH_FACTOR):
    """24 band-passes whose outputs sum back to the input as closely as non-negative scales allow."""
    centres = mask_band_centres(rate)
    spacing = np.gradient(centres)
    shapes = [band_pass(c, bandwidth_factor * s, rate) for c, s in zip(centres, spacing)]

    fit_freqs = np.geomspace(60.0, fit_top_hz(rate), 400)
    responses = np.stack([biquad_response(s, fit_freqs, rate) for s in shapes], axis=1)
    system = np.vstack([responses.real, responses.imag])
    target = np.concatenate([np.ones(len(fit_freqs)), np.zeros(len(fit_freqs))])
    scales, _ = nnls(system, target)

    biquads = np.array(shapes)
    biquads[:, 0:3] *= scales[:, None]
    return biquads


def fit_top_hz(rate):
    """Top of the range the bank must cover: 16 kHz, or just below Nyquist at 32 kHz."""
    return min(MAX_FREQUENCY_HZ, 0.47 * rate)


def summed_response_db(biquads, rate, freqs=None):
    if freqs is None:
        freqs = np.geomspace(60.0, fit_top_hz(rate), 2000)
    total = sum(biquad_response(b, freqs, rate) for b in biquads)
    return 20.0 * np.log10(np.abs(total))


@dataclass
class RateTables:
    rate: int
    frame_length: int
    hop: int
    bins: int
    filterbank: np.ndarray  # (64, bins)
    window: np.ndarray  # (frame_length,)
    biquads: np.ndarray  # (24, 5): b0, b1, b2, a1, a2


def rate_tables(rate, frame_ms=FRAME_MS, hop_ms=HOP_MS, window_fall_ms=WINDOW_FALL_MS):
    """window_fall_ms: the low-delay window's fall (see analysis_window); None for Hann."""
    n = frame_length(rate, frame_ms)
    bins = bin_count(n, rate)
    window = analysis_window(n, None if window_fall_ms is None else rint(window_fall_ms * 0.001 * rate))
    return RateTables(rate, n, hop_length(rate, hop_ms), bins,
                      analysis_filterbank(n, rate, bins, window), window, band_biquads(rate))


def main():
    """Prints the geometry of every rate and how flat the summed output bank is."""
    for rate in RATES:
        t = rate_tables(rate)
        freqs = np.geomspace(60.0, fit_top_hz(rate), 4000)
        db = summed_response_db(t.biquads, rate, freqs)
        inner = (freqs >= 115.0) & (freqs <= 13400.0)
        print(f"{rate:6d} Hz: N {t.frame_length:4d}  H {t.hop:3d}  B {t.bins:3d}  band sum, "
              f"60 Hz-{fit_top_hz(rate) / 1000:.1f} kHz: max {np.max(np.abs(db)):.2f} dB, rms {np.sqrt(np.mean(db ** 2)):.2f} dB; "
              f"115 Hz-13.4 kHz: max {np.max(np.abs(db[inner])):.2f} dB")


if __name__ == "__main__":
    main()
