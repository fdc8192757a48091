"""Runs the C++ renderers on arrays.

- bench_render: sonolve-bench-render (mono raw float32, live timing), optionally capturing the
  records the engine applied or applying given ones instead of its network.
- product_render: sonolve-render on a WAV file, as a user would run it.

Where the tools are not built, a stand-in of the Lite output path (its biquads, weights and
2 ms glides) and a pass-through for Full let the rest of the bench run; reports say so.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import lfilter

from bench import ideal

DEFAULT_TOOLS = Path(__file__).resolve().parents[2] / "build" / "tools"


def tools_dir():
    return Path(os.environ.get("SONOLVE_TOOLS", DEFAULT_TOOLS))


def have_tools():
    return (tools_dir() / "sonolve-bench-render").exists()


def _run(cmd, attempts=5):
    for attempt in range(attempts):
        r = subprocess.run(["nice", "-n", "10"] + cmd, capture_output=True, text=True)
        if r.returncode == 0:
            return
        # A tool being rebuilt is briefly missing or not executable: wait for the linker.
        if "Permission denied" not in r.stderr and "No such file" not in r.stderr:
            break
        time.sleep(10)
    raise RuntimeError(f"{' '.join(cmd)} failed: {r.stderr.strip()}")


def snapshot_tools():
    """Copies the built tools aside so that a rebuild during a long run cannot change them
    halfway; later calls in this process use the copies."""
    if not have_tools():
        return None
    target = Path(tempfile.mkdtemp(prefix="sonolve-tools-"))
    for name in ("sonolve-bench-render", "sonolve-render"):
        for attempt in range(30):
            try:
                if (tools_dir() / name).exists():
                    shutil.copy2(tools_dir() / name, target / name)
                break
            except OSError:
                time.sleep(10)
    os.environ["SONOLVE_TOOLS"] = str(target)
    return target


def bench_render(model, x, rate, amount=100.0, records_in=None, capture=False, model_file=None, block=None,
                 timing="program", glide=None):
    """(output, records) of one mono signal; records is None unless captured. model_file: a
    candidate plaintext model of that variant instead of the shipped one. The timing is the
    program's: each result takes effect at the start of the next device block of block samples
    (None: the renderer's 128) and glides in the variant's time (glide: ms instead). timing="hop"
    is the earlier timing: from the first hop boundary of a later block (block 0: one hop after
    its frame), gliding for a hop unless glide says otherwise."""
    if not have_tools():
        if block is not None or model_file or timing != "program" or glide is not None:
            raise RuntimeError("device blocks, timings and model files need sonolve-bench-render: build it")
        return standin_render(model, x, rate, amount, records_in, capture)
    with tempfile.TemporaryDirectory(prefix="sonolve-bench-") as tmp:
        tmp = Path(tmp)
        np.asarray(x, dtype="<f4").tofile(tmp / "in.f32")
        cmd = [str(tools_dir() / "sonolve-bench-render"), "--model", model, "--amount", f"{amount:g}",
               "--rate", str(int(rate)), str(tmp / "in.f32"), str(tmp / "out.f32")]
        if model_file:
            cmd[3:3] = ["--model-file", str(model_file)]
        if block is not None:
            cmd[3:3] = ["--block", str(int(block))]
        if timing != "program":
            cmd[3:3] = ["--timing", timing]
        if glide is not None:
            cmd[3:3] = ["--glide", f"{glide:g}"]
        if records_in is not None:
            np.asarray(records_in, dtype="<f4").tofile(tmp / "given.f32")
            cmd += ["--records-in", str(tmp / "given.f32")]
        if capture:
            cmd += ["--records-out", str(tmp / "records.f32")]
        _run(cmd)
        y = np.fromfile(tmp / "out.f32", dtype="<f4")
        records = None
        if capture:
            records = np.fromfile(tmp / "records.f32", dtype="<f4").reshape(-1, ideal.RECORD_SIZE[model])
    return y, records


def product_render(model, x, rate, amount=100.0):
    """The product renderer on a mono signal (through a 32-bit float WAV)."""
    if not (tools_dir() / "sonolve-render").exists():
        return standin_render(model, x, rate, amount, None, False)[0]
    with tempfile.TemporaryDirectory(prefix="sonolve-render-") as tmp:
        src, dst = Path(tmp) / "in.wav", Path(tmp) / "out.wav"
        sf.write(src, np.asarray(x, dtype=np.float32), int(rate), subtype="FLOAT")
        _run([str(tools_dir() / "sonolve-render"), "--model", model, "--amount", f"{amount:g}", "--quiet",
              str(src), str(dst)])
        y, _ = sf.read(dst, dtype="float32")
    return y


# Stand-in ---------------------------------------------------------------------------------------
def standin_render(model, x, rate, amount, records_in, capture):
    """The engines' output paths in numpy, driven by given records or by neutral ones."""
    x = np.asarray(x, dtype=np.float64)
    hop = ideal.hop_length(rate)
    frames = len(x) // hop
    size = ideal.RECORD_SIZE[model]
    count = frames + (1 if model == "lite" else 0)
    records = np.zeros((count, size), dtype=np.float32) if records_in is None else np.asarray(records_in)
    if model == "full":
        if np.any(records != 0):
            raise RuntimeError("the Full stand-in only passes audio through: build sonolve-bench-render")
        y = x.copy()
    else:
        y = _lite_path(x, rate, records, amount / 100.0)
    return y.astype(np.float32), (records.astype(np.float32) if capture else None)


def _lite_path(x, rate, records, amount):
    from lite import tables as lite_tables
    biquads = lite_tables.rate_tables(rate).biquads
    bands = np.stack([lfilter(b[:3], [1.0, b[3], b[4]], x) for b in biquads])  # (24, n)
    hop = ideal.hop_length(rate)
    n = len(x)
    # Weight trajectory: record j applied at sample start_j (right after its frame, as with device blocks
    # that divide the hop), gliding linearly over the variant's glide.
    glide = min(ideal.glide_length("lite", rate), hop)
    starts = [0] + [k * hop for k in range(1, n // hop + 1)]
    weights = np.zeros((25, n))
    current = np.zeros(25)
    for j, start in enumerate(starts):
        if start >= n:
            break
        r = records[min(j, len(records) - 1)].astype(np.float64) * amount
        m = np.clip(r[0], -0.05, ideal.LITE_MAX_BROADBAND)
        target = np.concatenate([[m], np.clip(r[1:], -0.5 - m, 0.95 - m)])
        end = starts[j + 1] if j + 1 < len(starts) else n
        end = min(end, n)
        steps = np.arange(1, end - start + 1)
        ramp = np.minimum(steps, glide) / glide
        weights[:, start:end] = current[:, None] + (target - current)[:, None] * ramp[None, :]
        current = weights[:, end - 1].copy()
    return x - weights[0] * x - np.sum(weights[1:] * bands, axis=0)


if __name__ == "__main__":
    print("tools:", tools_dir(), "built" if have_tools() else "missing", file=sys.stderr)
