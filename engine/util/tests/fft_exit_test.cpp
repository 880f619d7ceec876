// A detached worker may still be transforming when the process exits (a
// room being built when a host quits): the plans it uses must outlive the
// exit handlers, so the process ends with its own exit code, not an abort.
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/util/fft.hpp"

using namespace corvalune;

namespace {

[[noreturn]] void exit_while_transforming() {
    std::atomic<int> rounds{0};
    std::thread([&rounds] {
        std::vector<double> in(4096, 0.25);
        std::vector<std::complex<double>> out(4096 / 2 + 1);
        for (std::size_t n = 2;; n = n < 4096 ? 2 * n : 2) {
            fft::real(n).forward(in, out);
            rounds.fetch_add(1, std::memory_order_relaxed);
        }
    }).detach();
    while (rounds.load(std::memory_order_relaxed) < 200) std::this_thread::yield();
    std::exit(7);
}

TEST(FftAtExit, AWorkerStillTransformingDoesNotAbortTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 5; ++i) EXPECT_EXIT(exit_while_transforming(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
