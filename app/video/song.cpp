#include "app/video/song.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>

#include "app/video/backdrop.hpp"
#include "app/video/utf8.hpp"
#include "engine/stream/midi.hpp"

namespace corvalune::video {

namespace {

// A note-on waiting for its note-off.
struct Open {
    double start = 0.0;
    std::uint8_t velocity = 0;
    std::size_t serial = 0;
};

// Tempo before the file's first set-tempo event: 120 beats per minute.
constexpr double kStartTempo = 500000.0;

}  // namespace

Result<Song> Song::read(std::span<const std::uint8_t> bytes) {
    Result<midi::Listing> listing = midi::read_events(bytes);
    if (!listing.ok()) return Error{"This isn't a MIDI file that can be read (" + listing.error() + ")."};
    if (listing->per_quarter == 0)
        return Error{"This MIDI file counts its time in film frames (SMPTE), which Make video doesn't read."};
    const double q = listing->per_quarter;

    // The listing holds the tracks one after another, each in stored order,
    // so a stable sort by tick orders by (tick, track, place in the track).
    std::vector<midi::FileEvent>& events = listing->events;
    std::stable_sort(events.begin(), events.end(),
                     [](const midi::FileEvent& a, const midi::FileEvent& b) { return a.tick < b.tick; });

    // Each event's time counts from the last tempo change, not from the
    // previous event, so that long songs gather no rounding.
    double tempo = kStartTempo;
    std::uint64_t anchor_tick = 0;
    double anchor_seconds = 0.0;

    std::array<std::optional<Open>, 16 * 128> open;
    std::vector<std::pair<std::size_t, Note>> closed;
    std::size_t serial = 0;
    double seconds = 0.0;
    for (const midi::FileEvent& e : events) {
        seconds = static_cast<double>(e.tick - anchor_tick) * tempo / 1000000.0 / q + anchor_seconds;
        if (e.status == midi::FileEvent::kTempo) {
            anchor_tick = e.tick;
            anchor_seconds = seconds;
            tempo = static_cast<double>(e.tempo);
            continue;
        }
        const std::uint8_t kind = e.status & 0xF0;
        if (e.status == midi::FileEvent::kOther || (kind != 0x80 && kind != 0x90)) continue;
        const std::uint8_t channel = e.status & 0x0F;
        std::optional<Open>& slot = open[channel * 128 + e.data1];
        if (kind == 0x90 && e.data2 > 0) {
            // A second note-on of a held key replaces the first, which makes no note.
            slot = Open{seconds, e.data2, serial++};
        } else if (slot) {
            closed.emplace_back(slot->serial, Note{slot->start, seconds, e.data1, channel, slot->velocity});
            slot.reset();
        }
    }

    std::sort(closed.begin(), closed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Song song;
    song.notes.reserve(closed.size());
    for (const auto& [_, note] : closed) {
        song.notes.push_back(note);
        if (note.channel >= 10 && note.channel <= 12) song.hands = true;
    }
    song.length = events.empty() ? 0.0 : seconds;
    return song;
}

namespace song {

std::string title_of(const std::filesystem::path& path) {
    // The standard library's stem keeps a name whose only dot leads it, and
    // "..", whole, as a title wants.
    const std::string stem = path.filename().empty() ? std::string{} : path.stem().string();
    // Bytes that are not UTF-8 become the replacement character.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(stem.data(), static_cast<std::int32_t>(stem.size())));
    icu::UnicodeString title;
    bool gap = false;
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (c == u'_' || u_isUWhiteSpace(c)) {
            gap = true;
            continue;
        }
        if (gap && !title.isEmpty()) title.append(u' ');
        gap = false;
        title.append(c);
    }
    std::string out;
    title.toUTF8String(out);
    return out;
}

}  // namespace song

namespace make {

namespace {

// "mid" or "midi" in any mix of ASCII letter case.
bool midi_extension(std::string_view ext) {
    std::string lower(ext);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "mid" || lower == "midi";
}

}  // namespace

std::optional<std::string> midi_refused(const std::filesystem::path& path, std::string_view app_name) {
    const std::string name = backdrop::name_of(path);
    switch (backdrop::local_path(path)) {
        case backdrop::Place::network:
            return "The MIDI file " + name + " is on the network. Copy it to this PC first.";
        case backdrop::Place::neither:
            return "The MIDI file " + name + " must be named by its whole path on this PC.";
        case backdrop::Place::local: break;
    }
    const std::string file = path.filename().native();
    const std::size_t dot = file.rfind('.');
    bool usable = file != ".." && dot != std::string::npos && dot > 0 &&
                  midi_extension(std::string_view(file).substr(dot + 1));
    if (usable) {
        std::error_code ec;
        usable = std::filesystem::is_regular_file(path, ec) && !ec;
    }
    if (usable) return std::nullopt;
    return "That isn't a MIDI file " + std::string(app_name) + " can open: " + utf8::lossy(path.native()) + ".";
}

}  // namespace make

}  // namespace corvalune::video
