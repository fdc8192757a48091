from pathlib import Path

import numpy as np
import pytest

from bench import metrics, mixture, rooms
from bench.tests.conftest import RATE
from common.items import training_condition


@pytest.fixture(scope="module")
def sources(fake_cache):
    return mixture.Sources.from_cache(fake_cache, split="all")


def test_sources_split_is_disjoint_and_complete(fake_cache):
    bench = mixture.Sources.from_cache(fake_cache, split="bench", bench_fraction=0.5)
    train = mixture.Sources.from_cache(fake_cache, split="train", bench_fraction=0.5)
    every = mixture.Sources.from_cache(fake_cache, split="all")
    for kind in ("voice", "music", "drums"):
        a, b = set(getattr(bench, kind)), set(getattr(train, kind))
        assert not a & b and a | b == set(getattr(every, kind))


def test_synthetic_speech_is_training_material_only(fake_cache):
    train = mixture.Sources.from_cache(fake_cache, split="train", bench_fraction=0.5)
    assert len(train.synthetic) == 3 and not any("synthetic" in path for path in train.voice)
    for split in ("bench", "all"):
        assert mixture.Sources.from_cache(fake_cache, split=split, bench_fraction=0.5).synthetic == []


def test_sung_phrases_follow_the_split_of_the_speech_they_were_made_from(fake_cache):
    for fraction in (0.0, 0.5, 1.0):
        bench = mixture.Sources.from_cache(fake_cache, split="bench", bench_fraction=fraction).sung
        train = mixture.Sources.from_cache(fake_cache, split="train", bench_fraction=fraction).sung
        assert [Path(p).parent.name for p in bench] == ["psola-bench"]
        assert sorted(Path(p).parent.name for p in train) == ["festival-voice", "psola-train"]


def test_a_sung_condition_takes_its_voice_from_the_sung_phrases(sources):
    condition = mixture.Condition("t", reverb=False, bleed=True, crowd=True, voice_kind="sung", ambience=True,
                                  crowd_spread=True)
    item = mixture.make_item(3, condition, sources, seconds=4.0)
    power = np.abs(np.fft.rfft(item["voice"])) ** 2
    assert power[len(power) * 11 // 24:].sum() / power.sum() > 0.99  # above 11 kHz: the sung tone
    assert set(item["parts"]) == {"bleed", "crowd"}  # the fake cache has no ambience clip to add


@pytest.mark.parametrize("share, low, high", [(0.0, 0.0, 0.01), (0.5, 0.1, 0.9), (1.0, 0.99, 1.0)])
def test_synthetic_share_of_the_phrases(fake_cache, share, low, high):
    train = mixture.Sources.from_cache(fake_cache, split="train", bench_fraction=0.5)
    track = mixture.voice_track(np.random.default_rng(7), train.voice, 20 * RATE, synthetic=train.synthetic,
                                synthetic_share=share)
    power = np.abs(np.fft.rfft(track)) ** 2
    synthetic = power[len(power) * 8 // 24:].sum() / power.sum()  # above 8 kHz: the synthetic tone
    assert low <= synthetic <= high
    if share == 0.0:  # no draw for the share: the track is the one built without synthetic speech
        np.testing.assert_array_equal(track, mixture.voice_track(np.random.default_rng(7), train.voice, 20 * RATE))


@pytest.mark.parametrize("name", sorted(mixture.CONDITIONS))
def test_same_seed_same_item(sources, name):
    condition = mixture.CONDITIONS[name]
    first = mixture.make_item(11, condition, sources, seconds=3.0)
    mixture._cache.clear()
    second = mixture.make_item(11, condition, sources, seconds=3.0)
    for key in ("voice", "reverb", "bleed", "mixture"):
        np.testing.assert_array_equal(first[key], second[key])
    assert first["params"] == second["params"]
    other = mixture.make_item(12, condition, sources, seconds=3.0)
    assert not np.array_equal(first["mixture"], other["mixture"])


@pytest.mark.parametrize("name, has_voice, has_reverb, has_bleed", [
    ("a", True, True, False),
    ("b", True, False, True),
    ("c", True, True, True),
    ("d", True, True, True),
    ("e", False, False, True),
])
def test_components_follow_the_condition(sources, name, has_voice, has_reverb, has_bleed):
    item = mixture.make_item(5, mixture.CONDITIONS[name], sources, seconds=4.0)
    np.testing.assert_allclose(item["mixture"], item["voice"] + item["reverb"] + item["bleed"], atol=1e-6)
    assert (np.max(np.abs(item["voice"])) > 0) == has_voice
    assert (np.max(np.abs(item["reverb"])) > 0) == has_reverb
    bleed_db = 20 * np.log10(mixture.rms(item["bleed"]) / max(mixture.rms(item["voice"]), 1e-9))
    # Conditions without bleed still carry stage noise, 40 dB or more below the voice.
    assert (bleed_db > -30) == has_bleed or not has_voice
    assert np.max(np.abs(item["mixture"])) <= 0.99
    # The bleed is its parts and the stage noise, which lies far below them.
    if item["parts"]:
        rest = item["bleed"] - sum(item["parts"].values())
        assert 20 * np.log10(mixture.rms(rest) / mixture.rms(item["bleed"])) < -30


@pytest.mark.parametrize("low, high", [(-5.0, -5.0), (10.0, 10.0)])
def test_voice_to_bleed_ratio_is_as_drawn(sources, low, high):
    condition = mixture.Condition("t", reverb=False, bleed=True, crowd=False, vbr_db=(low, high))
    item = mixture.make_item(3, condition, sources, seconds=4.0)
    # The stage noise in the bleed lies 40 dB or more below the voice and barely moves the ratio.
    measured = 20 * np.log10(mixture.active_rms(item["voice"]) / mixture.active_rms(item["bleed"]))
    assert measured == pytest.approx(low, abs=1.0)


def test_voice_track_has_a_voice_absent_stretch(sources):
    rng = np.random.default_rng(4)
    track = mixture.voice_track(rng, sources.voice, 8 * RATE)
    _, absent, length = metrics.voice_activity(track, RATE)
    longest = max(len(run) for run in np.split(absent, np.flatnonzero(np.diff(absent.astype(int))) + 1) if run[0])
    assert longest * length >= 1.0 * RATE


@pytest.mark.parametrize("rt60, drr", [(0.3, 0.0), (1.0, 5.0), (2.2, 10.0), (0.2, -5.0), (2.5, 15.0)])
def test_room_meets_rt60_and_drr(rt60, drr):
    room = rooms.synth_room(np.random.default_rng(1), RATE, rt60, drr)
    assert room.response[0] == 1.0
    assert rooms.measured_drr_db(room.response) == pytest.approx(drr, abs=0.01)
    assert rooms.measured_rt60(room.response, RATE) == pytest.approx(rt60, rel=0.1)


def test_varied_phrases_move_speed_and_pitch_together():
    t = np.arange(RATE) / RATE
    tone = np.sin(2 * np.pi * 1000.0 * t)
    for seed in range(6):
        varied = mixture.varied_phrase(np.random.default_rng(seed), tone)
        speed = len(tone) / len(varied)
        assert 0.89 < speed < 1.11
        spectrum = np.abs(np.fft.rfft(varied * np.hanning(len(varied))))
        pitch = np.argmax(spectrum) * RATE / len(varied)
        assert pitch == pytest.approx(1000.0 * speed, rel=0.01)
        # a shelf moves a 1 kHz tone's level by far less than its 6 dB
        assert abs(20 * np.log10(mixture.rms(varied) / mixture.rms(tone))) < 3.0


def test_crowd_room_moved_alone(sources):
    """Moving the crowd's room for a measurement leaves every other draw as it was."""
    condition = mixture.Condition("t", reverb=True, bleed=True, crowd=True)
    drawn = mixture.make_item(9, condition, sources, seconds=4.0)
    moved = mixture.make_item(9, condition, sources, seconds=4.0, crowd_drr_db=8.0)
    for key in ("voice", "reverb"):
        np.testing.assert_array_equal(drawn[key], moved[key])
    np.testing.assert_array_equal(drawn["parts"]["bleed"], moved["parts"]["bleed"])
    assert drawn["params"] == moved["params"]
    assert not np.allclose(drawn["parts"]["crowd"], moved["parts"]["crowd"])


def test_training_voice_drr_range_moves_the_voice_room_alone(sources):
    """A narrower voice range for the training items changes the voice's reverberation and
    nothing else: the rest of each item is drawn as before."""
    reverberant = 0
    for seed in range(12):
        default = training_condition(np.random.default_rng(seed))
        narrowed = training_condition(np.random.default_rng(seed), (8.0, 15.0))
        assert (default.reverb, default.bleed, default.crowd, default.voice) == \
            (narrowed.reverb, narrowed.bleed, narrowed.crowd, narrowed.voice)
        if not (default.reverb and default.voice):
            continue
        reverberant += 1
        drawn = mixture.make_item(seed, default, sources, seconds=3.0)
        moved = mixture.make_item(seed, narrowed, sources, seconds=3.0)
        # a louder mixture is scaled down whole to stay unclipped, so compare up to that scale
        scale = mixture.rms(moved["voice"]) / mixture.rms(drawn["voice"])
        for a, b in [(drawn["voice"], moved["voice"])] + [(drawn["parts"][n], moved["parts"][n]) for n in drawn["parts"]]:
            np.testing.assert_allclose(b, scale * a, rtol=1e-4, atol=1e-6)
        assert 8.0 <= moved["params"]["drr_db"] <= 15.0
        assert {k: v for k, v in drawn["params"].items() if k != "drr_db"} == \
            {k: v for k, v in moved["params"].items() if k != "drr_db"}
    assert reverberant >= 3


def test_songs_rendered_after_the_bench_was_fixed_are_training_material(tmp_path):
    import soundfile as sf
    folder = tmp_path / "music" / "mma-fluidsynth"
    folder.mkdir(parents=True)
    for name in ("song000_Pop", "song029_Waltz", "song030_Ska_fluidr3", "song350_Tango_timgm6mb"):
        sf.write(folder / f"{name}.wav", np.zeros(100), RATE, subtype="PCM_16")
    bench = mixture.Sources.from_cache(tmp_path, split="bench", bench_fraction=1.0)
    train = mixture.Sources.from_cache(tmp_path, split="train", bench_fraction=1.0)
    assert sorted(Path(p).stem for p in bench.music) == ["song000_Pop", "song029_Waltz"]
    assert sorted(Path(p).stem for p in train.music) == ["song030_Ska_fluidr3", "song350_Tango_timgm6mb"]
