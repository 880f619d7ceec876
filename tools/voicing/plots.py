"""Figures for the README: the measured data against the fitted curves."""

from __future__ import annotations

import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import analysis as A  # noqa: E402
import rules  # noqa: E402
import source  # noqa: E402

DPI = 80


def _save(fig, folder: str, name: str) -> None:
    fig.tight_layout()
    fig.savefig(os.path.join(folder, name), dpi=DPI)
    plt.close(fig)


def draw(notes, ns, folder: str, font=None) -> None:
    inharmonicity(notes, ns, folder)
    decays(notes, folder)
    if font is not None:
        example(font, folder)


def inharmonicity(notes, ns, folder: str) -> None:
    fig, (ax, bx) = plt.subplots(2, 1, figsize=(8, 5.5), sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    for layer, mark in (("mf", "o"), ("ff", "x")):
        sel = [n for n in notes if n.layer == layer and n.b > 0]
        good = [n for n in sel if math.isfinite(n.rms_cents) and n.rms_cents <= 3.0]
        bad = [n for n in sel if n not in good]
        ax.semilogy([n.key for n in good], [n.b for n in good], mark, label=f"measured {layer}")
        if bad:
            ax.semilogy([n.key for n in bad], [n.b for n in bad], mark, color="grey", alpha=0.6,
                        label=f"{layer}, fit over 3 cents rms (not used)")
        bx.plot([n.key for n in sel], [n.rms_cents for n in sel], mark)
    k = np.arange(21, 109)
    ax.semilogy(k, [ns.b_curve(x) for x in k], "-", label="fitted: log B two lines with a hinge")
    ax.semilogy(k, [rules.inharmonicity(x - 21) for x in k], "--", label="model rule (size 1)")
    ax.set_ylabel("inharmonicity B")
    ax.set_title("Inharmonicity per root key (series fit over the found partials)")
    ax.legend(fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    bx.set_ylabel("rms, cents")
    bx.set_xlabel("MIDI key")
    bx.set_ylim(0, 10)
    bx.grid(True, alpha=0.3)
    _save(fig, folder, "inharmonicity.png")


def _smooth(keys, vals, at, width=5.0):
    keys = np.asarray(keys, float)
    vals = np.asarray(vals, float)
    out = []
    for x in at:
        w = np.exp(-0.5 * ((keys - x) / width) ** 2)
        out.append(np.sum(w * vals) / np.sum(w) if w.sum() > 1e-6 else np.nan)
    return np.array(out)


def decays(notes, folder: str) -> None:
    """Early and late decay of the first partials in dB/s against key, with a smoothed fit and the
    model's rule decay of the fundamental."""
    fig, ax = plt.subplots(figsize=(8, 4.5))
    at = np.arange(21, 109)
    for layer, mark in (("mf", "o"), ("ff", "x")):
        ke, ve, kl, vl = [], [], [], []
        for n in notes:
            if n.layer != layer:
                continue
            # The strongest of the first three partials speaks for the key (bass fundamentals are weak).
            cand = [d for d in n.decays[:3] if d is not None]
            if not cand:
                continue
            d = max(cand, key=lambda d: d.level_db)
            kl.append(n.key)
            vl.append(A.DB_PER_NEPER * d.sigma_after)
            if d.two_stage:
                ke.append(n.key)
                ve.append(A.DB_PER_NEPER * d.sigma_after * d.prompt_ratio)
        ax.semilogy(ke, ve, mark, color="C3", label=f"early (prompt) {layer}")
        ax.semilogy(kl, vl, mark, color="C0", label=f"late (after) {layer}")
        if layer == "mf":
            ax.semilogy(at, np.exp(_smooth(ke, np.log(ve), at)), "-", color="C3", label="early, smoothed")
            ax.semilogy(at, np.exp(_smooth(kl, np.log(vl), at)), "-", color="C0", label="late, smoothed")
    pts = [(0, 27), (24, 40), (48, 20), (66, 11), (87, 4)]
    t60 = np.exp(np.interp(at - 21, [p[0] for p in pts], np.log([p[1] for p in pts])))
    ax.semilogy(at, 60.0 / t60, "k--", label="model rule, fundamental")
    ax.set_xlabel("MIDI key")
    ax.set_ylabel("decay, dB/s")
    ax.set_title("Decay of the strongest of partials 1-3: two-stage fits")
    ax.legend(fontsize=7, ncol=2)
    ax.grid(True, which="both", alpha=0.3)
    _save(fig, folder, "decays.png")


def example(font, folder: str, key: int = 60) -> None:
    """Partial tracks of one recorded note with their two-stage fits."""
    rec = next(r for r in source.recordings(font) if r.key == key and r.layer == "mf")
    x = source.audio(font, rec)
    import measure
    m = measure.measure(x, rec.rate, key, "mf")
    x = x[:, A.onset_index(x, rec.rate):]
    n = A.window_length(m.f0, rec.rate)
    spec = A.spectrogram(x, rec.rate, n, n // 8)
    tr = A.partial_tracks(spec, np.array(m.freqs), m.f0)
    fig, ax = plt.subplots(figsize=(8, 4.5))
    for i in range(4):
        d = m.decays[i]
        y = 10 * np.log10(tr[:, i] + 1e-30)
        ax.plot(spec.times, y, color=f"C{i}", lw=0.8, alpha=0.7, label=f"partial {i + 1} measured")
        if d is not None:
            tt = np.linspace(d.t0, d.t1, 200)
            kind = "two-stage" if d.two_stage else "single"
            ax.plot(tt, d.model_db(tt), color=f"C{i}", lw=2, ls="--",
                    label=f"fit ({kind}): {-A.DB_PER_NEPER * d.sigma_after * d.prompt_ratio:.1f} / "
                          f"{-A.DB_PER_NEPER * d.sigma_after:.1f} dB/s")
    ax.set_xlabel("time after the strike, s")
    ax.set_ylabel("level, dB")
    ax.set_title(f"MIDI {key} mf: partial tracks and fitted decays")
    ax.legend(fontsize=7, ncol=2)
    ax.grid(True, alpha=0.3)
    _save(fig, folder, f"tracks_{key}.png")


# ---------------------------------------------------------------- the engine against the recording

def _register_lines(ax) -> None:
    for edge in (47.5, 59.5, 72.5, 91.5):
        ax.axvline(edge, color="grey", lw=0.6, ls=":")


def comparison(comps, soft, recorded, folder: str, name: str = "compare") -> None:
    """Figures of `compare`: balance errors, early-decay ratios and the soft end, per root, in
    `name`_balance.png, `name`_decay.png and `name`_soft.png."""
    import compare as C
    fig, axes = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    for ax, layer in zip(axes, C.LAYER_VELOCITY):
        sel = [c for c in comps if c.layer == layer]
        for n in range(2, C.PARTIALS + 1):
            pts = [(c.key, e - r) for c in sel for m, r, e in c.balance if m == n]
            if pts:
                k, v = zip(*pts)
                ax.plot(k, v, ".", color=plt.cm.viridis((n - 2) / 8), ms=5, label=f"{n}" if n in (2, 5, 10) else None)
        med = [(c.key, np.median([e - r for _, r, e in c.balance])) for c in sel if c.balance]
        if med:
            ax.plot(*zip(*med), "k-", lw=1.2, label="median per root")
        ax.axhspan(-3, 3, color="C2", alpha=0.12)
        ax.axhline(0, color="k", lw=0.6)
        _register_lines(ax)
        ax.set_ylim(-30, 30)
        ax.set_ylabel("engine - recording, dB")
        ax.set_title(f"Partials 2-10 against partial 1, 0.1-0.3 s: MIDI {C.LAYER_VELOCITY[layer]} against {layer}")
        ax.legend(fontsize=7, ncol=4, title="partial", title_fontsize=7)
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("MIDI key")
    _save(fig, folder, f"{name}_balance.png")

    fig, ax = plt.subplots(figsize=(8, 4))
    for layer, mark in (("mf", "o"), ("ff", "x")):
        sel = [c for c in comps if c.layer == layer]
        for n in range(1, C.DECAY_PARTIALS + 1):
            pts = [(c.key, e / r) for c in sel for m, r, e in c.decay if m == n and e > 0]
            if pts:
                ax.semilogy(*zip(*pts), mark, color=f"C{n - 1}", ms=4, label=f"partial {n} {layer}")
    ax.axhspan(1 / 1.2, 1.2, color="C2", alpha=0.12)
    ax.axhline(1, color="k", lw=0.6)
    _register_lines(ax)
    ax.set_ylim(0.1, 10)
    ax.set_xlabel("MIDI key")
    ax.set_ylabel("engine / recording")
    ax.set_title("Early decay rate of partials 1-5 (peak until 20 dB down or 1 s)")
    ax.legend(fontsize=6, ncol=5)
    ax.grid(True, which="both", alpha=0.3)
    _save(fig, folder, f"{name}_decay.png")

    fig, ax = plt.subplots(figsize=(8, 4))
    keys = sorted(soft)
    for i, v in enumerate(C.SOFT_VELOCITIES):
        ax.plot(keys, [soft[k][v] for k in keys], "-", color=plt.cm.plasma(0.15 + 0.25 * i), label=f"engine, MIDI {v}")
    for layer, mark in (("mf", "o"), ("ff", "x")):
        pts = [(k, C.brightness_db(p)) for (k, lay), p in sorted(recorded.items()) if lay == layer]
        ax.plot(*zip(*pts), mark, color="k", ms=4, label=f"recording {layer}")
    _register_lines(ax)
    ax.set_xlabel("MIDI key")
    ax.set_ylabel("partials 2-10 over partial 1, dB")
    ax.set_title("The soft end: brightness at 0.1-0.3 s")
    ax.legend(fontsize=7, ncol=2)
    ax.grid(True, alpha=0.3)
    _save(fig, folder, f"{name}_soft.png")
