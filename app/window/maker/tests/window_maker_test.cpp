/*
 * Checks that a job whose engine cannot be built fails, answers exactly once with an error, and
 * tells its requester "started" and then "failed". A direct reply sent afterwards must arrive
 * after those. Recorded takes the place of the network post and keeps each reply's status word so
 * the order can be compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/window/maker/maker.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using corvalune::test_support::eventually;

namespace {

// Keeps the replies' status words instead of sending them.
struct Recorded final : video::hand::Post {
    std::mutex lock;
    std::vector<std::string> words;
    void send(const video::hand::Address&, std::span<const std::uint8_t> datagram) override {
        std::vector<osc::Message> out;
        // Decodes the datagram into OSC messages; only "/cv/video" messages whose first argument
        // is a string keep a word.
        osc::element(datagram, std::nullopt, out, 0);
        // send runs on the job's thread while the test reads words, so the list is guarded by the
        // same mutex on both sides.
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
    // A MIDI file that does not exist, together with an engine factory that always errs, makes the
    // job fail.
    job.midi = std::filesystem::temp_directory_path() / "corvalune_no_such_song.mid";
    job.folder = std::filesystem::temp_directory_path();
    job.engine = [](double) -> Result<std::unique_ptr<stream::Engine>> { return Error{"no engine"}; };
    std::unique_ptr<live::VideoRun> run = maker->start(std::move(job), video::hand::Address::loopback(9));
    EXPECT_TRUE(run->has_requester());
    EXPECT_FALSE(run->watch().cancel.load());
    std::optional<Result<video::Made>> answer;
    // Polls repeatedly until the job gives its answer, storing that answer for the checks below.
    ASSERT_TRUE(eventually([&] { return (answer = run->poll()).has_value(); })) << "no answer";
    ASSERT_FALSE(*answer);
    EXPECT_FALSE(answer->error().empty());
    // After the one answer has been taken, poll has nothing more to give.
    EXPECT_FALSE(run->poll());  // once
    maker->reply(video::hand::Address::loopback(9), "busy", 0, "");
    const std::lock_guard hold(post->lock);
    // A job that takes over a second to fail also sends progress on the way.
    std::vector<std::string> words = post->words;
    // Progress words depend on how long the failure takes, so they are removed before the order is
    // compared.
    std::erase(words, "progress");
    EXPECT_EQ(words, (std::vector<std::string>{"started", "failed", "busy"}));
}
