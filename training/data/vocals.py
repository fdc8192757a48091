"""A measured check for vocals in music: sung notes carry vibrato.

Pitch is tracked every 10 ms (normalised autocorrelation, 16 kHz, 80-1000 Hz). A sung note is a
voiced stretch of at least 0.4 s whose pitch wobbles periodically at 4-8 Hz by 0.15-1.5
semitones. The score is the share of the track's time inside such notes. Vibrato is not proof
(violins and synth leads have it too) and its absence not proof either, so the check flags
tracks for the exclusion list rather than deciding alone.
"""

import numpy as np
from scipy.signal import resample_poly

RATE = 16000
HOP = 160  # 10 ms
FRAME = 640  # 40 ms: two periods of 50 Hz
MIN_F0, MAX_F0 = 80.0, 1000.0
VOICED = 0.6  # normalised autocorrelation peak


def pitch_track(x, rate):
    """(f0 in Hz, periodicity) per 10 ms frame."""
    x = resample_poly(np.asarray(x, dtype=np.float64), RATE, rate) if rate != RATE else np.asarray(x, np.float64)
    count = max((len(x) - FRAME) // HOP, 0)
    if count == 0:
        return np.zeros(0), np.zeros(0)
    index = np.arange(FRAME)[None, :] + HOP * np.arange(count)[:, None]
    frames = x[index]
    frames = frames - frames.mean(axis=1, keepdims=True)
    spectrum = np.fft.rfft(frames, 2 * FRAME, axis=1)
    ac = np.fft.irfft(np.abs(spectrum) ** 2, axis=1)[:, :FRAME]
    energy = ac[:, :1] + 1e-12
    ac = ac / energy
    lo, hi = int(RATE / MAX_F0), int(RATE / MIN_F0)
    # The shortest lag within 10 % of the best: multiples of the period score nearly as high.
    part = ac[:, lo:hi]
    lags = lo + np.argmax(part >= 0.9 * part.max(axis=1, keepdims=True), axis=1)
    lags = np.array([lag - 2 + np.argmax(row[lag - 2:lag + 3]) for lag, row in zip(lags, ac)])
    rows = np.arange(count)
    strength = ac[rows, lags]
    # Parabolic interpolation between lags: at 300 Hz one lag step is a third of a semitone.
    left, right = ac[rows, lags - 1], ac[rows, np.minimum(lags + 1, FRAME - 1)]
    curve = left - 2 * strength + right
    shift = np.where(curve < 0, 0.5 * (left - right) / np.where(curve < 0, curve, -1), 0.0)
    lags = lags + np.clip(shift, -0.5, 0.5)
    loud = 10 * np.log10(energy[:, 0] / FRAME) > 10 * np.log10(np.max(energy) / FRAME) - 40
    f0 = RATE / lags
    return f0, np.where(loud, strength, 0.0)


def vibrato_score(x, rate):
    f0, strength = pitch_track(x, rate)
    if len(f0) == 0:
        return 0.0
    voiced = strength > VOICED
    sung = 0
    run_start = None
    for i in range(len(voiced) + 1):
        if i < len(voiced) and voiced[i]:
            run_start = i if run_start is None else run_start
            continue
        if run_start is not None and i - run_start >= 40:
            sung += _run_is_sung(f0[run_start:i]) * (i - run_start)
        run_start = None
    return sung / len(f0)


def _run_is_sung(f0):
    cents = 1200 * np.log2(f0 / np.median(f0))
    if np.max(np.abs(np.diff(cents))) > 150:  # octave errors or note jumps: split notes are not a note
        return False
    trend = np.convolve(cents, np.ones(25) / 25, mode="same")
    wobble = (cents - trend)[12:-12]
    if len(wobble) < 16:
        return False
    spectrum = np.abs(np.fft.rfft(wobble * np.hanning(len(wobble)), 256)) ** 2
    freqs = np.fft.rfftfreq(256, 0.01)
    band = (freqs >= 4) & (freqs <= 8)
    depth = np.sqrt(2) * np.std(wobble)  # peak deviation in cents
    return bool(spectrum[band].sum() > 0.5 * spectrum[freqs > 1].sum() and 15 <= depth <= 150)
