// Output files appear whole or not at all: written under a temporary name
// beside the path and renamed onto it, with what was there before left as it
// was by every failure and interrupt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "app/files/output_file.hpp"
#include "app/files/temporaries.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

namespace fs = std::filesystem;

// Fixture over the scratch folder dir_. Its helpers write and read whole files byte for byte and
// list the folder's entries, so each test can check the target's content and also that no
// temporary name is left behind.
class OutputFiles : public corvalune::test_support::ScratchFolder {
protected:
    static void put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string text_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Views the string's own storage as bytes without copying, so the string must outlive the
    // span. Each call passes a string that lives until the end of the full expression, and that
    // covers the write the span is given to.
    static std::span<const std::uint8_t> bytes(const std::string& text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // directory_iterator yields entries in no set order, so they are sorted before being
        // compared with the expected lists.
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The temporary name OutputFile is expected to try first: the file name, the process id and
    // ".part". For example, "song.flac" in process 4321 gives "song.flac.4321.part" in the same
    // folder.
    std::string first_temporary(const std::string& name) const {
        return name + "." + std::to_string(::getpid()) + ".part";
    }
};

}  // namespace

TEST_F(OutputFiles, TheNewFileTakesThePathOnlyWhenCommittedAndKeepsTheOldPermissions) {
    const fs::path target = dir_ / "song.flac";
    put(target, "the earlier render");
    // Mode rw-r----- is set so the test can check that the commit carries it over rather than
    // using the default creation mode.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    Result<OutputFile> file = OutputFile::replace(target);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write(bytes("new")).ok());
    // Until the commit a reader sees the old file, and the new one beside it.
    EXPECT_EQ(text_of(target), "the earlier render");
    // The temporary lies beside the target, in the same folder.
    EXPECT_EQ(names(), (std::vector<std::string>{"song.flac", first_temporary("song.flac")}));

    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(text_of(target), "new");
    // Masking with perms::all drops every bit beyond the permission bits before comparing.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names(), std::vector<std::string>{"song.flac"});
}

TEST_F(OutputFiles, AFileDroppedOrFailingAtTheEndLeavesTheOldOneAndNoTemporary) {
    const fs::path target = dir_ / "song.wav";
    put(target, "old");
    {
        Result<OutputFile> file = OutputFile::replace(target);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write(bytes("half of a new")).ok());
    }
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"song.wav"});

    // The rename is the last step to fail: a folder put in the file's place
    // meanwhile cannot be replaced.
    Result<OutputFile> file = OutputFile::replace(target);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(bytes("new")).ok());
    // Between write and commit the target becomes a non-empty folder. Renaming a file onto a
    // directory fails with EISDIR, whose text is the expected error, and the temporary must still
    // be removed.
    fs::remove(target);
    fs::create_directories(target / "inside");
    const Status committed = file->commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), "Is a directory");
    EXPECT_EQ(names(), std::vector<std::string>{"song.wav"});
    EXPECT_TRUE(fs::exists(target / "inside"));
}

TEST_F(OutputFiles, TheTemporaryIsCreatedExclusivelyAndNeverThroughALink) {
    // Someone else's file, and a link to it where the first temporary name
    // would be: neither is followed nor touched.
    const fs::path target = dir_ / "out.flac";
    const fs::path theirs = dir_ / "theirs";
    put(theirs, "theirs");
    // The link sits exactly at the first temporary name, so OutputFile has to choose another name
    // rather than open through it.
    fs::create_symlink(theirs, dir_ / first_temporary("out.flac"));

    Result<OutputFile> file = OutputFile::replace(target);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write(bytes("mine")).ok());
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(text_of(target), "mine");
    EXPECT_EQ(text_of(theirs), "theirs");
    // The link itself stays in place.
    EXPECT_TRUE(fs::is_symlink(dir_ / first_temporary("out.flac")));
    EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(OutputFiles, ALinkedPathIsWrittenWhereTheLinkLeadsAndTheLinkStays) {
    fs::create_directories(dir_ / "renders");
    // The link's target is relative, so it resolves against the link's folder. The first write
    // creates renders/take.wav, the second replaces it, and link.wav stays a link throughout.
    fs::create_symlink("renders/take.wav", dir_ / "link.wav");
    for (const std::string text : {"first, where nothing was", "second, over the first"}) {
        ASSERT_TRUE(write_file(dir_ / "link.wav", bytes(text)).ok());
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.wav"));
        EXPECT_EQ(text_of(dir_ / "renders" / "take.wav"), text);
    }
    // write_target gives the resolved path that a write through the link actually replaces.
    EXPECT_EQ(write_target(dir_ / "link.wav"), dir_ / "renders" / "take.wav");

    // A loop of links is refused as opening it would be.
    fs::create_symlink("b", dir_ / "a");
    fs::create_symlink("a", dir_ / "b");
    // ELOOP comes back as its system text.
    EXPECT_EQ(write_file(dir_ / "a", bytes("x")).error(), "Too many levels of symbolic links");
}

TEST_F(OutputFiles, WhatIsNoRegularFileIsWrittenInPlaceOrRefusedAsBefore) {
    // A device is written to, not replaced; a folder is refused.
    ASSERT_TRUE(write_file("/dev/null", bytes("gone")).ok());
    // It is still a character device afterwards, so it was opened and written rather than renamed
    // over.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    const Status full = write_file("/dev/full", bytes("no room"));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "No space left on device");
    EXPECT_EQ(write_file(dir_, bytes("x")).error(), "Is a directory");
    EXPECT_EQ(write_file(dir_ / "missing" / "x.json", bytes("x")).error(), "No such file or directory");
    // The two refusals inside dir_ created no temporaries there.
    EXPECT_TRUE(names().empty());
}

TEST_F(OutputFiles, AReadOnlyFileIsRefusedNotReplaced) {
    // Root bypasses the permission bits, so the refusal could not be observed.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write any file";
    const fs::path target = dir_ / "kept.flac";
    put(target, "kept");
    fs::permissions(target, fs::perms::owner_read);
    // A rename would need write permission only on the folder, yet the write is still refused with
    // EACCES. Neither the content nor the folder changes.
    EXPECT_EQ(write_file(target, bytes("x")).error(), "Permission denied");
    EXPECT_EQ(text_of(target), "kept");
    EXPECT_EQ(names(), std::vector<std::string>{"kept.flac"});
}

TEST_F(OutputFiles, AnInterruptRemovesTheTemporaryAndEndsTheProcessByTheSignal) {
    const fs::path target = dir_ / "song.flac";
    put(target, "old");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // EXPECT_EXIT runs the block in a child process. Exit 3 marks a failed setup and exit 4 a
        // raise that returned, so the test passes only if the handlers remove the temporary and
        // then end the process by the same signal. The parent then checks that the old file
        // remains and no temporary does.
        EXPECT_EXIT(
            {
                remove_temporaries_on_signals();
                Result<OutputFile> file = OutputFile::replace(target);
                if (!file || !file->write(bytes("half")).ok() || !fs::exists(dir_ / first_temporary("song.flac")))
                    std::_Exit(3);
                std::raise(signal);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(signal), "")
            << strsignal(signal);
        EXPECT_EQ(text_of(target), "old");
        EXPECT_EQ(names(), std::vector<std::string>{"song.flac"}) << strsignal(signal);
    }
}
