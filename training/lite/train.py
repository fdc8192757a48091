"""Trains the Lite network on simulated live-stage mixtures, through the engine's real output path.

    cd training && /usr/bin/python3 -m lite.train items --count 1200      # simulate the training items once
    cd training && /usr/bin/python3 -m lite.train fit --hours 2           # train (resumes by itself)
    cd training && /usr/bin/python3 -m lite.train export ../resources/models/lite.newdrv8

What the network is judged by is what the listener hears: its records drive a differentiable copy
of the engine's output path (broadband weight and 24 band weights on the band-pass outputs,
each record taking effect right after its frame and gliding there in 2 ms, as in the program),
and that output is compared with the direct voice. The same time-varying filter is applied to
the direct voice alone, and any loss of it costs extra: a thinned or chopped voice is worse than
some reverberation left in.

Everything is seeded; the state (network, optimiser, step, data position) is saved every few
minutes under --work, so an interrupted run continues where it stopped.
"""

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np
import torch
from scipy.signal import sosfilt

from bench import ideal, mixture
from common.calibration import calibration_items, voice_giving_setting, voice_level
from common.files import cached_file, write_whole
from common.items import build_items
from common.losses import absent_penalty, band_importance, compressed_loss, si_sdr, voice_loss_penalty
from common.run import TrainingRun, keep_freed_memory, set_threads
from common.stream import log_validation
from lite import newdrv8, tables
from lite.twin import LiteNetwork

WORK = Path(os.environ.get("SONOLVE_TRAIN", "/work/cache/sonolve-train/lite"))
RATE = 48000
GLIDE = ideal.glide_length("lite", RATE)
SEED = 20261212


# Training items ---------------------------------------------------------------------------------

def prepare_lite_item(path):
    """What a Lite run reads beside an item: its ideal records and band powers."""
    if not (path.with_suffix(".ideal-prompt.npy").exists() and path.with_suffix(".power-prompt.npy").exists()):
        data = np.load(path)
        item_records(path, data)
        item_band_power(path, data)


def cached_beside(path, suffix, compute):
    """What compute() returns for an item, kept next to it under suffix and read back after."""
    return cached_file(path.with_suffix(suffix), compute)


def item_records(path, data):
    """The item's ideal records at full strength (record 0 the warm-up)."""
    return cached_beside(path, ".ideal-prompt.npy", lambda: ideal.lite_records(
        data["voice"].astype(np.float64), data["mixture"].astype(np.float64), RATE))


def item_band_power(path, data):
    """The mixture's power in each band over the window where each record is in force (the
    ideal records' own measure)."""
    def compute():
        x = data["mixture"].astype(np.float64)
        centres, hop = ideal.record_centres(len(x), RATE, "lite")
        fft_size = ideal.window_fft_size(hop)
        return (ideal.windowed_power(x, centres, hop, fft_size) @ ideal.lite_band_weights(RATE, fft_size).T
                ).astype(np.float32)
    return cached_beside(path, ".power-prompt.npy", compute)


def milder_records(records, strength, boost=1.0):
    """The ideal records of the band gains raised to strength (below 1: a milder removal) and
    multiplied by boost (above 1: bands where the voice leads are kept whole), from the stored
    full-strength ones. Where the voice may come back next hop, a milder target costs less voice
    when the network's guess is wrong, and the ideal filter at 0.7 still reaches nearly all of
    the full-strength improvement. Plain energy ratios lower even the bands the voice dominates
    (a ratio of 0.8 there costs the voice 2 dB); with a boost of 1.5 every band where the voice
    holds at least 0.67 of the amplitude passes untouched, which keeps the voice's level within
    a decibel while the bands the voice does not lead are removed as before."""
    if strength == 1.0 and boost == 1.0:
        return records
    gains = np.clip(1.0 - records[:, :1] - records[:, 1:], ideal.LITE_MIN_GAIN, 1.0)
    return ideal.lite_record_from_gains(np.clip(gains ** strength * boost, ideal.LITE_MIN_GAIN, 1.0))


def band_outputs(x, sections):
    """(25, L): the signal itself, then each band-pass output the engine weights."""
    return np.stack([x] + [sosfilt(s[None], x) for s in sections]).astype(np.float32)


class Crops(torch.utils.data.IterableDataset):
    """Random crops of the items, batch after batch: mixture, direct voice and the ideal records,
    and when asked the band-pass outputs the engine would filter both into. Crops start on the
    hop grid, so the ideal records of a whole item (computed once, kept next to it) serve every
    crop of it. Run in a loader process: the band filtering costs about as much as a step."""

    def __init__(self, work, seconds, seed, batch_size=8, with_bands=True, target_strength=1.0, target_boost=1.0):
        super().__init__()
        self.target_strength = target_strength
        self.target_boost = target_boost
        self.batch_size = batch_size
        self.with_bands = with_bands
        self.paths = sorted((work / "items").glob("*.npz"))
        if not self.paths:
            sys.exit(f"no items under {work / 'items'}: run 'items' first")
        self.hop = tables.rate_tables(RATE).hop
        self.hops = int(seconds * RATE) // self.hop
        self.length = self.hops * self.hop
        self.rng = np.random.default_rng(seed)
        self.sos = self.band_sections(RATE)

    @staticmethod
    def band_sections(rate):
        """The engine's band-pass biquads as scipy second-order sections."""
        return np.stack([np.concatenate([b[:3], [1.0], b[3:]]) for b in tables.rate_tables(rate).biquads])

    def bands(self, x):
        return band_outputs(x, self.sos)

    def batch(self, size):
        mixtures, voices, mixture_bands, voice_bands, targets, powers = [], [], [], [], [], []
        for _ in range(size):
            path = self.paths[self.rng.integers(len(self.paths))]
            data = np.load(path)
            records = item_records(path, data)
            first_hop = self.rng.integers(0, max(1, len(data["mixture"]) // self.hop - self.hops))
            start = first_hop * self.hop
            x = data["mixture"][start:start + self.length].astype(np.float64)
            v = data["voice"][start:start + self.length].astype(np.float64)
            gain = 10 ** (self.rng.uniform(-12, 6) / 20)  # levels from quiet to hot inputs
            gain = min(gain, 0.98 / (np.max(np.abs(x)) + 1e-9))
            x, v = x * gain, v * gain
            mixtures.append(x.astype(np.float32))
            voices.append(v.astype(np.float32))
            # Record k of the crop is record first_hop + k of the item (record 0, the warm-up, is
            # never scored).
            targets.append(milder_records(records[first_hop:first_hop + self.hops + 1], self.target_strength,
                                          self.target_boost))
            powers.append(item_band_power(path, data)[first_hop:first_hop + self.hops + 1])
            if self.with_bands:
                mixture_bands.append(self.bands(x))
                voice_bands.append(self.bands(v))
        t = lambda a: torch.from_numpy(np.stack(a)) if a else torch.zeros(0)
        return t(mixtures), t(voices), t(mixture_bands), t(voice_bands), t(targets), t(powers)

    def __iter__(self):
        while True:
            yield self.batch(self.batch_size)


# The engine's output path, differentiable ------------------------------------------------------

def frames_of(x, n, hop):
    """The engine's analysis frames: the warm-up (silence), then one per hop boundary, each the
    last n samples (silence before the start)."""
    batch, length = x.shape
    padded = torch.nn.functional.pad(x, (n - hop, 0))
    count = length // hop
    framed = padded.unfold(1, n, hop)[:, :count]
    return torch.cat([torch.zeros(batch, 1, n), framed], dim=1)


def weight_trajectory(records, hop, length, glide=GLIDE):
    """Per-sample removal weights (B, 25, L): record 0 (the warm-up) glides in from sample 0;
    record k (frame ending at sample kH - 1) takes effect at sample kH, as in the program with
    device blocks that divide the hop, and glides there from record k - 1 over glide samples."""
    batch, count, size = records.shape
    starts = torch.cat([torch.zeros(batch, 1, size), records[:, :-1]], dim=1)
    hops = math.ceil(length / hop)
    targets, starts = records[:, :hops], starts[:, :hops]
    ramp = (torch.arange(1, hop + 1, dtype=records.dtype) / min(glide, hop)).clamp(max=1.0)  # (H,)
    weights = starts[..., None] + (targets - starts)[..., None] * ramp  # (B, hops, 25, H)
    return weights.permute(0, 2, 1, 3).reshape(batch, size, hops * hop)[..., :length]


def apply_output_path(bands, weights):
    """x minus the weighted broadband signal and band outputs: bands is (B, 25, L), row 0 the input."""
    return bands[:, 0] - (weights * bands).sum(dim=1)


# Loss ---------------------------------------------------------------------------------------------

def voice_scale_penalty(voice, voice_out, allowed_db=0.5):
    """How far the direct voice inside the output falls in level, as the listener and the bench
    judge it: the scale of its projection onto the voice (phase changes of the band filters lower
    it too, which a magnitude loss misses), in tens of dB beyond allowed_db."""
    voiced = voice.pow(2).sum(dim=1) > 1e-6
    if not voiced.any():
        return voice.new_zeros(())
    v, o = voice[voiced], voice_out[voiced]
    scale = (o * v).sum(dim=1) / v.pow(2).sum(dim=1)
    loss_db = -20 * torch.log10(scale.clamp(min=1e-3))
    return torch.relu(loss_db - allowed_db).mean() / 10


def record_loss(records, targets, fade_frames, over_removal_weight=1.0, importance=None):
    """Distance of the records from the ideal ones (the band gains that turn the mixture into the
    direct voice, known only from the components). It gives the network a direct, well-scaled
    signal from the first step; the network cannot see the ideal's future, so it learns the
    predictable part of it. The fade-in frames are left out.

    Compared is what the output path realises in each band, the broadband weight plus the band's
    own (m + u_i), not the two parts separately: the ideal records give every band a share of at
    least 0, while the network's band shares always average 0 across the bands (its output
    nonlinearity takes their mean out), so the same gains come out as a different split. A
    smaller term on the broadband weight, in the network's own split, covers what lies outside
    the bands.

    over_removal_weight above 1 makes removing more than the ideal cost more than removing less:
    where the network cannot tell whether the voice comes next, it then leans towards keeping it
    (a thinned voice is worse than some reverberation left in).

    importance (B, T, 24), when given, weighs each band's error (see common.losses.band_importance)."""
    r, t = records[:, fade_frames + 1:], targets[:, fade_frames + 1:]
    removal = r[..., :1] + r[..., 1:]
    wanted = t[..., :1] + t[..., 1:]
    wanted_broadband = t[..., 0] + t[..., 1:].mean(dim=-1)
    error = removal - wanted
    weight = torch.where(error > 0, torch.full_like(error, over_removal_weight), torch.ones_like(error))
    if importance is not None:
        weight = weight * importance[:, fade_frames + 1:]
    return torch.mean(weight * error ** 2) + 0.1 * torch.mean((r[..., 0] - wanted_broadband) ** 2)


# Training -------------------------------------------------------------------------------------------

def make_network():
    torch.manual_seed(SEED)
    net = LiteNetwork(newdrv8.LiteParameters(), tables.rate_tables(RATE))
    with torch.no_grad():
        # Start from "remove nothing", so early training never chops the voice.
        net.output_dense.weight.mul_(0.1)
        net.output_dense.bias.zero_()
    return net


def start_run(args):
    """The network, its optimiser and the run under the work folder: resumed from its saved state
    when there is one, else from a model file's weights when asked (the optimiser starting
    afresh), else from scratch."""
    net = make_network()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr)
    run = TrainingRun(Path(args.work), net, optimiser, write_model, "newdrv8")
    if run.step == 0 and args.start_from:
        net.import_weights(newdrv8.read_model(Path(args.start_from).read_bytes()).weights)
        run.step = args.start_step
        run.log(f"starting from {args.start_from} at step {run.step}")
    return net, optimiser, run


def fit(args):
    set_threads(args.threads)
    keep_freed_memory()
    work = Path(args.work)
    net, optimiser, run = start_run(args)

    def loader(pretraining):
        seconds = args.pretrain_seconds if pretraining else args.seconds
        crops = Crops(work, seconds, SEED + run.step, args.batch, with_bands=not pretraining,
                      target_strength=args.target_strength, target_boost=args.target_boost)
        return iter(torch.utils.data.DataLoader(crops, batch_size=None, num_workers=1, prefetch_factor=2))

    pretraining = run.step < args.pretrain_steps
    batches = loader(pretraining)
    t48 = tables.rate_tables(RATE)
    started, deadline = time.time(), time.time() + args.hours * 3600
    validation = None
    if args.validate_every:
        # The same unseen mixtures as a run on the stream follows, so that the two can be compared.
        from lite import stream
        validation = stream.validation(args.validation, stream.Preparation(args.target_strength, args.target_boost),
                                       args.over_removal_weight)
        if run.step == 0:
            log_validation(run, validation, net, started)

    while time.time() < deadline and run.step < args.steps:
        if pretraining and run.step >= args.pretrain_steps:
            pretraining = False
            batches = loader(pretraining)
        x, v, x_bands, v_bands, targets, powers = next(batches)
        records = net(frames_of(x, t48.frame_length, t48.hop))
        loss = args.record_weight * record_loss(records, targets, net.fade_frames, args.over_removal_weight,
                                                band_importance(powers, args.band_importance))
        if not pretraining:
            # What the listener hears: the mixture and the voice alone through the records' filter.
            weights = weight_trajectory(records, t48.hop, x.shape[1])
            out = apply_output_path(x_bands, weights)
            voice_out = apply_output_path(v_bands, weights)
            loss = loss + compressed_loss(out, v) + args.voice_weight * voice_loss_penalty(v, voice_out)
            loss = loss + args.absent_weight * absent_penalty(x, v, out)
            loss = loss + args.scale_weight * voice_scale_penalty(v, voice_out)
            voiced = (v.abs().amax(dim=1) > 1e-4)
            if voiced.any():
                loss = loss - args.sdr_weight * si_sdr(out[voiced], v[voiced]).clamp(max=40).mean()
                # The voice alone through the same filter: how much the filter bends the voice
                # (the band filters' phase makes a broad cut with bands given back colour it).
                loss = loss - args.voice_sdr_weight * si_sdr(voice_out[voiced], v[voiced]).clamp(max=30).mean()

        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        optimiser.step()
        run.stepped()
        if validation is not None and run.step % args.validate_every == 0:
            log_validation(run, validation, net, started)

        if run.step % 10 == 0:
            line = f"step {run.step} loss {loss.item():.4f}"
            if not pretraining:
                with torch.no_grad():
                    gain = (out.pow(2).mean() / x.pow(2).mean()).log10().item() * 10
                line += f" output/input {gain:.1f} dB"
            run.log(line)

    run.save()


def write_model(net, path):
    """The network with every rate's tables, its matrices rounded to halves."""
    rates = [tables.rate_tables(rate) for rate in tables.RATES]
    model = net.to_model(rates)
    model.weights = newdrv8.with_half_matrices(model.weights)
    write_whole(path, newdrv8.write_model(model))


def export(args):
    net = make_network()
    state = torch.load(Path(args.work) / "state.pt")
    net.load_state_dict(state["network"])
    write_model(net, args.output)
    print(f"wrote {args.output} from step {state['step']}")


def with_broadband_shift(model, shift):
    """The model with its broadband output moved by shift (in the network's output units; positive:
    less broadband removal). The only change is one bias, so everything else stays as trained."""
    weights = dict(model.weights)
    bias = np.array(weights["output_dense.b"], dtype=np.float32)
    bias[0] -= shift
    weights["output_dense.b"] = bias
    return newdrv8.LiteModel(weights, model.parameters, model.rates)


def calibrate(args):
    """Moves the broadband output of a model until the direct voice keeps the wanted level
    (bisection on one bias). The record phase learns to remove what the ideal gains remove, and
    where the network cannot tell whether the voice comes next it removes some of it too; this
    gives that voice back for all inputs at once, at the cost of some removal."""
    model = newdrv8.read_model(Path(args.model).read_bytes())
    items = calibration_items(args.items)
    print(f"{len(items)} mixtures", flush=True)
    shifted = lambda shift: newdrv8.write_model(with_broadband_shift(model, shift))
    level_of = lambda shift: voice_level(shifted(shift), items, "lite", "newdrv8")
    shift = voice_giving_setting(level_of, args.voice_level, 2.0, args.rounds,
                                 lambda shift: f"the broadband output moved by {shift:.4f}",
                                 ": the bands remove it, not the broadband weight")
    write_whole(Path(args.output), newdrv8.write_model(with_broadband_shift(model, shift)))
    print(f"wrote {args.output} with the broadband output moved by {shift:.4f}")


def drr_range(text):
    try:
        low, high = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LOW,HIGH in dB, got {text!r}")
    if low > high:
        raise argparse.ArgumentTypeError(f"the range's low end {low} is above its high end {high}")
    return low, high


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    items = sub.add_parser("items")
    items.add_argument("--count", type=int, default=1200)
    items.add_argument("--first", type=int, default=0, help="first item to build (for a second process)")
    items.add_argument("--work", default=str(WORK))
    items.add_argument("--synthetic-share", type=float, default=0.0,
                       help="share of the phrases taken from synthetic speech (extra items beside the recorded ones)")
    items.add_argument("--voice-drr", type=drr_range, default=None, metavar="LOW,HIGH",
                       help="the voice's direct-to-reverberant range in dB (default %g,%g); items already under "
                       "--work are kept, so give these a work folder of their own" % mixture.TRAINING.drr_db)
    run = sub.add_parser("fit")
    run.add_argument("--work", default=str(WORK))
    run.add_argument("--hours", type=float, default=1.0)
    run.add_argument("--steps", type=int, default=10 ** 9)
    run.add_argument("--batch", type=int, default=8)
    run.add_argument("--seconds", type=float, default=3.0)
    run.add_argument("--lr", type=float, default=1e-3)
    run.add_argument("--voice-weight", type=float, default=0.3)
    run.add_argument("--absent-weight", type=float, default=1.0)
    run.add_argument("--record-weight", type=float, default=1.0)
    run.add_argument("--sdr-weight", type=float, default=0.01, help="weight of the output's SI-SDR (per dB)")
    run.add_argument("--voice-sdr-weight", type=float, default=0.0,
                     help="weight of the filtered voice's SI-SDR against the voice (per dB)")
    run.add_argument("--scale-weight", type=float, default=2.0,
                     help="weight of the voice's level loss beyond 0.5 dB (in tens of dB)")
    run.add_argument("--over-removal-weight", type=float, default=1.0,
                     help="in the record term, how much more removing too much costs than removing too little")
    run.add_argument("--target-strength", type=float, default=1.0,
                     help="power applied to the ideal band gains of the record term (below 1: milder)")
    run.add_argument("--band-importance", type=float, default=0.0,
                     help="in the record term, the exponent of the mixture's band power that weighs each "
                          "band's error (0: all alike, 0.5: by amplitude)")
    run.add_argument("--target-boost", type=float, default=1.0,
                     help="factor on the ideal band gains of the record term, capped at 1 (above 1: bands the voice "
                          "leads are kept whole)")
    run.add_argument("--pretrain-steps", type=int, default=2000,
                     help="steps that learn the ideal records alone (cheap) before the listening loss")
    run.add_argument("--pretrain-seconds", type=float, default=6.0)
    run.add_argument("--threads", type=int, default=1)
    run.add_argument("--start-from", help="a model file whose weights a run without a saved state starts from")
    run.add_argument("--start-step", type=int, default=0, help="the step a run started with --start-from counts from")
    run.add_argument("--validate-every", type=int, default=0,
                     help="steps between measurements of the record error on unseen mixtures (0: none)")
    run.add_argument("--validation", default=str(WORK.parent / "lite-validation.npz"),
                     help="where the unseen mixtures are kept")
    out = sub.add_parser("export")
    out.add_argument("output")
    out.add_argument("--work", default=str(WORK))
    cal = sub.add_parser("calibrate", help="give back the voice's level by moving the broadband output")
    cal.add_argument("model")
    cal.add_argument("output")
    cal.add_argument("--voice-level", type=float, default=-0.5, help="wanted level change of the voice (dB)")
    cal.add_argument("--items", type=int, default=15, help="mixtures per condition")
    cal.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    if args.command == "items":
        build_items(args.count, Path(args.work), prepare_lite_item, first=args.first,
                    synthetic_share=args.synthetic_share, voice_drr_db=args.voice_drr)
    elif args.command == "fit":
        fit(args)
    elif args.command == "calibrate":
        calibrate(args)
    else:
        export(args)


if __name__ == "__main__":
    main()
