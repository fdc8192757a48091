"""The Full record phase on the stream: a short run trains and follows its error on unseen
mixtures (that pieces with the state carried match the whole sequence, test_fused shows)."""

import torch

import common.stream
import common.validation
from full import stream


def test_a_run_on_the_stream_trains_and_logs_its_unseen_error(fake_cache, tmp_path, monkeypatch):
    monkeypatch.setattr(common.stream, "CACHE", fake_cache)
    monkeypatch.setattr(common.validation, "CACHE", fake_cache)
    work = tmp_path / "run"
    stream.main(["fit", "--work", str(work), "--steps", "2", "--validate-every", "2", "--workers", "0",
                 "--sequence-seconds", "1.5", "--chunk-seconds", "0.5", "--batch", "2", "--warmup", "1",
                 "--threads", "1", "--validation", str(tmp_path / "unseen.npz"), "--validation-count", "2", "--validation-seconds", "3"])
    rows = (work / "validation.tsv").read_text().splitlines()
    assert [r.split("\t")[0] for r in rows[1:]] == ["0", "2"]
    assert torch.load(work / "state.pt")["step"] == 2

