"""Training mixtures made on the fly: a stream that never repeats, cut into chunks of long
sequences so that a network can carry its state from one chunk to the next.

Each loader process makes batches of sequences (20 s or more) in the training conditions, each
sequence from a seed of its own (rendered whole, or, at a fraction of the cost, mixed from a
bank of stems: common.stems), and hands them on chunk by chunk, in order. A chunk says which
process made it and where in its sequences it stands, so that the training keeps one state per
process: the loader takes chunks from its processes in turn, and each process's chunks arrive
in order. The fixed items stay for the bench and the checks.

Seeds: sequence n of process w in a run that started (or resumed) at step s comes from
(STREAM_SEED, s, w, n), far from every fixed set's seeds (items, crops, bench). A run that
resumes draws new mixtures, not the ones it saw before the interruption.
"""

import time
from pathlib import Path

import numpy as np
import torch

from bench import mixture
from common import stems
from common.items import CACHE, RATE, training_condition
from common.run import set_threads

STREAM_SEED = 7_100_000_000  # above every fixed set's seeds


def sequence_seed(start_step, process, index):
    """The integer seed of one sequence of the stream (see the module's note)."""
    state = np.random.SeedSequence([STREAM_SEED, start_step, process, index]).generate_state(1, np.uint64)
    return STREAM_SEED + int(state[0])


def stream_condition(rng, sources, sung_share=0.3):
    """The items' conditions and ranges (common.items.training_condition), with the stream's
    wider material: crowds of talkers at many distances and levels, an ambience or effects clip
    in a third of the sequences, and a singing voice in sung_share of the voiced ones."""
    condition = training_condition(rng)
    condition.crowd_spread = condition.crowd
    condition.ambience = rng.random() < 0.3
    if condition.voice and sources.sung and rng.random() < sung_share:
        condition.voice_kind = "sung"
    return condition


def draw_sequence(seed, sources, seconds, level_db=(-12.0, 6.0), synthetic_share=0.0, condition=None):
    """One sequence: mixture and direct voice (float32) at a random input level (from quiet to
    hot, never clipped), in a condition drawn from the seed: condition(rng, sources), by
    default the items' own (common.items.training_condition)."""
    rng = np.random.default_rng(seed)
    chosen = condition(rng, sources) if condition else training_condition(rng)
    if synthetic_share > 0 and sources.synthetic:
        chosen.synthetic_share = synthetic_share
    item = mixture.make_item(seed, chosen, sources, seconds=seconds)
    x, v = item["mixture"].astype(np.float64), item["voice"].astype(np.float64)
    gain = min(10 ** (rng.uniform(*level_db) / 20), 0.98 / (np.max(np.abs(x)) + 1e-9))
    return (x * gain).astype(np.float32), (v * gain).astype(np.float32), item["params"]


class MixtureStream(torch.utils.data.IterableDataset):
    """Chunks of batches of fresh sequences, for a loader with one or more processes.

    prepare(mixtures, voices) (B, L) -> (per_sample, per_frame): dicts of arrays (B, L, ...)
    and (B, frames, ...) that the training reads beside the signals, the frames in the model's
    own order from the reset on (Lite's warm-up frame first). Chunk c holds samples
    [c C, (c + 1) C) and frames [c C / hop, (c + 1) C / hop) of each, with C the chunk's length."""

    def __init__(self, prepare, hop, seconds=20.0, chunk_seconds=4.0, batch_size=8, start_step=0,
                 synthetic_share=0.0, sung_share=0.3, sources=None, bank=None):
        super().__init__()
        self.sung_share = sung_share
        self.bank = bank  # a stem bank's folder (common.stems): sequences mixed from its stems
        self.prepare, self.hop, self.batch_size = prepare, hop, batch_size
        self.chunk = int(chunk_seconds * RATE) // hop * hop
        self.chunks = max(1, int(round(seconds * RATE / self.chunk)))
        self.start_step, self.synthetic_share = start_step, synthetic_share
        self.sources = sources

    @property
    def length(self):
        return self.chunks * self.chunk

    def sequences(self, process):
        """The batches of sequences one process makes, forever: mixed from the stem bank when
        there is one, else rendered whole."""
        if self.bank:
            bank = stems.Bank(self.bank)
            draw = lambda seed: stems.mixed_sequence(seed, bank, self.length)
        else:
            sources = self.sources or mixture.Sources.from_cache(CACHE, split="train")
            if not sources.voice:
                raise RuntimeError(f"no voice clips under {CACHE}: run training/data/recipe.py first")
            draw = lambda seed: draw_sequence(seed, sources, self.length / RATE, synthetic_share=self.synthetic_share,
                                              condition=lambda rng, s: stream_condition(rng, s, self.sung_share))
        index = 0
        while True:
            batch = []
            for _ in range(self.batch_size):
                batch.append(draw(sequence_seed(self.start_step, process, index)))
                index += 1
            yield batch

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        process = info.id if info else 0
        if info:
            set_threads(1)
        for batch in self.sequences(process):
            mixtures = np.stack([b[0] for b in batch])[:, :self.length]
            voices = np.stack([b[1] for b in batch])[:, :self.length]
            per_sample, per_frame = self.prepare(mixtures, voices)
            per_sample = dict(per_sample, mixture=mixtures, voice=voices)
            step = self.chunk // self.hop
            for c in range(self.chunks):
                chunk = {name: torch.from_numpy(np.ascontiguousarray(a[:, c * self.chunk:(c + 1) * self.chunk]))
                         for name, a in per_sample.items()}
                chunk.update({name: torch.from_numpy(np.ascontiguousarray(a[:, c * step:(c + 1) * step]))
                              for name, a in per_frame.items()})
                chunk.update(process=process, chunk=c, chunks=self.chunks)
                yield chunk


class CarriedStates:
    """One carried state per loader process: reset when a process's chunk opens a sequence."""

    def __init__(self):
        self.states = {}

    def take(self, chunk):
        if chunk["chunk"] == 0:
            self.states[chunk["process"]] = None
        return self.states.get(chunk["process"])

    def keep(self, chunk, state):
        self.states[chunk["process"]] = state


def learning_rate(step, peak, warmup, total, floor=0.05):
    """A linear warm-up to peak over warmup steps, then a half cosine down to floor x peak at
    total steps (and there after)."""
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = min(1.0, (step - warmup) / max(1, total - warmup))
    return peak * (floor + (1 - floor) * 0.5 * (1 + np.cos(np.pi * progress)))


def log_validation(run, validation, net, started):
    """Logs the error on the unseen mixtures and appends it to the run's validation.tsv (step,
    seconds of this session's training, error): the curve to compare runs by."""
    error = validation.error(net)
    table = Path(run.work) / "validation.tsv"
    if not table.exists():
        table.write_text("step\tseconds\terror\n")
    with open(table, "a") as f:
        f.write(f"{run.step}\t{time.time() - started:.0f}\t{error:.6f}\n")
    run.log(f"validation step {run.step}: record error {error:.5f} on unseen mixtures")


def train_on_stream(args, run, net, optimiser, stream, chunk_loss, validation):
    """The loop of a training on the stream: each step adds up the gradients of args.accumulate
    chunks, chunk_loss(chunk, state) -> (loss, state after the chunk) going on from the state
    its loader process left; the rate follows learning_rate; the unseen error is logged every
    args.validate_every steps. Runs until args.steps or args.hours."""
    loading = dict(num_workers=args.workers, prefetch_factor=2) if args.workers else {}
    chunks = iter(torch.utils.data.DataLoader(stream, batch_size=None, **loading))
    states = CarriedStates()
    started, deadline = time.time(), time.time() + args.hours * 3600
    if run.step == 0 or args.validate_at_start:
        log_validation(run, validation, net, started)
    while time.time() < deadline and run.step < args.steps:
        rate = learning_rate(run.step, args.lr, args.warmup, args.decay_steps or args.steps)
        for group in optimiser.param_groups:
            group["lr"] = rate
        optimiser.zero_grad()
        total = 0.0
        for _ in range(args.accumulate):
            chunk = next(chunks)
            loss, state = chunk_loss(chunk, states.take(chunk))
            states.keep(chunk, state)
            (loss / args.accumulate).backward()
            total += loss.item() / args.accumulate
        if not np.isfinite(total):
            # A broken chunk must not spoil the weights; it is logged and skipped.
            run.log(f"step {run.step}: non-finite loss, step skipped")
            continue
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        optimiser.step()
        run.stepped()
        if run.step % 10 == 0:
            run.log(f"step {run.step} loss {total:.4f} lr {rate:.2e}")
        if run.step % args.validate_every == 0:
            log_validation(run, validation, net, started)
    run.save()


def stream_of(args, preparation, hop, start_step):
    """The stream a training's options ask for."""
    return MixtureStream(preparation, hop, args.sequence_seconds, args.chunk_seconds, args.batch, start_step=start_step,
                         synthetic_share=args.synthetic_share, sung_share=args.sung_share, bank=args.bank)


def stream_arguments(parser, work, validation):
    """The options of every training on the stream."""
    parser.add_argument("--work", default=str(work))
    parser.add_argument("--validation", default=str(validation), help="where the unseen sequences are kept")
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
    parser.add_argument("--sung-share", type=float, default=0.3, help="share of the voiced sequences that sing")
    parser.add_argument("--bank", help="mix the sequences from this stem bank (common.stems) instead of rendering "
                                       "each whole; its voices carry their own sung and synthetic shares")
    parser.add_argument("--over-removal-weight", type=float, default=1.0)
    parser.add_argument("--target-strength", type=float, default=1.0)
    parser.add_argument("--target-boost", type=float, default=1.0)
    parser.add_argument("--validation-count", type=int, default=24, help="unseen sequences")
    parser.add_argument("--validation-seconds", type=float, default=12.0, help="their length")
    parser.add_argument("--validate-every", type=int, default=250)
    parser.add_argument("--validate-at-start", action="store_true")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--start-from", help="a model file whose weights a run without a saved state starts from")
    parser.add_argument("--start-step", type=int, default=0)
