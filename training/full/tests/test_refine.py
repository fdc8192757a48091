"""The head refinement's score: SI-SDR of the output, the voice's level through the filter, and
which crops count as voiced."""

import numpy as np
import pytest
import torch

from common import refinement
from full import refine

LENGTH = refine.SKIP + 48000


def signals(seed=1):
    rng = np.random.default_rng(seed)
    voice = torch.from_numpy(rng.standard_normal((1, LENGTH)).astype(np.float32))
    rest = torch.from_numpy(rng.standard_normal((1, LENGTH)).astype(np.float32))
    return voice, voice + rest


@pytest.mark.parametrize("gain, level", [(1.0, 0.0), (0.5, -6.02), (2.0, 6.02)])
def test_voice_level_is_the_gain_on_the_voice(gain, level):
    voice, mixture = signals()
    _, measured, voiced = refinement.scores(mixture, gain * voice, voice, mixture, refine.SKIP)
    assert measured.item() == pytest.approx(level, abs=0.01)
    assert voiced.item()


def test_crop_without_voice_is_not_voiced():
    voice, mixture = signals()
    _, _, voiced = refinement.scores(mixture, 0 * voice, 0 * voice, mixture - voice, refine.SKIP)
    assert not voiced.item()


def test_removing_the_rest_and_keeping_the_level_score_best():
    voice, mixture = signals()
    score = lambda out, voice_out: refinement.refine_loss(out, voice_out, voice, mixture, -0.5, 1.0, 0.0,
                                                          skip=refine.SKIP).item()
    passed = score(mixture, voice)
    isolated = score(voice, voice)
    thinned = score(0.5 * voice, 0.5 * voice)  # same SI-SDR, the voice 6 dB down
    assert isolated < passed - 20  # the SI-SDR goes from 0 dB to the clamp at 40 dB
    assert thinned == pytest.approx(isolated + 5.52 ** 2 - 0.5 ** 2, abs=0.05)


def test_voice_shape_counts_weak_bands():
    # Losing a tone 30 dB under the voice's main one changes its energy by 0.004 dB, yet bends
    # its shape more than taking the whole voice down by 0.9 dB.
    t = np.arange(LENGTH) / 48000
    low, high = np.sin(2 * np.pi * 200 * t), 0.03 * np.sin(2 * np.pi * 5000 * t)
    voice = torch.tensor(np.array([low + high]), dtype=torch.float32)
    without_high = torch.tensor(np.array([low]), dtype=torch.float32)
    assert refinement.voice_shape_error(voice, voice).item() == 0.0
    quieter = refinement.voice_shape_error(voice, 0.9 * voice).item()
    assert refinement.voice_shape_error(voice, without_high).item() > 3 * quieter


def test_estoi_stand_in_follows_the_measure():
    # Noise with a syllable-like envelope, against noise at falling signal-to-noise ratios: the
    # stand-in tracks the bench's ESTOI (measured up to 0.06 above it) and keeps its order.
    from bench import metrics
    rng = np.random.default_rng(7)
    t = np.arange(4 * 48000) / 48000
    envelope = 1.0 + 0.9 * np.sin(2 * np.pi * 3.7 * t) * np.sin(2 * np.pi * 0.9 * t + 1.0)
    clean = envelope * rng.standard_normal(len(t))
    noise = rng.standard_normal(len(t)) * np.sqrt(np.mean(clean ** 2))
    ours, measured = [], []
    for snr_db in (20.0, 5.0, -5.0):
        processed = clean + noise * 10 ** (-snr_db / 20)
        measured.append(metrics.estoi(clean, processed, 48000))
        ours.append(refinement.estoi_like(torch.tensor(clean[None], dtype=torch.float32),
                                          torch.tensor(processed[None], dtype=torch.float32)).item())
    np.testing.assert_allclose(ours, measured, atol=0.08)
    assert ours[0] > ours[1] > ours[2]


def test_frames_at_other_rates_see_the_same_sound_at_the_same_time():
    # A 1 kHz tone from 0.1 s on, framed in turn at 48, 96 and 44.1 kHz: the same frame count,
    # each rate's frame length, the first frame with the tone and the tone's bin the same.
    from full.train import analysis_frames
    t = np.arange(9600) / 48000
    x = np.where(t >= 0.1, np.sin(2 * np.pi * 1000 * t), 0.0)
    framer = refine.RateFrames([48000, 96000, 44100], batch_size=1)
    framed = [framer(x) for _ in range(3)]
    np.testing.assert_array_equal(framed[0], analysis_frames(x))
    for frames, length in zip(framed, (1536, 3072, 1411)):
        assert frames.shape == (25, length)
        energy = (frames ** 2).sum(-1)
        assert np.argmax(energy > 0.01 * energy.max()) == 12
        assert np.argmax(np.abs(np.fft.rfft(frames[-1]))[1:513]) + 1 == 32


@pytest.mark.parametrize("depth", ["head", "recurrent", "encoder", "all"])
def test_each_depth_splits_the_network_without_changing_it(tmp_path, depth):
    """The cached inputs and the trained layers after them give the whole network's records, and
    the gradient reaches the first trained layer."""
    from argparse import Namespace
    from full.random_weights import random_weights
    from full.train import write_model
    from full.twin import FullState, FullTwin

    net = FullTwin(fused_kernels=True).load_arrays(random_weights(np.random.default_rng(3)))
    write_model(net, tmp_path / "model.simplv7")
    model = refine.FullRefinement(Namespace(model=str(tmp_path / "model.simplv7"), depth=depth, lr=1e-4,
                                            curve_lr=1e-3))
    model.path = lambda records, mixture, voice: (records, None)
    net = model.net  # the weights as the file holds them (matrices rounded to half precision)

    rng = np.random.default_rng(4)
    x = torch.from_numpy(rng.standard_normal((2, 40 * refine.ENTRY.hop)).astype(np.float32) * 0.1)
    frames = torch.from_numpy(np.stack([refine.analysis_frames(s.numpy()) for s in x]).astype(np.float32))
    with torch.no_grad():
        whole = net(frames, FullState(2), refine.level_decay(frames.shape[-1]))
        inputs = model.inputs(x, frames)
    model.parameter_groups()
    records, _ = model(inputs, x, None)
    assert records.shape == whole.shape
    assert torch.allclose(records, whole, atol=0.01 * whole.abs().max().item())

    records.pow(2).mean().backward()
    first = {"head": "gainCurve", "recurrent": "gru1_weightIh", "encoder": "conv4_weight",
             "all": "conv0_weight"}[depth]
    assert net.w(first).grad is not None and net.w(first).grad.abs().sum() > 0
    if depth != "all":
        assert net.w("conv3_weight").grad is None
