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
clips with seeds of their own; with --data stream, both mixed from the stem bank as the training
stream mixes them; with --rates the network reads them as the engine frames them at
each of those rates in turn, the output staying at 48 kHz);
the model written is the one that scored best on the checking crops, and every check leaves its
own model beside it (OUT-stepN). The run's state is kept beside OUT as well (OUT.state.pt), so
that an interrupted run goes on from its last check.

The loss, the crops and the loop are those of every refinement (common.refinement, which the
Lite refinement uses too); what is the Full model's own is held by FullRefinement.
"""

import functools
import hashlib
import sys
from pathlib import Path

import numpy as np
import torch

from bench.rates import at_rate
from common.refinement import Refinement, arguments, crop_key, crops_of, refine
from full import tables
from full.simplv7 import read_model
from full.train import ENTRY, FADE, RATE, SEED, Crops, OutputPath, analysis_frames, saturation_loss, write_model
from full.twin import FullState, FullTwin, fade_in

SKIP = (FADE + 3) * ENTRY.hop  # the fade-in and the first records' delay are not scored
LATE_LAYERS = range(4, 7)  # the encoder layers --depth encoder trains: narrow maps, cheap to run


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
        return {"frozen": digest.hexdigest(), "depth": a.depth, **crop_key(a), "data": a.data,
                "rates": a.rates}

    def crops(self, checking):
        """The training crops, or with checking the checking crops."""
        a = self.args
        if not set(a.rates) <= set(tables.RATES):
            sys.exit(f"--rates: the engine runs at {', '.join(map(str, tables.RATES))} Hz")
        if a.data in ("conditions", "stream"):
            return crops_of(a, checking, ENTRY.hop, RateFrames(a.rates, a.batch))
        if a.rates != [RATE]:
            sys.exit("--rates needs --data conditions or stream")
        if a.crop_set:
            sys.exit("--crop-set needs --data conditions or stream")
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


def main():
    parser = arguments(__doc__, {"head": "gain curve and output map",
                                 "recurrent": "also the GRUs and the projection",
                                 "encoder": "also the encoder's last three layers and the bottleneck",
                                 "all": "every weight"}, -0.5)
    parser.add_argument("--data", choices=("items", "conditions", "stream"), default="items",
                        help="items: crops of the training items, checked on unseen items; conditions: "
                             "mixtures in the bench's conditions built from training clips; stream: mixed "
                             "from the stem bank as the training stream mixes them")
    parser.add_argument("--items", help="training items")
    parser.add_argument("--items-work", help="where their ideal records are cached (under ideal/)")
    parser.add_argument("--check-items", help="items the network never saw")
    parser.add_argument("--check-work", help="where their ideal records are cached (under ideal/)")
    parser.add_argument("--rates", type=lambda text: [int(r) for r in text.split(",")], default=[RATE],
                        help="with --data conditions or stream: the rates (comma-separated) at which the network reads "
                             "the crops, in turn (the output stays at 48 kHz)")
    parser.add_argument("--curve-lr", type=float, default=1e-3, help="rate of the gain curve")
    parser.add_argument("--saturation-weight", type=float, default=1e-3)
    refine(parser.parse_args(), FullRefinement)


if __name__ == "__main__":
    main()
