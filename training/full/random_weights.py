"""Seeded random weights of a plausible scale for every tensor of the Full network.

Used for parity tests and as the untrained start of the neutral model: activations stay in the
ranges a trained network sees (gates neither saturated nor dead, GRU-3 units spread over the
gain curve's domain), so a comparison exercises every branch of every unit.
"""

import numpy as np

from full import layout


def random_weights(rng):
    weights = {}
    for name, shape in layout.weight_layout():
        if name.endswith("_weight") or name.endswith("_weightIh") or name.endswith("_weightHh"):
            fan_in = int(np.prod(shape[1:]))
            value = rng.uniform(-1.0, 1.0, shape) * np.sqrt(3.0 / fan_in)
        elif name.endswith("Taps"):
            value = rng.uniform(-0.4, 0.4, shape)
        elif name.endswith("negSlope"):
            value = rng.uniform(0.05, 0.3, shape)
        elif name.endswith("posSlope"):
            value = rng.uniform(0.7, 1.2, shape)
        elif name == "gainCurve":
            # Mostly falling, dipping below the -30 dB floor at the end so the floor is reached.
            value = np.linspace(1.0, 0.02, shape[0]) + rng.uniform(-0.01, 0.01, shape)
        elif name == "outputMap":
            value = rng.uniform(-1.0, 1.0, shape) * np.sqrt(3.0 / shape[1])
        else:
            value = rng.uniform(-0.2, 0.2, shape)
        weights[name] = value.astype(np.float32)
    weights["gru3_biasIh"][2 * layout.NUM_BANDS:] += 0.5  # spread the units over [0, 1]
    return weights
