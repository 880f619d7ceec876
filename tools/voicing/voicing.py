#!/usr/bin/env python3
"""Measure the recorded grand of the MuseScore General SoundFont and write the engine's
measured tables (JSON) and the README's figures.

    python3 tools/voicing/voicing.py \
        --sf2 /usr/share/sounds/sf2/MuseScore_General_Full.sf2 \
        --out engine/params/data --plots tools/voicing/plots \
        --notes-program build/release/tools/corvalune_notes
"""

from __future__ import annotations

import argparse
import copy
import json
import multiprocessing
import os
import pickle
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import derive  # noqa: E402
import heard  # noqa: E402
import measure  # noqa: E402
import sf2  # noqa: E402
import source  # noqa: E402

# Output file of every table, under the engine's data folder.
FILES = {
    "voicing": "voicing.json",
    "voicing_top": "voicing_top.json",
    "voicing_every": "voicing_every.json",
    "tone_match": "tone_match.json",
    "tone_even": "tone_even.json",
    "ping": "ping.json",
    "ring": "ring.json",
    "ring_tone": "ring_tone.json",
    "strike": "strike.json",
    "regulation": "regulation.json",
    "top_level": "top_level.json",
    "residual": "residual.json",
}


def _measure_one(args):
    path, key, layer = args
    font = sf2.SoundFont(path)
    rec = next(r for r in source.recordings(font) if r.key == key and r.layer == layer)
    return measure.measure(source.audio(font, rec), rec.rate, rec.key, rec.layer)


def measure_all(path: str, jobs: int) -> list[measure.Note]:
    font = sf2.SoundFont(path)
    todo = [(path, r.key, r.layer) for r in source.recordings(font)]
    if not todo:
        raise SystemExit(f"{path} holds no grand piano samples in preset 0:0.")
    with multiprocessing.Pool(jobs) as pool:
        return pool.map(_measure_one, todo, chunksize=1)


def write(path: str, table: dict) -> None:
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, separators=(",", ":"), allow_nan=False)
        f.write("\n")


# The levels and what the engine makes heard of them are brought together this many times.
PASSES = 4
# The voicing tables, in the order `derive.voicing_tables` gives them, and the tables their levels
# change.
VOICING_TABLES = ("voicing", "voicing_top", "voicing_every")
LEVEL_TABLES = VOICING_TABLES + ("tone_match", "tone_even")


def _leveled(voicing: tuple[dict, dict, dict]) -> dict[str, dict]:
    main = voicing[0]
    return dict(zip(VOICING_TABLES, voicing)) | {"tone_match": derive.tone_match(main),
                                                  "tone_even": derive.tone_even(main)}


def build(notes: list[measure.Note], engine=None, passes: int = PASSES) -> dict[str, dict]:
    """The tables. `engine`, given every table and the roots and MIDI velocities, answers what the
    engine playing those tables makes heard of each level there (`heard.heard_table`). The voicing
    tables' levels and late stages take it in, each pass from the measured tables with what the
    engine made of the previous pass's tables (the first: the measured ones), so the result does
    not depend on the tables built into the engine. A level's hold only ever tightens from pass
    to pass (the least drop any pass gave), so a level that changes how the engine evens its
    neighbours cannot swing between two answers; a late stage's move is carried from pass to pass,
    and the last pass adds none, so that its levels take in the late stages the engine played."""
    ns = derive.Notes(notes)
    held: dict = {}
    late: dict = {}
    clear: dict = {}
    measured = derive.voicing_tables(ns, held, late, clear)
    fixed = {
        "ping": derive.ping(ns),
        "ring": derive.ring(measured[0]),
        "ring_tone": derive.ring_tone(),
        "strike": derive.strike(ns),
        "regulation": derive.neutral_regulation(),
        "top_level": derive.neutral_regulation(),
    }
    tables = _leveled(measured)
    asks = [(int(k), v) for k in measured[0]["notes"] for v in derive.LAYER_MIDI]
    found: dict = {}
    shifts: dict = {name: {} for name in VOICING_TABLES}
    for i in range(passes if engine is not None else 0):
        now = engine(tables | fixed, asks)
        found = {a: heard.Heard(h.excess, np.fmax(h.drop, found[a].drop) if a in found else h.drop, h.curve)
                 for a, h in now.items()}
        voicing = copy.deepcopy(measured)
        for name, table in zip(VOICING_TABLES, voicing):
            # The last pass adds no step to the late levels (it keeps the moves carried so far),
            # so that its levels take in the late stages the engine played.
            heard.take_in(table, found, derive.LAYER_MIDI, held[name], late[name], shifts[name], clear[name],
                          step_late=i + 1 < passes)
        moved, where = _largest_move(tables["voicing"], voicing[0])
        tables = _leveled(voicing)
        print(f"pass {i + 1}: the largest level moved {moved:.2f} dB (key, MIDI velocity, partial: {where})", file=sys.stderr)
    return tables | fixed | {"residual": derive.residual(ns)}


def _largest_move(before: dict, after: dict) -> tuple[float, tuple[int, int, int] | None]:
    moves = [(abs(a - b), (int(k), derive.LAYER_MIDI[li], i + 1)) for k, n in after["notes"].items()
             for li, (la, lb) in enumerate(zip(n["amp_db"], before["notes"][k]["amp_db"]))
             for i, (a, b) in enumerate(zip(la, lb)) if a is not None and b is not None]
    return max(moves, default=(0.0, None))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sf2", default="/usr/share/sounds/sf2/MuseScore_General_Full.sf2")
    ap.add_argument("--out", required=True, help="folder for the JSON tables")
    ap.add_argument("--notes-program", required=True,
                    help="the engine's corvalune_notes program: the levels take in what it makes heard of them")
    ap.add_argument("--plots", help="folder for the PNG figures (needs matplotlib)")
    ap.add_argument("--cache", help="pickle of the measurements: read if present, else written")
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    if a.cache and os.path.exists(a.cache):
        with open(a.cache, "rb") as f:
            notes = pickle.load(f)
    else:
        if not os.path.exists(a.sf2):
            print(f"The SoundFont {a.sf2} does not exist; install musescore-general-soundfont-lossless.",
                  file=sys.stderr)
            return 1
        notes = measure_all(a.sf2, a.jobs)
        if a.cache:
            with open(a.cache, "wb") as f:
                pickle.dump(notes, f)
    if not os.access(a.notes_program, os.X_OK):
        print(f"The note program {a.notes_program} does not exist or cannot be run; build corvalune_notes.",
              file=sys.stderr)
        return 1
    tables = build(notes, lambda levels, asks: heard.heard_table(a.notes_program, asks, levels, jobs=a.jobs))
    os.makedirs(a.out, exist_ok=True)
    for name, table in tables.items():
        write(os.path.join(a.out, FILES[name]), table)
    if a.plots:
        import plots  # matplotlib only here, so the measurement runs without it
        os.makedirs(a.plots, exist_ok=True)
        font = sf2.SoundFont(a.sf2) if os.path.exists(a.sf2) else None
        plots.draw(notes, derive.Notes(notes), a.plots, font)
    report(notes)
    return 0


def report(notes: list[measure.Note]) -> None:
    """Per register and layer, as a Markdown table: inharmonicity, the rms of the series fit over
    the first ten partials, and the decay of the strongest of partials 1-3 (early and late rate,
    the knee where the late stage takes over) with the share of two-stage fits."""
    import numpy as np
    regs = [("bass", 23, 47), ("tenor", 48, 59), ("middle", 60, 72), ("treble", 73, 91), ("top", 92, 108)]
    print("| register | layer | roots | B (median, range) | fit rms, cents (median, max) | early dB/s | "
          "late dB/s | knee s | two-stage, partials 1-12 |")
    print("|---|---|---|---|---|---|---|---|---|")
    med = lambda v: float(np.median(v)) if len(v) else float("nan")
    for name, lo, hi in regs:
        for layer in ("mf", "ff"):
            sel = [n for n in notes if n.layer == layer and lo <= n.key <= hi]
            if not sel:
                continue
            bs = [n.b for n in sel if n.b > 0]
            rms = [n.rms_cents for n in sel if np.isfinite(n.rms_cents)]
            early, late, knee = [], [], []
            for n in sel:
                cand = [d for d in n.decays[:3] if d is not None]
                if not cand:
                    continue
                d = max(cand, key=lambda d: d.level_db)
                late.append(-measure.A.DB_PER_NEPER * d.sigma_after)
                if d.two_stage:
                    s1 = d.sigma_after * d.prompt_ratio
                    early.append(-measure.A.DB_PER_NEPER * s1)
                    knee.append((d.p1_db - d.p2_db) / (measure.A.DB_PER_NEPER * (s1 - d.sigma_after)))
            two = sum(d.two_stage for n in sel for d in n.decays[:12] if d is not None)
            tot = sum(d is not None for n in sel for d in n.decays[:12])
            print(f"| {name} {lo}-{min(hi, 107)} | {layer} | {len(sel)} | {med(bs):.2e} ({min(bs):.1e}..{max(bs):.1e}) | "
                  f"{med(rms):.2f}, {max(rms) if rms else float('nan'):.2f} | {med(early):.1f} | {med(late):.1f} | "
                  f"{med(knee):.2f} | {two}/{tot} |")


if __name__ == "__main__":
    sys.exit(main())
