"""Sung phrases from spoken vowels: pitch-synchronous re-pitching and lengthening (TD-PSOLA).

A spoken prompt has vowels of 50-200 ms at a speaking pitch. Cut out, marked period by period
and laid again period by period at a note's pitch, a vowel becomes a held note of any length
and melody with the speaker's own voice, formants and noise: what a vocal microphone hears on
stage and the recorded prompts never hold.

numpy and scipy only. Everything here works on float arrays at the cache's rate.
"""

import re
import zlib

import numpy as np
from scipy.signal import resample_poly

ANALYSIS_RATE = 16000
F0_RANGE = (65.0, 500.0)
HOP = 0.005            # s between f0 frames
WINDOW = 0.04          # s analysed per frame: two periods of the lowest f0
VOICED_THRESHOLD = 0.2  # the difference function's dip at the period, as in a clean vowel
MIN_VOWEL = 0.06       # s of steady voicing that count as a vowel
BENCH_FRACTION = 0.1   # as the bench's split: clips whose crc32(path) % 1000 < 100 are bench only

# Singing ranges (Hz): a low male and a high female voice's usual notes.
MALE_RANGE = (98.0, 392.0)     # G2-G4
FEMALE_RANGE = (175.0, 880.0)  # F3-A5


def in_bench(rel):
    """True when the clip at cache path rel (e.g. 'voice/asterisk-en/x.wav') belongs to the
    bench split: the bench's own rule, so a sung phrase goes where its source speech goes."""
    return zlib.crc32(rel.encode()) % 1000 < BENCH_FRACTION * 1000


def source_tag(rel):
    """The source clip's cache path as one file-name part ('/' can't be in it; '+' is in no
    cache name), so each phrase names the speech it was made from."""
    rel = rel[:-4] if rel.endswith(".wav") else rel
    return rel.replace("/", "+")


def source_of(name):
    """Inverse of source_tag for a phrase file name '<tag>+pNN.wav'."""
    tag = name.rsplit("+", 1)[0]
    return tag.replace("+", "/") + ".wav"


# Analysis -------------------------------------------------------------------------------------
def f0_track(x, rate):
    """(f0, voiced, level_db) per HOP frame: the lag of the first deep dip of the cumulative
    mean normalised difference function (YIN), refined by a parabola. f0 is 0 where unvoiced."""
    g = np.gcd(int(rate), ANALYSIS_RATE)
    y = resample_poly(np.asarray(x, dtype=np.float64), ANALYSIS_RATE // g, int(rate) // g)
    w = int(WINDOW * ANALYSIS_RATE)
    hop = int(HOP * ANALYSIS_RATE)
    max_lag = int(ANALYSIS_RATE / F0_RANGE[0])
    min_lag = int(ANALYSIS_RATE / F0_RANGE[1])
    count = max(0, (len(y) - w - max_lag) // hop)
    if count == 0:
        return np.zeros(0), np.zeros(0, bool), np.zeros(0)
    idx = np.arange(count)[:, None] * hop
    frames = y[idx + np.arange(w + max_lag)[None, :]]
    n = 1 << int(np.ceil(np.log2(2 * (w + max_lag))))
    head = frames[:, :w]
    spec_full = np.fft.rfft(frames, n)
    spec_head = np.fft.rfft(head, n)
    cross = np.fft.irfft(spec_full * np.conj(spec_head), n)[:, :max_lag + 1]  # sum x_j x_{j+tau}
    sq = np.concatenate([np.zeros((count, 1)), np.cumsum(frames ** 2, axis=1)], axis=1)
    energy0 = sq[:, w][:, None]
    lags = np.arange(max_lag + 1)
    energy_tau = sq[:, lags + w] - sq[:, lags]
    diff = energy0 + energy_tau - 2 * cross
    diff[:, 0] = 0
    cum = np.cumsum(diff[:, 1:], axis=1) / np.arange(1, max_lag + 1)
    cmnd = np.ones_like(diff)
    cmnd[:, 1:] = diff[:, 1:] / np.maximum(cum, 1e-12)
    f0 = np.zeros(count)
    voiced = np.zeros(count, bool)
    for i in range(count):
        row = cmnd[i]
        below = np.nonzero(row[min_lag:max_lag] < VOICED_THRESHOLD)[0]
        if not len(below):
            continue
        tau = below[0] + min_lag
        while tau + 1 < max_lag and row[tau + 1] < row[tau]:
            tau += 1
        a, b, c = row[tau - 1], row[tau], row[tau + 1]
        denom = a - 2 * b + c
        shift = 0.5 * (a - c) / denom if abs(denom) > 1e-12 else 0.0
        f0[i] = ANALYSIS_RATE / (tau + float(np.clip(shift, -1, 1)))
        voiced[i] = True
    level = 10 * np.log10(np.mean(head ** 2, axis=1) + 1e-12)
    silent = level < -90  # digital silence has no period, though its difference is zero
    f0[silent], voiced[silent] = 0.0, False
    return f0, voiced, level


def vowels(x, rate, min_seconds=MIN_VOWEL):
    """Steady voiced stretches of a clip: [(start, end) in samples at rate, median f0], loud
    (within 20 dB of the clip's voiced peak) and without pitch jumps, 15 ms trimmed each side
    where voicing starts and stops."""
    f0, voiced, level = f0_track(x, rate)
    if not voiced.any():
        return []
    loud = level > np.percentile(level[voiced], 95) - 20
    ok = voiced & loud
    semis = np.zeros_like(f0)
    semis[ok] = 12 * np.log2(f0[ok])
    out = []
    start = None
    for i in range(len(f0) + 1):
        steady = i < len(f0) and ok[i] and (start is None or abs(semis[i] - semis[i - 1]) < 1.0)
        if steady and start is None:
            start = i
        elif not steady and start is not None:
            a, b = start + 3, i - 3  # 15 ms of onset and release left out
            if (b - a) * HOP >= min_seconds:
                centre = WINDOW / 2  # frames are stamped by their start
                out.append((int((a * HOP + centre) * rate), int((b * HOP + centre) * rate),
                            float(np.median(f0[a:b]))))
            start = i if i < len(f0) and ok[i] else None
    return out


def pitch_marks(x, f0, rate):
    """Marks one period apart over a vowel segment x with median f0: each at the strongest
    peak within +-20 % of a period of where the last one predicts, so every grain is centred on
    the same point of its period."""
    period = nominal = rate / f0
    first = int(np.argmax(x[:int(period) + 1]))
    marks = [first]
    while True:
        guess = marks[-1] + period
        lo, hi = max(int(guess - 0.2 * period), marks[-1] + 1), int(guess + 0.2 * period) + 1
        if hi >= len(x):
            break
        m = lo + int(np.argmax(x[lo:hi]))
        if len(marks) > 2:
            # Follow the speaker's drift, but within a fifth of the vowel's period: unchecked,
            # a run of early peaks shrinks the period towards nothing.
            period = float(np.clip(0.7 * period + 0.3 * (m - marks[-1]), 0.8 * nominal, 1.25 * nominal))
        marks.append(m)
    return np.array(marks)


# Synthesis -----------------------------------------------------------------------------------
class Grains:
    """Pitch-synchronous grains of one vowel: two source periods, Hann-windowed, around each
    mark."""

    def __init__(self, x, f0, rate):
        self.marks = pitch_marks(x, f0, rate)
        self.period = rate / f0
        half = int(round(self.period))
        padded = np.concatenate([np.zeros(half), x, np.zeros(half + 1)])
        window = np.hanning(2 * half + 1)
        grains = np.stack([padded[m:m + 2 * half + 1] * window for m in self.marks]) \
            if len(self.marks) else np.zeros((0, 2 * half + 1))
        # The vowel's nucleus only: the longest run of grains within 4 dB of the loudest. Walked
        # back and forth, a weaker edge (a nasal, a fading onset) would come back as a tremolo
        # and a dull patch every few hundred milliseconds; the rest is levelled for the same reason.
        if len(grains) >= 3:
            rms = np.sqrt(np.mean(grains ** 2, axis=1)) + 1e-12
            strong = rms >= 0.63 * rms.max()
            best, run = (0, 0), 0
            for i, s in enumerate(strong):
                run = run + 1 if s else 0
                if run > best[1] - best[0]:
                    best = (i + 1 - run, i + 1)
            if best[1] - best[0] >= 3:
                grains, rms = grains[best[0]:best[1]], rms[best[0]:best[1]]
                self.marks = self.marks[best[0]:best[1]]
            grains = grains * np.clip(np.median(rms) / rms, 0.5, 2.0)[:, None]
        self.grains = grains
        self.half = half

    def __len__(self):
        return len(self.marks)


def psola(grains, contour, rate, traverse=0.3):
    """Overlap-adds the vowel's grains at marks one target period apart along contour (f0 in Hz
    per output sample; 0 means silence). The source is walked through at traverse times real
    time, back and forth between its ends, so a note of any length keeps the vowel's slow
    changes without a jump. The sum is divided by the windows' own overlap (floored), so the
    level holds when a lower note spreads the grains apart."""
    n = len(contour)
    out = np.zeros(n + 2 * grains.half + 2)
    norm = np.zeros_like(out)
    window = np.hanning(2 * grains.half + 1)
    if len(grains) < 2:
        return out[:n]
    span = len(grains) - 1
    t = 0.0
    walk = 0.0
    while t < n:
        f = contour[int(t)]
        if f <= 0:
            t += rate * 0.005
            continue
        pos = walk % (2 * span)
        k = int(round(pos if pos <= span else 2 * span - pos))
        at = int(round(t))
        out[at:at + len(window)] += grains.grains[k]
        norm[at:at + len(window)] += window
        step = rate / f
        t += step
        walk += traverse * step / grains.period
    out = out / np.maximum(norm, 0.5)
    return out[grains.half:grains.half + n]


def note_contour(f0, seconds, rate, vibrato_hz=0.0, vibrato_cents=0.0, onset=0.3, start_from=None, glide=0.06,
                 phase=0.0):
    """f0 per sample for one note: an optional glide from the previous note's pitch (legato),
    then the note, with vibrato that fades in after onset seconds, as a singer's does."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    semis = np.full(n, 12 * np.log2(f0))
    if start_from:
        g = min(int(glide * rate), n)
        ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(g) / max(g, 1))
        semis[:g] = 12 * np.log2(start_from) + ramp * (12 * np.log2(f0) - 12 * np.log2(start_from))
    if vibrato_cents > 0:
        depth = np.clip((t - onset) / 0.3, 0, 1) * vibrato_cents / 100
        semis = semis + depth * np.sin(2 * np.pi * vibrato_hz * t + phase)
    return 2 ** (semis / 12)


def envelope(n, rate, attack=0.03, release=0.06):
    e = np.ones(n)
    a, r = min(int(attack * rate), n), min(int(release * rate), n)
    e[:a] = np.linspace(0, 1, a, endpoint=False)
    if r:
        e[n - r:] = np.minimum(e[n - r:], np.linspace(1, 0, r))
    return e


def melody(rng, centre, style):
    """[(f0, seconds)] of one phrase around centre Hz, spanning an octave or more: held notes
    (1-4 s), legato lines of shorter notes, or staccato notes; steps mostly by scale degrees
    with an octave leap somewhere."""
    scale = np.array([0, 2, 4, 5, 7, 9, 11])
    degrees = np.concatenate([scale - 12, scale, scale + 12])
    if style == "held":
        count = int(rng.integers(2, 4))
        lengths = rng.uniform(1.0, 4.0, count)
    elif style == "legato":
        count = int(rng.integers(5, 10))
        lengths = rng.choice([0.25, 0.4, 0.5, 0.75, 1.0, 1.5], count)
    else:
        count = int(rng.integers(6, 14))
        lengths = rng.uniform(0.12, 0.3, count)
    span = int(rng.integers(12, 18))
    low = 12 * np.log2(centre) - span / 2
    steps = [int(rng.integers(7, 14))]
    for _ in range(count - 1):
        steps.append(int(np.clip(steps[-1] + rng.choice([-2, -1, -1, 1, 1, 2, 3, -3]), 0, len(degrees) - 1)))
    leap = int(rng.integers(0, count))
    steps[leap] = min(steps[leap] + 7, len(degrees) - 1) if steps[leap] < 10 else steps[leap] - 7
    notes = degrees[np.array(steps)]
    notes = notes - notes.min()
    notes = notes * min(1.0, span / max(notes.max(), 1))  # no wider than asked
    if notes.max() < 12:  # an octave at least: the highest note goes up to it
        top = int(np.argmax(notes)) if notes.max() > 0 else (leap if leap else count - 1)
        notes[top] = 12
    semis = low + notes
    return [(float(2 ** (s / 12)), float(d)) for s, d in zip(semis, lengths)]


def fit_range(notes, low, high):
    """The melody transposed whole, as little as needed, into low..high Hz (no wider than that),
    so its intervals stay as written."""
    f = np.array([f0 for f0, _ in notes])
    scale = 1.0
    if f.min() < low:
        scale = low / f.min()
    elif f.max() > high:
        scale = high / f.max()
    return [(float(f0 * scale), d) for f0, d in notes]


def sing(vowel_list, notes, rate, rng, style, vibrato):
    """One phrase: the notes of a melody, each sung on one of the vowels (Grains), in order.
    style: 'held' and 'legato' glide from note to note without a gap, 'staccato' leaves rests.
    vibrato: (Hz, cents) or None."""
    parts = []
    previous = None
    for i, (f0, seconds) in enumerate(notes):
        grains = vowel_list[i % len(vowel_list)]
        hz, cents = vibrato if vibrato else (0.0, 0.0)
        glide_from = previous if style != "staccato" else None
        contour = note_contour(f0, seconds, rate, hz, cents, onset=float(rng.uniform(0.15, 0.45)),
                               start_from=glide_from, phase=float(rng.uniform(0, 2 * np.pi)))
        y = psola(grains, contour, rate)
        if style == "staccato":
            y = y * envelope(len(y), rate, 0.01, 0.03)
            parts.append(y)
            parts.append(np.zeros(int(rng.uniform(0.05, 0.25) * rate)))
        else:
            y = y * envelope(len(y), rate, 0.02 if i else 0.06, 0.02 if i + 1 < len(notes) else 0.12)
            parts.append(y)
        previous = f0
    return np.concatenate(parts) if parts else np.zeros(0)


def phrase_from_clip(x, rate, rng):
    """A sung phrase from one spoken clip, or None when it has fewer than two usable vowels.
    The range (male or female) follows the speaker's pitch and the melody keeps within about
    an octave of it, where the re-pitched voice still sounds like the speaker."""
    found = [(a, b, f) for a, b, f in vowels(x, rate) if F0_RANGE[0] * 1.1 < f < F0_RANGE[1] * 0.9]
    if len(found) < 2:
        return None
    speaking = float(np.median([f for _, _, f in found]))
    low, high = MALE_RANGE if speaking < 165 else FEMALE_RANGE
    centre = float(np.clip(speaking * 2 ** (rng.uniform(0, 7) / 12), low * 2 ** 0.5, high / 2 ** 0.5))
    order = rng.permutation(len(found))
    grains = [Grains(x[found[k][0]:found[k][1]], found[k][2], rate) for k in order[:6]]
    grains = [g for g in grains if len(g) >= 3]
    if len(grains) < 2:
        return None
    style = str(rng.choice(["held", "legato", "staccato"], p=[0.35, 0.45, 0.2]))
    vibrato = None
    if rng.random() < 0.7:
        vibrato = (float(rng.uniform(5.0, 7.0)), float(rng.uniform(20, 100)))
    notes = fit_range(melody(rng, centre, style), low, high)
    y = sing(grains, notes, rate, rng, style, vibrato)
    peak = np.max(np.abs(y)) if len(y) else 0.0
    if peak < 1e-4:
        return None
    return y / peak * float(rng.uniform(0.3, 0.9)), {"style": style, "vibrato": vibrato, "notes": notes}


def vibrato_warp(x, rate, hz, cents, onset=0.3, phase=0.0):
    """Vibrato added to a finished phrase by smooth time-varying resampling: read at a speed of
    2^(cents/1200 sin(2 pi hz t)), which moves the pitch (and formants, by the same few cents)."""
    t = np.arange(len(x)) / rate
    depth = np.clip((t - onset) / 0.3, 0, 1) * cents / 1200
    speed = 2 ** (depth * np.sin(2 * np.pi * hz * t + phase))
    pos = np.concatenate([[0.0], np.cumsum(speed[:-1])])
    pos = pos[pos <= len(x) - 1]
    return np.interp(pos, np.arange(len(x)), x)


# Festival's singing mode --------------------------------------------------------------------------
# Festival voice, language, range. Only diphone voices sing (the mode sets each syllable's
# pitch and length for the diphone synthesiser); the Czech child voice krb sings in the high range.
FESTIVAL_SINGERS = (("czech_dita", "cs", "female"), ("czech_krb", "cs", "female"), ("czech_machac", "cs", "male"),
                    ("czech_ph", "cs", "male"), ("hy_fi_mv_diphone", "fi", "male"), ("kal_diphone", "en", "male"),
                    ("lp_diphone", "it", "female"), ("pc_diphone", "it", "male"),
                    ("suo_fi_lj_diphone", "fi", "female"))
# Sung syllables for the voices whose spelling is phonetic; English sings one-syllable words of
# the stamp descriptions.
SYLLABLES = ("la", "le", "li", "lo", "lu", "ma", "me", "mi", "mo", "na", "ne", "no", "da", "do", "ta", "to", "va",
             "vo", "a", "o")
ONE_SYLLABLE = re.compile(r"^[bcdfghjklmnpqrstvwxz]*[aeiou]+[bcdfghjklmnpqrstvwxz]*$")


def one_syllable_words(texts):
    """Sorted distinct lower-case words of one vowel group and 2-6 letters, without a silent
    final e (so Festival gives each one syllable, one note)."""
    words = {w.lower().strip(".,;:!?()\"'") for t in texts for w in t.split()}
    return sorted(w for w in words if 2 <= len(w) <= 6 and ONE_SYLLABLE.match(w))


def festival_score(notes, lyrics, style, rng):
    """Singing-mode XML: one syllable per note (frequency in Hz, length in seconds: at BPM 50 the
    mode counts one beat a second), rests between staccato notes."""
    lines = ['<?xml version="1.0"?>',
             '<!DOCTYPE SINGING PUBLIC "-//SINGING//DTD SINGING mark up//EN" "Singing.v0_1.dtd" []>',
             '<SINGING BPM="50">']
    for i, (f0, seconds) in enumerate(notes):
        word = lyrics[i % len(lyrics)]
        lines.append(f'<PITCH FREQ="{f0:.1f}"><DURATION BEATS="{seconds:.3f}">{word}</DURATION></PITCH>')
        if style == "staccato" and i + 1 < len(notes):
            lines.append(f'<REST BEATS="{float(rng.uniform(0.05, 0.25)):.3f}"></REST>')
    lines.append("</SINGING>")
    return "\n".join(lines) + "\n"


def festival_plan(seed, per_voice, words):
    """[(folder, name, voice, xml, vibrato)] for per_voice phrases of each singer; phrase i of a
    voice depends on the seed, the voice and i alone."""
    out = []
    for voice, lang, register in FESTIVAL_SINGERS:
        folder = f"festival-{voice}"
        for i in range(per_voice):
            rng = np.random.default_rng([seed, zlib.crc32(folder.encode()), i])
            low, high = MALE_RANGE if register == "male" else FEMALE_RANGE
            centre = float(np.exp(rng.uniform(np.log(low * 1.5), np.log(high / 1.5))))
            style = str(rng.choice(["held", "legato", "staccato"], p=[0.35, 0.45, 0.2]))
            notes = fit_range(melody(rng, centre, style), low, high)
            pool = words if lang == "en" and words else SYLLABLES
            lyrics = [pool[k] for k in rng.choice(len(pool), size=len(notes))]
            if style == "held" and rng.random() < 0.5:
                lyrics = [str(rng.choice(["a", "o", "la", "lo"]))] * len(notes)  # a vocalise on one vowel
            vibrato = None
            if rng.random() < 0.7:
                vibrato = (round(float(rng.uniform(5.0, 7.0)), 2), round(float(rng.uniform(20, 100)), 1))
            out.append((folder, f"{voice}-{i:05d}", voice, festival_score(notes, lyrics, style, rng), vibrato))
    return out
