"""Synthetic speech: extra training material, never bench material. espeak-ng reads sentences
from the fortune packages' text in four of the training languages, each phrase in a voice,
speed and pitch of its own drawn from one seeded generator, so the same packages give the same
clips.

The synthesiser is a formant synthesiser: its phrases have a voice's structure (harmonics, formant
moves, syllable rhythm, pauses) in far more sentences and speaking styles than the 7 hours of
recorded prompts, but not a recorded voice's breath, noise or microphone. It adds to the recorded
speech in a share of the phrases; it never replaces it.
"""

import glob
import os
import re
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

RATE = 48000
PACKAGES = ["espeak-ng", "fortunes-min", "fortunes-es", "fortunes-ru", "fortunes-de"]
FORTUNES = "/usr/share/games/fortunes"
# Text per language: the fortune files (plain text, one saying after another between '%' lines).
# The offensive collections and the ASCII-art one are left out: they are not sentences to read.
TEXTS = {
    "en": [f"{FORTUNES}/fortunes", f"{FORTUNES}/literature", f"{FORTUNES}/riddles"],
    "es": [f"{FORTUNES}/es/*.fortunes"],
    "ru": [f"{FORTUNES}/ru/*"],
    "de": [f"{FORTUNES}/de/*"],
}
LEFT_OUT = re.compile(r"(\.dat|\.u8|-pre|/asciiart)$")
# The synthesiser's human-like variants (its robot, whisper and effect voices are left out).
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5"]
SPEED_WPM = (130, 210)
PITCH = (25, 75)
WORDS = (4, 30)
LETTERS = re.compile(r"[^\W\d_]", re.UNICODE)


def sayings(text):
    """The sayings of one fortune file that read as sentences: whitespace made single, the
    attribution after a line starting with '--' dropped, 4-30 words, mostly letters."""
    out = []
    for block in re.split(r"^%\s*$", text, flags=re.MULTILINE):
        lines = [line for line in block.splitlines() if line.strip()]
        cut = next((i for i, line in enumerate(lines) if line.strip().startswith(("--", "—"))), len(lines))
        saying = " ".join(" ".join(lines[:cut]).split())
        words = saying.split()
        if not WORDS[0] <= len(words) <= WORDS[1]:
            continue
        letters = len(LETTERS.findall(saying))
        if letters < 0.7 * len(saying.replace(" ", "")):
            continue
        out.append(saying)
    return out


def text_files(lang):
    files = sorted({f for pattern in TEXTS[lang] for f in glob.glob(pattern)})
    return [f for f in files if os.path.isfile(f) and not os.path.islink(f) and not LEFT_OUT.search(f)]


def all_sayings(lang):
    out = []
    for path in text_files(lang):
        out += sayings(Path(path).read_text(encoding="utf-8", errors="replace"))
    return out


def speak(text, lang, variant, speed, pitch, out):
    """One phrase through espeak-ng, resampled to 48 kHz mono 16-bit WAV at out. Returns True on
    success."""
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        raw = Path(folder) / "raw.wav"
        cmd = ["espeak-ng", "-v", f"{lang}+{variant}", "-s", str(speed), "-p", str(pitch), "-w", str(raw), "--", text]
        if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0 or not raw.exists():
            return False
        audio, rate = sf.read(raw, dtype="float64", always_2d=True)
    audio = audio.mean(axis=1)
    if len(audio) == 0:
        return False
    g = np.gcd(int(rate), RATE)
    audio = resample_poly(audio, RATE // g, int(rate) // g)
    partial = out.with_name(out.stem + ".partial.wav")
    sf.write(partial, np.clip(audio, -1.0, 32767 / 32768), RATE, subtype="PCM_16")
    partial.rename(out)
    return True


def plan(count, seed):
    """(language, text, variant, speed, pitch) for phrases 0..count-1, spread evenly over the
    languages; phrase i depends on the seed and the installed text alone."""
    rng = np.random.default_rng(seed)
    texts = {lang: all_sayings(lang) for lang in sorted(TEXTS)}
    langs = [lang for lang in sorted(texts) if texts[lang]]
    out = []
    for i in range(count):
        lang = langs[i % len(langs)] if langs else None
        if lang is None:
            break
        text = texts[lang][rng.integers(len(texts[lang]))]
        out.append((lang, text, VARIANTS[rng.integers(len(VARIANTS))], int(rng.integers(*SPEED_WPM)),
                    int(rng.integers(*PITCH))))
    return out
