/*
 * Tests the folder lookup, whole-file writing and the process's own file reading. Folder lookup
 * runs against an Env built from two tables, one of variables and one of file texts keyed by path
 * string, so each case states exactly what HOME, the XDG variables, TMPDIR and user-dirs.dirs
 * hold; user_dir is then checked line by line. The write_whole tests use a scratch folder and read
 * inode numbers and the folder listing to show that the target is replaced by renaming a work file
 * and that no work file is left after success or failure. The last test reads real files through
 * this_process().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/folders.hpp"
#include "app/desktop/write_whole.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::desktop;

namespace {

namespace fs = std::filesystem;

// Surroundings from tables: variables and file texts.
Env table(std::map<std::string, std::string> variables, std::map<std::string, std::string> files = {}) {
    // Env takes a variable lookup and a file reader; each lambda captures its map by value, so the
    // Env stays usable after the arguments are gone. A missing key gives nullopt, which stands for
    // an unset variable or an unreadable file.
    return Env{
        [variables](const std::string& name) -> std::optional<std::string> {
            const auto it = variables.find(name);
            if (it == variables.end()) return std::nullopt;
            return it->second;
        },
        [files](const fs::path& file) -> std::optional<std::string> {
            const auto it = files.find(file.string());
            if (it == files.end()) return std::nullopt;
            return it->second;
        },
    };
}

// Expected results of known_folder(true), known_folder(false), user_folder and fallback_folder;
// nullopt where no folder can be found.
struct FolderCase {
    const char* what;
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> files;
    std::optional<std::string> documents;
    std::optional<std::string> roaming;
    std::string user;
    std::string fallback;
};

TEST(Folders, ChosenFromTheEnvironment) {
    const std::string ours = "Kelm Music Labs/Corvalune";
    // Documents default to HOME/Documents and the config folder to HOME/.config. user-dirs.dirs is
    // read from the chosen config folder, so with XDG_CONFIG_HOME=/cfg the copy under HOME naming
    // /wrong is ignored. Without a home the user and fallback folders both go under TMPDIR or
    // /tmp. Empty and relative variables count as unset. An absolute user-dirs entry still gives
    // documents without a home; a $HOME entry does not.
    const std::vector<FolderCase> cases = {
        {"home only", {{"HOME", "/home/a"}}, {}, "/home/a/Documents", "/home/a/.config",
         "/home/a/Documents/Corvalune", "/home/a/.local/share/" + ours},
        {"user-dirs under the home's config",
         {{"HOME", "/home/a"}},
         {{"/home/a/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"}},
         "/home/a/Dokumente", "/home/a/.config", "/home/a/Dokumente/Corvalune", "/home/a/.local/share/" + ours},
        {"config home and an absolute documents entry",
         {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}},
         {{"/cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"},
          {"/home/a/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/wrong\"\n"}},
         "/srv/docs", "/cfg", "/srv/docs/Corvalune", "/data/" + ours},
        {"user-dirs without a documents entry", {{"HOME", "/home/a"}},
         {{"/home/a/.config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n"}}, "/home/a/Documents",
         "/home/a/.config", "/home/a/Documents/Corvalune", "/home/a/.local/share/" + ours},
        {"no home", {}, {}, std::nullopt, std::nullopt, "/tmp/" + ours, "/tmp/" + ours},
        {"no home, a temporary folder", {{"TMPDIR", "/var/tmp"}}, {}, std::nullopt, std::nullopt,
         "/var/tmp/" + ours, "/var/tmp/" + ours},
        {"empty home counts as none", {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, {}, std::nullopt, std::nullopt,
         "/tmp/" + ours, "/tmp/" + ours},
        {"relative folder variables are ignored",
         {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "data"}, {"TMPDIR", "tmp"}},
         {}, "/home/a/Documents", "/home/a/.config", "/home/a/Documents/Corvalune",
         "/home/a/.local/share/" + ours},
        {"a $HOME entry without a home",
         {{"XDG_CONFIG_HOME", "/cfg"}},
         {{"/cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"}}, std::nullopt, "/cfg", "/tmp/" + ours,
         "/tmp/" + ours},
        {"no home, an absolute entry",
         {{"XDG_CONFIG_HOME", "/cfg"}},
         {{"/cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"}}, "/srv/docs", "/cfg",
         "/srv/docs/Corvalune", "/tmp/" + ours},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Env env = table(c.variables, c.files);
        const auto documents = known_folder(true, env);
        const auto roaming = known_folder(false, env);
        // Comparing the string forms lets a mismatch print either nullopt or the whole path.
        EXPECT_EQ(documents ? std::optional(documents->string()) : std::nullopt, c.documents);
        EXPECT_EQ(roaming ? std::optional(roaming->string()) : std::nullopt, c.roaming);
        EXPECT_EQ(user_folder(env).string(), c.user);
        EXPECT_EQ(fallback_folder(env).string(), c.fallback);
    }
}

TEST(Folders, UserDirsLines) {
    const std::optional<fs::path> home = fs::path("/home/a");
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Spaces around key and value are allowed. "$HOME" alone or with a trailing slash gives the
    // home itself, and escaped quotes are unescaped. The last usable line wins, but a later
    // relative value is skipped rather than taking over. Comments, a longer key, unquoted or
    // unclosed values, "$HOMEWORK" and an empty text give none.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "/home/a/Docs"},
        {"  XDG_DOCUMENTS_DIR = \"$HOME/Docs\"  ", "/home/a/Docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/a"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", "/home/a"},
        {"XDG_DOCUMENTS_DIR=\"/abs/My \\\"Docs\\\"\"", "/abs/My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/one\"\nXDG_DOCUMENTS_DIR=\"$HOME/two\"", "/home/a/two"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/one\"\nXDG_DOCUMENTS_DIR=\"relative\"", "/home/a/one"},
        {"#XDG_DOCUMENTS_DIR=\"/commented\"", std::nullopt},
        {"XDG_DOCUMENTS_DIRS=\"/other/key\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=/unquoted", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"/never/closed", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dir = user_dir(c.text, "XDG_DOCUMENTS_DIR", home);
        EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.expected);
    }
    // Without a home a $HOME entry cannot be resolved, so it gives none.
    EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "XDG_DOCUMENTS_DIR", std::nullopt), std::nullopt);
}

// Runs against the real environment, so only the final names are checked, never whole paths.
TEST(Folders, ThisProcessFollowsItsHome) {
    // The process's own lookup gives a documents folder under HOME unless
    // user-dirs names another; either way the user folder ends in Corvalune.
    EXPECT_EQ(user_folder().filename(), "Corvalune");
    EXPECT_EQ(fallback_folder().parent_path().filename(), "Kelm Music Labs");
}

class WriteWhole : public test_support::ScratchFolder {
protected:
    // Reads the whole file in binary, so bytes come back exactly as written.
    static std::string text_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
    // Every name in the folder, to show that no work file is left.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(WriteWholeName, CarriesTheProcessId) {
    // The work file sits beside the target with the process id and ".part" appended, so two
    // processes writing one target use different work files; a bare name stays bare.
    EXPECT_EQ(work_name("/x/video.json").string(), "/x/video.json." + std::to_string(::getpid()) + ".part");
    EXPECT_EQ(work_name("video.json").string(), "video.json." + std::to_string(::getpid()) + ".part");
}

TEST_F(WriteWhole, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
    const fs::path target = dir_ / "a" / "b" / "video.json";
    // The parent folders a and b do not exist beforehand.
    ASSERT_TRUE(write_whole(target, bytes("{\"x\": 1}")).ok());
    EXPECT_EQ(text_of(target), "{\"x\": 1}");
    // Only the target remains: the work file was renamed into place, not copied.
    EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"video.json"});
}

TEST_F(WriteWhole, ReplacesAnExistingFileByRenaming) {
    const fs::path target = dir_ / "video.json";
    ASSERT_TRUE(write_whole(target, bytes("old and longer")).ok());
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // A reader holding the old file keeps reading the old bytes.
    std::ifstream reader(target, std::ios::binary);

    ASSERT_TRUE(write_whole(target, bytes("new")).ok());
    EXPECT_EQ(text_of(target), "new");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // A new inode shows that a rename replaced the file. The reader opened before still gets all
    // of "old and longer", which a rewrite in place of the shorter "new" would have cut.
    EXPECT_NE(before.st_ino, after.st_ino) << "the file was rewritten in place, not replaced";
    const std::string old{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
    EXPECT_EQ(old, "old and longer");
    EXPECT_EQ(names(dir_), std::vector<std::string>{"video.json"});
}

TEST_F(WriteWhole, EmptyBytesGiveAnEmptyFile) {
    const fs::path target = dir_ / "empty";
    // Writing no bytes still leaves a regular file, of size zero.
    ASSERT_TRUE(write_whole(target, {}).ok());
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(WriteWhole, AFailedRenameLeavesNoWorkFileAndTheTargetAsItWas) {
    // A folder where the file should go: the rename cannot replace it.
    const fs::path target = dir_ / "video.json";
    // A folder at the target path makes the rename fail with EISDIR, whose message the error must
    // contain along with the target's path.
    fs::create_directory(target);
    std::ofstream(target / "inside") << "kept";

    const Status status = write_whole(target, bytes("new"));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find(target.string()), std::string::npos) << status.error();
    EXPECT_NE(status.error().find("Is a directory"), std::string::npos) << status.error();
    // After the failed rename the work file is gone and the folder and its contents are untouched.
    EXPECT_FALSE(fs::exists(work_name(target)));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(text_of(target / "inside"), "kept");
    EXPECT_EQ(names(dir_), std::vector<std::string>{"video.json"});
}

TEST_F(WriteWhole, AFolderThatCannotBeMadeStopsBeforeWriting) {
    std::ofstream(dir_ / "plain") << "a file, not a folder";
    const fs::path target = dir_ / "plain" / "sub" / "video.json";
    const Status status = write_whole(target, bytes("x"));
    ASSERT_FALSE(status.ok());
    // rfind from position 0 checks that the error begins with this sentence; the folder named is
    // plain/sub, the first one that cannot be made beneath a file.
    EXPECT_EQ(status.error().rfind("The folder " + (dir_ / "plain" / "sub").string() + " could not be created: ", 0),
              0u)
        << status.error();
    EXPECT_EQ(text_of(dir_ / "plain"), "a file, not a folder");
}

TEST_F(WriteWhole, AWorkFileThatCannotBeWrittenLeavesTheTarget) {
    const fs::path target = dir_ / "video.json";
    ASSERT_TRUE(write_whole(target, bytes("old")).ok());
    // A folder in the work file's place makes its writing fail, so no rename happens and the
    // target keeps its old text.
    fs::create_directory(work_name(target));
    const Status status = write_whole(target, bytes("new"));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find(work_name(target).string() + " could not be written"), std::string::npos)
        << status.error();
    EXPECT_EQ(text_of(target), "old");
}

TEST_F(WriteWhole, ABareNameGoesToTheCurrentFolder) {
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is restored before any ASSERT could
    // return early.
    fs::current_path(dir_);
    const Status status = write_whole("bare.json", bytes("here"));
    // Listed before the current folder is restored, while dir_ is still current.
    const auto listed = names(dir_);
    fs::current_path(before);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(text_of(dir_ / "bare.json"), "here");
    EXPECT_EQ(listed, std::vector<std::string>{"bare.json"});
}

using ProcessFiles = test_support::ScratchFolder;

TEST_F(ProcessFiles, ReadGivesWholeTextsAndNothingForWhatIsNoFile) {
    // A large file checks that the whole text comes back, not only a first part.
    const std::string big(200'000, 'x');
    std::ofstream(dir_ / "big.txt", std::ios::binary) << big << "end";
    // An empty file must read as an empty string, unlike a missing one, which gives nullopt.
    std::ofstream(dir_ / "empty.txt", std::ios::binary);
    const Env& env = this_process();
    EXPECT_EQ(env.read(dir_ / "big.txt"), big + "end");
    EXPECT_EQ(env.read(dir_ / "empty.txt"), "");
    EXPECT_EQ(env.read(dir_ / "missing.txt"), std::nullopt);
    // A folder opens as a file, then fails to read.
    EXPECT_EQ(env.read(dir_), std::nullopt);
}

}  // namespace
