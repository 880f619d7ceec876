"""Signal measurements on one recorded note: partial frequencies, partial level
tracks, two-stage decay fits and the non-partial (residual) band envelopes.

Every function here works on plain numpy arrays so that the synthetic-signal
tests can drive it without any SoundFont at hand.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
from scipy import optimize

DB_PER_NEPER = 20.0 / math.log(10.0)


# ---------------------------------------------------------------- spectra

def _pow2_at_least(n: float) -> int:
    return 1 << max(0, math.ceil(math.log2(max(n, 1.0))))


def window_length(f0: float, rate: float, minimum: int = 512, maximum: int = 8192) -> int:
    """A Hann window that parts neighbouring partials: main lobe (4 bins) under half the spacing."""
    return int(min(max(_pow2_at_least(4.0 * rate / f0), minimum), maximum))


@dataclasses.dataclass
class Spectrogram:
    """Power per bin, in variance units: a sinusoid of amplitude A sums to A^2/2 over its lobe."""

    power: np.ndarray  # frames x bins
    times: np.ndarray  # centre of each frame, s
    bin_hz: float
    n: int


def spectrogram(x: np.ndarray, rate: float, n: int, hop: int, window: str = "hann",
                t_end: float | None = None) -> Spectrogram:
    """Short-time power spectrum of x (one channel or channels x samples; channels averaged)."""
    x = np.atleast_2d(np.asarray(x, dtype=np.float64))
    w = _window(window, n)
    length = x.shape[1]
    if t_end is not None:
        length = min(length, int(t_end * rate) + n)
    # Frames start half a window before the signal so the first centre is t = 0.
    pad = np.zeros((x.shape[0], n // 2))
    xp = np.concatenate([pad, x[:, :length], pad], axis=1)
    count = max(1, (xp.shape[1] - n) // hop + 1)
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    power = np.mean([_frame_power(xp[ch][idx], w) for ch in range(x.shape[0])], axis=0)
    return Spectrogram(power, hop * np.arange(count) / rate, rate / n, n)


def _window(kind: str, n: int) -> np.ndarray:
    if kind == "hann":
        return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)
    # four-term Blackman-Harris: side lobes 92 dB down
    a = (0.35875, 0.48829, 0.14128, 0.01168)
    ph = 2.0 * np.pi * np.arange(n) / n
    return a[0] - a[1] * np.cos(ph) + a[2] * np.cos(2 * ph) - a[3] * np.cos(3 * ph)


def _frame_power(frames: np.ndarray, w: np.ndarray) -> np.ndarray:
    """Power per bin of each frame (the last axis, one window long), in variance units: a
    sinusoid of amplitude A sums to A^2/2 over its lobe."""
    spec = np.fft.rfft(frames * w, axis=-1)
    return 2.0 / (len(w) * np.sum(w * w)) * (spec.real ** 2 + spec.imag ** 2)


def onset_index(x: np.ndarray, rate: float) -> int:
    """The strike: 2 ms before the signal first reaches 5 % of its peak."""
    mono = np.max(np.abs(np.atleast_2d(x)), axis=0)
    peak = float(np.max(mono)) if mono.size else 0.0
    if peak <= 0.0:
        return 0
    first = int(np.argmax(mono >= 0.05 * peak))
    return max(first - int(0.002 * rate), 0)


# ---------------------------------------------------------------- partials

@dataclasses.dataclass
class PartialFit:
    f0: float            # fitted fundamental, Hz
    b: float             # inharmonicity coefficient
    freqs: np.ndarray    # frequency of every partial 1..N (measured peak, else the fit)
    found: np.ndarray    # bool per partial: a clear peak was found
    rms_cents: float     # rms deviation of the first fitted partials from the series


def series(f0: float, b: float, n: np.ndarray) -> np.ndarray:
    return n * f0 * np.sqrt(1.0 + b * n * n)


def _peak(mag_db: np.ndarray, bin_hz: float, f: float, half_width_hz: float) -> tuple[float, float, float] | None:
    """Largest peak within f +- half_width: (frequency, level dB, prominence over the window's median)."""
    lo = max(int(math.floor((f - half_width_hz) / bin_hz)), 1)
    hi = min(int(math.ceil((f + half_width_hz) / bin_hz)), len(mag_db) - 2)
    if hi - lo < 2:
        return None
    seg = mag_db[lo:hi + 1]
    i = int(np.argmax(seg)) + lo
    if i <= lo or i >= hi:
        return None
    a, b, c = mag_db[i - 1], mag_db[i], mag_db[i + 1]
    den = a - 2 * b + c
    d = 0.5 * (a - c) / den if den < 0 else 0.0
    return (i + d) * bin_hz, b - 0.25 * (a - c) * d, b - float(np.median(seg))


def fit_series(x: np.ndarray, rate: float, f_nominal: float, b_guess: float, max_partials: int,
               f_max: float = 16000.0, t_start: float = 0.05, t_len: float = 2.0,
               fit_partials: int = 10) -> PartialFit:
    """Find the partial peaks and fit f_n = n f0 sqrt(1 + B n^2) to them.

    The spectrum is one long Hann-windowed transform, zero-padded four times, of
    the note from t_start on. Peaks are searched near the prediction of the fit so
    far, which is refitted as partials are found; the rms figure is over the
    first `fit_partials` found partials.
    """
    x = np.atleast_2d(x)
    s0 = int(t_start * rate)
    n = min(x.shape[1] - s0, int(t_len * rate))
    if n < 256:
        raise ValueError("the note is too short to measure its partials.")
    seg = x[:, s0:s0 + n]
    w = np.hanning(n)
    nfft = _pow2_at_least(4 * n)
    spec = np.zeros(nfft // 2 + 1)
    for ch in seg:
        z = np.fft.rfft(ch * w, nfft)
        spec += z.real ** 2 + z.imag ** 2
    mag_db = 10.0 * np.log10(spec + 1e-30)
    bin_hz = rate / nfft

    f0, b = f_nominal, b_guess
    ns: list[int] = []
    fs: list[float] = []
    found_f: dict[int, float] = {}
    for k in range(1, max_partials + 1):
        pred = float(series(f0, b, np.array([k]))[0])
        if pred > f_max:
            break
        # The window shrinks as the fit firms up: a third of the spacing early, a fifth later.
        half = f0 * (0.33 if len(ns) < 4 else 0.2)
        p = _peak(mag_db, bin_hz, pred, half)
        if p is not None and p[2] > 12.0:
            found_f[k] = p[0]
            ns.append(k)
            fs.append(p[0])
            if len(ns) >= 3:
                f0, b = _fit_fb(np.array(ns), np.array(fs), f0, b)
    count = 0
    for k in range(1, max_partials + 1):
        if float(series(f0, b, np.array([k]))[0]) > f_max:
            break
        count = k
    nn = np.arange(1, count + 1)
    fit = series(f0, b, nn)
    freqs = fit.copy()
    found = np.zeros(count, dtype=bool)
    for k, f in found_f.items():
        if k <= count and abs(1200.0 * math.log2(f / fit[k - 1])) < 30.0:
            freqs[k - 1] = f
            found[k - 1] = True
    first = [k for k in sorted(found_f) if k <= count and found[k - 1]][:fit_partials]
    if len(first) >= 3:
        f0l, bl = _fit_fb(np.array(first), np.array([found_f[k] for k in first]), f0, b)
        dev = 1200.0 * np.log2(np.array([found_f[k] for k in first]) / series(f0l, bl, np.array(first)))
        # A peak more than 8 cents off is another mode (longitudinal, phantom), not a worse fit.
        dev = dev[np.abs(dev) <= 8.0]
        rms = float(np.sqrt(np.mean(dev ** 2))) if len(dev) >= 3 else float("nan")
    else:
        rms = float("nan")
    return PartialFit(f0, b, freqs, found, rms)


def _fit_fb(ns: np.ndarray, fs: np.ndarray, f0: float, b: float) -> tuple[float, float]:
    """Least squares of (f_n/n)^2 = f0^2 + f0^2 B n^2, with one round of outlier rejection."""
    y = (fs / ns) ** 2
    xx = ns.astype(float) ** 2
    keep = np.ones(len(ns), dtype=bool)
    for _ in range(2):
        if keep.sum() < 3:
            break
        slope, icpt = np.polyfit(xx[keep], y[keep], 1)
        if icpt <= 0:
            return f0, b
        pred = np.sqrt(icpt * (1 + slope / icpt * xx)) * ns
        cents = np.abs(1200 * np.log2(fs / pred))
        keep = cents < max(5.0, 3.0 * float(np.median(cents)))
    f0n = math.sqrt(icpt)
    bn = max(slope / icpt, 0.0)
    return f0n, bn


def partial_tracks(spec: Spectrogram, freqs: np.ndarray, f0: float) -> np.ndarray:
    """Power of every partial per frame: the bins within +-3 bins (at most half a spacing) summed."""
    cum = np.concatenate([np.zeros((spec.power.shape[0], 1)), np.cumsum(spec.power, axis=1)], axis=1)
    half = min(3.0 * spec.bin_hz, 0.5 * f0)
    lo = np.clip(np.round((freqs - half) / spec.bin_hz).astype(int), 0, spec.power.shape[1])
    hi = np.clip(np.round((freqs + half) / spec.bin_hz).astype(int) + 1, 0, spec.power.shape[1])
    hi = np.maximum(hi, lo + 1)
    return cum[:, hi] - cum[:, lo]  # frames x partials


def floor_tracks(spec: Spectrogram, freqs: np.ndarray, f0: float) -> np.ndarray:
    """Power between the partials, scaled to the width the partial sum covers: the level a partial
    cannot be told from. Read at half a spacing above each partial, one bin wide."""
    half = min(3.0 * spec.bin_hz, 0.5 * f0)
    width_bins = 2.0 * half / spec.bin_hz + 1.0
    mid = np.clip(np.round((freqs + 0.5 * f0) / spec.bin_hz).astype(int), 0, spec.power.shape[1] - 1)
    return spec.power[:, mid] * width_bins


# ---------------------------------------------------------------- decays

@dataclasses.dataclass
class DecayFit:
    """Two-stage decay of one partial: amplitude a1 e^(-s1 t) + a2 e^(-s2 t), powers summed.

    Levels are dB of power at t = 0 (the strike), extrapolated from the fitted span."""

    sigma_after: float   # s2, 1/s
    prompt_ratio: float  # s1 / s2 (1 for a single slope)
    two_stage: bool
    t0: float            # start of the fitted span, s
    t1: float            # end of the fitted span, s
    rms_db: float        # rms misfit over the span
    p1_db: float         # early part at t = 0
    p2_db: float         # late part at t = 0 (-300 for a single slope)

    @property
    def after_db(self) -> float:
        """Late part over early part at the strike; 0 for a single slope (one stage, two halves)."""
        return self.p2_db - self.p1_db if self.two_stage else 0.0

    @property
    def level_db(self) -> float:
        return float(self.model_db(np.array([0.0]))[0])

    def model_db(self, t: np.ndarray) -> np.ndarray:
        t = np.asarray(t, dtype=float)
        if not self.two_stage:
            return self.p1_db - _DB_RATE * self.sigma_after * t
        return _two_stage_db([self.p1_db, self.p2_db, self.sigma_after,
                              self.sigma_after * (self.prompt_ratio - 1.0)], t)


_DB_RATE = 20.0 / math.log(10.0)  # dB per neper of amplitude


def _two_stage_db(p, t):
    l1, l2, s2, ds = p
    s1 = s2 + ds
    a = l1 - _DB_RATE * s1 * t
    b = l2 - _DB_RATE * s2 * t
    m = np.maximum(a, b)
    return m + 10.0 * np.log10(10 ** ((a - m) / 10) + 10 ** ((b - m) / 10))


def _line_db(p, t):
    return p[0] - _DB_RATE * p[1] * t


def _beat_db(q, t):
    m, fb, ph = q
    return 10.0 * np.log10(np.maximum(1.0 + m * np.cos(2.0 * np.pi * fb * t + ph), 1e-6))


def _robust_fit(model, p0, lb, ub, t, y) -> tuple[np.ndarray, float]:
    """Soft-L1 fit of a decay model in dB, then once more with a beating term when the misfit
    ripples: unison strings slightly apart make the track swing around the decay by several
    dB, and a line through a swing that stops half way tilts. The term is 10 log10(1 + m cos(2 pi
    fb t + phi)), started from the strongest ripple of the misfit; the decay parameters of the
    fit with it are kept when it explains the track clearly better. Returns (parameters, rms dB)."""
    lb = np.asarray(lb, dtype=float)
    ub = np.asarray(ub, dtype=float)
    p0 = np.clip(np.asarray(p0, dtype=float), lb + 1e-9, ub - 1e-9)
    r = optimize.least_squares(lambda p: model(p, t) - y, p0, bounds=(lb, ub), loss="soft_l1", f_scale=1.5)
    rms = float(np.sqrt(np.mean(r.fun ** 2)))
    span = t[-1] - t[0]
    if rms < 0.5 or span < 1.0 or len(t) < 24:
        return r.x, rms
    res = -r.fun
    dt = float(np.median(np.diff(t)))
    grid = np.arange(t[0], t[-1], dt)
    rg = np.interp(grid, t, res)
    spec = np.fft.rfft((rg - rg.mean()) * np.hanning(len(rg)))
    freqs = np.fft.rfftfreq(len(rg), dt)
    band = (freqs >= 1.5 / span) & (freqs <= 4.0)
    if not band.any():
        return r.x, rms
    i = int(np.argmax(np.where(band, np.abs(spec), 0.0)))
    fb = float(freqs[i])
    amp_db = 0.5 * float(np.ptp(rg))
    g = 10 ** (min(amp_db, 12.0) / 10)
    m0 = min((g - 1) / (g + 1), 0.9)
    best = None
    for ph in (0.0, 0.5 * np.pi, np.pi, 1.5 * np.pi):
        q0 = np.concatenate([r.x, [m0, fb, ph]])
        qlb = np.concatenate([lb, [0.0, 0.5 * fb, -4 * np.pi]])
        qub = np.concatenate([ub, [0.97, 2.0 * fb, 4 * np.pi]])
        q0 = np.clip(q0, qlb + 1e-9, qub - 1e-9)
        rq = optimize.least_squares(lambda q: model(q[:-3], t) + _beat_db(q[-3:], t) - y, q0,
                                    bounds=(qlb, qub), loss="soft_l1", f_scale=1.5)
        rr = float(np.sqrt(np.mean(rq.fun ** 2)))
        if best is None or rr < best[1]:
            best = (rq.x, rr)
    if best[1] < 0.7 * rms:
        return best[0][:-3], best[1]
    return r.x, rms


def fit_line(t: np.ndarray, y_db: np.ndarray, ceiling: float = math.inf) -> tuple[np.ndarray, float]:
    """One exponential decay through a level track in dB: (level at t = 0 dB, amplitude rate 1/s)
    by the soft-L1 fit with its beating term (see `_robust_fit`), and the rms misfit in dB. The
    level at t = 0 stays at or under `ceiling`."""
    c = np.polyfit(t, y_db, 1)
    return _robust_fit(_line_db, np.array([c[1], max(-c[0] / _DB_RATE, 1e-3)]),
                       [min(c[1], ceiling) - 40, -5.0], [min(c[1] + 40, ceiling), 3000.0], t, y_db)


DEPTH_DB = 60.0  # a decay is fitted down to this far under the partial's peak


def fit_decay(t: np.ndarray, power: np.ndarray, floor: np.ndarray | None = None,
              t_min: float = 0.0, margin_db: float = 6.0, peak_search: float = 0.25,
              half_frame: float = 0.0) -> DecayFit | None:
    """Fit the decay of one partial's power track.

    The span starts at the track's peak (searched in the first `peak_search` s after
    t_min) and ends where the track last stands `margin_db` over its floor and within
    DEPTH_DB of its peak. Both a
    single slope and two stages are fitted in dB with a soft-L1 loss (beating
    ripples then pull the fit little); two stages are kept only when they fit
    clearly better and the knee lies inside the span.

    Carried back from the span's start to half a frame (`half_frame`, s) after the strike, no
    fitted part gains level over the track's loudest frame: the frame centred there lies wholly
    in the note and holds at least what a decay from the strike holds at its centre. A treble
    partial's attack builds up for 10 to 25 ms before it falls; carried back from there to the
    strike at the first fall's rate, its level stood up to 6 dB over anything the recording
    holds, and its late part as far under it. A fit that does is fitted again with its levels
    there held under that frame (or under its own level at the span's start, where the fit
    already stands over the loudest frame there: that is the beating's and the loss's doing,
    not the carrying back, and stays as it was). Only the parts that stood over are fitted
    again: a late stage under the ceiling, fitted over seconds of ring, keeps its level and rate.
    """
    y = 10.0 * np.log10(np.maximum(power, 1e-30))
    sel = t >= t_min
    if sel.sum() < 6:
        return None
    ts, ys = t[sel], y[sel]
    early = ts <= t_min + peak_search
    i0 = int(np.argmax(np.where(early, ys, -np.inf)))
    peak = float(ys[i0])
    valid = np.ones(len(ts), dtype=bool)
    if floor is not None:
        fl = 10.0 * np.log10(np.maximum(floor[sel], 1e-30))
        valid = ys > fl + margin_db
    # What rings on more than DEPTH_DB under the peak is not heard of the note (a T60 reads no
    # further): a treble partial that falls fast, then rings on at a slower pace, then slower
    # still far down, would have its two stages fitted to the last two.
    valid &= ys > ys[i0] - DEPTH_DB
    # The span ends where the track sinks into its floor or under that depth: the first frame
    # from which on most of the next nine are within the margin.
    ok = valid[i0:].astype(float)
    if ok.sum() < 6:
        return None
    run = np.convolve(ok, np.ones(9) / 9.0, mode="full")[8:8 + len(ok)]
    if run[0] < 0.5:
        # The strike's broadband noise raises the floor around a weak partial for the first
        # few frames, so the track can stand within the margin at its peak and yet clear it
        # for seconds afterwards: that is not the partial sinking. The span then starts at
        # the first clear frame of the attack window (up to twice the peak search), and the
        # fit extrapolates the level back to the strike.
        lead = np.nonzero((run >= 0.5) & (ok > 0) & (ts[i0:] <= ts[i0] + 2.0 * peak_search))[0]
        if len(lead):
            i0 += int(lead[0])
            ok = ok[lead[0]:]
            run = run[lead[0]:]
    sunk = np.nonzero(run < 0.5)[0]
    end = int(sunk[0]) if len(sunk) else len(ok)
    # Unison strings beating against each other can cancel a partial for a few tenths of a
    # second, down into the floor, after which it rings on clear of it: a dip is not the end.
    # A dip the track climbs out of within 0.5 s and then stays clear for the next 0.5 s is
    # bridged, its frames left out of the fit.
    use = np.ones(len(ok), dtype=bool)
    dt = float(np.median(np.diff(ts))) if len(ts) > 1 else 1.0
    w = max(int(round(0.5 / dt)), 9)
    cs = np.concatenate([[0.0], np.cumsum(ok)])
    while end < len(ok):
        cand = np.arange(end, min(end + w, len(ok) - w))
        clear = (cs[cand + w] - cs[cand]) / w >= 0.75
        back = np.nonzero(clear & (run[cand] >= 0.5))[0]
        if not len(back):
            break
        r = int(cand[back[0]])
        use[end:r] = ok[end:r] > 0
        nxt = np.nonzero(run[r:] < 0.5)[0]  # run[r] >= 0.5: the span always grows
        end = r + (int(nxt[0]) if len(nxt) else len(ok) - r)
    i1 = i0 + end
    if i1 - i0 < 6:
        return None
    tt = ts[i0:i1][use[:end]]
    yy = ys[i0:i1][use[:end]]
    tt0 = tt - tt[0]
    loudest = max(peak, float(yy.max()))
    lift = float(tt[0]) - half_frame  # from the span's start back to half a frame after the strike
    single, single_rms = fit_line(tt0, yy)
    ceiling = max(loudest, float(single[0]))
    if single[0] + _DB_RATE * single[1] * lift > ceiling:
        (level, rate), single_rms = fit_line(tt0 + lift, yy, ceiling)
        single = np.array([level - _DB_RATE * rate * lift, rate])
    single_rate = max(single[1], 1e-4)
    best = None
    span = tt0[-1]
    if span > 0.05 and len(tt0) >= 12:
        # Start from a knee at a third of the span: early line and late line.
        k = max(len(tt0) // 3, 3)
        e = np.polyfit(tt0[:k], yy[:k], 1)
        late = np.polyfit(tt0[k:], yy[k:], 1)
        s2 = max(-late[0] / _DB_RATE, 0.01)
        s1 = max(-e[0] / _DB_RATE, s2 * 1.5)
        p0 = [yy[0], late[1], s2, s1 - s2]
        lb = [yy[0] - 40, yy[0] - 80, 0.005, 1e-4]
        ub = [yy[0] + 20, yy[0] + 20, 60.0, 3000.0]
        p0 = np.clip(p0, np.array(lb) + 1e-6, np.array(ub) - 1e-6)
        try:
            (l1, l2, s2, ds), rms2 = _robust_fit(_two_stage_db, p0, lb, ub, tt0, yy)
            h1, h2 = l1 + _DB_RATE * (s2 + ds) * lift, l2 + _DB_RATE * s2 * lift
            ceiling = max(loudest, float(_two_stage_db([l1, l2, s2, ds], np.zeros(1))[0]))
            if h2 > ceiling:
                (h1, h2, s2, ds), rms2 = _robust_fit(
                    _two_stage_db, [h1, h2, s2, ds], [min(h1, ceiling) - 40, min(h2, ceiling) - 80, 0.005, 1e-4],
                    [ceiling, ceiling, 60.0, 3000.0], tt0 + lift, yy)
                l1, l2 = h1 - _DB_RATE * (s2 + ds) * lift, h2 - _DB_RATE * s2 * lift
            elif h1 > ceiling:
                def early_part(p, x, h2=h2, s2=s2):  # the late part held as fitted
                    return _two_stage_db([p[0], h2, s2, p[1]], x)
                (h1, ds), rms2 = _robust_fit(early_part, [min(h1, ceiling) - 1e-3, ds],
                                             [min(h1, ceiling) - 40, 1e-4], [ceiling, 3000.0], tt0 + lift, yy)
                l1 = h1 - _DB_RATE * (s2 + ds) * lift
            s1 = s2 + ds
            knee = (l1 - l2) / (_DB_RATE * ds) if ds > 0 else -1.0
            # Worth its two extra numbers: the knee inside the span, both stages heard,
            # and the misfit clearly smaller than a single line's.
            if 0.02 * span < knee < 0.9 * span and rms2 < 0.8 * single_rms and s1 > 1.3 * s2 \
                    and l1 > l2:
                best = (l1, l2, s2, s1, rms2)
        except ValueError:
            best = None
    shift = float(tt[0])
    if best is None:
        return DecayFit(single_rate, 1.0, False, shift, float(tt[-1]), single_rms,
                        float(single[0]) + _DB_RATE * single_rate * shift, -300.0)
    l1, l2, s2, s1, rms2 = best
    return DecayFit(s2, s1 / s2, True, shift, float(tt[-1]), rms2,
                    l1 + _DB_RATE * s1 * shift, l2 + _DB_RATE * s2 * shift)


# ---------------------------------------------------------------- the early span

EARLY_PEAK = 0.25      # s: the peak is searched this long after the strike
EARLY_FALL_DB = 20.0   # the early span ends once the partial fell this far ...
EARLY_LONGEST = 1.0    # ... or this long after the peak
CLEAR_DB = 6.0         # ... or when it sinks within this margin of its floor


def early_window(t: np.ndarray, power: np.ndarray, floor: np.ndarray) -> tuple[int, int] | None:
    """The early decay of one partial, as frame indices [i0, i1): from its peak in the first
    0.25 s until its level (a running median over five frames, against beating nulls) has fallen
    20 dB, sunk within 6 dB of its floor, or 1 s has passed. None when that leaves fewer than
    six frames."""
    y = 10 * np.log10(np.maximum(power, 1e-30))
    fl = 10 * np.log10(np.maximum(floor, 1e-30))
    early = t <= EARLY_PEAK
    if not early.any():
        return None
    i0 = int(np.argmax(np.where(early, y, -np.inf)))
    pad = np.concatenate([np.full(2, y[0]), y, np.full(2, y[-1])])
    smooth = np.median(np.lib.stride_tricks.sliding_window_view(pad, 5), axis=1)
    stop = (smooth <= y[i0] - EARLY_FALL_DB) | (smooth <= fl + CLEAR_DB) | (t > t[i0] + EARLY_LONGEST)
    stop[:i0 + 1] = False
    i1 = int(np.argmax(stop)) if stop.any() else len(y)
    return (i0, i1) if i1 - i0 >= 6 else None


def early_rate(t: np.ndarray, power: np.ndarray, window: tuple[int, int]) -> float:
    """Amplitude decay rate (1/s) of a power track over an early window, by `fit_line`."""
    i0, i1 = window
    y = 10 * np.log10(np.maximum(power[i0:i1], 1e-30))
    (_, rate), _ = fit_line(t[i0:i1] - t[i0], y)
    return float(rate)


def refine_early(d: DecayFit | None, t: np.ndarray, power: np.ndarray, floor: np.ndarray,
                 half_frame: float = 0.0) -> DecayFit | None:
    """The fit with its early stage fitted again over the early window alone.

    A fit over the whole span (seconds) is ruled by the long ring; its early stage can miss
    the first fall by several times, and a single slope misses it altogether (unison beating
    that takes the track in and out of deep nulls hides the knee). Here the late part stays
    as fitted (the single line, for a single-slope fit) and a faster early part, level and
    rate, is fitted under the same soft-L1 loss to the track over `early_window`. It is kept
    when it is a stage of its own: at least 1.3 times as fast as the late part and standing
    over it where the window starts. The span of the fit is unchanged. Carried back to half a
    frame (`half_frame`, s) after the strike, the early part gains no level over the window's
    loudest frame (or its own level at the window's start), as in `fit_decay`."""
    if d is None:
        return None
    w = early_window(t, power, floor)
    if w is None:
        return d
    i0, i1 = w
    tt = t[i0:i1]
    yy = 10 * np.log10(np.maximum(power[i0:i1], 1e-30))
    if d.two_stage:
        late_level, late_rate = d.p2_db, d.sigma_after
    else:
        late_level, late_rate = d.p1_db, d.sigma_after
    late = late_level - _DB_RATE * late_rate * tt
    ta = tt[0]

    def early(at):
        def model(p, x):
            e, s = p  # the early part's level at time `at`, its rate
            a = e - _DB_RATE * s * (x - at)
            b = late_level - _DB_RATE * late_rate * x
            m = np.maximum(a, b)
            return m + 10.0 * np.log10(10 ** ((a - m) / 10) + 10 ** ((b - m) / 10))
        return model

    y0 = float(yy[0])
    (_, c), _ = fit_line(tt - ta, yy)
    s_lo = 1.3 * late_rate + 1e-6
    p0 = [y0, max(c, 1.5 * late_rate, 0.05)]
    try:
        (e, s1), _ = _robust_fit(early(ta), p0, [y0 - 40.0, s_lo], [y0 + 20.0, 3000.0], tt, yy)
        held = e + _DB_RATE * s1 * (ta - half_frame)
        ceiling = max(float(yy.max()), e)
        if held > ceiling:
            (held, s1), _ = _robust_fit(early(half_frame), [held, s1], [y0 - 40.0, s_lo], [ceiling, 3000.0], tt, yy)
            e = held - _DB_RATE * s1 * (ta - half_frame)
    except ValueError:
        return d
    if s1 < 1.3 * late_rate or e <= late[0]:
        return d
    p1 = e + _DB_RATE * s1 * ta  # the early part back at the strike
    return DecayFit(late_rate, s1 / late_rate, True, d.t0, d.t1, d.rms_db, float(p1), float(late_level))


# ---------------------------------------------------------------- how a note rings on

def level_track(x: np.ndarray, rate: float, window: float = 0.05, hop: float = 0.005) -> tuple[np.ndarray, np.ndarray]:
    """The note's power (mean square, channels averaged) over windows of `window` s every `hop` s:
    (window centres in s, power). The first window starts at the first sample."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    sq = np.mean(x * x, axis=0)
    n = max(int(round(window * rate)), 1)
    h = max(int(round(hop * rate)), 1)
    if len(sq) < n:
        return np.zeros(0), np.zeros(0)
    cum = np.concatenate([[0.0], np.cumsum(sq)])
    starts = np.arange(0, len(sq) - n + 1, h)
    return (starts + 0.5 * n) / rate, (cum[starts + n] - cum[starts]) / n


def band_share_db(x: np.ndarray, rate: float, lo: float, hi: float, seconds: float) -> float:
    """The energy between lo and hi Hz over the first `seconds`, against the whole note's energy
    there, dB. The band is taken by a zero-phase Butterworth band-pass (`filtered`: fourth order on
    each edge, run forward and back, 48 dB an octave), so that nothing of a partial an octave off
    leaks in."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    m = min(int(round(seconds * rate)), x.shape[1])
    band = filtered(x, rate, lo, hi)[:, :m]
    whole = float(np.sum(x[:, :m] ** 2))
    return float(10 * np.log10(max(float(np.sum(band ** 2)), 1e-30) / max(whole, 1e-30)))


def filtered(x: np.ndarray, rate: float, lo: float, hi: float | None = None) -> np.ndarray:
    """x (channels x samples) through a zero-phase Butterworth filter, fourth order on each edge
    and run forward and back: a band-pass from lo to hi Hz, or a high-pass at lo without hi. The
    filter starts from rest in silence before the note (a note starts from silence: padding it
    with a mirror of itself, as is usual, would ring the filter)."""
    from scipy import signal
    x = np.atleast_2d(np.asarray(x, dtype=float))
    sos = (signal.butter(4, [lo, hi], btype="bandpass", fs=rate, output="sos") if hi is not None
           else signal.butter(4, lo, btype="highpass", fs=rate, output="sos"))
    lead = int(0.25 * rate)
    padded = np.concatenate([np.zeros((x.shape[0], lead)), x, np.zeros((x.shape[0], lead))], axis=1)
    return signal.sosfiltfilt(sos, padded, axis=1, padtype=None)[:, lead:lead + x.shape[1]]


def between_partials_db(x: np.ndarray, rate: float, freqs: np.ndarray, t: float, lo: float, hi: float,
                        n: int = 8192) -> float:
    """The noise between the partials from lo to hi Hz in one frame centred at t s, against the
    frame's whole power, dB: a Blackman-Harris frame of n points (side lobes 92 dB down), the bins
    clear of every partial's main lobe (as the attack residual is measured), their mean power
    spread over the band's bins. nan when fewer than eight bins are clear."""
    x = np.atleast_2d(np.asarray(x, dtype=float))
    c = int(round(t * rate))
    a = max(c - n // 2, 0)
    seg = x[:, a:a + n]
    if seg.shape[1] < n:
        return float("nan")
    power = _frame_power(seg, _window("bh", n)).mean(axis=0)
    bin_hz = rate / n
    bins = np.arange(len(power)) * bin_hz
    clear = np.ones(len(bins), dtype=bool)
    guard = 5.0 * bin_hz + 3.0
    for f in freqs:
        if lo - guard <= f <= hi + guard:
            clear &= np.abs(bins - f) > guard
    in_band = (bins >= lo) & (bins < hi)
    use = in_band & clear
    if use.sum() < 8:
        return float("nan")
    band = float(power[use].mean()) * float(in_band.sum())
    return float(10 * np.log10(max(band, 1e-30) / max(float(power.sum()), 1e-30)))
