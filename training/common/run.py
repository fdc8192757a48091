"""A training run under its work folder: saved state, periodic exports, log; and the allocator
setting that keeps a step's freed memory for the next."""

import ctypes
import os
import time
from pathlib import Path

import torch


def set_threads(count):
    """The threads a process computes with: PyTorch's own, and those of the BLAS library behind
    its matrix products, which PyTorch does not limit. Debian's OpenBLAS starts one per core and
    spins them while it waits; beside other work, a one-thread run so had two threads yielding
    to each other inside every product, and its steps took many times longer."""
    torch.set_num_threads(count)
    try:
        ctypes.CDLL("libopenblas.so.0").openblas_set_num_threads(count)
    except (OSError, AttributeError):
        pass  # another BLAS: it follows PyTorch's setting or runs one thread


def keep_freed_memory():
    """Lets the allocator keep the memory that a training step frees for the next step.

    A step allocates and frees tensors of hundreds of megabytes. By default each one is mapped
    afresh from the system and returned when freed, so every step pays to fault in and zero its
    pages again: for the Full network that was most of a step's time. Served from a heap that
    is never trimmed, the pages stay mapped (the process keeps its peak, a few gigabytes)."""
    libc = ctypes.CDLL("libc.so.6")
    M_TRIM_THRESHOLD, M_MMAP_MAX = -1, -4
    libc.mallopt(M_MMAP_MAX, 0)
    libc.mallopt(M_TRIM_THRESHOLD, 2 ** 31 - 1)


class TrainingRun:
    """What a training run keeps under its work folder: the state (network, optimiser, step),
    resumed when present and saved every five minutes and every 1000 steps; a model file every
    500 steps, to measure progress with the bench while training goes on; and the log."""

    def __init__(self, work, net, optimiser, write_model, model_suffix):
        self.work, self.net, self.optimiser = Path(work), net, optimiser
        self.write_model, self.model_suffix = write_model, model_suffix
        self.state_path = self.work / "state.pt"
        self.step = 0
        if self.state_path.exists():
            state = torch.load(self.state_path)
            net.load_state_dict(state["network"])
            optimiser.load_state_dict(state["optimiser"])
            for group in optimiser.param_groups:  # the rate asked for now, not the saved one
                group["lr"] = optimiser.defaults["lr"]
            self.step = state["step"]
            print(f"resuming at step {self.step}", flush=True)
        self.last_save = time.time()
        self.work.mkdir(parents=True, exist_ok=True)
        self.log_file = open(self.work / "log.txt", "a")

    def log(self, line):
        print(line, flush=True)
        self.log_file.write(line + "\n")
        self.log_file.flush()

    def stepped(self):
        """Counts a step taken; saves and exports when due."""
        self.step += 1
        if time.time() - self.last_save > 300 or self.step % 1000 == 0:
            self.save()
        if self.step % 500 == 0:
            exports = self.work / "exports"
            exports.mkdir(exist_ok=True)
            self.write_model(self.net, exports / f"step{self.step:06d}.{self.model_suffix}")

    def save(self):
        partial = self.state_path.with_suffix(".partial")
        torch.save({"network": self.net.state_dict(), "optimiser": self.optimiser.state_dict(), "step": self.step},
                   partial)
        os.replace(partial, self.state_path)
        self.last_save = time.time()
