"""Synthetic speech: extra training material, never bench material. espeak-ng reads the stamp
descriptions of tuxpaint-stamps-default (a package the recipe already uses; each stamp has a
text file with its description in many languages) in the languages whose recordings the recipe
uses. Each phrase is one to three descriptions in a voice, speed and pitch of its own, drawn
from one seeded generator, so the same packages give the same clips.

The synthesiser is a formant synthesiser: its phrases have a voice's structure (harmonics,
formant moves, syllable rhythm, pauses) in more sentences and speaking styles than the recorded
prompts, but not a recorded voice's breath, noise or microphone. It adds to the recorded speech
in a share of the phrases; it never replaces it.
"""

import glob
import re
import subprocess
from pathlib import Path

import numpy as np

PACKAGES = ["espeak-ng", "tuxpaint-stamps-default"]
TEXTS = "/usr/share/tuxpaint/stamps/**/*.txt"
# The recipe's speech languages that the synthesiser speaks (Malayalam left out: its voice is
# the least finished).
LANGUAGES = ("bg", "ca", "en", "es", "fr", "lt", "nl", "ro", "ru")
# The synthesiser's human-like variants (its robot, whisper and effect voices are left out).
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5"]
SPEED_WPM = (130, 210)
PITCH = (25, 75)
WORDS = (2, 30)
LETTERS = re.compile(r"[^\W\d_]", re.UNICODE)
TRANSLATION = re.compile(r"^([a-z]{2,3})(?:_[A-Z]{2})?(?:@\w+)?\.utf8=(.*)$")


def descriptions(text):
    """{language: description} of one stamp's text file: the first line is English, each
    further line 'll.utf8=...' (or 'll_CC.utf8=...'; the first of a language counts) one
    translation. Whitespace is made single; descriptions of 2-30 words, mostly letters."""
    out = {}
    for number, line in enumerate(text.splitlines()):
        match = TRANSLATION.match(line.strip())
        lang, saying = (match.group(1), match.group(2)) if match else ("en", line) if number == 0 else (None, "")
        saying = " ".join(saying.split())
        if lang is None or lang in out or not WORDS[0] <= len(saying.split()) <= WORDS[1]:
            continue
        if len(LETTERS.findall(saying)) < 0.7 * len(saying.replace(" ", "")):
            continue
        out[lang] = saying
    return out


def all_descriptions():
    """{language: [descriptions]} over the installed stamps, in sorted file order."""
    out = {lang: [] for lang in LANGUAGES}
    for path in sorted(glob.glob(TEXTS, recursive=True)):
        for lang, saying in descriptions(Path(path).read_text(encoding="utf-8", errors="replace")).items():
            if lang in out:
                out[lang].append(saying)
    return out


def speak(text, lang, variant, speed, pitch, out):
    """One phrase through espeak-ng into the WAV file out, at the synthesiser's own rate (the
    recipe decodes it into the cache like any other clip). Returns True on success."""
    out.unlink(missing_ok=True)
    cmd = ["espeak-ng", "-v", f"{lang}+{variant}", "-s", str(speed), "-p", str(pitch), "-w", str(out), "--", text]
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0 and out.exists()


def plan(count, seed):
    """(language, text, variant, speed, pitch) for phrases 0..count-1, the languages taking
    turns; phrase i depends on the seed and the installed text alone."""
    rng = np.random.default_rng(seed)
    texts = all_descriptions()
    langs = [lang for lang in LANGUAGES if texts[lang]]
    out = []
    for i in range(count if langs else 0):
        lang = langs[i % len(langs)]
        chosen = rng.choice(len(texts[lang]), size=int(rng.integers(1, 4)))
        text = " ".join(texts[lang][j] for j in chosen)
        out.append((lang, text, VARIANTS[rng.integers(len(VARIANTS))], int(rng.integers(*SPEED_WPM)),
                    int(rng.integers(*PITCH))))
    return out
