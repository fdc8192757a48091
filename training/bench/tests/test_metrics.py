import numpy as np
import pytest

from bench import metrics
from bench.tests.conftest import RATE, speech_like

RNG = np.random.default_rng(1)
CLEAN = speech_like(RNG, 4.0)


def noise(scale, seed=2):
    return scale * np.random.default_rng(seed).standard_normal(len(CLEAN))


def test_estoi_of_identical_signals_is_one():
    assert metrics.estoi(CLEAN, CLEAN, RATE) == pytest.approx(1.0, abs=1e-3)


def test_estoi_of_unrelated_noise_is_near_zero():
    assert abs(metrics.estoi(CLEAN, noise(0.1), RATE)) < 0.1


def test_estoi_falls_as_noise_rises():
    scores = [metrics.estoi(CLEAN, CLEAN + noise(s), RATE) for s in (0.003, 0.01, 0.03, 0.1, 0.3)]
    assert all(a > b for a, b in zip(scores, scores[1:])), scores
    assert scores[0] > 0.9 and scores[-1] < 0.5


def test_estoi_ignores_level():
    assert metrics.estoi(CLEAN, 0.01 * CLEAN, RATE) == pytest.approx(1.0, abs=1e-3)


def test_estoi_drops_silent_frames_of_the_clean_signal():
    # Appending silence to the clean signal and anything to the processed one changes nothing.
    pad = np.zeros(RATE)
    padded = metrics.estoi(np.concatenate([CLEAN, pad]), np.concatenate([CLEAN, noise(0.1)[:RATE]]), RATE)
    assert padded == pytest.approx(1.0, abs=5e-3)


def test_third_octave_bands_rise_by_a_third_octave():
    matrix, centres = metrics.third_octave_matrix()
    assert matrix.shape == (15, 257)
    assert centres[0] == 150.0 and centres[-1] == pytest.approx(150 * 2 ** (14 / 3))
    assert np.all(matrix.sum(axis=0) <= 1)  # no bin counted twice


@pytest.mark.parametrize("estimate, expected", [
    (lambda s: 0.5 * s, 100.0),            # a scaled copy: distortion-free
    (lambda s: -2.0 * s, 100.0),           # sign does not matter
    (lambda s: s + 0.1 * np.random.default_rng(3).standard_normal(len(s)) * np.std(s), 20.0),
    (lambda s: s + np.random.default_rng(3).standard_normal(len(s)) * np.std(s), 0.0),
])
def test_si_sdr(estimate, expected):
    value = metrics.si_sdr(estimate(CLEAN), CLEAN)
    if expected >= 100:
        assert value > 100
    else:
        assert value == pytest.approx(expected, abs=0.2)


def voice_with_gap():
    voice = CLEAN.copy()
    voice[RATE:2 * RATE] = 0.0
    return voice


def test_absent_attenuation_measures_only_where_the_voice_is_absent():
    voice = voice_with_gap()
    bleed = noise(0.01)
    mixture = voice + bleed
    output = voice + 0.1 * bleed  # bleed 20 dB down, voice untouched
    assert metrics.absent_attenuation_db(mixture, output, voice, RATE) == pytest.approx(20.0, abs=0.01)


@pytest.mark.parametrize("gain_db", [0.0, -3.0, 2.0])
def test_voice_level_change(gain_db):
    voice = voice_with_gap()
    output = voice * 10 ** (gain_db / 20) + noise(0.01)
    assert metrics.voice_level_change_db(output, voice, RATE) == pytest.approx(gain_db, abs=0.1)


def test_activity_masks_leave_onsets_out_of_both():
    active, absent, length = metrics.voice_activity(voice_with_gap(), RATE)
    assert not np.any(active & absent)
    gap = slice(RATE // length, 2 * RATE // length)
    assert absent[gap].sum() > 0 and not absent[:RATE // length - 5].any()


def test_item_metrics_without_voice():
    silent = np.zeros(len(CLEAN))
    result = metrics.item_metrics(noise(0.1), noise(0.01), silent, RATE)
    assert result["absent_att_db"] == pytest.approx(20.0, abs=0.01)
    assert np.isnan(result["si_sdri"]) and np.isnan(result["estoi_out"])
