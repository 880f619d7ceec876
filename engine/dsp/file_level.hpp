#pragma once
// The level rule of audio written to a file (a render to FLAC, a video's
// sound): a loudness target, peak normalisation, or the samples as they are.
#include <span>
#include <string>
#include <vector>

namespace corvalune {

struct FileLevel {
    enum class Kind { Loudness, Peak, AsIs };

    Kind kind = Kind::AsIs;
    double target = 0.0;  // LUFS, for Kind::Loudness

    static FileLevel loudness(double target) { return {Kind::Loudness, target}; }
    static FileLevel peak() { return {Kind::Peak, 0.0}; }
    static FileLevel as_is() { return {Kind::AsIs, 0.0}; }

    // What both file writers of the player use.
    static FileLevel standard() { return loudness(-14.0); }

    // Levels left and right in place by the rule and returns a one-line report
    // ("silence" when there is nothing to level). Never fails.
    std::string apply(std::vector<float>& left, std::vector<float>& right, double rate) const;
};

}  // namespace corvalune
