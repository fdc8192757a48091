"""Refines a trained Lite model on what the listener hears.

    cd training && /usr/bin/python3 -m lite.refine MODEL OUT --cache /work/cache/sonolve-train/lite-refine.pt

The record phase teaches the network the ideal records, which weighs every band and hop alike
whatever the output makes of them. Here the network's records drive the engine's output path
(lite.train's copy: the broadband weight and the band weights gliding to each record, applied to
the band-pass outputs) and the output is scored as the bench scores it, with the loss, crops and
loop every refinement shares (common.refinement): the output's SI-SDR against the direct voice, the
direct voice's level through the filter held near a wanted level, the attenuation where the voice
is absent, the voice's spectral shape and an ESTOI stand-in. The crops are mixtures built as the
bench builds them (conditions a-e) from the training clips, with seeds of their own, or with
--data stream mixed from the stem bank as the training stream mixes them (singing and crowds of
many talkers among them).

--depth head trains the output layer alone, recurrent also the two LSTMs, all every layer. The
features of each crop are computed once (kept in --cache); the band-pass outputs, 25 signals per
crop, are filtered afresh for every batch, which costs about as much as the step itself.
"""

from pathlib import Path

import numpy as np
import torch
from scipy.signal import sosfilt

from common.refinement import Refinement, arguments, crop_key, crops_of, refine
from lite import newdrv8, tables
from lite.train import RATE, Crops, apply_output_path, frames_of, weight_trajectory, write_model
from lite.twin import LiteNetwork, fade_in

TABLES = tables.rate_tables(RATE)


def band_signals(x, sections):
    """(B, 25, L) from signals (B, L): each signal, then its band-pass outputs, filtered in single
    precision (within 1e-4 of double precision on unit noise, plenty for a loss)."""
    x = np.asarray(x, dtype=np.float32)
    bands = [x] + [sosfilt(s[None].astype(np.float32), x, axis=-1) for s in sections]
    return torch.from_numpy(np.stack(bands, axis=1).astype(np.float32))


class LiteRefinement(Refinement):
    """The Lite model's side of a refinement (see common.refinement.refine)."""

    def __init__(self, args):
        self.args, self.depth = args, args.depth
        self.net = LiteNetwork.from_model(newdrv8.read_model(Path(args.model).read_bytes()), RATE)
        self.sections = Crops.band_sections(RATE)
        self.skip = (self.net.fade_frames + 3) * TABLES.hop  # the fade-in and the first records' delay

    def cache_key(self):
        """The features have no weights: the cached ones serve every model and depth."""
        a = self.args
        return {**crop_key(a), "data": a.data, "seconds": a.seconds, "hop": TABLES.hop}

    def crops(self, checking):
        frames = lambda x: frames_of(torch.from_numpy(x[None]).float(), TABLES.frame_length, TABLES.hop)[0].numpy()
        return crops_of(self.args, checking, TABLES.hop, frames)

    def inputs(self, x, frames):
        return self.net.features(frames)

    def records(self, features):
        """The records (fade-in applied), with the gradient reaching only the trained layers."""
        grad = torch.is_grad_enabled()
        with torch.set_grad_enabled(grad and self.depth == "all"):
            v = self.net.front(features)
        with torch.set_grad_enabled(grad and self.depth != "head"):
            h, _ = self.net.lstm(v)
        records = self.net.head(h)
        return records * fade_in(records.shape[1], self.net.fade_frames, records.dtype)[:, None]

    def __call__(self, inputs, mixture, voice):
        weights = weight_trajectory(self.records(inputs), TABLES.hop, mixture.shape[1])
        return (apply_output_path(band_signals(mixture, self.sections), weights),
                apply_output_path(band_signals(voice, self.sections), weights))

    def parameter_groups(self):
        trained = {"head": [self.net.output_dense], "recurrent": [self.net.lstm, self.net.output_dense],
                   "all": [self.net]}[self.depth]
        for p in self.net.parameters():
            p.requires_grad_(False)
        params = [p for module in trained for p in module.parameters()]
        for p in params:
            p.requires_grad_(True)
        return [{"params": params, "lr": self.args.lr}]

    def arrays(self):
        return self.net.export_weights()

    def load_arrays(self, arrays):
        self.net.import_weights(arrays)

    def write(self, path):
        write_model(self.net, path)


def main():
    parser = arguments(__doc__, {"recurrent": "the LSTMs and the output layer", "head": "the output layer",
                                 "all": "every layer"}, -0.7)
    parser.add_argument("--data", choices=("conditions", "stream"), default="conditions",
                        help="conditions: mixtures in the bench's conditions built from training clips; stream: "
                             "mixed from the stem bank as the training stream mixes them")
    refine(parser.parse_args(), LiteRefinement)


if __name__ == "__main__":
    main()
