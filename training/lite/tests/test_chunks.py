"""The Lite twin run chunk by chunk with its state carried gives what it gives for the whole
sequence at once, and the gradient of a chunk stops at the chunk's start."""

import torch

from lite import tables
from lite.train import RATE, frames_of, make_network


def test_chunks_with_carried_state_match_the_whole_sequence():
    net = make_network()
    with torch.no_grad():
        for p in net.parameters():
            p.add_(0.05 * torch.randn_like(p))
    t = tables.rate_tables(RATE)
    torch.manual_seed(1)
    x = 0.1 * torch.randn(2, 3 * RATE) * torch.linspace(0.2, 1.5, 3 * RATE)
    frames = frames_of(x, t.frame_length, t.hop)
    whole = net(frames)

    features = net.features(frames).detach().requires_grad_(True)
    size = 120  # chunks shorter than the blocks' longest look-back and the fade-in's end fall inside
    parts, state = [], None
    for first in range(0, features.shape[1], size):
        records, state = net.forward_chunk(features[:, first:first + size], state)
        parts.append(records)
    torch.testing.assert_close(torch.cat(parts, dim=1), whole, rtol=0, atol=2e-5)

    parts[2].pow(2).sum().backward()
    assert features.grad[:, :2 * size].abs().max() == 0
    assert features.grad[:, 2 * size:3 * size].abs().max() > 0
