"""End to end on synthetic notes: measurement, derivation and the tables' schemas."""

import copy
import json
import math
import os
import struct
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import analysis as A  # noqa: E402
import derive  # noqa: E402
import heard  # noqa: E402
import measure  # noqa: E402
import rules  # noqa: E402
import sf2  # noqa: E402
import synth  # noqa: E402
import voicing  # noqa: E402

RATE = synth.RATE
# Key, layer, partial levels of partials 1..4 (dB), and whether an attack burst is added.
NOTES = [(48, "mf"), (60, "mf"), (60, "ff"), (72, "mf"), (72, "ff"), (84, "mf")]
LEVELS = [0.0, -6.0, -12.0, -9.0]
BURST = (4000.0, 8000.0, -20.0, 0.03)


def _note(key, layer):
    f0 = 440.0 * 2 ** ((key - 69) / 12)
    b = rules.inharmonicity(key - 21)
    n = 12
    levels = LEVELS + [-15.0 - 2 * i for i in range(n - len(LEVELS))]
    late = [0.3 + 0.1 * i for i in range(n)]
    early = [8 * s for s in late]
    after = [-25.0] * n
    # The partials rise over 15 ms (as the engine's onset does) so their own onset splash stays
    # under the burst.
    x = synth.tone(f0, b, 3.0, n, levels_db=levels, early=early, late=late, after_db=after, rise=0.015,
                   burst=BURST if key >= 72 else None, noise_db=-100, seed=key)
    return measure.measure(x, RATE, key, layer), (f0, b, levels, late, early, after)


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.measured = {}
        cls.truth = {}
        for key, layer in NOTES:
            m, t = _note(key, layer)
            cls.measured[(key, layer)] = m
            cls.truth[(key, layer)] = t
        cls.tables = voicing.build(list(cls.measured.values()))

    def test_measured_partials_match_the_synthesis(self):
        main = self.tables["voicing"]
        li = main["velocities"].index(derive.VEL_MF)
        for key in (60, 72):
            f0, b, levels, late, early, after = self.truth[(key, "mf")]
            note = main["notes"][str(key)]
            for i in range(4):
                with self.subTest(key=key, partial=i + 1):
                    f = (i + 1) * f0 * math.sqrt(1 + b * (i + 1) ** 2)
                    self.assertLess(abs(1200 * math.log2(note["freq"][i] / f)), 1.0)
                    self.assertAlmostEqual(note["amp_db"][li][i], levels[i] - max(levels), delta=1.0)
                    d = note["decay"][li][i]
                    self.assertAlmostEqual(d["sigma_after"], late[i], delta=0.15 * late[i])
                    self.assertAlmostEqual(d["prompt_ratio"], early[i] / late[i], delta=0.2 * early[i] / late[i])
                    self.assertAlmostEqual(d["after_db"], after[i], delta=2.0)

    def test_derived_layers_follow_the_hammer_rule(self):
        main = self.tables["voicing"]
        note = main["notes"]["60"]
        vs = main["velocities"]
        soft, mf = note["amp_db"][0], note["amp_db"][vs.index(derive.VEL_MF)]
        # Softer: the upper partials fall against the first.
        self.assertLess(soft[3] - soft[0], mf[3] - mf[0])
        # Missing ff (key 84 has only mf): the ff layer is the mf layer moved, never a copy.
        top = main["notes"]["84"]
        self.assertNotEqual(top["amp_db"][vs.index(derive.VEL_FF)], top["amp_db"][vs.index(derive.VEL_MF)])

    def test_residual_finds_the_burst(self):
        res = self.tables["residual"]
        self.assertEqual(len(res["band_edges_hz"]), 25)
        self.assertIn("Steinway", res["source"])
        edges = res["band_edges_hz"]
        layers = res["notes"]["72"]
        li = res["velocities"].index(derive.VEL_MF)
        inside = [b for b in range(24) if edges[b] >= BURST[0] and edges[b + 1] <= BURST[1]]
        outside = [b for b in range(24) if edges[b + 1] <= 2500 and edges[b] >= 700]
        for b in inside:
            e = layers[li][b]
            self.assertIsNotNone(e)
            self.assertLess(e[1], 0.03)           # it peaks at the strike
            self.assertLess(e[2], -100.0)          # and dies fast
        peak_in = max(layers[li][b][0] for b in inside)
        peak_out = max(layers[li][b][0] for b in outside if layers[li][b] is not None)
        self.assertGreater(peak_in - peak_out, 20.0)

    def test_the_levels_take_in_what_the_engine_makes_heard_and_the_hold_only_tightens(self):
        measured = voicing.build(list(self.measured.values()))["voicing"]
        given = []
        excess = np.array([2.0] + [0.0] * (heard.PARTIALS - 1))

        def engine(tables, asks):
            # The hold comes and goes: no drop at all in the second pass only.
            given.append(tables)
            drop = np.zeros(heard.PARTIALS) if len(given) == 2 else np.full(heard.PARTIALS, -100.0)
            # No late curve: this test is about the levels alone.
            return {a: heard.Heard(excess, drop, np.full((heard.PARTIALS, len(heard.CURVE_TIMES)), np.nan))
                    for a in asks}

        got = voicing.build(list(self.measured.values()), engine)
        self.assertEqual(len(given), voicing.PASSES)
        self.assertEqual(set(given[0]), set(voicing.FILES) - {"residual"})   # every table a variable names
        self.assertEqual(given[0]["voicing"], measured)   # the first pass plays them as measured
        # The last pass keeps the second's hold: every level at most what the recording holds.
        want = copy.deepcopy(measured)
        held: dict = {}
        derive.voicing_tables(derive.Notes(list(self.measured.values())), held)
        heard.take_in(want, {(int(k), v): heard.Heard(excess, np.zeros(heard.PARTIALS), None)
                             for k in want["notes"] for v in derive.LAYER_MIDI}, derive.LAYER_MIDI, held["voicing"])
        self.assertEqual(got["voicing"], want)
        self.assertEqual(got["tone_match"], derive.tone_match(want))

    def test_every_table_keeps_its_schema(self):
        t = self.tables
        for name, table in t.items():
            json.dumps(table, allow_nan=False)  # no NaN or infinity anywhere
        for name in ("voicing", "voicing_top", "voicing_every"):
            v = t[name]
            self.assertEqual(v["velocities"], sorted(v["velocities"]))
            for key, note in v["notes"].items():
                self.assertTrue(0 <= int(key) <= 255)
                self.assertEqual(len(note["amp_db"]), len(v["velocities"]))
                self.assertEqual(len(note["decay"]), len(v["velocities"]))
                for layer in note["amp_db"]:
                    present = [a for a in layer if a is not None]
                    if present:
                        self.assertEqual(max(present), 0.0)
                for layer in note["decay"]:
                    for d in layer:
                        if d is not None:
                            self.assertEqual(set(d), {"sigma_after", "prompt_ratio", "after_db"})
                            self.assertGreaterEqual(d["sigma_after"], 0.01)
                            self.assertGreaterEqual(d["prompt_ratio"], 1.0)
        self.assertIn("21", t["voicing"]["notes"])  # A0 derived
        self.assertTrue(all(int(k) >= derive.TOP_FROM for k in t["voicing_top"]["notes"]))
        self.assertTrue(all(int(k) <= derive.EVERY_KEY_TOP for k in t["voicing_every"]["notes"]))
        for name in ("tone_match", "tone_even"):
            tm = t[name]
            self.assertEqual(len(tm["db"]), len(tm["keys"]))
            for row in tm["db"]:
                self.assertEqual(len(row), len(tm["velocities"]))
                for c in row:
                    self.assertEqual(len(c), len(tm["ratios"]))
        self.assertEqual(len(t["tone_even"]["keys"]), 88)
        p = t["ping"]
        for layers in p["notes"].values():
            self.assertEqual(len(layers), len(p["velocities"]))
            for row in layers:
                self.assertEqual(len(row), len(p["bands"]))
        self.assertEqual(len(t["ring"]["late"]), 88)
        self.assertEqual(len(t["ring_tone"]["partials"]), 88)
        for name in ("strike", "regulation", "top_level"):
            self.assertEqual(len(t[name]["db"]), 88)
            for row in t[name]["db"]:
                self.assertEqual(len(row), len(t[name]["velocities"]))
        for layers in t["residual"]["notes"].values():
            for row in layers:
                self.assertEqual(len(row), 24)
                for e in row:
                    self.assertTrue(e is None or len(e) == 4)


def _sf2_bytes(left: np.ndarray, right: np.ndarray, loop: tuple[int, int]) -> bytes:
    """A minimal SoundFont: one preset (0:0) with one instrument of one stereo pair."""
    def chunk(cid, body):
        return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")

    def lst(kind, body):
        return chunk(b"LIST", kind + body)

    pad = np.zeros(46, dtype="<i2")
    data = np.concatenate([left, pad, right, pad]).astype("<i2").tobytes()
    n = len(left)
    name = lambda s: s.encode().ljust(20, b"\0")
    phdr = name("Grand Piano") + struct.pack("<HHHIII", 0, 0, 0, 0, 0, 0) + \
        name("EOP") + struct.pack("<HHHIII", 0, 0, 1, 0, 0, 0)
    pbag = struct.pack("<HH", 0, 0) + struct.pack("<HH", 1, 0)
    pgen = struct.pack("<HH", sf2.GEN_INSTRUMENT, 0) + struct.pack("<HH", 0, 0)
    pmod = b"\0" * 10
    inst = name("Piano") + struct.pack("<H", 0) + name("EOI") + struct.pack("<H", 2)
    ibag = struct.pack("<HH", 0, 0) + struct.pack("<HH", 4, 0) + struct.pack("<HH", 8, 0)
    igen = b""
    for sid in (0, 1):
        igen += struct.pack("<HBB", sf2.GEN_KEY_RANGE, 55, 65)
        igen += struct.pack("<HBB", sf2.GEN_VEL_RANGE, 0, 127)
        igen += struct.pack("<Hh", sf2.GEN_SAMPLE_MODES, 1)
        igen += struct.pack("<HH", sf2.GEN_SAMPLE_ID, sid)
    igen += struct.pack("<HH", 0, 0)
    imod = b"\0" * 10
    shdr = b""
    for i, (start, kind, link) in enumerate(((0, sf2.SAMPLE_LEFT, 1), (n + 46, sf2.SAMPLE_RIGHT, 0))):
        shdr += name(f"Piano MF C3({'LR'[i]})") + struct.pack(
            "<IIIIIBbHH", start, start + n, start + loop[0], start + loop[1], 44100, 60, 0, link, kind)
    shdr += name("EOS") + struct.pack("<IIIIIBbHH", 0, 0, 0, 0, 0, 0, 0, 0, 0)
    pdta = b"".join(chunk(c, b) for c, b in ((b"phdr", phdr), (b"pbag", pbag), (b"pmod", pmod), (b"pgen", pgen),
                                             (b"inst", inst), (b"ibag", ibag), (b"imod", imod), (b"igen", igen),
                                             (b"shdr", shdr)))
    body = b"sfbk" + lst(b"INFO", chunk(b"ifil", struct.pack("<HH", 2, 1))) + lst(b"sdta", chunk(b"smpl", data)) + \
        lst(b"pdta", pdta)
    return chunk(b"RIFF", body)


class LowPartialFill(unittest.TestCase):
    @staticmethod
    def _note(levels, sigmas):
        layers = len(derive.VELOCITIES)
        rec = lambda s: None if s is None else {"sigma_after": s, "prompt_ratio": 4.0, "after_db": -20.0}
        return {"freq": [100.0 * (i + 1) for i in range(len(levels))],
                "amp_db": [list(levels) for _ in range(layers)],
                "decay": [[rec(s) for s in sigmas] for _ in range(layers)]}

    def test_gaps_take_the_neighbouring_roots(self):
        table = {"40": self._note([-20.0, 0.0, -6.0], [0.2, 0.4, 0.5]),
                 "42": self._note([None, -3.0, None], [None, 0.5, None]),
                 "44": self._note([-10.0, 0.0, -6.0], [0.8, 0.4, 0.5]),
                 "46": self._note([-4.0, 0.0, None], [0.6, 0.4, None])}
        filled = derive.fill_low_partials(table)
        self.assertEqual(sorted({(k, n) for k, _, n in filled}), [(42, 1), (42, 3), (46, 3)])
        mid = table["42"]
        self.assertAlmostEqual(mid["amp_db"][1][0], -15.0)  # halfway between -20 and -10
        self.assertAlmostEqual(mid["decay"][1][0]["sigma_after"], 0.4, places=4)  # geometric mean
        self.assertEqual(mid["amp_db"][1][1], -3.0)  # measured values stay
        # Past the last root that measured it, a partial takes that root's values.
        self.assertEqual(table["46"]["amp_db"][2][2], -6.0)
        self.assertEqual(table["46"]["decay"][2][2]["sigma_after"], 0.5)
        # Only measured values are read: a gap never fills from a filled neighbour.
        self.assertEqual(table["42"]["amp_db"][0][2], -6.0)

    def test_a_filled_level_stays_under_what_the_root_holds(self):
        # Key 42's third partial holds -30 dB over 0.1-0.3 s (it sank under the floor): the
        # neighbours' -6 dB would make it the note's third loudest; it is lowered until its
        # decay (-20 dB/s from a prompt ratio of 4, the late part 20 dB under) brings it to
        # -30 dB there. Its first partial holds more than the fill brings, which stays.
        table = {"40": self._note([-20.0, 0.0, -6.0], [0.2, 0.4, 0.5]),
                 "42": self._note([None, -3.0, None], [None, 0.5, None]),
                 "44": self._note([-10.0, 0.0, -6.0], [0.8, 0.4, 0.5])}
        caps = {(42, li, 0): -10.0 for li in range(len(derive.VELOCITIES))}
        caps.update({(42, li, 2): -30.0 for li in range(len(derive.VELOCITIES))})
        derive.fill_low_partials(table, caps)
        self.assertAlmostEqual(table["42"]["amp_db"][1][0], -15.0)
        rec = table["42"]["decay"][1][2]
        t = np.linspace(0.1, 0.3, 41)
        s2 = rec["sigma_after"]
        a2 = 10 ** (rec["after_db"] / 10)
        shape = (np.exp(-2 * s2 * rec["prompt_ratio"] * t) + a2 * np.exp(-2 * s2 * t)) / (1 + a2)
        held = table["42"]["amp_db"][1][2] + 10 * np.log10(np.mean(shape))
        self.assertAlmostEqual(held, -30.0, delta=0.01)


class VelocityCurve(unittest.TestCase):
    def test_layers_sit_where_the_default_curve_takes_the_players_velocities(self):
        # The note builder's curve: 127 (v/127)^(2^-c), rounded half away from zero, 1..127.
        self.assertEqual(rules.curved_velocity(64, -1.0), 32)
        self.assertEqual(rules.curved_velocity(1), 1)
        self.assertEqual(rules.curved_velocity(127), 127)
        self.assertEqual(rules.curved_velocity(70, 0.0), 70)
        self.assertEqual((derive.VEL_MF, derive.VEL_FF), (51, 105))
        self.assertEqual(derive.VELOCITIES, [8, 51, 105, 127])


class RingFromVoicing(unittest.TestCase):
    def test_the_ring_is_the_voicing_tables_late_stage(self):
        # Two roots; partial 2 is held at 40 only. At the roots the ring reads each recorded
        # layer's late rate as dB/s, between them the geometric mean; past the last root that
        # holds a partial it stays null, and the take-over offset is 0 everywhere.
        rec = lambda s: {"sigma_after": s, "prompt_ratio": 4.0, "after_db": -20.0}
        note = lambda p1, p2: {"freq": [100.0, 200.0], "amp_db": [[0.0, -6.0]] * 4,
                               "decay": [[rec(p1[i]), None if p2 is None else rec(p2[i])] for i in range(4)]}
        main = {"velocities": derive.VELOCITIES,
                "notes": {"40": note([0.1, 0.2, 0.4, 0.4], [0.5, 1.0, 2.0, 2.0]),
                          "46": note([0.4, 0.8, 1.6, 1.6], None)}}
        r = derive.ring(main)
        self.assertEqual(r["velocities"], derive.RING_VELOCITIES)
        db = measure.A.DB_PER_NEPER
        at = lambda key, layer, j: r["late"][key - 21][layer][j]
        self.assertAlmostEqual(at(40, 0, 0), -db * 0.2, places=3)   # layer 51: the mf decay
        self.assertAlmostEqual(at(40, 1, 0), -db * 0.4, places=3)   # layer 105: the ff decay
        self.assertAlmostEqual(at(43, 0, 0), -db * 0.4, places=3)   # halfway, geometric
        self.assertAlmostEqual(at(30, 0, 1), -db * 1.0, places=3)   # below the roots: the first
        self.assertIsNone(at(41, 0, 1))
        self.assertIsNone(at(47, 0, 0))
        self.assertTrue(all(v == [0.0, 0.0] for v in r["after"]))


class SoundFontReader(unittest.TestCase):
    def test_reads_zones_loops_and_stereo_pairs(self):
        import source
        left = (np.arange(1000) % 200 - 100).astype(np.int16) * 100
        right = -left
        with tempfile.NamedTemporaryFile(suffix=".sf2", delete=False) as f:
            f.write(_sf2_bytes(left, right, (600, 900)))
            path = f.name
        try:
            font = sf2.SoundFont(path)
            zones = font.preset_zones(0, 0)
            self.assertEqual(len(zones), 2)
            self.assertEqual({z.key_range for z in zones}, {(55, 65)})
            self.assertTrue(all(z.loops and z.root_key == 60 for z in zones))
            recs = source.recordings(font)
            self.assertEqual([(r.key, r.layer) for r in recs], [(60, "mf")])
            audio = source.audio(font, recs[0])
            self.assertEqual(audio.shape, (2, 600))  # only what lies before the loop
            np.testing.assert_allclose(audio[0], left[:600] / 32768.0)
            np.testing.assert_allclose(audio[1], right[:600] / 32768.0)
        finally:
            os.unlink(path)

    def test_rejects_other_files(self):
        with tempfile.NamedTemporaryFile(suffix=".sf2", delete=False) as f:
            f.write(b"RIFF\x04\x00\x00\x00WAVE")
            path = f.name
        try:
            with self.assertRaises(sf2.Sf2Error):
                sf2.SoundFont(path)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    unittest.main()
