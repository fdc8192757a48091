"""Loss terms on signals that both models' trainings use: the output and the direct voice
compared as the listener and the bench judge them."""

import torch

ABSENT_DB = 15.0  # attenuation wanted where the voice is absent, unless a run asks for another


def spectrum(x, size=1024, hop=256):
    window = torch.hann_window(size)
    return torch.stft(x, size, hop, window=window, return_complex=True)


def magnitude(z, floor=1e-10):
    # Not z.abs(): its gradient is undefined at exact zeros, which silent stretches have.
    return torch.sqrt(z.real ** 2 + z.imag ** 2 + floor)


def compressed_loss(estimate, target, power=0.3):
    e, t = spectrum(estimate), spectrum(target)
    e_mag, t_mag = magnitude(e), magnitude(t)
    e_c, t_c = e_mag ** power, t_mag ** power
    magnitude_term = torch.mean((e_c - t_c) ** 2)
    complex_term = torch.mean(torch.abs(e_c * e / e_mag - t_c * t / t_mag) ** 2)
    return 0.7 * magnitude_term + 0.3 * complex_term


def voice_loss_penalty(voice, voice_out):
    """How much of the direct voice the filter took away, where the voice has energy (dB-like)."""
    v, o = magnitude(spectrum(voice)) ** 2, magnitude(spectrum(voice_out)) ** 2
    weight = v / (v.sum(dim=(1, 2), keepdim=True) + 1e-12)
    lost = torch.relu(torch.log10(v + 1e-10) - torch.log10(o + 1e-10))
    return (weight * lost).sum(dim=(1, 2)).mean()


def absent_penalty(mixture, voice, out, wanted_db=ABSENT_DB, pooled=False):
    """Where the voice is absent (a spectrum frame with the voice 40 dB or more below the
    mixture), how far the output falls short of being wanted_db below the input (in tens of dB).
    Frame by frame, a frame opened fully costs no more than its shortfall in dB, however loud it
    is. pooled judges each crop's voiceless frames together, as the bench's energy ratio does,
    so that the loudest frames let through weigh most."""
    m = magnitude(spectrum(mixture)).pow(2).sum(dim=1)  # (B, frames)
    v = magnitude(spectrum(voice)).pow(2).sum(dim=1)
    o = magnitude(spectrum(out)).pow(2).sum(dim=1)
    absent = (v < 1e-4 * m) & (m > 1e-8)
    if not absent.any():
        return out.new_zeros(())

    def shortfall(passed, came):
        return torch.relu(torch.log10(passed + 1e-10) - torch.log10(came + 1e-10) + wanted_db / 10)

    if pooled:
        some = absent.any(dim=1)
        return shortfall((o * absent)[some].sum(dim=1), (m * absent)[some].sum(dim=1)).mean()
    return shortfall(o, m)[absent].mean()


def band_importance(power, exponent):
    """Per record and band, how much an error there weighs: the mixture's band power raised to
    exponent (0: every band and hop alike; 1: the error's energy in the output), scaled so that
    the crop's mean is 1. Errors in loud bands are what the listener hears and what level and
    SI-SDR measure, while a band 50 dB down barely counts."""
    if exponent == 0:
        return None
    w = (power.clamp(min=0) + 1e-12) ** exponent
    return w / w.mean(dim=(1, 2), keepdim=True)


def si_sdr(estimate, target):
    alpha = (estimate * target).sum(-1, keepdim=True) / ((target ** 2).sum(-1, keepdim=True) + 1e-9)
    projection = alpha * target
    return 10 * torch.log10((projection ** 2).sum(-1) / (((estimate - projection) ** 2).sum(-1) + 1e-9) + 1e-9)
