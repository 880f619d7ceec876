"""What the unison does to a level, on synthetic unisons whose sum is known, and on the engine's
own notes when the build names its note program (CORVALUNE_NOTESPEC)."""

import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import compare as C  # noqa: E402
import unison as U  # noqa: E402

RATE = 44100.0
KEY = 60
F0 = 440.0 * 2 ** ((KEY - 69) / 12)
PARTIALS = 12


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
            self.assertEqual(U.string_groups(strands), groups, msg=str(strands))

    def test_in_phase_strings_sum_over_their_powers_and_quadrature_ones_do_not(self):
        cases = [([0.0], 0.0), ([0.0, 0.0], 3.0), ([0.0, 0.0, 0.0], 4.8), ([0.0, np.pi / 2], 0.0),
                 ([0.0, np.pi], None)]
        for offsets, want in cases:
            e = U.excess_db(_unison(offsets), RATE)
            if want is None:   # opposite phases cancel: nothing is left to measure against
                self.assertTrue(np.all(np.isnan(e) | (e < -20)), msg=str(e))
                continue
            np.testing.assert_allclose(e, want, atol=0.3, err_msg=str(offsets))

    def test_undo_lowers_each_layer_by_its_own_excess_and_keeps_the_loudest_at_zero(self):
        table = {"velocities": [8.0, 51.0], "notes": {
            "60": {"amp_db": [[0.0, -6.0, None] + [-20.0] * 9 + [-30.0], [-3.0, 0.0, -9.0]]},
            "61": {"amp_db": [[0.0, -1.0], [0.0, -2.0]]}}}
        excess = {(60, 20): np.array([3.0, 1.0, 2.0] + [0.0] * 7), (60, 70): np.array([2.0, np.nan] + [0.0] * 8)}
        moved = U.undo(table, excess, [20, 70])
        self.assertEqual(moved, 9 + 2)  # partial 3 is absent in layer 0, partial 2 unmeasured in layer 1
        low, mf = table["notes"]["60"]["amp_db"]
        # Partials 1 and 2 lowered by 3 and 1 dB, then all raised by 3 so the loudest stands at 0.
        self.assertEqual(low[:4], [0.0, -4.0, None, -17.0])
        self.assertEqual(low[-1], -27.0)                # past the tenth partial only the renormalising moves
        self.assertEqual(mf, [-5.0, 0.0, -9.0])
        self.assertEqual(table["notes"]["61"]["amp_db"], [[0.0, -1.0], [0.0, -2.0]])


@unittest.skipUnless(os.environ.get("CORVALUNE_NOTESPEC"), "the build names no corvalune_notespec")
class EngineUnison(unittest.TestCase):
    def test_a_single_string_has_no_excess_and_a_three_string_fundamental_stands_over_its_power(self):
        got = U.excess_table(os.environ["CORVALUNE_NOTESPEC"], [(23, 70), (60, 70)], jobs=2)
        np.testing.assert_allclose(got[(23, 70)][:C.PARTIALS], 0.0, atol=0.05)
        self.assertGreater(got[(60, 70)][0], 1.0)
        self.assertLess(np.nanmax(np.abs(got[(60, 70)])), 6.0)


if __name__ == "__main__":
    unittest.main()
