"""The comparison of the engine's notes with the recording, on synthetic notes whose differences
are known; and, when the build names them (CORVALUNE_NOTES, CORVALUNE_CLI), on the engine's own
notes, as sinusoids and rendered by the command-line renderer."""

import math
import os
import sys
import unittest
from unittest import mock

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import analysis as A  # noqa: E402
import compare as C  # noqa: E402
import render  # noqa: E402
import synth  # noqa: E402

RATE = synth.RATE
KEY = 60
F0 = 440.0 * 2 ** ((KEY - 69) / 12)
B = 3e-4
PARTIALS = 12
LEVELS = [-6.0, -3.0, -12.0, -9.0, -15.0, -18.0, -16.0, -30.0, -22.0, -26.0, -30.0, -32.0]
RATES = [0.6 + 0.25 * i for i in range(PARTIALS)]


def _recording():
    return synth.tone(F0, B, C.SECONDS + 0.1, PARTIALS, levels_db=LEVELS, late=RATES, noise_db=-100, seed=3)


def _note(levels=LEVELS, rates=RATES, key=KEY):
    """A note as corvalune_notes prints it: one sinusoid per partial."""
    n = np.arange(1, PARTIALS + 1)
    f = n * F0 * np.sqrt(1 + B * n * n)
    rng = np.random.default_rng(5)
    return {"key": key, "velocity": 70, "ramp": 0.004, "onset": 0.0,
            "partials": {"freq": list(f), "amp": [10 ** (x / 20) for x in levels], "rate": list(rates),
                         "phase": list(rng.uniform(0, 2 * np.pi, PARTIALS))}}


class Comparison(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rec = C.profile(_recording(), RATE, KEY)

    def _against(self, note):
        return C.compare(KEY, "mf", self.rec, C.profile(C.synthesize(note, RATE), RATE, KEY))

    def test_the_same_note_compares_equal(self):
        c = self._against(_note())
        self.assertEqual([n for n, _, _ in c.balance], list(range(2, 11)))
        for n, r, e in c.balance:
            self.assertAlmostEqual(e, r, delta=1.0, msg=f"partial {n}")
        self.assertEqual([n for n, _, _ in c.decay], [1, 2, 3, 4, 5])
        for n, r, e in c.decay:
            self.assertAlmostEqual(e / r, 1.0, delta=0.1, msg=f"partial {n}")
            self.assertAlmostEqual(r, RATES[n - 1], delta=0.15 * RATES[n - 1])
        self.assertGreaterEqual(len(c.cents), 9)
        self.assertLess(max(abs(x) for _, x in c.cents), 0.5)

    def test_brighter_slower_and_sharper_engines_show(self):
        # Partials 2..10 6 dB up; every decay half as fast; the whole note 10 cents sharp.
        bright = _note([LEVELS[0]] + [x + 6.0 for x in LEVELS[1:10]] + LEVELS[10:])
        slow = _note(rates=[0.5 * r for r in RATES])
        slow["partials"]["freq"] = [f * 2 ** (10 / 1200) for f in slow["partials"]["freq"]]
        (row,) = C.summary([self._against(bright)])
        self.assertEqual((row["register"], row["layer"]), ("middle", "mf"))
        self.assertAlmostEqual(row["balance_bias"], 6.0, delta=1.0)
        self.assertAlmostEqual(row["decay_median"], 1.0, delta=0.1)
        (row,) = C.summary([self._against(slow)])
        self.assertAlmostEqual(row["decay_median"], 0.5, delta=0.08)
        self.assertAlmostEqual(row["pitch_median"], 10.0, delta=0.5)
        self.assertLess(row["spacing_p90"], 0.5)

    def test_the_engines_level_does_not_move_the_balance(self):
        # A recording with an audible floor, and the same note played 60 dB softer or louder than
        # it: the recording's floor is read on the engine's scale, so the balance stays the same
        # (held at the floor in absolute terms, a soft engine's upper partials would rise).
        noisy = C.profile(synth.tone(F0, B, C.SECONDS + 0.1, PARTIALS, levels_db=LEVELS, late=RATES,
                                     noise_db=-75, seed=3), RATE, KEY)
        for scale in (1.0, 1e-3, 1e3):
            note = _note()
            note["partials"]["amp"] = [scale * a for a in note["partials"]["amp"]]
            c = C.compare(KEY, "mf", noisy, C.profile(C.synthesize(note, RATE), RATE, KEY))
            self.assertGreaterEqual(len(c.balance), 8, msg=f"scale {scale}")
            for n, r, e in c.balance:
                self.assertAlmostEqual(e, r, delta=1.0, msg=f"scale {scale}, partial {n}")

    def test_a_partial_the_engine_lacks_counts_down_to_the_recording_floor(self):
        # The engine leaves partial 4 out: its error is what the recording holds over its floor
        # (the recording's floor is all that can be heard in its place), finite and large.
        levels = list(LEVELS)
        levels[3] = -300.0
        c = self._against(_note(levels))
        err = {n: e - r for n, r, e in c.balance}
        self.assertLess(err[4], -20.0)
        self.assertTrue(math.isfinite(err[4]))

    def test_soft_end_rows(self):
        soft = {48: {20: -12.0, 40: -9.0, 60: -5.0}, 50: {20: -10.0, 40: -10.05, 60: -4.0}}
        (row,) = C.soft_summary(soft)
        self.assertEqual((row["register"], row["roots"], row["brighter"]), ("tenor", 2, 1))
        self.assertAlmostEqual(row["median"][40], -9.525)


class Ringing(unittest.TestCase):
    """How a note rings on, on synthetic notes 3 s long: the recording with a noisy strike in
    1-4 kHz, against the same note and against one that falls twice as fast, thumps at 45 Hz and
    has no noise."""

    SECONDS = 3.0

    @classmethod
    def setUpClass(cls):
        cls.rec = C.ring_profile(cls._tone(seed=3, burst=(1000, 4000, -30, 0.4)), RATE, KEY)

    @classmethod
    def _tone(cls, rates=RATES, seed=4, burst=None, noise_db=-80):
        return synth.tone(F0, B, cls.SECONDS, PARTIALS, levels_db=LEVELS, late=rates, noise_db=noise_db,
                          seed=seed, burst=burst)

    def test_the_same_note_rings_the_same(self):
        c = C.ring_compare(KEY, 80, "mf", self.rec,
                           C.ring_profile(self._tone(burst=(1000, 4000, -30, 0.4)), RATE, KEY))
        self.assertEqual([t for t, _, _ in c.levels], [0.5, 1.0, 2.0])  # 4 s lies past the audio
        for t, r, e in c.levels:
            self.assertAlmostEqual(e, r, delta=0.7, msg=f"{t} s")
        self.assertAlmostEqual(C.late_ratio(c.late), 1.0, delta=0.1)
        self.assertAlmostEqual(c.late[0], -C.A.DB_PER_NEPER * RATES[0], delta=0.5)
        self.assertEqual([n for n, _, _ in c.upper], list(range(2, 11)))
        self.assertLess(max(abs(e - r) for _, r, e in c.upper), 1.0)
        for edge, r, e in c.low:
            self.assertAlmostEqual(e, r, delta=1.5, msg=f"under {edge} Hz")
        self.assertAlmostEqual(c.noise[1], c.noise[0], delta=2.0)

    def test_a_faster_fall_a_thump_and_no_noise_show(self):
        x = self._tone(rates=[2 * r for r in RATES], noise_db=-120)
        t = np.arange(x.shape[1]) / RATE
        start = C.A.onset_index(x, RATE)
        thump = np.where(t >= t[start], np.sin(2 * np.pi * 45 * (t - t[start])) * np.exp(-(t - t[start]) / 0.05), 0.0)
        x = x + 0.5 * thump[None, :]
        c = C.ring_compare(KEY, 80, "mf", self.rec, C.ring_profile(x, RATE, KEY))
        fall = {t: e - r for t, r, e in c.levels}
        self.assertLess(fall[1.0], -3.0)
        self.assertLess(fall[2.0], fall[1.0] - 3.0)
        self.assertAlmostEqual(C.late_ratio(c.late), 0.5, delta=0.08)
        low = {edge: e - r for edge, r, e in c.low}
        self.assertGreater(low[63.0], 20.0)
        self.assertGreater(low[100.0], 20.0)
        self.assertLess(c.noise[1] - c.noise[0], -20.0)
        # The summary reads the roots' differences; the farthest root of the low end is named.
        same = C.ring_compare(KEY + 3, 80, "mf", self.rec, self.rec)
        (row,) = C.ring_summary([c, same])
        self.assertEqual((row["register"], row["velocity"], row["roots"]), ("middle", 80, 2))
        self.assertEqual(row["low_100"]["farthest_key"], KEY)
        self.assertAlmostEqual(row["low_100"]["farthest"], low[100.0])
        self.assertAlmostEqual(row["late"]["ratio"], (C.late_ratio(c.late) + 1.0) / 2)
        self.assertIn("| middle | 80 | 2 |", C.format_ring([row]))

    def test_the_layer_is_the_one_the_soundfont_plays(self):
        recorded = {(60, "mf"): None, (60, "ff"): None, (95, "mf"): None}
        self.assertEqual([C.layer_at(recorded, k, v) for k, v in ((60, 107), (60, 108), (95, 127))],
                         ["mf", "ff", "mf"])


@unittest.skipUnless(os.environ.get("CORVALUNE_NOTES"), "the build names corvalune_notes")
class EngineNotes(unittest.TestCase):
    def test_engine_notes_are_read_and_measured(self):
        notes = C.engine_notes(os.environ["CORVALUNE_NOTES"], [(60, 70), (60, 20)], RATE, "default", [])
        self.assertEqual(sorted(notes), [(60, 20), (60, 70)])
        mf = notes[(60, 70)]
        p = mf["partials"]
        self.assertEqual({len(p[k]) for k in ("freq", "amp", "rate", "damp_rate", "phase", "strand")},
                         {len(p["freq"])})
        loudest = p["freq"][int(np.argmax(p["amp"]))]
        self.assertLess(abs(1200 * math.log2(loudest / 261.63)), 30.0)
        prof = {v: C.profile(C.synthesize(notes[(60, v)], RATE, 1.0), RATE, 60) for v in (20, 70)}
        self.assertLess(abs(1200 * math.log2(prof[70].freqs[0] / 261.63)), 30.0)
        # A softer strike is darker.
        self.assertLess(C.brightness_db(prof[20]), C.brightness_db(prof[70]))

    def test_a_refused_note_stops_with_the_programs_message(self):
        with self.assertRaises(SystemExit) as stop:
            C.engine_notes(os.environ["CORVALUNE_NOTES"], [(60, 0)], RATE, "default", [])
        self.assertIn("outside 1 to 127", str(stop.exception))


@unittest.skipUnless(os.environ.get("CORVALUNE_NOTES") and os.environ.get("CORVALUNE_CLI"),
                     "the build names corvalune_notes and corvaluneplayer-cli")
class RenderedNotes(unittest.TestCase):
    """One root, C4, through the whole command: its notes rendered at every velocity the
    comparison plays, measured against a synthetic recording and beside the same notes played as
    sinusoids."""

    @classmethod
    def setUpClass(cls):
        # Fewer velocities than the full comparison plays, to keep the suite quick: four renders.
        with mock.patch.object(C, "SOFT_VELOCITIES", (20, 60)), \
                mock.patch.object(C, "LEVEL_VELOCITIES", (20, 70, 112, 127)):
            cls.recorded = {(KEY, "mf"): C.profile(_recording(), RATE, KEY)}
            cls.rendered = C.run_rendered(cls.recorded, RATE, os.environ["CORVALUNE_CLI"], jobs=2)
            cls.sines = C.run(cls.recorded, RATE, os.environ["CORVALUNE_NOTES"], jobs=2)
        cls.velocities = (20, 70, 112, 127)

    def test_the_rendered_note_is_measured_like_the_recording(self):
        (c,) = self.rendered.comps
        self.assertEqual((c.key, c.layer), (KEY, "mf"))
        self.assertEqual([n for n, _, _ in c.balance], list(range(2, 11)))
        self.assertEqual([n for n, _, _ in c.decay], [1, 2, 3, 4, 5])
        self.assertLess(abs(dict(c.cents)[1]), 30.0)
        self.assertTrue(all(math.isfinite(e) and e > 0 for _, _, e in c.decay))

    def test_rendering_plays_the_note_the_engine_specifies(self):
        # The chain (attack, soundboard, microphones) colours the note but plays its partials,
        # and the sinusoids are that very note (the engine's seed for its first note): the same
        # pitch, the same early decays, and a balance near the sinusoids'.
        (s,), (r,) = self.sines.comps, self.rendered.comps
        self.assertAlmostEqual(dict(r.cents)[1], dict(s.cents)[1], delta=0.5)
        (row,) = C.chain_summary(self.sines.comps, self.rendered.comps)
        self.assertLess(np.median(np.abs(list(row["balance_shift"].values()))), 4.0)
        for n, ratio in row["decay_ratio"].items():
            self.assertTrue(0.95 < ratio < 1.05, msg=f"partial {n}: {ratio}")

    def test_louder_and_brighter_with_velocity(self):
        for o in (self.rendered, self.sines):
            lv = [o.levels[KEY][v] for v in self.velocities]
            self.assertEqual(lv, sorted(lv))
            self.assertEqual(o.levels[KEY][C.LEVEL_REFERENCE], 0.0)
            self.assertGreater(lv[-1] - lv[0], 10.0)
            self.assertLess(o.soft[KEY][20], o.soft[KEY][60])

    def test_the_rendered_note_rings_on_beside_the_recording(self):
        # One velocity held 3 s: every ring measure is read off the rendered note.
        with mock.patch.object(C, "RING_VELOCITIES", (80,)), mock.patch.object(C, "RING_SECONDS", 3.0):
            rings = {(KEY, "mf"): C.ring_profile(synth.tone(F0, B, 3.1, PARTIALS, levels_db=LEVELS, late=RATES,
                                                            noise_db=-80, seed=3), RATE, KEY)}
            (c,) = C.run_ring_rendered(rings, RATE, os.environ["CORVALUNE_CLI"], jobs=1)
        self.assertEqual((c.key, c.velocity, c.layer), (KEY, 80, "mf"))
        self.assertEqual([t for t, _, _ in c.levels], [0.5, 1.0, 2.0])
        self.assertTrue(all(e < 0 for _, _, e in c.levels))
        self.assertTrue(c.late is not None and all(math.isfinite(x) for x in c.late))
        self.assertGreaterEqual(len(c.upper), 5)
        self.assertTrue(all(math.isfinite(e) for _, _, e in c.low))
        self.assertIsNotNone(c.noise)

    def test_a_refused_render_stops_with_the_programs_message(self):
        with self.assertRaises(SystemExit) as stop:
            render.render_note(os.environ["CORVALUNE_CLI"], KEY, 70, RATE, 0.5, space="Nowhere")
        self.assertIn("Nowhere", str(stop.exception))


if __name__ == "__main__":
    unittest.main()
