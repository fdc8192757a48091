#!/usr/bin/python3
"""Data recipe: installs the permitted Debian packages, decodes their audio to 48 kHz mono
16-bit WAV in a cache outside git, renders MIDI backing tracks, and keeps a manifest of what
passed the quality filter.

    /usr/bin/python3 training/data/recipe.py all            # install, decode, render MIDI, manifest
    /usr/bin/python3 training/data/recipe.py install
    /usr/bin/python3 training/data/recipe.py decode [--kind voice] [--limit N]
    /usr/bin/python3 training/data/recipe.py midi [--songs N]
    /usr/bin/python3 training/data/recipe.py synth [--count N]   # synthetic speech, training only
    /usr/bin/python3 training/data/recipe.py sung [--festival N] [--psola N]   # sung phrases
    /usr/bin/python3 training/data/recipe.py manifest

The cache (default /work/cache/sonolve-data, or --cache) holds <kind>/<source>/<name>.wav and
manifest.tsv. Every list is sorted and every random choice seeded: the same packages give the
same cache. Decoding runs one process at a time, niced.
"""

import argparse
import glob
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from data import sung, synthetic, vocals  # noqa: E402

HERE = Path(__file__).resolve().parent
DEFAULT_CACHE = Path("/work/cache/sonolve-data")
RATE = 48000

VOICE_LANGS_TUXPAINT = ("ro", "es", "ru", "fr", "bg", "ca", "lt", "en", "nl", "ml")
EXCLUDED_KDE_LANGS = ("it", "da", "el")

# name, kind, packages, glob(s) of installed files, how to read the language from the path.
SOURCES = [
    ("asterisk-en", "voice", ["asterisk-core-sounds-en-g722"], ["/usr/share/asterisk/sounds/en*/**/*.g722"], "en"),
    ("asterisk-es", "voice", ["asterisk-core-sounds-es-g722"], ["/usr/share/asterisk/sounds/es*/**/*.g722"], "es"),
    ("asterisk-fr", "voice", ["asterisk-core-sounds-fr-g722"], ["/usr/share/asterisk/sounds/fr*/**/*.g722"], "fr"),
    ("asterisk-ru", "voice", ["asterisk-core-sounds-ru-g722"], ["/usr/share/asterisk/sounds/ru*/**/*.g722"], "ru"),
    ("festvox-ru", "voice", ["festvox-ru"], ["/usr/share/festival/voices/russian/*/wav/*.wav"], "ru"),
    ("tuxpaint", "voice", ["tuxpaint-stamps-default"], ["/usr/share/tuxpaint/stamps/**/*_desc*.ogg"], "tuxpaint"),
    ("klettres", "voice", ["klettres-data"], ["/usr/share/klettres/*/**/*.ogg"], "kde"),
    ("ktuberling", "voice", ["ktuberling-data"], ["/usr/share/ktuberling/sounds/*/*.ogg", "/usr/share/ktuberling/sounds/*/*.wav",
                                                  "/usr/share/ktuberling/sounds/*/*.opus"], "kde"),
    ("hedgewars-voices", "voice", ["hedgewars-data"], ["/usr/share/games/hedgewars/Data/Sounds/voices/*/*.ogg"], None),
    ("hydrogen", "drums", ["hydrogen-drumkits"], ["/usr/share/hydrogen/data/drumkits/*/*.wav",
                                                  "/usr/share/hydrogen/data/drumkits/*/*.flac"], None),
    ("sonic-pi", "loops", ["sonic-pi-samples"], ["/usr/share/sonic-pi/samples/*.flac"], None),
    ("lmms", "loops", ["lmms-common"], ["/usr/share/lmms/samples/*/*.ogg", "/usr/share/lmms/samples/*/*.flac"], None),
    ("wesnoth-music", "music", ["wesnoth-1.16-music"], ["/usr/share/games/wesnoth/*/data/core/music/*.ogg"], None),
    ("hedgewars-music", "music", ["hedgewars-data"], ["/usr/share/games/hedgewars/Data/Music/*.ogg"], None),
    ("hedgewars-ambience", "ambience", ["hedgewars-data"], ["/usr/share/games/hedgewars/Data/Sounds/*.ogg"], None),
    ("fretsonfire", "music", ["fretsonfire-songs-muldjord", "fretsonfire-songs-sectoid"],
     ["/usr/share/games/fretsonfire/data/songs/*/*/*.ogg"], None),
]
# Decoding and rendering tools.
TOOL_PACKAGES = ["ffmpeg", "sox", "libsox-fmt-all", "fluidsynth", "fluid-soundfont-gm", "timgm6mb-soundfont", "mma",
                 "python3-matplotlib", "libspeexdsp-dev"]
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
# Debian's two General MIDI banks: the songs after the first FIRST_SONGS draw one per song.
SOUNDFONTS = {"fluidr3": SOUNDFONT, "timgm6mb": "/usr/share/sounds/sf2/TimGM6mb.sf2"}
SONGS = 400
FIRST_SONGS = 30  # rendered as mma wrote them with FluidR3, as before: their clips stay valid
MIDI_SEED = 20261212
SUNG_SEED = 20261218
SUNG_FESTIVAL = 50  # phrases per Festival singer
SUNG_PSOLA = 1500   # phrases re-pitched from recorded speech
SYNTH_COUNT = 2700  # phrases, 300 per language: about 2.7 hours beside the 7 of recorded speech
SYNTH_SEED = 20261216

# Clips longer than this are cut (music); speech prompts are far shorter.
MAX_SECONDS = 150.0
MIN_SECONDS = {"voice": 0.4, "synthetic": 0.4, "sung": 0.4, "drums": 0.02, "loops": 0.2, "music": 5.0, "ambience": 0.3,
               "midi": 5.0}
MIN_VOICE_SNR_DB = 25.0
# Music with more than this share of time in vibrato notes is held back as possibly sung
# (data/vocals.py); the exclusion list covers what the measure cannot see.
VOCAL_CHECKED = ("music", "loops", "ambience")
VOCAL_THRESHOLD = 0.1

# Grooves mma renders the backing tracks with (no vocal-like instruments checked below).
GROOVES = ["50sRock", "60sRock", "8Beat", "Ballad", "BasicRock", "BigBand", "Blues", "BlueGrass", "BossaNova",
           "CountryBlues", "Folk", "FolkRock", "BVFunk", "JazzCombo", "JazzRock", "Jive", "Mambo", "Pop", "PopBallad",
           "Rhumba", "Bolero", "RockBallad", "Samba", "Merengue", "Ska", "SlowBlues", "Soul", "Swing", "Tango",
           "Waltz"]
# Further grooves for the songs after the first ones (the list above stays first so the first
# songs keep their grooves and names).
MORE_GROOVES = ["68Swing", "Afro-Cuban", "Arpeggio8", "Beguine", "Bebop", "BlueFolk", "BoggieWoggie", "Broadway",
                "BubbleRock", "Calypso", "ChaCha", "Charleston", "CountrySwing", "CountryWaltz", "Dixie",
                "EasySwing", "FastBlues", "FolkBallad", "Foxtrot", "GuitarBallad", "HillCountry", "JazzGuitar",
                "JazzWaltz", "LatinWaltz", "LFusion", "LightTango", "ModernJazz", "NiteJazz", "PianoBallad", "Polka",
                "Quickstep", "Ragtime", "SoftShoe", "RockWaltz", "Salsa", "ShowTune", "SoftRock", "Trance",
                "WesternSwing", "Zydeco"]
CHORDS = ["C", "Dm", "Em", "F", "G", "Am", "Bb", "A7", "D7", "E7", "Cmaj7", "Fmaj7", "G7", "Am7", "Dm7"]
# General MIDI programs that sound like voices (Choir Aahs, Voice Oohs, Synth Voice).
VOCAL_PROGRAMS = {52, 53, 54}
# Never drawn when programs are varied: those three, the lead, pads and effect built on voices in
# both banks (Solo Vox, Space Voice, Halo Pad, Goblin), breath noise and applause.
NOT_DRAWN = VOCAL_PROGRAMS | {85, 91, 94, 101, 121, 126}
DRUM_CHANNEL = 9  # channel 10


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def excluded_patterns():
    lines = (HERE / "lists" / "excluded.txt").read_text().splitlines()
    return [re.compile(line) for line in lines if line.strip() and not line.startswith("#")]


def language_of(path, rule):
    if rule is None or rule in ("en", "es", "fr", "ru"):
        return rule or "-"
    name = os.path.basename(path)
    if rule == "tuxpaint":
        m = re.search(r"_desc(?:_([a-z]{2,3}(?:_[A-Z]{2})?))?\.ogg$", name)
        return (m.group(1) or "en") if m else None
    if rule == "kde":
        parts = path.split("/")
        anchor = parts.index("klettres") if "klettres" in parts else parts.index("sounds")
        return parts[anchor + 1]
    return "-"


def source_files(source):
    """Sorted installed files of one source that the rules allow: (path, language)."""
    name, kind, _, patterns, lang_rule = source
    excluded = excluded_patterns()
    files = sorted({f for p in patterns for f in glob.glob(p, recursive=True)})
    chosen = []
    for f in files:
        if any(r.search(f) for r in excluded):
            continue
        lang = language_of(f, lang_rule)
        if lang is None:
            continue
        if lang_rule == "tuxpaint" and lang not in VOICE_LANGS_TUXPAINT:
            continue
        if lang_rule == "kde" and (lang.split("_")[0] in EXCLUDED_KDE_LANGS or lang in ("pics", "icons")):
            continue
        if name == "fretsonfire" and not f.endswith("guitar.ogg"):
            continue
        chosen.append((f, lang))
    return chosen


def cache_name(path):
    stem = re.sub(r"^/usr/share/", "", path)
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", stem)
    return os.path.splitext(stem)[0] + ".wav"


def partial_path(out):
    """Where a clip is written before it is renamed to out: an interrupted run never leaves a
    truncated clip behind, and two runs making the same clip at once never rename each other's
    file away (each has its own; the last rename wins, with the same content)."""
    return out.with_name(f"{out.stem}.{os.getpid()}.partial.wav")


def decode(path, out, max_seconds=MAX_SECONDS):
    """One file to 48 kHz mono 16-bit WAV. Returns True on success."""
    out.parent.mkdir(parents=True, exist_ok=True)
    if path.endswith(".ds"):
        return False  # drumsynth patches are synthesis recipes, not audio
    partial = partial_path(out)
    if not path.endswith(".g722"):
        # Formats libsndfile reads are decoded in process: starting ffmpeg per clip costs more
        # than decoding a short prompt.
        try:
            with sf.SoundFile(path) as f:
                audio = f.read(min(f.frames, int(max_seconds * f.samplerate)), dtype="float64", always_2d=True)
                rate = f.samplerate
            audio = audio.mean(axis=1)
            if rate != RATE:
                g = math.gcd(int(rate), RATE)
                audio = resample_poly(audio, RATE // g, int(rate) // g)
            sf.write(partial, np.clip(audio, -1.0, 32767 / 32768), RATE, subtype="PCM_16")
            partial.rename(out)
            return True
        except (RuntimeError, sf.LibsndfileError, ValueError):
            partial.unlink(missing_ok=True)
    head = ["nice", "-n", "10", "ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    if path.endswith(".g722"):
        head += ["-f", "g722"]
    cmd = head + ["-i", path, "-t", str(max_seconds), "-ac", "1", "-ar", str(RATE), "-sample_fmt", "s16", str(partial)]
    if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        partial.unlink(missing_ok=True)
        return False
    partial.rename(out)
    return True


def clip_quality(audio, kind):
    """(seconds, snr_db, peak, verdict): the noise filter.

    Speech: the floor (5th percentile of 20 ms frame energies; prompts are trimmed tight, so a
    higher percentile lands inside the speech) must lie MIN_VOICE_SNR_DB below the speech level
    (95th percentile), and no more than 0.1 % of samples may sit at full scale. Other
    material only needs to be long enough and not silent."""
    seconds = len(audio) / RATE
    peak = float(np.max(np.abs(audio))) if len(audio) else 0.0
    frame = RATE // 50
    count = len(audio) // frame
    if count < 2 or peak < 1e-4:
        return seconds, float("nan"), peak, "silent"
    energy = np.sum(audio[:count * frame].reshape(count, frame) ** 2, axis=1) / frame + 1e-12
    level = 10 * np.log10(energy)
    snr = float(np.percentile(level, 95) - np.percentile(level, 5))
    if seconds < MIN_SECONDS.get(kind, 0.0):
        return seconds, snr, peak, "short"
    if kind == "voice":
        if np.mean(np.abs(audio) > 0.999) > 0.001:
            return seconds, snr, peak, "clipped"
        if snr < MIN_VOICE_SNR_DB:
            return seconds, snr, peak, "noisy"
    return seconds, snr, peak, "ok"


# Commands ---------------------------------------------------------------------------------------
def packages():
    names = sorted({p for s in SOURCES for p in s[2]} | set(TOOL_PACKAGES) | set(synthetic.PACKAGES))
    return names


def cmd_install(args):
    cmd = ["apt-get", "install", "-y", "--no-install-recommends"] + packages()
    log(" ".join(cmd))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(cmd, env=env).returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, check=True)
        subprocess.run(cmd, env=env, check=True)


def cmd_decode(args):
    cache = Path(args.cache)
    for source in SOURCES:
        name, kind = source[0], source[1]
        if args.kind and kind != args.kind or args.source and name != args.source:
            continue
        files = source_files(source)
        if args.limit:
            # An even spread over the sorted list, so a small cache still covers every folder.
            step = max(len(files) / args.limit, 1.0)
            files = [files[int(i * step)] for i in range(min(args.limit, len(files)))]
        log(f"{name}: {len(files)} files")
        done = 0
        for path, lang in files:
            out = cache / kind / name / cache_name(path)
            if out.exists() or decode(path, out):
                done += 1
        log(f"{name}: {done} decoded")


def write_mma(song_path, rng, groove):
    tempo = int(rng.integers(70, 170))
    bars = int(rng.integers(24, 40))
    key = rng.choice(CHORDS, size=4)
    lines = [f"Tempo {tempo}", f"Groove {groove}"]
    for bar in range(1, bars + 1):
        lines.append(f"{bar} {key[(bar - 1) % 4]}")
    song_path.write_text("\n".join(lines) + "\n")


def read_variable_length(body, i):
    """A MIDI variable-length quantity at body[i]: its value and the position after it."""
    n = 0
    while body[i] & 0x80:
        n = (n << 7) | (body[i] & 0x7F)
        i += 1
    return (n << 7) | body[i], i + 1


def program_changes(data):
    """(offset of the program byte, channel) of every program change in a standard MIDI file's
    track events, running status included."""
    found = []
    pos = 14
    while pos + 8 <= len(data):
        chunk, length = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "big")
        start = pos + 8
        body = data[start:start + length]
        pos = start + length
        if chunk != b"MTrk":
            continue
        i, status = 0, 0
        while i < len(body):
            while body[i] & 0x80:  # delta time
                i += 1
            i += 1
            if i >= len(body):
                break
            if body[i] & 0x80:
                status = body[i]
                i += 1
            if status in (0xFF, 0xF0, 0xF7):  # meta (with its type byte) and system exclusive
                if status == 0xFF:
                    i += 1
                n, i = read_variable_length(body, i)
                i += n
            else:
                kind = status & 0xF0
                if kind == 0xC0:
                    found.append((start + i, status & 0x0F))
                i += 1 if kind in (0xC0, 0xD0) else 2
    return found


def midi_programs(path):
    """Program numbers in a standard MIDI file, read from its track events (the drum channel's
    are kits, not instruments)."""
    data = Path(path).read_bytes()
    return {data[at] for at, channel in program_changes(data) if channel != DRUM_CHANNEL}


def program_family(program):
    """The General MIDI programs of program's family of eight that may be drawn."""
    first = program // 8 * 8
    return [p for p in range(first, first + 8) if p not in NOT_DRAWN]


def vary_programs(data, rng):
    """The MIDI file data with each instrument's program replaced by one drawn from its family
    (a piano stays a keyboard, a bass a bass), never a voice-like one; the same program on the
    same channel always gets the same replacement. The drum channel is left as it is."""
    out = bytearray(data)
    chosen = {}
    for at, channel in program_changes(data):
        if channel == DRUM_CHANNEL:
            continue
        key = (channel, data[at])
        if key not in chosen:
            pool = program_family(data[at])
            chosen[key] = int(pool[rng.integers(len(pool))])
        out[at] = chosen[key]
    return bytes(out)


def song_plan(songs):
    """(index, groove, name, soundfont key or None) per song. The first FIRST_SONGS keep their
    names and rendering (mma's programs, FluidR3); later songs vary their programs and draw a
    bank, both from a generator of their own, and carry the bank in their name."""
    grooves = GROOVES + MORE_GROOVES
    out = []
    for index in range(songs):
        groove = grooves[index % len(grooves)]
        if index < FIRST_SONGS:
            out.append((index, groove, f"song{index:03d}_{groove}", None))
        else:
            rng = np.random.default_rng([MIDI_SEED, index])
            font = sorted(SOUNDFONTS)[rng.integers(len(SOUNDFONTS))]
            out.append((index, groove, f"song{index:03d}_{groove}_{font}", font))
    return out


def cmd_midi(args):
    """Backing tracks: mma writes MIDI for seeded chord progressions, fluidsynth renders them."""
    cache = Path(args.cache)
    work = cache / "midi-src"
    out_dir = cache / "music" / "mma-fluidsynth"
    work.mkdir(parents=True, exist_ok=True)
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(MIDI_SEED)
    for index, groove, base, font in song_plan(args.songs):
        song, midi, wav = work / f"{base}.mma", work / f"{base}.mid", out_dir / f"{base}.wav"
        write_mma(song, rng, groove)  # drawn for every song, so each song's text stays the same
        if wav.exists():
            continue
        r = subprocess.run(["nice", "-n", "10", "mma", "-f", str(midi), str(song)], capture_output=True, text=True)
        if r.returncode != 0 or not midi.exists():
            log(f"mma failed for {groove}: {r.stdout[-200:]} {r.stderr[-200:]}")
            continue
        if font is not None:
            midi.write_bytes(vary_programs(midi.read_bytes(), np.random.default_rng([MIDI_SEED, index, 1])))
        if midi_programs(midi) & VOCAL_PROGRAMS:
            log(f"{base}: vocal-like instrument, skipped")
            continue
        raw = work / f"{base}.{os.getpid()}.wav"
        subprocess.run(["nice", "-n", "10", "fluidsynth", "-ni", "-q", "-r", str(RATE), "-F", str(raw),
                        SOUNDFONTS[font or "fluidr3"], str(midi)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        decode(str(raw), wav)
        raw.unlink(missing_ok=True)
    log(f"midi: {len(list(out_dir.glob('*.wav')))} tracks")


def cmd_synth(args):
    """Synthetic phrases into <cache>/synthetic/espeak-<lang>/; phrases already there are kept."""
    cache = Path(args.cache)
    phrases = synthetic.plan(args.count, SYNTH_SEED)
    done = 0
    with tempfile.TemporaryDirectory(prefix="sonolve-synth-") as folder:
        raw = Path(folder) / "phrase.wav"
        for index, (lang, text, variant, speed, pitch) in enumerate(phrases):
            out = cache / "synthetic" / f"espeak-{lang}" / f"{lang}-{index:05d}.wav"
            if out.exists() or (synthetic.speak(text, lang, variant, speed, pitch, raw) and decode(str(raw), out)):
                done += 1
    log(f"synthetic: {done} of {len(phrases)} phrases")
    if args.voices:
        cmd_synth_voices(args)


def cmd_synth_voices(args):
    """The further synthetic voices (espeak-ng's other languages and variants, flite, Festival)
    into <cache>/synthetic/<engine>-<voice or language>/; phrases already there are kept."""
    cache = Path(args.cache)
    phrases = synthetic.voice_plan(SYNTH_SEED + 1)
    done = 0
    with tempfile.TemporaryDirectory(prefix="sonolve-voices-") as folder:
        raw = Path(folder) / "phrase.wav"
        for place, name, engine, voice, lang, text, settings in phrases:
            out = cache / "synthetic" / place / f"{name}.wav"
            if out.exists() or (synthetic.say(engine, voice, lang, text, settings, raw, folder)
                                and decode(str(raw), out)):
                done += 1
    log(f"synthetic voices: {done} of {len(phrases)} phrases")


def speech_clips(cache):
    """Cache paths of the recorded speech that passed the filter, sorted (from the manifest; the
    folders when there is none yet)."""
    manifest = cache / "manifest.tsv"
    if manifest.exists():
        rows = [line.split("\t") for line in manifest.read_text().splitlines()[1:]]
        return sorted(r[3] for r in rows if r[0] == "voice" and r[-1] == "ok")
    return sorted(str(p.relative_to(cache)) for p in (cache / "voice").rglob("*.wav")
                  if not p.name.endswith(".partial.wav"))


def psola_target(cache, rel, index):
    """Where a phrase re-pitched from the speech clip at cache path rel goes: beside the bench's
    or the training split's other clips of that speech, named after it."""
    split = "psola-bench" if sung.in_bench(rel) else "psola-train"
    return cache / "sung" / split / f"{sung.source_tag(rel)}+p{index:02d}.wav"


def cmd_sung(args):
    """Sung phrases into <cache>/sung/: Festival's singing mode (training only) and speech
    vowels re-pitched into melodies (split as their source speech is)."""
    cache = Path(args.cache)
    started = time.time()
    words = sung.one_syllable_words(synthetic.all_descriptions(("en",))["en"])
    plan = sung.festival_plan(SUNG_SEED, args.festival, words)
    done = 0
    with tempfile.TemporaryDirectory(prefix="sonolve-sung-") as folder:
        score, raw = Path(folder) / "score.xml", Path(folder) / "sung.wav"
        for place, name, voice, xml, vibrato in plan:
            out = cache / "sung" / place / f"{name}.wav"
            if out.exists():
                done += 1
                continue
            score.write_text(xml)
            raw.unlink(missing_ok=True)
            try:
                r = subprocess.run(["nice", "-n", "15", "text2wave", "-eval", f"(voice_{voice})", "-mode", "singing",
                                    str(score), "-o", str(raw)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=300)
            except subprocess.TimeoutExpired:
                continue
            if r.returncode != 0 or not raw.exists():
                continue
            audio, rate = sf.read(raw, dtype="float64", always_2d=True)
            audio = audio.mean(axis=1)
            if rate != RATE:
                g = math.gcd(int(rate), RATE)
                audio = resample_poly(audio, RATE // g, int(rate) // g)
            if vibrato:  # the mode holds each note flat
                audio = sung.vibrato_warp(audio, RATE, *vibrato, phase=zlib.crc32(name.encode()) % 628 / 100)
            if write_clip(audio, out):
                done += 1
    log(f"sung festival: {done} of {len(plan)} phrases ({time.time() - started:.0f} s)")

    started = time.time()
    clips = speech_clips(cache)
    rng = np.random.default_rng(SUNG_SEED)
    chosen = sorted(rng.choice(len(clips), size=min(args.psola, len(clips)), replace=False)) if clips else []
    done = 0
    for k in chosen:
        rel = clips[k]
        out = psola_target(cache, rel, 0)
        if out.exists():
            done += 1
            continue
        audio, rate = sf.read(cache / rel, dtype="float64", always_2d=True)
        made = sung.phrase_from_clip(audio.mean(axis=1), rate, np.random.default_rng([SUNG_SEED, int(k)]))
        if made is not None and write_clip(made[0], out):
            done += 1
    log(f"sung psola: {done} of {len(chosen)} clips gave a phrase ({time.time() - started:.0f} s)")


def write_clip(audio, out, peak=0.9):
    """A phrase to 48 kHz 16-bit WAV, its peak at most peak, written under a temporary name."""
    m = float(np.max(np.abs(audio))) if len(audio) else 0.0
    if m < 1e-4:
        return False
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = partial_path(out)
    sf.write(partial, audio * min(1.0, peak / m), RATE, subtype="PCM_16")
    partial.rename(out)
    return True


def cmd_manifest(args):
    """Scans the cache and writes manifest.tsv with the filter's verdict per clip."""
    cache = Path(args.cache)
    rows = []
    for kind_dir in sorted(p for p in cache.iterdir() if p.is_dir() and p.name != "midi-src"):
        for wav in sorted(w for w in kind_dir.rglob("*.wav") if not w.name.endswith(".partial.wav")):
            audio, rate = sf.read(wav, dtype="float32")
            seconds, snr, peak, verdict = clip_quality(audio, kind_dir.name)
            score = float("nan")
            if kind_dir.name in VOCAL_CHECKED and seconds >= 1.0:
                score = vocals.vibrato_score(audio, rate)
                if verdict == "ok" and score > VOCAL_THRESHOLD:
                    verdict = "vocals?"
            source = wav.parent.name
            lang = "-"
            if kind_dir.name in ("voice", "synthetic", "sung"):
                lang = guess_language(source, wav.name)
            rows.append((kind_dir.name, source, lang, str(wav.relative_to(cache)), f"{seconds:.3f}", f"{snr:.1f}",
                         f"{peak:.3f}", f"{score:.3f}", verdict))
    with open(cache / "manifest.tsv", "w") as f:
        f.write("kind\tsource\tlang\tpath\tseconds\tsnr_db\tpeak\tvibrato\tverdict\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    kept = sum(r[-1] == "ok" for r in rows)
    log(f"manifest: {len(rows)} clips, {kept} kept")
    summary = {}
    for r in rows:
        key = (r[0], r[1])
        n, s = summary.get(key, (0, 0.0))
        summary[key] = (n + (r[-1] == "ok"), s + (float(r[4]) if r[-1] == "ok" else 0.0))
    for (kind, source), (n, s) in sorted(summary.items()):
        log(f"  {kind:9s} {source:20s} {n:5d} clips {s / 60:7.1f} min")


def guess_language(source, name):
    if source.startswith("psola-"):  # a sung phrase speaks its source clip's language
        _, source, name = sung.source_of(name).split("/")
    m = re.match(r"asterisk-(\w+)", source)
    if m:
        return m.group(1)
    if re.match(r"(?:espeak|flite|festival)-", source):
        return synthetic.language_of_folder(source)
    if source == "festvox-ru":
        return "ru"
    if source == "tuxpaint":
        m = re.search(r"_desc(?:_([a-z]{2,3}))?\.wav$", name)
        return (m.group(1) or "en") if m else "-"
    if source in ("klettres", "ktuberling"):
        m = re.search(r"(?:klettres|sounds)_([A-Za-z_@]+?)_", name)
        return m.group(1) if m else "-"
    return "-"


def cmd_all(args):
    cmd_install(args)
    args.kind, args.source = None, None
    cmd_decode(args)
    cmd_midi(args)
    cmd_synth(args)
    cmd_manifest(args)  # the sung step reads the speech clips that passed the filter
    cmd_sung(args)
    cmd_manifest(args)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=str(DEFAULT_CACHE))
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("install").set_defaults(func=cmd_install)
    p = sub.add_parser("decode")
    p.add_argument("--kind")
    p.add_argument("--source")
    p.add_argument("--limit", type=int, default=0, help="at most this many files per source")
    p.set_defaults(func=cmd_decode)
    p = sub.add_parser("midi")
    p.add_argument("--songs", type=int, default=SONGS)
    p.set_defaults(func=cmd_midi)
    p = sub.add_parser("synth")
    p.add_argument("--count", type=int, default=SYNTH_COUNT)
    p.add_argument("--no-voices", dest="voices", action="store_false", help="the first espeak-ng set only")
    p.set_defaults(func=cmd_synth)
    p = sub.add_parser("sung")
    p.add_argument("--festival", type=int, default=SUNG_FESTIVAL, help="phrases per Festival singer")
    p.add_argument("--psola", type=int, default=SUNG_PSOLA, help="speech clips to re-pitch")
    p.set_defaults(func=cmd_sung)
    sub.add_parser("manifest").set_defaults(func=cmd_manifest)
    p = sub.add_parser("all")
    p.add_argument("--limit", type=int, default=0)
    p.add_argument("--songs", type=int, default=SONGS)
    p.add_argument("--count", type=int, default=SYNTH_COUNT)
    p.add_argument("--no-voices", dest="voices", action="store_false")
    p.add_argument("--festival", type=int, default=SUNG_FESTIVAL)
    p.add_argument("--psola", type=int, default=SUNG_PSOLA)
    p.set_defaults(func=cmd_all)
    sub.add_parser("list").set_defaults(func=cmd_list)
    args = parser.parse_args(argv)
    args.func(args)


def cmd_list(args):
    """Prints how many files each source contributes after the rules, and the packages."""
    for source in SOURCES:
        files = source_files(source)
        langs = sorted({lang for _, lang in files})
        print(f"{source[0]:20s} {source[1]:9s} {len(files):6d}  {' '.join(langs)}")
    print("packages:", " ".join(packages()))


if __name__ == "__main__":
    main()
