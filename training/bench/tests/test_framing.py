import numpy as np
import pytest

from bench import framing, ideal, render
from bench.tests.conftest import RATE
from lite import tables as lite_tables

NOISE = 0.05 * np.random.default_rng(9).standard_normal(RATE // 2)


@pytest.mark.parametrize("text, hop, frame, fall", [
    ("8/32/hann", 8.0, 32.0, None),
    ("2/21.333/4", 2.0, 21.333, 4.0),
])
def test_framings_read_as_written(text, hop, frame, fall):
    f = framing.Framing.parse(text)
    assert (f.hop_ms, f.frame_ms, f.fall_ms) == (hop, frame, fall)
    assert framing.Framing.parse(str(f)) == f


@pytest.mark.parametrize("text", ["8/32", "32/8/hann", "2/32/32", "2/32/sharp", "0/32/hann"])
def test_bad_framings_are_refused(text):
    with pytest.raises(ValueError, match="framing"):
        framing.Framing.parse(text)


def test_low_delay_windows_weigh_the_newest_samples():
    n = lite_tables.frame_length(RATE, 32.0)
    hann = lite_tables.analysis_window(n)
    assert lite_tables.window_delay_ms(hann, RATE) == pytest.approx(16.0, abs=0.05)
    delays = [lite_tables.window_delay_ms(lite_tables.analysis_window(n, int(ms * RATE / 1000)), RATE) for ms in (8, 4, 2)]
    assert delays == sorted(delays, reverse=True) and delays[0] < 16.0 and delays[-1] < 11.0
    window = lite_tables.analysis_window(n, 192)
    assert len(window) == n and np.all(window > 0) and np.argmax(window) in (n - 193, n - 192)
    with pytest.raises(ValueError):
        lite_tables.analysis_window(n, n)


@pytest.mark.parametrize("engine", ["lite", "full"])
def test_a_frame_record_knows_nothing_after_its_frame(engine):
    f = framing.Framing.parse("2/32/4")
    hop = f.hop(RATE)
    gains = framing.frame_gains(engine, f, 0.3 * NOISE, NOISE)[0]
    assert gains.shape[0] == len(NOISE) // hop
    np.testing.assert_allclose(gains[20:], 0.3, rtol=1e-6)  # a scaled target: that scale everywhere

    # Change everything after frame 40's end: frames up to 40 keep their gains, later ones not.
    later = NOISE.copy()
    later[41 * hop:] *= 4.0
    changed = framing.frame_gains(engine, f, 0.3 * NOISE, later)[0]
    np.testing.assert_array_equal(changed[:41], gains[:41])
    assert not np.allclose(changed[41], gains[41])


@pytest.mark.skipif(not render.have_tools(), reason="sonolve-bench-render not built")
@pytest.mark.parametrize("engine, text", [("lite", "2/32/4"), ("full", "4/21.333/hann")])
def test_the_engine_runs_at_the_framing(engine, text, tmp_path):
    f = framing.Framing.parse(text)
    model = tmp_path / "model"
    model.write_bytes(framing.model_bytes(engine, f))
    assert ideal.model_hop(engine, RATE, model) == f.hop(RATE)
    records = framing.records_from_gains(engine, framing.frame_gains(engine, f, 0.1 * NOISE, NOISE)[0], 1.0)
    y, captured = render.bench_render(engine, NOISE, RATE, records_in=records, capture=True, model_file=model)
    assert len(captured) == len(records)  # one record per hop of this framing
    steady = slice(RATE // 10, None)
    level_db = 10 * np.log10(np.sum(y[steady] ** 2) / np.sum(NOISE[steady] ** 2))
    assert level_db < -8.0  # a -20 dB request: both banks remove most of it (Full's broadband part stops at -15)


@pytest.mark.skipif(not render.have_tools(), reason="sonolve-bench-render not built")
@pytest.mark.parametrize("timing, block, first", [
    ("program", None, 19 * 384),      # the renderer's 32-sample blocks divide the hop: right after the frame
    ("program", 1000, 8000),          # the frame ends in block 7: from the start of block 8
    ("hop", 0, 20 * 384 - 1),         # the earlier timing: at the next hop boundary
    ("hop", 1000, 21 * 384 - 1),      # ... of a later block: 7679 lies in block 7 too
])
def test_records_take_effect_as_the_timing_says(timing, block, first):
    """Record 19 (the frame ending at sample 19 H - 1) asks for removal where all before it
    ask for none: the output leaves the input at the sample the timing applies it."""
    x = np.full(40 * 384, 0.1, dtype=np.float32)
    records = np.zeros((41, 25), dtype=np.float32)
    records[19:, 0] = 0.5
    y, _ = render.bench_render("lite", x, RATE, records_in=records, block=block, timing=timing)
    changed = np.flatnonzero(np.abs(y - x) > 1e-6)
    assert changed[0] == first
