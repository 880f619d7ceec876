/*
 * Builds the About box's system line. system_version reads the os-release text and uname's release
 * and hands both to version_line. version_line asks os_release_value for the keys it needs.
 * os_release_value scans the text line by line with trim and unquote, and keeps the last readable
 * assignment of the key.
 */
#include "app/desktop/version.hpp"

#include <sys/utsname.h>

#include "app/desktop/env.hpp"

namespace corvalune::desktop {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines and padding around the =
// sign still match the key; newlines never reach it because the caller splits on them first.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A value as a shell would read it: in double quotes a backslash keeps the
// next of $ " \ `; in single quotes everything is literal; unquoted, a
// backslash keeps the next character.
std::optional<std::string> unquote(std::string_view raw) {
    std::string out;
    // Holds the open quote character, or 0 outside quotes; the quote marks themselves are dropped,
    // so a'b'c gives abc.
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out += c;
            }
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < raw.size() && std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos) {
                out += raw[++i];
            } else {
                out += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
        } else {
            // Also reached by a backslash that is the last character, which is then kept as
            // itself.
            out += c;
        }
    }
    // An unclosed quote makes the value unreadable, and the caller then keeps any earlier
    // assignment of the key.
    if (quote != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Moves past the newline; a last line without one leaves an empty rest and ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || trim(line.substr(0, equals)) != key) continue;
        // A later readable assignment replaces an earlier one, so A=1 followed by A=2 gives 2.
        if (auto value = unquote(trim(line.substr(equals + 1)))) found = std::move(value);
    }
    return found;
}

std::string version_line(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel) {
    std::string product;
    if (os_release) {
        // An empty PRETTY_NAME counts as missing, so NAME and VERSION are tried next.
        if (auto pretty = os_release_value(*os_release, "PRETTY_NAME"); pretty && !pretty->empty()) {
            product = *pretty;
        } else if (auto name = os_release_value(*os_release, "NAME"); name && !name->empty()) {
            product = *name;
            if (auto version = os_release_value(*os_release, "VERSION"); version && !version->empty()) {
                product += " " + *version;
            }
        }
    }
    if (product.empty()) product = "Linux";
    // With no os-release text and kernel 6.1.0 the line is "Linux, kernel 6.1.0".
    if (kernel && !kernel->empty()) product += ", kernel " + *kernel;
    return product;
}

std::string system_version() {
    const Env& env = this_process();
    auto text = env.read("/etc/os-release");
    if (!text) text = env.read("/usr/lib/os-release");
    std::optional<std::string> kernel;
    utsname names{};
    // When uname fails the kernel stays unset and version_line leaves the kernel part out.
    if (::uname(&names) == 0) kernel = std::string(names.release);
    return version_line(text, kernel);
}

}  // namespace corvalune::desktop
