#!/usr/bin/env python3
"""Measure the recorded grand of the MuseScore General SoundFont and write the engine's
measured tables (JSON) and the README's figures.

    python3 tools/voicing/voicing.py \
        --sf2 /usr/share/sounds/sf2/MuseScore_General_Full.sf2 \
        --out engine/data --plots tools/voicing/plots
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import derive  # noqa: E402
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
        return pool.map(_measure_one, todo)


def write(path: str, table: dict) -> None:
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, separators=(",", ":"), allow_nan=False)
        f.write("\n")


def build(notes: list[measure.Note]) -> dict[str, dict]:
    ns = derive.Notes(notes)
    main, top, every = derive.voicing_tables(ns)
    return {
        "voicing": main,
        "voicing_top": top,
        "voicing_every": every,
        "tone_match": derive.tone_match(main),
        "tone_even": derive.tone_even(main),
        "ping": derive.ping(ns),
        "ring": derive.ring(ns),
        "ring_tone": derive.ring_tone(),
        "strike": derive.strike(ns),
        "regulation": derive.neutral_regulation(),
        "top_level": derive.neutral_regulation(),
        "residual": derive.residual(ns),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sf2", default="/usr/share/sounds/sf2/MuseScore_General_Full.sf2")
    ap.add_argument("--out", required=True, help="folder for the JSON tables")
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
    tables = build(notes)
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
    """Per register: inharmonicity, fit quality and decay of the fundamental region."""
    import numpy as np
    regs = [("bass 23-47", 23, 47), ("tenor 48-59", 48, 59), ("middle 60-72", 60, 72),
            ("upper 73-91", 73, 91), ("top 92-107", 92, 107)]
    for layer in ("mf", "ff"):
        for name, lo, hi in regs:
            sel = [n for n in notes if n.layer == layer and lo <= n.key <= hi]
            if not sel:
                continue
            bs = [n.b for n in sel]
            rms = [n.rms_cents for n in sel if np.isfinite(n.rms_cents)]
            d1 = [n.decays[0] for n in sel if n.decays and n.decays[0] is not None]
            early = [-8.685889638 * d.sigma_after * d.prompt_ratio for d in d1 if d.two_stage]
            late = [-8.685889638 * d.sigma_after for d in d1]
            two = sum(d.two_stage for n in sel for d in n.decays[:12] if d is not None)
            tot = sum(d is not None for n in sel for d in n.decays[:12])
            print(f"{layer} {name}: B {min(bs):.2e}..{max(bs):.2e}, fit rms {np.median(rms):.2f} cents "
                  f"(max {max(rms):.2f}); partial 1 early {np.median(early) if early else float('nan'):.1f} dB/s, "
                  f"late {np.median(late):.1f} dB/s; two-stage {two}/{tot} of partials 1-12")


if __name__ == "__main__":
    sys.exit(main())
