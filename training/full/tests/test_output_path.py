"""The training's copy of the engine's output path against the bell design and the engine itself,
and the training frames against the twin's."""

from pathlib import Path

import numpy as np
import pytest
import torch
from scipy.signal import csd, welch

from bench.render import bench_render, have_tools
from full import simplv7, tables, twin
from full.train import ENTRY, FADE, RATE, OutputPath, analysis_frames, record_loss, shaped_records

torch.set_num_threads(1)
HOP = ENTRY.hop
SHIPPED = Path(__file__).resolve().parents[3] / "resources" / "models" / "full.simplv7"
FFT = 8192  # fine enough that the measured transfer resolves the narrowest bells
BANDS = np.arange(128)
CURVES = {
    "smooth": tables.smooth_curves(1, np.random.default_rng(1))[0],
    "rough": tables.rough_curves(1, np.random.default_rng(2))[0],
    "notch": np.where(BANDS == 40, -30.0, 0.0),
    "deep, broadband at its limit": np.linspace(-24.0, -18.0, 128),
    "outside the range": np.where(BANDS < 64, 6.0, -40.0),  # clamped to [-30, 0] first
}


@pytest.fixture(scope="module")
def path():
    return OutputPath(fft_size=FFT)


def frequencies():
    return np.arange(FFT // 2 + 1) * RATE / FFT


def designed_response(curve):
    """The cascade and broadband gain exactly as designed (float64, tables as stored): dB and
    phase (radians, the sum of the bells' phases)."""
    t = ENTRY.tables
    targets = np.clip(curve, -30.0, 0.0)
    commands = np.clip(t["interactionMatrix"].astype(np.float64) @ (targets - targets.mean()), -30.0, 30.0)
    g, q, enabled = t["bellTan"].astype(np.float64), t["bellQ"].astype(np.float64), t["rampFactor"] > 0
    cascade = tables.cascade_db(frequencies(), RATE, g, q, commands, enabled)
    phase = np.angle(tables.bell_response(frequencies(), RATE, g, q, np.where(enabled, commands, 0.0))).sum(axis=1)
    return cascade + np.clip(targets.mean(), -15.0, 0.0), phase


def phase_error(a, b):
    return np.abs(np.angle(np.exp(1j * (a - b))))


@pytest.mark.parametrize("name", CURVES)
def test_response_follows_the_bell_design(path, name):
    records = torch.tensor(CURVES[name], dtype=torch.float32)
    designed_db, designed_phase = designed_response(CURVES[name])
    assert np.abs(path.response_db(records).numpy() - designed_db).max() < 0.1  # measured 0.03 dB (rough)
    assert phase_error(path.response_phase(records).numpy(), designed_phase).max() < 0.01  # measured 0.003 rad


@pytest.mark.skipif(not have_tools(), reason="sonolve-bench-render is not built")
@pytest.mark.parametrize("name", CURVES)
def test_response_is_what_the_engine_realises(path, name):
    """Constant records through the engine; its transfer function measured on noise. Mean error
    measured 0.04 dB at most; single bins at steep notches suffer the estimate's leakage."""
    x = 0.1 * np.random.default_rng(3).standard_normal(6 * RATE).astype(np.float32)
    records = np.tile(CURVES[name].astype(np.float32), (len(x) // HOP, 1))
    y, _ = bench_render("full", x, RATE, records_in=records)
    settled = 8 * HOP
    _, cross = csd(x[settled:], y[settled:], fs=RATE, nperseg=FFT)
    _, power = welch(x[settled:], fs=RATE, nperseg=FFT)
    engine = 20 * np.log10(np.abs(cross) / power)
    records = torch.tensor(CURVES[name], dtype=torch.float32)
    inside = (frequencies() > 100) & (frequencies() < 15000)
    error = np.abs(path.response_db(records).numpy() - engine)[inside]
    assert error.mean() < 0.1
    assert np.percentile(error, 99) < 0.5
    # Mean error measured 0.004 rad at most, where leaving the phase out errs by 0.08-0.96 rad.
    error = phase_error(path.response_phase(records).numpy(), np.angle(cross))[inside]
    assert error.mean() < 0.01
    assert np.percentile(error, 99) < 0.05


@pytest.mark.skipif(not have_tools(), reason="sonolve-bench-render is not built")
@pytest.mark.parametrize("hop_ms", [8.0, 10.0])  # the record phase's hop and the refinement's
def test_records_act_with_the_engine_timing(hop_ms, tmp_path):
    """A step of the broadband gain (all bands alike) at record 20, which the engine applies
    from sample 21 hops: it multiplies the signal by its gain, so the per-sample gain of both is
    output / input. The engine glides linearly in amplitude, the copy in dB smoothed by its
    window: the -6 dB points must lie within half a hop (a record a hop early or late would
    miss by more). The engine runs the shipped network with every rate's tables at the hop."""
    entries = [tables.rate_entry(rate, hop_seconds=hop_ms / 1000.0) for rate in tables.RATES]
    entry = next(e for e in entries if e.rate == RATE)
    hop = entry.hop
    weights, _ = simplv7.read_model(SHIPPED.read_bytes())
    model = tmp_path / "model.simplv7"
    model.write_bytes(simplv7.write_model(weights, entries))

    x = 0.1 * np.random.default_rng(4).standard_normal(60 * hop).astype(np.float32)
    x[np.abs(x) < 1e-3] = 1e-3
    records = np.zeros((60, 128), dtype=np.float32)
    records[20:] = -12.0
    engine, _ = bench_render("full", x, RATE, records_in=records, model_file=model)
    ours = OutputPath(entry, 4 * hop)(torch.from_numpy(records)[None], torch.from_numpy(x)[None])[0][0].numpy()
    crossing = lambda y: np.argmax(20 * np.log10(np.abs(y / x)) < -6.0)
    assert abs(crossing(ours) - crossing(engine)) < hop / 2
    for y in (ours, engine):
        gain = 20 * np.log10(np.abs(y / x))
        np.testing.assert_allclose(gain[hop:19 * hop], 0.0, atol=1e-3)
        np.testing.assert_allclose(gain[26 * hop:-hop], -12.0, atol=1e-3)


def test_training_frames_are_the_twins():
    rng = np.random.default_rng(5)
    x = (0.2 * rng.standard_normal(20 * HOP + 100) + 0.3).astype(np.float32)  # DC offset for the blocker
    reference = twin.analysis_frames(x, ENTRY.frame_length, HOP, ENTRY.tables["dcCoefficient"])
    ours = analysis_frames(x.astype(np.float64))
    assert ours.shape == reference.shape
    np.testing.assert_allclose(ours, reference, atol=1e-5)


@pytest.mark.parametrize("strength, boost, gain_db, expected_db", [
    (1.0, 1.0, -6.0, -6.0),      # as measured
    (0.5, 1.0, -30.0, -15.0),    # milder: the dB scaled, the floor with them
    (1.0, 1.5, -6.0, -2.478),    # boosted: 1.5 is +3.52 dB
    (1.0, 1.5, -2.0, 0.0),       # a band the voice leads passes whole
    (0.5, 1.5, -20.0, -6.478),
])
def test_shaped_records(strength, boost, gain_db, expected_db):
    shaped = shaped_records(np.full((2, 128), gain_db, dtype=np.float32), strength, boost)
    np.testing.assert_allclose(shaped, expected_db, atol=1e-3)


@pytest.mark.parametrize("error_db, over_removal_weight, expected", [
    (+2.0, 1.0, 4.0),    # a band kept 2 dB more than the ideal
    (-2.0, 1.0, 4.0),    # or removed 2 dB more
    (+2.0, 3.0, 4.0),    # removing too much can be made to cost more ...
    (-2.0, 3.0, 12.0),   # ... than removing too little
])
def test_a_band_target_off_the_ideal_costs(error_db, over_removal_weight, expected):
    targets = torch.full((1, FADE + 4, 128), -6.0)
    records = targets.clone()
    records[:, FADE:, 7] += error_db
    records[:, :FADE] = -30.0  # the fade-in is not scored
    loss = record_loss(records, targets, over_removal_weight).item()
    assert loss == pytest.approx(expected / 128, rel=1e-5)
