// The instance's player on the plug-in's classes linked in: when it is built,
// kept, rebuilt and dropped, what the state calls do to it, and the same bits
// as the loaded bundle gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/lib/plugin.hpp"
#include "plugin/testing/host_objects.hpp"
#include "plugin/testing/sequence.hpp"

using namespace corvalune;
using namespace corvalune::plugin;
using namespace corvalune::testing;

namespace {

// One instance, terminated and released at the end.
class Instance {
public:
    Instance() : p_(Plugin::make()) { p_->initialize(&app_); }
    ~Instance() {
        p_->terminate();
        EXPECT_EQ(p_->release(), 0u);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    Plugin* operator->() const { return p_; }
    Plugin& operator*() const { return *p_; }

    // What the kept player holds now, read under its lock.
    struct Seen {
        const live::HostedPlayer* player = nullptr;
        std::uint32_t rate = 0;
        std::string state;
        std::string host_info;
        std::uint64_t told = 0;
    };
    Seen seen() const {
        KeptPlayer& kept = *p_->kept_player();
        std::lock_guard hold(kept.lock);
        if (!kept.kept) return {};
        live::HostedPlayer& player = *kept.kept->player;
        return {&player, kept.kept->rate, player.piano(), player.lite().host_info, kept.kept->told};
    }

    tresult setup(double rate, int32 block = 512) {
        ProcessSetup setup{kRealtime, kSample32, block, rate};
        return p_->setupProcessing(&setup);
    }
    tresult set_state(const std::string& text) {
        MemoryStream stream(text);
        return p_->set_state(&stream);
    }

private:
    HostApplication app_{u"Linked Host"};
    Plugin* p_;
};

// Each room change builds an engine, which is slow under the sanitizers:
// these texts keep the Studio, which every player starts with.
const std::string kQuiet = "Corvalune Player\nroom=Studio\nvolume=-6\n";
const std::string kHall = "Corvalune Player\nroom=Concert Hall\nvolume=3.5\n";

TEST(PluginPlayer, BuiltOnceForARateRebuiltForAnotherWithItsState) {
    Instance plugin;
    EXPECT_EQ(plugin.seen().player, nullptr);
    EXPECT_EQ(plugin->getLatencySamples(), 0u);

    // Activation before any set-up builds a player at 48000 Hz.
    ASSERT_EQ(plugin->setActive(1), kResultOk);
    const Instance::Seen first = plugin.seen();
    ASSERT_NE(first.player, nullptr);
    EXPECT_EQ(first.rate, 48000u);
    EXPECT_EQ(first.state, "Corvalune Player\nroom=Studio\nvolume=0\n");
    EXPECT_EQ(first.host_info, "Linked Host, 48000 Hz");
    EXPECT_EQ(first.told, live::told_of(first.state));
    // The scheduling delay of 10 ms and the limiter's look-ahead of 5 ms.
    EXPECT_EQ(plugin->getLatencySamples(), 480u + 240u);

    ASSERT_EQ(plugin.set_state("Corvalune Player\nvolume=-6.0\n"), kResultOk);
    EXPECT_EQ(plugin.seen().state, kQuiet);
    // The fingerprint is of the text as the player writes it.
    EXPECT_EQ(plugin.seen().told, live::told_of(kQuiet));

    // A rate that rounds to the same keeps the player; the host line learns
    // the largest block.
    ASSERT_EQ(plugin.setup(48000.4, 1024), kResultOk);
    const Instance::Seen kept = plugin.seen();
    EXPECT_EQ(kept.player, first.player);
    EXPECT_EQ(kept.host_info, "Linked Host, 48000 Hz, largest block 1024");

    // Another rate rebuilds it with the same state.
    ASSERT_EQ(plugin.setup(44100.0, 256), kResultOk);
    const Instance::Seen rebuilt = plugin.seen();
    EXPECT_EQ(rebuilt.rate, 44100u);
    EXPECT_EQ(rebuilt.state, kQuiet);
    EXPECT_EQ(rebuilt.host_info, "Linked Host, 44100 Hz, largest block 256");
    EXPECT_EQ(plugin->getLatencySamples(), 441u + 220u);

    // A refused rate stores nothing and keeps the player.
    EXPECT_EQ(plugin.setup(7999.0), kResultFalse);
    EXPECT_EQ(plugin.seen().rate, 44100u);

    // terminate lets go of the player and its render side.
    ASSERT_EQ(plugin->terminate(), kResultOk);
    EXPECT_EQ(plugin.seen().player, nullptr);
    EXPECT_EQ(plugin->getLatencySamples(), 0u);
}

TEST(PluginPlayer, AStateBeforeAnyPlayerWaitsForIt) {
    Instance plugin;
    ASSERT_EQ(plugin.set_state(kHall), kResultOk);
    ASSERT_EQ(plugin.set_state(kQuiet), kResultOk);  // the later one replaces it
    // Neither a refused text nor one that is no state text replaces it.
    EXPECT_EQ(plugin.set_state("Corvalune Player\nroom=Attic\n"), kResultFalse);
    EXPECT_EQ(plugin.set_state("corvalune player\nroom=Studio\n"), kResultFalse);
    EXPECT_EQ(plugin.seen().player, nullptr);

    MemoryStream out;
    ASSERT_EQ(plugin->get_state(&out), kResultOk);  // builds the player
    EXPECT_EQ(out.written, kQuiet);
    EXPECT_EQ(plugin.seen().state, kQuiet);

    // The same bytes back change nothing and build nothing.
    const Instance::Seen before = plugin.seen();
    ASSERT_EQ(plugin.set_state(out.written), kResultOk);
    EXPECT_EQ(plugin.seen().player, before.player);
    EXPECT_EQ(plugin.seen().state, kQuiet);

    // Writes in pieces go on where the last stopped; a failing write or one
    // that takes nothing fails the call.
    struct Case {
        const char* what;
        int piece, fail_at, zero_at;
        tresult result;
    };
    const Case cases[] = {
        {"in short writes", 5, 0, 0, kResultOk},
        {"a failing write", 5, 3, 0, kResultFalse},
        {"a write of nothing", 5, 0, 2, kResultFalse},
    };
    for (const Case& c : cases) {
        MemoryStream piecewise;
        piecewise.piece = c.piece;
        piecewise.fail_write_at = c.fail_at;
        piecewise.zero_write_at = c.zero_at;
        EXPECT_EQ(plugin->get_state(&piecewise), c.result) << c.what;
        if (c.result == kResultOk) {
            EXPECT_EQ(piecewise.written, kQuiet) << c.what;
        }
    }

    // After terminate a waiting text is applied by the next player.
    ASSERT_EQ(plugin->terminate(), kResultOk);
    ASSERT_EQ(plugin.set_state("\r\n  Corvalune Player\r\nvolume = 1\nvolume=2.25\n"), kResultOk);
    ASSERT_EQ(plugin->setActive(1), kResultOk);
    EXPECT_EQ(plugin.seen().state, "Corvalune Player\nroom=Studio\nvolume=2.25\n");
}

// The same sequence of process calls on the bundle, loaded by the test host
// in a process of its own with RTLD_LOCAL, and on the classes linked in here
// gives the same bits. The bundle's FFT library must use the deterministic
// sine and cosine it carries: in the test host's process nothing else
// provides them.
TEST(PluginPlayer, TheLoadedBundleGivesTheSameBits) {
    // Both sides compute everything afresh: nothing is read from the cache
    // the other side may have written.
    ASSERT_EQ(setenv("CORVALUNE_NO_CACHE", "1", 1), 0);
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("corvalune_same_bits_" + std::to_string(getpid()));
    const std::string command = std::string("CORVALUNE_SAME_BITS_OUT='") + file.string() + "' '" +
                                CORVALUNE_VST3_HOST_TEST + "' --gtest_filter=SameBitsChild.* > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);

    std::vector<float> here;
    {
        Instance plugin;
        here = play_sequence(*plugin, *plugin);
    }
    ASSERT_EQ(here.size(), static_cast<std::size_t>(kSequenceBlocks) * kSequenceBlock * 7 / 4);
    ASSERT_EQ(bytes.size(), here.size() * sizeof(float));
    std::vector<float> there(here.size());
    std::memcpy(there.data(), bytes.data(), bytes.size());
    std::size_t differ = 0, sounding = 0;
    for (std::size_t i = 0; i < here.size(); ++i) {
        differ += std::memcmp(&here[i], &there[i], sizeof(float)) != 0;
        sounding += here[i] != 0.0f;
    }
    EXPECT_EQ(differ, 0u) << "of " << here.size() << " samples";
    EXPECT_GT(sounding, here.size() / 2);
}

}  // namespace
