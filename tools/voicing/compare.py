#!/usr/bin/env python3
"""Compare the notes the engine builds with the recording, root by root, through one analysis.

    python3 tools/voicing/compare.py --notes-program build/release/tools/corvalune_notes \\
        [--sf2 /usr/share/sounds/sf2/MuseScore_General_Full.sf2] [--plots tools/voicing/plots]

Every recorded root is asked of the engine (`corvalune_notes`, the default preset unless
--preset or --set say otherwise) at MIDI velocity 70 for the mf recording and 112 for the ff
one, played as the sum of its partials (decaying sinusoids under the note's fade-in and onset)
and measured beside the recording by the same functions of `analysis`: partial frequencies,
partial power tracks, the floor between partials. The table says, per register, how far the
engine's spectral balance, early decays and partial frequencies lie from the recording's, and
how the soft end (MIDI 20, 40, 60) changes colour.

With --cli, every one of those notes is also rendered through the whole chain by the
command-line renderer (`corvaluneplayer-cli render`, the Space "Dry": no room) and measured the
same way, and the tables of the rendered notes follow, with what the chain moves against the
sinusoids and how the level follows velocity.

Then how the notes ring on, at MIDI velocities 40, 80 and 112 against the layer the SoundFont
plays there, over 8 s of the engine's notes and the recording up to its loop start: the level
at 0.5, 1, 2 and 4 s against the peak, the late slope of partial 1, partials 2 to 10 against
partial 1 at 1 to 1.5 s, the attack's low end (below 63 and 100 Hz in the first 150 ms) and the
noise between the partials in 1 to 4 kHz at 0.2 s (`--ring-only`: these alone).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import multiprocessing
import os
import pickle
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import analysis as A  # noqa: E402
import render  # noqa: E402
import rules  # noqa: E402

REGISTERS = [("bass", 0, 47), ("tenor", 48, 59), ("middle", 60, 72), ("treble", 73, 91), ("top", 92, 127)]
# The MIDI velocities a player uses for the recorded layers.
LAYER_VELOCITY = {"mf": 70, "ff": 112}
SOFT_VELOCITIES = (20, 40, 60)
# Level against velocity: each note's power over the balance span, against the note at 112.
LEVEL_VELOCITIES = (20, 40, 60, 70, 90, 112, 127)
LEVEL_REFERENCE = 112
PARTIALS = 10                 # partials profiled
BALANCE_SPAN = (0.1, 0.3)     # s: the mean power of each partial over this span
DECAY_PARTIALS = 5            # early decays (`analysis.early_window`) of partials 1..5
CLEAR_DB = A.CLEAR_DB         # a recorded partial counts when it stands this far over its floor
SECONDS = 2.5                 # of each note, recorded and synthesised alike
F_LIMIT = 16000.0             # partials above are left out of the synthesis (the analysis stops there)
HOLD = SECONDS + 0.5          # s: a rendered note is held this long (its onset comes after the strike)


@dataclasses.dataclass
class Profile:
    """What the comparison reads off one note: partials 1..10."""

    key: int
    freqs: np.ndarray      # Hz, nan where the series fit found no peak
    power: np.ndarray      # mean power over the balance span
    floor: np.ndarray      # mean floor power there
    times: np.ndarray      # frame centres, s
    tracks: np.ndarray     # frames x partials, power
    floors: np.ndarray     # frames x partials, floor power


def profile(x: np.ndarray, rate: float, key: int) -> Profile:
    """Partial frequencies, power tracks and floors of a note given as channels x samples,
    measured as `measure.measure` measures a recording."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    x = x[:, A.onset_index(x, rate):]
    x = x[:, :int(SECONDS * rate)]
    pf = A.fit_series(x, rate, _nominal(key), rules.inharmonicity(key - 21), PARTIALS, F_LIMIT)
    freqs, times, tracks, floors, _ = _tracks(x, rate, key, pf)
    sel = (times >= BALANCE_SPAN[0]) & (times <= BALANCE_SPAN[1])
    if not sel.any():
        sel = np.zeros(len(times), dtype=bool)
        sel[np.argmin(np.abs(times - np.mean(BALANCE_SPAN)))] = True
    return Profile(key, freqs, tracks[sel].mean(axis=0), floors[sel].mean(axis=0), times, tracks, floors)


def _nominal(key: int) -> float:
    return 440.0 * 2.0 ** ((key - 69) / 12.0)


def _tracks(x: np.ndarray, rate: float, key: int, pf: A.PartialFit):
    """Partials 1..10 of a note from its onset on: (frequencies, nan where the series fit found no
    peak; frame centres; power tracks; floors; the frame length in samples)."""
    freqs = np.full(PARTIALS, np.nan)
    count = min(PARTIALS, len(pf.freqs))
    track_f = np.array(A.series(pf.f0, pf.b, np.arange(1, PARTIALS + 1)))
    track_f[:count] = pf.freqs[:count]
    freqs[:count] = np.where(pf.found[:count], pf.freqs[:count], np.nan)
    # The window from the key's nominal pitch, so that the engine's frames are the recording's.
    n = A.window_length(_nominal(key), rate)
    spec = A.spectrogram(x, rate, n, n // 8)
    # Partials past the analysis' reach (the top keys' upper ones) hold no power.
    reach = int(np.sum(track_f < F_LIMIT))
    freqs[reach:] = np.nan
    tracks = np.zeros((len(spec.times), PARTIALS))
    floors = np.full((len(spec.times), PARTIALS), 1e-30)
    tracks[:, :reach] = A.partial_tracks(spec, track_f[:reach], pf.f0)
    floors[:, :reach] = A.floor_tracks(spec, track_f[:reach], pf.f0)
    return freqs, spec.times, tracks, floors, n


def synthesize(note: dict, rate: float, seconds: float = SECONDS) -> np.ndarray:
    """The note's partials as decaying sinusoids, amp e^(-rate t) sin(2 pi f t + phase), under its
    fade-in (raised cosine over `ramp`) and onset (1 - e^(-t/onset) over 7 onsets). Partials above
    the analysis' reach are left out, and each stops once it is 140 dB under the loudest."""
    p = note["partials"]
    f = np.asarray(p["freq"], dtype=float)
    a = np.asarray(p["amp"], dtype=float)
    r = np.asarray(p["rate"], dtype=float)
    ph = np.asarray(p["phase"], dtype=float)
    count = int(seconds * rate)
    x = np.zeros(count)
    if len(a) == 0:
        return x[None, :]
    top = float(np.max(np.abs(a)))
    t_all = np.arange(count) / rate
    for i in np.nonzero((f < min(F_LIMIT, 0.5 * rate)) & (np.abs(a) > 1e-7 * top))[0]:
        # Where the envelope has fallen 140 dB under the loudest partial's start.
        life = math.log(abs(a[i]) / (1e-7 * top)) / r[i] if r[i] > 0 else seconds
        m = min(count, int(life * rate) + 1)
        t = t_all[:m]
        x[:m] += a[i] * np.exp(-r[i] * t) * np.sin(2.0 * np.pi * f[i] * t + ph[i])
    ramp = int(note.get("ramp", 0.0) * rate)
    if ramp > 0:
        x[:ramp] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
    onset = float(note.get("onset", 0.0))
    if onset > 0:
        m = min(count, int(7.0 * onset * rate))
        x[:m] *= 1.0 - np.exp(-t_all[:m] / onset)
    return x[None, :]


@dataclasses.dataclass
class Comparison:
    """One root and layer: the engine against the recording."""

    key: int
    layer: str
    balance: list[tuple[int, float, float]]   # (partial, recording dB, engine dB) against partial 1
    decay: list[tuple[int, float, float]]     # (partial, recording rate, engine rate), 1/s
    cents: list[tuple[int, float]]            # (partial, engine over recording)


def balance_db(p: Profile, floor: np.ndarray | None = None) -> np.ndarray:
    """Partials 1..10 in dB against partial 1, each power held at least at `floor` (the
    recording's floor on this note's scale: what can be heard beside it)."""
    return _against_first(p.power, floor)


def _against_first(power: np.ndarray, floor: np.ndarray | None = None) -> np.ndarray:
    pw = power if floor is None else np.maximum(power, floor)
    return 10 * np.log10(np.maximum(pw, 1e-30) / max(pw[0], 1e-30))


def _balance(rec: np.ndarray, rec_floor: np.ndarray, eng: np.ndarray) -> list[tuple[int, float, float]]:
    """(partial, recording dB, engine dB) of partials 2..10 against partial 1, given each
    partial's mean power over one span, where the recording's partial and its first both stand
    clear of the floor."""
    clear = 10 * np.log10(np.maximum(rec, 1e-30) / np.maximum(rec_floor, 1e-30)) >= CLEAR_DB
    if not clear[0]:
        return []
    br = _against_first(rec)
    # The recording's floor on the engine's scale: the two are levelled at partial 1 (the
    # recording is peak-normalised and the engine's notes have a level of their own).
    be = _against_first(eng, rec_floor * (eng[0] / rec[0]))
    return [(n + 1, float(br[n]), float(be[n])) for n in range(1, PARTIALS) if clear[n]]


def compare(key: int, layer: str, rec: Profile, eng: Profile) -> Comparison:
    """Balance of partials 2..10 where the recording's partial and its first both stand clear
    of the floor; early decay rates of partials 1..5 over the recording's early span, where it
    falls; frequencies where both series fits found the peak."""
    balance = _balance(rec.power, rec.floor, eng.power)
    decay = []
    for n in range(DECAY_PARTIALS):
        w = A.early_window(rec.times, rec.tracks[:, n], rec.floors[:, n])
        if w is None:
            continue
        rr = A.early_rate(rec.times, rec.tracks[:, n], w)
        if rr < 0.05:  # not falling: no rate to compare against
            continue
        # The engine's frames are the recording's: same rate, window and hop.
        decay.append((n + 1, rr, A.early_rate(eng.times, eng.tracks[:, n], w)))
    cents = [(n + 1, float(1200 * math.log2(eng.freqs[n] / rec.freqs[n])))
             for n in range(PARTIALS) if np.isfinite(rec.freqs[n]) and np.isfinite(eng.freqs[n])]
    return Comparison(key, layer, balance, decay, cents)


def brightness_db(p: Profile) -> float:
    """Partials 2..10 together against partial 1, dB."""
    return float(10 * np.log10(max(float(np.sum(p.power[1:])), 1e-30) / max(float(p.power[0]), 1e-30)))


def level_db(x: np.ndarray, rate: float) -> float:
    """The note's mean power over the balance span after its onset, channels averaged, dB."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    start = A.onset_index(x, rate)
    seg = x[:, start + int(BALANCE_SPAN[0] * rate):start + int(BALANCE_SPAN[1] * rate)]
    return float(10 * np.log10(max(float(np.mean(seg * seg)) if seg.size else 0.0, 1e-30)))


# ---------------------------------------------------------------- how the note rings on

# The ring is compared at the velocities a player plays, each against the layer the SoundFont
# plays there: its ff samples from velocity 108 up where a root has one, else mf.
RING_VELOCITIES = (40, 80, 112)
FF_FROM = 108
RING_SECONDS = 8.0            # of each engine note; a recording's runs up to its loop start
RING_TIMES = (0.5, 1.0, 2.0, 4.0)
LEVEL_WINDOW = 0.05           # s: the note's level is its power over this window ...
LEVEL_FROM = 0.5              # ... from half its fundamental up (at least LOW_FROM): under it the recordings
                              # carry rumble and room noise, which in the top octave outlast the note
LATE_FROM = 1.0               # s: partial 1's late slope is read over the last half of its clear ring after this
UPPER_SPAN = (1.0, 1.5)       # s: partials 2..10 against partial 1 here
LOW_SECONDS = 0.15            # the attack's low end: the energy of the first 0.15 s ...
LOW_FROM = 20.0               # ... from 20 Hz (the recordings carry 10-13 Hz rumble) ...
LOW_EDGES = (63.0, 100.0)     # ... up to each of these, against the whole note's
NOISE_AT = 0.2                # s: the noise between the partials, in one frame here ...
NOISE_BAND = (1000.0, 4000.0)  # ... over this band


@dataclasses.dataclass
class Ring:
    """How one note rings on, from its onset up to the end of its audio."""

    key: int
    seconds: float         # audio after the onset
    levels: np.ndarray     # at RING_TIMES: power over LEVEL_WINDOW against the note's peak, dB; nan past the audio
    times: np.ndarray      # frame centres of the partial tracks, s
    frame: float           # their frame length, s
    tracks: np.ndarray     # frames x partials 1..10, power
    floors: np.ndarray     # frames x partials 1..10, floor power
    low: np.ndarray        # per LOW_EDGES: the first LOW_SECONDS' energy from LOW_FROM up to it against the whole's, dB
    noise: float           # between the partials over NOISE_BAND at NOISE_AT against that frame's power, dB; nan: no clear bins


def ring_profile(x: np.ndarray, rate: float, key: int) -> Ring:
    """The ring measures of a note given as channels x samples (a recording up to its loop
    start), from its onset on."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    x = x[:, A.onset_index(x, rate):]
    seconds = x.shape[1] / rate
    t, power = A.level_track(A.filtered(x, rate, max(LOW_FROM, LEVEL_FROM * _nominal(key))), rate, LEVEL_WINDOW)
    peak = float(power.max()) if power.size else 0.0
    levels = np.full(len(RING_TIMES), np.nan)
    for i, at in enumerate(RING_TIMES):
        if peak > 0 and at + 0.5 * LEVEL_WINDOW <= seconds:
            levels[i] = 10 * math.log10(max(float(power[np.argmin(np.abs(t - at))]), 1e-30) / peak)
    # The whole series (to the analysis' reach): the noise is read between every partial.
    pf = A.fit_series(x, rate, _nominal(key), rules.inharmonicity(key - 21), 343, F_LIMIT)
    _, times, tracks, floors, n = _tracks(x, rate, key, pf)
    low = np.array([A.band_share_db(x, rate, LOW_FROM, edge, LOW_SECONDS) for edge in LOW_EDGES])
    noise = A.between_partials_db(x, rate, pf.freqs, NOISE_AT, *NOISE_BAND)
    return Ring(key, seconds, levels, times, n / rate, tracks, floors, low, noise)


@dataclasses.dataclass
class RingComparison:
    """One root at one velocity: how the engine's note rings on against the recording's."""

    key: int
    velocity: int
    layer: str
    levels: list[tuple[float, float, float]]   # (time s, recording dB, engine dB), each against its peak
    late: tuple[float, float] | None           # partial 1's late slope, dB/s: (recording, engine)
    upper: list[tuple[int, float, float]]      # (partial, recording dB, engine dB) against partial 1 over UPPER_SPAN
    low: list[tuple[float, float, float]]      # (band top Hz, recording dB, engine dB)
    noise: tuple[float, float] | None          # (recording dB, engine dB)


def _db(p: np.ndarray) -> np.ndarray:
    return 10 * np.log10(np.maximum(p, 1e-30))


def late_slopes(rec: Ring, eng: Ring) -> tuple[float, float] | None:
    """Partial 1's late slope (dB/s) in the recording and in the engine, over the same frames: the
    last half of the recording's ring after LATE_FROM, up to where its partial 1 sinks into the
    floor (most of the next nine frames within CLEAR_DB of it) or either note's audio ends; a
    Theil-Sen line through each (robust to unison beating). None when that span is under 0.6 s.
    The engine's track counts at least 140 dB under its own loudest (a note gone to digital
    silence falls far, not infinitely)."""
    t = rec.times
    audio = min(rec.seconds, eng.seconds) - 0.5 * rec.frame
    idx = np.nonzero((t >= LATE_FROM) & (t <= audio))[0]
    idx = idx[idx < len(eng.times)]
    if len(idx) < 10:
        return None
    y = _db(rec.tracks[:, 0])
    ok = (y > _db(rec.floors[:, 0]) + CLEAR_DB)[idx].astype(float)
    run = np.convolve(ok, np.ones(9) / 9.0, mode="full")[8:8 + len(ok)]
    sunk = np.nonzero(run < 0.5)[0]
    span = idx[:int(sunk[0]) if len(sunk) else len(idx)]
    if len(span) < 10 or t[span[-1]] - t[span[0]] < 0.6:
        return None
    late = span[t[span] >= 0.5 * (t[span[0]] + t[span[-1]])]
    from scipy import stats
    e = eng.tracks[:, 0]
    ey = _db(np.maximum(e, float(e.max()) * 1e-14))
    return float(stats.theilslopes(y[late], t[late])[0]), float(stats.theilslopes(ey[late], t[late])[0])


def _span_power(r: Ring, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray] | None:
    """Partials 1..10: mean power and floor over the frames centred in [lo, hi] that lie within
    the audio; None when there are fewer than three."""
    sel = (r.times >= lo) & (r.times <= hi) & (r.times + 0.5 * r.frame <= r.seconds)
    if sel.sum() < 3:
        return None
    return r.tracks[sel].mean(axis=0), r.floors[sel].mean(axis=0)


def ring_compare(key: int, velocity: int, layer: str, rec: Ring, eng: Ring) -> RingComparison:
    """The ring measures side by side, where the recording has audio before its loop start."""
    levels = [(at, float(r), float(e)) for at, r, e in zip(RING_TIMES, rec.levels, eng.levels)
              if np.isfinite(r) and np.isfinite(e)]
    upper = []
    r, e = _span_power(rec, *UPPER_SPAN), _span_power(eng, *UPPER_SPAN)
    if r is not None and e is not None:
        upper = _balance(r[0], r[1], e[0])
    low = [(edge, float(r), float(e)) for edge, r, e in zip(LOW_EDGES, rec.low, eng.low)]
    noise = (rec.noise, eng.noise) if np.isfinite(rec.noise) and np.isfinite(eng.noise) else None
    return RingComparison(key, velocity, layer, levels, late_slopes(rec, eng), upper, low, noise)


def late_ratio(late: tuple[float, float]) -> float | None:
    """The engine's late ring time over the recording's (their slopes' ratio); None where the
    recording's partial 1 does not fall."""
    r, e = late
    if r >= -0.1:
        return None
    return r / min(e, -1e-3)


def layer_at(recorded, key: int, velocity: int) -> str:
    """The recorded layer the SoundFont plays at a velocity."""
    return "ff" if velocity >= FF_FROM and (key, "ff") in recorded else "mf"


def ring_summary(comps: list[RingComparison]) -> list[dict]:
    """Per register and velocity, engine beside recording: the medians of each measure over the
    roots (and of their differences, engine - recording); for the attack's low end also the root
    farthest off; for partials 2..10 the median |error| over every root and partial."""
    rows = []
    for name, lo, hi in REGISTERS:
        for v in RING_VELOCITIES:
            sel = [c for c in comps if c.velocity == v and lo <= c.key <= hi]
            if not sel:
                continue
            row = {"register": name, "velocity": v, "roots": len(sel)}
            for at in RING_TIMES:
                got = [(r, e) for c in sel for t, r, e in c.levels if t == at]
                row[f"level_{at:g}"] = _sides(got)
            slopes = [c.late for c in sel if c.late is not None]
            ratios = [x for x in (late_ratio(s) for s in slopes) if x is not None]
            row["late"] = _sides(slopes) | {"ratio": _pct(ratios, 50), "ratio_n": len(ratios)}
            err = np.abs([e - r for c in sel for _, r, e in c.upper])
            row["upper"] = {"median_abs": _pct(err, 50), "n": len(err)}
            for i, edge in enumerate(LOW_EDGES):
                got = [(c.key, c.low[i][1], c.low[i][2]) for c in sel]
                far = max(got, key=lambda g: abs(g[2] - g[1]))
                row[f"low_{edge:g}"] = _sides([(r, e) for _, r, e in got]) | {
                    "farthest": far[2] - far[1], "farthest_key": far[0]}
            row["noise"] = _sides([c.noise for c in sel if c.noise is not None])
            rows.append(row)
    return rows


def _sides(pairs: list[tuple[float, float]]) -> dict:
    """Medians of (recording, engine) pairs and of their differences."""
    return {"recording": _pct([r for r, _ in pairs], 50), "engine": _pct([e for _, e in pairs], 50),
            "diff": _pct([e - r for r, e in pairs], 50), "n": len(pairs)}


def _f(x: float, fmt: str) -> str:
    return "-" if x is None or not math.isfinite(x) else format(x, fmt)


def format_ring(rows: list[dict]) -> str:
    """Two tables: the differences (engine - recording medians), then the engine beside the
    recording."""
    times = ", ".join(f"{t:g}" for t in RING_TIMES)
    out = [f"| register | MIDI | roots | level at {times} s against the peak, dB | late slope of 1, time ratio | "
           f"partials 2-10 at {UPPER_SPAN[0]:g}-{UPPER_SPAN[1]:g} s, median abs dB | "
           f"below {LOW_EDGES[0]:g} Hz, first {LOW_SECONDS * 1000:g} ms, dB | below {LOW_EDGES[1]:g} Hz (farthest root) | "
           f"between partials {NOISE_BAND[0] / 1000:g}-{NOISE_BAND[1] / 1000:g} kHz at {NOISE_AT:g} s, dB |",
           "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lv = ", ".join(_f(r[f"level_{t:g}"]["diff"], "+.1f") for t in RING_TIMES)
        low = r[f"low_{LOW_EDGES[0]:g}"]
        high = r[f"low_{LOW_EDGES[1]:g}"]
        out.append(f"| {r['register']} | {r['velocity']} | {r['roots']} | {lv} | "
                   f"{_f(r['late']['ratio'], '.2f')} (n={r['late']['ratio_n']}) | "
                   f"{_f(r['upper']['median_abs'], '.1f')} (n={r['upper']['n']}) | {_f(low['diff'], '+.1f')} | "
                   f"{_f(high['diff'], '+.1f')} ({_f(high['farthest'], '+.1f')} at {high['farthest_key']}) | "
                   f"{_f(r['noise']['diff'], '+.1f')} (n={r['noise']['n']}) |")
    out += ["", f"| register | MIDI | level at {times} s, dB: engine / recording | late slope of 1, dB/s | "
                f"below {LOW_EDGES[0]:g} Hz, dB | below {LOW_EDGES[1]:g} Hz, dB | between partials, dB |",
            "|---|---|---|---|---|---|---|"]
    pair = lambda d, fmt: f"{_f(d['engine'], fmt)} / {_f(d['recording'], fmt)}"
    for r in rows:
        lv = ", ".join(pair(r[f"level_{t:g}"], ".1f") for t in RING_TIMES)
        out.append(f"| {r['register']} | {r['velocity']} | {lv} | {pair(r['late'], '.2f')} | "
                   f"{pair(r[f'low_{LOW_EDGES[0]:g}'], '.1f')} | {pair(r[f'low_{LOW_EDGES[1]:g}'], '.1f')} | "
                   f"{pair(r['noise'], '.1f')} |")
    return "\n".join(out)


# ---------------------------------------------------------------- the table

def register_of(key: int) -> str:
    return next(name for name, lo, hi in REGISTERS if lo <= key <= hi)


def _pct(v, q: float) -> float:
    return float(np.percentile(v, q)) if len(v) else float("nan")


def summary(comps: list[Comparison]) -> list[dict]:
    """Per register and layer: roots, balance errors (median and 90th percentile of |error|, and
    the median signed error), decay-rate ratios (median, 10th and 90th percentile), the pitch of
    partial 1 (median cents, engine over recording: the tuning) and the spacing of partials 2..10
    against partial 1 (median and 90th percentile of |cents|: the inharmonicity)."""
    rows = []
    for name, lo, hi in REGISTERS:
        for layer in LAYER_VELOCITY:
            sel = [c for c in comps if c.layer == layer and lo <= c.key <= hi]
            if not sel:
                continue
            err = np.array([e - r for c in sel for _, r, e in c.balance])
            ratio = np.array([e / r for c in sel for _, r, e in c.decay])
            pitch = np.array([x for c in sel for n, x in c.cents if n == 1])
            spacing = np.abs(np.array([x - dict(c.cents)[1] for c in sel if 1 in dict(c.cents)
                                       for n, x in c.cents if n > 1]))
            rows.append({
                "register": name, "layer": layer, "velocity": LAYER_VELOCITY[layer], "roots": len(sel),
                "balance_n": len(err), "balance_median": _pct(np.abs(err), 50), "balance_p90": _pct(np.abs(err), 90),
                "balance_bias": _pct(err, 50),
                "decay_n": len(ratio), "decay_median": _pct(ratio, 50), "decay_p10": _pct(ratio, 10),
                "decay_p90": _pct(ratio, 90),
                "pitch_median": _pct(pitch, 50),
                "spacing_n": len(spacing), "spacing_median": _pct(spacing, 50), "spacing_p90": _pct(spacing, 90),
            })
    return rows


def soft_summary(soft: dict[int, dict[int, float]]) -> list[dict]:
    """Per register: the median brightness at each soft velocity and how many roots get
    brighter from one to the next (by at least 0.1 dB)."""
    rows = []
    for name, lo, hi in REGISTERS:
        keys = [k for k in sorted(soft) if lo <= k <= hi]
        if not keys:
            continue
        med = {v: _pct([soft[k][v] for k in keys], 50) for v in SOFT_VELOCITIES}
        rising = sum(all(soft[k][b] - soft[k][a] >= 0.1 for a, b in zip(SOFT_VELOCITIES, SOFT_VELOCITIES[1:]))
                     for k in keys)
        rows.append({"register": name, "roots": len(keys), "median": med, "brighter": rising})
    return rows


def level_summary(levels: dict[int, dict[int, float]]) -> list[dict]:
    """Per register: the median level at each velocity against LEVEL_REFERENCE, and how many
    roots grow louder at every step."""
    rows = []
    for name, lo, hi in REGISTERS:
        keys = [k for k in sorted(levels) if lo <= k <= hi]
        if not keys:
            continue
        rising = sum(all(levels[k][b] > levels[k][a] for a, b in zip(LEVEL_VELOCITIES, LEVEL_VELOCITIES[1:]))
                     for k in keys)
        rows.append({"register": name, "roots": len(keys),
                     "median": {v: _pct([levels[k][v] for k in keys], 50) for v in LEVEL_VELOCITIES},
                     "louder": rising})
    return rows


def _engine_side(items: list[tuple[int, float, float]]) -> dict[int, float]:
    """Partial number -> the engine's figure of (partial, recording, engine) triples."""
    return {n: e for n, _, e in items}


def chain_summary(sines: list[Comparison], rendered: list[Comparison]) -> list[dict]:
    """Per register and layer, what the rendering chain moves against the same notes played as
    sinusoids: each of partials 2..10's balance (median dB, rendered minus sinusoids) and each
    of partials 1..5's early decay rate (median ratio, rendered over sinusoids), over the roots
    where both were measured."""
    pairs = {(c.key, c.layer): c for c in sines}
    rows = []
    for name, lo, hi in REGISTERS:
        for layer in LAYER_VELOCITY:
            sel = [(pairs[(c.key, c.layer)], c) for c in rendered
                   if c.layer == layer and lo <= c.key <= hi and (c.key, c.layer) in pairs]
            if not sel:
                continue
            shift = {n: [] for n in range(2, PARTIALS + 1)}
            ratio = {n: [] for n in range(1, DECAY_PARTIALS + 1)}
            for sine, rend in sel:
                sb, rb = _engine_side(sine.balance), _engine_side(rend.balance)
                for n in sb.keys() & rb.keys():
                    shift[n].append(rb[n] - sb[n])
                sd, rd = _engine_side(sine.decay), _engine_side(rend.decay)
                for n in sd.keys() & rd.keys():
                    if sd[n] > 0:
                        ratio[n].append(rd[n] / sd[n])
            shift = {n: _pct(v, 50) for n, v in shift.items()}
            ratio = {n: _pct(v, 50) for n, v in ratio.items()}
            rows.append({"register": name, "layer": layer, "velocity": LAYER_VELOCITY[layer], "roots": len(sel),
                         "balance_shift": shift, "decay_ratio": ratio})
    return rows


def format_levels(named: list[tuple[str, list[dict]]]) -> str:
    """The level tables side by side: one row per register and source."""
    vs = ", ".join(str(v) for v in LEVEL_VELOCITIES)
    out = [f"| register | notes | level at MIDI {vs}, dB against {LEVEL_REFERENCE} (median) | louder at every step |",
           "|---|---|---|---|"]
    for (label, rows) in named:
        for r in rows:
            meds = ", ".join(f"{r['median'][v]:+.1f}" for v in LEVEL_VELOCITIES)
            out.append(f"| {r['register']} | {label} | {meds} | {r['louder']}/{r['roots']} |")
    return "\n".join(out)


def format_chain(rows: list[dict]) -> str:
    out = ["| register | layer @ MIDI | roots | balance of partials 2..10, rendered - sinusoids, median dB | "
           "early decay of partials 1..5, rendered / sinusoids, median |",
           "|---|---|---|---|---|"]
    for r in rows:
        # "-" where no root measured the partial in both
        shift = ", ".join("-" if math.isnan(v) else f"{v:+.1f}"
                          for v in (r["balance_shift"][n] for n in range(2, PARTIALS + 1)))
        ratio = ", ".join("-" if math.isnan(v) else f"{v:.2f}"
                          for v in (r["decay_ratio"][n] for n in range(1, DECAY_PARTIALS + 1)))
        out.append(f"| {r['register']} | {r['layer']} @ {r['velocity']} | {r['roots']} | {shift} | {ratio} |")
    return "\n".join(out)


def format_table(rows: list[dict], soft_rows: list[dict]) -> str:
    out = ["| register | layer @ MIDI | roots | balance 2-10: median, p90 abs dB (bias) | "
           "early decay 1-5: engine/recording median (p10-p90) | pitch of 1, cents | "
           "spacing 2-10 against 1: median, p90 abs cents |",
           "|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['register']} | {r['layer']} @ {r['velocity']} | {r['roots']} | "
                   f"{r['balance_median']:.1f}, {r['balance_p90']:.1f} "
                   f"({r['balance_bias']:+.1f}; n={r['balance_n']}) | "
                   f"{r['decay_median']:.2f} ({r['decay_p10']:.2f}-{r['decay_p90']:.2f}; n={r['decay_n']}) | "
                   f"{r['pitch_median']:+.1f} | {r['spacing_median']:.2f}, {r['spacing_p90']:.2f} |")
    out.append("")
    vs = ", ".join(str(v) for v in SOFT_VELOCITIES)
    out.append(f"| register | roots | partials 2-10 over partial 1 at MIDI {vs}, median dB | brighter at each step |")
    out.append("|---|---|---|---|")
    for r in soft_rows:
        meds = ", ".join(f"{r['median'][v]:.1f}" for v in SOFT_VELOCITIES)
        out.append(f"| {r['register']} | {r['roots']} | {meds} | {r['brighter']}/{r['roots']} |")
    return "\n".join(out)


# ---------------------------------------------------------------- running it

def engine_notes(program: str, requests: list[tuple[int, int]], rate: float, preset: str,
                 sets: list[str], seed: int = 1, env: dict | None = None) -> dict[tuple[int, int], dict]:
    """The notes the engine builds for (key, MIDI velocity) pairs, one run of the program (with
    the environment `env`, when given)."""
    cmd = [program, "--preset", preset, "--rate", repr(rate), "--seed", str(seed)]
    for s in sets:
        cmd += ["--set", s]
    cmd += [f"{k}:{v}" for k, v in requests]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{program} failed: {done.stderr.strip()}")
    return {(n["key"], n["velocity"]): n for n in json.loads(done.stdout)["notes"]}


def _recorded(args) -> tuple[int, str, Profile]:
    path, key, layer = args
    import sf2
    import source
    font = sf2.SoundFont(path)
    rec = next(r for r in source.recordings(font) if r.key == key and r.layer == layer)
    return key, layer, profile(source.audio(font, rec), rec.rate, key)


def _engine(args) -> tuple[Profile, float]:
    note, rate = args
    x = synthesize(note, rate)
    return profile(x, rate, note["key"]), level_db(x, rate)


def _rendered(args) -> tuple[Profile, float]:
    cli, key, velocity, rate, seed, dynamics = args
    x = render.render_note(cli, key, velocity, rate, HOLD, seed, dynamics)
    return profile(x, rate, key), level_db(x, rate)


def recorded_profiles(path: str, jobs: int) -> tuple[float, dict[tuple[int, str], Profile]]:
    import sf2
    import source
    font = sf2.SoundFont(path)
    recs = source.recordings(font)
    if not recs:
        raise SystemExit(f"{path} holds no grand piano samples in preset 0:0.")
    with multiprocessing.Pool(jobs) as pool:
        got = pool.map(_recorded, [(path, r.key, r.layer) for r in recs])
    return recs[0].rate, {(k, layer): p for k, layer, p in got}


@dataclasses.dataclass
class Outcome:
    """The engine's notes (as sinusoids or rendered) against every recorded root and layer."""

    comps: list[Comparison]
    soft: dict[int, dict[int, float]]     # key -> soft velocity -> brightness, dB
    levels: dict[int, dict[int, float]]   # key -> velocity -> level, dB against LEVEL_REFERENCE


def _asks(recorded: dict[tuple[int, str], Profile]) -> list[tuple[int, int]]:
    """Every (key, MIDI velocity) the comparison plays: the layers' velocities, the soft end and
    the level steps at every recorded root."""
    keys = {k for k, _ in recorded}
    return sorted({(k, LAYER_VELOCITY[layer]) for k, layer in recorded} |
                  {(k, v) for k in keys for v in SOFT_VELOCITIES + LEVEL_VELOCITIES})


def _outcome(recorded: dict[tuple[int, str], Profile],
             measured: dict[tuple[int, int], tuple[Profile, float]]) -> Outcome:
    keys = sorted({k for k, _ in recorded})
    comps = [compare(k, layer, recorded[(k, layer)], measured[(k, LAYER_VELOCITY[layer])][0])
             for k, layer in sorted(recorded)]
    soft = {k: {v: brightness_db(measured[(k, v)][0]) for v in SOFT_VELOCITIES} for k in keys}
    levels = {k: {v: measured[(k, v)][1] - measured[(k, LEVEL_REFERENCE)][1] for v in LEVEL_VELOCITIES}
              for k in keys}
    return Outcome(comps, soft, levels)


def run(recorded: dict[tuple[int, str], Profile], rate: float, program: str, preset: str = "default",
        sets: list[str] | None = None, jobs: int = 3, seed: int = 1) -> Outcome:
    """Every recorded root and layer against the engine's notes played as sinusoids, and the
    engine's soft end and levels at every root."""
    asks = _asks(recorded)
    notes = engine_notes(program, asks, rate, preset, sets or [], seed)
    with multiprocessing.Pool(jobs) as pool:
        measured = dict(zip(asks, pool.map(_engine, [(notes[a], rate) for a in asks])))
    return _outcome(recorded, measured)


def run_rendered(recorded: dict[tuple[int, str], Profile], rate: float, cli: str, jobs: int = 3, seed: int = 1,
                 dynamics: float | None = None) -> Outcome:
    """The same notes rendered through the whole chain by the command-line renderer (the
    default preset, the Space "Dry"), one render per note."""
    asks = _asks(recorded)
    with multiprocessing.Pool(jobs) as pool:
        measured = dict(zip(asks, pool.map(_rendered, [(cli, k, v, rate, seed, dynamics) for k, v in asks])))
    return _outcome(recorded, measured)


def _recorded_ring(args) -> tuple[int, str, Ring]:
    path, key, layer = args
    import sf2
    import source
    font = sf2.SoundFont(path)
    rec = next(r for r in source.recordings(font) if r.key == key and r.layer == layer)
    return key, layer, ring_profile(source.audio(font, rec), rec.rate, key)


def recorded_rings(path: str, jobs: int) -> dict[tuple[int, str], Ring]:
    """Every recorded root and layer's ring, from its onset up to its loop start."""
    import sf2
    import source
    recs = source.recordings(sf2.SoundFont(path))
    with multiprocessing.Pool(jobs) as pool:
        got = pool.map(_recorded_ring, [(path, r.key, r.layer) for r in recs], chunksize=1)
    return {(k, layer): r for k, layer, r in got}


def _engine_ring(args) -> Ring:
    note, rate = args
    return ring_profile(synthesize(note, rate, RING_SECONDS), rate, note["key"])


def _rendered_ring(args) -> Ring:
    cli, key, velocity, rate, seed, dynamics = args
    return ring_profile(render.render_note(cli, key, velocity, rate, RING_SECONDS + 0.5, seed, dynamics), rate, key)


def _ring_asks(recorded) -> list[tuple[int, int]]:
    return sorted({(k, v) for k, _ in recorded for v in RING_VELOCITIES})


def _ring_outcome(recorded, measured: dict[tuple[int, int], Ring]) -> list[RingComparison]:
    out = []
    for k, v in sorted(measured):
        layer = layer_at(recorded, k, v)
        out.append(ring_compare(k, v, layer, recorded[(k, layer)], measured[(k, v)]))
    return out


def run_ring(recorded: dict[tuple[int, str], Ring], rate: float, program: str, preset: str = "default",
             sets: list[str] | None = None, jobs: int = 3, seed: int = 1) -> list[RingComparison]:
    """How the engine's notes, played as sinusoids for RING_SECONDS, ring on against every root."""
    asks = _ring_asks(recorded)
    notes = engine_notes(program, asks, rate, preset, sets or [], seed)
    with multiprocessing.Pool(jobs) as pool:
        measured = dict(zip(asks, pool.map(_engine_ring, [(notes[a], rate) for a in asks], chunksize=1)))
    return _ring_outcome(recorded, measured)


def run_ring_rendered(recorded: dict[tuple[int, str], Ring], rate: float, cli: str, jobs: int = 3, seed: int = 1,
                      dynamics: float | None = None) -> list[RingComparison]:
    """The same, each note rendered by the command-line renderer and held RING_SECONDS."""
    asks = _ring_asks(recorded)
    with multiprocessing.Pool(jobs) as pool:
        measured = dict(zip(asks, pool.map(_rendered_ring, [(cli, k, v, rate, seed, dynamics) for k, v in asks],
                                           chunksize=1)))
    return _ring_outcome(recorded, measured)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--notes-program", required=True, help="the engine's corvalune_notes program")
    ap.add_argument("--sf2", default="/usr/share/sounds/sf2/MuseScore_General_Full.sf2")
    ap.add_argument("--preset", default="default")
    ap.add_argument("--set", action="append", default=[], help="a knob override for the engine, knob=value")
    ap.add_argument("--seed", type=int, default=1, help="the engine's instrument and note seed")
    ap.add_argument("--plots", help="folder for the PNG figures (needs matplotlib)")
    ap.add_argument("--json", help="file for every comparison, root by root")
    ap.add_argument("--cache", help="pickle of the recording's profiles: read if present, else written")
    ap.add_argument("--cli", help="the command-line renderer corvaluneplayer-cli: render every note through it too")
    ap.add_argument("--ring-only", action="store_true",
                    help="only how the notes ring on (levels, late slope, late balance, the attack's low end, the noise)")
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    dynamics = None
    if a.cli:
        # The player renders its one preset and takes "dynamics" alone, so the sinusoids
        # must be built from the same sound for the two to be compared.
        others = [x for x in a.set if x.split("=", 1)[0].strip() != "dynamics"]
        if a.preset != "default" or others:
            print("--cli renders the default preset with --set dynamics=N alone; leave out --preset and "
                  f"the other --set options ({', '.join(others) or a.preset}).", file=sys.stderr)
            return 2
        given = [x.split("=", 1)[1] for x in a.set if "=" in x]
        if given:
            try:
                dynamics = float(given[-1])
            except ValueError:
                print(f"--set dynamics={given[-1]} is not a number.", file=sys.stderr)
                return 2
    cached = None
    if a.cache and os.path.exists(a.cache):
        # Plain dictionaries: a pickled class would be this script's __main__ and load nowhere else.
        with open(a.cache, "rb") as f:
            cached = pickle.load(f)
    if not isinstance(cached, dict) or "rings" not in cached:  # none, or written before the ring measures
        if not os.path.exists(a.sf2):
            print(f"The SoundFont {a.sf2} does not exist; install musescore-general-soundfont-lossless.",
                  file=sys.stderr)
            return 1
        rate, recorded = recorded_profiles(a.sf2, a.jobs)
        cached = {"rate": rate, "profiles": {k: dataclasses.asdict(v) for k, v in recorded.items()},
                  "rings": {k: dataclasses.asdict(v) for k, v in recorded_rings(a.sf2, a.jobs).items()}}
        if a.cache:
            with open(a.cache, "wb") as f:
                pickle.dump(cached, f)
    rate = cached["rate"]
    recorded = {k: Profile(**v) for k, v in cached["profiles"].items()}
    rings = {k: Ring(**v) for k, v in cached["rings"].items()}
    report = {}
    if not a.ring_only:
        sines = run(recorded, rate, a.notes_program, a.preset, a.set, a.jobs, a.seed)
        rendered = run_rendered(recorded, rate, a.cli, a.jobs, a.seed, dynamics) if a.cli else None
        report["sinusoids"] = _report(sines)
        print(format_table(report["sinusoids"]["summary"], report["sinusoids"]["soft"]))
        levels = [("sinusoids", report["sinusoids"]["levels"])]
        if rendered is not None:
            report["rendered"] = _report(rendered)
            report["chain"] = chain_summary(sines.comps, rendered.comps)
            levels.append(("rendered", report["rendered"]["levels"]))
            print(f"\nRendered by {os.path.basename(a.cli)} (Space \"{render.SPACE}\"):\n")
            print(format_table(report["rendered"]["summary"], report["rendered"]["soft"]))
            print("\nWhat the rendering moves against the sinusoids:\n")
            print(format_chain(report["chain"]))
        print("")
        print(format_levels(levels))
    ring_sines = run_ring(rings, rate, a.notes_program, a.preset, a.set, a.jobs, a.seed)
    report["ring_sinusoids"] = _ring_report(ring_sines)
    print(f"\nHow the notes ring on, played as sinusoids for {RING_SECONDS:g} s (engine - recording):\n")
    print(format_ring(report["ring_sinusoids"]["summary"]))
    if a.cli:
        ring_rendered = run_ring_rendered(rings, rate, a.cli, a.jobs, a.seed, dynamics)
        report["ring_rendered"] = _ring_report(ring_rendered)
        print(f"\nHow the notes ring on, rendered by {os.path.basename(a.cli)} (Space \"{render.SPACE}\", "
              f"held {RING_SECONDS:g} s; engine - recording):\n")
        print(format_ring(report["ring_rendered"]["summary"]))
    if a.json:
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1)
    if a.plots and not a.ring_only:
        import plots
        os.makedirs(a.plots, exist_ok=True)
        plots.comparison(sines.comps, sines.soft, recorded, a.plots)
        if rendered is not None:
            plots.comparison(rendered.comps, rendered.soft, recorded, a.plots, "compare_rendered")
    return 0


def _report(o: Outcome) -> dict:
    """An outcome's tables and every root's figures, as JSON."""
    return {"summary": summary(o.comps), "soft": soft_summary(o.soft), "levels": level_summary(o.levels),
            "notes": [dataclasses.asdict(c) for c in o.comps],
            "brightness": {str(k): v for k, v in o.soft.items()},
            "level": {str(k): {str(v): x for v, x in lv.items()} for k, lv in o.levels.items()}}


def _ring_report(comps: list[RingComparison]) -> dict:
    return {"summary": ring_summary(comps), "notes": [dataclasses.asdict(c) for c in comps]}


if __name__ == "__main__":
    sys.exit(main())
