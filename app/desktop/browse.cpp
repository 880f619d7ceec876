/*
 * Builds and runs the zenity file-open and colour dialogs and reads their answers. A public entry
 * such as open_box or colour first notes the active X window. on_own_thread then starts a detached
 * thread that runs the command through a Runner and sends the parsed answer through a channel
 * whose receiving end is returned at once. File dialogs share one process-wide table, reached
 * through remembered(), that maps each dialog GUID to the folder of its last chosen file;
 * file_command reads it and ask fills it. midi_kind picks the MIDI dialog's start folder and title
 * from the song archive, the caller's folders and the current folder.
 */
#include "app/desktop/browse.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/desktop/folders.hpp"

namespace corvalune::browse {
namespace {

namespace fs = std::filesystem;

// The folder of the last file chosen per dialog GUID, for this process.
class Remembered {
public:
    // Returns a copy made under the lock, so the caller never holds a reference into the map while
    // another dialog thread writes to it.
    std::optional<fs::path> folder(const Guid& guid) {
        const std::lock_guard lock(mutex_);
        const auto it = folders_.find(guid);
        if (it == folders_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const Guid& guid, const fs::path& file) {
        const std::lock_guard lock(mutex_);
        // Stores the parent of the chosen file, not the file; a later choice for the same GUID
        // replaces it, so /m/a.mid then /n/b.mid leaves /n.
        folders_[guid] = file.parent_path();
    }

private:
    std::mutex mutex_;
    std::map<Guid, fs::path> folders_;
};

Remembered& remembered() {
    // Never destroyed: dialog threads may outlive main.
    static Remembered* const r = new Remembered;
    return *r;
}

// "*.jpg;*.jpeg;*.png" as zenity's space-separated globs; "*.*", every file
// on the system the dialogs were first made for, is "*" here.
std::string globs(std::string_view pattern) {
    std::string out;
    // Splits on ";", trims spaces and drops empty pieces: "*.jpg; *.png;;*.*" becomes "*.jpg *.png
    // *".
    while (!pattern.empty()) {
        const auto end = pattern.find(';');
        std::string_view one = pattern.substr(0, end);
        // With no ";" left, the last piece is taken and the loop ends on an empty view.
        pattern = end == std::string_view::npos ? std::string_view{} : pattern.substr(end + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.empty()) continue;
        if (!out.empty()) out += ' ';
        out += one == "*.*" ? std::string_view("*") : one;
    }
    return out;
}

void attach(desktop::Command& command, Window window) {
    // A window of 0 means none was found, so no --attach is passed and zenity opens unattached.
    if (window != 0) command.push_back("--attach=" + std::to_string(window));
}

bool is_folder(const fs::path& p) {
    // The error_code form turns a missing or unreadable path into false instead of an exception.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Whether `inner` is `outer` or lies below it, compared by components.
bool inside(const fs::path& inner, const fs::path& outer) {
    // Both sides are normalised so "a/./b" matches "a/b"; comparing whole components keeps /a/bc
    // from counting as inside /a/b, as a string prefix test would.
    const fs::path a = inner.lexically_normal();
    const fs::path b = outer.lexically_normal();
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        if (ib->empty()) continue;  // a trailing separator
        // An inner path that runs out before the outer one is a parent or a sibling, not inside.
        if (ia == a.end() || *ia != *ib) return false;
    }
    return true;
}

// Runs `work` with the sending end on a thread of its own.
template <typename T>
desktop::Receiver<std::optional<T>> on_own_thread(auto work) {
    auto [sender, receiver] = desktop::answer_channel<std::optional<T>>();
    try {
        // The thread is detached and never joined; the answer arrives only through the channel, so
        // anything `work` captures by reference must outlive the thread.
        std::thread([sender, work = std::move(work)] { work(sender); }).detach();
    } catch (const std::system_error&) {
        // No thread, no dialog: the caller sees a cancel.
        sender.send(std::nullopt);
    }
    return receiver;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts one to three decimal digits after trimming spaces, at most 255: " 12 " gives 12, while
// "256" and "-1" give none.
std::optional<std::uint8_t> byte_number(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || s.size() > 3) return std::nullopt;
    int v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

desktop::Command file_command(const Kind& kind, Window window) {
    // Each option is one argv element with no shell in between, so spaces in a title or folder
    // need no quoting.
    desktop::Command command = {"zenity", "--file-selection", "--title=" + kind.title};
    attach(command, window);
    // In the "--name=value" form a folder that begins with "-" stays a value.
    auto start = kind.start_folder;
    // An explicit start folder wins over the remembered one; with neither, no --filename is
    // passed.
    if (!start) start = remembered().folder(kind.client_guid);
    if (start) command.push_back("--filename=" + start->string() + "/");
    for (const Filter& filter : kind.filters) {
        // The picture kind, for example, gives "--file-filter=Pictures | *.jpg *.jpeg *.png".
        command.push_back("--file-filter=" + filter.name + " | " + globs(filter.pattern));
    }
    return command;
}

void ask(const Kind& kind, Window window, const desktop::Sender<std::optional<fs::path>>& answer,
         desktop::Runner& runner) {
    std::optional<fs::path> chosen;
    // Runs with no input; a Runner error or a non-zero status, as on a cancel, leaves `chosen`
    // empty.
    const auto finished = runner.run(file_command(kind, window), {});
    if (finished && finished->status == 0) {
        std::string_view out = finished->out;
        if (out.ends_with('\n')) out.remove_suffix(1);
        if (!out.empty()) {
            chosen = fs::path(std::string(out));
            // The folder is remembered only for a real choice, never on a cancel or failure.
            remembered().keep(kind.client_guid, *chosen);
        }
    }
    // Sends on every path, so the polling receiver always gets an answer.
    answer.send(std::move(chosen));
}

PathAnswer open_box(Kind kind, desktop::Runner& runner) {
    // Read here on the caller's thread, so the dialog attaches to the window active when it was
    // asked for, not when the thread gets to run.
    const Window window = foreground_window();
    // `runner` is captured by reference and must outlive the dialog thread; programs() is never
    // destroyed, which meets this.
    return on_own_thread<fs::path>([kind = std::move(kind), window, &runner](const auto& sender) {
        ask(kind, window, sender, runner);
    });
}

PathAnswer open_box(Kind kind) { return open_box(std::move(kind), desktop::programs()); }

Kind picture(std::optional<fs::path> start_folder) {
    return Kind{std::move(start_folder), picture_guid, {{"Pictures", "*.jpg;*.jpeg;*.png"}}, "Choose a picture", {}};
}

// Allows one "+" and leading zeros; "+" alone gives none. The check after each digit rejects
// "4294967296" at its last digit, and the 64-bit value cannot overflow before it.
std::optional<std::uint32_t> song_number(std::string_view name) {
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<fs::path> newest_songs(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An unlistable folder gives none rather than an empty scan.
    if (ec) return std::nullopt;
    std::optional<fs::path> newest;
    std::uint32_t largest = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends the scan but keeps what was found so far.
        if (ec) break;
        const auto number = song_number(it->path().filename().string());
        if (!number) continue;
        std::error_code type_ec;
        // Only folders count: a file named "12" is skipped, as is an entry whose type cannot be
        // read.
        if (!it->is_directory(type_ec) || type_ec) continue;
        // With `>=`, a later entry with an equal number, such as "07" after "7", replaces the
        // earlier one.
        if (!newest || *number >= largest) {
            newest = it->path();
            largest = *number;
        }
    }
    return newest;
}

Kind midi_kind(const std::optional<fs::path>& preferred, const std::optional<fs::path>& last,
               const std::optional<fs::path>& documents, const std::optional<fs::path>& current) {
    std::optional<fs::path> archive;
    if (documents) {
        const fs::path songs = *documents / "Ostrevik" / "midi_archive";
        if (is_folder(songs)) archive = songs;
    }

    std::optional<fs::path> start;
    // Order: an existing preferred folder; else the archive's newest numbered folder, and the
    // newest inside that, falling back a level at a time; else the last file's folder if it
    // exists; else the current folder, which may be none.
    if (preferred && is_folder(*preferred)) {
        start = preferred;
    } else if (archive) {
        if (const auto year = newest_songs(*archive)) {
            const auto inner = newest_songs(*year);
            // For example, archive/7 holding 3 and 12 starts in archive/7/12, and archive/7 with
            // no numbered sub-folder starts in archive/7.
            start = inner ? *inner : *year;
        } else {
            start = archive;
        }
    } else if (last && is_folder(last->parent_path())) {
        start = last->parent_path();
    } else {
        start = current;
    }

    std::string title = "Open MIDI";
    // The title names the archive only when the start lies within it, so a preferred folder
    // elsewhere keeps plain "Open MIDI".
    if (archive && start && inside(*start, *archive)) {
        const fs::path relative = start->lexically_normal().lexically_relative(archive->lexically_normal());
        title = "Open MIDI: Ostrevik songs";
        // At the archive itself `relative` is "." and adds nothing; archive/7/12 adds ", 7/12".
        if (!relative.empty() && relative != ".") title += ", " + relative.string();
    }

    // The MIDI filter comes first, so it is the one chosen; "*.*" becomes "*" in globs.
    Kind kind{start, midi_guid, {{"MIDI files", "*.mid;*.midi"}, {"All files", "*.*"}}, title, {}};
    if (archive) kind.places.push_back(*archive);
    return kind;
}

PathAnswer midi_file(const std::optional<fs::path>& preferred, const std::optional<fs::path>& last) {
    std::error_code ec;
    // A current folder that cannot be read becomes none instead of throwing.
    std::optional<fs::path> current = fs::current_path(ec);
    if (ec) current.reset();
    return open_box(midi_kind(preferred, last, desktop::known_folder(true), current));
}

desktop::Command colour_command(Rgb initial, Window window) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string value = "--color=#";
    for (const std::uint8_t c : {initial.red, initial.green, initial.blue}) {
        // Each channel becomes two upper-case hex digits: {255, 128, 0} gives "--color=#FF8000".
        value += hex[c >> 4];
        value += hex[c & 15];
    }
    desktop::Command command = {"zenity", "--color-selection", value};
    attach(command, window);
    return command;
}

// Trims a trailing newline, return or spaces and any leading spaces, then reads either the hex
// form or the rgb()/rgba() form; anything else gives none.
std::optional<Rgb> parse_colour(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);

    if (text.starts_with('#')) {
        text.remove_prefix(1);
        // Allows one to four hex digits per channel: "#f80" has width 1 and "#ff8800" width 2;
        // other lengths give none.
        if (text.empty() || text.size() % 3 != 0 || text.size() > 12) return std::nullopt;
        const std::size_t width = text.size() / 3;
        std::uint8_t parts[3];
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < width; ++i) {
                const int d = hex_digit(text[k * width + i]);
                if (d < 0) return std::nullopt;
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            // Scale from `width` hex digits to 8 bits, rounding.
            const std::uint32_t top = (1U << (4 * width)) - 1;
            // Rounds v*255/top: with width 1, 8 gives (2040+7)/15 = 136 and 15 gives 255; width 2
            // keeps the value as it is; at width 4, v*255 still fits in 32 bits.
            parts[k] = static_cast<std::uint8_t>((v * 255 + top / 2) / top);
        }
        return Rgb{parts[0], parts[1], parts[2]};
    }

    std::size_t count = 3;
    // The rgba form needs four fields and the rgb form three; the fourth field is counted but
    // never read.
    if (text.starts_with("rgba(")) {
        text.remove_prefix(5);
        count = 4;
    } else if (text.starts_with("rgb(")) {
        text.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    if (!text.ends_with(')')) return std::nullopt;
    text.remove_suffix(1);
    std::vector<std::string_view> fields;
    while (true) {
        // Splits on every comma: "rgb(1,2)" gives two fields and fails the count, and an empty
        // field fails byte_number.
        const auto comma = text.find(',');
        fields.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (fields.size() != count) return std::nullopt;
    const auto r = byte_number(fields[0]);
    const auto g = byte_number(fields[1]);
    const auto b = byte_number(fields[2]);
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
}

ColourAnswer colour(Rgb initial, desktop::Runner& runner) {
    const Window window = foreground_window();
    return on_own_thread<Rgb>([initial, window, &runner](const auto& sender) {
        std::optional<Rgb> chosen;
        const auto finished = runner.run(colour_command(initial, window), {});
        // A cancel, a failed run or output that does not parse each send none.
        if (finished && finished->status == 0) chosen = parse_colour(finished->out);
        sender.send(chosen);
    });
}

ColourAnswer colour(Rgb initial) { return colour(initial, desktop::programs()); }

}  // namespace corvalune::browse
