"""What every refinement on what the listener hears shares, whichever model it refines.

The trained layers' inputs (what the layers before them make of each crop) are computed once
and kept (--cache) for further runs; a step then costs only the trained layers and the output
path. The output is scored as the bench scores it: its SI-SDR against the direct voice, with the
direct voice's mean level through the filter held near a wanted level (so that no calibration
has to buy the voice back with removal afterwards), and optionally the attenuation where the
voice is absent, the voice's spectral shape and an ESTOI stand-in. The model written is the one
that scored best on the checking crops; every check leaves its own model beside it (OUT-stepN)
and the run's state (OUT.state.pt), so that an interrupted run goes on from its last check.

What differs between the models is held by a Refinement (full.refine.FullRefinement,
lite.refine.LiteRefinement).
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import torch

from bench import metrics, mixture
from common import stems
from common.items import CACHE, RATE
from common.losses import ABSENT_DB, absent_penalty, magnitude, si_sdr, spectrum
from common.run import keep_freed_memory, set_threads

SEED = 20261213  # the refinements' seed (the Full training's; the Lite refinement took it over)
VOICELESS_SHARE = 0.125  # the training stream's share of sequences without a voice


class CropSource:
    """What every kind of refinement crop shares: crops of a fixed length on the hop grid, made
    one at a time by crop() as (mixture, direct voice), handed on in batches with their analysis
    frames (frames(x), read in double precision)."""

    def __init__(self, seed, seconds, batch_size, hop, frames):
        self.seed, self.batch_size = seed, batch_size
        self.hop, self.frames = hop, frames
        self.length = int(seconds * RATE) // hop * hop
        self.made = 0

    def batch(self, size):
        mixtures, voices, frames = [], [], []
        for _ in range(size):
            x, v = self.crop()
            self.made += 1
            mixtures.append(x.astype(np.float32))
            voices.append(v.astype(np.float32))
            frames.append(self.frames(np.asarray(x, dtype=np.float64)).astype(np.float32))
        t = lambda a: torch.from_numpy(np.stack(a))
        return t(mixtures), t(voices), t(frames), None, None


class ConditionCrops(CropSource):
    """Crops of mixtures built in the bench's five conditions (a-e, in turn) from the training
    clips, with seeds of their own: the voice levels and voiceless mixtures the bench judges, none
    of its clips. Levels as built (no random gain)."""

    def __init__(self, seed, seconds, batch_size, hop, frames):
        super().__init__(seed, seconds, batch_size, hop, frames)
        self.sources = mixture.Sources.from_cache(CACHE, split="train")
        self.rng = np.random.default_rng(seed)

    def crop(self):
        condition = "abcde"[self.made % 5]
        item = mixture.make_item(mixture.item_seed(condition, self.made // 5, base=self.seed),
                                 mixture.CONDITIONS[condition], self.sources)
        start = self.rng.integers(0, max(1, (len(item["mixture"]) - self.length) // self.hop)) * self.hop
        x = np.zeros(self.length)
        piece = item["mixture"][start:start + self.length]
        x[:len(piece)] = piece
        v = np.zeros(self.length)
        v[:len(piece)] = item["voice"][start:start + self.length]
        return x, v


class StreamCrops(CropSource):
    """Crops of sequences mixed from the stem bank as the training stream mixes them
    (common.stems.mixed_sequence): speech, synthetic speech and singing over instruments, crowds
    of many talkers, ambience and noise, at the stream's input levels. Each crop is cut at random
    (on the hop grid) from a sequence of its own; voiceless sets the share of sequences without a
    voice. The bank is listed once, so a bank that grows while the crops are made does not
    change them."""

    def __init__(self, seed, seconds, batch_size, hop, frames, bank, voiceless=VOICELESS_SHARE):
        super().__init__(seed, seconds, batch_size, hop, frames)
        self.bank = stems.Bank(bank, relist_every=1 << 62)
        self.voiceless = voiceless
        if not self.bank.files["bleed"]:
            raise RuntimeError(f"no bleed stems in {bank}: run common.stems build first")
        with np.load(self.bank.files["bleed"][0]) as first:
            self.sequence_length = len(first["bleed"])  # every stem of a bank is as long
        if self.length > self.sequence_length:
            raise ValueError(f"crops of {seconds} s are longer than the bank's stems")

    def crop(self):
        seed = self.seed + self.made
        x, v, _ = stems.mixed_sequence(seed, self.bank, self.sequence_length, voiceless=self.voiceless)
        rng = np.random.default_rng([seed, 1])
        start = rng.integers(0, (self.sequence_length - self.length) // self.hop + 1) * self.hop
        return x[start:start + self.length], v[start:start + self.length]


def bank_size(bank):
    """How many voice and bleed stems a bank holds: what its crops depend on."""
    listed = stems.Bank(bank)
    return tuple(len(listed.files[kind]) for kind in stems.KINDS)


def condition_seed(checking, crop_set=0):
    """The seed of the training or the checking mixtures (neither the bench's nor the items').
    Training crop sets other than 0 draw other mixtures: item seeds add 1000 per condition and one
    per item, so sets 5000 apart never share a seed up to 1000 items per condition (5000 crops)."""
    if not 0 <= crop_set < 20:  # set 20 would start at the checking crops' seed
        raise ValueError(f"crop set {crop_set}: sets run from 0 to 19")
    return SEED + (200000 if checking else 100000 + 5000 * crop_set)


STREAM_CROPS = 50_000_000  # added to a crop set's seed when its crops come from the stem bank


def crops_of(args, checking, hop, frames):
    """The training or checking crops that args.data asks for: mixtures in the bench's conditions
    (conditions) or mixed from the stem bank as the training stream mixes them (stream)."""
    seed = condition_seed(checking, args.crop_set)
    if args.data == "stream":
        return StreamCrops(seed + STREAM_CROPS, args.seconds, args.batch, hop, frames, args.bank,
                           args.voiceless_share)
    return ConditionCrops(seed, args.seconds, args.batch, hop, frames)


def crop_key(args):
    """The crops part of a refinement's cache key. Caches written before sets were numbered hold
    set 0, whose key is therefore the same as theirs."""
    key = {"crops": (args.crops, args.check_crops)}
    if args.crop_set:
        key["crop_set"] = args.crop_set
    if getattr(args, "data", None) == "stream":
        key["bank"] = bank_size(args.bank)
        if args.voiceless_share != VOICELESS_SHARE:
            key["voiceless"] = args.voiceless_share
    return key


def voice_level_db(voice, voice_out):
    """Per crop, the level change (dB) of the direct voice through the filter: the scale of its
    projection onto the voice, as the bench measures the voice's level."""
    scale = (voice_out * voice).sum(-1) / voice.pow(2).sum(-1).clamp(min=1e-12)
    return 20 * torch.log10(scale.clamp(min=1e-3))


def scores(out, voice_out, voice, mixture, skip):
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
                estoi_weight=0.0, *, skip, absent_db=ABSENT_DB, absent_pooled=False):
    """Minus the voiced crops' mean SI-SDR (dB), plus level_weight times the squared distance of
    their mean voice level from wanted_level (dB^2; the bench judges the mean level), plus
    absent_weight times the shortfall of absent_db attenuation where the voice is absent
    (common.losses.absent_penalty, in tens of dB; per crop with absent_pooled), plus
    shape_weight times the voiced crops' voice_shape_error, minus estoi_weight times their mean
    estoi_like. The first skip samples of each crop are left out."""
    sdr, level, voiced = scores(out, voice_out, voice, mixture, skip)
    loss = out.new_zeros(())
    if voiced.any():
        loss = loss - sdr[voiced].mean() + level_weight * (level[voiced].mean() - wanted_level) ** 2
        if shape_weight > 0:
            loss = loss + shape_weight * voice_shape_error(voice[voiced, skip:], voice_out[voiced, skip:]).mean()
        if estoi_weight > 0:
            loss = loss - estoi_weight * estoi_like(voice[voiced, skip:], out[voiced, skip:]).mean()
    if absent_weight > 0:
        loss = loss + absent_weight * absent_penalty(mixture[:, skip:], voice[:, skip:], out[:, skip:], absent_db,
                                                       pooled=absent_pooled)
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
                                      args.estoi_weight, skip=skip, absent_db=args.absent_db,
                                      absent_pooled=args.absent_pooled).item())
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
    set_threads(args.threads)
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
                           args.shape_weight, args.estoi_weight, skip=model.skip, absent_db=args.absent_db,
                           absent_pooled=args.absent_pooled)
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
    parser.add_argument("--crop-set", type=int, default=0,
                        help="which mixtures the training crops are (with --data conditions or stream): 0 those the "
                             "shipped models were refined on, another number other ones; the checking crops "
                             "stay the same")
    parser.add_argument("--bank", default=str(stems.BANK),
                        help="with --data stream: the stem bank the crops are mixed from")
    parser.add_argument("--voiceless-share", type=float, default=VOICELESS_SHARE,
                        help="with --data stream: the share of the crops' sequences without a voice")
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
    parser.add_argument("--absent-pooled", action="store_true",
                        help="judge each crop's voiceless frames together by their energy, as the bench does, "
                             "not frame by frame")
    parser.add_argument("--shape-weight", type=float, default=0.0,
                        help="weight of how far the filter bends the voice's compressed spectrum")
    parser.add_argument("--estoi-weight", type=float, default=0.0,
                        help="weight of the output's ESTOI-like intelligibility score (0 to 1)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--threads", type=int, default=2)
    return parser
