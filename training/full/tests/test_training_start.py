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


def voice_like_frames(count=60):
    """Two streams of count frames: a stack of harmonics over noise, and a quieter copy played backwards."""
    rng = np.random.default_rng(3)
    t = np.arange(count * train.ENTRY.hop) / train.RATE
    signal = 0.05 * rng.standard_normal(len(t)) + sum(0.2 / k * np.sin(2 * np.pi * 180 * k * t) for k in range(1, 12))
    return torch.from_numpy(np.stack([train.analysis_frames(signal), train.analysis_frames(0.3 * signal[::-1])])
                            .astype(np.float32))


def test_unit_spread_keeps_gru1_gates_out_of_saturation():
    frames = voice_like_frames()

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


def test_saturation_term_reaches_the_encoder_where_the_record_term_no_longer_does():
    """The state a run without the saturation term drifted into: GRU-1's input terms far beyond
    its gates' range. The record term's gradient then hardly reaches the bottleneck; the
    saturation term's does, and points back into range."""
    frames = voice_like_frames(train.FADE + 40)  # the record term starts after the fade-in
    net = train.scale_to_unit_spread(train.make_network(), frames)
    net.fused_kernels = False
    targets = torch.full((2, frames.shape[1], 128), -6.0)

    def bottleneck_gradient(loss_of):
        net.zero_grad()
        net.input_terms = []
        records = net(frames, FullState(2), float(train.ENTRY.tables["levelDecay"]))
        loss = loss_of(records, net.input_terms)
        net.input_terms = None
        loss.backward()
        return loss.item(), net.w("bottleneck_weight").grad.clone()

    record_term = lambda records, terms: train.record_loss(records, targets)
    _, in_range = bottleneck_gradient(record_term)
    with torch.no_grad():
        net.w("bottleneck_weight").mul_(60.0)
    _, record_gradient = bottleneck_gradient(record_term)
    saturation, saturation_gradient = bottleneck_gradient(lambda records, terms: train.saturation_loss(terms))
    assert saturation > 1.0
    assert 0 < record_gradient.norm() < 0.2 * in_range.norm()  # what the record term still passes on
    assert saturation_gradient.norm() > 10 * in_range.norm()
    # A small step against the saturation term's gradient shrinks the bottleneck's weights.
    weights = net.w("bottleneck_weight").detach()
    assert torch.sum(saturation_gradient * weights) > 0
