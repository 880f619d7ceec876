/*
 * Adapts video::Running to the window's VideoRun and VideoMaker interfaces. Maker keeps one set of
 * Running options, starts every job with it and sends every direct reply through its post. Run
 * owns one running job. It passes poll and watch straight through, works out progress from the
 * job's watch record, and reports a requester when the job holds a reply address.
 */
#include "app/window/maker/maker.hpp"

#include <utility>

namespace corvalune::live {
namespace {

class Run final : public VideoRun {
public:
    explicit Run(std::unique_ptr<video::Running> running) : running_(std::move(running)) {}
    std::optional<Result<video::Made>> poll() override { return running_->poll(); }
    std::pair<std::int32_t, std::string> progress() const override {
        // Worked out afresh on each call from the shared watch record and the current clock, so
        // two calls on an unchanged job can still give different time-left texts.
        return video::progress_reply(running_->watch(), video::Running::Clock::now());
    }
    video::Watch& watch() override { return running_->watch(); }
    bool has_requester() const override { return running_->reply_to().has_value(); }

private:
    std::unique_ptr<video::Running> running_;
};

class Maker final : public VideoMaker {
public:
    explicit Maker(video::Running::Options options) : options_(std::move(options)) {}

    std::unique_ptr<VideoRun> start(video::Job job, std::optional<video::hand::Address> reply_to) override {
        // Every job started by this maker gets the same options_, so their replies go through the
        // same post.
        return std::make_unique<Run>(video::Running::start(std::move(job), std::move(reply_to), options_));
    }
    std::filesystem::path dir(video::Folder choice, const std::filesystem::path& player_folder) override {
        return video::Request::dir(choice, player_folder);
    }
    void reply(const std::optional<video::hand::Address>& to, std::string_view status, std::int32_t number,
               std::string_view text) override {
        // Dereferences options_.post, so a maker that is asked to reply must have been built with
        // a post set.
        video::hand::reply(*options_.post, to, status, number, text);
    }

private:
    video::Running::Options options_;
};

}  // namespace

std::shared_ptr<VideoMaker> video_maker(video::Running::Options options) {
    return std::make_shared<Maker>(std::move(options));
}

}  // namespace corvalune::live
