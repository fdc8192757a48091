"""The Lite refinement drives the network and the output path a plain run drives: its records
are the whole network's, its output the output path's, and the gradient reaches the layers asked
for and no others (a frozen layer that learned anyway would undo what the run keeps)."""

import argparse

import numpy as np
import pytest
import torch

from lite import tables
from lite.refine import LiteRefinement
from lite.train import RATE, Crops, apply_output_path, band_outputs, frames_of, weight_trajectory, write_model
from lite.twin import LiteNetwork

TABLES = tables.rate_tables(RATE)


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    torch.manual_seed(3)
    path = tmp_path_factory.mktemp("lite") / "random.newdrv8"
    write_model(LiteNetwork(rate_tables=TABLES), path)
    return path


def refinement(model_file, depth):
    return LiteRefinement(argparse.Namespace(model=str(model_file), depth=depth, seconds=1.0, batch=2, lr=1e-4))


def signals(seed=4, hops=80):
    rng = np.random.default_rng(seed)
    voice = 0.1 * rng.standard_normal((2, hops * TABLES.hop))
    return torch.tensor(voice + 0.1 * rng.standard_normal(voice.shape), dtype=torch.float32), \
        torch.tensor(voice, dtype=torch.float32)


def test_records_and_output_are_the_plain_runs(model_file):
    model = refinement(model_file, "recurrent")
    x, v = signals()
    frames = frames_of(x, TABLES.frame_length, TABLES.hop)
    with torch.no_grad():
        records = model.net(frames)
        assert torch.allclose(model.records(model.inputs(x, frames)), records, atol=1e-6)
        out, voice_out = model(model.inputs(x, frames), x, v)
        weights = weight_trajectory(records, TABLES.hop, x.shape[1])
        sections = Crops.band_sections(RATE)
        for signal, ours in ((x, out), (v, voice_out)):
            bands = torch.from_numpy(np.stack([band_outputs(s.double().numpy(), sections) for s in signal]))
            expected = apply_output_path(bands, weights)
            assert torch.allclose(ours, expected, atol=1e-4 * expected.abs().max().item())


@pytest.mark.parametrize("depth, trained", [
    ("head", {"output_dense"}),
    ("recurrent", {"lstm", "output_dense"}),
    ("all", {"input_norm", "input_dense", "blocks", "lstm", "output_dense"}),
])
def test_gradient_reaches_the_trained_layers_alone(model_file, depth, trained):
    model = refinement(model_file, depth)
    groups = model.parameter_groups()
    x, v = signals()
    out, _ = model(model.inputs(x, frames_of(x, TABLES.frame_length, TABLES.hop)), x, v)
    out.pow(2).sum().backward()
    names = {name for name, p in model.net.named_parameters() if p.grad is not None and p.grad.abs().sum() > 0}
    assert {name.split(".")[0] for name in names} == trained
    assert sum(p.numel() for group in groups for p in group["params"]) == \
        sum(p.numel() for name, p in model.net.named_parameters() if name.split(".")[0] in trained)
