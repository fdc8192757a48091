"""Shapes and file order of everything a "SIMPLV7" model carries.

The engine reads the weights in exactly this order; the twin, the writer and the reader all walk
the same list, so the three can never disagree about where a tensor lives in the file.
"""

SPECTRUM_BINS = 512
NUM_BANDS = 128
FADE_IN_FRAMES = 125
INPUT_WIDTH = SPECTRUM_BINS + 1

# (input channels, output channels, input width, stride) of the seven encoder layers.
ENCODER = [
    (2, 32, 513, 1),
    (32, 32, 511, 2),
    (32, 32, 255, 2),
    (32, 32, 127, 2),
    (32, 32, 63, 2),
    (32, 64, 31, 2),
    (64, 128, 15, 2),
]
BLOCK_DELAYS = (1, 2, 4, 8, 16)
BLOCK_LAYERS = 6  # layers 0 to 5 carry temporal blocks
KEPT_POSITIONS = (0, 1, 2, 4, 5, 6)
BOTTLENECK_IN = 128 * len(KEPT_POSITIONS)
GRU_WIDTH = 192
PROJECTION_WIDTH = 64
GAIN_CURVE_POINTS = 257

TWO_SLOPE_PARTS = ("bias", "negSlope", "shift", "posSlope")


def out_width(layer):
    _, _, width, stride = ENCODER[layer]
    return (width - 3) // stride + 1


def out_channels(layer):
    return ENCODER[layer][1]


def weight_layout():
    """(name, shape) of the network tensors in file order."""
    items = []
    for layer, (cin, cout, _, _) in enumerate(ENCODER):
        items.append((f"conv{layer}_weight", (cout, cin, 3)))
    items.append(("conv0_bias", (32,)))
    for layer in range(1, len(ENCODER)):
        for part in TWO_SLOPE_PARTS:
            items.append((f"conv{layer}_{part}", (out_channels(layer),)))
    for layer in range(BLOCK_LAYERS):
        channels = out_channels(layer)
        for delay in BLOCK_DELAYS:
            prefix = f"block{layer}_{delay}"
            items.append((f"{prefix}_delayedTaps", (channels, 3)))
            items.append((f"{prefix}_currentTaps", (channels, 3)))
            for part in TWO_SLOPE_PARTS:
                items.append((f"{prefix}_{part}", (channels,)))
    items.append(("bottleneck_weight", (GRU_WIDTH, BOTTLENECK_IN)))
    for part in TWO_SLOPE_PARTS:
        items.append((f"bottleneck_{part}", (GRU_WIDTH,)))
    for gru in ("gru1", "gru2"):
        items += [(f"{gru}_weightIh", (3 * GRU_WIDTH, GRU_WIDTH)), (f"{gru}_weightHh", (3 * GRU_WIDTH, GRU_WIDTH)),
                  (f"{gru}_biasIh", (3 * GRU_WIDTH,)), (f"{gru}_biasHh", (3 * GRU_WIDTH,))]
    items.append(("projection_weight", (PROJECTION_WIDTH, GRU_WIDTH)))
    items += [("gru3_weightIh", (3 * NUM_BANDS, PROJECTION_WIDTH)), ("gru3_weightHh", (3 * NUM_BANDS, NUM_BANDS)),
              ("gru3_biasIh", (3 * NUM_BANDS,)), ("gru3_biasHh", (3 * NUM_BANDS,))]
    items.append(("gainCurve", (GAIN_CURVE_POINTS,)))
    items.append(("outputMap", (NUM_BANDS, NUM_BANDS)))
    return items


RATE_TABLE_LAYOUT = [
    ("dcCoefficient", ()),
    ("levelDecay", ()),
    ("bellTan", (NUM_BANDS,)),
    ("bellQ", (NUM_BANDS,)),
    ("rampFactor", (NUM_BANDS,)),
    ("interactionMatrix", (NUM_BANDS, NUM_BANDS)),
]


def size_of(shape):
    n = 1
    for s in shape:
        n *= s
    return n


NETWORK_FLOATS = sum(size_of(shape) for _, shape in weight_layout())
RATE_TABLE_FLOATS = sum(size_of(shape) for _, shape in RATE_TABLE_LAYOUT)

assert NETWORK_FLOATS == 752033
assert RATE_TABLE_FLOATS == 16770
