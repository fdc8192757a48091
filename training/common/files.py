"""Files written aside and renamed into place: a reader never finds half a file, and an
interrupted process leaves none that later runs would take as done."""

import os
from pathlib import Path

import numpy as np


def write_whole(path, data):
    """Writes a file aside and renames it into place, so that a bench reading the exports while
    training goes on never finds half a model."""
    partial = Path(f"{path}.partial")
    partial.write_bytes(data)
    os.replace(partial, path)


def cached_file(cached, compute):
    """What compute() returns, kept in the file cached and read back after; written aside and
    renamed, so that an interrupted process leaves no half file."""
    if cached.exists():
        return np.load(cached)
    cached.parent.mkdir(parents=True, exist_ok=True)
    values = compute()
    partial = cached.with_name(f"{cached.name.split('.')[0]}.{os.getpid()}.partial.npy")
    np.save(partial, values)
    os.replace(partial, cached)
    return values
