import re

import numpy as np
import pytest

from data import recipe, sung, synthetic, vocals

RATE = 48000


@pytest.mark.parametrize("path, rule, expected", [
    ("/usr/share/tuxpaint/stamps/animals/frog_desc.ogg", "tuxpaint", "en"),
    ("/usr/share/tuxpaint/stamps/animals/frog_desc_ro.ogg", "tuxpaint", "ro"),
    ("/usr/share/tuxpaint/stamps/animals/frog-1_desc_be.ogg", "tuxpaint", "be"),
    ("/usr/share/tuxpaint/stamps/animals/frog.ogg", "tuxpaint", None),
    ("/usr/share/klettres/lt/syllab/ba.ogg", "kde", "lt"),
    ("/usr/share/ktuberling/sounds/fr/bouche.wav", "kde", "fr"),
    ("/usr/share/asterisk/sounds/ru_RU/hello.g722", "ru", "ru"),
])
def test_language_of(path, rule, expected):
    assert recipe.language_of(path, rule) == expected


@pytest.mark.parametrize("path, excluded", [
    ("/usr/share/lmms/samples/misc/applause01.ogg", True),
    ("/usr/share/lmms/samples/misc/raving_crowd01.ogg", True),
    ("/usr/share/sonic-pi/samples/ambi_choir.flac", True),
    ("/usr/share/hydrogen/data/drumkits/BJA_Pacific/kick.wav", True),
    ("/usr/share/hydrogen/data/drumkits/The Black Pearl 1.0/snare.flac", True),
    ("/usr/share/hydrogen/data/drumkits/HardElectro1/hat.wav", True),
    ("/usr/share/games/fretsonfire/data/songs/sectoid/Feelings/song.ogg", True),
    ("/usr/share/games/wesnoth/1.16/data/core/music/nunc_dimittis.ogg", True),
    ("/usr/share/hydrogen/data/drumkits/Audiophob/tomh.wav", False),
    ("/usr/share/lmms/samples/drums/kick01.ogg", False),
    ("/usr/share/games/fretsonfire/data/songs/sectoid/Feelings/guitar.ogg", False),
])
def test_exclusion_list(path, excluded):
    assert any(r.search(path) for r in recipe.excluded_patterns()) == excluded


def test_permitted_languages_leave_out_the_reserved_ones():
    assert not set(recipe.EXCLUDED_KDE_LANGS) & set(recipe.VOICE_LANGS_TUXPAINT)
    assert "be" not in recipe.VOICE_LANGS_TUXPAINT and "it" not in recipe.VOICE_LANGS_TUXPAINT


def test_no_reserved_package_in_the_recipe():
    names = recipe.packages()
    for reserved in ("asterisk-core-sounds-it-g722", "guitarix", "jconvolver", "rakarrack"):
        assert reserved not in names
    # Synthetic speech is permitted as training material: it comes in as a kind of its own, which
    # the bench split never reads, spoken from the text of a package the recipe already uses.
    assert "espeak-ng" in names and not any("espeak" in " ".join(source[2]) for source in recipe.SOURCES)
    engines = re.compile(r"^(espeak-ng|flite|festival|festival-\w+|festlex-\w+|festvox-[\w-]+)$")
    others = {p for p in synthetic.PACKAGES if not engines.match(p)}
    assert others <= {p for source in recipe.SOURCES for p in source[2]}
    for reserved in ("festvox-kdlpc16k", "festvox-kdlpc8k"):
        assert reserved not in names


def test_stamp_descriptions_by_language():
    text = "\n".join([
        "A  yellow school bus.",
        "ach.utf8=Bac ma kwalo.",
        "en_GB.utf8=A yellow school coach.",
        "es.utf8=Un autobús escolar amarillo.",
        "es_MX.utf8=Un camión escolar amarillo.",  # the first of a language counts
        "ca@valencia.utf8=Un autobús escolar groc.",
        "fr.utf8=Bus.",                            # one word: too short
        "ru.utf8=$.25 ($0,25) 25 25 25",           # hardly letters
        "nl.utf8=" + " ".join(["woord"] * 31),     # too long
    ])
    assert synthetic.descriptions(text) == {"en": "A yellow school bus.", "ach": "Bac ma kwalo.",
                                            "es": "Un autobús escolar amarillo.", "ca": "Un autobús escolar groc."}


def tone(seconds=2.0, level=0.3):
    t = np.arange(int(seconds * RATE)) / RATE
    return level * np.sin(2 * np.pi * 220 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t) ** 2)


def phrase(seconds=2.0, level=0.3):
    """A tone between pauses, as a spoken prompt has them."""
    pause = np.zeros(RATE // 2)
    return np.concatenate([pause, tone(seconds, level), pause])


@pytest.mark.parametrize("audio, kind, verdict", [
    (phrase(), "voice", "ok"),
    (phrase() + 0.03 * np.random.default_rng(0).standard_normal(3 * RATE), "voice", "noisy"),
    (phrase() + 0.003 * np.random.default_rng(0).standard_normal(3 * RATE), "voice", "ok"),
    (tone(0.2), "voice", "short"),
    (np.clip(phrase(level=3.0), -1, 1), "voice", "clipped"),
    (np.zeros(RATE), "music", "silent"),
    (tone(), "music", "short"),
    (tone(6.0), "music", "ok"),
])
def test_clip_quality(audio, kind, verdict):
    assert recipe.clip_quality(audio, kind)[3] == verdict


def midi_file(events):
    track = b"".join(events) + b"\x00\xff\x2f\x00"
    header = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + (96).to_bytes(2, "big")
    return header + b"MTrk" + len(track).to_bytes(4, "big") + track


@pytest.mark.parametrize("events, programs", [
    ([b"\x00\xc0\x18", b"\x00\xc1\x21"], {24, 33}),
    ([b"\x00\xc0\x34"], {52}),
    ([b"\x00\xc9\x34"], set()),  # drum channel: a kit, not an instrument
    ([b"\x00\xff\x03\x04name", b"\x00\x90\x3c\x40", b"\x10\x3e\x40", b"\x00\xc2\x35"], {53}),  # running status
])
def test_midi_programs(tmp_path, events, programs):
    path = tmp_path / "t.mid"
    path.write_bytes(midi_file(events))
    assert recipe.midi_programs(path) == programs


def harmonic(f0):
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    return sum(np.sin(k * phase) / k for k in range(1, 10))


@pytest.mark.parametrize("depth_cents, rate_hz, sung", [
    (50, 5.5, True),
    (100, 6.5, True),
    (0, 0.0, False),    # steady note
    (50, 1.0, False),   # slow glide, not vibrato
    (400, 5.5, False),  # far too wide for a voice
])
def test_vibrato_marks_sung_notes(depth_cents, rate_hz, sung):
    t = np.arange(3 * RATE) / RATE
    f0 = 300 * 2 ** (depth_cents / 1200 * np.sin(2 * np.pi * rate_hz * t))
    assert (vocals.vibrato_score(harmonic(f0), RATE) > recipe.VOCAL_THRESHOLD) == sung


def test_vibrato_ignores_noise():
    assert vocals.vibrato_score(np.random.default_rng(1).standard_normal(3 * RATE), RATE) == 0.0


@pytest.mark.parametrize("name", [s[0] for s in recipe.SOURCES])
def test_installed_sources_keep_to_the_rules(name):
    source = next(s for s in recipe.SOURCES if s[0] == name)
    files = recipe.source_files(source)
    if not files:
        pytest.skip(f"{source[2]} not installed")
    patterns = recipe.excluded_patterns()
    for path, lang in files:
        assert not any(r.search(path) for r in patterns), path
        assert lang.split("_")[0] not in recipe.EXCLUDED_KDE_LANGS, path
        if name == "tuxpaint":
            assert lang in recipe.VOICE_LANGS_TUXPAINT, path
    assert [f for f, _ in files] == sorted(f for f, _ in files)


def test_reserved_voice_is_in_no_plan():
    texts = {lang: ["a b c"] for lang in {v[2] for v in synthetic.voices()}}
    plan = synthetic.voice_plan(1, {"espeak": 1, "flite": 1, "festival": 1}, texts)
    used = {(engine, voice) for _, _, engine, voice, _, _, _ in plan}
    assert ("festival", "kal_diphone") in used and ("flite", "slt") in used
    singers = {voice for _, _, voice, _, _ in sung.festival_plan(1, 1, ["la"])}
    for voice in {v for _, v in used} | singers:
        assert not any(r in voice for r in synthetic.RESERVED), voice


def test_synthetic_variants_leave_out_effect_voices():
    for effect in ("whisper", "whisperf", "croak", "UniRobot", "robosoft", "anikaRobot", "caleb", "Demonic"):
        assert effect not in synthetic.ALL_VARIANTS
    assert set(synthetic.VARIANTS) <= set(synthetic.ALL_VARIANTS)


def song_midi(events_per_track):
    tracks = b""
    for events in events_per_track:
        body = b"".join(events) + b"\x00\xff\x2f\x00"
        tracks += b"MTrk" + len(body).to_bytes(4, "big") + body
    header = b"MThd" + (6).to_bytes(4, "big") + (1).to_bytes(2, "big") + len(events_per_track).to_bytes(2, "big")
    return header + (96).to_bytes(2, "big") + tracks


@pytest.mark.parametrize("seed", range(20))
def test_varied_programs_are_never_vocal_and_keep_the_drums(tmp_path, seed):
    # Choir, voices and synth voice on channels 1-3, a piano with running status, a kit on 10.
    data = song_midi([[b"\x00\xc0\x34", b"\x00\xc1\x35", b"\x00\xc2\x36", b"\x00\x90\x3c\x40", b"\x10\x3e\x40"],
                      [b"\x00\xc9\x19", b"\x00\x99\x24\x64", b"\x00\xc3\x00", b"\x10\xc3\x00"]])
    varied = recipe.vary_programs(data, np.random.default_rng(seed))
    path = tmp_path / "v.mid"
    path.write_bytes(varied)
    programs = recipe.midi_programs(path)
    assert not programs & recipe.NOT_DRAWN
    assert len(varied) == len(data)
    changes = recipe.program_changes(varied)
    assert [varied[at] for at, channel in changes if channel == recipe.DRUM_CHANNEL] == [0x19]
    by_channel = {channel: varied[at] for at, channel in changes}
    assert all(48 <= by_channel[c] < 56 for c in (0, 1, 2))  # still the strings family
    piano = [varied[at] for at, channel in changes if channel == 3]
    assert piano[0] == piano[1] < 8  # one replacement per instrument, a keyboard still
    # Only program bytes change.
    assert [i for i in range(len(data)) if data[i] != varied[i]] == sorted(
        at for at, c in changes if data[at] != varied[at])


def test_every_family_has_programs_to_draw():
    for program in range(128):
        pool = recipe.program_family(program)
        assert pool and not set(pool) & recipe.NOT_DRAWN
        assert all(p // 8 == program // 8 for p in pool)


def test_first_songs_keep_their_names():
    plan = recipe.song_plan(recipe.SONGS)
    assert [name for _, _, name, _ in plan[:recipe.FIRST_SONGS]] == [
        f"song{i:03d}_{g}" for i, g in enumerate(recipe.GROOVES[:recipe.FIRST_SONGS])]
    later = plan[recipe.FIRST_SONGS:]
    assert {font for _, _, _, font in later} == set(recipe.SOUNDFONTS)
    assert len({name for _, _, name, _ in plan}) == len(plan)
    assert recipe.song_plan(recipe.FIRST_SONGS + 5) == plan[:recipe.FIRST_SONGS + 5]
