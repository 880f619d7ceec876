#include "app/render/clashes.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/files/output_file.hpp"

namespace corvalune::app {

namespace {

namespace fs = std::filesystem;

// Where a file is: its device and inode when it exists, else its normalised
// absolute path.
struct Place {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    fs::path path;

    bool operator==(const Place& other) const {
        if (exists != other.exists) return false;
        return exists ? device == other.device && inode == other.inode : path == other.path;
    }
};

// None for something that is not a regular file: a device or a pipe can be
// read and written by many without loss.
std::optional<Place> place_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return std::nullopt;
        return Place{true, info.st_dev, info.st_ino, {}};
    }
    // A link that leads nowhere yet is written where it leads.
    const fs::path target = write_target(path);
    std::error_code ec;
    fs::path normal = fs::weakly_canonical(fs::absolute(target, ec), ec);
    if (ec) normal = fs::absolute(target, ec).lexically_normal();
    return Place{false, 0, 0, normal};
}

// One of the files of a render: how a message names it as the file that
// clashes, as the file it clashes with, and the option that chooses it.
struct Role {
    const char* as_subject;
    const char* as_object;
    const char* option;
    std::optional<Place> place;
    fs::path shown;
};

}  // namespace

Status check_clashes(const RenderArgs& args) {
    std::vector<Role> roles;
    roles.push_back({"", "the input MIDI file", "", place_of(args.input), args.input});
    roles.push_back({"the output file", "the output file of -o", "-o", place_of(args.output),
                     args.output});
    if (args.report) {
        roles.push_back({"the --report file", "the --report file", "--report", place_of(*args.report),
                         *args.report});
    }
    // The older renderer writes no load report.
    if (args.load_report && !args.legacy) {
        roles.push_back({"the --load-report file", "the --load-report file", "--load-report",
                         place_of(*args.load_report), *args.load_report});
    }
    for (std::size_t later = 1; later < roles.size(); ++later) {
        const Role& subject = roles[later];
        if (!subject.place) continue;
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            const Role& object = roles[earlier];
            if (!object.place || !(*object.place == *subject.place)) continue;
            return Error{std::string(subject.as_subject) + " " + subject.shown.string() + " is " + object.as_object +
                         "; choose another path with " + subject.option + "."};
        }
    }
    return Status::success();
}

}  // namespace corvalune::app
