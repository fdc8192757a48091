"""A record phase on the stream: it trains, keeps its state, and follows its error on the unseen
mixtures."""

import torch

import common.stream
import common.validation
from lite import stream
from lite.train import make_network


def test_a_run_on_the_stream_trains_and_logs_its_unseen_error(fake_cache, tmp_path, monkeypatch):
    monkeypatch.setattr(common.stream, "CACHE", fake_cache)
    monkeypatch.setattr(common.validation, "CACHE", fake_cache)
    work = tmp_path / "run"
    stream.main(["fit", "--work", str(work), "--steps", "4", "--validate-every", "2", "--workers", "0",
                 "--sequence-seconds", "2", "--chunk-seconds", "0.5", "--batch", "2", "--warmup", "2",
                 "--validation", str(tmp_path / "unseen.npz"), "--validation-count", "2", "--validation-seconds", "3"])
    rows = (work / "validation.tsv").read_text().splitlines()
    assert rows[0] == "step\tseconds\terror" and [r.split("\t")[0] for r in rows[1:]] == ["0", "2", "4"]
    errors = [float(r.split("\t")[2]) for r in rows[1:]]
    assert all(e > 0 for e in errors) and errors[0] != errors[-1]
    state = torch.load(work / "state.pt")
    assert state["step"] == 4
    start = make_network().state_dict()
    assert any(not torch.equal(start[k], v) for k, v in state["network"].items())
