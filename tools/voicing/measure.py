"""Measurement of one recorded note (one root key, one layer) into the figures the
tables are derived from."""

from __future__ import annotations

import dataclasses
import math

import numpy as np

import analysis as A
import rules

# The strike-ping bands (Hz) and the attack-residual band edges (Hz).
PING_BANDS = [(1500.0, 2500.0), (2500.0, 4000.0), (4000.0, 6000.0), (6000.0, 8500.0), (8500.0, 11000.0)]
RESIDUAL_EDGES = [40.0, 93.0, 156.5, 232.5, 323.5, 432.5, 562.9, 719.1, 906.1, 1130.0, 1398.0, 1718.9,
                  2103.2, 2563.2, 3113.9, 3773.3, 4562.7, 5507.9, 6639.5, 7994.3, 9616.3, 11558.3,
                  13883.4, 16667.2, 20000.0]

MAX_PARTIALS = 343
# Where what the recording holds at each partial is read: the span the comparison reads the
# balance over.
SPAN = (0.1, 0.3)
# Where what the recording holds of each partial's late stage is read: from LATE[0] until the
# partial's fitted span ends (it sinks into the floor or 60 dB under its peak), at most until
# LATE[1], when that leaves at least LATE_LEAST seconds. The median level over that span is the
# level of its middle, whatever beating nulls lie in it.
LATE = (0.5, 4.0)
LATE_LEAST = 0.4
F_MAX = 16000.0
RING_PARTIALS = 12


@dataclasses.dataclass
class Note:
    """Everything measured on one recorded note."""

    key: int
    layer: str
    f0: float
    b: float
    rms_cents: float
    freqs: list[float]
    found: list[bool]
    decays: list[A.DecayFit | None]          # per partial, None = not measurable
    strike_db: float | None                  # 4 log2(early fall / fitted fall) of the partial sum
    attack_excess_db: float | None           # first 20 ms: recorded over fitted partial power
    ping: list[tuple[float, float] | None]   # per ping band: (dB over the 0.15-1 s mean power, T60 s)
    residual: list[list[float] | None]       # per residual band: [peak_db, peak_time, fall_fast, fall_slow]
    tail_db: float                           # last 0.5 s before the loop under the peak, dB
    span_db: list[float] = dataclasses.field(default_factory=list)  # per partial: track power, 0.1-0.3 s
    span_clear: list[bool] = dataclasses.field(default_factory=list)  # ... standing CLEAR_DB over its floor there
    # per partial: (the track's median level from LATE[0] to the end, dB; the end s), None where too short
    late_db: list[tuple[float, float] | None] = dataclasses.field(default_factory=list)


def measure(x: np.ndarray, rate: float, key: int, layer: str, f_nominal: float | None = None) -> Note:
    """Measure a note given as channels x samples, from the strike up to the loop start."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    on = A.onset_index(x, rate)
    x = x[:, on:]
    k = key - 21
    if f_nominal is None:
        f_nominal = 440.0 * 2.0 ** ((key - 69) / 12.0)
    pf = A.fit_series(x, rate, f_nominal, rules.inharmonicity(k), MAX_PARTIALS, F_MAX)
    freqs = pf.freqs
    n = A.window_length(pf.f0, rate)
    spec = A.spectrogram(x, rate, n, n // 8)
    tracks = A.partial_tracks(spec, freqs, pf.f0)
    floors = A.floor_tracks(spec, freqs, pf.f0)
    half = 0.5 * n / rate
    decays: list[A.DecayFit | None] = []
    for i in range(len(freqs)):
        d = None
        if pf.found[i]:
            d = A.fit_decay(spec.times, tracks[:, i], floors[:, i], half_frame=half)
            if d is not None and (d.t1 - d.t0 < 0.05 or not np.isfinite(d.level_db)):
                d = None
            d = A.refine_early(d, spec.times, tracks[:, i], floors[:, i], half)
        decays.append(d)

    span = (spec.times >= SPAN[0]) & (spec.times <= SPAN[1])
    if not span.any():
        span = spec.times <= SPAN[1]
    span_db = [float(10 * np.log10(max(float(np.mean(tracks[span, i])), 1e-30))) for i in range(len(freqs))]
    span_clear = [bool(np.mean(tracks[span, i]) >= 10 ** (A.CLEAR_DB / 10) * np.mean(floors[span, i]))
                  for i in range(len(freqs))]
    late_db = [_late_db(spec.times, tracks[:, i], d) for i, d in enumerate(decays)]

    # Fine time resolution for the attack: 512-point frames every 64 samples.
    fine = A.spectrogram(x, rate, 512, 64, t_end=1.2)
    total_fine = fine.power.sum(axis=1)
    model_total = _model_sum(decays, fine.times)
    strike_db, excess_db = _strike(fine.times, total_fine, model_total)

    ping = _ping(spec, tracks, freqs, decays, n)
    residual = _residual(x, rate, freqs, pf.f0)
    env = np.max(np.abs(x), axis=0)
    tail = env[-int(0.5 * rate):] if env.size > rate else env
    tail_db = 20 * math.log10(max(float(np.sqrt(np.mean(tail ** 2))), 1e-12) / max(float(env.max()), 1e-12))
    return Note(key, layer, pf.f0, pf.b, pf.rms_cents, [float(f) for f in freqs], [bool(v) for v in pf.found],
                decays, strike_db, excess_db, ping, residual, tail_db, span_db, span_clear, late_db)


def _late_db(t: np.ndarray, power: np.ndarray, d: A.DecayFit | None) -> tuple[float, float] | None:
    """What the recording holds of a partial over its late stage: the track's median level (dB)
    from LATE[0] until its fitted span ends (at most LATE[1]), and that end."""
    if d is None:
        return None
    end = min(LATE[1], d.t1)
    sel = (t >= LATE[0]) & (t <= end)
    if end - LATE[0] < LATE_LEAST or not sel.any():
        return None
    return float(np.median(10 * np.log10(np.maximum(power[sel], 1e-30)))), float(end)


def _model_sum(decays: list[A.DecayFit | None], t: np.ndarray) -> np.ndarray:
    out = np.zeros_like(t)
    for d in decays:
        if d is not None:
            out += 10 ** (d.model_db(t) / 10)
    return out


def _strike(t: np.ndarray, total: np.ndarray, model: np.ndarray) -> tuple[float | None, float | None]:
    """How much faster the recorded note falls in the 50 ms after its peak than its fitted partials do,
    as 4 log2 of the rate ratio; and the power of its first 20 ms over the fitted partials'."""
    if not np.any(model > 0):
        return None, None
    early = t <= 0.1
    i0 = int(np.argmax(np.where(early, total, -np.inf)))
    sel = (t >= t[i0]) & (t <= t[i0] + 0.05)
    strike = None
    if sel.sum() >= 4:
        r_rec = -np.polyfit(t[sel], 10 * np.log10(total[sel] + 1e-30), 1)[0]
        r_mod = -np.polyfit(t[sel], 10 * np.log10(model[sel] + 1e-30), 1)[0]
        if r_rec > 0 and r_mod > 0:
            strike = 4.0 * math.log2(r_rec / r_mod)
    first = t <= 0.02
    excess = 10 * math.log10(max(float(total[first].mean()), 1e-30) / max(float(model[first].mean()), 1e-30))
    return strike, excess


def _ping(spec: A.Spectrogram, tracks: np.ndarray, freqs: np.ndarray, decays, n: int):
    """Per band: what the recorded partials (from the fifth up) hold over their fitted decays in the
    first 0.1 s, relative to the note's mean power between 0.15 and 1 s, and how fast it rings out."""
    out: list[tuple[float, float] | None] = [None] * len(PING_BANDS)
    if n > 2048:  # frames of more than 46 ms cannot see a tenth of a second
        return out
    t = spec.times
    model = np.zeros_like(tracks)
    for i, d in enumerate(decays):
        if d is not None:
            model[:, i] = 10 ** (d.model_db(t) / 10)
    mid = (t >= 0.15) & (t <= 1.0)
    w = float(model[mid].sum(axis=1).mean()) if mid.any() else 0.0
    if w <= 0:
        return out
    early = t <= 0.1
    for b, (lo, hi) in enumerate(PING_BANDS):
        members = [i for i in range(4, len(freqs)) if lo <= freqs[i] < hi and decays[i] is not None]
        if not members:
            continue
        rec = tracks[:, members].sum(axis=1)
        mod = model[:, members].sum(axis=1)
        excess = np.maximum(rec - mod, 0.0)
        e = np.where(early, excess, 0.0)
        i0 = int(np.argmax(e))
        # A ping stands at least 3 dB over the fitted partials at its peak and falls; its ring
        # time is that fall over the next 0.15 s. Excess that does not fall belongs to the
        # partials' own decay, not to a ping.
        if e[i0] <= 0 or e[i0] < mod[i0]:
            continue
        sel = (t >= t[i0]) & (t <= t[i0] + 0.15) & (excess > 0)
        gap = np.nonzero((t > t[i0]) & (excess <= 0))[0]
        if len(gap):
            sel[gap[0]:] = False
        if sel.sum() < 3:
            continue
        slope = float(np.polyfit(t[sel], 10 * np.log10(excess[sel]), 1)[0])
        if slope >= -4.0:  # not falling (T60 over 15 s): no ping
            continue
        level = 10 * math.log10(e[i0] / w)
        t60 = min(max(-60.0 / slope, 0.05), 1.5)
        out[b] = (level, t60)
    return out


def _residual(x: np.ndarray, rate: float, freqs: np.ndarray, f0: float) -> list[list[float] | None]:
    """Band envelopes of what is not partial: the bins clear of every partial's main lobe, read
    through a Blackman-Harris window (side lobes 92 dB down), their mean power spread over the
    band. Levels are 10 log10(3 x band power / the partials' mean power from 50 to 500 ms), the
    reference the note builder renders against. Notes whose partials lie too close for clear bins
    give no envelope."""
    nb = len(RESIDUAL_EDGES) - 1
    out: list[list[float] | None] = [None] * nb
    if f0 < 250.0:
        return out
    n = 1024 if f0 >= 400.0 else 2048
    spec = A.spectrogram(x, rate, n, 64, window="bh", t_end=0.6)
    bins = np.arange(spec.power.shape[1]) * spec.bin_hz
    clear = np.ones(len(bins), dtype=bool)
    guard = 5.0 * spec.bin_hz + 3.0
    for f in freqs:
        clear &= np.abs(bins - f) > guard
    clear[0:2] = False
    t = spec.times
    # The reference is the recorded partials' power (every bin in a partial's main lobe) from 50
    # to 500 ms: what the engine's note level measures on the synthesised partials.
    lobes = ~clear
    lobes[0:2] = False
    ref_sel = (t >= 0.05) & (t <= 0.5)
    ref = float(spec.power[ref_sel][:, lobes].sum(axis=1).mean()) if ref_sel.any() else 0.0
    if ref <= 0:
        return out
    for b in range(nb):
        lo, hi = RESIDUAL_EDGES[b], RESIDUAL_EDGES[b + 1]
        in_band = (bins >= lo) & (bins < hi)
        use = in_band & clear
        if in_band.sum() == 0 or use.sum() == 0 or lo >= 0.5 * rate:
            continue
        pw = spec.power[:, use].mean(axis=1) * in_band.sum()
        level = 10 * np.log10(3.0 * np.maximum(pw, 1e-30) / ref)
        # Smooth over three frames against the noise of single bins.
        lv = np.convolve(level, np.ones(3) / 3, mode="same")
        early = t <= 0.2
        i0 = int(np.argmax(np.where(early, lv, -np.inf)))
        tp = float(t[i0])
        fast = (t >= tp) & (t <= tp + 0.1)
        slow = (t > tp + 0.1) & (t <= 0.45)
        ff = float(np.polyfit(t[fast], lv[fast], 1)[0]) if fast.sum() >= 3 else 0.0
        fs = float(np.polyfit(t[slow], lv[slow], 1)[0]) if slow.sum() >= 3 else ff
        if not np.isfinite(lv[i0]) or lv[i0] < -100:
            continue
        out[b] = [float(lv[i0]), tp, ff, fs]
    return out
