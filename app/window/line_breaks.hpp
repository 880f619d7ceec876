#pragma once
// Where a wrapped text breaks: only at spaces. The toolkit's own wrap also
// breaks after a full stop or a comma, which cuts numbers such as -24.8 and
// web addresses such as kelm-music-labs.example/corvalune-player in two.
#include <functional>
#include <string>
#include <string_view>

namespace corvalune::gui {

// The text with a line feed in place of each space where the next word would
// reach past `width` (as `measure` gives the width of a piece of a line). A
// word wider than a whole line keeps a line of its own.
std::string break_at_spaces(std::string_view text, float width,
                            const std::function<float(std::string_view)>& measure);

// The same, measured in the current context's current font.
std::string break_at_spaces(std::string_view text, float width);

}  // namespace corvalune::gui
