"""Quality metrics on a rendered output against the direct-path voice.

- SI-SDR (scale-invariant signal-to-distortion ratio) and its improvement over the input.
- ESTOI (extended short-time objective intelligibility, Jensen and Taal 2016), written here from
  the published algorithm: 10 kHz, 256-sample Hann frames at 50 % overlap, silent frames of the
  clean signal removed (40 dB range), 15 one-third-octave bands from 150 Hz, 30-frame segments
  whose band envelopes are normalised over time and then over frequency, mean correlation.
- Attenuation of the input where the voice is absent, and the direct voice's level change where
  it is active.
"""

import numpy as np
from scipy.signal import resample_poly

EPS = 1e-12


# SI-SDR ---------------------------------------------------------------------------------------
def si_sdr(estimate, reference):
    """Scale-invariant SDR in dB (both signals made zero-mean first)."""
    estimate = np.asarray(estimate, dtype=np.float64) - np.mean(estimate)
    reference = np.asarray(reference, dtype=np.float64) - np.mean(reference)
    ref_energy = np.dot(reference, reference)
    if ref_energy <= EPS:
        return float("nan")
    alpha = np.dot(estimate, reference) / ref_energy
    target = alpha * reference
    noise = estimate - target
    return float(10.0 * np.log10((np.dot(target, target) + EPS) / (np.dot(noise, noise) + EPS)))


# ESTOI ----------------------------------------------------------------------------------------
ESTOI_RATE = 10000
ESTOI_FRAME = 256
ESTOI_FFT = 512
ESTOI_BANDS = 15
ESTOI_LOWEST_CENTRE_HZ = 150.0
ESTOI_SEGMENT = 30
ESTOI_DYNAMIC_RANGE_DB = 40.0


def _frames(x, length, hop):
    count = 1 + (len(x) - length) // hop if len(x) >= length else 0
    index = np.arange(length)[None, :] + hop * np.arange(count)[:, None]
    return x[index]


def _hann(length):
    # Symmetric Hann without its zero end points.
    return np.hanning(length + 2)[1:-1]


def remove_silent_frames(clean, processed, dynamic_range_db=ESTOI_DYNAMIC_RANGE_DB,
                         length=ESTOI_FRAME, hop=ESTOI_FRAME // 2):
    """Drops the frames where the clean signal is more than dynamic_range_db below its loudest
    frame, from both signals, and rebuilds them by overlap-add."""
    window = _hann(length)
    clean_frames = _frames(clean, length, hop) * window
    processed_frames = _frames(processed, length, hop) * window
    energy = 20.0 * np.log10(np.linalg.norm(clean_frames, axis=1) + EPS)
    keep = energy > np.max(energy) - dynamic_range_db if len(energy) else np.zeros(0, bool)
    clean_frames, processed_frames = clean_frames[keep], processed_frames[keep]
    count = len(clean_frames)
    out_length = (count - 1) * hop + length if count else 0
    clean_out = np.zeros(out_length)
    processed_out = np.zeros(out_length)
    for i in range(count):
        clean_out[i * hop:i * hop + length] += clean_frames[i]
        processed_out[i * hop:i * hop + length] += processed_frames[i]
    return clean_out, processed_out


def third_octave_matrix(rate=ESTOI_RATE, fft_size=ESTOI_FFT, bands=ESTOI_BANDS, lowest=ESTOI_LOWEST_CENTRE_HZ):
    """(bands, fft_size/2+1) 0/1 matrix summing FFT bins into one-third-octave bands."""
    freqs = np.linspace(0, rate, fft_size + 1)[:fft_size // 2 + 1]
    k = np.arange(bands)
    centres = lowest * 2.0 ** (k / 3.0)
    low_edges = lowest * 2.0 ** ((2 * k - 1) / 6.0)
    high_edges = lowest * 2.0 ** ((2 * k + 1) / 6.0)
    matrix = np.zeros((bands, len(freqs)))
    for i in range(bands):
        lo = int(np.argmin(np.abs(freqs - low_edges[i])))
        hi = int(np.argmin(np.abs(freqs - high_edges[i])))
        matrix[i, lo:hi] = 1.0
    return matrix, centres


def _band_envelopes(x):
    window = _hann(ESTOI_FRAME)
    frames = _frames(x, ESTOI_FRAME, ESTOI_FRAME // 2) * window
    spectrum = np.fft.rfft(frames, n=ESTOI_FFT, axis=1)
    matrix, _ = third_octave_matrix()
    return np.sqrt(np.abs(spectrum) ** 2 @ matrix.T).T  # (bands, frames)


def _normalise(x, axis):
    x = x - np.mean(x, axis=axis, keepdims=True)
    return x / (np.sqrt(np.sum(x * x, axis=axis, keepdims=True)) + EPS)


def estoi(clean, processed, rate):
    """ESTOI of processed against clean, both at the given rate. NaN if under one segment remains."""
    clean = np.asarray(clean, dtype=np.float64)
    processed = np.asarray(processed, dtype=np.float64)
    if rate != ESTOI_RATE:
        g = np.gcd(int(rate), ESTOI_RATE)
        clean = resample_poly(clean, ESTOI_RATE // g, int(rate) // g)
        processed = resample_poly(processed, ESTOI_RATE // g, int(rate) // g)
    clean, processed = remove_silent_frames(clean, processed)
    x = _band_envelopes(clean)
    y = _band_envelopes(processed)
    frames = x.shape[1]
    if frames < ESTOI_SEGMENT:
        return float("nan")
    scores = []
    for end in range(ESTOI_SEGMENT, frames + 1):
        xs = _normalise(_normalise(x[:, end - ESTOI_SEGMENT:end], 1), 0)
        ys = _normalise(_normalise(y[:, end - ESTOI_SEGMENT:end], 1), 0)
        scores.append(np.sum(xs * ys) / ESTOI_SEGMENT)
    return float(np.mean(scores))


# Activity and levels --------------------------------------------------------------------------
ACTIVITY_FRAME_SECONDS = 0.02


def frame_energies(x, rate, frame_seconds=ACTIVITY_FRAME_SECONDS):
    length = max(int(round(frame_seconds * rate)), 1)
    count = len(x) // length
    return np.sum(np.asarray(x[:count * length], dtype=np.float64).reshape(count, length) ** 2, axis=1), length


def voice_activity(voice, rate, active_range_db=30.0, absent_range_db=60.0, margin_frames=5):
    """Per-frame masks (active, absent) of the direct voice.

    Active: within active_range_db of the loudest frame. Absent: below absent_range_db under the
    loudest frame (or digital silence), and also more than margin_frames away from any frame that
    is not absent, so onsets and decays are left out of both."""
    energy, length = frame_energies(voice, rate)
    if len(energy) == 0 or np.max(energy) <= EPS:
        return np.zeros(len(energy), bool), np.ones(len(energy), bool), length
    level = 10.0 * np.log10(energy + EPS)
    top = np.max(level)
    active = level > top - active_range_db
    not_absent = level > top - absent_range_db
    if margin_frames > 0:
        kernel = np.ones(2 * margin_frames + 1)
        not_absent = np.convolve(not_absent.astype(float), kernel, mode="same") > 0
    return active, ~not_absent, length


def _masked_energy(x, mask, length):
    count = len(mask)
    frames = np.asarray(x[:count * length], dtype=np.float64).reshape(count, length)
    return float(np.sum(frames[mask] ** 2))


def absent_attenuation_db(mixture, output, voice, rate):
    """How much quieter the output is than the input where the direct voice is absent (dB)."""
    _, absent, length = voice_activity(voice, rate)
    if not absent.any():
        return float("nan")
    e_in = _masked_energy(mixture, absent, length)
    e_out = _masked_energy(output, absent, length)
    return float(10.0 * np.log10((e_in + EPS) / (e_out + EPS)))


def voice_level_change_db(output, voice, rate):
    """Level of the direct voice inside the output relative to the voice itself, where active.

    The voice's part of the output is taken as its projection onto the voice over the active
    frames (the scale that SI-SDR finds): without the components this is the best estimate."""
    active, _, length = voice_activity(voice, rate)
    if not active.any():
        return float("nan")
    count = len(active)
    v = np.asarray(voice[:count * length], dtype=np.float64).reshape(count, length)[active].ravel()
    o = np.asarray(output[:count * length], dtype=np.float64).reshape(count, length)[active].ravel()
    alpha = np.dot(o, v) / (np.dot(v, v) + EPS)
    return float(20.0 * np.log10(abs(alpha) + EPS))


def component_level_db(processed, original, mask, length):
    """Energy ratio in dB of a component after and before the filter over the masked frames."""
    if not mask.any():
        return float("nan")
    return float(10.0 * np.log10((_masked_energy(processed, mask, length) + EPS)
                                 / (_masked_energy(original, mask, length) + EPS)))


def item_metrics(mixture, output, voice, rate):
    """The standard set for one item. Voice-related figures are NaN for voice-free items."""
    has_voice = np.max(np.abs(voice)) > 0
    result = {"absent_att_db": absent_attenuation_db(mixture, output, voice, rate)}
    if has_voice:
        sdr_in = si_sdr(mixture, voice)
        sdr_out = si_sdr(output, voice)
        result.update(si_sdr_in=sdr_in, si_sdr_out=sdr_out, si_sdri=sdr_out - sdr_in,
                      estoi_in=estoi(voice, mixture, rate), estoi_out=estoi(voice, output, rate),
                      voice_level_db=voice_level_change_db(output, voice, rate))
    else:
        nan = float("nan")
        result.update(si_sdr_in=nan, si_sdr_out=nan, si_sdri=nan, estoi_in=nan, estoi_out=nan, voice_level_db=nan)
    return result
