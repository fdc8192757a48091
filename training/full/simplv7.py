"""Writer and reader of "SIMPLV7" model files (the Full engine's plaintext model)."""

import struct

import numpy as np

from common import precision
from full import layout

# The matrices the engine multiplies frame after frame (see common.precision).
HALF_MATRICES = ("bottleneck_weight", "projection_weight", "outputMap",
                 *(f"gru{g}_{part}" for g in (1, 2, 3) for part in ("weightIh", "weightHh")))


def with_half_matrices(weights):
    """A copy of weights with the matrices the engine multiplies rounded to halves."""
    return precision.with_half_matrices(weights, HALF_MATRICES)

MAGIC = b"SIMPLV7\0"
VERSION = 2
HEADER_BYTES = 40
ENTRY_BYTES = 16


class RateEntry:
    """One sample rate's framing and filter-bank tables."""

    def __init__(self, rate, frame_length, hop, gain_ramp_length, tables):
        self.rate = int(rate)
        self.frame_length = int(frame_length)
        self.hop = int(hop)
        self.gain_ramp_length = int(gain_ramp_length)
        self.tables = {name: np.asarray(tables[name], dtype=np.float32).reshape(shape)
                       for name, shape in layout.RATE_TABLE_LAYOUT}


def write_model(weights, entries):
    """Model bytes from a name -> array mapping of the network tensors and a list of RateEntry."""
    count = len(entries)
    count_floats = layout.NETWORK_FLOATS + layout.RATE_TABLE_FLOATS * count
    parts = [MAGIC, struct.pack("<IIIIIII", VERSION, count_floats, count, layout.SPECTRUM_BINS,
                                layout.NUM_BANDS, layout.FADE_IN_FRAMES, 0), struct.pack("<I", 0)]
    for e in entries:
        parts.append(struct.pack("<iiii", e.rate, e.frame_length, e.hop, e.gain_ramp_length))
    for name, shape in layout.weight_layout():
        array = np.asarray(weights[name], dtype="<f4")
        if array.shape != shape:
            raise ValueError(f"{name}: shape {array.shape}, expected {shape}")
        parts.append(array.tobytes())
    for e in entries:
        for name, _ in layout.RATE_TABLE_LAYOUT:
            parts.append(e.tables[name].astype("<f4").tobytes())
    data = b"".join(parts)
    assert len(data) == HEADER_BYTES + ENTRY_BYTES * count + 4 * count_floats
    return data


def read_model(data):
    """(weights, entries) from model bytes; raises ValueError where the engine would refuse."""
    if len(data) < HEADER_BYTES or data[:8] != MAGIC:
        raise ValueError("not a SIMPLV7 model")
    version, count_floats, count, bins, bands, fade = struct.unpack_from("<IIIIII", data, 8)
    if version != VERSION or (bins, bands, fade) != (layout.SPECTRUM_BINS, layout.NUM_BANDS, layout.FADE_IN_FRAMES):
        raise ValueError("unsupported version or shape")
    if not 1 <= count <= 16:
        raise ValueError("rate entry count out of range")
    if len(data) != HEADER_BYTES + ENTRY_BYTES * count + 4 * count_floats:
        raise ValueError("size does not match count_floats")
    if count_floats != layout.NETWORK_FLOATS + layout.RATE_TABLE_FLOATS * count:
        raise ValueError("count_floats does not match the fixed shapes")

    headers = []
    for i in range(count):
        rate, n, hop, ramp = struct.unpack_from("<iiii", data, HEADER_BYTES + ENTRY_BYTES * i)
        if rate < 32000 or not 1024 <= n <= 3072 or not 1 <= hop < n or ramp < 1:
            raise ValueError(f"rate entry {i} out of range")
        headers.append((rate, n, hop, ramp))

    floats = np.frombuffer(data, dtype="<f4", offset=HEADER_BYTES + ENTRY_BYTES * count)
    position = 0

    def take(shape):
        nonlocal position
        size = layout.size_of(shape)
        value = floats[position:position + size].astype(np.float32).reshape(shape)
        position += size
        return value

    weights = {name: take(shape) for name, shape in layout.weight_layout()}
    entries = [RateEntry(*header, {name: take(shape) for name, shape in layout.RATE_TABLE_LAYOUT})
               for header in headers]
    return weights, entries
