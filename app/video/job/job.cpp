/*
 * Runs one video job from MIDI bytes to a renamed MP4 file, and supplies the helpers that job
 * uses: naming the output, measuring and estimating disk space, clearing stale work files, and the
 * real machine. make wraps run so that any exception becomes a failure text. run checks the song,
 * the folder and the space before the slow steps. It then renders the sound, encodes into the
 * ".part" work file, moves the index into the ".part2" file and renames that file into place. The
 * two Unfinished guards delete both work files on every return or throw; after the rename the
 * ".part2" name no longer exists, so its removal finds nothing.
 */
#include "app/video/job/job.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/desktop/folders.hpp"
#include "app/files/input_file.hpp"
#include "app/video/draw.hpp"
#include "app/video/encode/mp4.hpp"
#include "app/video/encode/writer.hpp"
#include "app/video/song.hpp"
#include "app/video/utf8.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video {

namespace fs = std::filesystem;

namespace {

// A work file becomes litter once it is this old: a running job writes its
// work file far more often.
constexpr auto kLitterAge = std::chrono::seconds(121);

// The encoder's view of the frame painter.
class Painted final : public make::Frames {
public:
    // Takes the end card's pixels only when the look asks for one; otherwise end_card gives an
    // empty span. The painter is held by reference, so it must outlive this object, as run
    // arranges by keeping both on its stack.
    explicit Painted(const Painter& painter)
        : painter_(painter), card_(painter.look().card ? std::span<const std::uint8_t>(painter.card().pixels)
                                                       : std::span<const std::uint8_t>()) {}
    std::uint32_t width() const override { return static_cast<std::uint32_t>(painter_.layout().width); }
    std::uint32_t height() const override { return static_cast<std::uint32_t>(painter_.layout().height); }
    double song_length() const override { return painter_.song().length; }
    std::span<const std::uint8_t> end_card() const override { return card_; }
    void scene(double t, std::span<std::uint8_t> rgb) const override {
        // Paints into the reused member frame_, which is mutable because scene is const, so calls
        // must not overlap. It copies only as many bytes as both buffers hold, so an rgb buffer of
        // a different size is filled up to the smaller size.
        painter_.scene(t, frame_);
        std::copy_n(frame_.pixels.begin(), std::min(rgb.size(), frame_.pixels.size()), rgb.begin());
    }

private:
    const Painter& painter_;
    std::span<const std::uint8_t> card_;
    mutable Picture frame_;
};

std::string system_text(const std::error_code& ec) { return ec.message(); }

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// A letter or digit of any script (alphabetic, or a number of any kind).
bool alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const std::int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Keeps each code point that is a letter or digit of any script, "_" or "-", turns only U+0020
// spaces into "_" and drops the rest. "My Song!" becomes "My_Song", while "?!" leaves nothing, so
// "video" is used.
std::string stem_of(std::string_view title) {
    std::u32string kept;
    for (const char32_t c : utf8::decode(title)) {
        if (c == U' ') {
            kept += U'_';
        } else if (c == U'_' || c == U'-' || alphanumeric(c)) {
            kept += c;
        }
    }
    return kept.empty() ? std::string("video") : utf8::encode(kept);
}

// Whether anything answers to the name: a file, a folder, a link (even one
// that points nowhere). A name whose metadata cannot be read counts as free.
bool taken(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link pointing nowhere still counts as taken and
    // is never replaced by the rename.
    const fs::file_status s = fs::symlink_status(path, ec);
    return !ec && s.type() != fs::file_type::not_found;
}

// Compares the bytes with their lossy form; any byte that form changes makes the name count as not
// UTF-8.
bool valid_utf8(std::string_view bytes) { return utf8::lossy(bytes) == bytes; }

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string couldnt_be_made(const std::string& t) { return "The video couldn't be made: " + t + "."; }

// What the exception being handled names, for a failure text: what ran out
// when memory did (a container asked for more than it can hold counts too),
// else the exception's own words without their closing full stops.
std::string thrown() {
    try {
        // Rethrows the exception in flight, so thrown must be called only inside a catch handler.
        // "Disk full." becomes "Disk full". Empty or all-dot text, or an exception not derived
        // from std::exception, gives "an unexpected error".
        throw;
    } catch (const std::bad_alloc&) {
        return "not enough memory";
    } catch (const std::length_error&) {
        return "not enough memory";
    } catch (const std::exception& e) {
        std::string text = e.what();
        while (!text.empty() && text.back() == '.') text.pop_back();
        if (!text.empty()) return text;
    } catch (...) {
    }
    return "an unexpected error";
}

// The index move, whose failures, thrown ones included, are the finishing's.
Status move_index(const fs::path& work, const fs::path& moved) {
    try {
        // A returned error and a thrown one both come back as bare text, which run wraps as
        // "couldn't be finished" rather than make's generic "couldn't be made".
        if (Status s = mp4::index_first(work, moved); !s) return Error{s.error()};
        return Status::success();
    } catch (...) {
        return Error{thrown()};
    }
}

Result<Made> run(Job job, Watch& watch, const make::Machine& machine) {
    const auto began = std::chrono::steady_clock::now();

    // The MIDI bytes are kept: they are parsed here for the painter and passed again to the sound
    // step later.
    const Result<std::string> midi = app::read_file(job.midi);
    if (!midi.ok()) return Error{"The MIDI file couldn't be read (" + midi.error() + ")."};
    Result<Song> song = Song::read(bytes_of(*midi));
    if (!song.ok()) return Error{song.error()};
    if (song->notes.empty()) return Error{"This MIDI file has no notes, so there's nothing to make a video of."};
    // These checks come before any folder is created or file written, so a song without notes, or
    // a system without encoders, leaves the disk untouched.
    if (!machine.encoders_present()) return Error{std::string(make::kNoEncoder)};

    fs::path folder = job.folder;
    if (!folder.empty()) {
        std::error_code ec;
        // When absolute fails, the folder is used as given.
        if (fs::path whole = fs::absolute(folder, ec); !ec) folder = std::move(whole);
    }
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            return Error{"The videos folder " + path_text(folder) + " couldn't be made (" + system_text(ec) + ")."};
        }
    }
    // Stale work files are removed before the space check, so their bytes are free again when it
    // is measured.
    make::clean_up(folder, machine.now());

    Result<Painter> painter = Painter::make(std::move(*song), job.look);
    if (!painter.ok()) return Error{painter.error()};

    const double seconds = make::video_seconds(painter->song().length, job.look.card);
    const std::uint64_t need = make::space_needed(seconds);
    // For 60 s: 8,192,000 × 60 × 0.125 × 2.4 = 147,456,000 bytes plus 50,000,000, so about 197 MB
    // is needed. When the free space is unknown, the job goes on.
    if (const std::optional<std::uint64_t> free = machine.free_space(folder); free && *free < need) {
        return Error{"There isn't enough free space on the drive for this video: it needs about " +
                     std::to_string(need / 1000000) + " MB, and " + std::to_string(*free / 1000000) +
                     " MB is free."};
    }

    // Both work names come from the final one: "Song_D.mp4" is written as "Song_D.mp4.part" and
    // then "Song_D.mp4.part2".
    const fs::path final_path = make::unused(folder, job.look.title, machine.today());
    // The moved file is dropped after the work file: declared first.
    const Unfinished moved(fs::path(final_path).replace_extension("mp4.part2"));
    const Unfinished work(fs::path(final_path).replace_extension("mp4.part"));

    {
        // Creating and truncating the work file now shows that the folder is writable before the
        // slow sound rendering, and leaves the guard a file to delete.
        const int fd = ::open(work.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return Error{"The video can't be saved in " + path_text(folder) + " (" + std::strerror(errno) + ")."};
        }
        ::close(fd);
    }

    Result<make::Sound> sound = make::sound(std::move(job.engine), bytes_of(*midi), job.touch, seconds, watch);
    if (!sound.ok()) return Error{sound.error()};

    const Painted frames(*painter);
    bool software = false;
    make::Encoded e = machine.encode(frames, sound->samples, work.path(), job.hardware, watch);
    // After a failed hardware attempt, the partial work file is removed and a second attempt runs
    // without hardware. A cancelled job is not retried, nor is one that disallowed hardware from
    // the start.
    if (e.end == make::Encoded::End::Failed && e.text != kCancelled && job.hardware) {
        std::error_code ignored;
        fs::remove(work.path(), ignored);
        e = machine.encode(frames, sound->samples, work.path(), false, watch);
        software = true;
    }
    // NoEncoder gets its fixed text, and a cancel passes its text through unchanged, so that
    // callers can compare it with kCancelled.
    switch (e.end) {
        case make::Encoded::End::Finished: break;
        case make::Encoded::End::NoEncoder: return Error{std::string(make::kNoEncoder)};
        case make::Encoded::End::Failed:
            if (e.text == kCancelled) return Error{e.text};
            return Error{couldnt_be_made(e.text)};
    }

    // Writes the index-first copy to the ".part2" file; the ".part" file is then left for its
    // guard to delete.
    if (Status s = move_index(work.path(), moved.path()); !s) {
        return Error{"The video couldn't be finished (" + s.error() + ")."};
    }

    // Filled before the rename, so that nothing which could fail comes after
    // the video is in place.
    Made made;
    made.path = final_path;
    made.report = std::move(sound->report);
    made.length = seconds;
    made.software = software;
    {
        std::error_code ec;
        fs::rename(moved.path(), final_path, ec);
        if (ec) return Error{"The video couldn't be saved (" + system_text(ec) + ")."};
    }
    // Progress reaches its end only once the file is in place.
    watch.per_mille.store(1000, std::memory_order_relaxed);
    made.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return made;
}

}  // namespace

// Runs on every exit from run, so each work file is removed whether the job finished, failed or
// threw; removal errors, a missing file included, are dropped.
Unfinished::~Unfinished() {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// The composer's choice prefers the Documents folder. Without one, it goes under the parent of the
// player's fallback folder, with the same two subfolders.
fs::path Request::dir(Folder choice, const fs::path& player_folder, const desktop::Env& env) {
    if (choice == Folder::Player) return player_folder;
    if (const std::optional<fs::path> documents = desktop::known_folder(true, env)) {
        return *documents / "Ostrevik" / "videos";
    }
    // Beside the player's fallback: Kelm Music Labs in the local
    // application-data folder, else the temporary folder.
    return desktop::fallback_folder(env).parent_path() / "Ostrevik" / "videos";
}

namespace make {

std::optional<std::uint64_t> free_space(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize, or of f_bsize
    // when that is zero. A product that would overflow is capped at the largest value.
    const std::uint64_t blocks = st.f_bavail;
    const std::uint64_t size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * size;
}

std::uint64_t space_needed(double seconds) {
    constexpr std::uint64_t kSpare = 50000000;
    // For 10 s: 8,192,000 × 10 × 0.125 × 2.4 = 24,576,000 bytes, and with the spare 74,576,000.
    // The final addition is capped instead of wrapping.
    const std::uint64_t media = num::saturate<std::uint64_t>(((8192000.0 * seconds) * 0.125) * 2.4);
    return media > std::numeric_limits<std::uint64_t>::max() - kSpare ? std::numeric_limits<std::uint64_t>::max()
                                                                       : media + kSpare;
}

fs::path unused(const fs::path& folder, std::string_view title, Date today) {
    char date[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", today.year, today.month, today.day);
    const std::string base = stem_of(title) + "_" + date;
    fs::path path = folder / (base + ".mp4");
    if (!taken(path)) return path;
    // Tries "_2", "_3" and so on before ".mp4" until a name is free; the loop has no upper bound.
    for (std::uint32_t n = 2;; ++n) {
        path = folder / (base + "_" + std::to_string(n) + ".mp4");
        if (!taken(path)) return path;
    }
}

void clean_up(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        // Leaves alone names that are not valid UTF-8, folders, and entries whose type or write
        // time cannot be read.
        if (!valid_utf8(name) || !(name.ends_with(".part") || name.ends_with(".part2"))) continue;
        std::error_code e;
        if (entry.is_directory(e) || e) continue;
        const fs::file_time_type written = fs::last_write_time(entry.path(), e);
        // Skips a write time after now. A file younger than kLitterAge may belong to a running
        // job: one 120 s old is kept, one 121 s old is removed.
        if (e || written > now || now - written < kLitterAge) continue;
        fs::remove(entry.path(), e);
    }
}

const Machine& this_machine() {
    // Built once, on the first call. The encoder lambda ignores the hardware flag, so both
    // attempts in run use the same encoder.
    static const Machine machine{
        [] {
            const std::time_t t = std::time(nullptr);
            std::tm local{};
            localtime_r(&t, &local);
            // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
            return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
        },
        [] { return fs::file_time_type::clock::now(); },
        [](const fs::path& folder) { return free_space(folder); },
        [] { return ff::encoders_present(); },
        [](const Frames& frames, std::span<const std::int16_t> samples, const fs::path& work, bool, Watch& watch) {
            return encode(frames, samples, work, watch);
        },
    };
    return machine;
}

// Any exception escaping run becomes a "couldn't be made" text through thrown. Failures of the
// index move are converted inside run and keep their own wording.
Result<Made> make(Job job, Watch& watch, const Machine& machine) {
    try {
        return run(std::move(job), watch, machine);
    } catch (...) {
        // A step that threw (memory ran out, a library or the machine failed)
        // ends the job like any other failure; the guards have deleted the
        // work files on the way out.
        return Error{couldnt_be_made(thrown())};
    }
}

}  // namespace make

}  // namespace corvalune::video
