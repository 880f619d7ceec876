#!/usr/bin/env python3
"""Writes app/presets/builtin_presets.cpp: the JSON texts of the 34 built-in presets.

Each preset is written here as the knobs it moves away from their defaults;
the script reads the knob table (engine/params/params.cpp) for every knob's
name, range and default and the room table (engine/params/rooms.cpp) for the
reverb settings of a named room, checks every value against its knob's range,
and writes each single preset with all 118 knobs, as a complete sound.

    tools/gen_presets.py            rewrite the file
    tools/gen_presets.py --check    fail when the file is not what the script writes
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "app" / "presets" / "builtin_presets.cpp"

DAMPER_CURVE = [-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7]
# The damper of the two club presets is lighter (0.7746, about the root of
# 0.6), and their curve is the usual one scaled with it.
LIGHT_DAMPER = 0.7746
LIGHT_DAMPER_CURVE = [-0.0775, -0.1549, -0.1936, -0.2324, -0.2711, -0.3098, -0.3486, -0.5422]


def knob_table(root):
    """(name, minimum, maximum, default) of every knob, in table order."""
    text = (root / "engine" / "params" / "params.cpp").read_text(encoding="utf-8")
    # A help text may be written as several adjacent string literals.
    row = re.compile(r'\{"(\w+)",\s*(?:"(?:[^"\\]|\\.)*"\s*)+,\s*([-+\d.e]+),\s*([-+\d.e]+),\s*([-+\d.e]+)\},\s*//\s*(\d+)')
    rows = [(m.group(1), float(m.group(2)), float(m.group(3)), float(m.group(4)), int(m.group(5)))
            for m in row.finditer(text)]
    for position, r in enumerate(rows):
        if r[4] != position:
            raise SystemExit(f"knob table: row {r[0]} is numbered {r[4]}, expected {position}")
    if len(rows) != 118:
        raise SystemExit(f"knob table: read {len(rows)} knobs, expected 118")
    return [r[:4] for r in rows]


def room_table(root):
    """Room name -> the six reverb knob values its reverb type sets."""
    text = (root / "engine" / "params" / "rooms.cpp").read_text(encoding="utf-8")
    row = re.compile(r'\{"([^"]+)", "(?:[^"\\]|\\.)*", ([^}]*)\}')
    rooms = {}
    for character, m in enumerate(row.finditer(text), start=1):
        cells = [c.strip() for c in m.group(2).split(",")]
        # l, w, h, bass, treble, scatter, dist, hp, amount, decay, size, predelay, brightness, vol, flags
        amount, decay, size, predelay, brightness = (float(c) for c in cells[8:13])
        rooms[m.group(1)] = {
            "reverb_amount": amount, "reverb_decay": decay, "reverb_size": size,
            "reverb_predelay": predelay, "reverb_brightness": brightness,
            "reverb_character": float(character),
        }
    return rooms


ROOMS = room_table(ROOT)


def room(name, **changes):
    """The reverb knobs of a room of the room table, some of them changed."""
    knobs = dict(ROOMS[name])
    for key, value in changes.items():
        knobs["reverb_" + key] = value
    return knobs


def single(name, family, description, knobs, curve=DAMPER_CURVE):
    return {"name": name, "family": family, "description": description, "knobs": knobs, "curve": curve}


def layered(name, family, description, layers):
    return {"name": name, "family": family, "description": description, "layers": layers}


def layer(slot, level, octave, delay, knobs):
    return {"slot": slot, "level": level, "octave": octave, "delay": delay, "knobs": knobs}


CONCERT = "Concert & Classical"
INTIMATE = "Intimate"
CALM = "Calm & Relaxing"
UPRIGHT = "Uprights & Vintage"
POP = "Pop & Band"
JAZZ = "Jazz, Soul & Gospel"
FILM = "Film & Ambient"
EXPERIMENTAL = "Experimental"

PRESETS = [
    single("Brivelle Classic", CONCERT,
           "The earlier Brivelle: a little warmer and softer-spoken, heard more from the side, even from soft to loud",
           {"bell": 0.6, "velocity_curve": -0.03, "mic_inside": 0.5, "mic_ambient": 0.3, "presence": 4.2,
            **room("Studio"), "space_level": -0.2}),
    single("Sterling", CONCERT,
           "A pristine concert piano: polished, even from the bottom to the top, every dynamic in reach",
           {"size": 1.1, "hardness": 0.55, "velocity_brightness": 0.9, "dynamic_range": 34, "velocity_curve": -0.4,
            "unison": 1.1, "beating": 0.35, "irregularity": 0.35, "purity": 0.8, "key_variation": 0.6,
            "tone": 0.53, "mic_ambient": 0.2, "presence": 1.5,
            **room("Concert Hall", amount=0.26, decay=2.1), "space_level": -0.5}),
    single("Citadel", CONCERT,
           "The biggest grand in a great hall: a bass that fills the room, a long bloom, and real power at full force",
           {"size": 1.5, "hammer_weight": 1.3, "phantom": 0.35, "body": 0.6, "body_low": 0.6, "soundboard": 0.7,
            "sustain": 0.6, "aftersound": -18, "dynamic_range": 40, "velocity_brightness": 0.9, "strike_level": 1.5,
            "eq_63": 2, "eq_125": 1.5, "mic_ambient": 0.35, "stereo_low": 0.55,
            **room("Large Hall"), "gain": -1.5}),
    single("Rosewood", CONCERT,
           "A smaller grand: the Brivelle's full, clear sound from a somewhat shorter instrument",
           {"size": 0.75, "hammer_weight": 0.9, "body": 0.5, "sustain": 0.42, "mic_ambient": 0.15,
            **room("Salon", amount=0.22), "gain": 0.5}),
    # A fortepiano-like instrument of the classical era: low pitch, small light
    # build, light hammers, short notes, leather-soft dampers, a small dry salon.
    single("Candlelight", CONCERT,
           "A piano of the classical era, tuned low (A = 430): small and light, with light hammers, notes that "
           "fade soon and a small, dry salon around it",
           {"tuning": 430, "size": 0.45, "hammer_weight": 0.6, "unison": 1, "stretch": 0.6, "sustain": 0.36,
            "aftersound": -26, "velocity_curve": 0, "hardness": 0.42, "velocity_brightness": 0.6,
            "dynamic_range": 20, "phantom": 0.05, "body": 0.35, "body_ring": 0.6, "soundboard": 0.35,
            "strike_position": 0.13, "hf_sustain": 0.7, "string_ring": 0.25, "resonance": 0.5,
            "hammer_noise": 0.4, "transient": 0.6, "bell": 0.25, "ping": 0.35, "release_cutoff": -40,
            "prompt_ratio": 4, "treble_taper": 0.9, "width": 0.45, "mic_ambient": 0.15, "eq_63": -3,
            "presence": 1,
            **room("Living Room", amount=0.12, decay=0.7), "gain": -0.8}),
    single("Velvet Nocturne", INTIMATE,
           "A soft, intimate grand for slow pieces and late at night: round felt, a long warm ring, a gentle touch",
           {"hardness": 0.32, "velocity_brightness": 0.6, "tone": 0.42, "sustain": 0.6, "aftersound": -18.5,
            "velocity_curve": 0.1, "transient": 0.55, "ping": 0.3, "knock": 0.25, "hammer_noise": 0.35,
            "resonance": 0.75, "mic_ambient": 0.15, "eq_4k": -1.5, "eq_8k": -3,
            **room("Chamber Hall", amount=0.24, decay=2, brightness=0.35), "gain": 1}),
    # The Felt style's voicing, heard from the bench and inside the case.
    single("Hush", INTIMATE,
           "A felt piano right next to you: muffled and close, the hammers and the action heard, for quiet music",
           {"tone": 0.25, "hardness": 0.1, "attack": 0.4, "transient": 0.3, "strike": 0.48, "impact": 0, "ping": 0,
            "knock": 0.6125, "hammer_noise": 0.9, "sustain": 0.41, "velocity_brightness": 0.5,
            "mic_inside": 0.6, "mic_player": 0.5, "mic_side": 0.6, "width": 0.7, "presence": -2, "eq_8k": -4,
            **room("Small Room", amount=0.14, brightness=0.4), "gain": 2}),
    single("Under the Lid", INTIMATE,
           "The modern solo-piano sound: microphones inside, the hammers and the action heard, the strings ringing "
           "along, close without felt",
           {"mic_inside": 1, "mic_side": 0.4, "mic_width": 1.4, "width": 0.8, "hammer_noise": 0.75, "knock": 0.5,
            "transient": 0.9, "resonance": 0.85, "string_ring": 0.6, "resonance_mix": 1.3, "presence": 3,
            **room("Studio", amount=0.15), "gain": -1}),
    single("Coffeehouse", INTIMATE,
           "A close, warm piano for a singer-songwriter: the middle forward, the top soft, sitting under a voice",
           {"hardness": 0.42, "tone": 0.45, "velocity_brightness": 0.65, "sustain": 0.42, "width": 0.5,
            "mic_player": 0.4, "mic_side": 0.8, "eq_63": -2, "eq_500": 1.5, "eq_1k": 2, "eq_2k": -1, "eq_4k": -2,
            "eq_8k": -4, **room("Wood Room", amount=0.18, brightness=0.45)}),
    single("Quiet Thoughts", CALM,
           "A natural grand played gently in a warm room: soft but clear, smooth at the top, even and still, for "
           "calm and relaxing music",
           {"hardness": 0.44, "velocity_curve": -0.2, "velocity_brightness": 0.65, "dynamic_range": 20,
            "transient": 0.65, "purity": 0.75, "irregularity": 0.4, "beating": 0.35, "treble_motion": 0.1,
            "eq_8k": -2, **room("Living Room", amount=0.22, decay=1, size=0.3, predelay=5), "gain": 1}),
    # Uprights borrow the Upright piano choice's build: shorter strings, a
    # heavier hammer for its size.
    single("Front Parlor", UPRIGHT,
           "The family upright in the front room: warm, woody and honest, a little unison movement",
           {"size": 0.55, "hammer_weight": 1.15, "strike_position": 0.13, "stretch": 0.8, "tone": 0.46,
            "body": 0.6, "soundboard": 0.6, "body_ring": 0.7, "unison": 2.2, "beating": 0.7, "sustain": 0.36,
            "knock": 0.45, "eq_250": 1.5, "width": 0.45, "mic_player": 0.3,
            **room("Living Room"), "gain": 0.9}),
    single("Old Reliable", UPRIGHT,
           "A worn old upright with a story: packed felt, a hard knock, a few keys gone out of tune",
           {"size": 0.5, "hammer_weight": 1.1, "stretch": 0.7, "hardness": 0.75, "velocity_brightness": 0.9,
            "transient": 1, "knock": 0.8, "impact": 1.6, "hammer_noise": 0.7, "age": 0.8, "rattle": 0.4,
            "unison": 3, "beating": 0.8, "purity": 0.35, "irregularity": 0.85, "sustain": 0.3, "body": 0.55,
            **room("Practice Room"), "gain": 0.5}),
    # The Honky-tonk style's unisons on an upright, played hard.
    single("Dusty Country", UPRIGHT,
           "A roadhouse piano: loose unisons, bright and bouncy, played hard all night",
           {"size": 0.55, "hammer_weight": 1.1, "tone": 0.6, "hardness": 0.65, "attack": 0.9, "unison": 4.5,
            "beating": 1, "age": 0.5, "purity": 0.3, "rattle": 0.2, "bell": 0.3, "sustain": 0.32, "knock": 0.5,
            "velocity_curve": -0.2, "presence": 2, **room("Wood Room", amount=0.2)}),
    single("Rent Party", UPRIGHT,
           "An upright for stride and boogie-woogie: punchy and tight, in tune, a clean low end for a busy left hand",
           {"size": 0.6, "hammer_weight": 1.1, "hardness": 0.62, "attack": 0.95, "strike_level": 2,
            "knock": 0.45, "unison": 0.8, "beating": 0.3, "sustain": 0.33, "aftersound": -26, "damper_drop": 14,
            "phantom": 0.1, "eq_63": -3, "eq_125": -1.5, "presence": 2,
            **room("Wood Room", amount=0.15, decay=0.7)}),
    # The Pop style's voicing with a tidy low end and a short plate.
    single("Spotlight", POP,
           "A bright, clear pop piano that sits in a mix: even, crisp and close, the low end kept tidy",
           {"tone": 0.58, "hardness": 0.6, "ping": 0.8, "purity": 0.85, "impact": 0.7, "unison": 1.15,
            "beating": 0.36, "resonance_mix": 0.8, "phantom": 0.1, "dynamic_range": 18, "velocity_curve": -0.3,
            "mic_inside": 0.5, "presence": 4, "eq_63": -4, "eq_125": -2, "eq_8k": 2,
            **room("Plate", amount=0.15, decay=1.4), "gain": -1}),
    single("Encore", POP,
           "A big, bright, wide piano for arena ballads: full lows, a shining top, a long plate behind it",
           {"size": 1.3, "hardness": 0.6, "tone": 0.58, "bell": 0.6, "sustain": 0.55, "hf_sustain": 1.3,
            "width": 0.9, "mic_width": 1.5, "stereo_low": 0.6, "eq_63": 2, "eq_8k": 3, "presence": 3,
            **room("Plate", amount=0.3, decay=2.8, predelay=25, brightness=0.75), "gain": -1.5}),
    # The Rock style's strike, with the low middle cut.
    single("Backline", POP,
           "A firm piano that cuts through a band: hard hammers, a strong strike, the mud taken out",
           {"hardness": 0.7, "attack": 0.95, "strike": 1.56, "strike_level": 3, "impact": 1, "knock": 0.49,
            "hammer_noise": 0.6, "ping": 0.8, "resonance_mix": 0.7, "dynamic_range": 16, "mic_inside": 0.6,
            "presence": 5, "eq_63": -2, "eq_250": -3, "eq_500": -2,
            **room("Live Room", amount=0.12, decay=0.9), "gain": -1.5}),
    # An electric grand: short strings under pickups and no soundboard.
    single("Wired", POP,
           "An electric grand of the '70s and '80s: strings heard through pickups, no soundboard, bright and "
           "narrow, a little chorus from its strings",
           {"body": 0, "soundboard": 0, "resonance": 0.2, "resonance_mix": 0.35, "width": 0.5, "residual": 0.3,
            "polarization": 3, "mic_width": 0.5, "unison": 1.8, "size": 0.5, "hammer_weight": 0.8,
            "hardness": 0.7, "tone": 0.62, "velocity_brightness": 0.9, "knock": 0.15, "hammer_noise": 0.3,
            "impact": 0.2, "string_ring": 0.15, "phantom": 0.05, "sustain": 0.5, "aftersound": -16,
            "beating": 0.8, "stereo_spread": 0.4, "mic_inside": 1, "mic_side": 0, "presence": 4, "eq_63": -6,
            "eq_2k": 3, "eq_8k": -3, "stretch": 0.6, "transient": 0.4, "bell": 0.7, **room("Studio", amount=0.1)}),
    single("Footlights", POP,
           "A bright, forward piano for musical theatre, heard from the pit: clear words in the middle, a theatre "
           "around it",
           {"tone": 0.56, "hardness": 0.58, "velocity_brightness": 0.85, "presence": 3, "eq_250": -1.5,
            "eq_1k": 1.5, "eq_2k": 2, "mic_ambient": 0.25, **room("Opera House"), "gain": -0.5}),
    single("Crate Digger", POP,
           "A piano as if sampled off an old record for hip-hop and lo-fi: narrow, the top and bottom trimmed, "
           "the middle forward, a touch of age",
           {"width": 0.2, "mic_width": 0.3, "stereo_spread": 0.3, "hardness": 0.45, "age": 0.4, "unison": 2.3,
            "beating": 0.7, "rattle": 0.1, "eq_63": -10, "eq_125": -4, "eq_1k": 3, "eq_4k": -4, "eq_8k": -10,
            "presence": 2, **room("Small Room", amount=0.18, brightness=0.3), "gain": 1}),
    # The Jazz style's voicing with a lighter damper: chords bloom and ring on.
    single("Blue Smoke", JAZZ,
           "A round, close piano in a small club: soft highs, a woody knock, chords that bloom",
           {"damper": LIGHT_DAMPER, "hardness": 0.4, "tone": 0.45, "knock": 0.55, "hammer_noise": 0.55,
            "bell": 0.7, "resonance": 0.8, "soundboard": 0.7, "body": 0.55, "sustain": 0.5, "mic_inside": 0.3,
            "mic_side": 0.85, "eq_4k": -1.5, "eq_8k": -3, **room("Jazz Club"), "space_level": -0.7},
           curve=LIGHT_DAMPER_CURVE),
    single("After Hours", JAZZ,
           "A soft, wide piano for neo-soul and late-night R&B: round hammers, a lush dark plate, a long pedal ring",
           {"damper": LIGHT_DAMPER, "hardness": 0.35, "tone": 0.43, "velocity_brightness": 0.6, "sustain": 0.6,
            "aftersound": -17, "resonance": 0.85, "width": 0.85, "mic_width": 1.4, "eq_8k": -3,
            **room("Dark Plate", amount=0.3, decay=2.2, predelay=18), "gain": 0.5},
           curve=LIGHT_DAMPER_CURVE),
    single("Montuno", JAZZ,
           "A bright, tight, percussive piano for Latin and salsa: crisp strikes, quick dampers, short clean notes",
           {"hardness": 0.7, "tone": 0.6, "attack": 1, "strike": 2, "strike_level": 3, "knock": 0.45,
            "sustain": 0.3, "aftersound": -28, "damper_drop": 18, "release_cutoff": -28, "unison": 0.9,
            "beating": 0.3, "purity": 0.8, "velocity_curve": -0.3, "presence": 3,
            **room("Wood Room", amount=0.15, decay=0.7), "gain": -1}),
    single("Sunday Morning", JAZZ,
           "A full, bright church piano for gospel: big chords, ringing runs, a lively room",
           {"size": 1.2, "hardness": 0.62, "tone": 0.57, "velocity_brightness": 0.95, "dynamic_range": 30,
            "sustain": 0.55, "resonance": 0.8, "string_ring": 0.55, "bell": 0.55, "mic_ambient": 0.3,
            **room("Chapel", amount=0.28), "gain": -1.5}),
    layered("Long Shadows", FILM,
            "A dark piano for film: low and lingering, a second piano ringing on under the first, a long dark room",
            [layer("A", 0, 0, 0, {"sustain": 0.788, "body_low": 1, "body_ring": 1.6,
                                  **room("Dark Hall", amount=0.3, decay=2.5)}),
             layer("B", -6, -1, 25, {"sustain": 0.9, "eq_4k": -6, "eq_8k": -9,
                                     **room("Dark Hall", amount=0.3, decay=2.5)})]),
    single("Thunderhead", FILM,
           "A dark, heavy grand for film: deep and cinematic, a piano that sits under the scene",
           {"size": 1.45, "hammer_weight": 1.4, "hardness": 0.35, "tone": 0.38, "bass_taper": 0.8,
            "phantom": 0.4, "body": 0.6, "body_low": 0.8, "sustain": 0.65, "aftersound": -17, "eq_63": 3,
            "eq_125": 2, "eq_4k": -3, "eq_8k": -6, **room("Dark Hall"), "gain": -2}),
    # The New Age style's bell voicing, its unisons kept still.
    single("Glass Lake", FILM,
           "A bell-like piano, pure and long: clear upper notes that ring on over a still room",
           {"tone": 0.57, "bell": 1.2, "sustain": 0.8, "purity": 0.9, "impact": 0.3, "hf_sustain": 1.6,
            "treble_taper": 0.7, "string_ring": 0.6, "unison": 0.8, "beating": 0.3,
            **room("Chamber Hall", amount=0.3, decay=2.6), "gain": -1.9}),
    single("Upstairs Neighbor", FILM,
           "A piano heard through the ceiling: muffled and boomy, a bit of the room; for a film scene where the "
           "music is in the story",
           {"mic_side": 0, "mic_ambient": 1, "mic_width": 0.4, "width": 0.3, "presence": -6, "eq_63": 3,
            "eq_125": 4, "eq_1k": -4, "eq_2k": -8, "eq_4k": -12, "eq_8k": -12,
            **room("Living Room", amount=0.35, brightness=0.2), "gain": 3}),
    layered("Shimmer", EXPERIMENTAL,
            "Experimental: a piano with a glassy octave above it, airy and wide in a huge space",
            [layer("A", 0, 0, 0, {"bell": 1.2, "purity": 0.8, "hf_sustain": 1.4, "width": 0.9,
                                  **room("Cathedral", amount=0.4, decay=5, brightness=0.6)}),
             layer("B", -7, 1, 15, {"hardness": 0.25, "stretch": 0.3, "bell": 1, "eq_125": -6, "width": 0.9,
                                    **room("Cathedral", amount=0.4, decay=5, brightness=0.6)})]),
    # No damper anywhere and every string free to ring along, into a cathedral.
    single("Aurora", EXPERIMENTAL,
           "Experimental: a piano that never stops, no dampers at all, every note ringing on like a bell into a vast "
           "space until they build a pad",
           {"damper": 0, "top_dampers": 0, "damper_drop": 0, "treble_fall": 0, "sustain": 0.172,
            "hf_sustain": 2.5, "bell": 1.6, "release_cutoff": -90, "aftersound": -14, "hardness": 0.35,
            "tone": 0.55, "resonance": 1, "resonance_mix": 1.6, "string_ring": 0.8, "purity": 0.85,
            "unison": 0.8, "beating": 0.7, "polarization": 3, "phantom": 0.05, "knock": 0.1,
            "hammer_noise": 0.2, "transient": 0.4, "impact": 0.1, "attack": 0.5, "treble_taper": 0.8,
            "width": 0.9, "mic_width": 1.5, "mic_ambient": 0.5,
            **room("Cathedral", amount=0.6, decay=9, size=1, predelay=40, brightness=0.45), "gain": -5.7},
           curve=None),
    layered("Ghost Strings", EXPERIMENTAL,
            "Experimental: a distant, detuned piano that does not quite exist, its strings wavering in a dark cavern",
            [layer("A", 0, 0, 0, {"unison": 2.8, "variation": 50, "rattle": 0.05, "mic_ambient": 0.6,
                                  **room("Cavern", amount=0.4, decay=7)}),
             layer("B", -10, -1, 40, {"tuning": 437.5, "unison": 2.8, "sustain": 0.742, "mic_ambient": 0.6,
                                      **room("Cavern", amount=0.4, decay=7)})]),
    single("Thumbtack", EXPERIMENTAL,
           "Experimental: a tack piano, metal in the hammers: a hard, metallic, jangly bite",
           {"hardness": 1, "tone": 0.7, "velocity_brightness": 1, "attack": 1, "transient": 1, "ping": 1.8,
            "bell": 0.9, "knock": 0.6, "hammer_noise": 0.9, "impact": 1.5, "strike_level": 4, "unison": 3,
            "beating": 0.9, "rattle": 0.3, "eq_4k": 3, **room("Wood Room", amount=0.15), "gain": -2.5}),
    single("Paperclip", EXPERIMENTAL,
           "Experimental: a prepared piano, clips and screws between the strings: buzzing, rattling notes, keys "
           "that answer unevenly, and dull thuds",
           {"rattle": 1.5, "age": 1, "irregularity": 1, "key_variation": 4, "regulation": 0.2, "even_keys": 0,
            "seed": 7, "character": 80, "polarization": 6, "unison": 4, "beating": 1, "sustain": 0.25,
            "aftersound": -30, "knock": 0.9, "impact": 2.5, "hammer_noise": 0.9, "bell": 1.4, "phantom": 0.5,
            **room("Studio", amount=0.15), "gain": -1}),
    single("Sunken", EXPERIMENTAL,
           "Experimental: a piano under water: muffled and wavering, a deep, long, dark tail",
           {"tone": 0.3, "hardness": 0.25, "unison": 4, "beating": 1, "polarization": 5, "treble_motion": 2,
            "sustain": 0.9, "aftersound": -14, "mic_ambient": 0.5, "eq_63": 3, "eq_1k": -3, "eq_2k": -8,
            "eq_4k": -12, "eq_8k": -12, **room("Cavern", amount=0.45, brightness=0.15), "gain": 1}),
]

# The rows whose values are fixed: every knob listed here has exactly this
# value. For "Brivelle Classic" these are all the knobs off their defaults;
# the others carry the count of knobs off their defaults beside them.
TELLING = {
    "Brivelle Classic": ({"bell": 0.6, "velocity_curve": -0.03, "mic_inside": 0.5, "mic_ambient": 0.3,
                          "presence": 4.2, "reverb_amount": 0.22, "reverb_decay": 0.9, "reverb_size": 0.3,
                          "reverb_predelay": 6, "reverb_character": 6, "reverb_brightness": 0.55,
                          "space_level": -0.2}, 12),
    "Candlelight": ({"tuning": 430, "size": 0.45, "hammer_weight": 0.6, "unison": 1, "stretch": 0.6,
                     "sustain": 0.36, "aftersound": -26, "velocity_curve": 0, "reverb_amount": 0.12,
                     "reverb_decay": 0.7, "reverb_character": 4, "gain": -0.8}, 37),
    "Wired": ({"body": 0, "soundboard": 0, "resonance": 0.2, "resonance_mix": 0.35, "width": 0.5,
               "residual": 0.3, "polarization": 3, "mic_width": 0.5, "unison": 1.8}, 38),
    "Aurora": ({"damper": 0, "top_dampers": 0, "damper_drop": 0, "treble_fall": 0, "sustain": 0.172,
                "hf_sustain": 2.5, "bell": 1.6, "reverb_amount": 0.6, "reverb_decay": 9, "reverb_size": 1,
                "reverb_predelay": 40, "reverb_character": 22, "gain": -5.7}, 35),
    ("Long Shadows", "A"): ({"sustain": 0.788, "body_low": 1, "body_ring": 1.6, "reverb_amount": 0.3,
                             "reverb_decay": 2.5}, None),
    ("Long Shadows", "B"): ({"sustain": 0.9, "eq_4k": -6, "eq_8k": -9}, None),
    ("Shimmer", "A"): ({"bell": 1.2, "purity": 0.8, "hf_sustain": 1.4, "reverb_decay": 5}, None),
    ("Shimmer", "B"): ({"hardness": 0.25, "stretch": 0.3, "bell": 1, "eq_125": -6}, None),
    ("Ghost Strings", "A"): ({"unison": 2.8, "variation": 50, "rattle": 0.05, "reverb_decay": 7,
                              "reverb_character": 28}, None),
    ("Ghost Strings", "B"): ({"tuning": 437.5, "unison": 2.8, "sustain": 0.742}, None),
}
LAYER_SETTINGS = {
    "Long Shadows": [("A", 0, 0, 0), ("B", -6, -1, 25)],
    "Shimmer": [("A", 0, 0, 0), ("B", -7, 1, 15)],
    "Ghost Strings": [("A", 0, 0, 0), ("B", -10, -1, 40)],
}
FAMILIES = [CONCERT] * 5 + [INTIMATE] * 4 + [CALM] + [UPRIGHT] * 4 + [POP] * 6 + [JAZZ] * 4 + [FILM] * 4 + \
    [EXPERIMENTAL] * 6


def full_knobs(table, changes, where):
    """All 118 knobs, in table order, with the changes applied and checked."""
    names = {name for name, *_ in table}
    for knob in changes:
        if knob not in names:
            raise SystemExit(f"{where}: no knob called {knob}")
    values = {}
    for name, low, high, default in table:
        value = float(changes.get(name, default))
        if not low <= value <= high:
            raise SystemExit(f"{where}: {name} = {value} outside [{low}, {high}]")
        values[name] = value
    return values


def off_default(table, values):
    return {name for name, _, _, default in table if values[name] != default}


def check_telling(table, key, values):
    if key not in TELLING:
        return
    fixed, count = TELLING[key]
    for knob, value in fixed.items():
        if values[knob] != float(value):
            raise SystemExit(f"{key}: {knob} is {values[knob]}, the telling row says {value}")
    moved = off_default(table, values)
    if count is not None and len(moved) != count:
        raise SystemExit(f"{key}: {len(moved)} knobs off their defaults, expected {count}: {sorted(moved)}")


def number(value):
    value = float(value)
    if value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return repr(value)


def knobs_text(values, indent):
    pad = " " * indent
    lines = [f'{pad}  "{name}": {number(value)}' for name, value in values.items()]
    return "{\n" + ",\n".join(lines) + "\n" + pad + "}"


def curves_text(curve, indent):
    pad = " " * indent
    bars = ", ".join(number(b) for b in curve)
    return "{\n" + f'{pad}  "damper": [{bars}]\n{pad}' + "}"


def preset_text(table, preset):
    head = [f'  "name": {json.dumps(preset["name"])}',
            f'  "description": {json.dumps(preset["description"], ensure_ascii=False)}',
            f'  "family": {json.dumps(preset["family"])}']
    if "layers" in preset:
        if [(l["slot"], l["level"], l["octave"], l["delay"]) for l in preset["layers"]] != \
                LAYER_SETTINGS[preset["name"]]:
            raise SystemExit(f'{preset["name"]}: layer settings differ from the table')
        items = []
        for l in preset["layers"]:
            where = (preset["name"], l["slot"])
            values = full_knobs(table, l["knobs"], where)
            check_telling(table, where, values)
            items.append("    {\n"
                         f'      "slot": "{l["slot"]}",\n'
                         f'      "level": {number(l["level"])},\n'
                         '      "channels": "all",\n'
                         f'      "octave": {l["octave"]},\n'
                         f'      "delay": {number(l["delay"])},\n'
                         '      "base": "default",\n'
                         f'      "params": {knobs_text(values, 6)},\n'
                         f'      "curves": {curves_text(DAMPER_CURVE, 6)}\n'
                         "    }")
        body = head + ['  "layers": [\n' + ",\n".join(items) + "\n  ]"]
    else:
        values = full_knobs(table, preset["knobs"], preset["name"])
        check_telling(table, preset["name"], values)
        body = head + ['  "base": "default"', f'  "params": {knobs_text(values, 2)}']
        if preset["curve"] is not None:
            body.append(f'  "curves": {curves_text(preset["curve"], 2)}')
    text = "{\n" + ",\n".join(body) + "\n}"
    json.loads(text)  # the text must read back
    if ')json"' in text:
        raise SystemExit(f'{preset["name"]}: the text holds the raw string delimiter')
    return text


def source(table):
    if len(PRESETS) != 34:
        raise SystemExit(f"{len(PRESETS)} presets, expected 34")
    if [p["family"] for p in PRESETS] != FAMILIES:
        raise SystemExit("the families are not in listing order")
    texts = [preset_text(table, p) for p in PRESETS]
    out = ["// Generated by tools/gen_presets.py from the knob table; edit the script, not this file.",
           '#include "app/presets/builtin_presets.hpp"', "", "namespace corvalune::app {", "",
           "const std::array<std::string_view, kBuiltInCount> BUILT_IN_TEXTS = {"]
    for text in texts:
        out.append('    R"json(' + text + ')json",')
    out += ["};", "", "}  // namespace corvalune::app", ""]
    return "\n".join(out)


def main(argv):
    check = "--check" in argv[1:]
    text = source(knob_table(ROOT))
    if check:
        if OUTPUT.read_text(encoding="utf-8") != text:
            print(f"{OUTPUT.relative_to(ROOT)} is not what tools/gen_presets.py writes; run it")
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
