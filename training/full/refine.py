"""Refines a trained Full model on what the listener hears.

    cd training && /usr/bin/python3 -m full.refine MODEL OUT --cache /work/cache/sonolve-train/refine-inputs.pt

The record phase teaches the network the ideal records with a squared error in dB, which weighs
every band and hop alike whatever the output makes of them. Here the network learns from its
output instead, from some layer on, the layers before it staying as trained: with --depth head
the 257-point gain curve and the 128 x 128 output map, with --depth recurrent also the three GRUs
and the projection, with --depth encoder also the encoder's last three layers and the bottleneck
(its first four, which read the spectrum, cost five sixths of its time), with --depth all every
weight. The records drive the differentiable output path (full.train.OutputPath), and the output
is scored as the bench scores it: its SI-SDR against the direct voice, with the direct voice's
mean level through the filter held near a wanted level (so that no calibration has to buy the
voice back with removal afterwards), and optionally the attenuation where the voice is absent.

What the trained layers read (GRU-3's units, GRU-1's input, the fourth encoder layer's maps or
the scaled spectrum) does not depend on them, so it is computed once per crop (kept in --cache
for further runs); a step then costs only the trained layers and the output path.
Training crops come from the training items, checking crops from items the network never saw
(or, with --data conditions, both from mixtures built as the bench builds them, from training
clips with seeds of their own; with --rates the network reads them as the engine frames them at
each of those rates in turn, the output staying at 48 kHz);
the model written is the one that scored best on the checking crops, and every check leaves its
own model beside it (OUT-stepN). The run's state is kept beside OUT as well (OUT.state.pt), so
that an interrupted run goes on from its last check.

The loss, the crops and the loop serve the Lite refinement too (lite.refine): what differs
between the models is held by a refinement object (FullRefinement here).
"""

import argparse
import functools
import hashlib
import sys
import time
from pathlib import Path

import numpy as np
import torch

from bench import metrics, mixture
from bench.rates import at_rate
from full import tables
from full.simplv7 import read_model
from full.train import ENTRY, FADE, RATE, SEED, Crops, OutputPath, analysis_frames, saturation_loss, write_model
from full.twin import FullState, FullTwin, fade_in
from lite.train import ABSENT_DB, CACHE, absent_penalty, keep_freed_memory, magnitude, si_sdr, spectrum

SKIP = (FADE + 3) * ENTRY.hop  # the fade-in and the first records' delay are not scored
LATE_LAYERS = range(4, 7)  # the encoder layers --depth encoder trains: narrow maps, cheap to run


class ConditionCrops:
    """Crops of mixtures built in the bench's five conditions (a-e, in turn) from the training
    clips, with seeds of their own: the voice levels and voiceless mixtures the bench judges, none
    of its clips. Levels as built (no random gain), crops on the hop grid; frames(x) gives the
    analysis frames of a crop."""

    def __init__(self, seed, seconds, batch_size, hop=ENTRY.hop, frames=analysis_frames):
        self.sources = mixture.Sources.from_cache(CACHE, split="train")
        self.seed, self.batch_size = seed, batch_size
        self.hop, self.frames = hop, frames
        self.length = int(seconds * RATE) // hop * hop
        self.rng = np.random.default_rng(seed)
        self.made = 0

    def batch(self, size):
        mixtures, voices, frames = [], [], []
        for _ in range(size):
            condition = "abcde"[self.made % 5]
            item = mixture.make_item(mixture.item_seed(condition, self.made // 5, base=self.seed),
                                     mixture.CONDITIONS[condition], self.sources)
            self.made += 1
            start = self.rng.integers(0, max(1, (len(item["mixture"]) - self.length) // self.hop)) * self.hop
            x = np.zeros(self.length)
            piece = item["mixture"][start:start + self.length]
            x[:len(piece)] = piece
            v = np.zeros(self.length)
            v[:len(piece)] = item["voice"][start:start + self.length]
            mixtures.append(x.astype(np.float32))
            voices.append(v.astype(np.float32))
            frames.append(self.frames(x).astype(np.float32))
        t = lambda a: torch.from_numpy(np.stack(a))
        return t(mixtures), t(voices), t(frames), None, None


class RateFrames:
    """The analysis frames of crops (built at 48 kHz) as the engine frames them at other rates:
    the crops are resampled to the rate and framed with its tables, each batch of batch_size
    crops at the next of the rates in turn. The engine's input level depends on the rate (its
    spectrum is normalised by the mean magnitude up to half the rate, while the sound ends below
    16 kHz), so a network that learns at 48 kHz alone removes less at the other rates. The frames
    keep the 48 kHz crop's count (a hop lasts 8 ms at every rate; at 44.1 kHz a few samples more)."""

    def __init__(self, rates, batch_size):
        self.entries = [tables.rate_entry(rate) for rate in rates]
        self.batch_size, self.made = batch_size, 0

    def __call__(self, x):
        entry = self.entries[(self.made // self.batch_size) % len(self.entries)]
        self.made += 1
        count = len(x) // ENTRY.hop
        resampled = at_rate(x, entry.rate)
        padded = np.zeros(max(len(resampled), count * entry.hop))
        padded[:len(resampled)] = resampled
        return analysis_frames(padded, entry)[:count]


@functools.lru_cache(maxsize=None)
def level_decay(frame_length):
    """The level tracker's decay of the rate whose frames are frame_length long."""
    entry = next(e for e in map(tables.rate_entry, tables.RATES) if e.frame_length == frame_length)
    return float(entry.tables["levelDecay"])


def condition_seed(checking):
    """The seed of the training or the checking mixtures (neither the bench's nor the items')."""
    return SEED + (200000 if checking else 100000)


def voice_level_db(voice, voice_out):
    """Per crop, the level change (dB) of the direct voice through the filter: the scale of its
    projection onto the voice, as the bench measures the voice's level."""
    scale = (voice_out * voice).sum(-1) / voice.pow(2).sum(-1).clamp(min=1e-12)
    return 20 * torch.log10(scale.clamp(min=1e-3))


def scores(out, voice_out, voice, mixture, skip=SKIP):
    """Per crop (after its first skip samples, the fade-in): SI-SDR of the output, the voice's
    level change, and whether the crop carries voice at all."""
    out, voice_out, voice, mixture = (s[:, skip:] for s in (out, voice_out, voice, mixture))
    voiced = voice.pow(2).sum(-1) > 1e-3 * mixture.pow(2).sum(-1)
    return si_sdr(out, voice).clamp(max=40), voice_level_db(voice, voice_out), voiced


def voice_shape_error(voice, voice_out, power=0.3):
    """Per crop, how far the filter bends the direct voice's spectrum: the squared difference of
    the compressed magnitudes relative to the voice's own. The compression lets the weak high
    bands that carry consonants count beside the strong low ones that dominate SI-SDR."""
    e, t = (magnitude(spectrum(s)) ** power for s in (voice_out, voice))
    return ((e - t) ** 2).sum(dim=(1, 2)) / (t ** 2).sum(dim=(1, 2)).clamp(min=1e-12)


ESTOI_FFT, ESTOI_HOP, ESTOI_SEGMENT = 1280, 640, 30  # the measure's 26 ms frames and 384 ms segments at 48 kHz
ESTOI_BANDS = torch.from_numpy(metrics.third_octave_matrix(RATE, ESTOI_FFT)[0]).float()


def normalise(x, dim):
    """x less its mean along dim, scaled to unit length along dim."""
    x = x - x.mean(dim, keepdim=True)
    return x / (x.pow(2).sum(dim, keepdim=True).sqrt() + 1e-9)


def estoi_like(clean, processed):
    """Per crop, a differentiable stand-in for ESTOI: the third-octave band envelopes of both
    signals over the frames where the clean one is within 40 dB of its loudest, cut into
    segments of 30 frames (every third frame), each segment's envelopes normalised along time
    and then across bands, and their correlation averaged."""
    window = torch.hann_window(ESTOI_FFT)
    power = [torch.stft(s, ESTOI_FFT, ESTOI_HOP, window=window, return_complex=True).abs() ** 2
             for s in (clean, processed)]
    envelopes = [(ESTOI_BANDS @ p + 1e-12).sqrt() for p in power]  # [B, bands, frames]
    level = 10 * torch.log10(power[0].sum(dim=1) + 1e-12)
    scores = []
    for c, p, l in zip(*envelopes, level):
        kept = l > l.max() - 40.0
        if kept.sum() < ESTOI_SEGMENT:
            scores.append(clean.new_zeros(()))
            continue
        segments = [e[:, kept].unfold(1, ESTOI_SEGMENT, 3) for e in (c, p)]  # [bands, segments, 30]
        x, y = (normalise(normalise(s, 2), 0) for s in segments)
        scores.append((x * y).sum(dim=(0, 2)).mean() / ESTOI_SEGMENT)
    return torch.stack(scores)


def refine_loss(out, voice_out, voice, mixture, wanted_level, level_weight, absent_weight, shape_weight=0.0,
                estoi_weight=0.0, skip=SKIP, absent_db=ABSENT_DB):
    """Minus the voiced crops' mean SI-SDR (dB), plus level_weight times the squared distance of
    their mean voice level from wanted_level (dB^2; the bench judges the mean level), plus
    absent_weight times the shortfall of absent_db attenuation where the voice is absent
    (lite.train.absent_penalty, in tens of dB), plus shape_weight times the voiced crops'
    voice_shape_error, minus estoi_weight times their mean estoi_like. The first skip samples
    of each crop are left out."""
    sdr, level, voiced = scores(out, voice_out, voice, mixture, skip)
    loss = out.new_zeros(())
    if voiced.any():
        loss = loss - sdr[voiced].mean() + level_weight * (level[voiced].mean() - wanted_level) ** 2
        if shape_weight > 0:
            loss = loss + shape_weight * voice_shape_error(voice[voiced, skip:], voice_out[voiced, skip:]).mean()
        if estoi_weight > 0:
            loss = loss - estoi_weight * estoi_like(voice[voiced, skip:], out[voiced, skip:]).mean()
    if absent_weight > 0:
        loss = loss + absent_weight * absent_penalty(mixture[:, skip:], voice[:, skip:], out[:, skip:], absent_db)
    return loss


def crop_inputs(crops, count, inputs_of):
    """count crops: mixtures, direct voices and inputs_of(mixtures, frames), what the trained
    layers read for them."""
    mixtures, voices, inputs = [], [], []
    with torch.no_grad():
        while len(mixtures) * crops.batch_size < count:
            x, v, frames, _, _ = crops.batch(crops.batch_size)
            inputs.append(inputs_of(x, frames))
            mixtures.append(x)
            voices.append(v)
            print(f"  {len(mixtures) * crops.batch_size} of {count} crops", flush=True)
    return {"mixture": torch.cat(mixtures)[:count], "voice": torch.cat(voices)[:count],
            "inputs": torch.cat(inputs)[:count]}


class Refinement:
    """What differs between the models in a refinement (see refine): a subclass gives skip (the
    samples left out at the start of each crop), cache_key(), crops(checking), inputs(x, frames),
    a call from inputs, mixtures and voices to the output and the voice through the same filter,
    parameter_groups(), arrays(), load_arrays(arrays) and write(path). The hooks around a step
    do nothing unless a model needs them."""

    def start_step(self):
        pass

    def extra_loss(self, loss):
        return loss

    def after_step(self):
        pass


class FullRefinement(Refinement):
    """The Full model's side of a refinement: its trained layers on precomputed inputs, through
    the output path. --depth head trains the gain curve and the output map on GRU-3's units
    (kept in half precision); --depth recurrent also the GRUs and the projection, on GRU-1's input;
    --depth encoder also the late encoder layers and the bottleneck, on the maps before them (in
    half precision); --depth all every weight, on the scaled spectrum (in half precision)."""

    skip = SKIP

    def __init__(self, args):
        self.args, self.depth = args, args.depth
        self.net = FullTwin(fused_kernels=True).load_arrays(read_model(Path(args.model).read_bytes())[0])
        self.path = OutputPath()
        self.fades = None

    def trained_names(self):
        if self.depth == "all":
            return list(self.net.weights)
        names = ["gainCurve", "outputMap"]
        if self.depth in ("recurrent", "encoder"):
            names += [name for name in self.net.weights if name.startswith("gru") or name == "projection_weight"]
        if self.depth == "encoder":
            late = tuple(f"conv{layer}_" for layer in LATE_LAYERS) + tuple(f"block{layer}_" for layer in LATE_LAYERS)
            names += [name for name in self.net.weights if name.startswith(late + ("bottleneck_",))]
        return names

    def cache_key(self):
        """What the cached inputs depend on: the weights that stay as they are (so a model refined
        before shares them with the one it came from)."""
        a = self.args
        trained = set(self.trained_names())
        digest = hashlib.sha256()
        for name, array in sorted(self.net.arrays().items()):
            if name not in trained:
                digest.update(name.encode() + np.ascontiguousarray(array).tobytes())
        return {"frozen": digest.hexdigest(), "depth": a.depth, "crops": (a.crops, a.check_crops), "data": a.data,
                "rates": a.rates}

    def crops(self, checking):
        """The training crops, or with checking the checking crops."""
        a = self.args
        if not set(a.rates) <= set(tables.RATES):
            sys.exit(f"--rates: the engine runs at {', '.join(map(str, tables.RATES))} Hz")
        if a.data == "conditions":
            return ConditionCrops(condition_seed(checking), a.seconds, a.batch, frames=RateFrames(a.rates, a.batch))
        if a.rates != [RATE]:
            sys.exit("--rates needs --data conditions")
        if not (a.items and a.items_work and a.check_items and a.check_work):
            sys.exit("--data items needs --items, --items-work, --check-items and --check-work")
        return Crops(a.check_items if checking else a.items, a.check_work if checking else a.items_work,
                     a.seconds, SEED + (778 if checking else 777), a.batch)

    def inputs(self, x, frames):
        state = FullState(x.shape[0])
        features = self.net.features(frames, state, level_decay(frames.shape[-1]))
        if self.depth == "all":
            return features.half()
        if self.depth == "encoder":
            return self.net.encoder_maps(features, state, range(LATE_LAYERS[0])).half()
        encoded = self.net.encode(features, state)
        return self.net.recurrent(encoded, state).half() if self.depth == "head" else encoded

    def __call__(self, inputs, mixture, voice):
        if self.fades is None or self.fades.shape[1] != inputs.shape[1]:
            self.fades = torch.tensor([fade_in(t) for t in range(inputs.shape[1])]).view(1, -1, 1)
        if self.depth == "head":
            units = inputs.float()
        else:
            state = FullState(inputs.shape[0])
            if self.depth == "all":
                inputs = self.net.encode(inputs.float(), state)
            elif self.depth == "encoder":
                inputs = self.net.bottleneck(self.net.encoder_maps(inputs.float(), state, LATE_LAYERS))
            units = self.net.recurrent(inputs, state)
        records = self.net.head(units) * self.fades
        return self.path(records, mixture, voice)

    def parameter_groups(self):
        """The trained layers' weights: the gain curve at a rate of its own, then the rest."""
        for p in self.net.parameters():
            p.requires_grad_(False)
        others = [name for name in self.trained_names() if name != "gainCurve"]
        groups = [{"params": [self.net.w("gainCurve")], "lr": self.args.curve_lr},
                  {"params": [self.net.w(name) for name in others], "lr": self.args.lr}]
        for group in groups:
            for p in group["params"]:
                p.requires_grad_(True)
        return groups

    def start_step(self):
        self.net.input_terms = [] if self.depth != "head" else None

    def extra_loss(self, loss):
        if self.net.input_terms:
            # As in the record phase: the GRUs' gates must not drift into saturation.
            loss = loss + self.args.saturation_weight * saturation_loss(self.net.input_terms)
        self.net.input_terms = None
        return loss

    def after_step(self):
        with torch.no_grad():
            self.net.w("gainCurve").clamp_(min=0.0)  # a gain below zero would turn the band's phase over

    def arrays(self):
        return self.net.arrays()

    def load_arrays(self, arrays):
        self.net.load_arrays(arrays)

    def write(self, path):
        write_model(self.net, path)


def check(model, data, batch, args):
    """Mean loss, SI-SDR and ESTOI-like improvements, voice level and output-to-input level of
    voiceless crops on the checking crops."""
    skip = model.skip
    losses, sdr_gains, levels, quiet, estoi_gains = [], [], [], [], []
    with torch.no_grad():
        for first in range(0, len(data["inputs"]), batch):
            part = {k: v[first:first + batch] for k, v in data.items()}
            out, voice_out = model(part["inputs"], part["mixture"], part["voice"])
            losses.append(refine_loss(out, voice_out, part["voice"], part["mixture"], args.voice_level,
                                      args.level_weight, args.absent_weight, args.shape_weight,
                                      args.estoi_weight, skip, args.absent_db).item())
            sdr, level, voiced = scores(out, voice_out, part["voice"], part["mixture"], skip)
            sdr_in = si_sdr(part["mixture"][:, skip:], part["voice"][:, skip:]).clamp(max=40)
            sdr_gains += (sdr - sdr_in)[voiced].tolist()
            if voiced.any():
                clean = part["voice"][voiced, skip:]
                estoi_gains += (estoi_like(clean, out[voiced, skip:])
                                - estoi_like(clean, part["mixture"][voiced, skip:])).tolist()
            levels += level[voiced].tolist()
            for o, x in zip(out[~voiced, skip:], part["mixture"][~voiced, skip:]):
                quiet.append(10 * np.log10((o.pow(2).sum() / x.pow(2).sum().clamp(min=1e-12)).item() + 1e-12))
    return {"loss": float(np.mean(losses)), "sdr_gain": float(np.mean(sdr_gains)), "level": float(np.mean(levels)),
            "estoi_gain": float(np.mean(estoi_gains)), "voiceless": float(np.mean(quiet)) if quiet else float("nan"),
            "voiced": len(levels), "crops": len(levels) + len(quiet)}


def describe(figures):
    return (f"loss {figures['loss']:.3f}, SI-SDRi {figures['sdr_gain']:.2f} dB, "
            f"ESTOI-like gain {figures.get('estoi_gain', float('nan')):+.4f}, voice level {figures['level']:.2f} dB "
            f"({figures['voiced']} voiced crops), voiceless output {figures['voiceless']:.1f} dB "
            f"({figures['crops'] - figures['voiced']} crops)")


def load_or_compute_inputs(model, args):
    cache = Path(args.cache) if args.cache else None
    key = model.cache_key()
    if cache and cache.exists():
        data = torch.load(cache)
        if all(data.get(k) == v for k, v in key.items()):
            print(f"inputs from {cache}")
            return data["train"], data["check"]
        print(f"{cache} holds other crops or another model's: computing afresh")
    print("computing the trained layers' inputs", flush=True)
    train = crop_inputs(model.crops(False), args.crops, model.inputs)
    checking = crop_inputs(model.crops(True), args.check_crops, model.inputs)
    if cache:
        torch.save(dict(key, train=train, check=checking), cache)
    return train, checking


def refine(args, kind):
    """Trains the layers of kind(args) (a Refinement) on args' crops."""
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    keep_freed_memory()
    model = kind(args)
    train, checking = load_or_compute_inputs(model, args)
    groups = model.parameter_groups()
    trained = [p for group in groups for p in group["params"]]
    optimiser = torch.optim.Adam(groups)

    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    state_path = output.with_name(output.name + ".state.pt")
    step = 0
    if state_path.exists():
        # An interrupted run goes on where its last check left it.
        state = torch.load(state_path)
        if (state["model"], state["depth"]) != (str(args.model), args.depth):
            sys.exit(f"{state_path} belongs to a run on {state['model']} ({state['depth']}): remove it to start afresh")
        model.load_arrays(state["arrays"])
        optimiser.load_state_dict(state["optimiser"])
        step, best, best_arrays = state["step"], state["best"], state["best_arrays"]
        print(f"resumed at step {step}; best so far: {describe(best)}", flush=True)
    else:
        best = check(model, checking, args.batch, args)
        best_arrays = model.arrays()
        print(f"start: {describe(best)}", flush=True)
    batches = len(train["inputs"]) // args.batch
    first_step, clock = step, time.time()
    while step < args.steps:
        # Each pass over the crops in an order of its own, fixed by the seed and the pass.
        order = np.random.default_rng([args.seed, step // batches]).permutation(len(train["inputs"]))
        index = torch.from_numpy(order[(step % batches) * args.batch:][:args.batch])
        x, v = train["mixture"][index], train["voice"][index]
        model.start_step()
        out, voice_out = model(train["inputs"][index], x, v)
        loss = refine_loss(out, voice_out, v, x, args.voice_level, args.level_weight, args.absent_weight,
                           args.shape_weight, args.estoi_weight, model.skip, args.absent_db)
        loss = model.extra_loss(loss)
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(trained, 1.0)
        optimiser.step()
        model.after_step()
        step += 1
        if step % args.check_every == 0 or step == args.steps:
            figures = check(model, checking, args.batch, args)
            mark = ""
            if figures["loss"] < best["loss"]:
                best, best_arrays, mark = figures, model.arrays(), " (best)"
            # Every check leaves its model, for the bench and a calibration at another voice level.
            model.write(output.with_name(f"{output.stem}-step{step}{output.suffix}"))
            torch.save({"model": str(args.model), "depth": args.depth, "step": step, "arrays": model.arrays(),
                        "optimiser": optimiser.state_dict(), "best": best, "best_arrays": best_arrays}, state_path)
            seconds = (time.time() - clock) / (step - first_step)
            print(f"step {step} ({seconds:.2f} s a step): {describe(figures)}{mark}", flush=True)
    model.load_arrays(best_arrays)
    model.write(args.output)
    print(f"wrote {args.output}: {describe(best)}")


def arguments(description, depths, default_voice_level):
    """The options every refinement takes."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", help="the trained model file (its layers before the trained ones stay as they are)")
    parser.add_argument("output")
    parser.add_argument("--depth", choices=tuple(depths), default=next(iter(depths)),
                        help="; ".join(f"{name}: {what}" for name, what in depths.items()))
    parser.add_argument("--cache", help="file that keeps the crops' inputs for further runs that read the same")
    parser.add_argument("--crops", type=int, default=1024)
    parser.add_argument("--check-crops", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--check-every", type=int, default=100)
    parser.add_argument("--lr", type=float, default=1e-4, help="rate of the trained weights")
    parser.add_argument("--voice-level", type=float, default=default_voice_level,
                        help="wanted level change of the direct voice (dB)")
    parser.add_argument("--level-weight", type=float, default=1.0,
                        help="per dB^2 of the voice level off the wanted one")
    parser.add_argument("--absent-weight", type=float, default=0.0,
                        help="weight of the shortfall of --absent-db attenuation where the voice is absent")
    parser.add_argument("--absent-db", type=float, default=ABSENT_DB,
                        help="attenuation (dB) wanted where the voice is absent")
    parser.add_argument("--shape-weight", type=float, default=0.0,
                        help="weight of how far the filter bends the voice's compressed spectrum")
    parser.add_argument("--estoi-weight", type=float, default=0.0,
                        help="weight of the output's ESTOI-like intelligibility score (0 to 1)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--threads", type=int, default=2)
    return parser


def main():
    parser = arguments(__doc__, {"head": "gain curve and output map",
                                 "recurrent": "also the GRUs and the projection",
                                 "encoder": "also the encoder's last three layers and the bottleneck",
                                 "all": "every weight"}, -0.5)
    parser.add_argument("--data", choices=("items", "conditions"), default="items",
                        help="items: crops of the training items, checked on unseen items; conditions: "
                             "mixtures in the bench's conditions built from training clips")
    parser.add_argument("--items", help="training items")
    parser.add_argument("--items-work", help="where their ideal records are cached (under ideal/)")
    parser.add_argument("--check-items", help="items the network never saw")
    parser.add_argument("--check-work", help="where their ideal records are cached (under ideal/)")
    parser.add_argument("--rates", type=lambda text: [int(r) for r in text.split(",")], default=[RATE],
                        help="with --data conditions: the rates (comma-separated) at which the network reads "
                             "the crops, in turn (the output stays at 48 kHz)")
    parser.add_argument("--curve-lr", type=float, default=1e-3, help="rate of the gain curve")
    parser.add_argument("--saturation-weight", type=float, default=1e-3)
    refine(parser.parse_args(), FullRefinement)


if __name__ == "__main__":
    main()
