"""Trains the Lite network's record phase on the mixture stream (common.stream): sequences of
20 s or more, made afresh and never repeated, cut into chunks through which the network carries
its state (truncated back-propagation). So the start-up after a reset is learnt once per
sequence and nearly every frame is scored, where fixed crops start from a reset each time.
Several chunks (one per loader process in turn) add up before each step, the rate warms up and
then decays, and the error on unseen mixtures (common.validation) is logged as training goes.

    cd training && /usr/bin/python3 -m lite.stream fit --work DIR --steps 20000 --hours 3

The record term is lite.train's, with the same target options. The state under --work is
lite.train's too, so a run can go on from a fixed-set run's weights (--start-from) or be
exported with `lite.train export`.
"""

import argparse

import numpy as np
import torch

from bench import ideal
from common.run import keep_freed_memory, set_threads
from common.stream import stream_arguments, stream_of, train_on_stream
from common.validation import UnseenError
from lite import newdrv8, tables
from lite.train import RATE, WORK, frames_of, milder_records, record_loss, start_run
from lite.twin import FrameFeatures

TABLES = tables.rate_tables(RATE)
VALIDATION = WORK.parent / "lite-validation.npz"


class Preparation:
    """What the record phase reads beside each sequence: the frames' features (they carry no
    weights, so they are computed once, in the loader) and the ideal records as the record term
    wants them."""

    def __init__(self, target_strength=1.0, target_boost=1.0):
        self.strength, self.boost = target_strength, target_boost
        counts = newdrv8.frame_counts(newdrv8.LiteParameters(), RATE, TABLES.hop)
        self.features = FrameFeatures(TABLES, counts.context_lengths)

    def __call__(self, mixtures, voices):
        with torch.no_grad():
            signals = torch.from_numpy(np.asarray(mixtures, dtype=np.float32))
            frames = frames_of(signals, TABLES.frame_length, TABLES.hop)
            features = self.features(frames).numpy()
        targets = np.stack([milder_records(ideal.lite_records(v.astype(np.float64), x.astype(np.float64), RATE),
                                           self.strength, self.boost) for x, v in zip(mixtures, voices)])
        return {}, {"features": features, "targets": targets}


def validation(path, preparation, over_removal_weight=1.0, count=24, seconds=12.0):
    """The record error on the unseen sequences (the fade-in left out, as in training)."""
    def error_of(net, features, targets):
        return record_loss(net.forward_chunk(features)[0], targets, net.fade_frames, over_removal_weight)
    return UnseenError(path, preparation, "features", error_of, count, seconds)


def fit(args):
    set_threads(args.threads)
    keep_freed_memory()
    net, optimiser, run = start_run(args)
    preparation = Preparation(args.target_strength, args.target_boost)
    unseen = validation(args.validation, preparation, args.over_removal_weight, args.validation_count,
                        args.validation_seconds)
    stream = stream_of(args, preparation, TABLES.hop, run.step)

    def chunk_loss(chunk, state):
        records, state = net.forward_chunk(chunk["features"], state)
        # Only a sequence's first chunk holds the fade-in after the reset, left out as in lite.train.
        fade = net.fade_frames if chunk["chunk"] == 0 else -1
        return record_loss(records, chunk["targets"], fade, args.over_removal_weight), state

    train_on_stream(args, run, net, optimiser, stream, chunk_loss, unseen)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    fit_parser = sub.add_parser("fit")
    stream_arguments(fit_parser, WORK.parent / "lite-stream", VALIDATION)
    fit(parser.parse_args(argv))


if __name__ == "__main__":
    main()
