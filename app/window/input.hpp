#pragma once
// The window's own per-frame input. The toolkit (1.86) has no key events for
// F1, letters, plus, minus and equals, and a key pressed and released between
// two frames leaves no trace in its key state. So the caller queues what the
// window system reports, splits the queue after each key or button change and
// runs one toolkit pass per piece: each pass feeds its piece to the toolkit
// and hands the piece's key events to the frame.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvalune::gui {

enum class Key : std::uint8_t {
    escape,
    f1,
    a,
    h,
    space,
    plus,
    minus,
    equals,
    enter,
    tab,
    backspace,
    del,
    left,
    right,
    up,
    down,
    home,
    end,
    page_up,
    page_down,
    c,
    v,
    x,
    y,
    z,
    r,
    f2,
    other,
    count,
};

struct Mods {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
};

struct KeyEvent {
    Key key = Key::other;
    bool down = true;
    bool repeat = false;  // an auto-repeat of a held key
    Mods mods;
};

// One report of the window system.
struct InputEvent {
    enum class Kind : std::uint8_t { key, button, move, wheel, text };
    Kind kind = Kind::move;
    KeyEvent key;          // kind key
    int button = 0;        // kind button: 0 primary, 1 secondary, 2 middle
    bool down = false;     // kind button
    ImVec2 position;       // kind move: the pointer in points; kind wheel: the steps (x, y)
    char32_t text = 0;     // kind text: one character typed

    static InputEvent pressed(Key k, Mods mods = {}) {
        InputEvent e;
        e.kind = Kind::key;
        e.key = {k, true, false, mods};
        return e;
    }
    static InputEvent released(Key k, Mods mods = {}) {
        InputEvent e = pressed(k, mods);
        e.key.down = false;
        return e;
    }
    static InputEvent moved(ImVec2 at) {
        InputEvent e;
        e.position = at;
        return e;
    }
    static InputEvent clicked(int b, bool is_down) {
        InputEvent e;
        e.kind = Kind::button;
        e.button = b;
        e.down = is_down;
        return e;
    }
    static InputEvent wheel(ImVec2 steps) {
        InputEvent e;
        e.kind = Kind::wheel;
        e.position = steps;
        return e;
    }
    static InputEvent typed(char32_t c) {
        InputEvent e;
        e.kind = Kind::text;
        e.text = c;
        return e;
    }
};

// The key events of one toolkit pass.
struct FrameKeys {
    std::vector<KeyEvent> events;

    // At least one key-down event (auto-repeats included, any modifiers).
    bool pressed(Key key) const;
};

// The pieces of a queue, each ending with a key or button event (the last
// one may end otherwise). An empty queue gives one empty piece: a frame still
// runs.
std::vector<std::vector<InputEvent>> split(std::span<const InputEvent> queued);

// Gives a piece to the toolkit's input state (pointer, buttons, wheel, typed
// text, the held keys that its navigation and text fields read) and answers
// the piece's key events. Call before the toolkit's NewFrame.
FrameKeys feed(ImGuiIO& io, std::span<const InputEvent> piece);

// The window's command key that a typed character stands for: "+", "-" (or
// the minus sign), "=", "h", "a" (either case) and the space. Some window
// systems (a plug-in host's among them) report these keys only as typed text;
// the caller queues such a report as this key's press, so that every key the
// help lists reaches the frame as a key event.
std::optional<Key> command_key(char32_t typed);

// Points the toolkit's key map at this list's keys.
void map_keys(ImGuiIO& io);

}  // namespace corvalune::gui
