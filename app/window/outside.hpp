#pragma once
// What the stand-alone window reaches outside itself: the output starter, the
// MIDI ports, the OSC link, the video maker, the desktop's dialogs and the
// file manager (the clipboard and the file opener are the window's Shell). The window holds them as replaceable parts so that tests
// can stand in for each; the plug-in reaches none of them.
//
// The video maker is behind an interface of its own for a second reason: it
// links the encoder and so FFmpeg, which the plug-in must never load. The
// real maker lives in the window's "maker" library, which only stand-alone
// programs link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/browse.hpp"
#include "app/devices/midi_input.hpp"
#include "app/osc/asks.hpp"
#include "app/video/job/job.hpp"
#include "app/video/watch.hpp"
#include "engine/util/result.hpp"

namespace corvalune::live {

class Player;

// One start attempt on one output kind: delay (s), kind, rate.
using Opener = std::function<Result<std::unique_ptr<Player>>(double, std::uint32_t, std::uint32_t)>;

// The OSC link with the composing application as the window polls it.
class Link {
public:
    virtual ~Link() = default;
    // The port the link is bound to.
    virtual std::uint16_t port() const = 0;
    // The oldest waiting ask of each kind, or none; never blocks.
    virtual std::optional<osc::VideoAsk> take_video() = 0;
    virtual std::optional<osc::RenderAsk> take_render() = 0;
    virtual std::optional<osc::PresetAsk> take_preset() = 0;
};

// Opens the link on a port for a player, answering pings with a name; the
// error texts of osc::listen.
using Listener = std::function<Result<std::unique_ptr<Link>>(std::uint16_t, const Player&, std::string)>;

// A video job running on its own thread. Dropping it cancels an unfinished
// job and waits for its thread.
class VideoRun {
public:
    virtual ~VideoRun() = default;
    // None while the job runs (a "progress" reply goes to the requester at
    // most once a second); its answer once it has one, the requester told
    // "done", "cancelled" or "failed"; the work-stopped error when the thread
    // ended without an answer.
    virtual std::optional<Result<video::Made>> poll() = 0;
    // The share done (whole percent) and the time-left text ("m:ss left", or
    // empty while there is no estimate).
    virtual std::pair<std::int32_t, std::string> progress() const = 0;
    // The job's shared progress record; the window raises its cancel flag.
    virtual video::Watch& watch() = 0;
    // Whether a requester is told of the job's progress.
    virtual bool has_requester() const = 0;
};

class VideoMaker {
public:
    virtual ~VideoMaker() = default;
    // Starts the job on its own thread and tells the requester "started".
    virtual std::unique_ptr<VideoRun> start(video::Job job, std::optional<video::hand::Address> reply_to) = 0;
    // The output folder of a folder choice, the player's own being given.
    virtual std::filesystem::path dir(video::Folder choice, const std::filesystem::path& player_folder) = 0;
    // One "/cv/video" reply to a requester (nothing without one).
    virtual void reply(const std::optional<video::hand::Address>& to, std::string_view status, std::int32_t number,
                       std::string_view text) = 0;
};

struct Outside {
    Opener open;
    // The MIDI ports; null for the system's.
    devices::midi::MidiSystem* midi = nullptr;
    // Empty: the link never opens (the error is said on the status line).
    Listener listen;
    // Null: videos cannot be made by this program.
    std::shared_ptr<VideoMaker> videos;
    std::function<Status(const std::filesystem::path&)> show_in_folder;
    // The Open MIDI… dialog (given the last file), the picture dialog and the
    // colour chooser: each answers through a channel polled once a frame.
    std::function<browse::PathAnswer(const std::optional<std::filesystem::path>&)> midi_box;
    std::function<browse::PathAnswer(browse::Kind)> picture_box;
    std::function<browse::ColourAnswer(browse::Rgb)> colour_box;
    // The video settings file the make-video dialog opens with and keeps
    // into; none: it starts from the defaults and keeps nothing.
    std::optional<std::filesystem::path> settings;
    // Now, for the once-a-second looks at the MIDI ports and the OSC port.
    std::function<std::chrono::steady_clock::time_point()> now;

    // This desktop's: real players, MIDI ports, OSC link, dialogs and file
    // manager; no video maker (see the file's comment).
    static Outside desktop();
};

}  // namespace corvalune::live
