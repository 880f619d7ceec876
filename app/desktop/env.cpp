#include "app/desktop/env.hpp"

#include <array>
#include <cstdlib>
#include <fstream>

namespace corvalune::desktop {

std::optional<std::filesystem::path> Env::folder(const std::string& name) const {
    const auto value = variable(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

const Env& this_process() {
    static const Env env{
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [](const std::filesystem::path& file) -> std::optional<std::string> {
            std::ifstream in(file, std::ios::binary);
            if (!in) return std::nullopt;
            // Through read(), which turns a failure of the file (a folder
            // opens, then fails to read) into the bad bit; reading the buffer
            // directly would throw instead.
            std::string text;
            std::array<char, 65536> chunk;
            while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
                text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
            }
            if (in.bad()) return std::nullopt;
            return text;
        },
    };
    return env;
}

}  // namespace corvalune::desktop
