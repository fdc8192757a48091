"""Synthetic speech: extra training material, never bench material. espeak-ng reads the stamp
descriptions of tuxpaint-stamps-default (a package the recipe already uses; each stamp has a
text file with its description in many languages) in the languages whose recordings the recipe
uses. Each phrase is one to three descriptions in a voice, speed and pitch of its own, drawn
from one seeded generator, so the same packages give the same clips.

Beside that first set, `voices()` lists every other voice Debian's synthesisers have that the
recipe may use (espeak-ng in more languages and all its human-like variants, flite's voices,
Festival's voices) and `voice_plan` gives each its own phrases, seeded per voice and phrase, so
adding a voice or phrases never changes another's.

The synthesiser is a formant synthesiser: its phrases have a voice's structure (harmonics,
formant moves, syllable rhythm, pauses) in more sentences and speaking styles than the recorded
prompts, but not a recorded voice's breath, noise or microphone. It adds to the recorded speech
in a share of the phrases; it never replaces it.
"""

import glob
import re
import subprocess
import zlib
from pathlib import Path

import numpy as np

PACKAGES = ["espeak-ng", "tuxpaint-stamps-default", "flite", "festival", "festlex-cmu", "festlex-poslex",
            "festvox-kallpc16k", "festvox-us-slt-hts", "festlex-ifd", "festvox-italp16k", "festvox-itapc16k",
            "festival-ca", "festvox-ca-ona-hts", "festival-czech", "festvox-czech-dita", "festvox-czech-krb",
            "festvox-czech-machac", "festvox-czech-ph", "festvox-suopuhe-common", "festvox-suopuhe-lj",
            "festvox-suopuhe-mv"]
# Never installed nor used: festvox-kdlpc16k is reserved for independent evaluation, and
# festvox-kdlpc8k is the same speaker. Also left out: festvox-kallpc8k (conflicts with the 16 kHz
# kal voice, same speaker), festvox-hi-nsk (does not load in Debian 12), festvox-mr-nsk and
# festvox-te-nsk (no stamp texts in their languages).
RESERVED = ("festvox-kdlpc16k", "festvox-kdlpc8k", "kd_diphone", "kdlpc")
TEXTS = "/usr/share/tuxpaint/stamps/**/*.txt"
# The recipe's speech languages that the synthesiser speaks (Malayalam left out: its voice is
# the least finished).
LANGUAGES = ("bg", "ca", "en", "es", "fr", "lt", "nl", "ro", "ru")
# The synthesiser's human-like variants (its robot, whisper and effect voices are left out).
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5"]
# The wider set for the further espeak-ng phrases: every variant but the robot, whisper, echo
# and other effect voices (Demonic, Mr serious, RicishayMax*, Tweaky, UniRobot, anikaRobot,
# caleb, croak, fast, grandma, grandpa, robosoft*, whisper, whisperf).
ALL_VARIANTS = ["Alex", "Alicia", "Andrea", "Andy", "Annie", "AnxiousAndy", "Denis", "Diogo", "Gene", "Gene2",
                "Henrique", "Hugo", "Jacky", "Lee", "Marco", "Mario", "Michael", "Mike", "Nguyen", "Storm", "adam",
                "anika", "announcer", "antonio", "aunty", "belinda", "benjamin", "boris", "david", "ed", "edward",
                "edward2", "f1", "f2", "f3", "f4", "f5", "gustave", "iven", "iven2", "iven3", "iven4", "john",
                "kaukovalta", "klatt", "klatt2", "klatt3", "klatt4", "klatt5", "klatt6", "linda", "m1", "m2", "m3",
                "m4", "m5", "m6", "m7", "m8", "marcelo", "max", "michel", "miguel", "norbert", "pablo", "paul",
                "pedro", "quincy", "rob", "robert", "sandro", "shelby", "steph", "steph2", "steph3", "travis",
                "victor", "zac"]
# Languages of the further espeak-ng phrases: the first nine and others with hundreds of stamp
# texts that the synthesiser speaks.
MORE_LANGUAGES = ("bg", "ca", "cs", "de", "en", "es", "fi", "fr", "hu", "it", "lt", "nl", "pl", "pt", "ro", "ru",
                  "sk", "sv", "tr", "uk")
# flite's built-in voices (awb_time only says the time).
FLITE_VOICES = ("awb", "kal", "kal16", "rms", "slt")
# Festival voice, language, text encoding. msu_ru_nsh_clunits is left out: it joins pieces of
# the festvox-ru recordings, whose bench share must not reach training material.
FESTIVAL_VOICES = (("kal_diphone", "en", "latin-1"), ("cmu_us_slt_arctic_hts", "en", "latin-1"),
                   ("lp_diphone", "it", "latin-1"), ("pc_diphone", "it", "latin-1"),
                   ("upc_ca_ona_hts", "ca", "utf-8"), ("czech_dita", "cs", "iso-8859-2"),
                   ("czech_krb", "cs", "iso-8859-2"), ("czech_machac", "cs", "iso-8859-2"),
                   ("czech_ph", "cs", "iso-8859-2"), ("suo_fi_lj_diphone", "fi", "latin-1"),
                   ("hy_fi_mv_diphone", "fi", "latin-1"))
# Phrases per voice in the further set: espeak-ng languages have many variants each.
PER_VOICE = {"espeak": 100, "flite": 150, "festival": 100}
STRETCH = (0.8, 1.3)  # flite and Festival duration stretch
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


def all_descriptions(languages=LANGUAGES):
    """{language: [descriptions]} over the installed stamps, in sorted file order."""
    out = {lang: [] for lang in languages}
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


# The further voices ------------------------------------------------------------------------------
def voices():
    """[(engine, voice, language, folder)] of every voice of the further set, sorted. The folder
    under <cache>/synthetic/ is <engine>-<voice or language>."""
    out = [("espeak", lang, lang, f"espeak-{lang}") for lang in MORE_LANGUAGES]
    out += [("flite", v, "en", f"flite-{v}") for v in FLITE_VOICES]
    out += [("festival", v, lang, f"festival-{v}") for v, lang, _ in FESTIVAL_VOICES]
    return sorted(out)


def language_of_folder(folder):
    """The language of a synthetic folder's phrases, or '-'."""
    for _, _, lang, name in voices():
        if name == folder:
            return lang
    m = re.match(r"espeak-(\w+)$", folder)
    return m.group(1) if m else "-"


def voice_plan(seed, per_voice=None, texts=None):
    """[(folder, name, engine, voice, language, text, settings)] of the further set. Phrase i of
    a voice depends on the seed, the voice and i alone. espeak-ng phrases are named
    <lang>-var-NNNNN so they never meet the first set's <lang>-NNNNN."""
    per_voice = per_voice or PER_VOICE
    texts = texts if texts is not None else all_descriptions(sorted({v[2] for v in voices()}))
    out = []
    for engine, voice, lang, folder in voices():
        if not texts.get(lang):
            continue
        pool = texts[lang]
        for i in range(per_voice[engine]):
            rng = np.random.default_rng([seed, zlib.crc32(folder.encode()), i])
            chosen = rng.choice(len(pool), size=int(rng.integers(1, 4)))
            text = " ".join(pool[j] for j in chosen)
            if engine == "espeak":
                settings = {"variant": ALL_VARIANTS[rng.integers(len(ALL_VARIANTS))],
                            "speed": int(rng.integers(*SPEED_WPM)), "pitch": int(rng.integers(*PITCH))}
                name = f"{lang}-var-{i:05d}"
            else:
                settings = {"stretch": round(float(rng.uniform(*STRETCH)), 3)}
                if engine == "flite":
                    settings["f0_shift"] = round(float(rng.uniform(-0.15, 0.2)), 3)  # share of the voice's own mean
                name = f"{voice}-{i:05d}"
            out.append((folder, name, engine, voice, lang, text, settings))
    return out


FLITE_F0_MEAN = {"awb": 110.0, "kal": 100.0, "kal16": 100.0, "rms": 110.0, "slt": 160.0}


def say(engine, voice, lang, text, settings, out, workdir):
    """One phrase of the further set into the WAV file out. Returns True on success."""
    if engine == "espeak":
        return speak(text, lang, settings["variant"], settings["speed"], settings["pitch"], out)
    out.unlink(missing_ok=True)
    if engine == "flite":
        mean = FLITE_F0_MEAN[voice] * (1 + settings["f0_shift"])
        cmd = ["flite", "-voice", voice, "--setf", f"duration_stretch={settings['stretch']}",
               "--setf", f"int_f0_target_mean={mean:.1f}", "-t", text, "-o", str(out)]
    else:
        encoding = next(e for v, _, e in FESTIVAL_VOICES if v == voice)
        source = Path(workdir) / "phrase.txt"
        source.write_bytes(text.encode(encoding, errors="replace"))
        cmd = ["text2wave", "-eval", f"(voice_{voice})", "-eval",
               f"(Parameter.set 'Duration_Stretch {settings['stretch']})", str(source), "-o", str(out)]
    try:
        ok = subprocess.run(["nice", "-n", "15"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=300).returncode == 0
    except subprocess.TimeoutExpired:  # a voice stuck on one text costs that phrase only
        return False
    return ok and out.exists()
