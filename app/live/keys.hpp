#pragma once
// The key display: what the on-screen keyboard shows, carried from the thread
// that renders sound to the window's drawing thread. The renderer sends an
// entry for every note it plays, every note-off and every pedal change,
// stamped with the sample time at which it sounds; the window asks once per
// frame what is down at the time being heard.
//
// The sending side never waits. The display may lose entries (a full ring, a
// busy sender); it then starts again from a clean state rather than show a
// key stuck down.
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <mutex>

#include "app/live/ring.hpp"

namespace corvalune::live {

struct KeyEntry {
    std::uint64_t time = 0;  // samples on the renderer's clock
    // 0..127 a key (value ≠ 0: down), 200 sustain, 201 sostenuto, 202 soft
    // (value: the pedal's), 255 reset; other codes are ignored.
    std::uint8_t code = 0;
    std::uint8_t value = 0;
};

inline constexpr std::uint8_t kSustainCode = 200;
inline constexpr std::uint8_t kSostenutoCode = 201;
inline constexpr std::uint8_t kSoftCode = 202;
inline constexpr std::uint8_t kResetCode = 255;

// The display at one moment.
struct KeyView {
    std::bitset<128> held;  // bit k: MIDI key k down
    std::uint8_t sustain = 0;
    std::uint8_t sostenuto = 0;
    std::uint8_t soft = 0;

    friend bool operator==(const KeyView&, const KeyView&) = default;
};

class Keys {
public:
    static constexpr std::size_t kCapacity = 16384;

    Keys() : ring_(kCapacity) {}
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    // Renderer side: queues the entry, or drops it and marks the display lost.
    void send(const KeyEntry& entry);

    // Window side: the display after every entry up to `time`, applied in
    // arrival order; later entries wait (and so do those behind them).
    KeyView at(std::uint64_t time);

private:
    void apply(const KeyEntry& e);

    std::mutex sender_;  // only ever tried: makes the producing end shareable
    Ring<KeyEntry> ring_;
    std::mutex receiver_;
    std::deque<KeyEntry> waiting_;  // under receiver_
    KeyView view_;                  // under receiver_
    std::atomic<bool> lost_{false};
};

}  // namespace corvalune::live
