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

PARTIALS = C.PARTIALS
SEEDS = range(1, 9)


@dataclasses.dataclass
class Heard:
    """One root at one velocity, partials 1..PARTIALS, dB (nan where the note holds nothing)."""

    excess: np.ndarray   # the strings' sum over the sum of their powers, over the span
    drop: np.ndarray     # the first string's mean power over the span against its power at the strike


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


def drop_db(note: dict) -> np.ndarray:
    """Partials 1..PARTIALS: the first string's mean power over the span (its stages summed as
    powers) against its power at the strike, dB."""
    p = note["partials"]
    first = string_groups(p["strand"])[0] if p["strand"] else []
    t = np.linspace(*C.BALANCE_SPAN, 41)
    out = np.full(PARTIALS, np.nan)
    for n in range(PARTIALS):
        stages = [(p["amp"][i], p["rate"][i]) for i in first if p["strand"][i] == n]
        at0 = sum(a * a for a, _ in stages)
        if at0 > 0:
            out[n] = 10.0 * math.log10(np.mean(sum(a * a * np.exp(-2 * r * t) for a, r in stages)) / at0)
    return out


# The variables through which the engine reads a table from a file in place of its own.
TABLE_VARIABLES = {"voicing": "CORVALUNE_VOICING", "voicing_top": "CORVALUNE_VOICING_TOP",
                   "voicing_every": "CORVALUNE_VOICING_EVERY", "tone_match": "CORVALUNE_TONE_MATCH",
                   "tone_even": "CORVALUNE_TONE_EVEN"}


def _one(args) -> tuple[tuple[int, int], np.ndarray, np.ndarray]:
    note, rate = args
    return (note["key"], note["velocity"]), excess_db(note, rate), drop_db(note)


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
    return {ask: Heard(_mean([e for a, e, _ in got if a == ask]), _mean([d for a, _, d in got if a == ask]))
            for ask in asks}


def take_in(table: dict, heard: dict[tuple[int, int], Heard], midi: list[int],
            held: dict[tuple[int, int, int], float]) -> int:
    """Partials 1..PARTIALS of every root of a voicing table, layer i read at MIDI velocity
    midi[i]: each level held at what the recording holds over the span (`held`, by key, layer and
    partial index, on the table's level scale) less the engine's drop there, then lowered by the
    unison's excess; then each layer's loudest partial is set at 0 dB again. Returns how many
    levels moved."""
    moved = 0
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
                if np.isfinite(h.drop[i]):
                    level = min(level, held.get((int(key), layer, i), math.inf) - float(h.drop[i]))
                if np.isfinite(h.excess[i]):
                    level -= float(h.excess[i])
                moved += level != levels[i]
                levels[i] = level
            top = max((x for x in levels if x is not None), default=0.0)
            note["amp_db"][layer] = [None if x is None else round(x - top, 2) + 0.0 for x in levels]
    return moved
