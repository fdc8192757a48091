"""The refinements' crop sets: each set's mixtures are its own, and the cached inputs of a set
are never taken for another's."""

import argparse

import pytest

from bench import mixture
from common.refinement import condition_seed, crop_key

ITEMS_PER_CONDITION = 1000  # 5000 crops, the most a set holds without reusing a mixture


def item_seeds(base):
    return {mixture.item_seed(c, i, base=base) for c in "abcde" for i in range(ITEMS_PER_CONDITION)}


def test_sets_and_the_checking_crops_share_no_mixture():
    sets = [item_seeds(condition_seed(False, k)) for k in (0, 1, 19)] + [item_seeds(condition_seed(True))]
    assert all(len(s) == 5 * ITEMS_PER_CONDITION for s in sets)
    assert len(set.union(*sets)) == sum(len(s) for s in sets)
    # The checking crops stay put whichever set trains.
    assert condition_seed(True) == condition_seed(True, 2)
    with pytest.raises(ValueError):
        condition_seed(False, 20)


def test_cache_keys_tell_the_sets_apart_and_keep_older_caches():
    args = lambda k: argparse.Namespace(crops=1536, check_crops=128, crop_set=k)
    assert crop_key(args(0)) == {"crops": (1536, 128)}  # what caches written before sets held
    keys = [crop_key(args(k)) for k in (0, 1, 2)]
    assert all(keys[i] != keys[j] for i in range(3) for j in range(i))
