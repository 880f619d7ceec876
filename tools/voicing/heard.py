"""What the engine makes heard of a table level, and the levels that take it in.

Two things of the note builder stand between a table level and what is heard of it over 0.1 to
0.3 s, the span the comparison reads (`compare.BALANCE_SPAN`):

- The unison. The recording's level of a partial is what its strings give together. The note
  builder shares a table level among its strings as powers (the shares' squares sum to one) but
  starts them with set phase offsets: on the low partials the strings sound nearly in phase and
  their sum stands over the power it was given (partial 1 of a three-string note by about
  3 dB); higher up the offsets open and the sum can fall under it. This excess follows from the
  key and the partial, not from the seed: over eight instrument seeds it scatters by about half
  a decibel.
- The decay. The note builder keeps each prompt rate near its neighbours' (and evens rates by
  "purity"), so a partial can ring on where the recording's fell: the bass fundamentals that
  fall fast under slow upper partials hold 6 to 10 dB more over the span than recorded.

So for partials 1 to `PARTIALS` a table level is first held so that, with the decay the engine
gives that partial (its first string's stages), it holds no more over the span than the
recording does there (the hold the filled partials already take with their own decay), then
lowered by the unison's excess: the power of the note's sum over the sum of its strings' powers
over the span, measured by the comparison's own analysis (`compare.profile`). Both are means in
decibels over `SEEDS` instrument seeds.
"""

from __future__ import annotations

import dataclasses
import json
import math
import multiprocessing
import os
import tempfile
import warnings

import numpy as np

import compare as C
import measure as M
import rules

PARTIALS = C.PARTIALS
SEEDS = range(1, 9)


@dataclasses.dataclass
class Heard:
    """One root at one velocity, partials 1..PARTIALS, dB (nan where the note holds nothing)."""

    excess: np.ndarray   # the strings' sum over the sum of their powers, over the span
    drop: np.ndarray     # the first string's mean power over the span against its power at the strike
    curve: np.ndarray    # partials x CURVE_TIMES: the first string's power against its power at the strike


# Where the first string's power is read for the late stage (`late_db`).
CURVE_TIMES = np.arange(0.0, M.LATE[1] + 0.01, 0.02)


def string_groups(strands: list[int]) -> list[list[int]]:
    """The indices of a note's partials, string by string. Every string lists its partials in
    order, partial 1 first (strand byte 0, pushed once or twice with its aftersound twin), so a
    byte 0 after any other byte starts the next string. The extra partials after the last string
    (phantom, transient, ping) stay with it."""
    groups: list[list[int]] = []
    prev = None
    for i, b in enumerate(strands):
        if not groups or (b == 0 and prev != 0):
            groups.append([])
        groups[-1].append(i)
        prev = b
    return groups


def _only(note: dict, idx: list[int]) -> dict:
    part = dict(note)
    part["partials"] = {k: [v[i] for i in idx] for k, v in note["partials"].items()}
    return part


def _db(num: np.ndarray, den: np.ndarray) -> np.ndarray:
    with np.errstate(divide="ignore", invalid="ignore"):
        e = 10.0 * np.log10(num / den)
    return np.where(np.isfinite(e), e, np.nan)


def excess_db(note: dict, rate: float) -> np.ndarray:
    """Partials 1..PARTIALS: the note's power over the sum of its strings' powers, dB."""
    key = note["key"]
    whole = C.profile(C.synthesize(note, rate), rate, key).power
    apart = sum(C.profile(C.synthesize(_only(note, g), rate), rate, key).power
                for g in string_groups(note["partials"]["strand"]))
    return _db(whole, apart)


def _first_string(note: dict, t: np.ndarray) -> np.ndarray:
    """Partials 1..PARTIALS x t: the first string's power (its stages summed as powers) against
    its power at the strike; nan where the note has no such partial."""
    p = note["partials"]
    first = string_groups(p["strand"])[0] if p["strand"] else []
    out = np.full((PARTIALS, len(t)), np.nan)
    for n in range(PARTIALS):
        stages = [(p["amp"][i], p["rate"][i]) for i in first if p["strand"][i] == n]
        at0 = sum(a * a for a, _ in stages)
        if at0 > 0:
            out[n] = sum(a * a * np.exp(-2 * r * t) for a, r in stages) / at0
    return out


def drop_db(note: dict) -> np.ndarray:
    """Partials 1..PARTIALS: the first string's mean power over the span (its stages summed as
    powers) against its power at the strike, dB."""
    with np.errstate(divide="ignore"):
        return 10.0 * np.log10(np.mean(_first_string(note, np.linspace(*C.BALANCE_SPAN, 41)), axis=1))


def curve_db(note: dict) -> np.ndarray:
    """Partials 1..PARTIALS x CURVE_TIMES: the first string's power against its power at the
    strike, dB."""
    with np.errstate(divide="ignore"):
        return 10.0 * np.log10(np.maximum(_first_string(note, CURVE_TIMES), 1e-30))


def late_db(curve: np.ndarray, end: float) -> float:
    """One partial's curve (dB, on CURVE_TIMES) in the middle of the late span from
    `measure.LATE[0]` to end: where the recording's median level over that span lies."""
    return float(np.interp(0.5 * (M.LATE[0] + end), CURVE_TIMES, curve))


# The variables through which the engine reads a table from a file in place of its own.
TABLE_VARIABLES = {"voicing": "CORVALUNE_VOICING", "voicing_top": "CORVALUNE_VOICING_TOP",
                   "voicing_every": "CORVALUNE_VOICING_EVERY", "tone_match": "CORVALUNE_TONE_MATCH",
                   "tone_even": "CORVALUNE_TONE_EVEN", "ping": "CORVALUNE_PING", "ring": "CORVALUNE_RING",
                   "ring_tone": "CORVALUNE_RING_TONE", "strike": "CORVALUNE_STRIKE",
                   "regulation": "CORVALUNE_REGULATION", "top_level": "CORVALUNE_TOP_LEVEL"}


def _one(args) -> tuple[tuple[int, int], np.ndarray, np.ndarray, np.ndarray]:
    note, rate = args
    return (note["key"], note["velocity"]), excess_db(note, rate), drop_db(note), curve_db(note)


def _mean(rows: list[np.ndarray]) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # a partial no seed measured stays nan
        return np.nanmean(np.array(rows), axis=0)


def heard_table(program: str, asks: list[tuple[int, int]], tables: dict[str, dict] | None = None,
                rate: float = 44100.0, jobs: int = 3) -> dict[tuple[int, int], Heard]:
    """(key, MIDI velocity) -> what the engine makes heard there, the mean over `SEEDS`. `tables`
    (by name, see `TABLE_VARIABLES`) are played in place of the engine's own."""
    env = {k: v for k, v in os.environ.items() if k not in TABLE_VARIABLES.values()}
    with tempfile.TemporaryDirectory() as folder:
        for name, table in (tables or {}).items():
            path = os.path.join(folder, name + ".json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(table, f, allow_nan=False)
            env[TABLE_VARIABLES[name]] = path
        notes = [n for s in SEEDS for n in C.engine_notes(program, asks, rate, "default", [], s, env).values()]
    with multiprocessing.Pool(jobs) as pool:
        got = pool.map(_one, [(n, rate) for n in notes], chunksize=1)
    return {ask: Heard(*(_mean([g[i] for g in got if g[0] == ask]) for i in (1, 2, 3))) for ask in asks}


# The late stage is moved at most this far from what was measured (the key evening and the
# neighbours' floors cannot be undone by the late level alone), and never over this.
LATE_SHIFT_DB = 12.0
AFTER_DB_MAX = 2.0


# A level is raised at most this far over its measured level at the strike.
RAISE_DB = 12.0


def take_in(table: dict, heard: dict[tuple[int, int], Heard], midi: list[int],
            held: dict[tuple[int, int, int], float], late: dict | None = None,
            shift: dict | None = None, clear: set | None = None, step_late: bool = True) -> int:
    """Partials 1..PARTIALS of every root of a voicing table, layer i read at MIDI velocity
    midi[i]: each level held at what the recording holds over the span (`held`, by key, layer and
    partial index, on the table's level scale) less the engine's drop there, then lowered by the
    unison's excess; then each layer's loudest partial is set at 0 dB again. A partial in `clear`
    (measured, and standing clear of the recording's floor over the span) is also raised to it,
    at most RAISE_DB: one that the engine's evened decay makes fall faster than recorded would
    otherwise be heard under the recording; any other is only held down (what the recording
    holds there may be its floor).

    With `late` (by key, layer and partial index: what the recording holds over the partial's
    late stage on the table's scale, and where that span ends), each two-stage partial's late
    level (`after_db`) is moved by what the engine's late stage then holds under or over it: the
    key evening, purity and the neighbours' floors of the note builder change a late stage the
    table measured. Where the note builder evens a key's late level with its neighbours'
    (`rules.EVENED_ABOVE`), each key moves by what its own and its neighbours' evened levels
    miss, weighted as the evening weighs it (a least-squares step: a difference between
    neighbours that the evening takes out cannot be put back by it). `shift` carries each
    partial's move from pass to pass (the engine played the previous one), within
    +-LATE_SHIFT_DB. Without `step_late` the late levels move by the carried `shift` alone, no
    new step: the levels then take in the very late stages the engine played. Returns how many
    levels moved."""
    moved = 0
    miss: dict[tuple[int, int, int], float] = {}
    for key, note in table["notes"].items():
        for layer, v in enumerate(midi):
            h = heard.get((int(key), v))
            if h is None:
                continue
            levels = note["amp_db"][layer]
            for i in range(min(PARTIALS, len(levels))):
                if levels[i] is None:
                    continue
                level = levels[i]
                at = (int(key), layer, i)
                if np.isfinite(h.drop[i]):
                    target = held.get(at, math.inf) - float(h.drop[i])
                    level = min(target, level + RAISE_DB) if clear is not None and at in clear else min(level, target)
                if np.isfinite(h.excess[i]):
                    level -= float(h.excess[i])
                moved += level != levels[i]
                levels[i] = level
                if late is not None and at in late and _two_stage(note, layer, i) and np.all(np.isfinite(h.curve[i])):
                    want, end = late[at]
                    miss[at] = want - (level + late_db(h.curve[i], end))
            top = max((x for x in levels if x is not None), default=0.0)
            note["amp_db"][layer] = [None if x is None else round(x - top, 2) + 0.0 for x in levels]
    steps = _through_evening(miss, sorted(int(k) for k in table["notes"])) if step_late else \
        {at: 0.0 for at in (shift or {}) if str(at[0]) in table["notes"]}
    for at, step in steps.items():
        key, layer, i = at
        now = float(np.clip((shift.get(at, 0.0) if shift is not None else 0.0) + step, -LATE_SHIFT_DB, LATE_SHIFT_DB))
        if shift is not None:
            shift[at] = now
        rec = table["notes"][str(key)]["decay"][layer][i]
        rec["after_db"] = round(min(rec["after_db"] + now, AFTER_DB_MAX), 2) + 0.0
    return moved


def _two_stage(note: dict, layer: int, i: int) -> bool:
    dec = note["decay"][layer]
    return i < len(dec) and dec[i] is not None and dec[i]["prompt_ratio"] > 1.0


def _through_evening(miss: dict[tuple[int, int, int], float], keys: list[int]) -> dict[tuple[int, int, int], float]:
    """The step of each late level: what it misses itself where no evening acts; over
    `rules.EVENED_ABOVE`, the evening's weights applied backwards to what the evened levels miss
    (the evened level of the entry at position p is 0.5 of its own plus 0.25 of each neighbour's in
    the note list, over the weights present; a top-octave table's first key has its neighbour
    below in the main table)."""
    pos = {k: p for p, k in enumerate(keys)}
    out: dict[tuple[int, int, int], float] = {}
    for (key, layer, i), m in miss.items():
        if key <= rules.EVENED_ABOVE:
            out[(key, layer, i)] = out.get((key, layer, i), 0.0) + m
            continue
        p = pos[key]
        weight = 0.5 + 0.25 + (0.25 if p + 1 < len(keys) else 0.0)
        for q, w in ((p - 1, 0.25), (p, 0.5), (p + 1, 0.25)):
            if 0 <= q < len(keys) and (keys[q], layer, i) in miss:
                target = (keys[q], layer, i)
                out[target] = out.get(target, 0.0) + w / weight * m
    return out
