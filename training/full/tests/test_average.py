"""Averaging snapshots of a run into one model."""

import numpy as np
import pytest

from full import tables
from full.random_weights import random_weights
from full.simplv7 import HALF_MATRICES, read_model, write_model
from full.train import averaged_model


def model(seed, entries=None):
    """A model as written to disk and read back, with random weights."""
    return read_model(write_model(random_weights(np.random.default_rng(seed)), entries or tables.all_entries()))


def test_each_weight_is_the_mean_and_the_tables_are_kept():
    models = [model(1), model(2), model(3)]
    weights, entries = averaged_model(models)
    for name, value in weights.items():
        mean = np.mean([w[name] for w, _ in models], axis=0, dtype=np.float64)
        # the matrices the engine multiplies are rounded to halves (to 2^-24 below the normal
        # range), as in every exported model; the rest to floats
        if name in HALF_MATRICES:
            tolerance = np.abs(mean) * 2.0 ** -11 + 2.0 ** -24
        else:
            tolerance = np.abs(mean) * 2.0 ** -23
        assert np.all(np.abs(value - mean) <= tolerance), name
    assert [e.rate for e in entries] == [e.rate for e in models[0][1]]
    assert read_model(write_model(weights, entries))  # writes a model the loader takes


def test_models_with_other_rate_tables_are_refused():
    first = model(1)
    other_entries = tables.all_entries()
    other_entries[0].tables["levelDecay"] = other_entries[0].tables["levelDecay"] * 0.5
    with pytest.raises(ValueError, match="rate tables"):
        averaged_model([first, model(2, other_entries)])
    with pytest.raises(ValueError, match="rate tables"):
        averaged_model([first, model(2, tables.all_entries()[:-1])])
