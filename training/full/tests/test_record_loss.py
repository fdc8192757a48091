"""The record term: band powers on the records' windows, and errors weighed by them."""

import numpy as np
import pytest
import torch

from common.losses import band_importance
from full import train

HOP = train.ENTRY.hop


@pytest.mark.parametrize("frequency, band", [(1040.0, 12), (5040.0, 60), (12125.0, 112)])
def test_band_powers_follow_the_records_windows(frequency, band):
    # A tone that starts at hop 40: the records whose windows (four hops around where they are in
    # force, from hop z + 1 to z + 5) lie before it see nothing; later ones see it in its band.
    t = np.arange(100 * HOP) / train.RATE
    x = np.where(t >= 40 * HOP / train.RATE, np.sin(2 * np.pi * frequency * t), 0.0)
    powers = train.record_band_powers(x)
    assert powers.shape == (100, 128)
    assert np.all(powers[:35] < 1e-12)
    assert np.argmax(powers[60]) == band
    assert powers[60, band] > 100 * np.delete(powers[60], [band - 1, band, band + 1]).max()


def test_importance_weighs_errors_in_loud_bands():
    frames, bands = train.FADE + 10, 128
    records, targets = torch.zeros(1, frames, bands), torch.zeros(1, frames, bands)
    powers = torch.full((1, frames, bands), 1e-6)
    powers[..., 0] = 1.0  # one loud band
    loud, quiet = records.clone(), records.clone()
    loud[..., 0], quiet[..., 1] = -3.0, -3.0
    importance = band_importance(powers, 0.5)
    plain = [train.record_loss(r, targets).item() for r in (loud, quiet)]
    weighted = [train.record_loss(r, targets, importance=importance).item() for r in (loud, quiet)]
    assert plain[0] == pytest.approx(plain[1])
    assert weighted[0] > 50 * weighted[1]
