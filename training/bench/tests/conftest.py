import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

TRAINING = Path(__file__).resolve().parents[2]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

RATE = 48000


def speech_like(rng, seconds, f0=None):
    """Voiced phrases: a harmonic tone with a gliding pitch under a syllable-rate envelope."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f0 = f0 or rng.uniform(100, 220)
    pitch = f0 * (1 + 0.1 * np.sin(2 * np.pi * rng.uniform(0.3, 1.0) * t))
    phase = 2 * np.pi * np.cumsum(pitch) / RATE
    tone = sum(np.sin(k * phase) / k for k in range(1, 25))
    syllables = np.clip(np.sin(2 * np.pi * rng.uniform(3, 5) * t + rng.uniform(0, 6)), 0, None) ** 2
    return 0.1 * tone * syllables


@pytest.fixture(scope="session")
def fake_cache(tmp_path_factory):
    """A tiny cache with the layout the recipe writes: voice phrases, synthetic phrases (a 9 kHz
    tone, far above the voice phrases' harmonics, so a track shows which it holds), sung phrases
    (a 12 kHz tone), music, loops, drum hits."""
    root = tmp_path_factory.mktemp("cache")
    rng = np.random.default_rng(0)
    for i in range(6):
        (root / "voice" / "synth").mkdir(parents=True, exist_ok=True)
        sf.write(root / "voice" / "synth" / f"v{i}.wav", speech_like(rng, rng.uniform(0.8, 2.0)), RATE, subtype="PCM_16")
    (root / "synthetic" / "espeak-en").mkdir(parents=True)
    for i in range(3):
        tone = np.sin(2 * np.pi * 9000.0 * np.arange(RATE) / RATE)
        sf.write(root / "synthetic" / "espeak-en" / f"en-{i:05d}.wav", 0.1 * tone, RATE, subtype="PCM_16")
    # Sung phrases: a 12 kHz tone, above both kinds of speech, from each kind of sung folder.
    for folder in ("psola-bench", "psola-train", "festival-voice"):
        (root / "sung" / folder).mkdir(parents=True)
        tone = np.sin(2 * np.pi * 12000.0 * np.arange(RATE) / RATE)
        sf.write(root / "sung" / folder / "s0.wav", 0.1 * tone, RATE, subtype="PCM_16")
    t = np.arange(6 * RATE) / RATE
    (root / "music" / "synth").mkdir(parents=True)
    for i, base in enumerate((110.0, 147.0)):
        chord = sum(np.sin(2 * np.pi * base * r * t) for r in (1, 1.25, 1.5, 2))
        sf.write(root / "music" / "synth" / f"m{i}.wav", 0.1 * chord, RATE, subtype="PCM_16")
    (root / "loops" / "synth").mkdir(parents=True)
    sf.write(root / "loops" / "synth" / "l0.wav", 0.1 * np.sign(np.sin(2 * np.pi * 2 * t)) * rng.standard_normal(len(t)) * 0.3, RATE, subtype="PCM_16")
    (root / "drums" / "synth").mkdir(parents=True)
    hit = np.exp(-np.arange(4800) / 600.0)
    sf.write(root / "drums" / "synth" / "kick.wav", 0.5 * hit * np.sin(2 * np.pi * 60 * np.arange(4800) / RATE), RATE, subtype="PCM_16")
    sf.write(root / "drums" / "synth" / "snare.wav", 0.3 * hit * rng.standard_normal(4800), RATE, subtype="PCM_16")
    sf.write(root / "drums" / "synth" / "hat.wav", 0.1 * hit[:1200] * rng.standard_normal(1200), RATE, subtype="PCM_16")
    return root
