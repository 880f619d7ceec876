"""What the engine's unison does to a measured level, and the table levels that undo it.

The recording's level of a partial is what the strings of its unison give together. The note
builder shares a table level among its strings as powers (the shares' squares sum to one) but
starts them with set phase offsets: on the low partials the strings sound nearly in phase and
their sum stands over the power it was given (partial 1 of a three-string note by about 3 dB),
higher up the offsets open and the sum can fall under it. This excess follows from the key and
the partial, not from the seed: over eight instrument seeds it scatters by about half a decibel.

So the table holds, for partials 1 to `PARTIALS`, the recorded level less that excess: the power
of the note's sum over the sum of its strings' powers, each the mean over 0.1 to 0.3 s measured
by the comparison's own analysis (`compare.profile`), averaged in decibels over `SEEDS`.
"""

from __future__ import annotations

import json
import multiprocessing
import subprocess
import warnings

import numpy as np

import compare as C

PARTIALS = C.PARTIALS
SEEDS = range(1, 9)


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


def excess_db(note: dict, rate: float) -> np.ndarray:
    """Partials 1..PARTIALS: the note's power over the sum of its strings' powers, dB (nan where
    the note holds nothing there)."""
    key = note["key"]
    whole = C.profile(C.synthesize(note, rate), rate, key).power
    apart = sum(C.profile(C.synthesize(_only(note, g), rate), rate, key).power
                for g in string_groups(note["partials"]["strand"]))
    with np.errstate(divide="ignore", invalid="ignore"):
        e = 10.0 * np.log10(whole / apart)
    return np.where(np.isfinite(e), e, np.nan)


def _notes(notespec: str, seed: int, asks: list[tuple[int, int]], rate: float) -> list[dict]:
    cmd = [notespec, "--rate", repr(rate), "--seed", str(seed)] + [f"{k}:{v}" for k, v in asks]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{notespec} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)["notes"]


def _one(args) -> tuple[tuple[int, int], np.ndarray]:
    note, rate = args
    return (note["key"], note["velocity"]), excess_db(note, rate)


def excess_table(notespec: str, asks: list[tuple[int, int]], rate: float = 44100.0,
                 jobs: int = 3) -> dict[tuple[int, int], np.ndarray]:
    """(key, MIDI velocity) -> the excess of partials 1..PARTIALS, dB, the mean over `SEEDS`
    (nan where no seed measured it)."""
    work = [(n, rate) for s in SEEDS for n in _notes(notespec, s, asks, rate)]
    with multiprocessing.Pool(jobs) as pool:
        got = pool.map(_one, work, chunksize=1)
    out: dict[tuple[int, int], np.ndarray] = {}
    for ask in asks:
        rows = np.array([e for a, e in got if a == ask])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)   # a partial no seed measured stays nan
            out[ask] = np.nanmean(rows, axis=0)
    return out


def undo(table: dict, excess: dict[tuple[int, int], np.ndarray], midi: list[int]) -> int:
    """Lowers the levels of partials 1..PARTIALS of every root of a voicing table by the excess
    measured at that root and layer (layer i at MIDI velocity midi[i]), then sets each layer's
    loudest partial at 0 dB again. Returns how many levels moved."""
    moved = 0
    for key, note in table["notes"].items():
        for layer, v in enumerate(midi):
            e = excess.get((int(key), v))
            if e is None:
                continue
            levels = note["amp_db"][layer]
            for i in range(min(PARTIALS, len(levels))):
                if levels[i] is not None and np.isfinite(e[i]):
                    levels[i] = levels[i] - float(e[i])
                    moved += 1
            top = max((x for x in levels if x is not None), default=0.0)
            note["amp_db"][layer] = [None if x is None else round(x - top, 2) + 0.0 for x in levels]
    return moved
