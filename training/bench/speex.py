"""Baseline from outside: SpeexDSP's preprocessor with noise suppression on (Debian's
libspeexdsp, called through ctypes), AGC and dereverberation off, 20 ms frames, 16-bit.

Its output lags the input by exactly one frame (measured with `lag`); `align` shifts it back
so that the metrics compare like with like. Its VAD stays at its default (off).
"""

import ctypes
import ctypes.util

import numpy as np

SET_DENOISE = 0
SET_AGC = 2
SET_VAD = 4
SET_DEREVERB = 8
SET_NOISE_SUPPRESS = 18

_lib = None


def library():
    global _lib
    if _lib is None:
        name = ctypes.util.find_library("speexdsp") or "libspeexdsp.so.1"
        lib = ctypes.CDLL(name)
        lib.speex_preprocess_state_init.restype = ctypes.c_void_p
        lib.speex_preprocess_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.speex_preprocess_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.speex_preprocess_run.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16)]
        lib.speex_preprocess_state_destroy.argtypes = [ctypes.c_void_p]
        _lib = lib
    return _lib


def denoise(x, rate, frame_seconds=0.02, suppress_db=-15):
    """The preprocessor over a float signal in [-1, 1]; returns float32 of the same length."""
    lib = library()
    frame = int(round(frame_seconds * rate))
    state = lib.speex_preprocess_state_init(frame, int(rate))
    try:
        def ctl(request, value):
            v = ctypes.c_int(value)
            lib.speex_preprocess_ctl(state, request, ctypes.byref(v))
        ctl(SET_DENOISE, 1)
        ctl(SET_AGC, 0)
        ctl(SET_DEREVERB, 0)
        ctl(SET_NOISE_SUPPRESS, int(suppress_db))
        count = -(-len(x) // frame)
        pcm = np.zeros(count * frame, dtype=np.int16)
        pcm[:len(x)] = np.clip(np.round(np.asarray(x) * 32767.0), -32768, 32767).astype(np.int16)
        buffer = (ctypes.c_int16 * frame)()
        out = np.empty_like(pcm)
        for i in range(count):
            ctypes.memmove(buffer, pcm[i * frame:(i + 1) * frame].ctypes.data, frame * 2)
            lib.speex_preprocess_run(state, buffer)
            out[i * frame:(i + 1) * frame] = np.frombuffer(buffer, dtype=np.int16)
    finally:
        lib.speex_preprocess_state_destroy(state)
    return (out[:len(x)].astype(np.float32) / 32767.0)


def lag(reference, delayed, max_lag):
    """Delay (samples, 0..max_lag) that best lines delayed up with reference."""
    n = len(reference)
    spectrum = np.fft.rfft(delayed, 2 * n) * np.conj(np.fft.rfft(reference, 2 * n))
    correlation = np.fft.irfft(spectrum)[:max_lag + 1]
    return int(np.argmax(correlation))


def align(y, d):
    return np.concatenate([y[d:], np.zeros(d, dtype=y.dtype)])
