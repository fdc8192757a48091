import json

import numpy as np
import pytest

from bench import framing, report, render, speex
from bench.tests.conftest import RATE


def speex_available():
    try:
        speex.library()
        return True
    except OSError:
        return False


def test_report_runs_end_to_end_on_the_stand_in(fake_cache, tmp_path, monkeypatch):
    monkeypatch.setattr(render, "have_tools", lambda: False)
    monkeypatch.setattr(render, "tools_dir", lambda: tmp_path / "none")
    with_speex = speex_available()
    report.main(["--cache", str(fake_cache), "--out", str(tmp_path / "out"), "--items", "1", "--seconds", "2",
                 "--split", "all", "--models", "lite", "--no-plots"] + ([] if with_speex else ["--no-speex"]))
    rows = [json.loads(line) for line in (tmp_path / "out" / "items.jsonl").read_text().splitlines()]
    systems = {r["system"] for r in rows}
    expected = ["input", "lite", "lite ceiling"] + (["speex"] if with_speex else [])
    assert systems == set(expected)
    assert {r["condition"] for r in rows} == set("abcdesh")  # the fake cache has sung phrases
    ceiling = [r for r in rows if r["system"] == "lite ceiling" and r["condition"] == "b"][0]
    assert ceiling["si_sdri"] > 1.0 and ceiling["bleed_removed_db"] > 3.0
    neutral = [r for r in rows if r["system"] == "lite" and r["condition"] == "b"][0]
    assert abs(neutral["si_sdri"]) < 0.1 and abs(neutral["voice_kept_db"]) < 0.1
    assert all(r.get("component_sum_error_db", -300) < -60 for r in rows)
    summary = (tmp_path / "out" / "summary.txt").read_text().splitlines()
    assert [line.split(":")[0] for line in summary] == expected
    assert all("sung alone (h): voice level" in line for line in summary)


@pytest.mark.skipif(not render.have_tools(), reason="sonolve-bench-render not built")
def test_components_replay_through_the_model_file_they_were_recorded_with(tmp_path):
    # A candidate at another hop than the shipped model: its records only fit its own tables.
    f = framing.Framing.parse("4/21.333/hann")
    model = tmp_path / "model"
    model.write_bytes(framing.model_bytes("full", f))
    rng = np.random.default_rng(5)
    item = {name: 0.05 * rng.standard_normal(RATE // 2) for name in ("voice", "reverb", "bleed")}
    x = item["voice"] + item["reverb"] + item["bleed"]
    records = framing.records_from_gains("full", framing.frame_gains("full", f, 0.5 * item["voice"], x)[0], 1.0)
    y, _ = render.bench_render("full", x, RATE, records_in=records, model_file=model)
    _, total = report.component_figures("full", item, records, 100.0, model)
    error = np.sum((total - y) ** 2) / np.sum(y ** 2)
    assert error < 1e-6
