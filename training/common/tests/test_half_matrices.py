"""The model writers' rounding of the multiplied matrices to half precision, which lets the
engine keep them in 16 bits: every such matrix and nothing else, to the nearest half."""

import numpy as np
import pytest

from common import precision
from full import layout, simplv7
from lite import newdrv8

WRITERS = {
    "lite": (newdrv8.weight_layout, newdrv8.HALF_MATRICES, newdrv8.with_half_matrices),
    "full": (layout.weight_layout, simplv7.HALF_MATRICES, simplv7.with_half_matrices),
}


@pytest.mark.parametrize("variant", sorted(WRITERS))
def test_the_multiplied_matrices_become_their_nearest_halves(variant):
    weight_layout, half_matrices, with_half_matrices = WRITERS[variant]
    weight_layout = weight_layout()
    names = {name for name, _ in weight_layout}
    assert set(half_matrices) <= names, "a listed matrix is not in the layout"

    rng = np.random.default_rng(5)
    weights = {name: rng.normal(0.0, 0.3, shape).astype(np.float32) for name, shape in weight_layout}
    rounded = with_half_matrices(weights)
    for name in names:
        if name in half_matrices:
            values, original = rounded[name], weights[name]
            assert np.array_equal(values.astype(np.float16).astype(np.float32), values), name
            # Round to nearest: within half a step (2^-11 of the magnitude, or 2^-25 below 2^-14).
            step = np.maximum(np.abs(original), 2.0 ** -14) * 2.0 ** -11
            assert np.all(np.abs(values - original) <= step), name
            assert not np.array_equal(values, original), name
        else:
            assert rounded[name] is weights[name], name


def test_values_beyond_the_half_range_are_refused():
    with pytest.raises(ValueError):
        precision.nearest_halves(np.array([1.0, 70000.0], dtype=np.float32))
    with pytest.raises(ValueError):
        precision.nearest_halves(np.array([np.nan], dtype=np.float32))
