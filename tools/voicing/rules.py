"""The piano model's own rules, as the engine applies them with its default knobs.

The derivations use them where the recordings cannot speak: the spectral change
of the felt hammer with velocity (for the layers softer and louder than the two
recorded ones), the rule spectrum the tone match corrects, and the rule
inharmonicity a search starts from.
"""

from __future__ import annotations

import math

import numpy as np

# Defaults of the knobs these rules read.
VELOCITY_CURVE = -0.6
HARDNESS = 0.5
VELOCITY_BRIGHTNESS = 0.8
TREBLE_TAPER = 1.0
BASS_TAPER = 0.6
STRIKE_POSITION = 0.12
TUNING = 440.0
STRETCH = 1.0


def curved_velocity(midi: float, curve: float = VELOCITY_CURVE) -> float:
    """The velocity the note builder looks the tables up with for a MIDI velocity: 127 (v/127)^(2^-c),
    rounded half away from zero, within 1..127."""
    if curve == 0:
        return float(midi)
    return float(min(max(math.floor(127.0 * (midi / 127.0) ** (2.0 ** -curve) + 0.5), 1), 127))


def fundamental(k: int) -> float:
    """Stretch-tuned fundamental of key index k (0 = A0)."""
    x = (k - 48) / 48.0
    c = abs(x) ** 2.26 * (35.7 if x >= 0 else -19.4)
    return TUNING * 2.0 ** ((k + 21 - 69) / 12.0) * 2.0 ** (STRETCH * c / 1200.0)


def inharmonicity(k: int) -> float:
    """Rule inharmonicity coefficient of key index k at size 1."""
    e = (24 - k) * 0.0166 if k < 24 else (k - 24) * 0.037
    return 10.0 ** (e - 4.06)


def hammer(k: int, v: float, hardness: float = HARDNESS) -> tuple[float, float]:
    """(cutoff Hz, slope) of the felt hammer at key index k and velocity v in 0..1."""
    f0 = fundamental(k)
    vb = VELOCITY_BRIGHTNESS
    x = k / 87.0
    c1 = (1.1 * hardness + 0.45) * (2.4 * f0 + 350.0) * 2.0 ** (4.0 * vb * (v - 0.75))
    c2 = 1.6 * f0 * 2.0 ** (vb * (v - 0.75))
    slope = (2.0 + 1.2 * vb * (1.0 - v) + 1.5 * (1.0 - TREBLE_TAPER) * x * x + 2.6 * TREBLE_TAPER * x ** 3
             + 2.0 * BASS_TAPER * max(1.0 - k / 36.0, 0.0))
    return max(c1, c2), slope


def excitation(n: np.ndarray, f: np.ndarray, k: int, v: float) -> np.ndarray:
    """Rule amplitude of partials n at frequencies f for key index k at velocity v (0..1)."""
    n = np.asarray(n, dtype=float)
    f = np.asarray(f, dtype=float)
    cutoff, slope = hammer(k, v)
    comb = np.maximum(np.abs(np.sin(np.pi * n * STRIKE_POSITION)), 0.02) ** (1.0 - 0.7 * (k / 87.0) ** 2)
    return n ** -0.5 * comb / (1.0 + (f / cutoff) ** slope) / (1.0 + (70.0 / f) ** 2)


def hammer_change_db(n: np.ndarray, f: np.ndarray, k: int, v_from: float, v_to: float) -> np.ndarray:
    """How the rule spectrum changes, partial by partial, from one velocity to another, dB."""
    a = excitation(n, f, k, v_from)
    b = excitation(n, f, k, v_to)
    return 20.0 * np.log10(np.maximum(b, 1e-300) / np.maximum(a, 1e-300))


def noise_change_db(v_from: float, v_to: float) -> float:
    """The rule level of hammer noise against the partials grows as velocity^3.5."""
    return 35.0 * math.log10(max(v_to, 1e-6) / max(v_from, 1e-6))


# The note builder evens the decays of the keys over this with their neighbours in the table's
# note list (0.5 of its own, 0.25 of each neighbour's; "even_keys" at its default, 1).
EVENED_ABOVE = 80
