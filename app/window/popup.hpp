#pragma once
// The pop-up frame of the help, the About box and the audio-saved box: a
// dimming layer over the whole window and a framed box in its centre with a
// vertical scroll area. A click on the layer (not on the box) is reported,
// and the caller decides whether it closes the box.
#include <imgui.h>

#include <string>
#include <type_traits>
#include <utility>

namespace corvalune::gui {

// The most the scroll area shows of its content, in points, for a window of
// the given height in points: the height less 24 points above and below, and
// never below 60.
float scroll_height(float window_height);

struct PopUp {
    std::string title;  // may be empty

    // Draws the layer and the box, and in the box the body, a function of no
    // arguments. The answer is the body's result (nothing for a body without
    // one) and whether the layer was clicked in this frame.
    template <typename Body>
    auto show(Body&& body) {
        const bool outside = begin();
        if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
            body();
            end();
            return outside;
        } else {
            auto answer = body();
            end();
            return std::pair{std::move(answer), outside};
        }
    }

private:
    bool begin();
    void end();
};

}  // namespace corvalune::gui
