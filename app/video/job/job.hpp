#pragma once
// A video job: one MIDI song made into one MP4 file in a folder, on a thread
// of its own. The job reads the song, cleans up work files that died with
// their process, checks the free space, renders the sound, encodes the
// frames into a work file, moves the index in front of the media data into a
// second work file and renames that into place. Only the rename makes a file
// with the final name appear; the two work files are deleted however the job
// ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop/env.hpp"
#include "app/desktop/touch.hpp"
#include "app/video/encode/encode.hpp"
#include "app/video/job/reply.hpp"
#include "app/video/job/sound.hpp"
#include "app/video/look.hpp"
#include "app/video/settings.hpp"
#include "app/video/watch.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video {

// Where a requested video goes.
enum class Folder : std::uint8_t {
    Player,    // the player's own videos folder
    Composer,  // the composing application's: Documents/Ostrevik/videos
};

// A request for a video, from the composing application (an OSC message or
// the command line) or from the window's own make-video command. One whose
// folder or choices hold an error is refused before a job starts.
struct Request {
    std::filesystem::path midi;
    // The default title.
    std::string title;
    // Text the composing application's message may carry; only its presence counts.
    std::optional<std::string> asker_text;
    Result<Folder> folder = Folder::Player;
    // The look the request brings: none, or a record of its own, or why its
    // words could not be read.
    std::optional<Result<Choices>> choices;
    std::optional<hand::Address> reply_to;

    // The output folder of a folder choice. The composing application's is
    // Documents/Ostrevik/videos; without a Documents folder, Kelm Music
    // Labs/Ostrevik/videos under the local application-data folder (else the
    // temporary folder). The player's is the folder the window passes.
    static std::filesystem::path dir(Folder choice, const std::filesystem::path& player_folder,
                                     const desktop::Env& env = desktop::this_process());
};

struct Job {
    std::filesystem::path midi;
    // The output folder (Request::dir); a relative one is taken from the
    // current directory.
    std::filesystem::path folder;
    // The velocity curve for the sound; the window leaves it empty.
    std::optional<Touch> touch;
    // Builds the sound engine inside the job's thread.
    EngineBuilder engine;
    Look look;
    // Hardware encoders allowed on the first attempt.
    bool hardware = true;
};

// A finished video.
struct Made {
    std::filesystem::path path;
    // What the levelling did to the sound, one line.
    std::string report;
    // Seconds of video: the song and 3.5 s with the end card, 2.0 s without.
    double length = 0.0;
    // Seconds since the job's thread began.
    double took = 0.0;
    // The first attempt failed and a second, without hardware encoders, made the file.
    bool software = false;
};

// An owned path whose file is deleted, errors ignored, when it is dropped.
class Unfinished {
public:
    explicit Unfinished(std::filesystem::path path) : path_(std::move(path)) {}
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
    ~Unfinished();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

namespace make {

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;
};

// Which encoder and how: the frames, the 16-bit stereo samples, the work
// file, hardware encoders allowed, the job's watch.
using Encoder = std::function<Encoded(const Frames&, std::span<const std::int16_t>, const std::filesystem::path&,
                                      bool, Watch&)>;

// What a job asks of the machine beyond reading and writing its files: the
// date, the file system's clock, the free space and the encoder. The real
// machine in use; stand-ins in tests.
struct Machine {
    // Today's local date.
    std::function<Date()> today;
    // Now on the clock of the files' last-write times.
    std::function<std::filesystem::file_time_type()> now;
    // Free bytes available to this user on the file system of a folder;
    // none when they cannot be had.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Whether the encoders a video needs are present.
    std::function<bool()> encoders_present;
    Encoder encode;
};

// This machine: the local date, the system clock, statvfs, and FFmpeg's
// encoders (libx264 has no hardware variant here, so both attempts run it).
const Machine& this_machine();

// Free bytes available to the caller on the folder's file system (statvfs);
// none when the call fails.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

// The bytes a video of that many seconds needs on disk: 8.192 Mbit/s of
// media with room to spare for the two work files, and 50 MB more.
std::uint64_t space_needed(double seconds);

// The path of a new video: the title made a file-name stem (spaces become
// "_", letters and digits of any script, "_" and "-" kept, all else dropped;
// "video" when nothing is left), "_" and the date as YYYY-MM-DD, ".mp4" ; when
// that name is taken, "_2", "_3", ... before the extension, the first free.
std::filesystem::path unused(const std::filesystem::path& folder, std::string_view title, Date today);

// Deletes the work files that a job left behind when its process died: the
// folder's files whose UTF-8 names end in ".part" or ".part2" and whose last
// write lies at least 121 s before now (never in the future). Errors skip a
// file or the whole clean-up.
void clean_up(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// The message when the encoders are missing.
inline constexpr std::string_view kNoEncoder =
    "This system's FFmpeg has no H.264 video encoder (libx264) or no AAC encoder, which a video needs. "
    "Install an FFmpeg built with them (Debian's libavcodec59 has both), then try again.";

// The whole job, on the calling thread: the video in the job's folder, or
// the sentence that says why not. Progress and cancelling go through watch.
// A step that throws fails the job like any other: "not enough memory" or the
// exception's words, inside the failure text of the index move when it threw
// there and of making the video otherwise.
Result<Made> make(Job job, Watch& watch, const Machine& machine = this_machine());

}  // namespace make

}  // namespace corvalune::video
