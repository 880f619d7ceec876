#pragma once
// The bundled piano-roll recordings as engine events, for tests that play a
// real performance.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/stream/event.hpp"
#include "engine/stream/midi.hpp"

namespace corvalune::stream::test {

// The events of tests/fixtures/midi/music/<name> before `seconds`.
inline std::vector<Event> fixture_events(const std::string& name, double seconds) {
    const std::filesystem::path path = std::filesystem::path(CORVALUNE_FIXTURES) / "music" / name;
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto perf = midi::parse(bytes);
    EXPECT_TRUE(perf.ok()) << path;
    std::vector<Event> out;
    if (!perf.ok()) return out;
    for (const Event& e : perf->events)
        if (e.time < seconds) out.push_back(e);
    return out;
}

}  // namespace corvalune::stream::test
