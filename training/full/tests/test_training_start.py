"""The start of a Full training run: the network's maps reach GRU-1 without saturating it."""

import numpy as np
import torch
import torch.nn.functional as F

from full import train
from full.twin import FullState


def gru1_input_terms(net, frames):
    """GRU-1's input terms (reset, update and candidate parts) for frames, from a fresh state."""
    with torch.no_grad():
        state = FullState(frames.shape[0])
        hidden = net.encode(net.features(frames, state, float(train.ENTRY.tables["levelDecay"])), state)
        return F.linear(hidden, net.w("gru1_weightIh"), net.w("gru1_biasIh")).chunk(3, dim=-1)


def test_unit_spread_keeps_gru1_gates_out_of_saturation():
    rng = np.random.default_rng(3)
    hop = train.ENTRY.hop
    t = np.arange(60 * hop) / train.RATE
    # A voice-like stack of harmonics over noise, at a modest level.
    signal = 0.05 * rng.standard_normal(len(t)) + sum(0.2 / k * np.sin(2 * np.pi * 180 * k * t) for k in range(1, 12))
    frames = torch.from_numpy(np.stack([train.analysis_frames(signal), train.analysis_frames(0.3 * signal[::-1])])
                              .astype(np.float32))

    def saturated(net):
        r, z, n = gru1_input_terms(net, frames)
        gates = torch.cat([r, z])
        return (gates.abs() >= 7).float().mean().item(), (n.abs() > 3).float().mean().item()

    plain = train.make_network()
    plain.fused_kernels = False
    gates, candidates = saturated(plain)
    assert gates > 0.1 and candidates > 0.3  # the fault this start mends

    scaled = train.scale_to_unit_spread(train.make_network(), frames)
    scaled.fused_kernels = False
    gates, candidates = saturated(scaled)
    assert gates < 0.02 and candidates < 0.1
    assert torch.equal(scaled.w("gru1_weightIh"), plain.w("gru1_weightIh"))  # only the maps before it move
