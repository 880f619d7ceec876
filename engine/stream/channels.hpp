#pragma once
// One voice's working channels over one segment: its left (or mono) and
// right channel, the left-only and right-only lanes of hard-panned
// oscillators, and its less send. All the same length, the voice's frames in
// the segment; index 0 is the voice's first frame.
#include <cstddef>
#include <span>

namespace corvalune::stream::synth {

struct Channels {
    std::span<float> left;
    std::span<float> right;
    std::span<float> left_only;
    std::span<float> right_only;
    std::span<float> less;

    std::size_t size() const { return left.size(); }

    // Frames pos..pos + len of every channel.
    Channels sub(std::size_t pos, std::size_t len) const {
        return {left.subspan(pos, len), right.subspan(pos, len), left_only.subspan(pos, len),
                right_only.subspan(pos, len), less.subspan(pos, len)};
    }
};

}  // namespace corvalune::stream::synth
