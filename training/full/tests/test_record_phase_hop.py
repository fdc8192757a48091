"""The record phase scores each frame against the ideal record measured for it: at a hop other
than the one the records were cached at, it must refuse to start rather than train on records
from elsewhere in time."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

TRAINING = Path(__file__).resolve().parents[2]


def start_crops(items, hop_ms):
    env = dict(os.environ, SONOLVE_FULL_HOP_MS=str(hop_ms))
    code = (f"from full import train; c = train.Crops({str(items)!r}, {str(items)!r}, 1.0, 0, 1); "
            "print('hop', c.hop)")
    return subprocess.run([sys.executable, "-c", code], cwd=TRAINING, env=env, capture_output=True, text=True)


def test_record_phase_refuses_a_hop_off_the_records_grid(tmp_path):
    np.savez(tmp_path / "00000.npz", mixture=np.zeros(48000, np.float16), voice=np.zeros(48000, np.float16))

    on_grid = start_crops(tmp_path, 8)
    assert on_grid.returncode == 0, on_grid.stderr
    assert "hop 384" in on_grid.stdout

    off_grid = start_crops(tmp_path, 10)
    assert off_grid.returncode != 0
    assert "384-sample hop grid" in off_grid.stderr and "runs at 480" in off_grid.stderr
