import xml.etree.ElementTree as ET

import numpy as np
import pytest
import soundfile as sf
from scipy.signal import lfilter

from data import recipe, sung

RATE = 48000


def spoken_vowel(f0, seconds, formants=((700, 80), (1200, 100), (2600, 150))):
    """A pulse train at f0 through three formant resonators: a steady 'ah'."""
    x = np.zeros(int(seconds * RATE))
    x[::int(round(RATE / f0))] = 1.0
    for centre, bandwidth in formants:
        r = np.exp(-np.pi * bandwidth / RATE)
        x = lfilter([1 - r], [1, -2 * r * np.cos(2 * np.pi * centre / RATE), r * r], x)
    return 0.5 * x / np.max(np.abs(x))


def measured_f0(y, low=60, high=900):
    """f0 of a steady stretch by its autocorrelation: the shortest lag in the voice's range
    whose peak is within 10 % of the strongest (a periodic signal peaks at every multiple)."""
    y = y - y.mean()
    r = np.fft.irfft(np.abs(np.fft.rfft(y, 2 * len(y))) ** 2)[:len(y)]
    lo, hi = int(RATE / high), int(RATE / low)
    peaks = [k for k in range(lo, hi) if r[k - 1] < r[k] >= r[k + 1]]
    top = max(r[k] for k in peaks)
    lag = next(k for k in peaks if r[k] >= 0.9 * top)
    a, b, c = r[lag - 1], r[lag], r[lag + 1]
    return RATE / (lag + 0.5 * (a - c) / (a - 2 * b + c))


def grains_of(f0=140, seconds=0.25):
    x = spoken_vowel(f0, seconds)
    found = sung.vowels(x, RATE)
    assert len(found) == 1
    a, b, f = found[0]
    assert abs(f - f0) / f0 < 0.01
    return sung.Grains(x[a:b], f, RATE)


@pytest.mark.parametrize("target", [98.0, 140.0, 220.0, 280.0])
def test_psola_sings_the_asked_pitch_and_length(target):
    grains = grains_of()
    seconds = 3.0  # twelve times the spoken vowel
    y = sung.psola(grains, sung.note_contour(target, seconds, RATE), RATE)
    assert len(y) == int(seconds * RATE)
    middle = y[RATE // 2:-RATE // 2]
    assert abs(measured_f0(middle) - target) / target < 0.01
    # Held the whole length: no gap or fade anywhere.
    frames = np.sqrt(np.mean(middle[:len(middle) // 480 * 480].reshape(-1, 480) ** 2, axis=1))
    assert frames.min() > 0.5 * np.median(frames)


def test_psola_keeps_the_formants():
    # Re-pitched, the spectrum's envelope peaks where the vowel's first formant is.
    y = sung.psola(grains_of(), sung.note_contour(210, 2.0, RATE), RATE)
    spectrum = np.abs(np.fft.rfft(y * np.hanning(len(y))))
    freqs = np.fft.rfftfreq(len(y), 1 / RATE)
    band = (freqs > 300) & (freqs < 1000)
    assert 500 < freqs[band][np.argmax(spectrum[band])] < 900


def test_vibrato_moves_the_pitch_by_the_asked_cents():
    grains = grains_of()
    contour = sung.note_contour(200, 3.0, RATE, vibrato_hz=6.0, vibrato_cents=80, onset=0.0)
    y = sung.psola(grains, contour, RATE)
    f0, voiced, _ = sung.f0_track(y, RATE)
    cents = 1200 * np.log2(f0[voiced][100:-20] / 200)
    assert 60 < np.percentile(cents, 98) < 100 and -100 < np.percentile(cents, 2) < -60


def test_vibrato_warp_moves_a_tone_by_the_asked_cents():
    t = np.arange(3 * RATE) / RATE
    y = sung.vibrato_warp(np.sin(2 * np.pi * 220 * t), RATE, 5.5, 50, onset=0.0)
    f0, voiced, _ = sung.f0_track(y, RATE)
    cents = 1200 * np.log2(f0[voiced][20:-20] / 220)
    assert 35 < np.percentile(cents, 98) < 60 and -60 < np.percentile(cents, 2) < -35


@pytest.mark.parametrize("style", ["held", "legato", "staccato"])
def test_melodies_span_an_octave_or_more(style):
    for seed in range(50):
        notes = sung.melody(np.random.default_rng(seed), 200.0, style)
        f = [f0 for f0, _ in notes]
        assert 12 - 1e-6 <= 12 * np.log2(max(f) / min(f)) <= 18
        if style == "held":
            assert all(1.0 <= d <= 4.0 for _, d in notes)


def test_phrase_from_a_spoken_clip():
    pause = np.zeros(RATE // 4)
    clip = np.concatenate([pause, spoken_vowel(120, 0.15), pause, spoken_vowel(125, 0.2, ((300, 60), (2200, 120))),
                           pause])
    made = sung.phrase_from_clip(clip, RATE, np.random.default_rng(3))
    assert made is not None
    y, info = made
    assert len(y) > RATE and np.max(np.abs(y)) <= 0.9 + 1e-9
    low, high = sung.MALE_RANGE
    assert all(low * 0.999 <= f <= high * 1.001 for f, _ in info["notes"])  # a low speaker sings low
    assert sung.phrase_from_clip(np.random.default_rng(0).standard_normal(RATE) * 0.1, RATE,
                                 np.random.default_rng(3)) is None  # noise has no vowels


def test_sung_phrases_follow_their_source_speech_split(tmp_path):
    from bench.mixture import Sources
    rels = [f"voice/asterisk-en/asterisk_sounds_en_prompt{i:03d}.wav" for i in range(60)]
    for rel in rels:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        sf.write(tmp_path / rel, np.zeros(RATE), RATE, subtype="PCM_16")
    bench = {str(tmp_path / rel) for rel in rels} & set(Sources.from_cache(tmp_path, "bench").voice)
    assert 0 < len(bench) < len(rels)
    for rel in rels:
        out = recipe.psola_target(tmp_path, rel, 0)
        assert out.parent.name == ("psola-bench" if str(tmp_path / rel) in bench else "psola-train")
        assert sung.source_of(out.name) == rel


def test_festival_scores_are_well_formed():
    plan = sung.festival_plan(7, 3, ["bus", "cat", "sun"])
    assert {voice for _, _, voice, _, _ in plan} == {v for v, _, _ in sung.FESTIVAL_SINGERS}
    for folder, name, voice, xml, vibrato in plan:
        root = ET.fromstring(xml.split("\n", 2)[2])
        pitches = [float(p.get("FREQ")) for p in root.iter("PITCH")]
        low, high = sung.MALE_RANGE[0] * 0.999, sung.FEMALE_RANGE[1] * 1.001
        assert len(pitches) >= 2 and all(low <= f <= high for f in pitches)
        if vibrato:
            assert 5.0 <= vibrato[0] <= 7.0 and 20 <= vibrato[1] <= 100


def test_pitch_marks_keep_a_period_apart_where_peaks_come_early():
    # On a falling ramp every search window peaks at its start: the marks must still advance by
    # most of a period instead of closing up (and never ending).
    x = -np.arange(RATE // 4, dtype=float)
    marks = sung.pitch_marks(x, 200.0, RATE)
    assert np.all(np.diff(marks) >= 0.6 * RATE / 200)
