"""The penalty for what passes where the voice is absent."""

import numpy as np
import pytest
import torch

from common.losses import absent_penalty

SEGMENTS, SEGMENT = 10, 9600


def voiceless_crop(opened):
    """A crop of noise with no voice, and an output that lets the first `opened` of its ten
    segments through whole and takes the rest 20 dB down."""
    mixture = torch.from_numpy(np.random.default_rng(5).standard_normal(SEGMENTS * SEGMENT))
    gains = torch.tensor([1.0 if k < opened else 0.1 for k in range(SEGMENTS)]).repeat_interleave(SEGMENT)
    return mixture[None], torch.zeros(1, len(mixture)), (mixture * gains)[None]


@pytest.mark.parametrize("opened, pooled, expected", [
    (0, False, 0.0),
    (0, True, 0.0),
    # Frame by frame, a tenth opened costs a tenth of its 15 dB shortfall ...
    (1, False, 0.15),
    # ... pooled, it costs what the crop's energy ratio falls short: 1.09 of 10 passes, 9.6 dB.
    (1, True, 1.5 + np.log10(1.09 / 10)),
    (10, True, 1.5),
])
def test_what_opened_frames_cost(opened, pooled, expected):
    mixture, voice, out = voiceless_crop(opened)
    assert absent_penalty(mixture, voice, out, 15.0, pooled=pooled).item() == pytest.approx(expected, abs=0.02)


def test_pooled_crops_count_alike_and_voiced_frames_not_at_all():
    quiet, _, closed = voiceless_crop(0)
    loud, _, opened = voiceless_crop(10)
    loud, opened = 100 * loud, 100 * opened.clone()
    voice = torch.zeros(2, quiet.shape[1])
    half = SEGMENT * SEGMENTS // 2
    voice[1, :half] = loud[0, :half]  # the loud crop's first half is voice, taken down here ...
    opened[0, :half] *= 0.1
    penalty = absent_penalty(torch.cat([quiet, loud]), voice, torch.cat([closed, opened]), pooled=True)
    assert penalty.item() == pytest.approx(1.5 / 2, abs=0.02)  # ... and counts for nothing
