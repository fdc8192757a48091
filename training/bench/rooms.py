"""Synthetic room responses: image-source early reflections plus a decaying noise tail.

The direct path sits at sample 0 with gain 1, so the direct voice (the target) is the dry voice
itself and the reverberation is the dry voice convolved with the rest of the response. The tail
decays per octave band with its own RT60 (higher bands a little faster, as air and surfaces
absorb them more), and the whole reverberant part is scaled to the requested direct-to-
reverberant ratio.
"""

from dataclasses import dataclass

import numpy as np
from scipy.signal import butter, sosfilt

SPEED_OF_SOUND = 343.0
OCTAVE_CENTRES_HZ = (125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0)


@dataclass
class Room:
    response: np.ndarray  # direct path at index 0, value 1
    rt60: float
    drr_db: float


def _image_source_reflections(rng, rate, rt60, max_order=3):
    """Delays (s, relative to the direct path) and gains of a shoebox room's early reflections."""
    # Room size grows with the reverberation time so that short and long rooms both look plausible.
    scale = np.clip(rt60 / 0.8, 0.5, 2.5)
    dims = np.array([rng.uniform(5, 12), rng.uniform(4, 10), rng.uniform(2.8, 5)]) * np.sqrt(scale)
    source = rng.uniform(0.15, 0.85, 3) * dims
    mic = source + rng.normal(0, 1, 3)  # a vocal microphone is close; keep it inside the room
    mic = np.clip(mic, 0.1 * dims, 0.9 * dims)
    volume = np.prod(dims)
    surface = 2 * (dims[0] * dims[1] + dims[0] * dims[2] + dims[1] * dims[2])
    # Sabine: mean absorption that gives this RT60; reflection coefficient from it.
    absorption = np.clip(0.161 * volume / (rt60 * surface), 0.02, 0.99)
    beta = np.sqrt(1.0 - absorption)
    direct = max(np.linalg.norm(source - mic), 0.05)
    delays, gains = [], []
    orders = range(-max_order, max_order + 1)
    for nx in orders:
        for ny in orders:
            for nz in orders:
                order = abs(nx) + abs(ny) + abs(nz)
                if order == 0 or order > max_order:
                    continue
                for px in (0, 1):
                    for py in (0, 1):
                        for pz in (0, 1):
                            image = np.array([
                                (1 - 2 * px) * source[0] + 2 * nx * dims[0],
                                (1 - 2 * py) * source[1] + 2 * ny * dims[1],
                                (1 - 2 * pz) * source[2] + 2 * nz * dims[2]])
                            distance = np.linalg.norm(image - mic)
                            reflections = abs(2 * nx - px) + abs(2 * ny - py) + abs(2 * nz - pz)
                            delays.append((distance - direct) / SPEED_OF_SOUND)
                            gains.append(direct / distance * beta ** reflections)
    delays = np.array(delays)
    gains = np.array(gains) * rng.choice([-1.0, 1.0], len(gains), p=[0.2, 0.8])
    keep = delays > 0
    return delays[keep], gains[keep], np.max(delays[keep]) if keep.any() else 0.02


def _octave_filters(rate):
    sos = []
    for centre in OCTAVE_CENTRES_HZ:
        lo = centre / np.sqrt(2)
        hi = min(centre * np.sqrt(2), 0.45 * rate)
        if lo >= hi:
            continue
        if centre == OCTAVE_CENTRES_HZ[0]:
            sos.append(butter(4, hi, btype="lowpass", fs=rate, output="sos"))
        elif centre == OCTAVE_CENTRES_HZ[-1]:
            sos.append(butter(4, lo, btype="highpass", fs=rate, output="sos"))
        else:
            sos.append(butter(2, [lo, hi], btype="bandpass", fs=rate, output="sos"))
    return sos


def synth_room(rng, rate, rt60, drr_db):
    """A room response with the given broadband RT60 (s) and direct-to-reverberant ratio (dB).

    The early reflections and the band-dependent decay make the measured RT60 differ from the
    decay constant, so the tail is built twice from the same random state: once to measure, once
    with the decay constant corrected."""
    state = rng.bit_generator.state
    trial = _synth_room(rng, rate, rt60, rt60, drr_db)
    rng.bit_generator.state = state
    decay = rt60 * rt60 / max(measured_rt60(trial, rate), 0.05)
    return Room(_synth_room(rng, rate, rt60, decay, drr_db), rt60, drr_db)


def _synth_room(rng, rate, rt60, decay_rt60, drr_db):
    length = int(min(decay_rt60 * 1.5, 4.0) * rate) + 1
    response = np.zeros(length)
    delays, gains, early_end = _image_source_reflections(rng, rate, rt60)
    # Fractional delays rounded to samples: comb colour matters, sub-sample accuracy does not.
    index = np.round(delays * rate).astype(int)
    inside = index < length
    np.add.at(response, index[inside], gains[inside])

    # Late tail: noise in octave bands, each with its own exponential decay, starting after the
    # first reflections and rising smoothly so that early and late parts overlap.
    t = np.arange(length) / rate
    onset = min(max(early_end * 0.5, 0.005), 0.08)
    fade_in = np.clip(t / onset, 0, 1) ** 2
    tail = np.zeros(length)
    for k, sos in enumerate(_octave_filters(rate)):
        band_rt60 = decay_rt60 * np.interp(k, [0, 3, 6], [1.15, 1.0, 0.6])
        noise = sosfilt(sos, rng.standard_normal(length))
        tail += noise * np.exp(-6.9078 * t / band_rt60)
    tail *= fade_in
    early = response.copy()
    # Early and late parts in a fixed ratio so the DRR scaling below keeps the room's character.
    tail_energy = np.sum(tail ** 2)
    early_energy = np.sum(early ** 2)
    if early_energy > 0:
        tail *= np.sqrt(early_energy * rng.uniform(1.0, 3.0) / tail_energy)
    reverberant = early + tail
    reverberant_energy = np.sum(reverberant ** 2)
    reverberant *= np.sqrt(10.0 ** (-drr_db / 10.0) / reverberant_energy)
    reverberant[0] = 1.0  # direct path
    return reverberant


def measured_drr_db(response):
    return float(10.0 * np.log10(response[0] ** 2 / np.sum(response[1:] ** 2)))


def measured_rt60(response, rate):
    """Broadband RT60 from the Schroeder decay between -5 and -25 dB (T20 extrapolated)."""
    energy = np.cumsum(response[1:][::-1] ** 2)[::-1]
    decay = 10.0 * np.log10(energy / energy[0] + 1e-30)
    t = np.arange(len(decay)) / rate
    fit = (decay <= -5) & (decay >= -25)
    slope = np.polyfit(t[fit], decay[fit], 1)[0]
    return float(-60.0 / slope)
