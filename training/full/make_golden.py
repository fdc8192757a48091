"""Golden data for the Full engine's parity test.

Writes into --out: model.simplv7 (seeded random weights, every rate's tables), model_overflowing.simplv7
(finite weights that overflow the network), and per tested
rate R: input_R.f32 (mono input signal) and records_R.f32 (frames x 128 result records that the
twin computes for that signal, in float64 and stored as float32). All files are little-endian
float32 without header. The signal starts quiet (the level normalisation raises it), turns loud,
carries a DC offset throughout, and lasts 64 frames, so the 16-frame block histories wrap
several times.
"""

import argparse
import pathlib

import numpy as np
import torch

from full import tables
from full.random_weights import random_weights
from full.simplv7 import with_half_matrices, write_model
from full.twin import FullState, FullTwin, analysis_frames
from full.write_neutral import neutral_weights

FRAMES = 64
QUIET_FRAMES = 20
GOLDEN_RATES = (48000, 44100)


def test_signal(rate, hop, rng):
    length = FRAMES * hop
    t = np.arange(length) / rate
    signal = 0.1 * rng.standard_normal(length) + 0.3 * np.sin(2 * np.pi * 440.0 * t) * (1 + np.sin(2 * np.pi * 3 * t))
    signal[: QUIET_FRAMES * hop] *= 0.01
    return (signal + 0.25).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    torch.set_num_threads(1)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    rng = np.random.default_rng(2024)
    weights = random_weights(rng)
    entries = tables.all_entries()
    (out / "model.simplv7").write_bytes(write_model(weights, entries))
    # Finite weights whose products overflow: the last recurrent layer's state becomes no number.
    overflowing = dict(weights, projection_weight=np.full_like(weights["projection_weight"], 3.0e38))
    (out / "model_overflowing.simplv7").write_bytes(write_model(overflowing, entries))
    (out / "neutral.simplv7").write_bytes(write_model(with_half_matrices(neutral_weights()), entries))

    twin = FullTwin().load_arrays(weights).double()
    for rate in GOLDEN_RATES:
        entry = next(e for e in entries if e.rate == rate)
        signal = test_signal(rate, entry.hop, rng)
        frames = analysis_frames(signal, entry.frame_length, entry.hop, entry.tables["dcCoefficient"])
        state = FullState(1, dtype=torch.float64)
        with torch.no_grad():
            records = twin(torch.from_numpy(frames.astype(np.float64))[None], state,
                           float(entry.tables["levelDecay"]))[0].numpy()
        signal.astype("<f4").tofile(out / f"input_{rate}.f32")
        records.astype("<f4").tofile(out / f"records_{rate}.f32")
        print(f"{rate} Hz: {len(records)} frames, |record| up to {np.abs(records).max():.2f} dB")


if __name__ == "__main__":
    main()
