"""The mixture stream: chunks reach the training in order per loader process, aligned with the
frames prepared beside them, and no two sequences share a seed."""

import numpy as np
import torch

from bench import mixture
from common.stream import CarriedStates, MixtureStream, sequence_seed

HOP = 384


def positions(mixtures, voices):
    """Stands in for a model's preparation: each sample's and each frame's own index."""
    batch, length = mixtures.shape
    samples = np.broadcast_to(np.arange(length), (batch, length)).copy()
    frames = np.broadcast_to(np.arange(length // HOP + 1), (batch, length // HOP + 1)).copy()
    return {"sample": samples}, {"frame": frames}


def test_each_process_hands_on_its_sequences_chunk_by_chunk_in_order(fake_cache):
    sources = mixture.Sources.from_cache(fake_cache, split="all")
    stream = MixtureStream(positions, HOP, seconds=2.0, chunk_seconds=0.5, batch_size=2, sources=sources)
    assert stream.chunks == 4 and stream.chunk % HOP == 0
    loader = iter(torch.utils.data.DataLoader(stream, batch_size=None, num_workers=2))
    seen = {0: [], 1: []}
    firsts = []
    for _ in range(16):  # two sequences' chunks from each process
        chunk = next(loader)
        c = chunk["chunk"]
        seen[chunk["process"]].append(c)
        np.testing.assert_array_equal(chunk["sample"][0].numpy(), np.arange(c * stream.chunk, (c + 1) * stream.chunk))
        frames = stream.chunk // HOP
        np.testing.assert_array_equal(chunk["frame"][1].numpy(), np.arange(c * frames, (c + 1) * frames))
        assert chunk["mixture"].shape == (2, stream.chunk)
        if c == 0:
            firsts.append(chunk["mixture"].numpy())
    assert seen == {0: [0, 1, 2, 3, 0, 1, 2, 3], 1: [0, 1, 2, 3, 0, 1, 2, 3]}
    # Every sequence is a mixture of its own: across the batch, the processes and the batches.
    starts = [tuple(np.round(seq[:4000:97], 6)) for batch in firsts for seq in batch]
    assert len(set(starts)) == len(starts) == 8


def test_seeds_differ_across_processes_sequences_and_resumed_runs():
    seeds = {sequence_seed(step, process, index) for step in (0, 1, 500) for process in range(3) for index in range(50)}
    assert len(seeds) == 3 * 3 * 50
    assert min(seeds) > 10 ** 9  # far above the fixed items', crops' and bench's seeds


def test_a_process_opening_a_sequence_starts_from_the_reset():
    states = CarriedStates()
    assert states.take({"process": 0, "chunk": 0}) is None
    states.keep({"process": 0, "chunk": 0}, "after chunk 0")
    states.keep({"process": 1, "chunk": 0}, "other process")
    assert states.take({"process": 0, "chunk": 1}) == "after chunk 0"
    assert states.take({"process": 0, "chunk": 0}) is None
    assert states.take({"process": 1, "chunk": 1}) == "other process"
