// The video job's rules with a stand-in machine (date, clock, free space,
// encoder): folders, names, clean-up, free space, the retry without hardware
// encoders, the failures' texts, what stays on disk, and the running-job
// handle with its replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/video/encode/mp4.hpp"
#include "app/video/encode/tests/boxes.hpp"
#include "app/video/job/job.hpp"
#include "app/video/job/running.hpp"
#include "engine/stream/tests/layer_probe.hpp"
#include "engine/stream/tests/smf_builder.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::video;
using namespace std::chrono_literals;
using corvalune::test_support::eventually;

namespace {

namespace fs = std::filesystem;
using smf_builder::Bytes;

// Fixed day the machine reports as today, so every expected file name in these tests has a known
// date part.
const make::Date kDay{2026, 3, 5};

// What an encoder leaves: a small MP4 with its index after the media data.
Bytes small_mp4() { return boxes::cat({boxes::kFtyp, boxes::media(100), boxes::index_with(boxes::offsets("stco", {24}))}); }

// Creates or truncates the file and writes the bytes as they are; the tests use it for MIDI input,
// encoder output and empty placeholders that occupy a name.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Four notes, the last ending at 1.75 s (120 bpm).
Bytes four_notes() {
    // At 480 ticks a beat and 120 bpm a tick is 1/960 s, so each note lasts 240 ticks (0.25 s) and
    // starts 240 ticks after the last one ended: the fourth note-off falls at 7 × 240 = 1680
    // ticks, 1.75 s.
    smf_builder::Track t;
    for (int i = 0; i < 4; ++i) t.at(i == 0 ? 0 : 240, {0x90, 60, 80}).at(240, {0x80, 60, 0});
    return smf_builder::smf(480, {t.end()});
}

// Each call builds a new probe engine with its own log and ignores the rate it is given, so the
// sound step runs without loading any instrument.
EngineBuilder probe_engine() {
    return [](double) -> Result<std::unique_ptr<stream::Engine>> {
        return std::unique_ptr<stream::Engine>(std::make_unique<stream::probe::Probe>(
            stream::probe::Config{.level = 0.2f, .pattern = true}, std::make_shared<stream::probe::Log>()));
    };
}

// The encoder's stand-in: answers from a script, one entry per attempt, and
// records the attempts. Finished attempts write a small MP4 into the work file.
struct Script {
    // Indexed by attempt number; an attempt past the end gets a default-constructed answer, which
    // the retry cases count as a finished video.
    std::vector<make::Encoded> answers;
    // One entry per attempt, in order: the hardware flag, work path and sample count the job
    // passed to the encoder.
    std::vector<bool> hardware;
    std::vector<fs::path> work_files;
    std::vector<std::size_t> samples;
    // Written into the work file by a finished attempt; a test can swap it for bytes the index
    // move will refuse.
    Bytes file = small_mp4();
    // Waits, frame by frame, for the cancel flag (the test always raises it;
    // the hang guard only ends a job whose flag never comes), then stops as
    // cancelled, or finishes when the flag came after the last frame.
    bool wait_for_cancel = false;
    // Read only when wait_for_cancel is set: false answers as cancelled, true writes the video and
    // answers as finished.
    bool last_frame_done = false;
    // Thrown by an attempt once it has written its work file.
    std::exception_ptr thrown;
    // Set when an attempt has begun.
    std::shared_ptr<std::atomic<bool>> encoding = std::make_shared<std::atomic<bool>>(false);
};

class JobTest : public ::testing::Test {
protected:
    // The directory name carries the process id and the test's name, so concurrent runs and
    // separate tests never share files.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvalune_job_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_file(dir_ / "song.mid", four_notes());
        // Each seam reads this fixture's fields when called, so a test can change free_ or
        // present_ between jobs without rebuilding the machine.
        machine_.today = [] { return kDay; };
        machine_.now = [] { return fs::file_time_type::clock::now(); };
        machine_.free_space = [this](const fs::path&) { return free_; };
        machine_.encoders_present = [this] { return present_; };
        machine_.encode = [this](const make::Frames& frames, std::span<const std::int16_t> samples,
                                 const fs::path& work, bool hardware, Watch& watch) {
            script_.encoding->store(true);
            script_.hardware.push_back(hardware);
            script_.work_files.push_back(work);
            script_.samples.push_back(samples.size());
            // job() leaves the look's landscape flag unset, so every frame set reaching the
            // encoder is expected portrait, 1080 wide by 1920 high.
            EXPECT_EQ(frames.width(), 1080u);
            EXPECT_EQ(frames.height(), 1920u);
            // Made empty before the sound; deleted again before a second attempt.
            const auto attempts = std::count(script_.work_files.begin(), script_.work_files.end(), work);
            EXPECT_EQ(fs::exists(work), attempts == 1);
            if (script_.wait_for_cancel) {
                // Blocks this attempt, and so the job's thread, until the handle has been dropped
                // and has raised the flag.
                eventually([&watch] { return watch.cancel.load(); });
                if (!script_.last_frame_done) return make::Encoded{make::Encoded::End::Failed, std::string(kCancelled)};
                write_file(work, script_.file);
                return make::Encoded{};
            }
            // The flag was pushed above, so the first attempt is number 0.
            const std::size_t attempt = script_.hardware.size() - 1;
            const make::Encoded e = attempt < script_.answers.size() ? script_.answers[attempt] : make::Encoded{};
            // A failed or no-encoder attempt still leaves three bytes behind, so tests that find
            // the folder empty afterwards prove the job deletes a failed attempt's work file.
            write_file(work, e.end == make::Encoded::End::Finished ? script_.file : Bytes{1, 2, 3});
            // Thrown after the work file exists, so the job must remove it even though the encoder
            // never answered.
            if (script_.thrown) std::rethrow_exception(script_.thrown);
            return e;
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The title holds a character that the name rules drop, and the engine is the probe, so each
    // job is short and its file name predictable.
    Job job() const {
        Job j;
        j.midi = dir_ / "song.mid";
        j.folder = dir_ / "videos";
        j.engine = probe_engine();
        j.look.title = "My Song!";
        return j;
    }

    // The names in the videos folder.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        // The error code swallows a missing videos folder, so a folder that was never made lists
        // as empty rather than throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / "videos", ec)) names.push_back(e.path().filename());
        // Sorted so comparisons don't depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    std::optional<std::uint64_t> free_;
    bool present_ = true;
    Script script_;
    make::Machine machine_;
};

// Reads the whole file as bytes; a missing file gives an empty vector.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(JobTest, NamesTakeTheTitleAndDateAndCountOnWhenTaken) {
    const fs::path d = dir_;
    EXPECT_EQ(make::unused(d, "My Song!", kDay), d / "My_Song_2026-03-05.mp4");
    write_file(d / "My_Song_2026-03-05.mp4", {});
    // A taken name moves the count on, starting at 2.
    EXPECT_EQ(make::unused(d, "My Song!", kDay), d / "My_Song_2026-03-05_2.mp4");
    fs::create_directory(d / "My_Song_2026-03-05_2.mp4");
    // A directory occupies a name just as a file does.
    EXPECT_EQ(make::unused(d, "My Song!", kDay), d / "My_Song_2026-03-05_3.mp4");
    // A link that points nowhere takes its name too: the rename must not follow it.
    fs::create_symlink(d / "nowhere", d / "My_Song_2026-03-05_3.mp4");
    EXPECT_EQ(make::unused(d, "My Song!", kDay), d / "My_Song_2026-03-05_4.mp4");

    // Here the punctuation and dots become underscores and no fallback stem is used, whereas in
    // the next case an all-punctuation title falls back to "video".
    EXPECT_EQ(make::unused(d, "?!.. ", {2026, 12, 31}), d / "__2026-12-31.mp4");
    EXPECT_EQ(make::unused(d, "?!...", kDay), d / "video_2026-03-05.mp4");
    EXPECT_EQ(make::unused(d, "", kDay), d / "video_2026-03-05.mp4");
    // Letters and digits outside ASCII stay, the slash and the numero sign are removed, and spaces
    // become underscores.
    EXPECT_EQ(make::unused(d, "Étude in ß-moll/№5 ٣", kDay), d / "Étude_in_ß-moll5_٣_2026-03-05.mp4");
    // The tab and the byte that is not valid UTF-8 are dropped without leaving an underscore.
    EXPECT_EQ(make::unused(d, "a\tb\xFF", kDay), d / "ab_2026-03-05.mp4");
}

TEST_F(JobTest, CleanUpTakesOnlyOldWorkFiles) {
    const fs::path d = dir_ / "videos";
    fs::create_directories(d);
    const fs::file_time_type now = fs::file_time_type::clock::now();
    // The bool is whether the file must survive: a file exactly 120 s old stays while one 121 s
    // old goes, a future time stays, and an upper-case suffix, a finished .mp4 and a name with an
    // invalid byte stay, while "other.part" and "c.mp4.part2" are removed.
    const std::map<std::string, std::pair<fs::file_time_type, bool>> files = {
        {"a.mp4.part", {now - 120s, true}},   {"b.mp4.part", {now - 121s, false}},
        {"c.mp4.part2", {now - 1h, false}},   {"d.mp4.part", {now + 1h, true}},
        {"e.mp4.PART", {now - 1h, true}},     {"f.mp4", {now - 1h, true}},
        {"g\xFF.part", {now - 1h, true}},     {"other.part", {now - 1h, false}},
    };
    for (const auto& [name, when] : files) {
        write_file(d / name, {1});
        fs::last_write_time(d / name, when.first);
    }
    fs::create_directory(d / "folder.part");
    fs::last_write_time(d / "folder.part", now - 1h);

    make::clean_up(d, now);
    for (const auto& [name, when] : files) EXPECT_EQ(fs::exists(d / name), when.second) << name;
    // A directory with a matching name and age is never removed.
    EXPECT_TRUE(fs::exists(d / "folder.part"));
    make::clean_up(dir_ / "not there", now);  // nothing to list: nothing happens
}

TEST_F(JobTest, FolderOfARequest) {
    const auto env = [](std::map<std::string, std::string> vars) {
        desktop::Env e;
        e.variable = [vars](const std::string& name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        e.read = [](const fs::path&) { return std::optional<std::string>(); };
        return e;
    };
    // The player's folder is taken as given, whatever the environment holds.
    EXPECT_EQ(Request::dir(Folder::Player, "/home/ann/Documents/Corvalune/videos", env({})),
              "/home/ann/Documents/Corvalune/videos");
    // For the composer the given folder is ignored; each variable set alone decides the parent,
    // and with none set the folder lands under /tmp.
    EXPECT_EQ(Request::dir(Folder::Composer, "/x", env({{"HOME", "/home/ann"}})),
              "/home/ann/Documents/Ostrevik/videos");
    EXPECT_EQ(Request::dir(Folder::Composer, "/x", env({{"XDG_DATA_HOME", "/data"}})),
              "/data/Kelm Music Labs/Ostrevik/videos");
    EXPECT_EQ(Request::dir(Folder::Composer, "/x", env({{"TMPDIR", "/scratch"}})),
              "/scratch/Kelm Music Labs/Ostrevik/videos");
    EXPECT_EQ(Request::dir(Folder::Composer, "/x", env({})), "/tmp/Kelm Music Labs/Ostrevik/videos");
}

TEST_F(JobTest, SpaceNeeded) {
    // 60 s of song with the end card: 63.5 s, about 206 MB.
    EXPECT_EQ(make::space_needed(63.5), 206057600u);
    // A negative length still needs 50,000,000 bytes, and an overflowing one saturates at
    // UINT64_MAX instead of wrapping.
    EXPECT_EQ(make::space_needed(-5.0), 50000000u);
    EXPECT_EQ(make::space_needed(1e300), UINT64_MAX);
    // Asks the real drive: an existing directory has an answer, a missing path has none.
    EXPECT_TRUE(make::free_space(dir_).has_value());
    EXPECT_FALSE(make::free_space(dir_ / "not there").has_value());
}

TEST_F(JobTest, MakesTheVideoWithItsIndexFirstAndLeavesNothingElse) {
    Watch watch;
    const Result<Made> made = make::make(job(), watch, machine_);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->path, dir_ / "videos" / "My_Song_2026-03-05.mp4");
    // The song ends at the last note-off, 1.75 s, and the end card adds 3.5 s.
    EXPECT_DOUBLE_EQ(made->length, 1.75 + 3.5);  // the last note-off at 1.75 s, with the end card
    EXPECT_FALSE(made->software);
    EXPECT_GE(made->took, 0.0);
    EXPECT_NE(made->report.find("LUFS"), std::string::npos);
    // Progress ends at 1000 per mille once the job answers.
    EXPECT_EQ(watch.per_mille.load(), 1000u);
    // The sound: 5.25 s of stereo at 48 kHz.
    EXPECT_EQ(script_.samples, (std::vector<std::size_t>{2 * 252000}));
    EXPECT_EQ(script_.work_files, (std::vector<fs::path>{dir_ / "videos" / "My_Song_2026-03-05.mp4.part"}));
    // One attempt, with hardware encoders allowed, since present_ is true and nothing failed.
    EXPECT_EQ(script_.hardware, (std::vector<bool>{true}));

    // The saved video is exactly the encoder's bytes with the index moved ahead of the media data.
    EXPECT_EQ(read_file(made->path), *mp4::index_first(script_.file));
    EXPECT_EQ(listed(), (std::vector<std::string>{"My_Song_2026-03-05.mp4"}));

    // The next video of the same title and day takes the next name.
    const Result<Made> again = make::make(job(), watch, machine_);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->path.filename(), "My_Song_2026-03-05_2.mp4");
}

TEST_F(JobTest, RetryWithoutHardwareEncoders) {
    using End = make::Encoded::End;
    struct Case {
        const char* what;
        bool hardware;
        std::vector<make::Encoded> answers;
        std::vector<bool> attempts;
        std::string error;  // empty: made, by the software attempt when there were two
    };
    const std::string cancelled(kCancelled);
    // Each case lists the answers, the hardware flag of each attempt that must follow, and the
    // error text; a cancel or a missing encoder ends the job at once, while a plain failure with
    // hardware on gets one software retry.
    const Case cases[] = {
        {"second attempt makes it", true, {{End::Failed, "boom"}}, {true, false}, ""},
        {"second failure tells its own text", true, {{End::Failed, "boom"}, {End::Failed, "bang"}}, {true, false},
         "The video couldn't be made: bang."},
        {"no retry without hardware", false, {{End::Failed, "boom"}}, {false}, "The video couldn't be made: boom."},
        {"cancelled is not retried", true, {{End::Failed, cancelled}}, {true}, cancelled},
        {"cancelled on the second attempt", true, {{End::Failed, "boom"}, {End::Failed, cancelled}}, {true, false},
         cancelled},
        {"no encoder", true, {{End::NoEncoder, ""}}, {true}, std::string(make::kNoEncoder)},
        {"no encoder the second time", true, {{End::Failed, "boom"}, {End::NoEncoder, ""}}, {true, false},
         std::string(make::kNoEncoder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh script per case, so attempts recorded by one case don't shift the attempt
        // numbers of the next.
        script_ = Script{};
        script_.answers = c.answers;
        Job j = job();
        j.hardware = c.hardware;
        Watch watch;
        const Result<Made> made = make::make(std::move(j), watch, machine_);
        EXPECT_EQ(script_.hardware, c.attempts);
        if (c.error.empty()) {
            ASSERT_TRUE(made.ok()) << made.error();
            EXPECT_EQ(made->software, c.attempts.size() == 2);
            // Removed so the next case starts from an empty folder and reuses the first name.
            fs::remove(made->path);
        } else {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error(), c.error);
        }
        // Whatever the outcome, no work file from either attempt is left in the folder.
        EXPECT_TRUE(listed().empty());
    }
}

TEST_F(JobTest, FreeSpaceEqualToTheNeedIsEnough) {
    const std::uint64_t need = make::space_needed(5.25);
    // One byte short of the need; the message reports both amounts in whole megabytes, each
    // rounded down by integer division.
    free_ = need - 1;
    Watch watch;
    const Result<Made> refused = make::make(job(), watch, machine_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "There isn't enough free space on the drive for this video: it needs about " +
                                   std::to_string(need / 1000000) + " MB, and " +
                                   std::to_string((need - 1) / 1000000) + " MB is free.");
    // Refused before any attempt, so the encoder never ran.
    EXPECT_TRUE(script_.hardware.empty());
    EXPECT_TRUE(listed().empty());  // the folder is made, nothing in it
    free_ = need;
    // Free space equal to the need passes.
    EXPECT_TRUE(make::make(job(), watch, machine_).ok());
}

TEST_F(JobTest, FailuresBeforeAndAfterEncoding) {
    const auto run = [&](Job j) {
        Watch watch;
        const Result<Made> r = make::make(std::move(j), watch, machine_);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error();
    };
    Job missing = job();
    missing.midi = dir_ / "gone.mid";
    // The system's error text appears in parentheses.
    EXPECT_EQ(run(missing), "The MIDI file couldn't be read (No such file or directory).");
    Job folder = job();
    folder.midi = dir_;
    EXPECT_EQ(run(folder), "The MIDI file couldn't be read (Is a directory).");

    write_file(dir_ / "text.mid", {'h', 'i'});
    Job text = job();
    text.midi = dir_ / "text.mid";
    // Only the start is fixed; the rest comes from the MIDI reader.
    EXPECT_EQ(run(text).rfind("This isn't a MIDI file that can be read (", 0), 0u);

    // A track that only ends, at 960 ticks, has no note, which is refused before anything is
    // rendered.
    write_file(dir_ / "empty.mid", smf_builder::smf(480, {smf_builder::Track().end(960)}));
    Job empty = job();
    empty.midi = dir_ / "empty.mid";
    EXPECT_EQ(run(empty), "This MIDI file has no notes, so there's nothing to make a video of.");

    present_ = false;
    // No encoder found is refused with the same text an attempt's NoEncoder answer gives.
    EXPECT_EQ(run(job()), make::kNoEncoder);
    present_ = true;

    write_file(dir_ / "a file", {});
    Job blocked = job();
    blocked.folder = dir_ / "a file" / "videos";
    // A regular file in the folder's path stops the folder being made.
    EXPECT_EQ(run(blocked), "The videos folder " + (dir_ / "a file" / "videos").string() +
                                " couldn't be made (Not a directory).");

    Job bad_picture = job();
    bad_picture.look.picture = dir_ / "missing.jpg";
    EXPECT_EQ(run(bad_picture), "The background picture missing.jpg isn't there any more.");

    Job broken_engine = job();
    broken_engine.engine = [](double) -> Result<std::unique_ptr<stream::Engine>> { return Error{"no piano"}; };
    // The engine builder's own error text is passed through unchanged.
    EXPECT_EQ(run(broken_engine), "no piano");

    // An encoder that leaves no index: the move refuses the file.
    script_.file = Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 0};
    // The encoder finishes but the index move refuses its file, and neither a work file nor a
    // video is left.
    EXPECT_EQ(run(job()), "The video couldn't be finished (no index in the video).");
    EXPECT_TRUE(listed().empty());
}

TEST_F(JobTest, RelativeFolderIsTakenFromTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    Job j = job();
    j.folder = "videos";
    Watch watch;
    const Result<Made> made = make::make(std::move(j), watch, machine_);
    // Restored before any assertion can return early, since the teardown deletes the directory
    // that would otherwise stay current.
    fs::current_path(before);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->path, dir_ / "videos" / "My_Song_2026-03-05.mp4");
}

namespace {

// A post office that keeps what it is given, decoded.
class Kept final : public hand::Post {
public:
    // Records the destination's port by reading the address as IPv4 and decodes the datagram into
    // messages, under the lock because replies come from the job's thread.
    void send(const hand::Address& to, std::span<const std::uint8_t> datagram) override {
        const std::lock_guard lock(mutex);
        ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&to.storage)->sin_port));
        osc::element(datagram, std::nullopt, messages, 0);
    }
    // The first argument of each message kept, which is the status word of a reply.
    std::vector<std::string> statuses() {
        const std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const osc::Message& m : messages) out.push_back(*m.args.at(0).if_string());
        return out;
    }
    std::mutex mutex;
    std::vector<osc::Message> messages;
    std::vector<std::uint16_t> ports;
};

}  // namespace

TEST_F(JobTest, RunningAnswersOnceAndRepliesEachChange) {
    const auto post = std::make_shared<Kept>();
    // The last option is the thread starter; left empty here.
    Running::Options options{post, machine_, {}};
    std::unique_ptr<Running> running = Running::start(job(), hand::Address::loopback(9123), options);
    std::optional<Result<Made>> got;
    const auto t0 = Running::Clock::now();
    // Each poll comes a second after the last, so that progress replies go out.
    int polls = 0;
    // Each poll passes a time one second later than the one before, so progress replies go out
    // between the start and the answer.
    ASSERT_TRUE(eventually([&] { return (got = running->poll(t0 + std::chrono::seconds(polls++))).has_value(); }))
        << "no answer";
    ASSERT_TRUE(got->ok()) << got->error();
    EXPECT_TRUE(running->finished());
    // A second poll after the answer gives nothing, even much later.
    EXPECT_FALSE(running->poll(t0 + 1h));  // answered once
    running.reset();                         // a finished job says nothing more

    const std::vector<std::string> statuses = post->statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front(), "started");
    EXPECT_EQ(statuses.back(), "done");
    // Every reply between the first and last is a progress reply.
    for (std::size_t i = 1; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], "progress");
    const osc::Message& done = post->messages.back();
    EXPECT_EQ(done.address, "/cv/video");
    // The done reply carries 100 and the saved file's path.
    EXPECT_EQ(done.args, (std::vector<osc::Arg>{"done", 100, (*got)->path.string()}));
    // The started reply carries 0 and an empty text.
    EXPECT_EQ(post->messages.front().args, (std::vector<osc::Arg>{"started", 0, ""}));
    EXPECT_EQ(post->ports.front(), 9123);
}

TEST_F(JobTest, DroppingARunningJobCancelsIt) {
    // Dropped while the frames are encoded, and when only the index move and
    // the rename are left, which run to their end: the video is then saved.
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "after the last frame" : "while encoding");
        const auto post = std::make_shared<Kept>();
        // Reset so the previous iteration's encoding flag and recorded attempts don't carry over.
        script_ = Script{};
        script_.wait_for_cancel = true;
        script_.last_frame_done = late;
        std::unique_ptr<Running> running = Running::start(job(), hand::Address::loopback(9123), {post, machine_, {}});
        // Wait until the encoder runs, then drop the handle.
        ASSERT_TRUE(eventually([this] { return script_.encoding->load(); }));
        // Dropping the handle raises the cancel flag and waits for the job's thread, so the checks
        // below see its final state.
        running.reset();
        // No done reply goes out even when the video is saved late: the dropped job replies
        // cancelled.
        EXPECT_EQ(post->statuses(), (std::vector<std::string>{"started", "cancelled"}));
        // With the last frame done the index move and rename still finish, so the video stays
        // under its first name.
        EXPECT_EQ(listed(), late ? std::vector<std::string>{"My_Song_2026-03-05.mp4"} : std::vector<std::string>{});
    }
}

TEST_F(JobTest, ACancelledAnswerIsRepliedAsCancelled) {
    const auto post = std::make_shared<Kept>();
    script_.answers = {{make::Encoded::End::Failed, std::string(kCancelled)}};
    std::unique_ptr<Running> running = Running::start(job(), std::nullopt, {post, machine_, {}});
    std::optional<Result<Made>> got;
    ASSERT_TRUE(eventually([&] { return (got = running->poll()).has_value(); })) << "no answer";
    // A cancelled answer from the encoder reaches poll as the cancel text, not as a failure text.
    EXPECT_EQ(got->error(), kCancelled);
    // Without a reply address nothing is sent.
    EXPECT_TRUE(post->messages.empty());
}

TEST_F(JobTest, AThreadThatCannotStartMeansTheWorkStopped) {
    // No thread left, or no memory for one.
    const std::exception_ptr refusals[] = {
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
        std::make_exception_ptr(std::bad_alloc()),
    };
    for (const std::exception_ptr& refusal : refusals) {
        const auto post = std::make_shared<Kept>();
        // A thread starter that throws in place of starting a thread, once for each refusal above.
        Running::Options options{post, machine_, [refusal](std::function<void()>) -> std::thread {
                                     std::rethrow_exception(refusal);
                                 }};
        std::unique_ptr<Running> running = Running::start(job(), hand::Address::loopback(9), options);
        // The first poll already answers, since no thread ever ran.
        const std::optional<Result<Made>> got = running->poll();
        ASSERT_TRUE(got && !got->ok());
        EXPECT_EQ(got->error(), kWorkStopped);
        EXPECT_EQ(post->statuses(), (std::vector<std::string>{"started", "failed"}));
        // The failed reply carries the work-stopped text as its third argument.
        EXPECT_EQ(post->messages.back().args.at(2), osc::Arg(std::string(kWorkStopped)));
    }
}

TEST_F(JobTest, AnExceptionOnTheJobsThreadIsOneFailureAndLeavesNoFiles) {
    // Thrown by the job's seams as the window drives it: the job answers once
    // with its failure text, its work files are gone, and this program goes on.
    struct Case {
        const char* what;
        std::function<void(Job&, make::Machine&)> set_up;
        std::string error;
    };
    const Case cases[] = {
        {"memory runs out while encoding",
         [this](Job&, make::Machine&) { script_.thrown = std::make_exception_ptr(std::bad_alloc()); },
         "The video couldn't be made: not enough memory."},
        {"the encoder's library fails",
         [this](Job&, make::Machine&) {
             script_.thrown = std::make_exception_ptr(std::runtime_error("the frame queue broke."));
         },
         "The video couldn't be made: the frame queue broke."},
        {"memory runs out building the engine, after the work file was made",
         [](Job& j, make::Machine&) {
             j.engine = [](double) -> Result<std::unique_ptr<stream::Engine>> { throw std::bad_alloc(); };
         },
         "The video couldn't be made: not enough memory."},
        {"the machine throws what is no standard exception",
         [](Job&, make::Machine& m) {
             m.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { throw 42; };
         },
         "The video couldn't be made: an unexpected error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_ = Script{};
        Job j = job();
        // A copy per case, so a changed seam in one case leaves the fixture's machine as it was.
        make::Machine machine = machine_;
        c.set_up(j, machine);
        const auto post = std::make_shared<Kept>();
        std::unique_ptr<Running> running =
            Running::start(std::move(j), hand::Address::loopback(9123), {post, machine, {}});
        std::optional<Result<Made>> got;
        ASSERT_TRUE(eventually([&] { return (got = running->poll()).has_value(); })) << "no answer";
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error(), c.error);
        // The failure is answered once only.
        EXPECT_FALSE(running->poll());
        running.reset();

        std::vector<std::string> statuses = post->statuses();
        // Progress replies may or may not come before the failure, so only the others are
        // compared.
        std::erase(statuses, "progress");
        EXPECT_EQ(statuses, (std::vector<std::string>{"started", "failed"}));
        // The failed reply carries 0 and the same text poll gave.
        EXPECT_EQ(post->messages.back().args, (std::vector<osc::Arg>{"failed", 0, c.error}));
        // Each failure, wherever it is thrown, leaves the videos folder empty.
        EXPECT_TRUE(listed().empty());
    }
}

TEST(VideoProgress, PercentAndTimeLeft) {
    Watch w;
    w.started = Running::Clock::now() - 30s;
    const auto now = w.started + 30s;
    w.per_mille = 10;
    // At 10 per mille no time left is given, though 30 s have passed.
    EXPECT_EQ(progress_reply(w, now), std::make_pair(1, std::string()));
    w.per_mille = 250;  // a quarter in 30 s: 90 s more
    // 250 per mille took 30 s, so the remaining 750 need 90 s; the percent is 25.
    EXPECT_EQ(progress_reply(w, now), std::make_pair(25, std::string("1:30 left")));
    w.seconds_left = 75;  // the encoder's estimate wins
    w.per_mille = 509;
    // 509 per mille shows as 50 percent, rounded down.
    EXPECT_EQ(progress_reply(w, now), std::make_pair(50, std::string("1:15 left")));
    w.seconds_left = 3725;
    // Minutes are not folded into hours: 3725 s shows as 62:05.
    EXPECT_EQ(progress_reply(w, now).second, "62:05 left");
}

TEST(VideoReply, TravelsOverUdpToIpv4AndIpv6Requesters) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        // Bound to the loopback with port 0, so the system picks a free port, which getsockname
        // reads back.
        const int fd = ::socket(family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage self{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&self);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&self);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&self), length) != 0) {
            ::close(fd);
            if (family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
            FAIL() << "cannot bind the IPv4 loopback";
        }
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length), 0);
        const std::optional<hand::Address> to = hand::Address::from(reinterpret_cast<sockaddr*>(&self), length);
        ASSERT_TRUE(to);
        const auto post = hand::loopback_post();
        // The reply goes out through a loopback post; the second, with no address, must send
        // nothing.
        hand::reply(*post, to, "progress", 42, "0:07 left");
        hand::reply(*post, std::nullopt, "progress", 43, "nowhere");

        timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::uint8_t buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ::close(fd);
        ASSERT_GT(n, 0);
        std::vector<osc::Message> got;
        osc::element(std::span(buffer, static_cast<std::size_t>(n)), std::nullopt, got, 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].address, "/cv/video");
        // The received datagram is the first reply, with its status, percent and text intact.
        EXPECT_EQ(got[0].args, (std::vector<osc::Arg>{"progress", 42, "0:07 left"}));
    }
    // Families other than IPv4 and IPv6 are no reply address.
    sockaddr unix_address{};
    // A Unix-domain address is neither IPv4 nor IPv6, so no reply address is made from it.
    unix_address.sa_family = AF_UNIX;
    EXPECT_FALSE(hand::Address::from(&unix_address, sizeof unix_address));
}
