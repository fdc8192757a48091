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


# One piece, and pieces shorter than the longest block delay. The weights' gradients are sums whose
# terms cancel, so in single precision the plain twin itself ends up to about 2e-3 off the exact
# ones on some weights, and where the fused path lands within that depends on the CPU (its kernels
# are built for the machine). The fused path may be no further off than twice the plain twin's
# worst weight; a wrong tap, delay or slope is off by far more.
@pytest.mark.parametrize("pieces", [40, 7])
def test_fused_kernels_follow_the_reference(pieces):
    weights = random_weights(np.random.default_rng(3))
    frames = 0.1 * torch.randn(2, 40, 1536, generator=torch.Generator().manual_seed(4), dtype=torch.float64)
    frames[:, :12] *= 0.01  # quiet start: the level normalisation at work
    reference, exact = records_and_gradients(FullTwin().load_arrays(weights).double(), frames, pieces)
    fused, fused_gradients = records_and_gradients(FullTwin(fused_kernels=True).load_arrays(weights),
                                                   frames.float(), pieces)
    _, plain_gradients = records_and_gradients(FullTwin().load_arrays(weights), frames.float(), pieces)
    assert (fused - reference).abs().max() < 1e-4
    limit = 2.0 * max(worst_relative_errors(plain_gradients, exact).values())
    fused_errors = worst_relative_errors(fused_gradients, exact)
    assert limit < 1e-2
    assert {name: error for name, error in fused_errors.items() if error >= limit} == {}
