"""The training's copy of the Lite output path against the engine itself: the same records,
given to the engine instead of its network, must give the same output, with each record acting
from the hop after its frame as in a live run. A timing slip of a hop would train the network
on a filter that lags the one it drives."""

import numpy as np
import pytest
import torch

from bench.render import bench_render, have_tools
from lite import tables
from lite.train import RATE, Crops, apply_output_path, band_outputs, weight_trajectory

HOP = tables.rate_tables(RATE).hop


def varying_records(count, rng):
    """Records that change every hop, within the ranges the engine applies unchanged."""
    m = rng.uniform(0.0, 0.6, size=(count, 1))
    u = rng.uniform(-0.3, 0.3, size=(count, 24))
    return np.concatenate([m, u], axis=1).astype(np.float32)


@pytest.mark.skipif(not have_tools(), reason="needs the built sonolve-bench-render")
def test_training_output_path_matches_the_engine_given_the_same_records():
    rng = np.random.default_rng(5)
    hops = 60
    x = (0.1 * rng.standard_normal(hops * HOP)).astype(np.float32)
    records = varying_records(hops + 1, rng)  # the warm-up record, then one per hop boundary

    engine, _ = bench_render("lite", x, RATE, records_in=records)

    bands = torch.from_numpy(band_outputs(x.astype(np.float64), Crops.band_sections(RATE)))[None]
    weights = weight_trajectory(torch.from_numpy(records)[None], HOP, len(x))
    ours = apply_output_path(bands, weights)[0].numpy()

    error = np.abs(ours - engine)
    assert np.max(error) < 1e-2 * np.max(np.abs(engine))
    # A one-hop slip would leave errors of the size of the records' changes.
    assert np.sqrt(np.mean((ours - engine) ** 2)) < 2e-3 * np.sqrt(np.mean(engine ** 2))
