/*
 * Works out the user's Documents folder, configuration folder and the player's own folder from an
 * Env, so tests can supply variables and file text. known_folder gets the configuration folder
 * from config_home, reads user-dirs.dirs from it through env.read, and asks user_dir for the
 * documents entry; user_dir decodes each value with quoted. user_folder and fallback_folder build
 * on these, and the overloads without an Env use this_process().
 */
#include "app/desktop/folders.hpp"

#include <string>

namespace corvalune::desktop {
namespace {

namespace fs = std::filesystem;

// One value of a user-dirs line, from just after its opening quote: up to the
// closing quote, a backslash keeping the character after it. None when the
// quote is never closed.
std::optional<std::string> quoted(std::string_view rest) {
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // The text after the closing quote is ignored: `Docs\"x" tail` gives `Docs"x`.
        if (c == '"') return value;
        // A backslash as the last character has nothing to escape, so it is kept, and the loop
        // then ends without a closing quote, giving none.
        if (c == '\\' && i + 1 < rest.size()) {
            value += rest[++i];
        } else {
            value += c;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> config_home(const Env& env) {
    // Env::folder rejects a relative XDG_CONFIG_HOME, which then falls through to HOME.
    if (auto folder = env.folder("XDG_CONFIG_HOME")) return folder;
    if (auto home = env.folder("HOME")) return *home / ".config";
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_dir(std::string_view text, std::string_view key, const std::optional<fs::path>& home) {
    std::optional<fs::path> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // Comment lines and lines for other keys are skipped; a longer name that begins with the
        // key fails the "=" test.
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with('=')) continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with('"')) continue;
        const auto value = quoted(line.substr(1));
        if (!value) continue;

        constexpr std::string_view home_mark = "$HOME";
        // Only "$HOME" alone or followed by "/" is expanded; "$HOMEX/a" is neither expanded nor
        // absolute, so it is ignored.
        if (value->starts_with(home_mark) && (value->size() == home_mark.size() || (*value)[home_mark.size()] == '/')) {
            // Without a home, the line is skipped and any earlier match stays.
            if (!home) continue;
            std::string below = value->substr(home_mark.size());
            while (below.starts_with('/')) below.erase(0, 1);
            // Extra slashes are dropped, so "$HOME//Docs" gives home/Docs, and "$HOME/" gives home
            // itself.
            found = below.empty() ? *home : *home / below;
        } else if (value->starts_with('/')) {
            found = fs::path(*value);
        }
    }
    return found;
}

std::optional<fs::path> known_folder(bool documents, const Env& env) {
    if (!documents) return config_home(env);
    const auto home = env.folder("HOME");
    if (const auto config = config_home(env)) {
        if (const auto text = env.read(*config / "user-dirs.dirs")) {
            if (auto dir = user_dir(*text, "XDG_DOCUMENTS_DIR", home)) return dir;
        }
    }
    // Reached when there is no config folder, the file cannot be read, or it has no usable entry.
    if (home) return *home / "Documents";
    return std::nullopt;
}

std::optional<fs::path> known_folder(bool documents) { return known_folder(documents, this_process()); }

fs::path fallback_folder(const Env& env) {
    fs::path base;
    // Falls through XDG_DATA_HOME, HOME/.local/share and TMPDIR to "/tmp", so a path is always
    // returned.
    if (auto data = env.folder("XDG_DATA_HOME")) {
        base = *data;
    } else if (auto home = env.folder("HOME")) {
        base = *home / ".local" / "share";
    } else if (auto tmp = env.folder("TMPDIR")) {
        base = *tmp;
    } else {
        base = "/tmp";
    }
    return base / "Kelm Music Labs" / "Corvalune";
}

fs::path fallback_folder() { return fallback_folder(this_process()); }

fs::path user_folder(const Env& env) {
    if (auto documents = known_folder(true, env)) return *documents / "Corvalune";
    return fallback_folder(env);
}

fs::path user_folder() { return user_folder(this_process()); }

}  // namespace corvalune::desktop
