#pragma once
// The one-line description of the running system for the About box: the
// distribution's name from os-release and the kernel's release from uname,
// such as "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64".
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::desktop {

// Reads /etc/os-release (else /usr/lib/os-release) and uname. Always succeeds.
std::string system_version();

// The line from the text of an os-release file and the kernel's release,
// either of which may be missing: the system's PRETTY_NAME, else its NAME
// and VERSION, else "Linux"; then ", kernel {release}" when it is known.
std::string version_line(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel);

// One value of an os-release text (the last assignment wins), unquoted and
// unescaped; none when the key is not set.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

}  // namespace corvalune::desktop
