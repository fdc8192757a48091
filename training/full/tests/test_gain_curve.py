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


@pytest.mark.parametrize("contrast, lift_db", [(1.0, 6.0), (1.5, 0.0), (2.0, 8.0)])
def test_calibration_scales_and_raises_the_curve_in_db(contrast, lift_db):
    # At the curve's points, the calibration's curve gives contrast times the dB, raised by lift_db.
    from full.train import with_gain_curve_scale
    weights = random_weights(np.random.default_rng(6))
    weights["gainCurve"] = np.linspace(1.0, 0.3, LAST + 1).astype(np.float32)  # above the -30 dB floor throughout
    changed = with_gain_curve_scale(weights, 10 ** (lift_db / 20), contrast)
    units = torch.arange(0, LAST + 1, 16, dtype=torch.float32) / LAST
    before = FullTwin().load_arrays(weights).gain_curve_db(units)
    after = FullTwin().load_arrays(changed).gain_curve_db(units)
    torch.testing.assert_close(after, contrast * before + lift_db, atol=1e-4, rtol=0)
