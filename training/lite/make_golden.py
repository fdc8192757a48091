"""Writes golden data for the Lite engine: a model with random weights, input frames, and the
records the PyTorch twin computes for them (in double precision) after the warm-up frame.

Files in --out: model.newdrv8; frames.bin and records.bin, each int32 rows, int32 columns, then
rows x columns float32, little-endian. Also variants for the loader and behaviour tests:
model_bad_n.newdrv8 (the 44.1 kHz frame one sample longer than frameMs asks, with a window to
match), model_no48k.newdrv8, model_nofade.newdrv8 (no fade-in, an answer to silence that removes
something) with warmup_display.bin (the display mask its warm-up frame gives at amount 1), and
model_saturated.newdrv8 (outputs driven far into saturation).
"""

import argparse
import os

import numpy as np
import torch

from lite import make_neutral_model, newdrv8, tables
from lite.twin import LiteNetwork

NUM_FRAMES = 64


def write_matrix(path, matrix):
    matrix = np.asarray(matrix, dtype="<f4")
    with open(path, "wb") as f:
        f.write(np.array(matrix.shape, dtype="<i4").tobytes())
        f.write(matrix.tobytes())


def golden_parameters():
    # Short delays and contexts, so that 64 frames wrap every ring and the fade-in ends.
    return newdrv8.LiteParameters(block_delay_ms=(8.0, 16.0, 24.0, 40.0, 64.0, 104.0),
                                  context_ms=(16.0, 40.0, 104.0), fade_in_ms=80.0)


def randomise(net, generator):
    with torch.no_grad():
        for name, p in net.named_parameters():
            if "norm" in name:
                p.copy_((1.0 if name.endswith("weight") else 0.0) + 0.2 * torch.randn(p.shape, generator=generator))
            elif "taps" in name:
                p.copy_(torch.empty(p.shape).uniform_(-0.8, 0.8, generator=generator))
            else:
                fan_in = p.shape[-1] if p.dim() > 1 else 128
                p.copy_(torch.randn(p.shape, generator=generator) * (1.5 / np.sqrt(fan_in)))


def test_signal(length, rate, generator):
    """Noise bursts and gliding tones at changing levels: every feature moves."""
    t = np.arange(length) / rate
    noise = torch.randn(length, generator=generator).numpy()
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 1.3 * t) ** 2
    tone = 0.3 * np.sin(2 * np.pi * (200 + 1500 * t) * t) + 0.1 * np.sin(2 * np.pi * 3000 * t)
    return (envelope * (0.05 * noise + tone) * (1 + 5 * (t > 0.25))).astype(np.float32) * 0.2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    generator = torch.Generator().manual_seed(20261212)
    rate_tables = [tables.rate_tables(rate) for rate in tables.RATES]
    t48 = next(t for t in rate_tables if t.rate == 48000)

    net = LiteNetwork(golden_parameters(), t48)
    randomise(net, generator)
    model = net.to_model(rate_tables)
    with open(os.path.join(args.out, "model.newdrv8"), "wb") as f:
        f.write(newdrv8.write_model(model))
    with open(os.path.join(args.out, "neutral.newdrv8"), "wb") as f:
        f.write(make_neutral_model.neutral_model_bytes())

    # The twin runs on exactly the float32 values the engine reads from the file.
    twin = LiteNetwork.from_model(newdrv8.read_model(newdrv8.write_model(model))).double()
    signal = test_signal(t48.hop * NUM_FRAMES + t48.frame_length, 48000, generator)
    frames = np.stack([signal[i * t48.hop : i * t48.hop + t48.frame_length] for i in range(NUM_FRAMES)])

    sequence = np.concatenate([np.zeros((1, t48.frame_length), np.float32), frames])
    with torch.no_grad():
        records = twin(torch.tensor(sequence, dtype=torch.float64)[None])[0, 1:].numpy()

    write_matrix(os.path.join(args.out, "frames.bin"), frames)
    write_matrix(os.path.join(args.out, "records.bin"), records)
    write_variants(args.out, net, rate_tables)


def write_variant(out, name, model):
    with open(os.path.join(out, name), "wb") as f:
        f.write(newdrv8.write_model(model))


def display_for(record, amount=1.0):
    """The display mask applyResult publishes for a record."""
    m = float(np.clip(record[0] * amount, -0.05, 0.82217205))
    bands = np.clip(np.asarray(record[1:]) * amount, -0.5 - m, 0.95 - m)
    return np.maximum(np.abs(1.0 - m - bands), 0.0001)


def write_variants(out, net, rate_tables):
    longer = []
    for t in rate_tables:
        if t.rate == 44100:
            n = t.frame_length + 1
            t = tables.RateTables(t.rate, n, t.hop, t.bins, t.filterbank, tables.analysis_window(n), t.biquads)
        longer.append(t)
    write_variant(out, "model_bad_n.newdrv8", net.to_model(longer))
    write_variant(out, "model_no48k.newdrv8", net.to_model([t for t in rate_tables if t.rate != 48000]))

    params = net.parameters_
    nofade = LiteNetwork(newdrv8.LiteParameters(params.block_delay_ms, params.context_ms, fade_in_ms=0.0))
    nofade.import_weights(net.export_weights())
    with torch.no_grad():
        nofade.output_dense.bias.copy_(torch.linspace(-1.5, 1.5, 25))
        nofade.output_dense.bias[0] = 0.8
    write_variant(out, "model_nofade.newdrv8", nofade.to_model(rate_tables))
    twin = LiteNetwork.from_model(newdrv8.read_model(newdrv8.write_model(nofade.to_model(rate_tables)))).double()
    with torch.no_grad():
        silence = torch.zeros(1, 1, twin.features.window.shape[0], dtype=torch.float64)
        warmup = twin(silence)[0, 0].numpy()
    write_matrix(os.path.join(out, "warmup_display.bin"), display_for(warmup)[None])

    saturated = LiteNetwork(params)
    saturated.import_weights(net.export_weights())
    with torch.no_grad():
        saturated.output_dense.weight.mul_(100.0)
        # Most bands pushed up, a few down: the mean shift drives both clamps of the band removals.
        saturated.output_dense.bias.copy_(torch.tensor([60.0] + [-60.0 if i % 6 == 0 else 60.0 for i in range(24)]))
    write_variant(out, "model_saturated.newdrv8", saturated.to_model(rate_tables))


if __name__ == "__main__":
    main()
