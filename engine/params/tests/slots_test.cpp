// The process-wide table slots read their variables once per process, so each
// scenario runs in a child process: the parent starts this test program again
// with a filter naming one SlotChild test and the variables of the scenario.
// Child tests skip themselves when not started that way; ctest does not list them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/params/ping.hpp"
#include "engine/params/regulate.hpp"
#include "engine/params/residual.hpp"
#include "engine/params/ring.hpp"
#include "engine/params/tables.hpp"
#include "engine/params/tonematch.hpp"
#include "engine/params/voicing.hpp"
#include "engine/util/number_text.hpp"

extern char** environ;

using namespace corvalune;

namespace {

constexpr const char* kChildMarker = "CORVALUNE_SLOT_CHILD";

// Memory measured under the address sanitizer is mostly the sanitizer's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char* const kVariables[] = {
    "CORVALUNE_VOICING",    "CORVALUNE_VOICING_TOP", "CORVALUNE_VOICING_EVERY", "CORVALUNE_STRIKE",
    "CORVALUNE_REGULATION", "CORVALUNE_TOP_LEVEL",   "CORVALUNE_TONE_MATCH",    "CORVALUNE_TONE_EVEN",
    "CORVALUNE_PING",       "CORVALUNE_RING_TONE",   "CORVALUNE_RING",
};

std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "/corvalune_slots_" + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Runs one child test with the given variables (and no other CORVALUNE_
// variable) and expects it to pass. The child writes its marker file, so a
// filter that selects nothing cannot pass for a success.
void run_child(const std::string& test, const std::map<std::string, std::string>& variables) {
    const std::string marker = ::testing::TempDir() + "/corvalune_slots_marker_" + std::to_string(::getpid());
    std::remove(marker.c_str());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "CORVALUNE_", 10) != 0) env.emplace_back(*e);
    env.push_back(std::string(kChildMarker) + "=" + marker);
    for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=SlotChild." + test;
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << test;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child test " << test << " failed (its output is above)";
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "child test " << test << " did not run";
    std::remove(marker.c_str());
}

// In a child: note that it ran. Outside one: skip.
bool in_child() {
    const char* marker = std::getenv(kChildMarker);
    if (!marker) return false;
    std::ofstream(marker) << "ran";
    return true;
}

#define SLOT_CHILD_ONLY() \
    if (!in_child()) GTEST_SKIP() << "runs only as a child of SlotScenarios"

Ping embedded_ping() { return Ping::parse(tables::embedded(tables::Embedded::ping)).value(); }

const std::string kPingFile = R"({"velocities": [50], "bands": [[1000, 2000]], "notes": {"60": [[[-20, 0.5]]]}})";

}  // namespace

// --- Scenarios, run from the parent ------------------------------------------

// A top-layer text on the embedded main table's velocity list (or, with
// `mismatch`, one whose last velocity differs), holding one note of its own.
// Built from the embedded text so that no test depends on its numbers.
std::string top_text(bool mismatch) {
    const auto main = Voicing::parse_with(tables::embedded(tables::Embedded::voicing), std::nullopt);
    if (!main.ok()) return "{}";
    std::string velocities;
    const auto& v = main.value().velocities;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double x = (mismatch && i + 1 == v.size()) ? v[i] + 1 : v[i];
        velocities += (i ? ", " : "") + num::format_plain(x);
    }
    if (mismatch) return R"({"velocities": [)" + velocities + R"(], "notes": {}})";
    return R"({"velocities": [)" + velocities +
           R"(], "notes": {"250": {"freq": [1], "amp_db": [[-1]], "decay": [[null]]}}})";
}

TEST(SlotScenarios, EmbeddedTables) { run_child("EmbeddedTables", {}); }

TEST(SlotScenarios, PingOverrides) {
    run_child("PingEmbedded", {{"CORVALUNE_PING", write_file("missing_dir/none.json", "")}});
    run_child("PingEmbedded", {{"CORVALUNE_PING", ::testing::TempDir()}});  // a folder
    run_child("PingAbsent", {{"CORVALUNE_PING", write_file("garbage.json", "this is not JSON")}});
    run_child("PingAbsent", {{"CORVALUNE_PING", write_file("three_layers.json",
                                                           R"({"velocities": [35, 61, 91, 124], "bands": [[1, 2]],
                                                               "notes": {"40": [[null], [null], [null]]}})")}});
    run_child("PingAbsent", {{"CORVALUNE_PING", write_file("trailing.json", kPingFile + " x")}});
    run_child("PingFromFile", {{"CORVALUNE_PING", write_file("ping.json", kPingFile)}});
    // A file that is not UTF-8 falls back to the embedded text.
    run_child("PingEmbedded", {{"CORVALUNE_PING", write_file("latin1.json", "{\"velocities\": \"\xE9\"}")}});
}

TEST(SlotScenarios, LaterChangesHaveNoEffect) {
    run_child("VariableChangedAfterFirstCall", {{"CORVALUNE_PING", write_file("ping2.json", kPingFile)}});
}

TEST(SlotScenarios, EightThreadsFirstCall) {
    run_child("EightThreadsFirstCall", {{"CORVALUNE_PING", write_file("ping8.json", kPingFile)}});
}

TEST(SlotScenarios, VoicingTopOnly) {
    run_child("VoicingTopOnly", {{"CORVALUNE_VOICING_TOP", write_file("top.json", top_text(false))}});
    run_child("VoicingTopMismatch", {{"CORVALUNE_VOICING_TOP", write_file("top_other.json", top_text(true))}});
}

TEST(SlotScenarios, FailedSourceMakesDerivedAbsent) {
    run_child("StrikeAbsent", {{"CORVALUNE_STRIKE", write_file("strike.json", R"({"velocities": [1], "db": []})")}});
    run_child("VoicingAbsent", {{"CORVALUNE_VOICING", write_file("voicing.json", R"({"velocities": [], "notes": {}})")}});
}

// A hostile replacement file at the size limit, made of the smallest values
// there are, must cost memory in proportion to its size: members that no
// table reads little beyond the text itself, the values a table reads a small
// multiple of it (about 20 times for rows of one number, most of it the
// table's own lists; far from the 50 times and more of a tree of nodes).
// Each file loads in a child of its own, which measures the growth of its
// peak resident size; the bounds leave room for other allocators and huge
// pages.
TEST(SlotScenarios, HostileFilesAtTheLimitStayWithinAFewTimesTheirSize) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's own memory would be measured";
    struct Case {
        const char* name;
        const char* variable;
        std::string head;
        std::string unit;
        bool from_file;  // else absent
        std::size_t multiple;
    };
    const std::string ping_head = R"({"velocities": [50], "bands": [[1, 2]], "notes": {"60": [[null]]}, "x": [)";
    const std::vector<Case> cases = {
        {"unknown_zeros", "CORVALUNE_PING", ping_head, "0,", true, 4},
        {"unknown_empty_arrays", "CORVALUNE_PING", ping_head, "[],", true, 4},
        {"unknown_nested", "CORVALUNE_PING", ping_head, "[[{}]],", true, 4},
        {"velocities_of_zeros", "CORVALUNE_PING", R"({"bands": [[1, 2]], "notes": {}, "velocities": [)", "0,", false,
         32},
        {"rows_of_one_zero", "CORVALUNE_REGULATION", R"({"velocities": [1], "db": [)", "[0],", false, 32},
        {"rows_of_nothing", "CORVALUNE_REGULATION", R"({"velocities": [1], "db": [)", "[],", false, 32},
    };
    for (const Case& c : cases) {
        std::string text = c.head;
        const std::size_t count = (tables::kMaxFileBytes - text.size() - 2) / c.unit.size();
        text.reserve(tables::kMaxFileBytes);
        for (std::size_t i = 0; i < count; ++i) text += c.unit;
        text.back() = ']';
        text += '}';
        text.resize(tables::kMaxFileBytes, ' ');
        const std::string path = write_file(std::string(c.name) + ".json", text);
        text = {};
        const std::size_t limit_kib = c.multiple * tables::kMaxFileBytes / 1024;
        run_child("MemoryOfOneLoad", {{c.variable, path},
                                      {"CORVALUNE_TEST_FROM_FILE", c.from_file ? "1" : "0"},
                                      {"CORVALUNE_TEST_LIMIT_KIB", std::to_string(limit_kib)}});
        std::remove(path.c_str());
    }
    // One byte more and the file is not read at all: the embedded table serves.
    const std::string over = write_file("over.json", std::string(tables::kMaxFileBytes + 1, ' '));
    run_child("PingEmbedded", {{"CORVALUNE_PING", over}});
    std::remove(over.c_str());
}

TEST(SlotScenarios, EveryVariableBroken) {
    const std::string broken = write_file("broken.json", "{");
    std::map<std::string, std::string> all;
    for (const char* v : kVariables) all[v] = broken;
    run_child("AllAbsentButResidual", all);
}

// --- Child tests --------------------------------------------------------------

TEST(SlotChild, EmbeddedTables) {
    SLOT_CHILD_ONLY();
    EXPECT_EQ(tables::loads(), 0u);  // nothing is parsed before it is asked for
    ASSERT_TRUE(Ping::c5());
    EXPECT_EQ(*Ping::c5(), embedded_ping());
    EXPECT_EQ(tables::loads(), 1u);
    ASSERT_TRUE(Voicing::c5());
    EXPECT_EQ(*Voicing::c5(), Voicing::parse_with(tables::embedded(tables::Embedded::voicing), std::nullopt).value());
    ASSERT_TRUE(Voicing::c5_top());
    EXPECT_EQ(*Voicing::c5_top(), Voicing::parse_with(tables::embedded(tables::Embedded::voicing),
                                                      tables::embedded(tables::Embedded::voicing_top))
                                      .value());
    ASSERT_TRUE(Voicing::every_key());
    ASSERT_TRUE(Voicing::c5_clean());
    EXPECT_EQ(*Voicing::c5_clean(), Voicing::c5()->cleaned());
    ASSERT_TRUE(Voicing::c5_evened());
    EXPECT_EQ(*Voicing::c5_evened(), Voicing::c5()->evened());
    ASSERT_TRUE(Voicing::c5_top_clean());
    EXPECT_EQ(*Voicing::c5_top_clean(), Voicing::c5_top()->cleaned());
    ASSERT_TRUE(Voicing::c5_top_evened());
    EXPECT_EQ(*Voicing::c5_top_evened(), Voicing::c5_top()->evened());
    ASSERT_TRUE(Voicing::c5_clean_evened());
    EXPECT_EQ(*Voicing::c5_clean_evened(), Voicing::c5()->cleaned().evened());
    ASSERT_TRUE(Voicing::c5_top_clean_evened());
    EXPECT_EQ(*Voicing::c5_top_clean_evened(), Voicing::c5_top()->cleaned().evened());
    ASSERT_TRUE(Regulation::strike());
    ASSERT_TRUE(Regulation::strike_evened());
    EXPECT_EQ(*Regulation::strike_evened(), Regulation::strike()->evened());
    EXPECT_TRUE(Regulation::built_in());
    EXPECT_TRUE(Regulation::top_level());
    EXPECT_TRUE(ToneMatch::c5());
    EXPECT_TRUE(ToneMatch::even());
    EXPECT_TRUE(RingTable::grands());
    EXPECT_TRUE(RingTone::table());
    ASSERT_TRUE(Residual::c5());
    EXPECT_EQ(*Residual::c5(), Residual::parse(tables::embedded(tables::Embedded::residual)).value());
    // Every accessor loads once: later calls give the same table without work.
    const std::size_t loaded = tables::loads();
    EXPECT_EQ(Voicing::c5_top_clean_evened(), Voicing::c5_top_clean_evened());
    EXPECT_EQ(Ping::c5(), Ping::c5());
    EXPECT_EQ(tables::loads(), loaded);
}

TEST(SlotChild, PingEmbedded) {
    SLOT_CHILD_ONLY();
    ASSERT_TRUE(Ping::c5());
    EXPECT_EQ(*Ping::c5(), embedded_ping());
}

TEST(SlotChild, PingAbsent) {
    SLOT_CHILD_ONLY();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const Ping* ping = Ping::c5();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no message
    EXPECT_EQ(ping, nullptr);
    EXPECT_EQ(Ping::c5(), nullptr);  // for the whole process
}

TEST(SlotChild, PingFromFile) {
    SLOT_CHILD_ONLY();
    ASSERT_TRUE(Ping::c5());
    EXPECT_EQ(*Ping::c5(), Ping::parse(kPingFile).value());
}

TEST(SlotChild, VariableChangedAfterFirstCall) {
    SLOT_CHILD_ONLY();
    const Ping* first = Ping::c5();
    ASSERT_TRUE(first);
    ::setenv("CORVALUNE_PING", "/nonexistent", 1);
    EXPECT_EQ(Ping::c5(), first);
    ::unsetenv("CORVALUNE_PING");
    EXPECT_EQ(Ping::c5(), first);
    EXPECT_EQ(*first, Ping::parse(kPingFile).value());
}

TEST(SlotChild, EightThreadsFirstCall) {
    SLOT_CHILD_ONLY();
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const Ping*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[static_cast<std::size_t>(i)] = Ping::c5();
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(seen[0]);
    for (const Ping* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(tables::loads(), 1u);  // one parse, one file read
    EXPECT_EQ(*seen[0], Ping::parse(kPingFile).value());
}

TEST(SlotChild, VoicingTopOnly) {
    SLOT_CHILD_ONLY();
    const Voicing* top = Voicing::c5_top();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->notes.back().first, 250);  // the file's note joined the embedded main text
    const std::string text = top_text(false);
    const auto expected = Voicing::parse_with(tables::embedded(tables::Embedded::voicing), std::string_view(text));
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(*top, expected.value());
    ASSERT_TRUE(Voicing::c5());
    EXPECT_NE(Voicing::c5()->notes.back().first, 250);
}

TEST(SlotChild, VoicingTopMismatch) {
    SLOT_CHILD_ONLY();
    EXPECT_FALSE(Voicing::c5_top());
    EXPECT_FALSE(Voicing::c5_top_clean());
    EXPECT_FALSE(Voicing::c5_top_evened());
    EXPECT_FALSE(Voicing::c5_top_clean_evened());
    EXPECT_TRUE(Voicing::c5());
    EXPECT_TRUE(Voicing::c5_clean_evened());
}

TEST(SlotChild, StrikeAbsent) {
    SLOT_CHILD_ONLY();
    EXPECT_FALSE(Regulation::strike());
    EXPECT_FALSE(Regulation::strike_evened());
    EXPECT_TRUE(Regulation::built_in());
    EXPECT_TRUE(Regulation::top_level());
}

TEST(SlotChild, VoicingAbsent) {
    SLOT_CHILD_ONLY();
    // The main text feeds the main and the merged tables and all six derived ones.
    EXPECT_FALSE(Voicing::c5());
    EXPECT_FALSE(Voicing::c5_top());
    EXPECT_FALSE(Voicing::c5_clean());
    EXPECT_FALSE(Voicing::c5_evened());
    EXPECT_FALSE(Voicing::c5_top_clean());
    EXPECT_FALSE(Voicing::c5_top_evened());
    EXPECT_FALSE(Voicing::c5_clean_evened());
    EXPECT_FALSE(Voicing::c5_top_clean_evened());
    EXPECT_TRUE(Voicing::every_key());
}

TEST(SlotChild, MemoryOfOneLoad) {
    SLOT_CHILD_ONLY();
    // A spawned process starts with its parent's peak as its own, so the load
    // runs in a forked process, whose peak starts at what it holds.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto peak_kib = [] {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            return static_cast<std::size_t>(usage.ru_maxrss);
        };
        const std::size_t before = peak_kib();
        // 0: absent, 1: the file's table (its one velocity is 50), 2: another.
        std::size_t table = 0;
        if (std::getenv("CORVALUNE_PING")) {
            if (const Ping* ping = Ping::c5()) table = ping->velocities == std::vector<double>{50} ? 1 : 2;
        } else if (Regulation::built_in()) {
            table = 2;
        }
        const std::size_t report[2] = {peak_kib() - before, table};
        const bool written = ::write(channel[1], report, sizeof report) == sizeof report;
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::size_t report[2] = {0, 0};
    const ssize_t got = ::read(channel[0], report, sizeof report);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    const auto [growth, table] = report;
    EXPECT_EQ(table, std::string(std::getenv("CORVALUNE_TEST_FROM_FILE")) == "1" ? 1u : 0u);
    const std::size_t limit = std::stoul(std::getenv("CORVALUNE_TEST_LIMIT_KIB"));
    EXPECT_LE(growth, limit) << "peak resident size grew by " << growth << " KiB";
    std::printf("peak resident size grew by %zu KiB for a file of %zu KiB\n", growth, tables::kMaxFileBytes / 1024);
}

TEST(SlotChild, AllAbsentButResidual) {
    SLOT_CHILD_ONLY();
    EXPECT_FALSE(Voicing::c5());
    EXPECT_FALSE(Voicing::c5_top());
    EXPECT_FALSE(Voicing::every_key());
    EXPECT_FALSE(Regulation::strike());
    EXPECT_FALSE(Regulation::built_in());
    EXPECT_FALSE(Regulation::top_level());
    EXPECT_FALSE(ToneMatch::c5());
    EXPECT_FALSE(ToneMatch::even());
    EXPECT_FALSE(Ping::c5());
    EXPECT_FALSE(RingTone::table());
    EXPECT_FALSE(RingTable::grands());
    EXPECT_TRUE(Residual::c5());  // no variable: always the embedded text
}
