"""Ideal records: the band gains that best turn the mixture into the direct voice, hop by hop,
computed from the known components and written in each engine's record format. Driving an
engine with them (instead of its network) shows the limit of its filter bank.

Timing, as the engines run live: the frame that ends at the k-th hop boundary (sample kH - 1)
is analysed there, and its record takes effect at the start of the next device block, which at
48 kHz with blocks that divide the hop (the renderers' default 32 samples) is sample kH itself;
the coefficients then glide for the variant's glide G and hold until record k + 1 arrives a hop
later. So record k is in force around sample kH + (H + G) / 2, and its ideal gains are measured
over a 4H-long Hann window centred there. The Lite engine also applies a warm-up record at
prepare() (k = 0); the Full engine has none.
"""

import sys
from pathlib import Path

import numpy as np

TRAINING = Path(__file__).resolve().parents[1]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

from lite import tables as lite_tables  # noqa: E402

FFT_SIZE = 8192
EPS = 1e-12

LITE_MIN_GAIN = 0.05
LITE_MAX_BROADBAND = 0.82217205
FULL_MIN_DB = -30.0


SHIPPED_MODELS = {"lite": TRAINING.parent / "resources" / "models" / "lite.newdrv8",
                  "full": TRAINING.parent / "resources" / "models" / "full.simplv7"}


def hop_length(rate):
    """The 8 ms hop the record phases train on."""
    return int(round(rate * 0.008))


def model_hop(model, rate, model_file=None):
    """The hop (samples) a model file analyses at, at this rate; the shipped model's by default.
    Records given to an engine must lie on its own hop grid."""
    data = Path(model_file or SHIPPED_MODELS[model]).read_bytes()
    if model == "full":
        from full import simplv7
        hops = {e.rate: e.hop for e in simplv7.read_model(data)[1]}
    else:
        from lite import newdrv8
        hops = {t.rate: t.hop for t in newdrv8.read_model(data).rates}
    if rate not in hops:
        raise ValueError(f"{model_file or SHIPPED_MODELS[model]} has no tables for {rate} Hz")
    return hops[rate]


# How long each variant's coefficients glide to a new record, as the program sets them.
GLIDE_MS = {"lite": 2.0, "full": 4.0}


def glide_length(model, rate):
    return int(round(rate * GLIDE_MS[model] * 0.001))


def record_centres(length, rate, model, hop=None):
    """Sample around which each record is in force, in record order (the Lite warm-up first), on
    a grid of the given hop (the record phases' 8 ms unless told)."""
    hop = hop or hop_length(rate)
    frames = length // hop
    first = 0 if model == "lite" else 1
    centres = [k * hop + (hop + glide_length(model, rate)) // 2 for k in range(first, frames + 1)]
    return np.array(centres), hop


def windowed_power(x, centres, hop, fft_size=FFT_SIZE):
    """Power spectra (records, fft_size/2+1) of Hann windows of 4 hops centred on each centre."""
    length = 4 * hop
    window = np.hanning(length + 1)[:-1]
    padded = np.concatenate([np.zeros(length), np.asarray(x, dtype=np.float64), np.zeros(length)])
    starts = centres - length // 2 + length
    index = starts[:, None] + np.arange(length)[None, :]
    index = np.clip(index, 0, len(padded) - 1)
    frames = padded[index] * window
    spectrum = np.fft.rfft(frames, n=fft_size, axis=1)
    return spectrum.real ** 2 + spectrum.imag ** 2


def gains_from_powers(target_power, mixture_power, weights):
    """Amplitude gain per row and band from power spectra (rows, bins): sqrt(target energy /
    mixture energy) in the band, with a floor so that silence in both keeps the band whole."""
    pt = target_power @ weights.T
    pm = mixture_power @ weights.T
    floor = EPS * weights.sum(axis=1)[None, :]
    return np.sqrt((pt + floor) / (pm + floor))


def band_gains(target, mixture, weights, centres, hop, fft_size=FFT_SIZE):
    """Amplitude gain per record and band, measured over 4 hops around where it is in force."""
    return gains_from_powers(windowed_power(target, centres, hop, fft_size),
                             windowed_power(mixture, centres, hop, fft_size), weights)


# Lite -----------------------------------------------------------------------------------------
def lite_band_weights(rate, fft_size=FFT_SIZE):
    """Each band's power response |H_i(f)|^2 over the FFT bins: what its band-pass passes."""
    biquads = lite_tables.rate_tables(rate).biquads
    freqs = np.arange(fft_size // 2 + 1) * rate / fft_size
    return np.stack([np.abs(lite_tables.biquad_response(b, freqs, rate)) ** 2 for b in biquads])


def lite_record_from_gains(gains):
    """Band gains (records, 24) to Lite records [m, u_1..u_24]: band gain = 1 - m - u_i.

    The broadband weight takes what all bands share (1 - the largest gain), so the parts of the
    spectrum outside the bands follow the loudest band rather than passing untouched."""
    g = np.clip(gains, LITE_MIN_GAIN, 1.0)
    m = np.clip(1.0 - g.max(axis=1), -0.05, LITE_MAX_BROADBAND)
    u = np.clip(1.0 - m[:, None] - g, -0.5 - m[:, None], 0.95 - m[:, None])
    return np.concatenate([m[:, None], u], axis=1).astype(np.float32)


def window_fft_size(hop):
    """The smallest power of two that holds the 4-hop window: the Lite bands' smooth responses
    give the same gains from it as from FFT_SIZE (to about 1e-5), several times sooner."""
    return 1 << int(np.ceil(np.log2(4 * hop)))


def lite_records(target, mixture, rate, strength=1.0, hop=None):
    centres, hop = record_centres(len(mixture), rate, "lite", hop)
    fft_size = window_fft_size(hop)
    gains = band_gains(target, mixture, lite_band_weights(rate, fft_size), centres, hop, fft_size)
    return lite_record_from_gains(gains ** strength)


# Full -----------------------------------------------------------------------------------------
def full_band_edges():
    low = np.arange(97) * (8000.0 / 96)
    high = 8000.0 + np.arange(1, 33) * 250.0
    return np.concatenate([low, high])


def full_band_weights(rate, fft_size=FFT_SIZE):
    """0/1 weights of the FFT bins in each of the 128 band slots (0-8 kHz in 96, 8-16 kHz in 32)."""
    edges = full_band_edges()
    freqs = np.arange(fft_size // 2 + 1) * rate / fft_size
    weights = np.zeros((128, len(freqs)))
    for i in range(128):
        weights[i] = (freqs >= edges[i]) & (freqs < edges[i + 1])
    return weights


def full_records(target, mixture, rate, strength=1.0, hop=None, realisable=False):
    """Full records: 128 band gains in dB, only attenuation, down to -30 dB; with realisable, the
    nearest records the engine can realise (full_realisable, weighed by the mixture's band
    energy where each record is in force)."""
    centres, hop = record_centres(len(mixture), rate, "full", hop)
    weights = full_band_weights(rate)
    mixture_power = windowed_power(mixture, centres, hop)
    gains = gains_from_powers(windowed_power(target, centres, hop), mixture_power, weights)
    records = full_record_from_gains(gains, strength)
    return full_realisable(records, mixture_power @ weights.T) if realisable else records


FULL_BROADBAND_MIN_DB = -15.0


def full_realisable(records, band_power, rounds=20):
    """The records nearest to the wanted ones (dB, [T, 128]) that the Full engine realises as
    asked, weighing each band's error by its power in the mixture (band_power [T, 128]).

    The engine applies the records' mean as a broadband gain of at most -15 dB and realises each
    band's deviation from the mean with its bells, so whatever it is asked, the mean realised dB
    over the bands is at least -15: a record whose mean lies deeper comes out every band raised
    by the difference, the voice's bands above 0 dB among them. Here the deeper part is given
    back where it costs least, in the quietest bands (the least-squares solution under that
    mean, each band's share inversely proportional to its power, never above 0 dB), and such a
    record is realised as it stands."""
    out = np.array(records, dtype=np.float64)
    floor = FULL_BROADBAND_MIN_DB * out.shape[1]
    for row, power in zip(out, np.asarray(band_power, dtype=np.float64)):
        weight = 1.0 / (power + 1e-9 * power.max() + 1e-30)
        free = np.ones(len(row), dtype=bool)
        for _ in range(rounds):
            missing = floor - row.sum()
            if missing <= 1e-6 or not free.any():
                break
            share = np.where(free, weight, 0.0)
            row += missing * share / share.sum()
            free &= row < 0.0
            np.minimum(row, 0.0, out=row)
    return np.clip(out, FULL_MIN_DB, 0.0).astype(np.float32)


def full_record_from_gains(gains, strength=1.0):
    """Band gains (records, 128) to Full records: dB scaled by strength, only attenuation, down
    to -30 dB."""
    return np.clip(strength * 20.0 * np.log10(gains + EPS), FULL_MIN_DB, 0.0).astype(np.float32)


def ideal_records(model, target, mixture, rate, strength=1.0, hop=None):
    """strength scales the gains in dB: 1 is the plain energy ratio, above 1 a deeper mask (the Lite
    bank's band overlap leaves some of what a band should remove), below 1 a milder one, which
    the Full bank in particular renders with less damage to the voice (deep, rough band-to-band
    requests drive its bells to their limits, and their glides then colour the voice)."""
    return (lite_records if model == "lite" else full_records)(target, mixture, rate, strength, hop)


# The ceiling takes, per item, the best of these strengths (by SI-SDR; knowing the target).
CEILING_STRENGTHS = {"lite": (1.5, 1.0, 0.7), "full": (1.0, 0.7, 0.5, 0.35)}


RECORD_SIZE = {"lite": 25, "full": 128}
