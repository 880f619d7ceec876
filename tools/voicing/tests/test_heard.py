"""What the engine makes heard of a level, on synthetic unisons whose sum and decay are known, and
on the engine's own notes when the build names its note program (CORVALUNE_NOTES)."""

import copy
import json
import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import compare as C  # noqa: E402
import heard as H  # noqa: E402

RATE = 44100.0
KEY = 60
F0 = 440.0 * 2 ** ((KEY - 69) / 12)
PARTIALS = 12
DATA = os.path.join(HERE, "..", "..", "..", "engine", "params", "data")


def _unison(offsets: list[float]) -> dict:
    """One string per phase offset, each with PARTIALS partials (strand bytes 0..11, the two
    stages of each pushed as twins), the shares' squares summing to one."""
    share = 1.0 / np.sqrt(len(offsets))
    cols = {k: [] for k in ("freq", "amp", "rate", "phase", "strand")}
    for off in offsets:
        for n in range(1, PARTIALS + 1):
            for stage_amp, stage_rate in ((0.8, 1.0), (0.2, 0.3)):
                cols["freq"].append(n * F0)
                cols["amp"].append(share * stage_amp * 10 ** (-n / 20))
                cols["rate"].append(stage_rate + 0.1 * n)
                cols["phase"].append(0.3 * n + off)
                cols["strand"].append(n - 1)
    return {"key": KEY, "velocity": 70, "ramp": 0.002, "onset": 0.0, "partials": cols}


class Excess(unittest.TestCase):
    def test_strings_are_found_by_their_first_partial(self):
        cases = [
            ([], []),
            ([0, 0, 1, 1, 2, 2], [[0, 1, 2, 3, 4, 5]]),
            ([0, 0, 1, 1, 0, 0, 1, 1, 255, 255], [[0, 1, 2, 3], [4, 5, 6, 7, 8, 9]]),
            # Past partial 20 every byte is 255; a string's first partial still starts it.
            ([0, 19, 255, 255, 0, 19, 255, 0], [[0, 1, 2, 3], [4, 5, 6], [7]]),
        ]
        for strands, groups in cases:
            self.assertEqual(H.string_groups(strands), groups, msg=str(strands))

    def test_in_phase_strings_sum_over_their_powers_and_quadrature_ones_do_not(self):
        cases = [([0.0], 0.0), ([0.0, 0.0], 3.0), ([0.0, 0.0, 0.0], 4.8), ([0.0, np.pi / 2], 0.0),
                 ([0.0, np.pi], None)]
        for offsets, want in cases:
            e = H.excess_db(_unison(offsets), RATE)
            if want is None:   # opposite phases cancel: nothing is left to measure against
                self.assertTrue(np.all(np.isnan(e) | (e < -20)), msg=str(e))
                continue
            np.testing.assert_allclose(e, want, atol=0.3, err_msg=str(offsets))

    def test_the_drop_is_the_first_strings_stages_over_the_span(self):
        drop = H.drop_db(_unison([0.0, 1.0]))
        t = np.linspace(0.1, 0.3, 41)
        for n in (1, 5):
            r = 0.1 * n
            want = 10 * np.log10(np.mean(0.64 * np.exp(-2 * (1 + r) * t) + 0.04 * np.exp(-2 * (0.3 + r) * t)) / 0.68)
            self.assertAlmostEqual(drop[n - 1], want, places=9)

    def test_levels_are_held_then_lowered_by_the_excess_and_the_loudest_set_at_zero(self):
        table = {"velocities": [8.0, 51.0], "notes": {
            "60": {"amp_db": [[0.0, -6.0, None] + [-20.0] * 9 + [-30.0], [-3.0, 0.0, -9.0]]},
            "61": {"amp_db": [[0.0, -1.0], [0.0, -2.0]]}}}
        flat = np.zeros(10)
        heard = {(60, 20): H.Heard(np.array([3.0, 1.0, 2.0] + [0.0] * 7), np.full(10, -2.0), None),
                 (60, 70): H.Heard(np.array([2.0, np.nan] + [0.0] * 8), flat, None)}
        # Partial 4 of the soft layer would hold -22 dB over the span; the recording holds -25 there.
        held = {(60, 0, 3): -25.0, (60, 0, 0): 10.0}
        moved = H.take_in(table, heard, [20, 70], held)
        self.assertEqual(moved, 3 + 1)   # partials 1, 2 and 4 of layer 0, partial 1 of layer 1
        low, mf = table["notes"]["60"]["amp_db"]
        # Partials 1 and 2 lowered by 3 and 1 dB, then all raised by 3 so the loudest stands at 0.
        self.assertEqual(low[:5], [0.0, -4.0, None, -20.0, -17.0])
        self.assertEqual(low[-1], -27.0)   # past the tenth partial only the renormalising moves
        self.assertEqual(mf, [-5.0, 0.0, -9.0])
        self.assertEqual(table["notes"]["61"]["amp_db"], [[0.0, -1.0], [0.0, -2.0]])

    def test_a_clear_partial_the_engine_makes_quieter_than_recorded_is_raised(self):
        # The engine loses 10 dB of every partial over the span. The recording holds there what
        # partial 1 then holds (it stays), 5 dB more than partial 2 does (raised 5 dB), more than
        # RAISE_DB over partial 3 (raised that far) and 5 dB more than partial 4, which is not
        # clear of the floor and stays; then the loudest, partial 3, is set at 0 dB.
        table = {"velocities": [51.0], "notes": {"60": {"amp_db": [[0.0, -10.0, -10.0, -10.0]]}}}
        held = {(60, 0, 0): -10.0, (60, 0, 1): -15.0, (60, 0, 2): -10.0 + H.RAISE_DB, (60, 0, 3): -15.0}
        clear = {(60, 0, 0), (60, 0, 1), (60, 0, 2)}
        H.take_in(table, {(60, 70): H.Heard(np.zeros(10), np.full(10, -10.0), None)}, [70], held, clear=clear)
        self.assertEqual(table["notes"]["60"]["amp_db"][0], [-2.0, -7.0, 0.0, -12.0])

    def test_late_stages_move_by_what_the_engine_holds_under_the_recording(self):
        # Partial 1 (two stages): halfway through the late span (0.5 to 2 s) the engine's late stage
        # lies 5 dB under the recording's median level: its after_db rises by 5 dB, and by 5 more
        # when the next pass still finds it 5 dB under, up to the bound. Partial 2 has one stage
        # (nothing to move) and partial 3 no late hold. The curve is the first string's: 20 dB/s
        # from the strike.
        rec = lambda ratio: {"sigma_after": 1.0, "prompt_ratio": ratio, "after_db": -20.0}
        note = {"amp_db": [[0.0, -6.0, -9.0]], "decay": [[rec(4.0), rec(1.0), rec(4.0)]]}
        curve = np.tile(-20.0 * H.CURVE_TIMES, (H.PARTIALS, 1))
        middle = -20.0 * 1.25   # the curve halfway through the late span, 0.5 to 2 s
        late = {(60, 0, 0): (middle + 5.0, 2.0), (60, 0, 1): (middle, 2.0)}
        shift: dict = {}
        for want in (-15.0, -10.0, -8.0, -8.0):
            table = {"velocities": [51.0], "notes": {"60": copy.deepcopy(note)}}
            H.take_in(table, {(60, 70): H.Heard(np.zeros(10), np.zeros(10), curve)}, [70], {}, late, shift)
            decay = table["notes"]["60"]["decay"][0]
            self.assertEqual(decay[0]["after_db"], want)
            self.assertEqual((decay[1]["after_db"], decay[2]["after_db"]), (-20.0, -20.0))
        self.assertEqual(shift, {(60, 0, 0): H.LATE_SHIFT_DB})
        # The last pass keeps the carried move and adds no step, however far the late level misses.
        table = {"velocities": [51.0], "notes": {"60": copy.deepcopy(note)}}
        H.take_in(table, {(60, 70): H.Heard(np.zeros(10), np.zeros(10), curve)}, [70], {},
                  {(60, 0, 0): (middle + 40.0, 2.0)}, {(60, 0, 0): 3.0}, step_late=False)
        self.assertEqual(table["notes"]["60"]["decay"][0][0]["after_db"], -17.0)
        # The engine caps an aftersound at the prompt part's level: a late level never passes it.
        note["decay"][0][0]["after_db"] = -4.0
        table = {"velocities": [51.0], "notes": {"60": note}}
        H.take_in(table, {(60, 70): H.Heard(np.zeros(10), np.zeros(10), curve)}, [70], {}, late, {(60, 0, 0): 10.0})
        self.assertEqual(note["decay"][0][0]["after_db"], H.AFTER_DB_MAX)

    def test_evened_keys_move_by_what_their_evened_levels_miss(self):
        # Keys over 80 are evened with their neighbours: a miss shared by every key moves each
        # about as much (the last one, with one neighbour, weighs its own more); a miss that
        # alternates from key to key is what the evening takes out, and moves them little. Key 79
        # is not evened: it moves by its own miss and by its evened neighbour's share.
        keys = [79, 83, 85, 87]
        steps = H._through_evening({(k, 0, 0): 4.0 for k in keys}, keys)
        self.assertEqual(steps[(79, 0, 0)], 4.0 + 0.25 * 4.0)
        self.assertEqual(steps[(83, 0, 0)], 0.5 * 4.0 + 0.25 * 4.0)   # 79 evens nothing into it
        self.assertAlmostEqual(steps[(85, 0, 0)], 0.25 * 4.0 + 0.5 * 4.0 + 0.25 / 0.75 * 4.0)
        self.assertAlmostEqual(steps[(87, 0, 0)], 0.25 * 4.0 + 0.5 / 0.75 * 4.0)
        swing = H._through_evening({(83, 0, 0): 6.0, (85, 0, 0): -6.0, (87, 0, 0): 6.0}, keys)
        self.assertAlmostEqual(swing[(85, 0, 0)], 1.5 - 3.0 + 0.25 / 0.75 * 6.0)
        self.assertLess(abs(swing[(83, 0, 0)]), 6.0 / 2)

    def test_the_curve_is_the_first_strings_stages(self):
        curve = H.curve_db(_unison([0.0, 1.0]))
        t = H.CURVE_TIMES
        want = 10 * np.log10((0.64 * np.exp(-2 * 1.1 * t) + 0.04 * np.exp(-2 * 0.4 * t)) / 0.68)
        np.testing.assert_allclose(curve[0], want, atol=1e-9)
        self.assertAlmostEqual(H.late_db(curve[0], 2.0), float(np.interp(1.25, t, want)), places=9)


@unittest.skipUnless(os.environ.get("CORVALUNE_NOTES"), "the build names no corvalune_notes")
class EngineUnison(unittest.TestCase):
    def test_a_single_string_has_no_excess_and_a_three_string_fundamental_stands_over_its_power(self):
        got = H.heard_table(os.environ["CORVALUNE_NOTES"], [(23, 70), (60, 70)], jobs=2)
        np.testing.assert_allclose(got[(23, 70)].excess, 0.0, atol=0.05)
        self.assertGreater(got[(60, 70)].excess[0], 1.0)
        self.assertLess(np.nanmax(np.abs(got[(60, 70)].excess)), 6.0)
        # Every partial falls over the span, and none by more than it can in 0.3 s.
        for h in got.values():
            self.assertTrue(np.all((h.drop < 0) & (h.drop > -60)), msg=str(h.drop))

    def test_the_tables_given_are_the_ones_played(self):
        with open(os.path.join(DATA, "voicing.json"), encoding="utf-8") as f:
            main = json.load(f)
        with open(os.path.join(DATA, "voicing_every.json"), encoding="utf-8") as f:
            every = json.load(f)
        # Every late stage well under its early one, so that each early fall shows over the span
        # (a late level the tables hold near the early one would hide a faster early fall).
        for table in (main, every):
            for layer in table["notes"]["60"]["decay"]:
                for d in layer:
                    if d is not None:
                        d["after_db"] = min(d["after_db"], -20.0)
        ask = [(60, 70)]
        before = H.heard_table(os.environ["CORVALUNE_NOTES"], ask, {"voicing": main, "voicing_every": every},
                               jobs=2)[ask[0]]
        for table in (main, every):   # C4 read from either: every early fall four times as fast
            for layer in table["notes"]["60"]["decay"]:
                for d in layer:
                    if d is not None:
                        d["prompt_ratio"] *= 4
        after = H.heard_table(os.environ["CORVALUNE_NOTES"], ask, {"voicing": main, "voicing_every": every},
                              jobs=2)[ask[0]]
        self.assertTrue(np.all(after.drop < before.drop - 1.0), msg=f"{before.drop} then {after.drop}")


if __name__ == "__main__":
    unittest.main()
