import math
import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import analysis as A  # noqa: E402
import synth  # noqa: E402

RATE = synth.RATE


def _tracks(x, f0, freqs):
    x = x[:, A.onset_index(x, RATE):]
    n = A.window_length(f0, RATE)
    spec = A.spectrogram(x, RATE, n, n // 8)
    return spec, A.partial_tracks(spec, np.asarray(freqs), f0), A.floor_tracks(spec, np.asarray(freqs), f0)


class SeriesFit(unittest.TestCase):
    def test_recovers_fundamental_and_inharmonicity(self):
        # (f0, B): a bass, a middle and a treble string.
        for f0, b in [(65.4, 1.6e-4), (261.6, 3.2e-4), (1046.5, 2.4e-3)]:
            with self.subTest(f0=f0):
                x = synth.tone(f0, b, 2.5, 30, noise_db=-90)
                x = x[:, A.onset_index(x, RATE):]
                fit = A.fit_series(x, RATE, f0 * 2 ** (15 / 1200), 1e-4, 30)
                self.assertLess(abs(1200 * math.log2(fit.f0 / f0)), 0.3)
                self.assertLess(abs(fit.b - b) / b, 0.03)
                self.assertLess(fit.rms_cents, 0.3)
                n = np.arange(1, len(fit.freqs) + 1)
                expect = n * f0 * np.sqrt(1 + b * n * n)
                cents = 1200 * np.log2(fit.freqs[fit.found] / expect[fit.found])
                self.assertLess(np.max(np.abs(cents)), 1.0)
                self.assertGreaterEqual(fit.found[:10].sum(), 9)


class DecayFit(unittest.TestCase):
    def test_two_stage_decay(self):
        # C4-like partial 1: -27.5 dB/s early, -4 dB/s late, the late part 30 dB under.
        s1, s2 = 27.5 / A.DB_PER_NEPER, 4.0 / A.DB_PER_NEPER
        x = synth.tone(261.6, 3e-4, 6.0, 1, levels_db=[-6], early=[s1], late=[s2], after_db=[-30.0])
        spec, tr, fl = _tracks(x, 261.6, [261.6])
        d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0])
        self.assertTrue(d.two_stage)
        self.assertAlmostEqual(d.sigma_after, s2, delta=0.08 * s2)
        self.assertAlmostEqual(d.prompt_ratio, s1 / s2, delta=0.12 * s1 / s2)
        self.assertAlmostEqual(d.after_db, -30.0, delta=1.5)
        self.assertAlmostEqual(d.level_db, -6 - 3.01, delta=1.0)  # variance of a sine: A^2/2

    def test_single_slope_stays_single(self):
        s = 1.2
        x = synth.tone(110.0, 2e-4, 5.0, 1, levels_db=[-6], late=[s])
        spec, tr, fl = _tracks(x, 110.0, [110.0])
        d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0])
        self.assertFalse(d.two_stage)
        self.assertEqual(d.after_db, 0.0)
        self.assertAlmostEqual(d.sigma_after, s, delta=0.03 * s)

    def test_beating_unison_leaves_rates(self):
        # Two strings 0.4 Hz apart: ripples of several dB on the track, the fit still finds
        # the two stages within tolerance.
        s1, s2 = 20.0 / A.DB_PER_NEPER, 3.0 / A.DB_PER_NEPER
        x = synth.tone(220.0, 3e-4, 6.0, 1, levels_db=[-6], early=[s1], late=[s2], after_db=[-24.0],
                       detune_hz=0.4, second_share=0.3)
        spec, tr, fl = _tracks(x, 220.0, [220.0])
        y = 10 * np.log10(tr[:, 0])
        late = (spec.times > 2.5) & (spec.times < 5.5)
        ripple = y[late] - np.polyval(np.polyfit(spec.times[late], y[late], 1), spec.times[late])
        self.assertGreater(np.ptp(ripple), 2.0)  # the beating is really there
        d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0])
        self.assertTrue(d.two_stage)
        self.assertAlmostEqual(d.sigma_after, s2, delta=0.2 * s2)
        self.assertAlmostEqual(d.prompt_ratio * d.sigma_after, s1, delta=0.2 * s1)

    def test_floor_ends_the_span(self):
        # A fast partial sinks into a -80 dB floor within a second: the span stops there.
        s = 6.9078 / 0.8  # T60 0.8 s
        x = synth.tone(440.0, 7e-4, 4.0, 1, levels_db=[-6], late=[s], noise_db=-80)
        spec, tr, fl = _tracks(x, 440.0, [440.0])
        d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0])
        self.assertLess(d.t1, 1.8)
        self.assertAlmostEqual(d.sigma_after, s, delta=0.05 * s)

    def test_strike_noise_over_a_weak_partial_does_not_end_the_span(self):
        # A C3-like note whose second partial lies 12 dB under its neighbours, under a strike
        # burst strong enough to bury it for the first 50 ms: the partial still rings for
        # seconds above its floor, so its level and rate are measured, not dropped.
        f0, b = 130.8, 1.1e-4
        freqs = [f0 * k * math.sqrt(1 + b * k * k) for k in (1, 2, 3)]
        for burst_db in (-10.0, 0.0, 5.0):
            with self.subTest(burst_db=burst_db):
                x = synth.tone(f0, b, 4.0, 3, levels_db=[-6, -18, -6], late=[0.4, 0.6, 0.5],
                               burst=(60.0, 2000.0, burst_db, 0.06), noise_db=-100)
                spec, tr, fl = _tracks(x, f0, freqs)
                d = A.fit_decay(spec.times, tr[:, 1], fl[:, 1])
                self.assertIsNotNone(d)
                self.assertAlmostEqual(d.level_db, -18 - 3.01, delta=1.0)
                self.assertAlmostEqual(d.sigma_after, 0.6, delta=0.05 * 0.6)

    def test_beating_null_into_the_floor_does_not_end_the_span(self):
        # Two equal strings 0.4 Hz apart cancel the partial every 2.5 s, each time for a few
        # tenths of a second down into a raised floor; between the nulls it rings clear. The
        # span runs over the nulls, so the slow rate is measured, not the fall into the first.
        for noise_db in (-15.0, -25.0):
            with self.subTest(noise_db=noise_db):
                x = synth.tone(110.0, 1e-4, 6.0, 1, levels_db=[-6], late=[0.3], detune_hz=0.4,
                               second_share=0.5, noise_db=noise_db)
                spec, tr, fl = _tracks(x, 110.0, [110.0])
                d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0])
                self.assertGreater(d.t1, 4.5)
                self.assertAlmostEqual(d.sigma_after, 0.3, delta=0.1 * 0.3)


class EarlySpan(unittest.TestCase):
    def test_window_runs_from_the_peak_until_the_fall(self):
        # -60 dB/s: 20 dB down a third of a second after the peak; -5 dB/s: 1 s after it.
        for db_s, length in ((60.0, 1 / 3), (5.0, 1.0)):
            with self.subTest(db_s=db_s):
                x = synth.tone(440.0, 7e-4, 3.0, 1, levels_db=[-6], late=[db_s / A.DB_PER_NEPER])
                spec, tr, fl = _tracks(x, 440.0, [440.0])
                i0, i1 = A.early_window(spec.times, tr[:, 0], fl[:, 0])
                self.assertLess(spec.times[i0], 0.03)
                self.assertAlmostEqual(spec.times[i1] - spec.times[i0], length, delta=0.03)
                rate = A.early_rate(spec.times, tr[:, 0], (i0, i1))
                self.assertAlmostEqual(rate * A.DB_PER_NEPER, db_s, delta=0.05 * db_s)

    def test_no_window_under_the_floor(self):
        x = synth.tone(440.0, 7e-4, 2.0, 1, levels_db=[-80], late=[1.0], noise_db=-60)
        spec, tr, fl = _tracks(x, 440.0, [440.0])
        self.assertIsNone(A.early_window(spec.times, tr[:, 0], fl[:, 0]))

    def test_refit_finds_the_first_fall_a_whole_span_fit_misses(self):
        # A partial that falls 40 dB/s for half a second, then rings at 3 dB/s, 20 dB under:
        # given the fit of its long ring alone (a single slope, as a whole-span fit through
        # deep beating nulls gives), the early stage is fitted again over the first fall.
        s1, s2 = 40.0 / A.DB_PER_NEPER, 3.0 / A.DB_PER_NEPER
        x = synth.tone(330.0, 4e-4, 4.0, 1, levels_db=[-6], early=[s1], late=[s2], after_db=[-20.0])
        spec, tr, fl = _tracks(x, 330.0, [330.0])
        late_db = -6 - 3.01 - 20.0 - 10 * math.log10(1 + 10 ** (-2.0))
        ring = A.DecayFit(s2, 1.0, False, 0.01, 4.0, 3.0, late_db, -300.0)
        d = A.refine_early(ring, spec.times, tr[:, 0], fl[:, 0])
        self.assertTrue(d.two_stage)
        self.assertAlmostEqual(d.sigma_after, s2)
        self.assertAlmostEqual(d.prompt_ratio * d.sigma_after, s1, delta=0.1 * s1)
        self.assertAlmostEqual(d.after_db, -20.0, delta=1.5)
        self.assertAlmostEqual(d.level_db, -6 - 3.01, delta=1.0)

    def test_a_held_top_does_not_raise_the_strike(self):
        # A top-octave fundamental holds its level for the first 20 ms, then falls 200 dB/s for
        # some 15 dB and rings on at 40 dB/s. Carried back from the end of the hold at the first
        # fall's rate, the level at the strike would stand 4 dB over anything the track holds, and
        # the late part as far under it; the note then starts too loud and rings too deep.
        s1, s2 = 200.0 / A.DB_PER_NEPER, 40.0 / A.DB_PER_NEPER
        f0 = 1975.5
        x = synth.tone(f0, 0.0, 2.0, 1, levels_db=[-6], early=[s1], late=[s2], after_db=[-15.0],
                       hold=0.02, noise_db=-100)
        spec, tr, fl = _tracks(x, f0, [f0])
        peak = 10 * math.log10(float(tr[spec.times <= 0.25, 0].max()))
        half = 0.5 * spec.n / RATE
        d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0], half_frame=half)
        d = A.refine_early(d, spec.times, tr[:, 0], fl[:, 0], half)
        self.assertTrue(d.two_stage)
        # The fit's own line stands about a decibel over the held top where its span starts (the
        # hold bends it); carrying it back from there adds nothing more than the first fall over
        # half a frame (200 dB/s over 5.8 ms). Carried back from the end of the hold it stood
        # 2.9 dB over the loudest frame half a frame after the strike and 4.0 dB at the strike.
        self.assertLess(d.model_db(np.array([half]))[0], peak + 1.5)
        self.assertLess(d.level_db, peak + 2.5)
        # The late part against the level at the strike: as recorded against the held top, give
        # or take the first fall over half a frame (200 dB/s over 5.8 ms).
        self.assertAlmostEqual(d.after_db, -15.0, delta=2.0)
        self.assertAlmostEqual(d.sigma_after, s2, delta=0.1 * s2)
        y = 10 * np.log10(tr[:, 0])
        for at in (0.1, 0.3, 0.6):
            i = int(np.argmin(np.abs(spec.times - at)))
            self.assertAlmostEqual(d.model_db(np.array([at]))[0], y[i], delta=2.0)

    def test_refit_leaves_a_fit_that_already_holds(self):
        # One slope from the strike on: no faster first fall to find, the fit stays as it was.
        s = 8.0 / A.DB_PER_NEPER
        x = synth.tone(330.0, 4e-4, 3.0, 1, levels_db=[-6], late=[s])
        spec, tr, fl = _tracks(x, 330.0, [330.0])
        d = A.fit_decay(spec.times, tr[:, 0], fl[:, 0])
        self.assertIs(A.refine_early(d, spec.times, tr[:, 0], fl[:, 0]), d)



class RingMeasures(unittest.TestCase):
    def test_the_low_band_takes_only_what_lies_in_it(self):
        # Equal powers at 40 Hz and 1 kHz: half the energy lies under 63 Hz; a 130 Hz tone, half
        # an octave over the band's edge, and a 10 Hz rumble leave next to nothing in 20-63 Hz.
        t = np.arange(int(1.0 * RATE)) / RATE
        rise = np.minimum(t / 0.004, 1.0)
        tone = lambda f: (rise * np.sin(2 * np.pi * f * t))[None, :]
        self.assertAlmostEqual(A.band_share_db(tone(40) + tone(1000), RATE, 20, 63, 0.15), -3.0, delta=0.5)
        self.assertLess(A.band_share_db(tone(130), RATE, 20, 63, 0.15), -30.0)
        self.assertLess(A.band_share_db(tone(10) + tone(1000), RATE, 20, 63, 0.15), -25.0)

    def test_noise_between_partials_reads_the_floor_not_the_partials(self):
        # The same partials over a floor 20 dB higher read 20 dB more noise between them; without
        # a floor the partials' skirts read far under either.
        f0 = 130.8
        quiet = synth.tone(f0, 2e-4, 0.6, 60, noise_db=-80, seed=2)
        loud = synth.tone(f0, 2e-4, 0.6, 60, noise_db=-60, seed=2)
        n = np.arange(1, 61)
        freqs = n * f0 * np.sqrt(1 + 2e-4 * n * n)
        q = A.between_partials_db(quiet, RATE, freqs, 0.2, 1000, 4000)
        lo = A.between_partials_db(loud, RATE, freqs, 0.2, 1000, 4000)
        self.assertAlmostEqual(lo - q, 20.0, delta=1.0)
        clean = synth.tone(f0, 2e-4, 0.6, 60, noise_db=-200, seed=2)
        self.assertLess(A.between_partials_db(clean, RATE, freqs, 0.2, 1000, 4000), lo - 30.0)

    def test_level_track_is_the_windowed_power(self):
        x = np.concatenate([np.ones(int(0.1 * RATE)), np.zeros(int(0.1 * RATE))])[None, :]
        t, p = A.level_track(x, RATE, 0.05, 0.005)
        self.assertAlmostEqual(float(p[np.argmin(np.abs(t - 0.05))]), 1.0)
        self.assertAlmostEqual(float(p[np.argmin(np.abs(t - 0.1))]), 0.5, delta=0.01)
        self.assertEqual(float(p[np.argmin(np.abs(t - 0.15))]), 0.0)


if __name__ == "__main__":
    unittest.main()
