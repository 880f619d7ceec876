"""Reader for SoundFont 2 files: RIFF chunks, presets, instruments, zones and samples.

Only what the voicing measurement needs is decoded: the generator list of every
preset and instrument zone (key and velocity ranges, sample, root key, tuning,
loop mode) and the sample headers (start, end, loop, rate, pitch, stereo link).
Sample data is read lazily from the 16-bit "smpl" chunk (plus "sm24" when the file
has it) so that a 330 MB file is never read whole.
"""

from __future__ import annotations

import dataclasses
import struct
from typing import BinaryIO

import numpy as np

# Generator operators used here (SoundFont 2.04, section 8.1.2).
GEN_START_ADDRS_OFFSET = 0
GEN_END_ADDRS_OFFSET = 1
GEN_STARTLOOP_ADDRS_OFFSET = 2
GEN_ENDLOOP_ADDRS_OFFSET = 3
GEN_START_ADDRS_COARSE = 4
GEN_END_ADDRS_COARSE = 12
GEN_PAN = 17
GEN_INSTRUMENT = 41
GEN_KEY_RANGE = 43
GEN_VEL_RANGE = 44
GEN_STARTLOOP_COARSE = 45
GEN_ENDLOOP_COARSE = 50
GEN_COARSE_TUNE = 51
GEN_FINE_TUNE = 52
GEN_SAMPLE_ID = 53
GEN_SAMPLE_MODES = 54
GEN_OVERRIDING_ROOT_KEY = 58

RANGE_GENS = (GEN_KEY_RANGE, GEN_VEL_RANGE)

SAMPLE_MONO = 1
SAMPLE_RIGHT = 2
SAMPLE_LEFT = 4


class Sf2Error(Exception):
    """The file is not a SoundFont 2 file this reader understands."""


@dataclasses.dataclass(frozen=True)
class SampleHeader:
    index: int
    name: str
    start: int
    end: int
    loop_start: int
    loop_end: int
    rate: int
    original_pitch: int
    pitch_correction: int
    link: int
    kind: int


@dataclasses.dataclass
class Zone:
    """Generators of one zone; ranges kept as (lo, hi) tuples, the rest as ints."""

    gens: dict[int, object]

    def range(self, op: int) -> tuple[int, int]:
        return self.gens.get(op, (0, 127))  # type: ignore[return-value]

    def get(self, op: int, default: int = 0) -> int:
        return self.gens.get(op, default)  # type: ignore[return-value]


@dataclasses.dataclass(frozen=True)
class SampleZone:
    """One playable region of a preset: where it lies and what it plays."""

    key_range: tuple[int, int]
    vel_range: tuple[int, int]
    root_key: int
    tune_cents: float
    sample: SampleHeader
    start: int
    end: int
    loop_start: int
    loop_end: int
    loops: bool


def _chunks(data: bytes, offset: int, end: int):
    while offset + 8 <= end:
        cid, size = struct.unpack_from("<4sI", data, offset)
        yield cid.decode("latin-1"), offset + 8, size
        offset += 8 + size + (size & 1)


def _name(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1").strip()


def _read_gens(raw: bytes) -> list[tuple[int, object]]:
    out: list[tuple[int, object]] = []
    for off in range(0, len(raw) - 3, 4):
        op, lo, hi = struct.unpack_from("<HBB", raw, off)
        if op in RANGE_GENS:
            out.append((op, (lo, hi)))
        else:
            (amount,) = struct.unpack_from("<h", raw, off + 2)
            out.append((op, amount))
    return out


class SoundFont:
    """A parsed SoundFont 2 file; sample data stays on disk until asked for."""

    def __init__(self, path: str):
        self.path = path
        with open(path, "rb") as f:
            head = f.read(12)
            if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"sfbk":
                raise Sf2Error(f"{path} is not a SoundFont 2 file.")
            self._scan(f)

    def _scan(self, f: BinaryIO) -> None:
        f.seek(0, 2)
        total = f.tell()
        offset = 12
        self.smpl_offset = self.smpl_size = None
        self.sm24_offset = None
        pdta: dict[str, bytes] = {}
        while offset + 8 <= total:
            f.seek(offset)
            cid, size = struct.unpack("<4sI", f.read(8))
            if cid == b"LIST":
                kind = f.read(4)
                body_start = offset + 12
                body_end = offset + 8 + size
                if kind == b"sdta":
                    sub = body_start
                    while sub + 8 <= body_end:
                        f.seek(sub)
                        scid, ssize = struct.unpack("<4sI", f.read(8))
                        if scid == b"smpl":
                            self.smpl_offset, self.smpl_size = sub + 8, ssize
                        elif scid == b"sm24":
                            self.sm24_offset = sub + 8
                        sub += 8 + ssize + (ssize & 1)
                elif kind == b"pdta":
                    f.seek(body_start)
                    body = f.read(body_end - body_start)
                    for scid, soff, ssize in _chunks(body, 0, len(body)):
                        pdta[scid] = body[soff:soff + ssize]
            offset += 8 + size + (size & 1)
        needed = ("phdr", "pbag", "pgen", "inst", "ibag", "igen", "shdr")
        missing = [n for n in needed if n not in pdta]
        if missing or self.smpl_offset is None:
            raise Sf2Error(f"{self.path} lacks the chunks {missing or ['smpl']}.")
        self._parse_pdta(pdta)

    def _parse_pdta(self, p: dict[str, bytes]) -> None:
        self.presets = []
        for off in range(0, len(p["phdr"]) - 37, 38):
            name = _name(p["phdr"][off:off + 20])
            preset, bank, bag = struct.unpack_from("<HHH", p["phdr"], off + 20)
            self.presets.append((name, preset, bank, bag))
        pbag = [struct.unpack_from("<HH", p["pbag"], o) for o in range(0, len(p["pbag"]) - 3, 4)]
        ibag = [struct.unpack_from("<HH", p["ibag"], o) for o in range(0, len(p["ibag"]) - 3, 4)]
        self._pgens = _read_gens(p["pgen"])
        self._igens = _read_gens(p["igen"])
        self._pbag, self._ibag = pbag, ibag
        self.instruments = []
        for off in range(0, len(p["inst"]) - 21, 22):
            name = _name(p["inst"][off:off + 20])
            (bag,) = struct.unpack_from("<H", p["inst"], off + 20)
            self.instruments.append((name, bag))
        self.samples = []
        for i, off in enumerate(range(0, len(p["shdr"]) - 45, 46)):
            name = _name(p["shdr"][off:off + 20])
            start, end, ls, le, rate, pitch, corr, link, kind = struct.unpack_from(
                "<IIIIIBbHH", p["shdr"], off + 20)
            self.samples.append(SampleHeader(i, name, start, end, ls, le, rate, pitch, corr, link, kind))

    def _zones(self, bags, gens, first_bag: int, next_bag: int, terminal: int) -> tuple[Zone | None, list[Zone]]:
        """Zones of one preset or instrument; the global zone (no terminal generator) apart."""
        global_zone = None
        zones = []
        for b in range(first_bag, next_bag):
            g0 = bags[b][0]
            g1 = bags[b + 1][0] if b + 1 < len(bags) else len(gens)
            z = Zone({op: amt for op, amt in gens[g0:g1]})
            if terminal in z.gens:
                zones.append(z)
            elif b == first_bag:
                global_zone = z
        return global_zone, zones

    def preset_zones(self, bank: int, program: int) -> list[SampleZone]:
        """Every sample region of a preset, with preset and instrument generators combined."""
        idx = next((i for i, (_, pr, bk, _) in enumerate(self.presets[:-1]) if pr == program and bk == bank), None)
        if idx is None:
            raise Sf2Error(f"{self.path} has no preset {bank}:{program}.")
        pg, pzones = self._zones(self._pbag, self._pgens, self.presets[idx][3], self.presets[idx + 1][3],
                                 GEN_INSTRUMENT)
        out: list[SampleZone] = []
        for pz in pzones:
            inst = pz.get(GEN_INSTRUMENT)
            ig, izones = self._zones(self._ibag, self._igens, self.instruments[inst][1],
                                     self.instruments[inst + 1][1], GEN_SAMPLE_ID)
            for iz in izones:
                merged = dict(ig.gens) if ig else {}
                merged.update(iz.gens)
                z = Zone(merged)
                pk = _intersect(pz.range(GEN_KEY_RANGE), pg.range(GEN_KEY_RANGE) if pg else (0, 127))
                pv = _intersect(pz.range(GEN_VEL_RANGE), pg.range(GEN_VEL_RANGE) if pg else (0, 127))
                kr = _intersect(z.range(GEN_KEY_RANGE), pk)
                vr = _intersect(z.range(GEN_VEL_RANGE), pv)
                if kr[0] > kr[1] or vr[0] > vr[1]:
                    continue
                s = self.samples[z.get(GEN_SAMPLE_ID)]
                root = z.get(GEN_OVERRIDING_ROOT_KEY, -1)
                if root < 0:
                    root = s.original_pitch
                tune = 100.0 * z.get(GEN_COARSE_TUNE) + z.get(GEN_FINE_TUNE) + s.pitch_correction
                start = s.start + z.get(GEN_START_ADDRS_OFFSET) + 32768 * z.get(GEN_START_ADDRS_COARSE)
                end = s.end + z.get(GEN_END_ADDRS_OFFSET) + 32768 * z.get(GEN_END_ADDRS_COARSE)
                ls = s.loop_start + z.get(GEN_STARTLOOP_ADDRS_OFFSET) + 32768 * z.get(GEN_STARTLOOP_COARSE)
                le = s.loop_end + z.get(GEN_ENDLOOP_ADDRS_OFFSET) + 32768 * z.get(GEN_ENDLOOP_COARSE)
                loops = z.get(GEN_SAMPLE_MODES) in (1, 3)
                out.append(SampleZone(kr, vr, root, tune, s, start, end, ls, le, loops))
        return out

    def read(self, start: int, end: int) -> np.ndarray:
        """Samples start..end-1 of the sample pool as floats in [-1, 1)."""
        if start < 0 or end < start or 2 * end > self.smpl_size:
            raise Sf2Error(f"sample range {start}..{end} lies outside the sample data of {self.path}.")
        with open(self.path, "rb") as f:
            f.seek(self.smpl_offset + 2 * start)
            raw = np.frombuffer(f.read(2 * (end - start)), dtype="<i2").astype(np.float64)
            if self.sm24_offset is not None:
                f.seek(self.sm24_offset + start)
                low = np.frombuffer(f.read(end - start), dtype=np.uint8).astype(np.float64)
                return (raw * 256.0 + low) / 8388608.0
        return raw / 32768.0


def _intersect(a: tuple[int, int], b: tuple[int, int]) -> tuple[int, int]:
    return (max(a[0], b[0]), min(a[1], b[1]))
