// A short generated song made into a video by the real job on its thread
// (the piano's engine, the painter, libx264 and AAC, the index move) and read
// back by FFmpeg's own demuxer and decoders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/video/encode/tests/read_back.hpp"
#include "app/video/job/running.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/smf_builder.hpp"

using namespace corvalune;
using namespace corvalune::video;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

TEST(VideoEndToEnd, ASongBecomesAnMp4ThatPlayersRead) {
    const fs::path dir = fs::temp_directory_path() / ("corvalune_video_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    // A rising figure of six notes over 0.4 s, then a chord held to 1.0 s
    // (120 bpm, 480 ticks a beat: 960 ticks a second).
    smf_builder::Track t;
    for (int i = 0; i < 6; ++i) {
        const auto key = static_cast<std::uint8_t>(60 + 2 * i);
        t.at(i == 0 ? 0 : 36, {0x90, key, 96}).at(36, {0x80, key, 0});
    }
    t.at(0, {0x90, 48, 80}).at(0, {0x90, 55, 80}).at(564, {0x80, 48, 0}).at(0, {0x80, 55, 0});
    const smf_builder::Bytes midi = smf_builder::smf(480, {t.end()});
    std::ofstream(dir / "Rising Figure.mid", std::ios::binary)
        .write(reinterpret_cast<const char*>(midi.data()), static_cast<std::streamsize>(midi.size()));

    Result<Params> params = params::preset("default");
    ASSERT_TRUE(params.ok());
    Job job;
    job.midi = dir / "Rising Figure.mid";
    job.folder = dir / "videos";
    job.engine = [p = *params](double rate) -> Result<std::unique_ptr<stream::Engine>> {
        return std::unique_ptr<stream::Engine>(std::make_unique<stream::SynthEngine>(p, rate, QualityLevel::Draft, 1));
    };
    job.look.title = "Rising Figure";
    job.look.made_with = "Made with Corvalune";
    job.look.landscape = true;
    job.look.card = false;  // 1.0 s of song and 2.0 s more

    std::unique_ptr<Running> running = Running::start(std::move(job), std::nullopt);
    std::optional<Result<Made>> got;
    for (int i = 0; i < 12000 && !got; ++i) {
        got = running->poll();
        if (!got) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(got) << "the job did not finish within two minutes";
    ASSERT_TRUE(got->ok()) << got->error();
    const Made& made = **got;
    EXPECT_EQ(made.path.parent_path(), dir / "videos");
    EXPECT_EQ(made.path.filename().string().rfind("Rising_Figure_", 0), 0u);
    EXPECT_DOUBLE_EQ(made.length, 3.0);

    const std::vector<std::string> boxes = probe::top_boxes(made.path);
    ASSERT_LT(probe::index_of(boxes, "mdat"), boxes.size());
    EXPECT_LT(probe::index_of(boxes, "moov"), probe::index_of(boxes, "mdat"));

    const probe::ReadBack r = probe::read_back(made.path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.rate.num, 30);
    EXPECT_EQ(r.rate.den, 1);
    EXPECT_EQ(r.video_packets, 90u);
    EXPECT_EQ(r.lumas.size(), 90u);
    EXPECT_NEAR(r.video_seconds, 3.0, 1e-9);
    // AAC: 3 s of sound after the encoder's 1024 priming samples.
    EXPECT_EQ(r.sample_rate, 48000);
    EXPECT_EQ(r.channels, 2);
    EXPECT_DOUBLE_EQ(r.audio_seconds, (144000 + 1024) / 48000.0);
    EXPECT_NEAR(r.duration, 3.0 + 1024.0 / 48000.0, 0.03);
    // The piano sounds in the first second.
    double energy = 0.0;
    for (std::size_t i = 1024; i < 1024 + 48000 && i < r.left.size(); ++i) energy += double(r.left[i]) * r.left[i];
    EXPECT_GT(std::sqrt(energy / 48000.0), 0.01);

    // Nothing but the video in the folder.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "videos")) files.push_back(e.path());
    EXPECT_EQ(files, (std::vector<fs::path>{made.path}));
    running.reset();
    fs::remove_all(dir);
}
