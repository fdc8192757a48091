import numpy as np
import pytest
from scipy.signal import butter, sosfilt

from bench import ideal, render, speex
from bench.tests.conftest import RATE

HOP = ideal.hop_length(RATE)
NOISE = 0.05 * np.random.default_rng(5).standard_normal(RATE).astype(np.float32)


@pytest.mark.parametrize("gains, broadband", [
    (np.ones(24), 0.0),                       # keep everything: nothing removed
    (np.full(24, 0.05), 0.82217205),          # remove all: broadband at its limit, bands the rest
    (np.linspace(0.05, 1.0, 24), 0.0),        # the loudest band sets the broadband weight
    (np.linspace(0.05, 0.5, 24), 0.5),
    (np.full(24, 2.0), 0.0),                  # never boost
])
def test_lite_record_gives_the_band_gains(gains, broadband):
    record = ideal.lite_record_from_gains(gains[None, :])[0]
    assert record[0] == pytest.approx(broadband, abs=1e-6)
    np.testing.assert_allclose(1.0 - record[0] - record[1:], np.clip(gains, 0.05, 1.0), atol=1e-6)


@pytest.mark.parametrize("model, scale, expected_db", [
    ("full", 1.0, 0.0),
    ("full", 0.1, -20.0),
    ("full", 0.0, -30.0),
    ("full", 2.0, 0.0),
])
def test_full_records_are_band_gains_in_db(model, scale, expected_db):
    records = ideal.full_records(scale * NOISE, NOISE, RATE)
    assert records.shape == (len(NOISE) // HOP, 128)
    np.testing.assert_allclose(records[2:-2], expected_db, atol=0.01)


def test_record_counts_follow_the_engines():
    length = 10 * HOP + 7
    assert ideal.lite_records(NOISE[:length], NOISE[:length], RATE).shape == (11, 25)
    assert ideal.full_records(NOISE[:length], NOISE[:length], RATE).shape == (10, 128)


def test_strength_scales_the_request_in_db():
    full = ideal.full_records(0.1 * NOISE, NOISE, RATE, strength=0.5)
    np.testing.assert_allclose(full[2:-2], -10.0, atol=0.01)
    lite = ideal.lite_records(0.1 * NOISE, NOISE, RATE, strength=0.5)
    np.testing.assert_allclose(1 - lite[3:-3, 0:1] - lite[3:-3, 1:], 10 ** (-10 / 20), atol=1e-3)


@pytest.mark.parametrize("scale", [1.0, 0.3, 0.1])
def test_lite_standin_with_ideal_records_scales_a_scaled_target(scale):
    # Noise inside the bands' range: above 16 kHz only the broadband weight acts (at most -15 dB).
    noise = sosfilt(butter(6, [100, 12000], btype="bandpass", fs=RATE, output="sos"), NOISE)
    records = ideal.lite_records(scale * noise, noise, RATE)
    y, _ = render.standin_render("lite", noise, RATE, 100.0, records, False)
    steady = slice(4 * HOP, len(noise) - 4 * HOP)
    ratio_db = 10 * np.log10(np.sum(y[steady] ** 2) / np.sum(noise[steady] ** 2))
    assert ratio_db == pytest.approx(20 * np.log10(scale), abs=1.0)


@pytest.mark.skipif(not render.have_tools(), reason="sonolve-bench-render not built")
@pytest.mark.parametrize("scale", [1.0, 0.1])
def test_standin_follows_the_engine(scale):
    """Same records, same timing: the stand-in's Lite path and the engine's agree."""
    records = ideal.lite_records(scale * NOISE, NOISE, RATE)
    engine, _ = render.bench_render("lite", NOISE, RATE, records_in=records)
    standin, _ = render.standin_render("lite", NOISE, RATE, 100.0, records, False)
    error = np.sum((engine - standin) ** 2) / np.sum(engine ** 2)
    assert 10 * np.log10(error + 1e-30) < -60


@pytest.mark.skipif(not render.have_tools(), reason="sonolve-bench-render not built")
@pytest.mark.parametrize("model", ["lite", "full"])
def test_engine_replays_its_own_records(model):
    """Records captured from a run, given back, reproduce the run: the component measurement
    rests on this. The ceiling's ideal records lie on the same grid."""
    y, records = render.bench_render(model, NOISE, RATE, capture=True)
    hop = ideal.model_hop(model, RATE)
    assert records.shape[0] == len(NOISE) // hop + (1 if model == "lite" else 0)
    assert ideal.ideal_records(model, NOISE, NOISE, RATE, hop=hop).shape == records.shape
    replay, _ = render.bench_render(model, NOISE, RATE, records_in=records)
    np.testing.assert_allclose(replay, y, atol=1e-6)


def test_speex_lags_one_frame_and_removes_steady_noise():
    try:
        speex.library()
    except OSError:
        pytest.skip("libspeexdsp not installed")
    noise = np.tile(NOISE, 4)
    out = speex.denoise(noise, RATE)
    assert speex.lag(noise, out, 4800) == int(0.02 * RATE)
    late = slice(RATE * 2, None)
    assert 10 * np.log10(np.sum(out[late] ** 2) / np.sum(noise[late] ** 2)) < -3


def test_full_records_deeper_than_the_engine_realises_give_back_the_rest_in_the_quiet_bands():
    wanted = np.full((3, 128), -30.0)
    wanted[:, :10] = 0.0  # the voice's bands
    wanted[2] = -12.0  # realisable as it stands
    power = np.full((3, 128), 1e-4)
    power[:, :10] = 1.0
    power[1, 100:] = 1e-6  # the quietest bands take most of what is given back
    out = ideal.full_realisable(wanted, power)
    np.testing.assert_array_equal(out[2], wanted[2])
    for row in out[:2]:
        assert row.mean() == pytest.approx(ideal.FULL_BROADBAND_MIN_DB, abs=1e-3)
        assert row.max() <= 0.0 and np.all(row[:10] == 0.0)  # the voice's bands stay whole, never raised
    assert out[1, 100:].mean() > out[1, 10:100].mean() + 3.0
