/*
 * Translates X11 key events into the GUI's terms: a modifier mask becomes Mods, a keysym becomes
 * one of the few keys the player window handles as key events, and decoded characters are filtered
 * to those passed on as text. Keys are found by a linear search of a fixed table, after folding
 * upper-case letters to lower case.
 */
#include "plugin/lib/x11_keys.hpp"

#include <X11/X.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace corvalune::plugin::x11 {
namespace {

using gui::Key;

// Main and keypad keysyms map to the same key, so either one triggers the same command.
constexpr std::array<std::pair<unsigned long, Key>, 34> kKeys{{
    {XK_BackSpace, Key::backspace}, {XK_Tab, Key::tab},           {XK_ISO_Left_Tab, Key::tab},
    {XK_Return, Key::enter},        {XK_KP_Enter, Key::enter},    {XK_Escape, Key::escape},
    {XK_space, Key::space},         {XK_Prior, Key::page_up},     {XK_KP_Prior, Key::page_up},
    {XK_Next, Key::page_down},      {XK_KP_Next, Key::page_down}, {XK_End, Key::end},
    {XK_KP_End, Key::end},          {XK_Home, Key::home},         {XK_KP_Home, Key::home},
    {XK_Left, Key::left},           {XK_KP_Left, Key::left},      {XK_Up, Key::up},
    {XK_KP_Up, Key::up},            {XK_Right, Key::right},       {XK_KP_Right, Key::right},
    {XK_Down, Key::down},           {XK_KP_Down, Key::down},      {XK_Delete, Key::del},
    {XK_KP_Delete, Key::del},       {XK_F1, Key::f1},             {XK_F2, Key::f2},
    {XK_plus, Key::plus},           {XK_KP_Add, Key::plus},       {XK_minus, Key::minus},
    {XK_KP_Subtract, Key::minus},   {XK_equal, Key::equals},      {XK_h, Key::h},
    {XK_a, Key::a},
}};

// Letters come lower-cased: Shift and Caps Lock give the same key.
unsigned long lower(unsigned long keysym) {
    // For example XK_H becomes XK_h, so Shift+H still finds Key::h; keysyms outside A..Z pass
    // through unchanged.
    return keysym >= XK_A && keysym <= XK_Z ? keysym - XK_A + XK_a : keysym;
}

}  // namespace

gui::Mods mods_of(unsigned state) {
    // The fields are in the order ctrl, shift, alt (Mod1), super (Mod4).
    return {(state & ControlMask) != 0, (state & ShiftMask) != 0, (state & Mod1Mask) != 0, (state & Mod4Mask) != 0};
}

std::optional<gui::Key> key_of(unsigned long keysym, unsigned state) {
    const unsigned long sym = lower(keysym);
    // R is matched before the table, which has no entry for it, so without Ctrl it reaches the
    // window only as text.
    if (sym == XK_r) {
        if ((state & ControlMask) != 0) return Key::r;
        return std::nullopt;
    }
    for (const auto& [code, key] : kKeys) {
        // The first matching entry wins; each keysym appears at most once in the table.
        if (code == sym) return key;
    }
    return std::nullopt;
}

bool is_text(char32_t c) {
    // C0 controls and DEL through the C1 range are refused, so 0x7F is not text while 'A' (0x41)
    // is.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // Surrogate code points are never scalar values and are refused.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c <= 0x10FFFF;
}

}  // namespace corvalune::plugin::x11
