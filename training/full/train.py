"""Trains the Full network on simulated live-stage mixtures, through the engine's output path.

    cd training && /usr/bin/python3 -m full.train items                      # the mixtures (shared with Lite)
    cd training && /usr/bin/python3 -m full.train fit --hours 10             # train (resumes by itself)
    cd training && /usr/bin/python3 -m full.train export ../resources/models/full.simplv7

Two phases, as for Lite. First the network learns the ideal records (the band gains in dB that
turn the mixture into the direct voice, known from the components; cheap, no output path).
Then it is judged by what the listener hears: its records drive a differentiable copy of the
engine's output path and that output is compared with the direct voice, while a small record
term keeps the records near the ideal.

The output path, as the engine realises a record: the band targets clamped to [-30, 0] dB,
their mean as a broadband gain limited to -15 dB, the deviations turned into bell commands by
the interaction matrix (clamped to +-30 dB), and the cascade of 128 bells. The cascade's dB
response is the sum of the bells' responses, each an odd function of its command taken as
p(f) c + r(f) c^3 + s(f) c^5 (fitted per bell at three commands; close to the exact cascade, see
tests/test_output_path.py). Each record acts from the sample after its frame ends (the
program's timing with device blocks that divide the hop) and glides there over the variant's
4 ms; the response so obtained, the
cascade's phase included (fitted the same way), is applied as a time-varying complex gain on an
STFT with the hop as its hop, to the mixture and to the direct voice alone.

Everything is seeded; the state (network, optimiser, step) is saved every few minutes under
--work, so an interrupted run continues where it stopped; a model file every 500 steps lands in
--work/exports for the bench.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np
import torch
from numpy.lib.stride_tricks import sliding_window_view
from scipy.signal import lfilter

from bench import ideal
from common.calibration import calibration_items, voice_giving_setting, voice_level
from common.files import cached_file, write_whole
from common.items import build_items
from common.losses import band_importance, compressed_loss, si_sdr, voice_loss_penalty
from common.run import TrainingRun, keep_freed_memory, set_threads
from full import layout, tables
from full.random_weights import random_weights
from full.simplv7 import read_model, with_half_matrices, write_model as write_simplv7
from full.twin import FullState, FullTwin

WORK = Path(os.environ.get("SONOLVE_TRAIN_FULL", "/work/cache/sonolve-train/full"))
ITEMS = Path(os.environ.get("SONOLVE_TRAIN", "/work/cache/sonolve-train/lite")) / "items"
RATE = 48000
GLIDE = ideal.glide_length("full", RATE)
IDEAL_CACHE = "ideal-prompt"  # under a run's work: records centred for the program's timing
SEED = 20261213
ENTRY = tables.rate_entry(RATE)
FADE = layout.FADE_IN_FRAMES
FFT_SIZE = 4 * ENTRY.hop  # a Hann window over four hops adds up to one
MAX_DB, MIN_DB, BROADBAND_MIN_DB, COMMAND_LIMIT_DB = 0.0, -30.0, -15.0, 30.0
FIT_COMMANDS_DB = (6.0, 18.0, 30.0)


# Training items ---------------------------------------------------------------------------------

def analysis_frames(x, entry=ENTRY):
    """The frames the engine analyses for signal x, as full.twin.analysis_frames computes them
    (frame z ends with sample (z + 1) hop - 1; silence before the start), at numpy speed: the
    DC blocker runs in double precision."""
    dc = float(entry.tables["dcCoefficient"])
    blocked = lfilter([dc, -dc], [1.0, -dc], x)
    padded = np.concatenate([np.zeros(entry.frame_length), blocked])
    return sliding_window_view(padded, entry.frame_length)[entry.hop::entry.hop][:len(x) // entry.hop]


def shaped_records(records, strength, boost=1.0):
    """Ideal records (band gains in dB) shaped for the record term. A strength below 1 asks for a
    milder mask (the dB scaled, the -30 dB floor with them); a boost above 1 raises every gain by
    that factor, capped at 0 dB, so that bands the voice leads pass whole. On the bench the ideal
    at strength 0.5 with a boost of 1.5, delayed by four hops, keeps the voice at -1.4 dB where
    the plain one loses 2.3 dB, and isolates as much."""
    return np.minimum(strength * records + 20.0 * np.log10(boost), 0.0)


# Band powers for weighing record errors need no fine resolution: 23 Hz bins, 3-11 to a band.
POWER_FFT_SIZE = 2048
POWER_BANDS = ideal.full_band_weights(RATE, POWER_FFT_SIZE)


def record_band_powers(x):
    """The mixture's power in each of the 128 bands [T, 128], over the window each record's ideal
    gains are measured on (four hops around where it is in force): what an error there costs in
    the output."""
    centres, hop = ideal.record_centres(len(x), RATE, "full")
    return ideal.windowed_power(x, centres, hop, POWER_FFT_SIZE) @ POWER_BANDS.T


def item_records(path, cache, data=None):
    """An item's ideal records at full strength, computed once and kept under cache (a run's
    work/ideal, which several runs may share)."""
    def compute():
        loaded = np.load(path) if data is None else data
        return ideal.full_records(loaded["voice"].astype(np.float64), loaded["mixture"].astype(np.float64), RATE)
    return cached_file(cache / (path.stem + ".npy"), compute)


class Crops(torch.utils.data.IterableDataset):
    """Random crops of the items, batch after batch: mixture, direct voice, the frames the engine
    analyses (DC-blocked; silence before the crop) and the ideal records. Crops start on the hop
    grid, so one item's ideal records (computed once, cached under work/ideal-prompt) serve every crop."""

    def __init__(self, items, work, seconds, seed, batch_size, target_strength=1.0, target_boost=1.0,
                 band_powers=False):
        super().__init__()
        self.target_strength = target_strength
        self.target_boost = target_boost
        self.band_powers = band_powers
        self.paths = sorted(Path(items).glob("*.npz"))
        if not self.paths:
            sys.exit(f"no items under {items}: run 'items' first")
        if ENTRY.hop != ideal.hop_length(RATE):
            # Frame z would be scored against a record measured elsewhere in time.
            sys.exit(f"the ideal records lie on a {ideal.hop_length(RATE)}-sample hop grid, the network runs at "
                     f"{ENTRY.hop}: train on the records without SONOLVE_FULL_HOP_MS")
        self.cache = Path(work) / IDEAL_CACHE
        self.batch_size = batch_size
        self.hop, self.frame_length = ENTRY.hop, ENTRY.frame_length
        self.hops = int(seconds * RATE) // self.hop
        self.length = self.hops * self.hop
        self.rng = np.random.default_rng(seed)

    def batch(self, size):
        mixtures, voices, frames, targets, powers = [], [], [], [], []
        for _ in range(size):
            path = self.paths[self.rng.integers(len(self.paths))]
            data = np.load(path)
            records = item_records(path, self.cache, data)
            first_hop = self.rng.integers(0, max(1, len(data["mixture"]) // self.hop - self.hops))
            start = first_hop * self.hop
            x = data["mixture"][start:start + self.length].astype(np.float64)
            v = data["voice"][start:start + self.length].astype(np.float64)
            gain = 10 ** (self.rng.uniform(-12, 6) / 20)  # levels from quiet to hot inputs
            gain = min(gain, 0.98 / (np.max(np.abs(x)) + 1e-9))
            x, v = x * gain, v * gain
            mixtures.append(x.astype(np.float32))
            voices.append(v.astype(np.float32))
            frames.append(analysis_frames(x).astype(np.float32))
            # Frame z of the crop is frame first_hop + z of the item.
            targets.append(shaped_records(records[first_hop:first_hop + self.hops], self.target_strength,
                                          self.target_boost))
            if self.band_powers:
                powers.append(record_band_powers(x).astype(np.float32))
        t = lambda a: torch.from_numpy(np.stack(a))
        batch = t(mixtures), t(voices), t(frames), t(targets)
        # Without band powers the batch carries an empty tensor in their place (the loader passes no None).
        return batch + (t(powers) if powers else torch.zeros(0),)

    def __iter__(self):
        while True:
            yield self.batch(self.batch_size)


# The engine's output path, differentiable ------------------------------------------------------

class OutputPath(torch.nn.Module):
    """Records [B, T, 128] -> the response the engine realises, and signals through it."""

    def __init__(self, entry=ENTRY, fft_size=FFT_SIZE):
        super().__init__()
        self.hop = entry.hop
        self.fft_size = fft_size
        t = entry.tables
        frequencies = np.arange(fft_size // 2 + 1) * entry.rate / fft_size
        enabled = t["rampFactor"] > 0
        terms = bell_terms(frequencies, entry.rate, t["bellTan"], t["bellQ"], enabled)
        phase_terms = bell_terms(frequencies, entry.rate, t["bellTan"], t["bellQ"], enabled, phase=True)
        self.register_buffer("matrix", torch.from_numpy(t["interactionMatrix"].astype(np.float32)))
        self.register_buffer("terms", torch.from_numpy(terms.astype(np.float32)))  # [3, 128, F]
        self.register_buffer("phase_terms", torch.from_numpy(phase_terms.astype(np.float32)))
        self.register_buffer("window", torch.hann_window(fft_size))

    def commands(self, records, amount=1.0):
        """Bell commands [..., 128] (dB) and broadband gain [..., 1] (dB) the engine makes of records."""
        targets = torch.clamp(records * amount, MIN_DB, MAX_DB)
        mean = targets.mean(-1, keepdim=True)
        commands = torch.clamp((targets - mean) @ self.matrix.T, -COMMAND_LIMIT_DB, COMMAND_LIMIT_DB)
        return commands, torch.clamp(mean, BROADBAND_MIN_DB, MAX_DB)

    @staticmethod
    def odd_response(commands, terms):
        squared = commands * commands
        cubed = commands * squared
        return commands @ terms[0] + cubed @ terms[1] + (cubed * squared) @ terms[2]

    def response_db(self, records, amount=1.0):
        """The realised dB response [..., F] at the STFT bins of records [..., 128]."""
        commands, broadband = self.commands(records, amount)
        return self.odd_response(commands, self.terms) + broadband

    def response_phase(self, records, amount=1.0):
        """The cascade's phase (radians) [..., F] at the STFT bins of records [..., 128]."""
        return self.odd_response(self.commands(records, amount)[0], self.phase_terms)

    def trajectory(self, response, frames):
        """A per-record response [B, T, F] at the centres of STFT frames 0..frames-1 (frame k
        centred on sample k hop).

        Record z (the frame ending at sample (z + 1) hop - 1) is applied at sample (z + 1) hop
        and glides to full force over GLIDE samples; before the first record the response is
        flat. Around sample k hop (half a hop either side) record k - 2 holds until k hop, then
        the glide to record k - 1 begins, so the frame gets their mean over those samples: record
        k - 1 weighs (1 - GLIDE / hop) / 2."""
        batch, count, bins = response.shape
        flat = torch.zeros(batch, 2, bins, dtype=response.dtype)
        known = torch.cat([flat, response], dim=1)  # known[j] = record j - 2
        index = torch.arange(frames).clamp(max=count + 1)
        start, end = known[:, index], known[:, (index + 1).clamp(max=count + 1)]
        return start + (end - start) * ((1.0 - min(GLIDE, self.hop) / self.hop) / 2.0)

    def forward(self, records, *signals):
        """Each signal [B, L] through the time-varying response of the records."""
        length = signals[0].shape[-1]
        frames = length // self.hop + 1
        magnitude = 10.0 ** (self.trajectory(self.response_db(records), frames) / 20.0)  # [B, frames, F]
        # The bells are minimum-phase filters: their phase bends the waveform, which SI-SDR sees.
        gain = torch.polar(magnitude, self.trajectory(self.response_phase(records), frames))
        outputs = []
        for x in signals:
            spectrum = torch.stft(x, self.fft_size, self.hop, window=self.window, return_complex=True)
            outputs.append(torch.istft(spectrum * gain.transpose(1, 2), self.fft_size, self.hop,
                                       window=self.window, length=length))
        return outputs


def bell_terms(frequencies, rate, g, q, enabled, phase=False):
    """Per bell and frequency, the coefficients [3, bands, F] of its dB response (or with phase,
    its phase in radians) p c + r c^3 + s c^5 to a command of c dB.

    A cut's response is the inverse of the same boost's, so both the dB and the phase are odd in
    the command; the exact responses at three commands up to the limit fix the three terms."""
    commands = np.asarray(FIT_COMMANDS_DB)
    g, q = np.asarray(g, dtype=np.float64), np.asarray(q, dtype=np.float64)
    measure = np.angle if phase else (lambda h: 20.0 * np.log10(np.abs(h)))
    exact = np.stack([measure(tables.bell_response(frequencies, rate, g, q, np.full(len(g), c))).T
                      for c in commands])  # [3, bands, F]
    powers = commands[:, None] ** np.array([1, 3, 5])[None, :]
    terms = np.einsum("pc,cbf->pbf", np.linalg.inv(powers), exact)
    terms[:, ~enabled] = 0.0
    return terms


# Losses -------------------------------------------------------------------------------------------

def record_loss(records, targets, over_removal_weight=1.0, importance=None, skip=FADE):
    """Distance of the records from the ideal ones after the fade-in (where the engine lets the
    records act in full). With over_removal_weight above 1, a band target below the ideal (more
    removed) costs more than one above it: where the network cannot tell whether the voice comes
    next, it then leans towards keeping it. importance [B, T, 128], when given, weighs each
    record's band (common.losses.band_importance of the mixture's band powers: the loud bands that
    carry what the listener hears count most, a band 50 dB down barely). skip: the frames left out
    at the start (a piece that goes on from an earlier one has no fade-in)."""
    error = records[:, skip:] - targets[:, skip:]
    weight = torch.where(error < 0, torch.full_like(error, over_removal_weight), torch.ones_like(error))
    if importance is not None:
        weight = weight * importance[:, skip:]
    return torch.mean(weight * error ** 2)


def saturation_loss(input_terms, limit=4.0):
    """How far the GRUs' input terms reach past +-limit, where their gates and candidate units
    stop responding. In runs without it the encoder's maps grew until nearly every gate of GRU-1
    was saturated (pre-activations spread by 70 to 100): its output stood still, no gradient
    reached the encoder any more, and the records froze at each band's mean."""
    return sum(torch.mean(torch.relu(terms.abs() - limit) ** 2) for terms in input_terms)


def listening_loss(out, voice_out, voice, voice_weight):
    """The output against the direct voice, after the fade-in: compressed spectra, loss of the
    voice itself, and a small SI-SDR term on crops that carry voice."""
    skip = (FADE + 3) * ENTRY.hop
    out, voice_out, voice = out[:, skip:], voice_out[:, skip:], voice[:, skip:]
    loss = compressed_loss(out, voice) + voice_weight * voice_loss_penalty(voice, voice_out)
    voiced = voice.abs().amax(dim=1) > 1e-4
    if voiced.any():
        loss = loss - 0.01 * si_sdr(out[voiced], voice[voiced]).clamp(max=40).mean()
    return loss


# Training -------------------------------------------------------------------------------------------

def make_network():
    torch.manual_seed(SEED)
    weights = random_weights(np.random.default_rng(SEED))
    # Start close to "remove nothing", so early training never chops the voice.
    weights["outputMap"] *= 0.1
    return FullTwin(fused_kernels=True).load_arrays(weights)


def scale_to_unit_spread(net, frames):
    """Scales each encoder convolution and the bottleneck so that, on these frames, their outputs
    spread by about 1. With the plain random start the maps grow layer by layer (the temporal
    blocks add to them) to a spread near 19 at the bottleneck, where a third of GRU-1's gates and
    two thirds of its candidate units sat saturated: no gradient reached the encoder through them.
    The units are piecewise linear, so scaling a layer's weights scales its output about alike."""
    state = FullState(frames.shape[0])
    with torch.no_grad():
        maps = net.features(frames, state, float(ENTRY.tables["levelDecay"]))
        for layer in range(len(layout.ENCODER)):
            spread = net.encoder_layer(maps, layer).std()
            net.w(f"conv{layer}_weight").div_(spread)
            if layer == 0:
                net.w("conv0_bias").div_(spread)
            maps = net.temporal_blocks(net.encoder_layer(maps, layer), layer, state)
        net.w("bottleneck_weight").div_(net.bottleneck(maps).std())
    return net


def fit(args):
    set_threads(args.threads)
    keep_freed_memory()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    net = make_network()
    path = OutputPath()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr)
    run = TrainingRun(work, net, optimiser, write_model, "simplv7")
    if run.step == 0 and args.start_from:
        # A model file's weights (matrices rounded to halves, as every export) and a fresh optimiser.
        net.load_arrays(read_model(Path(args.start_from).read_bytes())[0])
        run.step = args.start_step
        run.log(f"starting from {args.start_from} at step {run.step}")
    elif run.step == 0 and args.unit_spread:
        scale_to_unit_spread(net, Crops(args.items, work, args.seconds, SEED - 1, 4).batch(4)[2])
        run.log("encoder and bottleneck scaled to unit spread")

    def loader():
        crops = Crops(args.items, work, args.seconds, SEED + run.step, args.batch, args.target_strength,
                      args.target_boost, band_powers=args.band_importance > 0)
        return iter(torch.utils.data.DataLoader(crops, batch_size=None, num_workers=1, prefetch_factor=2))

    batches = loader()
    level_decay = float(ENTRY.tables["levelDecay"])
    deadline = time.time() + args.hours * 3600
    frames_done, clock = 0, time.time()

    while time.time() < deadline and run.step < args.steps:
        pretraining = run.step < args.pretrain_steps
        x, v, frames, targets, powers = next(batches)
        net.input_terms = []
        records = net(frames, FullState(x.shape[0]), level_decay)
        importance = band_importance(powers, args.band_importance) if powers.numel() else None
        loss = args.record_weight * record_loss(records, targets, args.over_removal_weight, importance)
        if args.saturation_weight > 0:
            loss = loss + args.saturation_weight * saturation_loss(net.input_terms)
        net.input_terms = None
        if not pretraining:
            out, voice_out = path(records, x, v)
            loss = loss + listening_loss(out, voice_out, v, args.voice_weight)

        if not torch.isfinite(loss):
            # A broken batch must not spoil the weights; it is logged and skipped.
            run.log(f"step {run.step}: non-finite loss, batch skipped")
            continue
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        optimiser.step()
        run.stepped()
        frames_done += frames.shape[0] * frames.shape[1]

        if run.step % 10 == 0 or run.step <= 3:
            line = f"step {run.step} loss {loss.item():.4f} ({frames_done / (time.time() - clock):.0f} frames/s)"
            frames_done, clock = 0, time.time()
            if not pretraining:
                with torch.no_grad():
                    skip = (FADE + 3) * ENTRY.hop
                    gain = 10 * (out[:, skip:].pow(2).mean() / x[:, skip:].pow(2).mean()).log10().item()
                line += f" output/input {gain:.1f} dB"
            run.log(line)

    run.save()
    run.log(f"stopped at step {run.step}; state in {run.state_path}")


def write_model(net, path):
    """The network with every rate's tables, as the program's model carries them."""
    write_whole(path, write_simplv7(with_half_matrices(net.arrays()), tables.all_entries()))


def export(args):
    net = make_network()
    state = torch.load(Path(args.work) / "state.pt")
    net.load_state_dict(state["network"])
    write_model(net, args.output)
    print(f"wrote {args.output} from step {state['step']}")


def with_gain_curve_scale(weights, scale, contrast=1.0):
    """The weights with the gain curve raised to the power contrast and times scale: every GRU-3
    unit's dB is multiplied by contrast and moves by 20 log10(scale), so every band target does the
    same (the move times its output-map row's sum), while the network stays as trained. A contrast
    above 1 deepens the removal where the network removes: trained on the ideal records with a
    squared error, its records lie nearer their mean than the ideal ones do."""
    curve = np.asarray(weights["gainCurve"], dtype=np.float64)
    return dict(weights, gainCurve=(np.power(curve, contrast) * scale).astype(np.float32))


def calibrate(args):
    """Moves the band targets up until the direct voice keeps the wanted level (bisection on the
    gain curve's scale, in dB). The record phase learns to remove what the ideal records remove,
    and where the network cannot tell whether the voice comes next it removes some of it too;
    this gives that voice back for all inputs at once, at the cost of some removal."""
    weights, entries = read_model(Path(args.model).read_bytes())
    items = calibration_items(args.items)
    print(f"{len(items)} mixtures", flush=True)
    lifted = lambda db: with_gain_curve_scale(weights, 10 ** (db / 20), args.contrast)
    lift = voice_giving_setting(
        lambda db: voice_level(write_simplv7(lifted(db), entries), items, "full", "simplv7"),
        args.voice_level, args.max_db, args.rounds, lambda db: f"the gain curve raised by {db:.3f} dB")
    write_whole(Path(args.output), write_simplv7(lifted(lift), entries))
    print(f"wrote {args.output} with the gain curve's dB times {args.contrast:g}, raised by {lift:.3f} dB")


def averaged_model(models):
    """One model from several (weights, entries) of the same network: each weight the mean of
    theirs. Snapshots a few hundred steps apart along one run lie in the same basin, and their mean
    is steadier than any one of them. Models whose rate tables differ are refused."""
    weights, entries = models[0]
    # Written with the same weights, two models' bytes differ exactly where their rate entries do.
    reference = write_simplv7(weights, entries)
    if any(write_simplv7(weights, other) != reference for _, other in models[1:]):
        raise ValueError("the models carry different rate tables")
    mean = {name: np.mean([np.asarray(w[name], dtype=np.float64) for w, _ in models], axis=0).astype(np.float32)
            for name in weights}
    return with_half_matrices(mean), entries


def average(args):
    models = [read_model(Path(path).read_bytes()) for path in args.models]
    write_whole(Path(args.output), write_simplv7(*averaged_model(models)))
    print(f"wrote {args.output}, the mean of {len(models)} models")


def record_errors(net, crops, batches=2, delays=(1, 4)):
    """The network's record error (dB^2, after the fade-in, as the record term scores it) on
    batches of crops; that of each crop's own mean records per band, what a network that followed
    no change within a crop would reach; and that of the ideal records themselves delayed by each
    of delays hops, what a network that judged the past perfectly and predicted nothing would
    reach (at four hops). On items it was not trained on, the first tells how far the record phase
    generalises."""
    level_decay = float(ENTRY.tables["levelDecay"])
    errors, spreads, late = [], [], []
    with torch.no_grad():
        for _ in range(batches):
            _, _, frames, targets, _ = crops.batch(crops.batch_size)
            records = net(frames, FullState(frames.shape[0]), level_decay)
            errors.append(record_loss(records, targets).item())
            kept = targets[:, FADE:]
            spreads.append(torch.mean((kept - kept.mean(dim=1, keepdim=True)) ** 2).item())
            late.append([torch.mean((targets[:, FADE - d:-d] - kept) ** 2).item() for d in delays])
    return float(np.mean(errors)), float(np.mean(spreads)), dict(zip(delays, np.mean(late, axis=0).tolist()))


def error(args):
    set_threads(args.threads)
    if args.model.endswith(".pt"):
        net = make_network()
        net.load_state_dict(torch.load(args.model)["network"])
    else:
        net = FullTwin(fused_kernels=True).load_arrays(read_model(Path(args.model).read_bytes())[0])
    crops = Crops(args.items, args.work, args.seconds, SEED, args.batch, args.target_strength, args.target_boost)
    mse, spread, late = record_errors(net, crops, args.batches)
    delayed = ", ".join(f"{d} hops: {e:.2f}" for d, e in late.items())
    print(f"{args.model}: record error {mse:.2f} dB^2 on {args.batches * args.batch} crops "
          f"(their mean records: {spread:.2f} dB^2; the ideal records delayed by {delayed} dB^2)")


def add_target_options(parser):
    parser.add_argument("--target-strength", type=float, default=0.5,
                        help="scale of the ideal records' dB: milder masks, which the bells render with less "
                             "damage to the voice (0.5 is the best fixed strength for the ideal and delayed records)")
    parser.add_argument("--target-boost", type=float, default=1.0,
                        help="factor on the ideal band gains of the record term, capped at 0 dB (above 1: bands "
                             "the voice leads pass whole)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    items = sub.add_parser("items", help="simulate the training items and their ideal records (skips those that exist)")
    items.add_argument("--count", type=int, default=1200, help="one past the last item to build")
    items.add_argument("--first", type=int, default=0, help="first item to build (for a second process)")
    items.add_argument("--items", default=str(ITEMS))
    items.add_argument("--synthetic-share", type=float, default=0.0,
                       help="share of the phrases taken from synthetic speech (extra items beside the recorded ones)")
    items.add_argument("--work", default=str(WORK), help="the run whose ideal/ caches the records")
    run = sub.add_parser("fit")
    run.add_argument("--work", default=str(WORK))
    run.add_argument("--items", default=str(ITEMS))
    run.add_argument("--hours", type=float, default=1.0)
    run.add_argument("--steps", type=int, default=10 ** 9)
    run.add_argument("--batch", type=int, default=8)
    run.add_argument("--seconds", type=float, default=4.0,
                     help="crop length; the first second is the engine's fade-in and is not scored")
    run.add_argument("--lr", type=float, default=1e-3)
    run.add_argument("--voice-weight", type=float, default=0.5)
    run.add_argument("--record-weight", type=float, default=1e-3,
                     help="weight of the record term (dB^2) in both phases")
    add_target_options(run)
    run.add_argument("--over-removal-weight", type=float, default=1.0,
                     help="weight of the record error where a band target removes more than the ideal "
                          "(above 1: lean towards keeping the voice)")
    run.add_argument("--band-importance", type=float, default=0.0,
                     help="exponent of the mixture's band power that weighs each band's record error (0: all "
                          "alike; 1: as its energy in the output)")
    run.add_argument("--saturation-weight", type=float, default=1e-3,
                     help="weight of the GRUs' input terms beyond +-4, where their gates stop responding")
    run.add_argument("--pretrain-steps", type=int, default=600,
                     help="steps that learn the ideal records alone before the listening loss")
    run.add_argument("--unit-spread", action=argparse.BooleanOptionalAction, default=True,
                     help="a run from scratch first scales the encoder and bottleneck to unit spread")
    run.add_argument("--threads", type=int, default=1)
    run.add_argument("--start-from", help="a model file whose weights a run without a saved state starts from")
    run.add_argument("--start-step", type=int, default=0, help="the step a run started with --start-from counts from")
    out = sub.add_parser("export")
    out.add_argument("output")
    out.add_argument("--work", default=str(WORK))
    cal = sub.add_parser("calibrate", help="raise a model's band targets until the voice keeps its level")
    cal.add_argument("model")
    cal.add_argument("output")
    cal.add_argument("--voice-level", type=float, default=-0.5, help="wanted level change of the direct voice (dB)")
    cal.add_argument("--items", type=int, default=15, help="mixtures per condition (a-d)")
    cal.add_argument("--rounds", type=int, default=7)
    cal.add_argument("--contrast", type=float, default=1.0,
                     help="the gain curve's dB multiplied by this before it is raised (above 1: deeper removal "
                          "where the network removes)")
    cal.add_argument("--max-db", type=float, default=12.0, help="the largest raise of the gain curve tried")
    avg = sub.add_parser("average", help="one model whose weights are the mean of several snapshots' weights")
    avg.add_argument("output")
    avg.add_argument("models", nargs="+")
    err = sub.add_parser("error", help="a model's record error on crops of items (best: items it was not trained on)")
    err.add_argument("model", help="a model file, or a run's state.pt")
    err.add_argument("--items", required=True)
    err.add_argument("--work", required=True, help="where the items' ideal records are cached (under ideal-prompt/)")
    err.add_argument("--seconds", type=float, default=4.0)
    err.add_argument("--batch", type=int, default=8)
    err.add_argument("--batches", type=int, default=2)
    err.add_argument("--threads", type=int, default=1)
    add_target_options(err)
    args = parser.parse_args()

    if args.command == "items":
        cache = Path(args.work) / IDEAL_CACHE
        build_items(args.count, Path(args.items).parent, lambda path: item_records(path, cache), first=args.first,
                    synthetic_share=args.synthetic_share)
    elif args.command == "fit":
        fit(args)
    elif args.command == "calibrate":
        calibrate(args)
    elif args.command == "average":
        average(args)
    elif args.command == "error":
        error(args)
    else:
        export(args)


if __name__ == "__main__":
    main()
