"""Trains the Lite network on simulated live-stage mixtures, through the engine's real output path.

    cd training && /usr/bin/python3 -m lite.train items --count 1200      # simulate the training items once
    cd training && /usr/bin/python3 -m lite.train fit --hours 2           # train (resumes by itself)
    cd training && /usr/bin/python3 -m lite.train export ../resources/models/lite.newdrv8

What the network is judged by is what the listener hears: its records drive a differentiable copy
of the engine's output path (broadband weight and 24 band weights on the band-pass outputs,
gliding over one hop, each record taking effect from the hop after its frame, as in a live run),
and that output is compared with the direct voice. The same time-varying filter is applied to
the direct voice alone, and any loss of it costs extra: a thinned or chopped voice is worse than
some reverberation left in.

Everything is seeded; the state (network, optimiser, step, data position) is saved every few
minutes under --work, so an interrupted run continues where it stopped.
"""

import argparse
import ctypes
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
from scipy.signal import sosfilt

from bench import ideal, mixture
from lite import newdrv8, tables
from lite.twin import LiteNetwork

CACHE = Path(os.environ.get("SONOLVE_DATA", "/work/cache/sonolve-data"))
WORK = Path(os.environ.get("SONOLVE_TRAIN", "/work/cache/sonolve-train/lite"))
RATE = 48000
SEED = 20261212
ABSENT_DB = 15.0  # attenuation wanted where the voice is absent, unless a run asks for another


# Training items ---------------------------------------------------------------------------------

def training_condition(rng):
    """Mixes of the stage conditions, voice-absent stretches included through the phrase gaps
    and one item in eight without any voice; every phrase varied in speed, pitch and tone."""
    kinds = [
        dict(reverb=True, bleed=False, crowd=False),
        dict(reverb=False, bleed=True, crowd=False),
        dict(reverb=True, bleed=True, crowd=False),
        dict(reverb=True, bleed=False, crowd=True),
        dict(reverb=True, bleed=True, crowd=True),
    ]
    choice = kinds[rng.integers(len(kinds))]
    return mixture.Condition("train", voice=rng.random() > 0.125, augment=True, **choice)


def build_items(count, work, seed=SEED, first=0, prepare=None):
    """Simulates the training items first..count-1 (mixture and direct voice, float16) into
    work/items, then prepare(path) computes what a run reads beside each item (by default
    Lite's ideal records and band powers); items already there are kept. Each item depends on
    its index alone, so several processes can build different ranges at once."""
    prepare = prepare or prepare_lite_item
    sources = mixture.Sources.from_cache(CACHE, split="train")
    if not sources.voice:
        sys.exit(f"no voice clips under {CACHE}: run training/data/recipe.py first")
    folder = work / "items"
    folder.mkdir(parents=True, exist_ok=True)
    for index in range(first, count):
        path = folder / f"{index:05d}.npz"
        if not path.exists():
            rng = np.random.default_rng(seed + index)
            item = mixture.make_item(seed + 100000 + index, training_condition(rng), sources, seconds=10.0)
            # Written aside and renamed, so that an interrupted run leaves no half item that later
            # runs would take as done.
            partial = path.with_suffix(f".npz.{os.getpid()}.partial")  # out of the items' *.npz
            with open(partial, "wb") as file:
                np.savez(file, mixture=item["mixture"].astype(np.float16), voice=item["voice"].astype(np.float16))
            os.replace(partial, path)
        # What the training reads next to each item, computed here rather than in its loader.
        prepare(path)
        if index % 50 == 0:
            print(f"item {index}/{count}", flush=True)


def prepare_lite_item(path):
    if not (path.with_suffix(".ideal.npy").exists() and path.with_suffix(".power.npy").exists()):
        data = np.load(path)
        item_records(path, data)
        item_band_power(path, data)


def cached_file(cached, compute):
    """What compute() returns, kept in the file cached and read back after; written aside and
    renamed, so that an interrupted process leaves no half file."""
    if cached.exists():
        return np.load(cached)
    cached.parent.mkdir(parents=True, exist_ok=True)
    values = compute()
    partial = cached.with_name(f"{cached.name.split('.')[0]}.{os.getpid()}.partial.npy")
    np.save(partial, values)
    os.replace(partial, cached)
    return values


def cached_beside(path, suffix, compute):
    """What compute() returns for an item, kept next to it under suffix and read back after."""
    return cached_file(path.with_suffix(suffix), compute)


def item_records(path, data):
    """The item's ideal records at full strength (record 0 the warm-up)."""
    return cached_beside(path, ".ideal.npy", lambda: ideal.lite_records(
        data["voice"].astype(np.float64), data["mixture"].astype(np.float64), RATE))


def item_band_power(path, data):
    """The mixture's power in each band over the window where each record is in force (the
    ideal records' own measure)."""
    def compute():
        x = data["mixture"].astype(np.float64)
        centres, hop = ideal.record_centres(len(x), RATE, warm_up=True)
        return (ideal.windowed_power(x, centres, hop) @ ideal.lite_band_weights(RATE).T).astype(np.float32)
    return cached_beside(path, ".power.npy", compute)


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


def weight_trajectory(records, hop, length):
    """Per-sample removal weights (B, 25, L): record 0 (the warm-up) glides in over the first
    hop; record k (frame ending at hop k) glides over hop k + 1, reaching its target at the end."""
    batch, count, size = records.shape
    targets = torch.cat([records[:, :1], records[:, :-1]], dim=1)     # end-of-hop targets per hop
    starts = torch.cat([torch.zeros(batch, 1, size), targets[:, :-1]], dim=1)
    hops = math.ceil(length / hop)
    targets, starts = targets[:, :hops], starts[:, :hops]
    ramp = torch.arange(1, hop + 1, dtype=records.dtype) / hop        # (H,)
    weights = starts[..., None] + (targets - starts)[..., None] * ramp  # (B, hops, 25, H)
    return weights.permute(0, 2, 1, 3).reshape(batch, size, hops * hop)[..., :length]


def apply_output_path(bands, weights):
    """x minus the weighted broadband signal and band outputs: bands is (B, 25, L), row 0 the input."""
    return bands[:, 0] - (weights * bands).sum(dim=1)


# Loss ---------------------------------------------------------------------------------------------

def spectrum(x, size=1024, hop=256):
    window = torch.hann_window(size)
    return torch.stft(x, size, hop, window=window, return_complex=True)


def magnitude(z, floor=1e-10):
    # Not z.abs(): its gradient is undefined at exact zeros, which silent stretches have.
    return torch.sqrt(z.real ** 2 + z.imag ** 2 + floor)


def compressed_loss(estimate, target, power=0.3):
    e, t = spectrum(estimate), spectrum(target)
    e_mag, t_mag = magnitude(e), magnitude(t)
    e_c, t_c = e_mag ** power, t_mag ** power
    magnitude_term = torch.mean((e_c - t_c) ** 2)
    complex_term = torch.mean(torch.abs(e_c * e / e_mag - t_c * t / t_mag) ** 2)
    return 0.7 * magnitude_term + 0.3 * complex_term


def voice_loss_penalty(voice, voice_out):
    """How much of the direct voice the filter took away, where the voice has energy (dB-like)."""
    v, o = magnitude(spectrum(voice)) ** 2, magnitude(spectrum(voice_out)) ** 2
    weight = v / (v.sum(dim=(1, 2), keepdim=True) + 1e-12)
    lost = torch.relu(torch.log10(v + 1e-10) - torch.log10(o + 1e-10))
    return (weight * lost).sum(dim=(1, 2)).mean()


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


def absent_penalty(mixture, voice, out, wanted_db=ABSENT_DB):
    """Where the voice is absent (a spectrum frame with the voice 40 dB or more below the
    mixture), how far the output falls short of being wanted_db below the input (in tens of dB)."""
    m = magnitude(spectrum(mixture)).pow(2).sum(dim=1)  # (B, frames)
    v = magnitude(spectrum(voice)).pow(2).sum(dim=1)
    o = magnitude(spectrum(out)).pow(2).sum(dim=1)
    absent = (v < 1e-4 * m) & (m > 1e-8)
    if not absent.any():
        return out.new_zeros(())
    shortfall = torch.relu(torch.log10(o + 1e-10) - torch.log10(m + 1e-10) + wanted_db / 10)
    return shortfall[absent].mean()


def band_importance(power, exponent):
    """Per record and band, how much an error there weighs: the mixture's band power raised to
    exponent (0: every band and hop alike; 1: the error's energy in the output), scaled so that
    the crop's mean is 1. Errors in loud bands are what the listener hears and what level and
    SI-SDR measure, while a band 50 dB down barely counts."""
    if exponent == 0:
        return None
    w = (power.clamp(min=0) + 1e-12) ** exponent
    return w / w.mean(dim=(1, 2), keepdim=True)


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

    importance (B, T, 24), when given, weighs each band's error (see band_importance)."""
    r, t = records[:, fade_frames + 1:], targets[:, fade_frames + 1:]
    removal = r[..., :1] + r[..., 1:]
    wanted = t[..., :1] + t[..., 1:]
    wanted_broadband = t[..., 0] + t[..., 1:].mean(dim=-1)
    error = removal - wanted
    weight = torch.where(error > 0, torch.full_like(error, over_removal_weight), torch.ones_like(error))
    if importance is not None:
        weight = weight * importance[:, fade_frames + 1:]
    return torch.mean(weight * error ** 2) + 0.1 * torch.mean((r[..., 0] - wanted_broadband) ** 2)


def si_sdr(estimate, target):
    alpha = (estimate * target).sum(-1, keepdim=True) / ((target ** 2).sum(-1, keepdim=True) + 1e-9)
    projection = alpha * target
    return 10 * torch.log10((projection ** 2).sum(-1) / (((estimate - projection) ** 2).sum(-1) + 1e-9) + 1e-9)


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
    torch.set_num_threads(args.threads)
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
    deadline = time.time() + args.hours * 3600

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

        if run.step % 10 == 0:
            line = f"step {run.step} loss {loss.item():.4f}"
            if not pretraining:
                with torch.no_grad():
                    gain = (out.pow(2).mean() / x.pow(2).mean()).log10().item() * 10
                line += f" output/input {gain:.1f} dB"
            run.log(line)

    run.save()


def keep_freed_memory():
    """Lets the allocator keep the memory that a training step frees for the next step.

    A step allocates and frees tensors of hundreds of megabytes. By default each one is mapped
    afresh from the system and returned when freed, so every step pays to fault in and zero its
    pages again: for the Full network that was most of a step's time. Served from a heap that
    is never trimmed, the pages stay mapped (the process keeps its peak, a few gigabytes)."""
    libc = ctypes.CDLL("libc.so.6")
    M_TRIM_THRESHOLD, M_MMAP_MAX = -1, -4
    libc.mallopt(M_MMAP_MAX, 0)
    libc.mallopt(M_TRIM_THRESHOLD, 2 ** 31 - 1)


class TrainingRun:
    """What a training run keeps under its work folder: the state (network, optimiser, step),
    resumed when present and saved every five minutes and every 1000 steps; a model file every
    500 steps, to measure progress with the bench while training goes on; and the log."""

    def __init__(self, work, net, optimiser, write_model, model_suffix):
        self.work, self.net, self.optimiser = Path(work), net, optimiser
        self.write_model, self.model_suffix = write_model, model_suffix
        self.state_path = self.work / "state.pt"
        self.step = 0
        if self.state_path.exists():
            state = torch.load(self.state_path)
            net.load_state_dict(state["network"])
            optimiser.load_state_dict(state["optimiser"])
            for group in optimiser.param_groups:  # the rate asked for now, not the saved one
                group["lr"] = optimiser.defaults["lr"]
            self.step = state["step"]
            print(f"resuming at step {self.step}", flush=True)
        self.last_save = time.time()
        self.work.mkdir(parents=True, exist_ok=True)
        self.log_file = open(self.work / "log.txt", "a")

    def log(self, line):
        print(line, flush=True)
        self.log_file.write(line + "\n")
        self.log_file.flush()

    def stepped(self):
        """Counts a step taken; saves and exports when due."""
        self.step += 1
        if time.time() - self.last_save > 300 or self.step % 1000 == 0:
            self.save()
        if self.step % 500 == 0:
            exports = self.work / "exports"
            exports.mkdir(exist_ok=True)
            self.write_model(self.net, exports / f"step{self.step:06d}.{self.model_suffix}")

    def save(self):
        partial = self.state_path.with_suffix(".partial")
        torch.save({"network": self.net.state_dict(), "optimiser": self.optimiser.state_dict(), "step": self.step},
                   partial)
        os.replace(partial, self.state_path)
        self.last_save = time.time()


def write_whole(path, data):
    """Writes a file aside and renames it into place, so that a bench reading the exports while
    training goes on never finds half a model."""
    partial = Path(f"{path}.partial")
    partial.write_bytes(data)
    os.replace(partial, path)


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


def voice_level(model_bytes, items, variant="lite", suffix="newdrv8"):
    """The mean level change (dB) of the direct voice through the engine, over voiced items."""
    from bench import metrics, render
    with tempfile.TemporaryDirectory(prefix="sonolve-calibrate-") as tmp:
        path = Path(tmp) / f"candidate.{suffix}"
        path.write_bytes(model_bytes)
        levels = []
        for x, v in items:
            y, _ = render.bench_render(variant, x, RATE, 100.0, model_file=path)
            levels.append(metrics.voice_level_change_db(y, v, RATE))
    return float(np.nanmean(levels))


def calibration_items(per_condition, seed=SEED):
    """Mixtures of the bench's voiced conditions (a-d) from the training clips, with seeds of
    their own: the conditions the voice level is judged on, none of the bench's clips."""
    sources = mixture.Sources.from_cache(CACHE, split="train")
    items = []
    for condition in "abcd":
        for index in range(per_condition):
            item = mixture.make_item(mixture.item_seed(condition, index, base=seed), mixture.CONDITIONS[condition],
                                     sources)
            items.append((item["mixture"], item["voice"]))
    return items


def voice_giving_setting(level_of, wanted, largest, rounds, describe, hint=""):
    """The smallest setting in [0, largest] at which the direct voice keeps the wanted level,
    by bisection; level_of(setting) measures the voice's level change through the engine, and
    giving back more voice costs removal. 0 when the model already keeps the voice; largest when
    even that does not reach the wanted level (said so, with hint)."""
    low, high = 0.0, largest
    level = level_of(0.0)
    print(f"unchanged: voice level {level:+.2f} dB", flush=True)
    if level >= wanted:
        return 0.0
    for _ in range(rounds):
        setting = (low + high) / 2
        level = level_of(setting)
        print(f"{describe(setting)}: voice level {level:+.2f} dB", flush=True)
        low, high = (setting, high) if level < wanted else (low, setting)
    if high == largest:
        print(f"the voice stays below {wanted:+.1f} dB even with {describe(low)}{hint}", flush=True)
    return high


def calibrate(args):
    """Moves the broadband output of a model until the direct voice keeps the wanted level
    (bisection on one bias). The record phase learns to remove what the ideal gains remove, and
    where the network cannot tell whether the voice comes next it removes some of it too; this
    gives that voice back for all inputs at once, at the cost of some removal."""
    model = newdrv8.read_model(Path(args.model).read_bytes())
    items = calibration_items(args.items)
    print(f"{len(items)} mixtures", flush=True)
    level_of = lambda shift: voice_level(newdrv8.write_model(with_broadband_shift(model, shift)), items)
    shift = voice_giving_setting(level_of, args.voice_level, 2.0, args.rounds,
                                 lambda shift: f"the broadband output moved by {shift:.4f}",
                                 ": the bands remove it, not the broadband weight")
    write_whole(Path(args.output), newdrv8.write_model(with_broadband_shift(model, shift)))
    print(f"wrote {args.output} with the broadband output moved by {shift:.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    items = sub.add_parser("items")
    items.add_argument("--count", type=int, default=1200)
    items.add_argument("--first", type=int, default=0, help="first item to build (for a second process)")
    items.add_argument("--work", default=str(WORK))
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
        build_items(args.count, Path(args.work), first=args.first)
    elif args.command == "fit":
        fit(args)
    elif args.command == "calibrate":
        calibrate(args)
    else:
        export(args)


if __name__ == "__main__":
    main()
