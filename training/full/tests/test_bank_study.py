"""The bank study compares variants against the shipped bank: its unchanged variant must be the
shipped tables, and its zero-phase path must pass a signal whole where every gain is one."""

import numpy as np
import pytest

from bench import ideal
from full import bank_study, simplv7


def test_the_unchanged_variant_is_the_shipped_bank_and_a_change_moves_only_its_part():
    _, entries = simplv7.read_model(ideal.SHIPPED_MODELS["full"].read_bytes())
    for entry in entries:
        same = bank_study.variant_entry(entry, {})
        wider = bank_study.variant_entry(entry, {"q": 0.5})
        for name in ("bellTan", "bellQ", "interactionMatrix"):
            np.testing.assert_allclose(same.tables[name], entry.tables[name], rtol=1e-5, atol=1e-6, err_msg=name)
        np.testing.assert_allclose(wider.tables["bellQ"], 0.5 * entry.tables["bellQ"], rtol=1e-5)
        assert not np.allclose(wider.tables["interactionMatrix"], entry.tables["interactionMatrix"], atol=1e-3)
        np.testing.assert_array_equal(wider.tables["rampFactor"], entry.tables["rampFactor"])


@pytest.mark.parametrize("text, changes", [("shipped", {}), ("q=0.7", {"q": 0.7}),
                                           ("q=0.5,mid=1,glide=2", {"q": 0.5, "mid": 1.0, "glide": 2.0})])
def test_variants_are_read_from_their_names(text, changes):
    assert bank_study.parse_variant(text) == changes


@pytest.mark.parametrize("text", ["q", "width=2", "q=0.5,", "q=abc"])
def test_a_variant_that_names_nothing_known_is_refused(text):
    with pytest.raises(ValueError):
        bank_study.parse_variant(text)


def test_unit_gains_give_the_signal_back_between_the_edges():
    x = np.random.default_rng(1).standard_normal(48000)
    hop = 480
    centres, _ = ideal.record_centres(len(x), 48000, "full", hop)
    y = bank_study.windowed_gains(x, np.ones((len(centres), 2049)), centres, hop)
    np.testing.assert_allclose(y[4 * hop:-4 * hop], x[4 * hop:-4 * hop], atol=1e-9)
