"""Rounding a model's multiplied matrices to half precision, as both models store them.

Where every matrix that the engine multiplies frame after frame holds half-precision values, the
engine keeps them in 16 bits and reads half the bytes per frame, with the same results to the bit.
Each model names its own such matrices (newdrv8.HALF_MATRICES, simplv7.HALF_MATRICES)."""

import numpy as np


def nearest_halves(values):
    """values rounded to the nearest half-precision numbers, as float32; refuses values beyond
    the half range (no trained weight comes near 65504)."""
    values = np.asarray(values, dtype=np.float32)
    if not np.all(np.abs(values) <= 65504.0):
        raise ValueError("a value lies beyond the half-precision range")
    return values.astype(np.float16).astype(np.float32)


def with_half_matrices(weights, names):
    """A copy of weights (name -> array) with the named matrices rounded to halves."""
    return {name: nearest_halves(values) if name in names else values for name, values in weights.items()}
