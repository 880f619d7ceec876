"""Single notes rendered by the command-line renderer, for the comparison with the recording.

`compare.py --cli` plays every note through the whole chain (strings, attack noise, knock,
soundboard, microphones) with `corvaluneplayer-cli render`, in the Space "Dry" (the side
microphones, no room), and measures the rendered audio as it measures the recording.
"""

from __future__ import annotations

import os
import struct
import subprocess
import tempfile

import numpy as np

SPACE = "Dry"
TICKS_PER_QUARTER = 480
TEMPO_US = 500_000  # a quarter note per half second: 960 ticks a second


def _vlq(n: int) -> bytes:
    """A MIDI variable-length quantity."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(reversed(out))


def midi_note(key: int, velocity: int, seconds: float) -> bytes:
    """A Standard MIDI File (format 0) holding one note on channel 1, struck at 0 and released
    after `seconds`."""
    if not (0 <= key <= 127 and 1 <= velocity <= 127):
        raise ValueError(f"The note {key} at velocity {velocity} is not a MIDI note (key 0 to 127, velocity 1 to 127).")
    ticks = int(round(seconds * 1e6 / TEMPO_US * TICKS_PER_QUARTER))
    track = (_vlq(0) + b"\xff\x51\x03" + TEMPO_US.to_bytes(3, "big")
             + _vlq(0) + bytes([0x90, key, velocity])
             + _vlq(ticks) + bytes([0x80, key, 0])
             + _vlq(0) + b"\xff\x2f\x00")
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_QUARTER)
            + b"MTrk" + struct.pack(">I", len(track)) + track)


def read_wav(path: str) -> tuple[float, np.ndarray]:
    """Sample rate and channels x samples (float) of a WAV file the renderer wrote."""
    import warnings

    from scipy.io import wavfile
    with warnings.catch_warnings():
        # The renderer's extra chunks (for example its LIST) are skipped; that is all the warning says.
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        rate, x = wavfile.read(path)
    x = np.asarray(x)
    if np.issubdtype(x.dtype, np.integer):
        x = x / float(np.iinfo(x.dtype).max)
    return float(rate), np.atleast_2d(np.asarray(x, dtype=float).T)


def render_note(cli: str, key: int, velocity: int, rate: float, seconds: float, seed: int = 1,
                dynamics: float | None = None, space: str = SPACE) -> np.ndarray:
    """The note rendered by `cli` (the default preset, final quality, held `seconds` and cut
    there), as channels x samples."""
    with tempfile.TemporaryDirectory(prefix="corvalune_voicing_") as tmp:
        mid = os.path.join(tmp, "note.mid")
        wav = os.path.join(tmp, "note.wav")
        with open(mid, "wb") as f:
            f.write(midi_note(key, velocity, seconds))
        cmd = [cli, "render", "--space", space, "--rate", str(int(round(rate))), "--seed", str(seed),
               "--quality", "final", "--format", "f32", "--max-tail", "0", "--output", wav]
        if dynamics is not None:
            cmd += ["--set", f"dynamics={dynamics:g}"]
        cmd.append(mid)
        done = subprocess.run(cmd, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise SystemExit(f"{cli} failed on key {key} at velocity {velocity}: {done.stderr.strip()}")
        got_rate, x = read_wav(wav)
    if got_rate != round(rate):
        raise SystemExit(f"{cli} wrote {got_rate:g} Hz where {rate:g} Hz was asked.")
    return x
