"""The recorded grand inside the SoundFont: its root keys, layers and audio before the loop."""

from __future__ import annotations

import dataclasses

import numpy as np

import sf2

PRESET_BANK = 0
PRESET_PROGRAM = 0


@dataclasses.dataclass(frozen=True)
class Recording:
    key: int          # MIDI root key
    layer: str        # "mf" or "ff"
    left: sf2.SampleZone
    right: sf2.SampleZone | None

    @property
    def rate(self) -> float:
        return float(self.left.sample.rate)


def recordings(font: sf2.SoundFont) -> list[Recording]:
    """Every distinct recorded sample pair of the grand piano preset, by root key and layer.

    The layer comes from the sample name ("Piano MF ...", "Piano FF ..."); zones that replay
    an mf sample in the ff velocity range (the top keys) are the same recording and count once.
    """
    found: dict[tuple[int, str], dict[int, sf2.SampleZone]] = {}
    for z in font.preset_zones(PRESET_BANK, PRESET_PROGRAM):
        name = z.sample.name.upper()
        layer = "ff" if " FF " in f" {name} " or name.startswith("PIANO FF") else "mf"
        side = found.setdefault((z.root_key, layer), {})
        side.setdefault(z.sample.kind, z)
    out = []
    for (key, layer), zones in sorted(found.items()):
        left = zones.get(sf2.SAMPLE_LEFT) or zones.get(sf2.SAMPLE_MONO) or zones.get(sf2.SAMPLE_RIGHT)
        right = zones.get(sf2.SAMPLE_RIGHT) if left is not zones.get(sf2.SAMPLE_RIGHT) else None
        out.append(Recording(key, layer, left, right))
    return out


def audio(font: sf2.SoundFont, rec: Recording) -> np.ndarray:
    """Channels x samples from the sample start up to the loop start: the natural decay only."""
    chans = []
    for z in (rec.left, rec.right):
        if z is None:
            continue
        end = z.loop_start if z.loops and z.start < z.loop_start <= z.end else z.end
        chans.append(font.read(z.start, end))
    length = min(len(c) for c in chans)
    return np.vstack([c[:length] for c in chans])
