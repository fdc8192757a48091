"""Trains the Full network's record phase on the mixture stream (common.stream), with its state
(level tracker, temporal blocks' histories, GRUs, frame counter) carried from chunk to chunk of
sequences of 20 s or more, as lite.stream does for Lite. The ideal records are computed for each
sequence on the model's own hop grid (SONOLVE_FULL_HOP_MS), so the record phase can run at the
program's 10 ms, where the cached records of the fixed items hold it to 8 ms.

    cd training && SONOLVE_FULL_HOP_MS=10 /usr/bin/python3 -m full.stream fit --work DIR --steps 20000
"""

import argparse
from pathlib import Path

import numpy as np
import torch

from bench import ideal
from common.run import TrainingRun, keep_freed_memory, set_threads
from common.stream import stream_arguments, stream_of, train_on_stream
from common.validation import UnseenError
from full.simplv7 import read_model
from full.train import (ENTRY, FADE, RATE, WORK, analysis_frames, make_network, record_loss, saturation_loss,
                        shaped_records, write_model)
from full.twin import FullState

LEVEL_DECAY = float(ENTRY.tables["levelDecay"])
VALIDATION = WORK.parent / "full-validation.npz"


class Preparation:
    """The frames the engine analyses and the ideal records as the record term wants them, on
    the model's hop grid (frame z ends at sample (z + 1) hop - 1)."""

    def __init__(self, target_strength, target_boost, realisable=False):
        self.strength, self.boost, self.realisable = target_strength, target_boost, realisable

    def __call__(self, mixtures, voices):
        frames = np.stack([analysis_frames(x.astype(np.float64)).astype(np.float32) for x in mixtures])
        # Realisable targets: the records the engine carries out as asked (ideal.full_realisable),
        # shaped before the projection so that it sees what the record term asks for.
        targets = np.stack([self.target(x.astype(np.float64), v.astype(np.float64)) for x, v in zip(mixtures, voices)])
        return {}, {"frames": frames, "targets": targets}

    def target(self, x, v):
        records = shaped_records(ideal.full_records(v, x, RATE, hop=ENTRY.hop), self.strength, self.boost)
        if not self.realisable:
            return records
        centres, hop = ideal.record_centres(len(x), RATE, "full", ENTRY.hop)
        weights = ideal.full_band_weights(RATE)
        return ideal.full_realisable(records, ideal.windowed_power(x, centres, hop) @ weights.T)


def validation(path, preparation, over_removal_weight=1.0, count=24, seconds=12.0):
    """The record error on the unseen sequences (the fade-in left out, as in training)."""
    def error_of(net, frames, targets):
        return record_loss(net(frames, FullState(frames.shape[0]), LEVEL_DECAY), targets, over_removal_weight)
    return UnseenError(path, preparation, "frames", error_of, count, seconds)


def fit(args):
    set_threads(args.threads)
    keep_freed_memory()
    net = make_network()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr)
    run = TrainingRun(args.work, net, optimiser, write_model, "simplv7")
    if run.step == 0 and args.start_from:
        net.load_arrays(read_model(Path(args.start_from).read_bytes())[0])
        run.step = args.start_step
        run.log(f"starting from {args.start_from} at step {run.step}")
    preparation = Preparation(args.target_strength, args.target_boost, args.realisable)
    unseen = validation(args.validation, preparation, args.over_removal_weight, args.validation_count,
                        args.validation_seconds)
    stream = stream_of(args, preparation, ENTRY.hop, run.step)

    def chunk_loss(chunk, state):
        frames = chunk["frames"]
        state = state or FullState(frames.shape[0])
        net.input_terms = []
        records = net(frames, state, LEVEL_DECAY)
        # Only a sequence's first chunk holds the fade-in after the reset, left out as in full.train.
        loss = record_loss(records, chunk["targets"], args.over_removal_weight, skip=FADE if chunk["chunk"] == 0 else 0)
        if args.saturation_weight > 0:
            loss = loss + args.saturation_weight * saturation_loss(net.input_terms)
        net.input_terms = None
        return loss, state.detach()

    train_on_stream(args, run, net, optimiser, stream, chunk_loss, unseen)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    fit_parser = sub.add_parser("fit")
    stream_arguments(fit_parser, WORK.parent / "full-stream", VALIDATION)
    fit_parser.add_argument("--saturation-weight", type=float, default=1e-3)
    fit_parser.add_argument("--realisable", action="store_true",
                            help="targets the engine realises as asked: a record deeper on average than its -15 dB "
                                 "broadband gain gives the rest back in its quietest bands")
    fit_parser.set_defaults(target_strength=0.5, threads=2)
    fit(parser.parse_args(argv))


if __name__ == "__main__":
    main()
