/*
 * Test doubles for what the stand-alone window reaches outside itself, each keeping what it was
 * asked in public fields that tests set and read. outside() gathers them into an Outside, setting
 * open and listen only when Outputs or Links are given, and use_desk points the window's clipboard
 * and file opener at the same Desk. The lambdas hold the Desk, Outputs and Links by reference, so
 * these must outlive the window that keeps them. Shared state lets a test see a video run's answer
 * and its end after the window has dropped it.
 */
#pragma once
// Stand-ins for what the stand-alone window reaches outside itself: output
// players, MIDI ports, the OSC link, the video maker, the dialogs and the
// clipboard. Each records what the window asked of it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/window/lite.hpp"

namespace corvalune::live::testing {

// Players on the silent output in place of the devices; kinds in `failing`
// fail with "kind {} failed.".
struct Outputs {
    // Each kind is pushed before the failing check, so failed attempts are recorded too.
    std::vector<std::uint32_t> asked;
    std::set<std::uint32_t> failing;

    Opener opener() {
        return [this](double delay, std::uint32_t kind, std::uint32_t rate) -> Result<std::unique_ptr<Player>> {
            asked.push_back(kind);
            if (failing.contains(kind)) return Error{"kind " + std::to_string(kind) + " failed."};
            // Only the host kind gets open_player with the asked kind and rate; every other kind
            // opens the silent output with rate 0.
            if (kind == kHostOutput) return open_player(delay, kind, rate);
            return open_player(delay, kSilentOutput, 0);
        };
    }
};

class FakeConnection final : public devices::midi::MidiConnection {
public:
    // Counts open connections through the shared int, one up on making and one down on
    // destruction; the shared_ptr keeps the counter alive after Ports is gone.
    explicit FakeConnection(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
    ~FakeConnection() override { --*open_; }

private:
    std::shared_ptr<int> open_;
};

struct Ports final : devices::midi::MidiSystem {
    std::vector<std::string> names;
    std::set<std::string> refusing;
    // Set: every back end fails to start, and the listing says so.
    std::optional<std::string> fault;
    int listed = 0;
    std::shared_ptr<int> open_connections = std::make_shared<int>(0);

    std::vector<std::string> ports() override {
        // Counted on every call, even when fault is set, in which case the list is empty.
        ++listed;
        return fault ? std::vector<std::string>{} : names;
    }
    std::optional<std::string> listing_fault() const override { return fault; }
    Result<std::unique_ptr<devices::midi::MidiConnection>> open(
        const std::string& name, std::function<void(std::span<const std::uint8_t>)>) override {
        // Any name outside refusing opens, even one that is not in names.
        if (refusing.contains(name)) return Error{"busy"};
        return std::unique_ptr<devices::midi::MidiConnection>(std::make_unique<FakeConnection>(open_connections));
    }
};

struct FakeLink final : Link {
    std::uint16_t bound = 9000;
    std::deque<osc::VideoAsk> videos;
    std::deque<osc::RenderAsk> renders;
    std::deque<osc::PresetAsk> presets;

    std::uint16_t port() const override { return bound; }
    template <typename T>
    static std::optional<T> pop(std::deque<T>& q) {
        if (q.empty()) return std::nullopt;
        T item = std::move(q.front());
        q.pop_front();
        return item;
    }
    std::optional<osc::VideoAsk> take_video() override { return pop(videos); }
    std::optional<osc::RenderAsk> take_render() override { return pop(renders); }
    std::optional<osc::PresetAsk> take_preset() override { return pop(presets); }
};

// Opens FakeLinks, or fails with "port {} is in use by another program"
// while `busy`; `link` is the last one opened.
struct Links {
    bool busy = false;
    int opened = 0;
    FakeLink* link = nullptr;

    Listener listener() {
        // A busy listener fails without counting; otherwise link keeps a raw pointer into the
        // object handed to the window, valid only while the window holds it.
        return [this](std::uint16_t port, const Player&, std::string name) -> Result<std::unique_ptr<Link>> {
            EXPECT_EQ(name, "Corvalune Player");
            if (busy) return Error{"port " + std::to_string(port) + " is in use by another program"};
            ++opened;
            auto l = std::make_unique<FakeLink>();
            l->bound = port;
            link = l.get();
            return std::unique_ptr<Link>(std::move(l));
        };
    }
};

// A job that answers when told to.
struct FakeRun final : VideoRun {
    // Held by both the run and the maker, so a test can read dropped and set answer after the
    // window has destroyed the run.
    struct Shared {
        std::optional<Result<video::Made>> answer;
        std::pair<std::int32_t, std::string> progress{0, ""};
        bool dropped = false;
    };
    std::shared_ptr<Shared> shared;
    video::Watch watching;
    bool requester = false;

    // Each answer is given once; later polls get none until the test sets another.
    std::optional<Result<video::Made>> poll() override { return std::exchange(shared->answer, std::nullopt); }
    std::pair<std::int32_t, std::string> progress() const override { return shared->progress; }
    video::Watch& watch() override { return watching; }
    bool has_requester() const override { return requester; }
    ~FakeRun() override { shared->dropped = true; }
};

// 127.0.0.1 at a port, as a video reply's address.
inline video::hand::Address loopback(std::uint16_t port) {
    video::hand::Address a;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // Port and address are put into network byte order; for port 9000 htons gives the bytes 0x23
    // 0x28 in that order.
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&a.storage, &in, sizeof in);
    // The length tells readers of storage how many bytes hold the sockaddr_in.
    a.length = sizeof in;
    return a;
}

struct Reply {
    std::optional<video::hand::Address> to;
    std::string status;
    std::int32_t number = 0;
    std::string text;
};

struct FakeMaker final : VideoMaker {
    std::vector<video::Job> jobs;
    std::vector<std::optional<video::hand::Address>> reply_tos;
    std::vector<std::shared_ptr<FakeRun::Shared>> runs;
    std::vector<FakeRun*> live_runs;
    std::vector<Reply> replies;

    // requester is true exactly when a reply address came; live_runs holds raw pointers that stay
    // valid only until the window releases the run, while runs keeps each Shared readable
    // afterwards.
    std::unique_ptr<VideoRun> start(video::Job job, std::optional<video::hand::Address> reply_to) override {
        jobs.push_back(std::move(job));
        auto run = std::make_unique<FakeRun>();
        run->shared = std::make_shared<FakeRun::Shared>();
        run->requester = reply_to.has_value();
        reply_tos.push_back(std::move(reply_to));
        runs.push_back(run->shared);
        live_runs.push_back(run.get());
        return run;
    }
    std::filesystem::path dir(video::Folder choice, const std::filesystem::path& player_folder) override {
        // Any choice other than Player gets the same fixed folder.
        return choice == video::Folder::Player ? player_folder : std::filesystem::path("/composer/videos");
    }
    void reply(const std::optional<video::hand::Address>& to, std::string_view status, std::int32_t number,
               std::string_view text) override {
        replies.push_back({to, std::string(status), number, std::string(text)});
    }
};

// The desktop: dialogs answered by the test, a clipboard and a file opener
// that record.
struct Desk {
    std::vector<std::string> copied;
    std::optional<std::string> copy_fails;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> shown;
    std::optional<std::string> open_fails;
    int midi_boxes = 0;
    std::optional<desktop::Sender<std::optional<std::filesystem::path>>> midi_answer;
    std::optional<desktop::Sender<std::optional<std::filesystem::path>>> picture_answer;
    std::optional<desktop::Sender<std::optional<browse::Rgb>>> colour_answer;
    std::vector<browse::Kind> picture_kinds;
    std::vector<browse::Rgb> colour_starts;
    // The window reads time through o.now from this field, so time passes only when a test moves
    // it.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

inline Outside outside(Desk& desk, Outputs* outputs, Ports* ports, Links* links, std::shared_ptr<VideoMaker> maker,
                       std::optional<std::filesystem::path> settings) {
    Outside o;
    if (outputs) o.open = outputs->opener();
    o.midi = ports;
    if (links) o.listen = links->listener();
    o.videos = std::move(maker);
    // The path is recorded before open_fails is checked, so a failed attempt is recorded too;
    // shell.open fails on the same field.
    o.show_in_folder = [&desk](const std::filesystem::path& path) -> Status {
        desk.shown.push_back(path);
        if (desk.open_fails) return Error{*desk.open_fails};
        return {};
    };
    // Each opening counts and replaces the stored sender, so only the latest dialog can be
    // answered through midi_answer.
    o.midi_box = [&desk](const std::optional<std::filesystem::path>&) {
        ++desk.midi_boxes;
        auto [sender, receiver] = desktop::answer_channel<std::optional<std::filesystem::path>>();
        desk.midi_answer = sender;
        return receiver;
    };
    o.picture_box = [&desk](browse::Kind kind) {
        desk.picture_kinds.push_back(kind);
        auto [sender, receiver] = desktop::answer_channel<std::optional<std::filesystem::path>>();
        desk.picture_answer = sender;
        return receiver;
    };
    o.colour_box = [&desk](browse::Rgb start) {
        desk.colour_starts.push_back(start);
        auto [sender, receiver] = desktop::answer_channel<std::optional<browse::Rgb>>();
        desk.colour_answer = sender;
        return receiver;
    };
    o.settings = std::move(settings);
    o.now = [&desk] { return desk.clock; };
    return o;
}

// The window's clipboard and file opener, recording into the desk.
inline void use_desk(Lite& lite, Desk& desk) {
    // The text is recorded before copy_fails is checked, so a failed copy still appears in copied.
    lite.shell.copy = [&desk](std::string_view text) -> Status {
        desk.copied.emplace_back(text);
        if (desk.copy_fails) return Error{*desk.copy_fails};
        return {};
    };
    lite.shell.open = [&desk](std::string_view target) -> Status {
        desk.opened.emplace_back(target);
        if (desk.open_fails) return Error{*desk.open_fails};
        return {};
    };
}

}  // namespace corvalune::live::testing
