#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/window/maker/maker.hpp"

using namespace corvalune;
using namespace std::chrono_literals;

namespace {

// Keeps the replies' status words instead of sending them.
struct Recorded final : video::hand::Post {
    std::mutex lock;
    std::vector<std::string> words;
    void send(const video::hand::Address&, std::span<const std::uint8_t> datagram) override {
        std::vector<osc::Message> out;
        osc::element(datagram, std::nullopt, out, 0);
        const std::lock_guard hold(lock);
        for (const osc::Message& m : out) {
            if (m.address == "/cv/video" && !m.args.empty() && m.args[0].if_string()) words.push_back(*m.args[0].if_string());
        }
    }
};

}  // namespace

TEST(WindowVideoMaker, AJobThatFailsAnswersOnceAndTellsItsRequester) {
    auto post = std::make_shared<Recorded>();
    video::Running::Options options;
    options.post = post;
    const std::shared_ptr<live::VideoMaker> maker = live::video_maker(options);
    EXPECT_EQ(maker->dir(video::Folder::Player, "/home/me/videos"), "/home/me/videos");

    video::Job job;
    job.midi = std::filesystem::temp_directory_path() / "corvalune_no_such_song.mid";
    job.folder = std::filesystem::temp_directory_path();
    job.engine = [](double) -> Result<std::unique_ptr<stream::Engine>> { return Error{"no engine"}; };
    std::unique_ptr<live::VideoRun> run = maker->start(std::move(job), video::hand::Address::loopback(9));
    EXPECT_TRUE(run->has_requester());
    EXPECT_FALSE(run->watch().cancel.load());
    std::optional<Result<video::Made>> answer;
    for (int i = 0; i < 1000 && !answer; ++i) {
        answer = run->poll();
        if (!answer) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_FALSE(answer->error().empty());
    EXPECT_FALSE(run->poll());  // once
    maker->reply(video::hand::Address::loopback(9), "busy", 0, "");
    const std::lock_guard hold(post->lock);
    EXPECT_EQ(post->words, (std::vector<std::string>{"started", "failed", "busy"}));
}
