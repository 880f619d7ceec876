"""From measured notes to the engine's tables.

The recordings hold two layers (mf, ff) at 40 root keys. What they cannot give is
derived here by the explicit rules below, and each derivation is named in the
README: softer and louder layers, the missing ff samples and A0 by the felt-hammer
rule; everything per key by interpolation between the measured roots.
"""

from __future__ import annotations

import copy
import math

import numpy as np

import measure as M
import rules

DB_PER_NEPER = M.A.DB_PER_NEPER

# The two recorded layers and where they sit on the velocity scale. The SoundFont plays the mf
# samples up to velocity 107 and the ff samples from 108; the recordings carry no velocity, so
# they stand for the MIDI velocities a player uses for mf and ff, 70 and 112. The note builder
# looks the tables up with the velocity after the velocity curve, so every layer sits where the
# default curve takes its MIDI velocity: mf at 51, ff at 105.
MIDI_MF = 70
MIDI_FF = 112
VEL_MF = rules.curved_velocity(MIDI_MF)
VEL_FF = rules.curved_velocity(MIDI_FF)
# The table layers: a derived pp (MIDI 20: below it the softest layer holds), the two recorded
# layers, a derived fff (MIDI 127).
MIDI_PP = 20
MIDI_FFF = 127
LAYER_MIDI = [MIDI_PP, MIDI_MF, MIDI_FF, MIDI_FFF]
VELOCITIES = [rules.curved_velocity(v) for v in LAYER_MIDI]
MAIN_MAX_PARTIALS = 128
MAIN_F_MAX = 12000.0
EVERY_KEY_TOP = 80
TOP_FROM = 81
TOP_PARTIALS = 10
TONE_RATIOS = [1, 2, 3, 4, 5.5, 8, 11.5, 16.5, 23.5, 33, 46.5, 66, 94, 135]
RING_VELOCITIES = [VEL_MF, VEL_FF]

SOURCE = ("Steinway Model D grand, close-miked: the \"Splendid Grand\" samples for the AKAI S5000 "
          "(public domain), as edited by S. Christian Collins in the MuseScore General SoundFont "
          "(MIT licence), preset 0:0 Grand Piano, file MuseScore_General_Full.sf2 of the Debian package "
          "musescore-general-soundfont-lossless; attack residual measured by tools/voicing")


def _r(x: float, d: int) -> float:
    v = round(float(x), d)
    return 0.0 if v == 0 else v


def _sig(x: float, s: int = 6) -> float:
    if x == 0 or not math.isfinite(x):
        return 0.0
    return float(f"{x:.{s}g}")


class Notes:
    """The measured notes by key and layer, with the source chosen for every table layer."""

    def __init__(self, notes: list[M.Note]):
        self.by = {(n.key, n.layer): n for n in notes}
        self.keys = sorted({n.key for n in notes})
        self.b_curve = b_curve(self)

    def layer_source(self, key: int, v: float) -> tuple[M.Note, float]:
        """The recorded note a table layer starts from, and that note's velocity."""
        mf = self.by[(key, "mf")]
        ff = self.by.get((key, "ff"))
        if v <= (VEL_MF + VEL_FF) / 2 or ff is None:
            return mf, VEL_MF
        return ff, VEL_FF


# ---------------------------------------------------------------- voicing

MAX_PROMPT_RATIO = 1400.0


def _decay_record(d) -> dict | None:
    """A fit as a table record. A late stage flatter than the early one by more than 1400 times
    is the recording's floor or another string's ring, not this partial: the late rate is raised
    to keep the ratio at 1400, the early rate as fitted."""
    if d is None:
        return None
    prompt = d.sigma_after * max(d.prompt_ratio, 1.0)
    after = max(d.sigma_after, 0.01, prompt / MAX_PROMPT_RATIO)
    return {"sigma_after": _sig(after, 5),
            "prompt_ratio": _sig(max(prompt / after, 1.0), 5),
            "after_db": _r(d.after_db, 2)}


def _levels(note: M.Note, count: int, src_v: float, v: float,
            key: int) -> tuple[list[float | None], list[float], list[tuple[float, float] | None]]:
    """Partial levels in dB under the loudest, moved from the recorded velocity to v by the
    felt-hammer rule's change of spectrum; and, on the same scale, what the recording holds at
    each partial over 0.1 to 0.3 s (`measure.SPAN`: the partial with whatever lies under it) and
    over its late stage (`measure.LATE`: (dB, the span's end s), or None)."""
    lv = np.full(count, np.nan)
    held = np.full(count, np.inf)
    late = np.full(count, np.nan)
    ends = np.full(count, np.nan)
    for i in range(min(count, len(note.decays))):
        d = note.decays[i]
        if d is not None:
            lv[i] = d.level_db
    for i in range(min(count, len(note.span_db))):
        held[i] = note.span_db[i]
    for i in range(min(count, len(note.late_db))):
        if note.late_db[i] is not None:
            late[i], ends[i] = note.late_db[i]
    if v != src_v:
        n = np.arange(1, count + 1)
        # The other layer's note may list fewer partials: the rest sit on its fitted series.
        f = np.array(note.freqs[:count] + [float(x) for x in
                                           M.A.series(note.f0, note.b, n[len(note.freqs):])])
        change = rules.hammer_change_db(n, f, key - 21, src_v / 127, v / 127)
        lv = lv + change
        held = held + change
        late = late + change
    if np.all(np.isnan(lv)):
        return [None] * count, [math.inf] * count, [None] * count
    top = np.nanmax(lv)
    lv = lv - top
    return ([None if np.isnan(x) else _r(x, 2) for x in lv], [float(x) for x in held - top],
            [None if np.isnan(x) else (float(x - top), float(e)) for x, e in zip(late, ends)])


def _span_drop_db(rec: dict) -> float:
    """How far a decay record's mean power over `measure.SPAN` lies under its power at the strike."""
    t = np.linspace(M.SPAN[0], M.SPAN[1], 41)
    s2 = rec["sigma_after"]
    s1 = s2 * rec["prompt_ratio"]
    a2 = 10 ** (rec["after_db"] / 10) if rec["prompt_ratio"] > 1 else 0.0
    shape = (np.exp(-2 * s1 * t) + a2 * np.exp(-2 * s2 * t)) / (1 + a2)
    return float(10 * np.log10(np.mean(shape)))


def _count(note: M.Note, max_partials: int, f_max: float) -> int:
    c = 0
    for i, f in enumerate(note.freqs[:max_partials]):
        if f > f_max:
            break
        c = i + 1
    # Trailing partials that hold nothing are left out, but never the low ones: those are
    # filled from the neighbouring roots (`fill_low_partials`) rather than left silent.
    keep = min(c, FILL_PARTIALS)
    while c > keep and note.decays[c - 1] is None:
        c -= 1
    return c


def voicing_note(notes: Notes, key: int, max_partials: int, f_max: float, caps: dict | None = None,
                 lates: dict | None = None, clear: set | None = None) -> dict:
    """One root's table entry. `caps`, when given, receives what the recording holds at every
    partial over 0.1 to 0.3 s on the table's level scale, by (key, layer, partial index), for
    `fill_low_partials`; `lates` what it holds over each measured partial's late stage, (dB on
    that scale, the span's end s), and `clear` the measured partials that stand clear of the
    recording's floor over 0.1 to 0.3 s, for `heard.take_in`."""
    mf = notes.by[(key, "mf")]
    count = _count(mf, max_partials, f_max)
    amp, dec = [], []
    for li, v in enumerate(VELOCITIES):
        src, sv = notes.layer_source(key, v)
        levels, held, late = _levels(src, count, sv, v, key)
        amp.append(levels)
        if caps is not None:
            caps.update({(key, li, j): held[j] for j in range(count)})
        if lates is not None:
            lates.update({(key, li, j): late[j] for j in range(count) if late[j] is not None})
        if clear is not None:
            clear.update((key, li, j) for j in range(min(count, len(src.span_clear)))
                         if src.span_clear[j] and j < len(src.decays) and src.decays[j] is not None)
        dec.append([_decay_record(src.decays[i]) if i < len(src.decays) and amp[-1][i] is not None else None
                    for i in range(count)])
    return {"freq": [_r(f, 3) for f in _freqs(notes, mf, count)], "amp_db": amp, "decay": dec}


def _freqs(notes: Notes, note: M.Note, count: int) -> list[float]:
    """The measured partial frequencies; where the series fit of a note failed (no inharmonicity,
    or more than 3 cents rms over its first partials, as in the top octave where few partials
    stand above the floor) the series of the fitted inharmonicity curve on the measured
    fundamental instead."""
    if note.b > 0 and math.isfinite(note.rms_cents) and note.rms_cents <= 3.0:
        return note.freqs[:count]
    b = notes.b_curve(note.key)
    n = np.arange(1, count + 1)
    f1 = note.freqs[0] if note.found and note.found[0] else note.f0
    f0 = f1 / math.sqrt(1 + b)
    return list(n * f0 * np.sqrt(1 + b * n * n))


FILL_PARTIALS = 12
FILL_REACH = 6


def fill_low_partials(table: dict[str, dict], caps: dict | None = None) -> list[tuple[int, int, int]]:
    """Partials 1 to 12 whose level or decay could not be measured at a root (a bass
    fundamental that never clears the recording's floor, a partial lost in a neighbour's
    sidebands) take, layer by layer, the values of the same partial at the nearest roots on
    either side that measured it, within half an octave: the level linear in key,
    `sigma_after` and `prompt_ratio` geometric, `after_db` linear; with such a root on one
    side only, its values. The note builder
    silences a partial without a level, which a bass without its fundamental or a C3 without
    its second partial is not. A filled partial never sounds louder than what the root's
    recording holds at it (`caps`: the track's power over 0.1 to 0.3 s, by key, layer and
    partial index, on the table's level scale): its level is lowered until its filled decay
    brings it there over that span. A treble partial that sank under the floor within the
    first frames is weak, not lost; a bass fundamental a few dB over its floor keeps that
    level. Only values measured at a root are read, so the result does not depend on the
    order of filling. Returns (key, layer, partial) of every filled entry."""
    keys = sorted(int(k) for k in table)
    filled = []

    def have(k, li, j):
        n = table[str(k)]
        return (j < len(n["amp_db"][li]) and n["amp_db"][li][j] is not None
                and n["decay"][li][j] is not None)

    src = {(k, li, j): have(k, li, j) for k in keys for li in range(len(VELOCITIES)) for j in range(FILL_PARTIALS)}
    out = {}
    for k in keys:
        n = table[str(k)]
        for li in range(len(VELOCITIES)):
            for j in range(min(FILL_PARTIALS, len(n["freq"]))):
                if src[(k, li, j)]:
                    continue
                lo = next((q for q in reversed(keys) if q < k and src[(q, li, j)]), None)
                hi = next((q for q in keys if q > k and src[(q, li, j)]), None)
                # Never further than half an octave: past that a neighbour says little.
                lo = lo if lo is not None and k - lo <= FILL_REACH else None
                hi = hi if hi is not None and hi - k <= FILL_REACH else None
                if lo is None and hi is None:
                    continue
                if lo is None or hi is None:
                    lo = hi = lo if hi is None else hi
                t = 0.0 if hi == lo else (k - lo) / (hi - lo)
                a, b = table[str(lo)], table[str(hi)]
                da, db_ = a["decay"][li][j], b["decay"][li][j]
                geo = lambda x, y: math.exp(math.log(x) + t * (math.log(y) - math.log(x)))
                level = a["amp_db"][li][j] + t * (b["amp_db"][li][j] - a["amp_db"][li][j])
                rec = {"sigma_after": _sig(geo(da["sigma_after"], db_["sigma_after"]), 5),
                       "prompt_ratio": _sig(max(geo(da["prompt_ratio"], db_["prompt_ratio"]), 1.0), 5),
                       "after_db": _r(da["after_db"] + t * (db_["after_db"] - da["after_db"]), 2)}
                if caps is not None:
                    level = min(level, caps.get((k, li, j), math.inf) - _span_drop_db(rec))
                out[(k, li, j)] = (_r(min(level, 0.0), 2), rec)
    for (k, li, j), (level, rec) in sorted(out.items()):
        n = table[str(k)]
        n["amp_db"][li][j] = level
        n["decay"][li][j] = rec
        filled.append((k, li, j + 1))
    return filled


def a0_note(notes: Notes, b0_note: dict) -> dict:
    """A0 is not recorded: its partial series from the stretch of B0 and the fitted inharmonicity
    curve, its levels and decays those of B0 (as filled) partial by partial."""
    b0 = copy.deepcopy(b0_note)
    src = notes.by[(notes.keys[0], "mf")]
    f0 = src.f0 * 2.0 ** ((21 - notes.keys[0]) / 12.0)
    b = notes.b_curve(21)
    n = np.arange(1, len(b0["freq"]) + 1)
    b0["freq"] = [_r(f, 3) for f in n * f0 * np.sqrt(1 + b * n * n)]
    return b0


def voicing_tables(notes: Notes, held: dict | None = None, late: dict | None = None,
                   clear: dict | None = None) -> tuple[dict, dict, dict]:
    """The main, top and every-key tables. `held`, `late` and `clear`, when given, receive per
    table name what the recording holds at each partial over 0.1 to 0.3 s and over its late stage
    on that table's level scale, and which partials stand clear of its floor there (see
    `voicing_note`)."""
    held = {} if held is None else held
    late = {} if late is None else late
    clear = {} if clear is None else clear
    targets = lambda name: (held.setdefault(name, {}), late.setdefault(name, {}), clear.setdefault(name, set()))
    caps, lates, clears = targets("voicing")
    main = {str(k): voicing_note(notes, k, MAIN_MAX_PARTIALS, MAIN_F_MAX, caps, lates, clears) for k in notes.keys}
    fill_low_partials(main, caps)
    if 21 < notes.keys[0]:
        main["21"] = a0_note(notes, main[str(notes.keys[0])])
    caps, lates, clears = targets("voicing_top")
    top = {str(k): voicing_note(notes, k, TOP_PARTIALS, M.F_MAX, caps, lates, clears)
           for k in notes.keys if k >= TOP_FROM}
    # Filled across every recorded root, so the top octave's gaps take its own neighbours.
    fill_low_partials({**{str(k): voicing_note(notes, k, TOP_PARTIALS, M.F_MAX)
                          for k in notes.keys if k < TOP_FROM}, **top}, caps)
    caps, lates, clears = targets("voicing_every")
    every = {str(k): voicing_note(notes, k, M.MAX_PARTIALS, M.F_MAX, caps, lates, clears) for k in notes.keys}
    fill_low_partials(every, caps)
    every = {k: v for k, v in every.items() if int(k) <= EVERY_KEY_TOP}
    wrap = lambda d: {"velocities": VELOCITIES, "notes": dict(sorted(d.items(), key=lambda kv: int(kv[0])))}
    return wrap(main), wrap(top), wrap(every)


# ---------------------------------------------------------------- tone match

def _bands(ratios: np.ndarray, levels_db: np.ndarray) -> np.ndarray:
    """Power mean of the partial levels around each ratio point (between the geometric midpoints)."""
    pts = np.array(TONE_RATIOS, dtype=float)
    edges = np.concatenate([[0.0], np.sqrt(pts[:-1] * pts[1:]), [np.inf]])
    out = np.full(len(pts), np.nan)
    for i in range(len(pts)):
        sel = (ratios >= edges[i]) & (ratios < edges[i + 1]) & ~np.isnan(levels_db)
        if sel.any():
            out[i] = 10 * np.log10(np.mean(10 ** (levels_db[sel] / 10)))
    return out


def _fill(v: np.ndarray) -> np.ndarray:
    """Ratio points without partials take the nearest point that has one (0 when none has)."""
    ok = ~np.isnan(v)
    if not ok.any():
        return np.zeros_like(v)
    idx = np.arange(len(v))
    return np.interp(idx, idx[ok], v[ok])


def _rule_db(key: int, v: float, freqs: np.ndarray, f0: float) -> np.ndarray:
    n = np.arange(1, len(freqs) + 1)
    e = rules.excitation(n, freqs, key - 21, v / 127)
    return 20 * np.log10(np.maximum(e, 1e-30))


def _note_bands(note_json: dict, layer: int) -> np.ndarray:
    freqs = np.array(note_json["freq"])
    lv = np.array([np.nan if a is None else a for a in note_json["amp_db"][layer]], dtype=float)
    return _bands(freqs / freqs[0], lv)


def tone_match(main: dict) -> dict:
    """Measured spectrum over the rule spectrum, per ratio point, energy kept (the power-weighted
    mean correction is 0), within +-15 dB. The level correction is left out: peak-normalised
    samples keep no loudness."""
    keys = sorted(int(k) for k in main["notes"])
    db = []
    for k in keys:
        nj = main["notes"][str(k)]
        freqs = np.array(nj["freq"])
        rows = []
        for li, v in enumerate(VELOCITIES):
            lv = np.array([np.nan if a is None else a for a in nj["amp_db"][li]], dtype=float)
            rule = _rule_db(k, v, freqs, freqs[0])
            rule[np.isnan(lv)] = np.nan
            m = _bands(freqs / freqs[0], lv)
            r = _bands(freqs / freqs[0], rule)
            d = m - r
            ok = ~np.isnan(d)
            if ok.any():
                w = 10 ** (m[ok] / 10)
                d = d - float(np.sum(w * d[ok]) / np.sum(w))
            rows.append([_r(x, 2) for x in np.clip(_fill(d), -15, 15)])
        db.append(rows)
    return {"keys": keys, "velocities": VELOCITIES, "ratios": TONE_RATIOS, "db": db}


def _interp_note_bands(main: dict, key: int, layer: int) -> np.ndarray:
    """What the main table gives a key by interpolating levels between its measured neighbours,
    read at the rule partial series of that key."""
    keys = sorted(int(k) for k in main["notes"])
    pos = np.searchsorted(keys, key, side="right")
    if pos == 0:
        lo = hi = keys[0]
    elif pos == len(keys):
        lo = hi = keys[-1]
    else:
        lo, hi = keys[pos - 1], keys[pos]
    t = 0.0 if hi == lo else (key - lo) / (hi - lo)
    a = main["notes"][str(lo)]["amp_db"][layer]
    b = main["notes"][str(hi)]["amp_db"][layer]
    n = max(len(a), len(b))
    lv = np.full(n, np.nan)
    for i in range(n):
        x = a[i] if i < len(a) else None
        y = b[i] if i < len(b) else None
        if x is not None and y is not None:
            lv[i] = x + t * (y - x)
        elif x is not None or y is not None:
            lv[i] = x if x is not None else y
    nn = np.arange(1, n + 1)
    return _bands(nn * np.sqrt(1 + rules.inharmonicity(key - 21) * nn * nn), lv)


def tone_even(main: dict) -> dict:
    """Every key's pull toward its register's line: a local linear fit across the measured keys
    (Gaussian weights, 4 semitones) of the partial balance at each ratio point, minus what the
    main table gives the key, within +-10 dB."""
    keys = sorted(int(k) for k in main["notes"])
    measured = {(k, li): _note_bands(main["notes"][str(k)], li) for k in keys for li in range(len(VELOCITIES))}
    db = []
    for key in range(21, 109):
        rows = []
        for li in range(len(VELOCITIES)):
            own = _interp_note_bands(main, key, li)
            line = np.full(len(TONE_RATIOS), np.nan)
            for i in range(len(TONE_RATIOS)):
                ks = np.array([k for k in keys if not np.isnan(measured[(k, li)][i])], dtype=float)
                if len(ks) < 2:
                    continue
                ys = np.array([measured[(int(k), li)][i] for k in ks])
                w = np.exp(-0.5 * ((ks - key) / 4.0) ** 2)
                if w.sum() < 1e-3:
                    continue
                xm = np.sum(w * ks) / w.sum()
                ym = np.sum(w * ys) / w.sum()
                sxx = np.sum(w * (ks - xm) ** 2)
                slope = np.sum(w * (ks - xm) * (ys - ym)) / sxx if sxx > 1e-9 else 0.0
                line[i] = ym + slope * (key - xm)
            d = line - own
            d[np.isnan(d)] = 0.0
            rows.append([_r(x, 2) for x in np.clip(d, -10, 10)])
        db.append(rows)
    return {"keys": list(range(21, 109)), "velocities": VELOCITIES, "ratios": TONE_RATIOS, "db": db}


# ---------------------------------------------------------------- ping

def ping(notes: Notes) -> dict:
    """Measured ping per band; the derived layers move the level by the hammer rule's change at the
    band's centre, relative to the change of the note's whole rule energy, but never above the
    loudest measured ping (the rule's treble brightening would otherwise outgrow the note)."""
    loudest = max((e[0] for n in notes.by.values() for e in n.ping if e is not None), default=0.0)
    out = {}
    for key in notes.keys:
        layers = []
        any_entry = False
        for v in VELOCITIES:
            src, sv = notes.layer_source(key, v)
            row = []
            for b, (lo, hi) in enumerate(M.PING_BANDS):
                e = src.ping[b]
                if e is None:
                    row.append(None)
                    continue
                level = e[0]
                if v != sv:
                    fc = math.sqrt(lo * hi)
                    nc = max(round(fc / src.f0), 1)
                    ch = float(rules.hammer_change_db(np.array([nc]), np.array([fc]), key - 21, sv / 127, v / 127)[0])
                    n = np.arange(1, len(src.freqs) + 1)
                    f = np.array(src.freqs)
                    e0 = np.sum(rules.excitation(n, f, key - 21, sv / 127) ** 2)
                    e1 = np.sum(rules.excitation(n, f, key - 21, v / 127) ** 2)
                    level = min(level + ch - 10 * math.log10(e1 / e0), loudest)
                row.append([_r(level, 2), _r(e[1], 3)])
                any_entry = True
            layers.append(row)
        if any_entry:
            out[str(key)] = layers
    return {"velocities": VELOCITIES, "bands": [list(b) for b in M.PING_BANDS], "notes": out}


# ---------------------------------------------------------------- ring

def _key_interp(values: dict[int, float | None], key: int) -> float | None:
    """Linear between the nearest measured keys that have a value; the end values beyond them."""
    ks = sorted(k for k, v in values.items() if v is not None)
    if not ks:
        return None
    if key <= ks[0]:
        return values[ks[0]]
    if key >= ks[-1]:
        return values[ks[-1]]
    pos = int(np.searchsorted(ks, key, side="right"))
    lo, hi = ks[pos - 1], ks[pos]
    t = (key - lo) / (hi - lo)
    return values[lo] + t * (values[hi] - values[lo])


def ring(main: dict) -> dict:
    """The slow ring of partials 1..12 as the main voicing table measures it: each fitted decay's
    late stage (`sigma_after`, as dB/s) at the recorded layers, so that the ring the note builder
    takes from this table is the late stage the voicing table holds (it also carries the last
    ratio on to the partials past 12). Keys between roots are interpolated geometrically, as the
    note builder interpolates `sigma_after` between measured keys; keys past the last root that
    holds a partial keep it null. The take-over offset is 0: each partial's own late level is the
    voicing table's `after_db`."""
    roots = sorted(int(k) for k in main["notes"])
    layers = [VELOCITIES.index(v) for v in RING_VELOCITIES]

    def rate(key: int, layer: int, j: int) -> float | None:
        dec = main["notes"][str(key)]["decay"][layer]
        return dec[j]["sigma_after"] if j < len(dec) and dec[j] is not None else None

    late_rows = []
    for key in range(21, 109):
        row_layers = []
        for li in layers:
            row = []
            for j in range(M.RING_PARTIALS):
                have = {k: rate(k, li, j) for k in roots}
                known = [k for k, v in have.items() if v is not None]
                if not known or key > max(known):
                    row.append(None)
                    continue
                log_rate = _key_interp({k: None if v is None else math.log(v) for k, v in have.items()}, key)
                row.append(_r(-DB_PER_NEPER * math.exp(log_rate), 3))
            row_layers.append(row)
        late_rows.append(row_layers)
    return {"velocities": RING_VELOCITIES, "late": late_rows, "after": [[0.0] * len(layers) for _ in range(88)]}


def ring_tone() -> dict:
    """Each partial's own late level is measured in the voicing table's after_db, so nothing is
    left for the ring tone to add: every offset is 0."""
    return {"partials": [[0.0] * M.RING_PARTIALS for _ in range(88)]}


# ---------------------------------------------------------------- regulation

def _rows(per_key: dict[int, list[float | None]], lo: float, hi: float) -> list[list[float]]:
    rows = []
    for key in range(21, 109):
        row = []
        for li in range(len(VELOCITIES)):
            v = _key_interp({k: per_key[k][li] for k in per_key}, key)
            row.append(_r(min(max(v if v is not None else 0.0, lo), hi), 2))
        rows.append(row)
    return rows


def strike(notes: Notes) -> dict:
    """Measured strike: 4 log2 of how much faster the recorded note falls in the 50 ms after its
    peak than its fitted partials, per recorded layer (the outer layers take their neighbour's)."""
    per_key = {}
    for key in notes.keys:
        per_key[key] = [notes.layer_source(key, v)[0].strike_db for v in VELOCITIES]
    return {"velocities": VELOCITIES, "db": _rows(per_key, -6.0, 24.0)}


def neutral_regulation() -> dict:
    """Peak-normalised samples keep no key-to-key loudness: the key-level correction is 0 dB."""
    return {"velocities": VELOCITIES, "db": [[0.0] * len(VELOCITIES) for _ in range(88)]}


# ---------------------------------------------------------------- residual

def residual(notes: Notes) -> dict:
    out = {}
    for key in notes.keys:
        layers = []
        any_entry = False
        for v in VELOCITIES:
            src, sv = notes.layer_source(key, v)
            shift = rules.noise_change_db(sv / 127, v / 127)
            row = []
            for e in src.residual:
                if e is None:
                    row.append(None)
                else:
                    row.append([_r(e[0] + shift, 2), _r(e[1], 4), _r(e[2], 1), _r(e[3], 1)])
                    any_entry = True
            layers.append(row)
        if any_entry:
            out[str(key)] = layers
    return {"source": SOURCE, "band_edges_hz": M.RESIDUAL_EDGES, "velocities": VELOCITIES, "notes": out}


# ---------------------------------------------------------------- inharmonicity curve

def b_curve(notes: Notes):
    """log10 B as two straight lines in the key meeting at a hinge (the shape of a scale's
    inharmonicity: falling through the wound bass strings, rising through the plain ones),
    fitted by least squares over the mf roots whose series fit left at most 3 cents rms; the
    hinge is searched over whole keys."""
    ks, bs = [], []
    for key in notes.keys:
        n = notes.by[(key, "mf")]
        if n.b > 0 and math.isfinite(n.rms_cents) and n.rms_cents <= 3.0:
            ks.append(key)
            bs.append(math.log10(n.b))
    ks_a = np.array(ks, dtype=float)
    bs_a = np.array(bs)
    best = None
    for hinge in range(int(ks_a.min()) + 3, int(ks_a.max()) - 3):
        X = np.vstack([np.ones_like(ks_a), np.minimum(ks_a - hinge, 0), np.maximum(ks_a - hinge, 0)]).T
        c, *_ = np.linalg.lstsq(X, bs_a, rcond=None)
        err = float(np.sum((X @ c - bs_a) ** 2))
        if best is None or err < best[0]:
            best = (err, hinge, c)
    _, hinge, c = best
    return lambda k: 10 ** float(c[0] + c[1] * min(k - hinge, 0) + c[2] * max(k - hinge, 0))
