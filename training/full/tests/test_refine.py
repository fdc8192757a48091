"""The head refinement's score: SI-SDR of the output, the voice's level through the filter, and
which crops count as voiced."""

import numpy as np
import pytest
import torch

from full import refine

LENGTH = refine.SKIP + 48000


def signals(seed=1):
    rng = np.random.default_rng(seed)
    voice = torch.from_numpy(rng.standard_normal((1, LENGTH)).astype(np.float32))
    rest = torch.from_numpy(rng.standard_normal((1, LENGTH)).astype(np.float32))
    return voice, voice + rest


@pytest.mark.parametrize("gain, level", [(1.0, 0.0), (0.5, -6.02), (2.0, 6.02)])
def test_voice_level_is_the_gain_on_the_voice(gain, level):
    voice, mixture = signals()
    _, measured, voiced = refine.scores(mixture, gain * voice, voice, mixture)
    assert measured.item() == pytest.approx(level, abs=0.01)
    assert voiced.item()


def test_crop_without_voice_is_not_voiced():
    voice, mixture = signals()
    _, _, voiced = refine.scores(mixture, 0 * voice, 0 * voice, mixture - voice)
    assert not voiced.item()


def test_removing_the_rest_and_keeping_the_level_score_best():
    voice, mixture = signals()
    score = lambda out, voice_out: refine.refine_loss(out, voice_out, voice, mixture, -0.5, 1.0, 0.0).item()
    passed = score(mixture, voice)
    isolated = score(voice, voice)
    thinned = score(0.5 * voice, 0.5 * voice)  # same SI-SDR, the voice 6 dB down
    assert isolated < passed - 20  # the SI-SDR goes from 0 dB to the clamp at 40 dB
    assert thinned == pytest.approx(isolated + 5.52 ** 2 - 0.5 ** 2, abs=0.05)
