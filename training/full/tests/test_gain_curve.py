"""The gain curve: the engine's values everywhere, and a gradient for units outside [0, 1]."""

import numpy as np
import pytest
import torch

from full import layout
from full.random_weights import random_weights
from full.twin import FullTwin

LAST = layout.GAIN_CURVE_POINTS - 1


@pytest.mark.parametrize("unit, point, segment", [
    (-0.5, 0, 0),          # below 0: reads the first point, learns along the first segment
    (0.5, LAST // 2, LAST // 2),
    (1.5, LAST, LAST - 1),  # above 1: the last point, the last segment
])
def test_units_read_the_engine_value_and_always_learn(unit, point, segment):
    twin = FullTwin().load_arrays(random_weights(np.random.default_rng(5))).double()
    curve = torch.linspace(1.0, 0.1, LAST + 1, dtype=torch.float64)
    with torch.no_grad():
        twin.weights["gainCurve"].copy_(curve)
    units = torch.tensor([unit], dtype=torch.float64, requires_grad=True)
    db = twin.gain_curve_db(units)
    db.sum().backward()
    assert db.item() == pytest.approx(20 * np.log10(curve[point].item()))
    slope = (curve[segment + 1] - curve[segment]).item() * LAST
    assert units.grad.item() == pytest.approx(20 / np.log(10) * slope / curve[point].item())
