"""The fused training kernels against the reference twin: records and every weight's gradient."""

import numpy as np
import pytest
import torch

from full.random_weights import random_weights
from full.twin import FullState, FullTwin

torch.set_num_threads(1)


def records_and_gradients(twin, frames, pieces):
    """Records of frames run in pieces (state carried between them) and the gradients of a
    fixed weighting of them."""
    state = FullState(frames.shape[0], dtype=frames.dtype)
    records = torch.cat([twin(piece, state, 0.98) for piece in frames.split(pieces, dim=1)], dim=1)
    (records * torch.linspace(-1.0, 1.0, 128, dtype=frames.dtype)).sum().backward()
    return records.detach().double(), {name: p.grad.double() for name, p in twin.weights.items()}


def worst_relative_errors(gradients, exact):
    return {name: ((gradients[name] - expected).abs().max() / expected.abs().max()).item()
            for name, expected in exact.items()}


# One piece, and pieces shorter than the longest block delay. The gain curve is a straight line
# here: at a breakpoint of a jagged curve the gradient reaching a GRU-3 unit jumps, and a unit
# lying within rounding of one (one did, 2e-7 away, for some piece lengths) lands on either side
# depending on how each path rounds, which moves every weight's gradient before it by about 1e-3.
# The curve is no part of the fused kernels; with it straight, both paths follow the exact
# gradients smoothly and the fused path lands within 1e-5 of them (the plain single-precision
# twin within about 1.4e-4). A wrong tap, delay or slope is off by far more.
@pytest.mark.parametrize("pieces", [40, 7])
def test_fused_kernels_follow_the_reference(pieces):
    weights = random_weights(np.random.default_rng(3))
    weights["gainCurve"] = np.linspace(1.0, 0.05, weights["gainCurve"].shape[0], dtype=np.float32)
    frames = 0.1 * torch.randn(2, 40, 1536, generator=torch.Generator().manual_seed(4), dtype=torch.float64)
    frames[:, :12] *= 0.01  # quiet start: the level normalisation at work
    reference, exact = records_and_gradients(FullTwin().load_arrays(weights).double(), frames, pieces)
    fused, fused_gradients = records_and_gradients(FullTwin(fused_kernels=True).load_arrays(weights),
                                                   frames.float(), pieces)
    assert (fused - reference).abs().max() < 1e-4
    errors = worst_relative_errors(fused_gradients, exact)
    assert {name: error for name, error in errors.items() if error >= 1e-4} == {}
