import re

import numpy as np
import pytest

from data import recipe, synthetic, vocals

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
    assert set(synthetic.PACKAGES) - {"espeak-ng"} <= {p for source in recipe.SOURCES for p in source[2]}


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
