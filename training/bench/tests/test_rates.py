"""Items resampled for the other rates keep their length in time and their pitch."""

import numpy as np
import pytest

from bench import mixture
from bench.rates import at_rate


@pytest.mark.parametrize("rate", [32000, 44100, 88200, 96000])
def test_a_tone_keeps_its_frequency_and_length(rate):
    seconds, frequency = 0.5, 1000.0
    t = np.arange(int(seconds * mixture.RATE)) / mixture.RATE
    y = at_rate(np.sin(2 * np.pi * frequency * t), rate)
    assert len(y) == int(seconds * rate)
    spectrum = np.abs(np.fft.rfft(y * np.hanning(len(y))))
    assert np.argmax(spectrum) * rate / len(y) == pytest.approx(frequency, abs=2 * rate / len(y))
