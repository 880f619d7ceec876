#pragma once
// An Xvfb of the test's own on a free display number, stopped at the end,
// for tests that need an X display (the clipboard tools, OpenGL under Mesa).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/tests/xvfb.hpp"

extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace corvalune::testing {

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// An Xvfb of our own on a free display number, stopped at the end.
class VirtualDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb and xclip are needed (setup.sh installs them)";
        xvfb_.emplace(screen());
        ASSERT_TRUE(xvfb_->running()) << "no virtual display could be started";
        saved_ = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }

    void TearDown() override {
        if (leaks_hidden_) __lsan_enable();
        xvfb_.reset();
        if (saved_) {
            ::setenv("DISPLAY", saved_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }

    // The screen's size and depth, "WxHxD".
    virtual std::string screen() const { return "64x64x24"; }

    // The display's name, ":N".
    const std::string& display() const { return xvfb_->display(); }

    // Under the leak checker, OpenGL tests hide what Mesa keeps until the
    // process ends (blocks it cannot name) until TearDown.
    void hide_leaks() {
        if (__lsan_disable == nullptr || leaks_hidden_) return;
        __lsan_disable();
        leaks_hidden_ = true;
    }

private:
    std::optional<Xvfb> xvfb_;
    std::optional<std::string> saved_;
    bool leaks_hidden_ = false;
};

}  // namespace corvalune::testing
