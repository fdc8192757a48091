"""Writes the neutral Full model: any network weights, an output map of zeros.

With a zero output map every band target is 0 dB, so the engine leaves the sound unchanged
while all its machinery (analysis, worker, bells) runs. The program carries this model until a
trained one replaces it. The network weights are small seeded random values rather than zeros,
so the analysis does real work at its real cost.
"""

import argparse
import pathlib

import numpy as np

from full import layout, tables
from full.random_weights import random_weights
from full.simplv7 import with_half_matrices, write_model


def neutral_weights(seed=1):
    weights = random_weights(np.random.default_rng(seed))
    weights["outputMap"] = np.zeros((layout.NUM_BANDS, layout.NUM_BANDS), dtype=np.float32)
    return weights


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parents[2] / "resources/models/full.simplv7"))
    args = parser.parse_args()
    data = write_model(with_half_matrices(neutral_weights()), tables.all_entries())
    path = pathlib.Path(args.out)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    print(f"{path}: {len(data)} bytes, rates {', '.join(str(r) for r in tables.RATES)}")


if __name__ == "__main__":
    main()
