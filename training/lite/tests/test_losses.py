"""The Lite training's loss terms. The record term must score what the output path realises, so
the ideal gains, written in the network's own split of broadband and band weights, cost nothing."""

import numpy as np
import pytest
import torch

from bench import ideal
from common.calibration import voice_giving_setting
from common.losses import band_importance
from lite import tables, twin
from lite.train import frames_of, make_network, milder_records, record_loss, voice_scale_penalty, with_broadband_shift
from lite.twin import LiteNetwork

BANDS = np.arange(24)
GAINS = {
    "flat, half": np.full(24, 0.5),
    "tilted": np.linspace(0.9, 0.2, 24),
    "one band deep": np.where(BANDS == 10, 0.1, 0.8),
    "voice band kept, rest cut": np.where((BANDS > 5) & (BANDS < 14), 1.0, 0.3),
}


def network_split(records):
    """The network outputs (through its nonlinearity) that realise the same band removals as
    the ideal records: the bands' mean share moved into the broadband weight."""
    m, u = records[:, :1], records[:, 1:]
    share = u.mean(axis=1, keepdims=True)
    m_net, u_net = m + share, u - share
    # Invert the broadband nonlinearity by bisection (it rises monotonically from z = 0 on).
    low, high = np.zeros_like(m_net), np.full_like(m_net, 20.0)
    for _ in range(80):
        mid = (low + high) / 2
        value = twin.output_nonlinearity(torch.tensor(np.concatenate([mid, np.zeros_like(u_net)], 1)))[:, :1].numpy()
        low, high = np.where(value < m_net, mid, low), np.where(value < m_net, high, mid)
    z = np.concatenate([(low + high) / 2, np.arctanh(u_net / 0.95)], axis=1)
    return twin.output_nonlinearity(torch.tensor(z, dtype=torch.float64))


@pytest.mark.parametrize("name", GAINS)
def test_ideal_gains_in_the_networks_split_cost_nothing(name):
    targets = ideal.lite_record_from_gains(GAINS[name][None, :]).astype(np.float64)
    reached = network_split(targets)
    np.testing.assert_allclose(reached[:, 1:].sum(dim=1).numpy(), 0.0, atol=1e-9)  # the network's own split
    as_sequence = lambda r: torch.as_tensor(r)[None].repeat(1, 4, 1)
    assert record_loss(as_sequence(reached), as_sequence(targets), fade_frames=0).item() < 1e-10


@pytest.mark.parametrize("error, over_removal_weight, expected", [
    (+0.1, 1.0, 0.01 / 24),   # band 5 removes 0.1 more of its band than wanted
    (-0.1, 1.0, 0.01 / 24),   # or 0.1 less
    (+0.1, 3.0, 0.03 / 24),   # removing too much can be made to cost more ...
    (-0.1, 3.0, 0.01 / 24),   # ... than removing too little
])
def test_a_band_realised_wrongly_costs(error, over_removal_weight, expected):
    targets = ideal.lite_record_from_gains(GAINS["tilted"][None, :]).astype(np.float64)
    reached = network_split(targets).clone()
    reached[:, 5] += error
    as_sequence = lambda r: torch.as_tensor(r)[None].repeat(1, 4, 1)
    loss = record_loss(as_sequence(reached), as_sequence(targets), fade_frames=0,
                       over_removal_weight=over_removal_weight).item()
    assert loss == pytest.approx(expected, rel=0.05)


def test_voice_scale_penalty_counts_level_lost_beyond_half_a_decibel():
    rng = np.random.default_rng(3)
    voice = torch.tensor(rng.standard_normal((3, 4800)))
    delayed = torch.roll(voice, 24, dims=1)  # same spectrum, no longer in phase: the projection drops
    cases = [(voice, 0.0), (voice * 0.95, 0.0), (voice * 0.5, (6.0206 - 0.5) / 10), (voice * 2.0, 0.0)]
    for voice_out, expected in cases:
        assert voice_scale_penalty(voice, voice_out).item() == pytest.approx(expected, abs=1e-4)
    assert voice_scale_penalty(voice, delayed).item() > 1.0
    assert voice_scale_penalty(torch.zeros(2, 100), torch.zeros(2, 100)).item() == 0.0


@pytest.mark.parametrize("name", GAINS)
@pytest.mark.parametrize("strength,boost", [(1.0, 1.0), (0.7, 1.0), (0.5, 1.0), (1.0, 1.5), (0.7, 1.25)])
def test_milder_records_realise_the_shaped_gains(name, strength, boost):
    gains = np.stack([GAINS[name], GAINS[name][::-1]])
    milder = milder_records(ideal.lite_record_from_gains(gains), strength, boost)
    realised = 1.0 - milder[:, :1] - milder[:, 1:]
    wanted = np.clip(gains ** strength * boost, ideal.LITE_MIN_GAIN, 1.0)
    np.testing.assert_allclose(realised, wanted, atol=1e-6)


def test_band_importance_weighs_errors_by_the_bands_level():
    targets = ideal.lite_record_from_gains(GAINS["tilted"][None, :]).astype(np.float64)
    as_sequence = lambda r: torch.as_tensor(r)[None].repeat(1, 4, 1)
    power = torch.ones(1, 4, 24, dtype=torch.float64)
    power[..., 5] = 100.0  # band 5 is 20 dB above the others

    def cost(band, exponent):
        reached = network_split(targets).clone()
        reached[:, 1 + band] += 0.1  # record column 0 is the broadband weight
        return record_loss(as_sequence(reached), as_sequence(targets), fade_frames=0,
                           importance=band_importance(power, exponent)).item()

    # Exponent 0 weighs every band alike; with weights the crop's mean stays 1, so the loud band's
    # error weighs its amplitude share and a quiet band's error weighs less than before.
    assert cost(5, 0) == pytest.approx(cost(6, 0), rel=1e-6)
    loud, quiet = cost(5, 0.5), cost(6, 0.5)
    assert loud / quiet == pytest.approx(10.0, rel=0.05)
    assert quiet < cost(6, 0) < loud
    assert band_importance(torch.full((2, 3, 24), 7.0), 0.5).numpy() == pytest.approx(1.0)


def test_a_broadband_shift_lowers_only_the_broadband_removal():
    net = make_network()
    with torch.no_grad():
        net.output_dense.bias.normal_(0.0, 0.5)
    model = net.to_model([tables.rate_tables(48000)])
    shifted = with_broadband_shift(model, 0.3)
    frames = frames_of(torch.randn(1, 48000) * 0.1, net.features.window.shape[0], tables.rate_tables(48000).hop)
    with torch.no_grad():
        before = net(frames)[:, net.fade_frames:]  # past the fade-in, the records as the network gives them
        after = LiteNetwork.from_model(shifted)(frames)[:, net.fade_frames:]
    assert torch.all(after[..., 0] <= before[..., 0]) and torch.any(after[..., 0] < before[..., 0] - 0.01)
    # The bands keep their own shares where neither weight's clamp (-0.5 - m, 0.95 - m) holds them.
    m_before, m_after = before[..., :1], after[..., :1]
    free = (before[..., 1:] > -0.5 - m_after + 1e-4) & (before[..., 1:] < 0.95 - m_before - 1e-4)
    assert free.float().mean() > 0.5
    torch.testing.assert_close(after[..., 1:][free], before[..., 1:][free])
    np.testing.assert_array_equal(model.weights["output_dense.b"], net.output_dense.bias.detach().numpy())


@pytest.mark.parametrize("level_at_zero, expected", [
    (-3.0, 2.5),   # the voice comes back 1 dB per unit: the wanted -0.5 dB at 2.5
    (0.0, 0.0),    # already kept: nothing moved
    (-9.0, 4.0),   # out of reach: the largest setting
])
def test_calibration_finds_the_setting_that_keeps_the_voice(level_at_zero, expected):
    setting = voice_giving_setting(lambda s: level_at_zero + s, -0.5, 4.0, 12, lambda s: f"setting {s}")
    assert setting == pytest.approx(expected, abs=2e-3)
