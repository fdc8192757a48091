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
import time
from pathlib import Path

import numpy as np
import torch

from bench import ideal
from common.run import keep_freed_memory
from common.stream import CarriedStates, MixtureStream, learning_rate
from common.validation import unseen_sequences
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
            frames = frames_of(torch.from_numpy(np.asarray(mixtures, dtype=np.float32)), TABLES.frame_length, TABLES.hop)
            features = self.features(frames).numpy()
        targets = np.stack([milder_records(ideal.lite_records(v.astype(np.float64), x.astype(np.float64), RATE),
                                           self.strength, self.boost) for x, v in zip(mixtures, voices)])
        return {}, {"features": features, "targets": targets}


class Validation:
    """The record error on the unseen sequences, each run from its reset to its end."""

    def __init__(self, path, preparation, count=24, seconds=12.0):
        mixtures, voices = unseen_sequences(path, count, seconds)
        _, per_frame = preparation(mixtures, voices)
        self.features = torch.from_numpy(per_frame["features"])
        self.targets = torch.from_numpy(per_frame["targets"])

    def error(self, net, over_removal_weight=1.0, batch=8):
        errors = []
        with torch.no_grad():
            for first in range(0, len(self.features), batch):
                records, _ = net.forward_chunk(self.features[first:first + batch])
                errors.append(record_loss(records, self.targets[first:first + batch], net.fade_frames,
                                          over_removal_weight).item() * len(records))
        return float(np.sum(errors) / len(self.features))


def log_validation(run, validation, net, args, started):
    """Logs the unseen error and appends it to validation.tsv (step, training seconds, error)."""
    error = validation.error(net, args.over_removal_weight)
    table = Path(args.work) / "validation.tsv"
    if not table.exists():
        table.write_text("step\tseconds\terror\n")
    with open(table, "a") as f:
        f.write(f"{run.step}\t{time.time() - started:.0f}\t{error:.6f}\n")
    run.log(f"validation step {run.step}: record error {error:.5f} on unseen mixtures")


def fit(args):
    torch.set_num_threads(args.threads)
    keep_freed_memory()
    net, optimiser, run = start_run(args)
    preparation = Preparation(args.target_strength, args.target_boost)
    validation = Validation(args.validation, preparation, args.validation_count)
    stream = MixtureStream(preparation, TABLES.hop, args.sequence_seconds, args.chunk_seconds, args.batch,
                           start_step=run.step, synthetic_share=args.synthetic_share)
    chunks = iter(torch.utils.data.DataLoader(stream, batch_size=None, num_workers=args.workers, prefetch_factor=2))
    states = CarriedStates()
    started, deadline = time.time(), time.time() + args.hours * 3600
    if run.step == 0 or args.validate_at_start:
        log_validation(run, validation, net, args, started)
    while time.time() < deadline and run.step < args.steps:
        rate = learning_rate(run.step, args.lr, args.warmup, args.decay_steps or args.steps)
        for group in optimiser.param_groups:
            group["lr"] = rate
        optimiser.zero_grad()
        total = 0.0
        for _ in range(args.accumulate):
            chunk = next(chunks)
            records, state = net.forward_chunk(chunk["features"], states.take(chunk))
            states.keep(chunk, state)
            # Only a sequence's first chunk holds the fade-in after the reset, left out as in lite.train.
            fade = net.fade_frames if chunk["chunk"] == 0 else -1
            loss = record_loss(records, chunk["targets"], fade, args.over_removal_weight) / args.accumulate
            loss.backward()
            total += loss.item()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        optimiser.step()
        run.stepped()
        if run.step % 10 == 0:
            run.log(f"step {run.step} loss {total:.4f} lr {rate:.2e}")
        if run.step % args.validate_every == 0:
            log_validation(run, validation, net, args, started)
    run.save()


def arguments(parser):
    parser.add_argument("--work", default=str(WORK.parent / "lite-stream"))
    parser.add_argument("--hours", type=float, default=1.0)
    parser.add_argument("--steps", type=int, default=40000, help="the step the run ends at")
    parser.add_argument("--decay-steps", type=int, default=0,
                        help="the step at which the rate has decayed to its floor (default: --steps)")
    parser.add_argument("--warmup", type=int, default=500, help="steps over which the rate rises to --lr")
    parser.add_argument("--lr", type=float, default=1e-3, help="the peak rate")
    parser.add_argument("--batch", type=int, default=8, help="sequences a loader process makes at once")
    parser.add_argument("--accumulate", type=int, default=2, help="chunks whose gradients make one step")
    parser.add_argument("--sequence-seconds", type=float, default=20.0)
    parser.add_argument("--chunk-seconds", type=float, default=4.0)
    parser.add_argument("--workers", type=int, default=2, help="loader processes making the mixtures")
    parser.add_argument("--synthetic-share", type=float, default=0.25,
                        help="share of the phrases taken from synthetic speech")
    parser.add_argument("--over-removal-weight", type=float, default=1.0)
    parser.add_argument("--target-strength", type=float, default=1.0)
    parser.add_argument("--target-boost", type=float, default=1.0)
    parser.add_argument("--validation", default=str(VALIDATION), help="where the unseen sequences are kept")
    parser.add_argument("--validation-count", type=int, default=24)
    parser.add_argument("--validate-every", type=int, default=250)
    parser.add_argument("--validate-at-start", action="store_true")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--start-from", help="a model file whose weights a run without a saved state starts from")
    parser.add_argument("--start-step", type=int, default=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    arguments(sub.add_parser("fit"))
    args = parser.parse_args()
    fit(args)


if __name__ == "__main__":
    main()
