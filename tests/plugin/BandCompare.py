#!/usr/bin/python3
"""Test signals and band comparisons for the plugin checks.

  BandCompare.py make OUT.wav RATE SECONDS      a reverberant voice-like test signal, mono float
  BandCompare.py compare A.wav B.wav MAX_DB     band energies of A and B over the whole file, in
                                                the Full engine's 128 mask bands; fails when any
                                                band differs by more than MAX_DB
  BandCompare.py level A.wav                    prints the RMS level in dBFS
"""
import sys

import numpy as np
import soundfile as sf


def make(path, rate, seconds):
    rng = np.random.default_rng(20261212)
    n = int(rate * seconds)
    t = np.arange(n) / rate
    # Syllables: a gliding harmonic voice (120-180 Hz fundamental, 40 partials) with noise
    # bursts, four per second, in a room whose tail (0.4 s) the engine should take down.
    f0 = 150.0 + 30.0 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 41))
    envelope = np.clip(np.sin(2 * np.pi * 2.0 * t), 0.0, None) ** 2
    dry = 0.2 * envelope * voice + 0.05 * envelope * rng.standard_normal(n)
    tail = int(0.4 * rate)
    impulse = rng.standard_normal(tail) * np.exp(-6.9 * np.arange(tail) / tail)
    impulse[0] = 1.0 / 0.3
    # By FFT: the direct convolution of 3 s with a 0.4 s tail took most of this check's minute.
    size = 1 << int(np.ceil(np.log2(n + tail - 1)))
    wet = np.fft.irfft(np.fft.rfft(dry, size) * np.fft.rfft(impulse, size), size)[:n] * 0.3
    wet += 1e-3 * rng.standard_normal(n)  # a floor in every band
    wet *= 0.5 / np.max(np.abs(wet))
    sf.write(path, wet.astype(np.float32), rate, subtype="FLOAT")


def band_edges(rate):
    """The Full engine's mask bands: 96 of 83.3 Hz up to 8 kHz, 32 of 250 Hz up to 16 kHz."""
    edges = [(b * 250.0 / 3.0, (b + 1) * 250.0 / 3.0) for b in range(96)]
    edges += [(8000.0 + b * 250.0, 8250.0 + b * 250.0) for b in range(32)]
    return [(lo, min(hi, rate / 2)) for lo, hi in edges if lo < rate / 2]


def band_energies(x, rate):
    # Welch-style average power over the whole file (Hann, 4096 points, hop 1024).
    size, hop = 4096, 1024
    window = np.hanning(size)
    frames = [x[i:i + size] * window for i in range(0, len(x) - size + 1, hop)]
    power = np.mean(np.abs(np.fft.rfft(np.array(frames), axis=1)) ** 2, axis=0)
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    return np.array([power[(freqs >= lo) & (freqs < hi)].sum() for lo, hi in band_edges(rate)])


def read_mono(path):
    x, rate = sf.read(path, dtype="float64", always_2d=True)
    return x[:, 0], rate


def compare(a_path, b_path, max_db):
    a, rate_a = read_mono(a_path)
    b, rate_b = read_mono(b_path)
    if rate_a != rate_b or len(a) != len(b):
        print(f"FAILED: {a_path} ({rate_a} Hz, {len(a)} samples) and {b_path} ({rate_b} Hz, {len(b)} samples) differ in form")
        return 1
    ea, eb = band_energies(a, rate_a), band_energies(b, rate_b)
    floor = 1e-12 * max(ea.max(), eb.max())
    diff = 10.0 * np.log10((ea + floor) / (eb + floor))
    worst = int(np.argmax(np.abs(diff)))
    print(f"{len(diff)} bands: largest difference {diff[worst]:+.4f} dB (band {worst}), "
          f"mean |difference| {np.mean(np.abs(diff)):.4f} dB, sample max |a-b| {np.max(np.abs(a - b)):.3g}")
    if np.max(np.abs(diff)) > max_db:
        print(f"FAILED: band {worst} differs by {diff[worst]:+.3f} dB (limit {max_db} dB)")
        return 1
    return 0


def level(path):
    x, _ = read_mono(path)
    print(f"{20 * np.log10(np.sqrt(np.mean(x ** 2)) + 1e-30):.2f}")
    return 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "make":
        make(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    elif command == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3], float(sys.argv[4])))
    elif command == "level":
        sys.exit(level(sys.argv[2]))
    else:
        print(__doc__)
        sys.exit(2)
