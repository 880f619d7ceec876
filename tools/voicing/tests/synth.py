"""Synthetic piano-like tones with known partials, decays, beating and an attack burst."""

from __future__ import annotations

import numpy as np

RATE = 44100.0


def tone(f0: float, b: float, seconds: float, partials: int, levels_db=None, early=None, late=None,
         after_db=None, detune_hz: float = 0.0, second_share: float = 0.0, burst=None, noise_db=-110.0,
         seed: int = 1, rise: float = 0.004, hold: float = 0.0) -> np.ndarray:
    """A stereo note: partial n at n f0 sqrt(1 + B n^2) with the amplitude envelope
    sqrt(a1^2 e^(-2 s1 t) + a2^2 e^(-2 s2 t)) (a two-stage decay whose late part stands
    after_db under the early one), optionally a second string detune_hz above with the share
    second_share (unison beating), a band-limited noise burst (lo Hz, hi Hz, level, length s)
    at the strike, and a noise floor. The partials rise over `rise` seconds (raised cosine), as
    a struck string does; an instant start would itself be a broadband click. With `hold` the
    envelope stays at its start for that long before it decays, as a top-octave fundamental's
    does while the hammer's blow builds up in the soundboard."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    te = np.maximum(t - hold, 0.0)
    x = np.zeros_like(t)
    n = np.arange(1, partials + 1)
    freqs = n * f0 * np.sqrt(1.0 + b * n * n)
    for i, f in enumerate(freqs):
        if f > 0.45 * RATE:
            break
        lv = 10 ** ((levels_db[i] if levels_db is not None else -6.0 * np.log2(n[i])) / 20)
        s2 = late[i] if late is not None else 0.5
        s1 = early[i] if early is not None else s2
        if after_db is not None and s1 != s2:
            a2 = 10 ** (after_db[i] / 20)
            env = np.sqrt(np.exp(-2 * s1 * te) + a2 * a2 * np.exp(-2 * s2 * te)) / np.sqrt(1 + a2 * a2)
        else:
            env = np.exp(-s2 * te)
        ph = rng.uniform(0, 2 * np.pi)
        sig = np.sin(2 * np.pi * f * t + ph)
        if second_share > 0:
            sig = (1 - second_share) * sig + second_share * np.sin(2 * np.pi * (f + detune_hz) * t + ph + 1.0)
        x += lv * env * sig
    m = max(int(rise * RATE), 1)
    x[:m] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(m) / m)
    if burst is not None:
        # Noise shaped in time first (1 ms rise, exponential fall over the length), then
        # band-limited, so the band edges hold: a burst that starts or stops abruptly after
        # filtering would splash over every band.
        lo, hi, level_db, length = burst
        m = int(length * RATE)
        total = m + int(0.2 * RATE)
        white = np.zeros(total)
        env = np.exp(-np.arange(m) / (0.3 * m))
        r = int(0.001 * RATE)
        env[:r] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(r) / r)
        white[:m] = rng.standard_normal(m) * env
        spec = np.fft.rfft(white)
        fr = np.fft.rfftfreq(total, 1 / RATE)
        spec[(fr < lo) | (fr >= hi)] = 0
        band = np.fft.irfft(spec, total)
        band *= 10 ** (level_db / 20) / max(np.sqrt(np.mean(band[:m] ** 2)), 1e-12)
        x[:total] += band[:len(x)]
    x += 10 ** (noise_db / 20) * rng.standard_normal(len(t))
    # 20 ms of silence before the strike, as a recording has.
    x = np.concatenate([np.zeros(int(0.02 * RATE)), x])
    return np.vstack([x, 0.9 * x])
