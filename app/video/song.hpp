#pragma once
// A song as the video pictures need it: notes with their start and end times,
// the song's length and whether it is played by two hands on their own
// channels. The sound is read apart, by the engine's performance reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune::video {

struct Note {
    // Seconds of the note-on and of the note-off that ends it.
    double start = 0.0;
    double end = 0.0;
    // The key as the file has it, on the keyboard or not.
    std::uint8_t key = 0;
    // 0..15.
    std::uint8_t channel = 0;
    // 1..127.
    std::uint8_t velocity = 0;
};

struct Song {
    // In note-on order.
    std::vector<Note> notes;
    // Seconds of the file's last event of any kind; 0 for a file without events.
    double length = 0.0;
    // Some note lies on channel 10, 11 or 12 (counted from 0), where the
    // composing application puts the hands of a two-handed part.
    bool hands = false;
    // The keys of the keyboard drawn: the whole piano.
    std::uint8_t low = 21;
    std::uint8_t high = 108;

    // Reads the bytes of a Standard MIDI File. Fails with a sentence when the
    // file cannot be read or counts its time in timecode frames.
    static Result<Song> read(std::span<const std::uint8_t> bytes);
};

namespace song {

// The default video title of a MIDI file: its name without the extension,
// underscores and runs of white space made single spaces, trimmed. Empty when
// the path has no file name.
std::string title_of(const std::filesystem::path& path);

}  // namespace song

namespace make {

// Whether a MIDI file may be made into a video, asked before a job starts:
// none when it may, else the reason as a sentence. The file must be named by
// its whole path on this machine, off the network, end in .mid or .midi (any
// letter case) and exist. app_name is the program as it reads inside a
// sentence ("the Player").
std::optional<std::string> midi_refused(const std::filesystem::path& path, std::string_view app_name);

}  // namespace make

}  // namespace corvalune::video
