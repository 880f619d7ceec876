#pragma once
// A fresh, empty folder for each test, named after the process and the test
// and removed afterwards, so tests that write files never see each other's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvalune::test_support {

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvalune-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

}  // namespace corvalune::test_support
