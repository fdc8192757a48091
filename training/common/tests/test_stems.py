"""The stem bank: sequences mixed from it are the voice, its reverberation and a turned bleed at
the levels drawn, pairs and offsets differ from sequence to sequence, and some have no voice."""

import argparse
import shutil

import numpy as np
import pytest

from bench import mixture
from common import stems
from common.refinement import STREAM_CROPS, condition_seed, crop_key, crops_of
from common.stream import MixtureStream

SECONDS = 1.0


@pytest.fixture(scope="module")
def bank(fake_cache, tmp_path_factory):
    folder = tmp_path_factory.mktemp("stems")
    sources = mixture.Sources.from_cache(fake_cache, split="all")
    for kind in stems.KINDS:
        stems.build(folder, kind, 0, 3, sources, seconds=SECONDS)
    return folder


def test_a_mixed_sequence_is_its_stems_at_the_levels_drawn(bank):
    length = int(SECONDS * mixture.RATE)
    drawn = []
    for seed in range(60):
        x, v, what = stems.mixed_sequence(seed, stems.Bank(bank), length)
        bleed = np.load(bank / "bleed" / what["bleed"])["bleed"].astype(np.float64)
        expected = what["scale"] * np.roll(bleed, what["offset"])
        if what["voice"] is not None:
            stem = np.load(bank / "voice" / what["voice"])
            voice = stem["voice"].astype(np.float64)
            expected = expected + voice + stem["reverb"].astype(np.float64)
            np.testing.assert_allclose(v, what["gain"] * voice, atol=1e-6)
        else:
            assert not v.any()
        np.testing.assert_allclose(x, what["gain"] * expected, atol=1e-6)
        assert np.max(np.abs(x)) <= 0.98 + 1e-6
        drawn.append((what["voice"], what["bleed"], what["offset"]))
    assert len(set(drawn)) == len(drawn)
    voiceless = sum(d[0] is None for d in drawn)
    assert 1 <= voiceless <= 20


def test_a_stream_on_the_bank_hands_on_chunks_of_mixed_sequences(bank):
    def nothing(mixtures, voices):
        return {}, {}
    stream = MixtureStream(nothing, 384, seconds=SECONDS, chunk_seconds=0.25, batch_size=2, bank=str(bank))
    chunks = iter(stream)
    first = [next(chunks) for _ in range(stream.chunks)]
    assert [c["chunk"] for c in first] == list(range(stream.chunks))
    assert all(c["mixture"].shape == (2, stream.chunk) for c in first)
    assert next(chunks)["chunk"] == 0


def test_refinement_crops_from_the_bank_are_cut_from_its_sequences_and_kept_apart(bank, tmp_path):
    hop = 480
    args = argparse.Namespace(data="stream", bank=str(bank), crop_set=0, seconds=0.3, batch=4, crops=8, check_crops=4,
                              voiceless_share=0.125)
    frames = lambda x: x.reshape(-1, hop)
    crops = lambda checking: crops_of(args, checking, hop, frames)
    x, v, f, _, _ = crops(False).batch(4)
    assert x.shape == v.shape == (4, 14400) and f.shape == (4, 30, hop)
    length = int(SECONDS * mixture.RATE)
    for k, (crop, voice) in enumerate(zip(x.numpy(), v.numpy())):
        whole, whole_voice, _ = stems.mixed_sequence(condition_seed(False) + STREAM_CROPS + k, stems.Bank(bank), length,
                                                     voiceless=0.125)
        start = int(np.flatnonzero(np.all(np.lib.stride_tricks.sliding_window_view(whole, len(crop))[::hop] == crop,
                                          axis=1))[0]) * hop
        np.testing.assert_array_equal(voice, whole_voice[start:start + len(crop)])
    # The same seed, the same crops; the checking crops are others.
    np.testing.assert_array_equal(crops(False).batch(4)[0], x)
    assert not np.array_equal(crops(True).batch(4)[0], x)
    # A cache made on a smaller bank is not taken for this one's.
    grown = tmp_path / "grown"
    shutil.copytree(bank, grown)
    key = crop_key(args)
    shutil.copy(grown / "bleed" / "000000.npz", grown / "bleed" / "000003.npz")
    assert crop_key(argparse.Namespace(**dict(vars(args), bank=str(grown)))) != key
    assert crop_key(argparse.Namespace(**dict(vars(args), voiceless_share=0.25))) != key
