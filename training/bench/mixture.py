"""Mixture simulator for live-stage conditions.

An item is the sum of three components, kept apart so that each can be measured on its own:
- voice: the direct-path voice (the target), phrases separated by voice-absent stretches;
- reverb: the same voice through the rest of a synthetic room response;
- bleed: everything that is not the voice: instruments and backing tracks (with their own room),
  drums, crowd babble and applause, stage noise.
mixture = voice + reverb + bleed, exactly.

Every random choice comes from one generator seeded per item, so an item is a pure function of
(seed, condition, source lists).
"""

import re
import zlib
from fractions import Fraction
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import butter, fftconvolve, resample_poly, sosfilt

from bench import rooms

RATE = 48000


@dataclass
class Condition:
    name: str
    reverb: bool
    bleed: bool
    crowd: bool
    voice: bool = True
    rt60: tuple = (0.2, 2.5)
    drr_db: tuple = (-5.0, 15.0)
    vbr_db: tuple = (-10.0, 20.0)  # voice to bleed (or crowd)
    description: str = ""
    augment: bool = False  # training only: each phrase at its own speed, pitch and tone
    synthetic_share: float = 0.0  # training only: the share of phrases taken from synthetic speech
    # The stream's wider material (off for the fixed items and the bench, whose draws stay as they were):
    voice_kind: str = "voice"  # "sung": the voice sings (phrases from the sung clips)
    ambience: bool = False  # an ambience or effects clip among the bleed
    crowd_spread: bool = False  # crowd talkers in groups at distances and levels of their own


# The five bench conditions, mirroring how quality is judged.
CONDITIONS = {
    "a": Condition("a", reverb=True, bleed=False, crowd=False, rt60=(0.3, 2.2), drr_db=(0.0, 10.0),
                   description="reverberation only"),
    "b": Condition("b", reverb=False, bleed=True, crowd=False, vbr_db=(-5.0, 10.0),
                   description="instrument/music bleed only"),
    "c": Condition("c", reverb=True, bleed=True, crowd=False, rt60=(0.3, 2.2), drr_db=(0.0, 10.0),
                   vbr_db=(-5.0, 10.0), description="reverberation and bleed"),
    "d": Condition("d", reverb=True, bleed=False, crowd=True, rt60=(0.3, 2.2), drr_db=(0.0, 10.0),
                   vbr_db=(-5.0, 10.0), description="crowd babble and applause"),
    "e": Condition("e", reverb=True, bleed=True, crowd=True, voice=False, rt60=(0.3, 2.2), drr_db=(0.0, 10.0),
                   vbr_db=(-5.0, 10.0), description="no voice at all"),
    # A singing voice, measured apart from the spoken conditions: its held notes and steady
    # harmonics are what an instrument's bleed has too.
    "s": Condition("s", reverb=True, bleed=True, crowd=False, rt60=(0.3, 2.2), drr_db=(0.0, 10.0),
                   vbr_db=(-5.0, 10.0), voice_kind="sung", description="sung voice with bleed and reverberation"),
    "h": Condition("h", reverb=False, bleed=False, crowd=False, voice_kind="sung",
                   description="sung voice alone (held notes, melodies)"),
}
SUNG_CONDITIONS = "sh"
# The full training ranges.
TRAINING = Condition("train", reverb=True, bleed=True, crowd=True, description="training ranges")


@dataclass
class Sources:
    """Lists of decoded clips (paths) per kind. Synthetic speech is training material only: the
    bench split never has any."""
    voice: list = field(default_factory=list)
    synthetic: list = field(default_factory=list)
    sung: list = field(default_factory=list)
    music: list = field(default_factory=list)
    loops: list = field(default_factory=list)
    drums: list = field(default_factory=list)
    ambience: list = field(default_factory=list)

    @staticmethod
    def from_cache(cache, split="bench", bench_fraction=0.1):
        """Kept clips of the cache's manifest, split by a stable hash of their path so the bench
        never shares a clip with training."""
        cache = Path(cache)
        lists = {k: [] for k in ("voice", "synthetic", "sung", "music", "loops", "drums", "ambience")}
        manifest = cache / "manifest.tsv"
        if manifest.exists():
            lines = manifest.read_text().splitlines()[1:]
            entries = [line.split("\t") for line in lines]
            entries = [(e[0], e[3]) for e in entries if e[-1] == "ok"]
        else:
            entries = [(p.relative_to(cache).parts[0], str(p.relative_to(cache))) for p in sorted(cache.rglob("*.wav"))
                       if not p.name.endswith(".partial.wav")]
        for kind, rel in sorted(entries):
            if kind not in lists or kind == "synthetic" and split != "train":
                continue
            in_bench = kind != "synthetic" and (zlib.crc32(rel.encode()) % 1000) < bench_fraction * 1000
            if kind == "sung":
                # Sung phrases follow the split of the speech they were made from (their folder
                # says which); those of synthetic voices are training material.
                in_bench = "/psola-bench/" in f"/{rel}"
            elif added_for_training(rel):
                in_bench = False
            if (split == "bench") == in_bench or split == "all":
                lists[kind].append(str(cache / rel))
        return Sources(**lists)


# The bench's backing tracks are the first 30 rendered songs; those rendered since, with varied
# programs and banks, are training material, so that the bench set stays what it was.
BENCH_SONGS = 30
SONG = re.compile(r"(?:^|/)mma-fluidsynth/song(\d+)_")


def added_for_training(rel):
    """Whether a clip came after the bench set was fixed (training material only)."""
    song = SONG.search(rel)
    return song is not None and int(song.group(1)) >= BENCH_SONGS


_cache = {}


def load(path):
    if path not in _cache:
        audio, rate = sf.read(path, dtype="float64", always_2d=True)
        audio = audio.mean(axis=1)
        if rate != RATE:
            raise ValueError(f"{path}: {rate} Hz, expected {RATE}")
        if len(_cache) > 2000:
            _cache.clear()
        _cache[path] = audio
    return _cache[path]


def rms(x):
    return float(np.sqrt(np.mean(np.square(x)) + 1e-20))


def active_rms(x, rate=RATE, range_db=30.0):
    """RMS over the 20 ms frames within range_db of the loudest: the level while sounding."""
    frame = rate // 50
    count = len(x) // frame
    if count == 0:
        return rms(x)
    energy = np.mean(x[:count * frame].reshape(count, frame) ** 2, axis=1)
    top = energy.max()
    if top <= 0:
        return 0.0
    return float(np.sqrt(np.mean(energy[energy > top * 10 ** (-range_db / 10)])))


def trim_silence(x, threshold_db=-50.0):
    frame = RATE // 100
    count = len(x) // frame
    if count == 0:
        return x
    energy = np.mean(x[:count * frame].reshape(count, frame) ** 2, axis=1)
    keep = np.flatnonzero(energy > energy.max() * 10 ** (threshold_db / 10))
    if len(keep) == 0:
        return x[:0]
    return x[keep[0] * frame:(keep[-1] + 1) * frame]


def varied_phrase(rng, clip):
    """The phrase as another voice might say it: resampled by up to 10 % (speed and pitch move
    together, as on tape), then tilted by first-order shelves of up to 6 dB below a few hundred Hz
    and above a few kHz (a chest voice or a thin one, a dull or a bright microphone)."""
    ratio = Fraction(float(rng.uniform(0.9, 1.1))).limit_denominator(40)
    if ratio != 1:
        clip = resample_poly(clip, ratio.denominator, ratio.numerator)
    low = sosfilt(butter(1, rng.uniform(150.0, 500.0), btype="lowpass", fs=RATE, output="sos"), clip)
    high = sosfilt(butter(1, rng.uniform(2000.0, 6000.0), btype="highpass", fs=RATE, output="sos"), clip)
    return clip + (10 ** (rng.uniform(-6, 6) / 20) - 1) * low + (10 ** (rng.uniform(-6, 6) / 20) - 1) * high


def voice_track(rng, files, length, first_gap=(0.3, 1.0), gap=(0.25, 1.2), long_gap=(1.5, 3.0), augment=False,
                synthetic=(), synthetic_share=0.0):
    """Phrases from the voice list laid end to end with gaps, one long voice-absent stretch in
    the middle. Each phrase gets its own level (+-3 dB) as a singer or talker would; with
    augment, also its own speed, pitch and tone (varied_phrase). With a synthetic share, that
    share of the phrases comes from the synthetic list instead (no draw is made without one, so
    tracks without synthetic speech stay as they were)."""
    track = np.zeros(length)
    pos = int(rng.uniform(*first_gap) * RATE)
    long_gap_at = int(rng.uniform(0.35, 0.6) * length)
    long_gap_done = False
    while pos < length:
        chosen = files
        if synthetic_share > 0 and len(synthetic) and rng.random() < synthetic_share:
            chosen = synthetic
        clip = trim_silence(load(chosen[rng.integers(len(chosen))]))
        if len(clip) == 0:
            continue
        if augment:
            clip = varied_phrase(rng, clip)
        clip = clip / (active_rms(clip) + 1e-9) * 10 ** (rng.uniform(-3, 3) / 20)
        end = min(pos + len(clip), length)
        track[pos:end] += clip[:end - pos]
        pos = end
        if not long_gap_done and pos >= long_gap_at:
            pos += int(rng.uniform(*long_gap) * RATE)
            long_gap_done = True
        else:
            pos += int(rng.uniform(*gap) * RATE)
    return track


def loop_to_length(rng, clip, length):
    """A clip from a random start, repeated to the length."""
    if len(clip) == 0:
        return np.zeros(length)
    start = int(rng.integers(0, max(len(clip) - length, 0) + 1)) if len(clip) > length else 0
    out = clip[start:start + length]
    # The clip again and again from its start (at once: a short effect repeats thousands of times).
    return np.concatenate([out, np.resize(clip, length - len(out))])


def drum_pattern(rng, files, length):
    """A simple beat from single drum hits: kick, snare and hi-hat picked by file name."""
    def pick(words):
        chosen = [f for f in files if any(w in Path(f).name.lower() for w in words)]
        return load(chosen[rng.integers(len(chosen))]) if chosen else None
    kick = pick(("kick", "bd", "bass"))
    snare = pick(("snare", "sd", "clap"))
    hat = pick(("hat", "hh", "ride", "cym"))
    out = np.zeros(length)
    beat = 60.0 / rng.uniform(80, 170)
    step = int(beat / 2 * RATE)
    for i in range(0, length // step + 1):
        pos = i * step
        for sample, hit, gain in ((kick, i % 4 == 0 or (i % 8 == 5 and rng.random() < 0.5), 1.0),
                                  (snare, i % 4 == 2, 0.8), (hat, True, 0.35 * rng.uniform(0.6, 1.0))):
            if sample is None or not hit:
                continue
            end = min(pos + len(sample), length)
            if end > pos:
                out[pos:end] += gain * sample[:end - pos]
    return out


def stage_noise(rng, length):
    """Low-level stage noise: pinkish hiss and mains hum with a few harmonics."""
    white = rng.standard_normal(length)
    pink = sosfilt(butter(1, 800, btype="lowpass", fs=RATE, output="sos"), white) * 3 + 0.3 * white
    t = np.arange(length) / RATE
    mains = rng.choice([50.0, 60.0])
    hum = sum(np.sin(2 * np.pi * mains * k * t + rng.uniform(0, 6.3)) / k for k in (1, 2, 3, 5))
    return pink / rms(pink) + 0.3 * rng.uniform(0, 1) * hum / rms(hum)


def applause(rng, length):
    """Synthetic applause: many short band-passed noise bursts at random times and pitches."""
    out = np.zeros(length)
    density = rng.uniform(30, 200)  # claps per second
    count = int(density * length / RATE)
    clap_len = int(0.012 * RATE)
    env = np.exp(-np.arange(clap_len) / (0.0025 * RATE))
    for pos in np.sort(rng.integers(0, max(length - clap_len, 1), count)):
        centre = rng.uniform(800, 3000)
        sos = butter(2, [centre / 1.6, min(centre * 1.6, 0.45 * RATE)], btype="bandpass", fs=RATE, output="sos")
        burst = sosfilt(sos, rng.standard_normal(clap_len)) * env * rng.uniform(0.3, 1.0)
        out[pos:pos + clap_len] += burst
    return out


def babble(rng, files, length, talkers=(6, 16)):
    """Crowd babble from permitted speech: many phrases overlapped, each with its own level."""
    out = np.zeros(length)
    for _ in range(int(rng.integers(*talkers))):
        track = voice_track(rng, files, length, first_gap=(0.0, 2.0), gap=(0.05, 0.8), long_gap=(0.0, 0.5))
        out += track * 10 ** (rng.uniform(-6, 0) / 20)
    return out


def spread_crowd(rng, files, length, room_rt60):
    """A crowd as a vocal microphone hears it in a hall: two to five groups of talkers (3 to 40
    in all), each group at a distance of its own (its direct sound from 5 dB above its room's
    reverberation to 10 dB below) and a level of its own (over 12 dB), and applause in two
    crowds out of three."""
    out = np.zeros(length)
    groups = int(rng.integers(2, 6))
    for _ in range(groups):
        talkers = int(rng.integers(1, 9))
        group = babble(rng, files, length, talkers=(talkers, talkers + 1)) if files else np.zeros(length)
        level = active_rms(group)
        if level <= 0:  # talkers who all begin after the end
            continue
        group = fftconvolve(group / level, _room(rng, max(room_rt60, 0.8), rng.uniform(-10, 5)))[:length]
        out += group * 10 ** (rng.uniform(-12, 0) / 20)
    out /= active_rms(out) + 1e-9
    if rng.random() < 0.67:
        clap = fftconvolve(applause(rng, length), _room(rng, max(room_rt60, 0.8), rng.uniform(-8, 2)))[:length]
        out += clap / (active_rms(clap) + 1e-9) * 10 ** (rng.uniform(-9, 6) / 20)
    return out


def _room(rng, rt60, drr):
    return rooms.synth_room(rng, RATE, rt60, drr).response


def make_item(seed, condition, sources, seconds=None, crowd_drr_db=None):
    """One mixture item: dict of components, the mixture and its parameters. "parts" holds the
    bleed's parts as mixed in ("bleed": the instruments, "crowd": babble and applause; the
    bleed is their sum and the stage noise). crowd_drr_db, for measurements, puts the crowd's
    direct sound that far above its room's reverberation, every other draw unchanged."""
    rng = np.random.default_rng(seed)
    if seconds is None:
        seconds = rng.uniform(8.0, 12.0)
    length = int(seconds * RATE)
    params = {"seed": int(seed), "condition": condition.name, "seconds": round(length / RATE, 3)}

    voices = sources.sung if condition.voice_kind == "sung" else sources.voice
    voice = voice_track(rng, voices, length, augment=condition.augment, synthetic=sources.synthetic,
                        synthetic_share=condition.synthetic_share) if condition.voice else np.zeros(length)
    if condition.voice:
        voice *= 10 ** (rng.uniform(-26, -16) / 20) / active_rms(voice)  # -26 to -16 dBFS while singing

    reverb = np.zeros(length)
    room_rt60 = rng.uniform(*condition.rt60)
    if condition.reverb:
        drr = rng.uniform(*condition.drr_db)
        response = _room(rng, room_rt60, drr)
        if condition.voice:
            reverb = fftconvolve(voice, response[1:])[:length - 1]
            reverb = np.concatenate([[0.0], reverb])
        params.update(rt60=round(room_rt60, 3), drr_db=round(drr, 2))

    bleed = np.zeros(length)
    parts = []
    if condition.bleed:
        music = np.zeros(length)
        choice = rng.integers(3)
        if sources.music and choice != 2:
            music += loop_to_length(rng, load(sources.music[rng.integers(len(sources.music))]), length)
        if sources.loops and choice == 2:
            music += loop_to_length(rng, load(sources.loops[rng.integers(len(sources.loops))]), length)
        if sources.drums and rng.random() < 0.6:
            drums = drum_pattern(rng, sources.drums, length)
            music += drums / (active_rms(drums) + 1e-9) * (active_rms(music) if rms(music) > 1e-6 else 0.1) \
                * 10 ** (rng.uniform(-6, 3) / 20)
        if condition.reverb:
            # Instruments reach the microphone through the same room, from farther away.
            music = fftconvolve(music, _room(rng, room_rt60, rng.uniform(-3, 8)))[:length]
        parts.append(("bleed", music))
    if condition.crowd and condition.crowd_spread:
        parts.append(("crowd", spread_crowd(rng, sources.voice, length, room_rt60)))
    elif condition.crowd:
        crowd = babble(rng, sources.voice, length) if sources.voice else np.zeros(length)
        crowd = crowd / (active_rms(crowd) + 1e-9)
        if rng.random() < 0.6:
            clap = applause(rng, length)
            crowd += clap / (active_rms(clap) + 1e-9) * 10 ** (rng.uniform(-6, 6) / 20)
        crowd_drr = rng.uniform(-8, 0)
        crowd_drr = crowd_drr if crowd_drr_db is None else crowd_drr_db
        crowd = fftconvolve(crowd, _room(rng, max(room_rt60, 0.8), crowd_drr))[:length]
        parts.append(("crowd", crowd))
    if condition.ambience and sources.ambience:
        clip = load(sources.ambience[rng.integers(len(sources.ambience))])
        parts.append(("ambience", loop_to_length(rng, clip, length)))
    reference = active_rms(voice) if condition.voice else 10 ** (-21 / 20)
    mixed_parts = {}
    for name, part in parts:
        vbr = rng.uniform(*condition.vbr_db)
        level = active_rms(part)
        mixed_parts[name] = part / level * reference * 10 ** (-vbr / 20) if level > 0 else np.zeros(length)
        bleed += mixed_parts[name]
        params[f"vbr_{name}_db"] = round(vbr, 2)
    noise_db = rng.uniform(-60, -40)
    bleed += stage_noise(rng, length) * reference * 10 ** (noise_db / 20)
    params["noise_db"] = round(noise_db, 2)

    mixture = voice + reverb + bleed
    peak = np.max(np.abs(mixture))
    if peak > 0.98:  # keep the input unclipped; all components scale together
        scale = 0.98 / peak
        voice, reverb, bleed, mixture = voice * scale, reverb * scale, bleed * scale, mixture * scale
        mixed_parts = {name: part * scale for name, part in mixed_parts.items()}
    f32 = np.float32
    return {"voice": voice.astype(f32), "reverb": reverb.astype(f32), "bleed": bleed.astype(f32),
            "mixture": (voice.astype(f32) + reverb.astype(f32) + bleed.astype(f32)), "params": params,
            "parts": {name: part.astype(f32) for name, part in mixed_parts.items()}}


def item_seed(condition_name, index, base=6000):
    order = "abcde" + SUNG_CONDITIONS
    return base + 1000 * order.index(condition_name) + index if condition_name in order else base + index
