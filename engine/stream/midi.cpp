#include "engine/stream/midi.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace corvalune::midi {

namespace {

using stream::EventKind;

constexpr std::uint8_t kLowestKey = 21;
constexpr std::uint8_t kHighestKey = 108;

bool on_keyboard(std::uint8_t key) { return key >= kLowestKey && key <= kHighestKey; }

enum class Role : std::uint8_t {
    Keep,   // a piano event of the result
    Tempo,  // a tempo change
    Pass,   // anything else: it only advances the clock
};

// One parsed event with its absolute tick. Counting is settled while parsing,
// but every event still takes part in the walk: the running time is a sum of
// tick differences, and summing the same span in other pieces would round
// differently.
struct Raw {
    std::uint64_t tick;
    EventKind kind;
    // Microseconds per quarter note, for a tempo change.
    std::uint32_t tempo;
    std::uint8_t channel;
    Role role;
};

struct Timing {
    // Ticks per quarter note for metrical timing, 0 for timecode timing.
    std::uint16_t per_quarter = 0;
    double seconds_per_tick = 0.0;
};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::string hex_byte(std::uint8_t b) {
    constexpr char digits[] = "0123456789ABCDEF";
    return std::string{"0x"} + digits[b >> 4] + digits[b & 15];
}

// What the reader hands each event to. The reading itself knows nothing of
// pianos: a sink decides what an event means.
//   begin_track(index)                  a track chunk starts (index from 0)
//   channel(tick, status, d1, d2)       a channel message (status 0x80..0xEF)
//   tempo(tick, micros_per_quarter)     a set-tempo event, under metrical timing
//   zero_tempo(tick)                    a set-tempo event of 0 under metrical
//                                       timing: it would put everything after
//                                       it at one instant, so none applies it
//   other(tick)                         any other event, end of track included

// Reading that hands nothing on: what follows an early end-of-track marker is
// first read with it, to know how far it reads.
struct Quiet {
    void channel(std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t) {}
    void tempo(std::uint64_t, std::uint32_t) {}
    void zero_tempo(std::uint64_t) {}
    void other(std::uint64_t) {}
};

// The Standard MIDI File reading itself. Every length the file declares is
// checked against the bytes really there before anything is read.
template <class Sink>
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, Sink& sink) : bytes_(bytes), sink_(sink) {}

    bool read_file();

    const std::string& fault() const { return fault_; }
    const Timing& timing() const { return timing_; }

private:
    bool read_header(std::size_t& next);
    // Where reading inside a track stands.
    struct Cursor {
        std::size_t at;
        std::uint64_t tick = 0;
        std::uint8_t running = 0;
    };
    bool read_track(std::size_t begin, std::size_t end);
    // Reads one event into `to`; `marker` tells an end-of-track marker.
    template <class To>
    bool read_event(Cursor& c, std::size_t end, bool& marker, To& to);
    std::size_t readable_end(Cursor c, std::size_t end);
    bool read_vlq(std::size_t& p, std::size_t end, std::uint32_t& value);

    bool fail(std::string text) {
        fault_ = std::move(text);
        return false;
    }
    bool fail_in_track(const std::string& what, std::size_t at) {
        return fail("track " + std::to_string(track_) + " " + what + " at byte " + std::to_string(at));
    }
    bool cut_short(std::size_t at) { return fail_in_track("ends inside an event", at); }

    std::span<const std::uint8_t> bytes_;
    Sink& sink_;
    Timing timing_;
    // Track chunks begun so far.
    std::size_t track_ = 0;
    std::string fault_;
};

// The piano performance: notes on the keyboard and the three pedals are kept,
// everything else only advances the clock or is counted.
class PerformanceSink {
public:
    PerformanceSink(std::optional<std::uint8_t> channel, std::size_t size_hint) : channel_(channel) {
        // Generous guess: a note event takes three or four bytes.
        raws_.reserve(size_hint / 4);
    }

    void begin_track(std::size_t) {
        if (raws_.size() > track_start_) ++tracks_with_records_;
        track_start_ = raws_.size();
    }
    void channel(std::uint64_t tick, std::uint8_t status, std::uint8_t d1, std::uint8_t d2);
    void tempo(std::uint64_t tick, std::uint32_t micros) {
        raws_.push_back(Raw{tick, EventKind{}, micros, 0, Role::Tempo});
    }
    // The rate before it stays; it is counted with the messages left out.
    void zero_tempo(std::uint64_t tick) {
        ++ignored_;
        pass(tick);
    }
    void other(std::uint64_t tick) { pass(tick); }

    std::vector<Raw>& records() { return raws_; }
    std::size_t ignored() const { return ignored_; }
    std::size_t out_of_range() const { return out_of_range_; }
    bool tracks_in_order() const {
        return tracks_with_records_ + (raws_.size() > track_start_ ? 1 : 0) <= 1;
    }

private:
    void pass(std::uint64_t tick);

    std::optional<std::uint8_t> channel_;
    std::vector<Raw> raws_;
    std::size_t ignored_ = 0;
    std::size_t out_of_range_ = 0;
    // Finished tracks that left records, and the current track's first record.
    std::size_t tracks_with_records_ = 0;
    std::size_t track_start_ = 0;
};

template <class Sink>
bool Reader<Sink>::read_file() {
    std::size_t p = 0;
    if (!read_header(p)) return false;

    const std::size_t size = bytes_.size();
    const std::uint16_t declared = be16(&bytes_[10]);
    // Chunks other than MTrk are skipped, as the format asks. Reading stops
    // after the declared number of tracks, so padding after the last track
    // is harmless; a file with fewer tracks than declared is read as it is.
    while (track_ < declared && size - p >= 8) {
        const std::uint32_t length = be32(&bytes_[p + 4]);
        const bool is_track = std::memcmp(&bytes_[p], "MTrk", 4) == 0;
        const std::size_t body = p + 8;
        if (length > size - body) {
            const std::string what = is_track ? "track " + std::to_string(track_ + 1)
                                              : "the chunk at byte " + std::to_string(p);
            return fail(what + " declares " + std::to_string(length) + " bytes but only " +
                        std::to_string(size - body) + " remain in the file");
        }
        if (is_track) {
            sink_.begin_track(track_);
            ++track_;
            if (!read_track(body, body + length)) return false;
        }
        p = body + length;
    }
    return true;
}

template <class Sink>
bool Reader<Sink>::read_header(std::size_t& next) {
    const std::size_t size = bytes_.size();
    if (size == 0) return fail("the file is empty");
    if (size < 4 || std::memcmp(bytes_.data(), "MThd", 4) != 0)
        return fail("the file does not begin with an MThd header chunk");
    if (size < 8) return fail("the header chunk is cut short");
    const std::uint32_t length = be32(&bytes_[4]);
    if (length < 6)
        return fail("the header chunk declares " + std::to_string(length) + " bytes (at least 6 expected)");
    if (length > size - 8)
        return fail("the header chunk declares " + std::to_string(length) + " bytes but only " +
                    std::to_string(size - 8) + " remain in the file");

    const std::uint16_t format = be16(&bytes_[8]);
    if (format > 2)
        return fail("the header declares format " + std::to_string(format) + " (0, 1 or 2 expected)");

    const std::uint8_t hi = bytes_[12];
    const std::uint8_t lo = bytes_[13];
    if (hi & 0x80) {
        // Timecode: the high byte is minus the frame rate, the low byte the
        // ticks per frame. The drop-frame rate is 30 / 1.001 as computed in
        // single precision, widened: the value every render of such a file
        // has used.
        double fps = 0.0;
        switch (static_cast<std::int8_t>(hi)) {
            case -24: fps = 24.0; break;
            case -25: fps = 25.0; break;
            case -29: fps = 29.970027923583984; break;
            case -30: fps = 30.0; break;
            default:
                return fail("the header declares an unknown timecode rate of " +
                            std::to_string(-static_cast<int>(static_cast<std::int8_t>(hi))) +
                            " frames per second");
        }
        if (lo == 0) return fail("the header declares 0 ticks per timecode frame");
        timing_.seconds_per_tick = 1.0 / (fps * static_cast<double>(lo));
    } else {
        const std::uint16_t per_quarter = be16(&bytes_[12]);
        if (per_quarter == 0) return fail("the header declares 0 ticks per quarter note");
        timing_.per_quarter = per_quarter;
        // 120 beats per minute until the first tempo change.
        timing_.seconds_per_tick = 0.5 / static_cast<double>(per_quarter);
    }
    next = 8 + static_cast<std::size_t>(length);
    return true;
}

// A variable-length quantity of at most four bytes, inside [p, end).
template <class Sink>
bool Reader<Sink>::read_vlq(std::size_t& p, std::size_t end, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end) return cut_short(p);
        const std::uint8_t b = bytes_[p++];
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return fail_in_track("holds a variable-length quantity longer than 4 bytes", p - 4);
}

void PerformanceSink::channel(std::uint64_t tick, std::uint8_t status, std::uint8_t d1,
                              std::uint8_t d2) {
    const std::uint8_t channel = status & 0x0F;
    if (channel_ && *channel_ != channel) return pass(tick);
    auto keep = [&](EventKind kind) { raws_.push_back(Raw{tick, kind, 0, channel, Role::Keep}); };
    switch (status & 0xF0) {
        case 0x80:
            if (on_keyboard(d1))
                keep(EventKind::note_off(d1));
            else
                pass(tick);
            break;
        case 0x90:
            if (!on_keyboard(d1)) {
                if (d2 > 0) ++out_of_range_;
                pass(tick);
            } else if (d2 == 0) {
                keep(EventKind::note_off(d1));
            } else {
                keep(EventKind::note_on(d1, d2));
            }
            break;
        case 0xB0:
            switch (d1) {
                case 64: keep(EventKind::sustain(d2)); break;
                case 66: keep(EventKind::sostenuto(d2)); break;
                case 67: keep(EventKind::soft(d2)); break;
                default:
                    ++ignored_;
                    pass(tick);
                    break;
            }
            break;
        default:
            // Key pressure, program change, channel pressure, pitch bend.
            ++ignored_;
            pass(tick);
            break;
    }
}

void PerformanceSink::pass(std::uint64_t tick) {
    // A second record at the tick of the track's previous record adds a zero
    // span wherever the merge puts it, so it can be left out.
    if (raws_.size() > track_start_ && raws_.back().tick == tick) return;
    raws_.push_back(Raw{tick, EventKind{}, 0, 0, Role::Pass});
}

// A track is read to its declared length. Some writers (player-piano roll
// transcriptions among them) end a track with an end-of-track marker and
// carry on with more events, note releases among them, before a second
// marker: those events are taken, as common readers take them, or their keys
// would never be released. What follows a marker is taken as far as it reads:
// to the end of the chunk, or else to the last marker before the first fault
// (padding, garbage), where the track then ends, as it did for a reader that
// stopped at its first marker.
template <class Sink>
bool Reader<Sink>::read_track(std::size_t begin, std::size_t end) {
    Cursor c{begin};
    std::size_t limit = end;
    bool tail_known = false;
    while (c.at < limit) {
        bool marker = false;
        if (!read_event(c, end, marker, sink_)) return false;
        if (marker && !tail_known && c.at < limit) {
            limit = readable_end(c, end);
            tail_known = true;
        }
    }
    // A track without an end-of-track event ends with its chunk.
    return true;
}

// How far the events after an early end-of-track marker read: the end of the
// chunk, or just after the last marker before the first fault.
template <class Sink>
std::size_t Reader<Sink>::readable_end(Cursor c, std::size_t end) {
    Quiet quiet;
    std::size_t last = c.at;
    while (c.at < end) {
        bool marker = false;
        if (!read_event(c, end, marker, quiet)) {
            fault_.clear();
            return last;
        }
        if (marker) last = c.at;
    }
    return end;
}

template <class Sink>
template <class To>
bool Reader<Sink>::read_event(Cursor& c, std::size_t end, bool& marker, To& to) {
    std::size_t& p = c.at;
    std::uint32_t delta = 0;
    if (!read_vlq(p, end, delta)) return false;
    c.tick += delta;
    const std::uint64_t tick = c.tick;
    if (p >= end) return cut_short(p);

    const std::size_t at = p;
    std::uint8_t status = bytes_[p];
    // Running status survives meta and system-exclusive events: files that
    // rely on that exist, and a file that does not never needs it.
    if (status < 0x80) {
        if (c.running == 0)
            return fail_in_track("holds a data byte " + hex_byte(status) + " without a running status", at);
        status = c.running;
    } else {
        ++p;
    }

    if (status < 0xF0) {
        c.running = status;
        const std::size_t count = (status & 0xE0) == 0xC0 ? 1 : 2;
        if (end - p < count) return cut_short(at);
        const std::uint8_t d1 = bytes_[p];
        const std::uint8_t d2 = count == 2 ? bytes_[p + 1] : 0;
        if ((d1 | d2) & 0x80) return fail_in_track("holds a status byte where a data byte belongs", at);
        p += count;
        to.channel(tick, status, d1, d2);
    } else if (status == 0xFF) {
        if (p >= end) return cut_short(at);
        const std::uint8_t type = bytes_[p++];
        std::uint32_t length = 0;
        if (!read_vlq(p, end, length)) return false;
        if (length > end - p)
            return fail_in_track(
                "holds a meta event of " + std::to_string(length) + " bytes that runs past the end of the track", at);
        if (type == 0x2F) {
            marker = true;
            // Running status does not outlive the marker, so that padding
            // after one never reads as notes.
            c.running = 0;
            to.other(tick);
        } else if (type == 0x51 && timing_.per_quarter != 0) {
            // Tempo changes count only under metrical timing.
            if (length != 3)
                return fail_in_track("holds a tempo event of " + std::to_string(length) + " bytes (3 expected)", at);
            const std::uint32_t tempo =
                (std::uint32_t{bytes_[p]} << 16) | (std::uint32_t{bytes_[p + 1]} << 8) | bytes_[p + 2];
            if (tempo == 0)
                to.zero_tempo(tick);
            else
                to.tempo(tick, tempo);
        } else {
            to.other(tick);
        }
        p += length;
    } else if (status == 0xF0 || status == 0xF7) {
        std::uint32_t length = 0;
        if (!read_vlq(p, end, length)) return false;
        if (length > end - p)
            return fail_in_track("holds a system-exclusive message of " + std::to_string(length) +
                                     " bytes that runs past the end of the track",
                                 at);
        to.other(tick);
        p += length;
    } else {
        // System common and real-time messages do not belong in a file,
        // but some writers record them; they are passed over with the
        // data bytes they carry on the wire.
        const std::size_t count = status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
        if (end - p < count) return cut_short(at);
        for (std::size_t i = 0; i < count; ++i)
            if (bytes_[p + i] & 0x80) return fail_in_track("holds a status byte where a data byte belongs", at);
        to.other(tick);
        p += count;
    }
    return true;
}

}  // namespace

Result<Performance> parse(std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> channel) {
    PerformanceSink sink(channel, bytes.size());
    Reader reader(bytes, sink);
    if (!reader.read_file()) return Error{"invalid MIDI file: " + reader.fault()};

    // Records were appended in visiting order (tracks in file order, events in
    // stored order), so a stable sort by tick orders them by (tick, sequence).
    std::vector<Raw>& raws = sink.records();
    if (!sink.tracks_in_order())
        std::stable_sort(raws.begin(), raws.end(),
                         [](const Raw& a, const Raw& b) { return a.tick < b.tick; });

    Performance out;
    out.ignored = sink.ignored();
    out.out_of_range = sink.out_of_range();
    out.events.reserve(raws.size());

    const double per_quarter = static_cast<double>(reader.timing().per_quarter);
    double seconds_per_tick = reader.timing().seconds_per_tick;
    double time = 0.0;
    std::uint64_t previous = 0;
    for (const Raw& r : raws) {
        time += static_cast<double>(r.tick - previous) * seconds_per_tick;
        previous = r.tick;
        if (r.role == Role::Tempo) {
            // Applies to the intervals after it; events at this tick already
            // share one time whatever their order.
            seconds_per_tick = static_cast<double>(r.tempo) / 1000000.0 / per_quarter;
        } else if (r.role == Role::Keep) {
            out.events.push_back(stream::Event{r.kind, time, r.channel});
        }
    }
    return out;
}

Result<Listing> read_events(std::span<const std::uint8_t> bytes) {
    // Every event as it stands in the file, in visiting order.
    struct ListingSink {
        Listing& out;
        std::uint32_t track = 0;
        void begin_track(std::size_t index) { track = static_cast<std::uint32_t>(index); }
        void channel(std::uint64_t tick, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
            out.events.push_back(FileEvent{tick, track, status, d1, d2, 0});
        }
        void tempo(std::uint64_t tick, std::uint32_t micros) {
            out.events.push_back(FileEvent{tick, track, FileEvent::kTempo, 0, 0, micros});
        }
        void zero_tempo(std::uint64_t tick) { other(tick); }
        void other(std::uint64_t tick) { out.events.push_back(FileEvent{tick, track, FileEvent::kOther, 0, 0, 0}); }
    };
    Listing out;
    ListingSink sink{out};
    Reader reader(bytes, sink);
    if (!reader.read_file()) return Error{reader.fault()};
    out.per_quarter = reader.timing().per_quarter;
    return out;
}

std::size_t Performance::note_count() const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const stream::Event& e) {
        return e.kind.kind == stream::Kind::NoteOn;
    }));
}

}  // namespace corvalune::midi
