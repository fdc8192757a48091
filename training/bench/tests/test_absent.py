"""The voice-absent analysis: opened frames and the pooled attenuation in and out of them."""

import numpy as np
import pytest

from bench import absent

FRAME = 480


def test_opened_frames_and_their_share():
    rng = np.random.default_rng(1)
    x = rng.standard_normal(40 * FRAME)
    gain = np.full(len(x), 0.1)           # 20 dB down ...
    gain[10 * FRAME:14 * FRAME] = 1.0     # ... but for four frames passed whole
    gain[30 * FRAME:31 * FRAME] = 0.6     # and one 4.4 dB down, still opened
    parts = {"bleed": 0.1 * x, "crowd": x}
    s = absent.summary([(x, x * gain, parts)], FRAME)
    assert s["opened"] == pytest.approx(5 / 40)
    assert s["attenuation_rest"] == pytest.approx(20.0, abs=1e-6)
    opened_in, opened_out = 5.0, 4.0 + 0.36  # energies in frames of unit power
    assert s["attenuation_opened"] == pytest.approx(10 * np.log10(opened_in / opened_out), abs=0.2)
    assert s["output_share"] == pytest.approx(opened_out / (opened_out + 35 * 0.01), abs=0.02)
    assert s["leaders"] == ["crowd"]


def test_openings_before_the_first_records_are_told_apart():
    x = np.ones(60 * FRAME)  # 0.6 s; the first 0.2 s come before any record
    parts = {"bleed": x}
    at_start, later = 0.01 * x, 0.01 * x
    at_start[:FRAME] = 1.0
    later[40 * FRAME:41 * FRAME] = 1.0
    assert absent.summary([(x, at_start, parts)], FRAME)["leaders"] == ["start"]
    assert absent.summary([(x, later, parts)], FRAME)["leaders"] == ["bleed"]
    assert absent.summary([(x, 0.01 * x, parts)], FRAME)["leaders"] == ["none"]


@pytest.mark.parametrize("argv", [["--crowd-drr=-8,far"], ["--model-file", "bogus"]])
def test_malformed_options_are_refused_before_any_work(argv, capsys):
    with pytest.raises(SystemExit) as refused:
        absent.main(argv + ["--cache", "/nonexistent"])
    assert refused.value.code == 2
    assert "wants" in capsys.readouterr().err
