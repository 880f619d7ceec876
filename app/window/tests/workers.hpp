#pragma once
// Test programs that start the window's detached workers wait for them at
// the end, so that none is still building when the process exits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/window/room_build.hpp"

namespace corvalune::live::testing {

class WaitForWorkers : public ::testing::Environment {
public:
    void TearDown() override {
        for (int i = 0; i < 12000 && running_workers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(running_workers(), 0u);
    }
};

inline ::testing::Environment* const kWaitForWorkers = ::testing::AddGlobalTestEnvironment(new WaitForWorkers);

}  // namespace corvalune::live::testing
