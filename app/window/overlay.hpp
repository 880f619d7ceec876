#pragma once
// The overlay shown above the main panel: at most one at a time.
#include <optional>
#include <variant>

namespace corvalune::live {

struct Help {
    friend bool operator==(const Help&, const Help&) = default;
};

struct About {
    bool copied = false;   // the details were copied to the clipboard
    bool credits = false;  // the credits column is shown
    friend bool operator==(const About&, const About&) = default;
};

using Over = std::variant<Help, About>;

}  // namespace corvalune::live
