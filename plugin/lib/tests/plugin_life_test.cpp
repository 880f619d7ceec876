// The rate a player is built for and the host line of the About box.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin/lib/plugin.hpp"

using namespace corvalune::plugin;

namespace {

TEST(PluginLife, PlayerRate) {
    const std::pair<double, std::uint32_t> cases[] = {
        {0.0, 48000},  // before the host gave a rate
        {44100.0, 44100},
        {48000.4, 48000},
        {48000.5, 48001},  // halves away from zero
        {8000.0, 8000},
        {768000.0, 768000},
        {0.4, 48000},
    };
    for (const auto& [host, rate] : cases) EXPECT_EQ(player_rate(host), rate) << host;
}

TEST(PluginLife, HostInformationText) {
    EXPECT_EQ(host_info("Ardour", 48000, 1024), "Ardour, 48000 Hz, largest block 1024");
    EXPECT_EQ(host_info("Ardour", 44100, 0), "Ardour, 44100 Hz");
    EXPECT_EQ(host_info("", 96000, 256), "a host that did not give its name, 96000 Hz, largest block 256");
    EXPECT_EQ(host_info("", 48000, 0), "a host that did not give its name, 48000 Hz");
}

}  // namespace
