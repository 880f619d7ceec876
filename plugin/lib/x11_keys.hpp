#pragma once
// What the editor's X11 key events mean to the player window: the keys it
// hears as key events, the modifiers, and the characters it takes as text.
#include <cstdint>
#include <optional>

#include "app/window/input.hpp"

namespace corvalune::plugin::x11 {

// The modifiers of an X event's state mask.
gui::Mods mods_of(unsigned state);

// The key an X key event stands for, from its keysym as looked up with the
// event's modifiers and the event's state; none for every other key, which
// reaches the window only as text. R counts only while Ctrl is held;
// plus, minus, equals, H and A are keys as well as text, since the window's
// key commands name them.
std::optional<gui::Key> key_of(unsigned long keysym, unsigned state);

// Whether a typed character is passed on as text: a Unicode scalar value of
// at least U+0020 outside the C1 controls (U+007F..U+009F).
bool is_text(char32_t c);

}  // namespace corvalune::plugin::x11
