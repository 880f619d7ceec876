#pragma once
// What one process call hands on to the player: the host's note events and
// parameter changes as timed player events, and the block's audio written
// to a stereo or a mono output.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/stream/event.hpp"
#include "plugin/vst3/processor.hpp"

namespace corvalune::plugin {

// Where the block's events go, in the order they are read. offset is the
// sample within the block, already clamped into it. A note-on carries the
// host's velocity as 1..127: the player maps it through its velocity table.
class Schedule {
public:
    virtual void at(vst3::int32 offset, std::uint8_t channel, stream::EventKind event) = 0;

protected:
    ~Schedule() = default;
};

// The last host values of parameters 0, 1 and 2, stored as the host sent
// them. The audio thread writes them and the controller reads them, each as
// one 64-bit access.
using PedalValues = std::array<std::atomic<double>, 3>;

// Reads the note events, then the parameter changes, of a block of n samples
// (n >= 0) into `to`: note-ons and note-offs of keys 21..108, pedal changes of
// parameters 0..2 (their values also stored in `pedals`), and for every point
// of parameters 3 and 4 the note-offs of every key on every channel and the
// three pedals lifted. Missing lists and failed reads are skipped.
void read_host_events(const vst3::ProcessData& data, vst3::int32 n, PedalValues& pedals, Schedule& to);

// The scratch length of a mono output: a block longer than this is rendered
// in pieces of it.
inline constexpr std::size_t kScratch = 8192;

// Renders n samples with render(left, right, count) into the output. With
// both channels it renders straight into them. Otherwise it renders pieces
// of at most the scratch length into the scratch buffers and writes the
// average of the two into left when there is one: without any channel the
// block is still rendered, so the player's clock keeps pace.
template <typename Render>
void render_block(float* left, float* right, std::size_t n, std::span<float, kScratch> scratch_left,
                  std::span<float, kScratch> scratch_right, Render&& render) {
    if (n == 0) return;
    if (left != nullptr && right != nullptr) {
        render(left, right, n);
        return;
    }
    for (std::size_t done = 0; done < n;) {
        const std::size_t count = std::min(kScratch, n - done);
        render(scratch_left.data(), scratch_right.data(), count);
        if (left != nullptr) {
            for (std::size_t i = 0; i < count; ++i) left[done + i] = (scratch_left[i] + scratch_right[i]) * 0.5f;
        }
        done += count;
    }
}

}  // namespace corvalune::plugin
