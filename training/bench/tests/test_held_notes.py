"""The held-note measure: the notes are at their pitch and level, and the loss reads the output
from after the start-up, with the worst window where a note is ducked for a while."""

import numpy as np
import pytest

from bench import held_notes


@pytest.mark.parametrize("pitch,vowel", [(110.0, "oo"), (440.0, "ee")])
def test_a_note_holds_its_pitch_at_its_level(pitch, vowel):
    note = held_notes.held_note(pitch, vowel, moving=False)
    rate = held_notes.RATE
    assert len(note) == int(held_notes.SECONDS * rate)
    assert 20 * np.log10(np.sqrt(np.mean(note ** 2))) == pytest.approx(held_notes.LEVEL_DBFS, abs=0.01)
    # Its period: the lag of the autocorrelation's peak between half a period and one and a half.
    middle = note[rate:2 * rate]
    lags = range(int(rate / pitch / 2), int(1.5 * rate / pitch))
    lag = max(lags, key=lambda k: np.dot(middle[:-k], middle[k:]))
    assert rate / lag == pytest.approx(pitch, rel=0.01)
    moving = held_notes.held_note(pitch, vowel, moving=True)
    assert not np.allclose(moving, note, atol=1e-3)


def test_the_loss_skips_the_start_up_and_finds_the_worst_window():
    note = held_notes.held_note(220.0, "ah", moving=True)
    rate = held_notes.RATE
    mean, worst = held_notes.level_loss(note, 0.5 * note)
    assert mean == pytest.approx(-6.02, abs=0.01) and worst == pytest.approx(-6.02, abs=0.01)
    out = note.copy()
    out[:int(held_notes.SKIP_SECONDS * rate)] = 0  # the start-up is not judged
    out[2 * rate:int(2.5 * rate)] *= 0.1  # one window ducked by 20 dB
    mean, worst = held_notes.level_loss(note, out)
    assert worst == pytest.approx(-20.0, abs=0.01)
    assert -1.5 < mean < -0.5  # the energy of the whole rest, one window in five nearly gone
