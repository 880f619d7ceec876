#include "app/desktop/env.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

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
            std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (in.bad()) return std::nullopt;
            return text;
        },
    };
    return env;
}

}  // namespace corvalune::desktop
