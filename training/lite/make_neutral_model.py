"""Writes the neutral Lite model: a seeded, untrained network whose output layer is zero, so the
engine runs its full analysis and leaves the signal untouched (every record is zero). The tests
use it; it was also the program's Lite model until a trained one replaced it.

    PYTHONPATH=training /usr/bin/python3 -m lite.make_neutral_model OUT.newdrv8
"""

import sys

import torch

from lite import newdrv8, tables
from lite.twin import LiteNetwork


def neutral_model_bytes():
    torch.manual_seed(0)
    rate_tables = [tables.rate_tables(rate) for rate in tables.RATES]
    net = LiteNetwork(newdrv8.LiteParameters(), rate_tables[tables.RATES.index(48000)])
    with torch.no_grad():
        net.output_dense.weight.zero_()
        net.output_dense.bias.zero_()
    model = net.to_model(rate_tables)
    model.weights = newdrv8.with_half_matrices(model.weights)
    return newdrv8.write_model(model)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "resources/models/lite.newdrv8"
    with open(out, "wb") as f:
        f.write(neutral_model_bytes())


if __name__ == "__main__":
    main()
