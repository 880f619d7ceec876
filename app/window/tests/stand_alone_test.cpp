/*
 * Drives the stand-alone controller Lite through its methods and its tick, with its outside parts
 * taken from fakes.hpp. These are a desk with a settable clock and file boxes, audio outputs that
 * fail by kind on demand, MIDI ports that can vanish or refuse, an OSC link whose asks are queued
 * by the test, and a video maker that records jobs, runs and replies. Each test gets a new
 * controller at 48 kHz standing alone on port 9000. It then calls methods or tick and reads
 * status, overlay and the fakes' records. Time moves only when later advances the desk clock, so
 * once-a-second retries and port watching are stepped exactly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/osc/codec.hpp"
#include "app/osc/socket.hpp"
#include "app/window/lite.hpp"
#include "app/window/tests/fakes.hpp"
#include "app/window/tests/workers.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace corvalune::live::testing;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kSong = std::filesystem::path(CORVALUNE_FIXTURES) / "edge" / "test-2-tracks-type-0.mid";

// A stand-alone controller at 48 kHz on the host output, every outside part a
// stand-in, the OSC link on port 9000.
struct StandAlone : ::testing::Test {
    Desk desk;
    Outputs outputs;
    Ports ports;
    Links links;
    // Held as a shared pointer, so the test can read the jobs, runs and replies recorded while the
    // controller uses it.
    std::shared_ptr<FakeMaker> maker = std::make_shared<FakeMaker>();
    std::filesystem::path dir;
    std::unique_ptr<Lite> lite;

    // user_dir points at the test's folder, so recordings and videos made without an explicit
    // folder land there.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("corvalune_stand_alone_" + std::to_string(::getpid()) + "_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Result<std::unique_ptr<Lite>> made = Lite::make(48000, outputs.opener(), app::Quality::Draft);
        ASSERT_TRUE(made) << made.error();
        lite = std::move(made).value();
        lite->user_dir = dir;
        // Video choices are kept in video.json inside the test's folder, which is the file
        // MakeVideoOpensTheDialogForAFitFile writes to.
        lite->stand_alone(outside(desk, &outputs, &ports, &links, maker, dir / "video.json"), 9000);
        use_desk(*lite, desk);
        // Requests made during setup are cleared, so each test sees only the output kinds it asked
        // for itself.
        outputs.asked.clear();
    }
    void TearDown() override {
        // The controller is destroyed before its folder is removed.
        lite.reset();
        std::filesystem::remove_all(dir);
    }

    // The desk clock is the only time the controller sees, so only later moves it forward.
    void later(std::chrono::milliseconds by) { desk.clock += by; }
    FakeLink& link() { return *links.link; }
    // Builds a video ask arriving from loopback port 9123; with cancel set, it asks to cancel the
    // running job.
    osc::VideoAsk ask(std::vector<osc::Arg> args, bool cancel = false) {
        return osc::VideoAsk{std::move(args), osc::Peer::loopback(9123), cancel};
    }
};

// A request of the window's own for the fixture song.
video::Request request(std::optional<video::hand::Address> reply_to = std::nullopt) {
    // Without reply_to the request has no requester, and the status line then says "Making the
    // video" with no one named.
    video::Request r;
    r.midi = kSong;
    r.title = "Song";
    r.reply_to = reply_to;
    return r;
}

// A MIDI file of one short middle C.
void write_tiny_song(const std::filesystem::path& path) {
    const unsigned char bytes[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0,
                                   0, 12, 0, 0x90, 60, 64, 48, 0x80, 60, 64, 0, 0xFF, 0x2F, 0};
    // Written in binary mode so that no byte is translated.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

// After the link is lost, the retry time is the clock plus one second. A tick before that time
// tries nothing. A tick at that time with the port busy fails without touching the status and
// moves the retry one second on. Once the port is free, the next due tick opens the link, clears
// the retry and reports that it is listening.
TEST_F(StandAlone, StandingAloneOpensTheLinkAndAFailedPortIsRetriedEverySecond) {
    EXPECT_FALSE(lite->hosted);
    EXPECT_EQ(links.opened, 1);
    ASSERT_NE(lite->osc, nullptr);
    EXPECT_EQ(lite->osc->port(), 9000);

    // The link lost (as by an output switch with the port taken), retried.
    links.busy = true;
    lite->osc.reset();
    lite->osc_retry = desk.clock + 1s;
    lite->status = "kept";
    later(500ms);
    lite->tick();
    EXPECT_EQ(lite->osc, nullptr);
    later(500ms);
    lite->tick();
    EXPECT_EQ(lite->osc, nullptr);
    EXPECT_EQ(lite->status, "kept");  // a failed retry says nothing
    EXPECT_EQ(lite->osc_retry, desk.clock + 1s);
    links.busy = false;
    later(1s);
    lite->tick();
    ASSERT_NE(lite->osc, nullptr);
    EXPECT_FALSE(lite->osc_retry);
    EXPECT_EQ(lite->status, "Listening for Ostrevik on port 9000.");
}

// Switching the output builds a new player. The -6 dB volume, the MIDI port (still one open
// connection) and the OSC link (opened a second time) are carried over onto it.
TEST_F(StandAlone, ASwitchedOutputCarriesTheMidiInputOscAndVolumeOver) {
    ports.names = {"USB Keys MIDI 1"};
    lite->connect("keys", ports);
    ASSERT_TRUE(lite->midi_in);
    EXPECT_EQ(lite->status, "Listening to USB Keys MIDI 1.");
    lite->set_volume(-6.0f);
    const Player* before = &lite->player();

    lite->switch_output(kSharedOutput);
    EXPECT_EQ(outputs.asked, (std::vector<std::uint32_t>{kSharedOutput}));
    EXPECT_NE(&lite->player(), before);
    EXPECT_EQ(lite->output_kind, kSharedOutput);
    EXPECT_EQ(lite->status, "Output: silent output, shared with other programs.");
    EXPECT_EQ(lite->player().stats->volume_db.load(), -6.0f);
    ASSERT_TRUE(lite->midi_in);
    EXPECT_EQ(lite->midi_in->port_name, "USB Keys MIDI 1");
    EXPECT_EQ(*ports.open_connections, 1);
    EXPECT_EQ(links.opened, 2);
    ASSERT_NE(lite->osc, nullptr);

    // The same kind again does nothing.
    lite->switch_output(kSharedOutput);
    EXPECT_EQ(outputs.asked.size(), 1u);
}

// When the exclusive output fails, the controller asks for the shared kind it had before, keeps
// using it, and reports the failure in the status.
TEST_F(StandAlone, ExclusiveThatFailsFallsBackToThePreviousKind) {
    lite->switch_output(kSharedOutput);
    outputs.asked.clear();
    outputs.failing = {kExclusiveOutput};
    lite->switch_output(kExclusiveOutput);
    EXPECT_EQ(outputs.asked, (std::vector<std::uint32_t>{kExclusiveOutput, kSharedOutput}));
    EXPECT_EQ(lite->output_kind, kSharedOutput);
    EXPECT_EQ(lite->status, "The output is still shared: kind 1 failed.");
}

// When every kind fails, the old player keeps playing, output_kind reads the host kind, and the
// MIDI input and the link are attached again to the old player.
TEST_F(StandAlone, AnOutputThatCannotOpenLeavesTheOldPlayerPlaying) {
    ports.names = {"Keys"};
    lite->connect("Keys", ports);
    outputs.failing = {kExclusiveOutput, kSharedOutput, kHostOutput};
    const Player* before = &lite->player();
    lite->switch_output(kExclusiveOutput);
    EXPECT_EQ(&lite->player(), before);
    EXPECT_EQ(lite->output_kind, kHostOutput);
    EXPECT_EQ(lite->status, "kind 1 failed.");
    // The MIDI input and the link come back on the old player.
    ASSERT_TRUE(lite->midi_in);
    EXPECT_EQ(*ports.open_connections, 1);
    EXPECT_NE(lite->osc, nullptr);
}

// If the port is taken when the link reopens after a switch, the status says so and a retry is set
// one second ahead.
TEST_F(StandAlone, AnOscPortTakenAfterASwitchIsSaidAndRetried) {
    links.busy = true;
    lite->switch_output(kSharedOutput);
    EXPECT_EQ(lite->osc, nullptr);
    EXPECT_EQ(lite->status,
              "OSC is off: port 9000 is in use by another program. The Player takes the port as soon as it is free.");
    EXPECT_EQ(lite->osc_retry, desk.clock + 1s);
}

// Choosing a named port clears any name still being waited for and opens that port. Choosing none
// closes the input and leaves no open connections. A name matching no port reports that in the
// status.
TEST_F(StandAlone, MidiChoices) {
    ports.names = {"Keys A", "Pads"};
    lite->midi_wanted = "Gone";
    lite->choose_midi("Pads");
    EXPECT_FALSE(lite->midi_wanted);
    ASSERT_TRUE(lite->midi_in);
    EXPECT_EQ(lite->midi_in->port_name, "Pads");
    lite->choose_midi(std::nullopt);
    EXPECT_FALSE(lite->midi_in);
    EXPECT_EQ(*ports.open_connections, 0);
    EXPECT_EQ(lite->status, "MIDI in: none.");
    lite->choose_midi("Drums");
    EXPECT_EQ(lite->status, "no MIDI input matching 'Drums'");
}

// A tick lists the ports at most once a second. When the port has gone, the input is dropped and
// its name is kept in midi_wanted. The name matches again regardless of letter case. A refused
// open keeps waiting and shows the open error. A successful open clears midi_wanted and reports
// the wanted spelling.
TEST_F(StandAlone, ALostMidiPortIsWatchedForOnceASecondAndReconnected) {
    ports.names = {"Keys A"};
    lite->connect("Keys A", ports);
    later(1s);
    ports.names = {};
    const int listed = ports.listed;
    lite->tick();
    EXPECT_EQ(ports.listed, listed + 1);
    EXPECT_FALSE(lite->midi_in);
    EXPECT_EQ(lite->midi_wanted, "Keys A");
    EXPECT_EQ(lite->status,
              "The MIDI port \u201CKeys A\u201D is disconnected. The Player listens to it again as soon as it's back.");
    lite->tick();
    // The clock has not moved since the last listing, so the ports are not listed again.
    EXPECT_EQ(ports.listed, listed + 1);  // not again within the second

    // Back with another letter case, but its port refuses at first.
    ports.names = {"KEYS a"};
    ports.refusing = {"KEYS a"};
    later(1s);
    lite->tick();
    EXPECT_FALSE(lite->midi_in);
    EXPECT_EQ(lite->midi_wanted, "Keys A");
    EXPECT_EQ(lite->status, "cannot open MIDI input 'KEYS a': busy");
    ports.refusing.clear();
    later(1s);
    lite->tick();
    ASSERT_TRUE(lite->midi_in);
    EXPECT_FALSE(lite->midi_wanted);
    EXPECT_EQ(lite->status, "Listening to Keys A again.");
}

// One tick turns a video ask into a job straight away, without opening an overlay. The title comes
// from the MIDI file's stem, not from the ask. The hardware encoder is used, the made-with line
// and the end card are always on, the bar stays off as asked, and the job keeps a reply address.
TEST_F(StandAlone, AnAskOfTheComposerStartsAVideoAtOnce) {
    std::vector<osc::Arg> args = {kSong.string(), "", "Ostrevik", "", "", "", 0, 0, "ostrevik", "", "", 0};
    link().videos.push_back(ask(args));
    lite->tick();
    ASSERT_EQ(maker->jobs.size(), 1u);
    const video::Job& job = maker->jobs[0];
    EXPECT_EQ(job.midi, kSong);
    EXPECT_EQ(job.folder, "/composer/videos");
    EXPECT_FALSE(job.touch);
    EXPECT_TRUE(job.hardware);
    EXPECT_EQ(job.look.title, "test-2-tracks-type-0");
    EXPECT_EQ(job.look.made_with, "Made with Ostrevik + Corvalune Player");
    EXPECT_TRUE(job.look.tag);   // switched on whatever the ask said
    EXPECT_TRUE(job.look.card);
    EXPECT_FALSE(job.look.bar);  // as asked
    ASSERT_TRUE(job.engine);
    ASSERT_TRUE(maker->reply_tos[0]);
    EXPECT_FALSE(lite->overlay);
    EXPECT_NE(lite->video, nullptr);
    EXPECT_EQ(lite->status, "Making a video for Ostrevik: 0%.");

    // A second ask while it runs is answered busy and changes nothing.
    link().videos.push_back(ask({kSong.string()}));
    lite->tick();
    EXPECT_EQ(maker->jobs.size(), 1u);
    ASSERT_EQ(maker->replies.size(), 1u);
    EXPECT_EQ(maker->replies[0].status, "busy");
    EXPECT_EQ(maker->replies[0].number, 0);
    EXPECT_EQ(maker->replies[0].text, "");
    EXPECT_FALSE(maker->runs[0]->dropped);

    // A cancel ask raises the job's cancel flag.
    link().videos.push_back(ask({}, true));
    lite->tick();
    // The cancel ask reaches the running job's cancel flag within one tick.
    EXPECT_TRUE(maker->live_runs[0]->watching.cancel.load());
}

TEST_F(StandAlone, OpenVideoSaysMakingAndRefusesBadRequests) {
    video::Request good;
    good.midi = kSong;
    good.title = "Song";
    good.reply_to = loopback(9123);
    // Videos opened without a folder go under user_dir/videos.
    lite->open_video(good);
    EXPECT_EQ(lite->status, "Making a video for Ostrevik.");
    EXPECT_EQ(maker->jobs.at(0).folder, dir / "videos");
    // The video is cleared so that each bad case starts with no video running.
    lite->video.reset();

    struct Case {
        std::function<void(video::Request&)> spoil;
        std::string want;
    };
    // Each case spoils one part of a good request: a relative MIDI path, a choices error or a
    // folder error.
    const Case cases[] = {
        {[](video::Request& r) { r.midi = "song.mid"; }, ""},
        {[](video::Request& r) { r.choices = Result<video::Choices>(Error{"bad colour."}); }, "bad colour."},
        {[](video::Request& r) { r.folder = Error{"bad folder."}; }, "bad folder."},
    };
    for (const Case& c : cases) {
        video::Request r = good;
        c.spoil(r);
        maker->replies.clear();
        lite->open_video(r);
        ASSERT_EQ(maker->replies.size(), 1u);
        EXPECT_EQ(maker->replies[0].status, "failed");
        EXPECT_EQ(maker->replies[0].number, 0);
        EXPECT_FALSE(maker->replies[0].text.empty());
        // The relative-path case gives no expected text, so only that some text is present is
        // checked.
        if (!c.want.empty()) {
            EXPECT_EQ(maker->replies[0].text, c.want);
        }
        // The status line shows the same text as the failed reply, and no video is left running.
        EXPECT_EQ(lite->status, maker->replies[0].text);
        EXPECT_EQ(lite->video, nullptr);
    }
    EXPECT_EQ(maker->jobs.size(), 1u);
}

TEST_F(StandAlone, AWaitingRequestIsHandedOnByTheNextTick) {
    video::Request r;
    r.midi = kSong;
    r.title = "Song";
    lite->video_request = r;
    // A waiting video_request is taken and cleared by the next tick, which starts the job.
    lite->tick();
    EXPECT_FALSE(lite->video_request);
    EXPECT_EQ(maker->jobs.size(), 1u);
    EXPECT_EQ(lite->status, "Making the video: 0%.");  // no requester
}

// Progress shows the percent and, when given, the remaining-time text. When a video is done, the
// run is dropped, the status gives the path, the length as m:ss (64.5 s reads 1:05) and the making
// time in whole seconds (12.4 reads 12), and saved records the path with that status.
TEST_F(StandAlone, VideoProgressAndEnds) {
    lite->video_request = request(loopback(9123));
    lite->tick();
    FakeRun::Shared& run = *maker->runs.at(0);
    run.progress = {25, "1:30 left"};
    lite->tick();
    EXPECT_EQ(lite->status, "Making a video for Ostrevik: 25%, 1:30 left.");
    run.progress = {1, ""};
    lite->tick();
    EXPECT_EQ(lite->status, "Making a video for Ostrevik: 1%.");

    run.answer = video::Made{"/v/My Song.mp4", "levelled", 64.5, 12.4, false};
    lite->tick();
    EXPECT_EQ(lite->video, nullptr);
    EXPECT_TRUE(run.dropped);
    EXPECT_EQ(lite->status, "Saved the video /v/My Song.mp4 (1:05, made in 12 s).");
    ASSERT_TRUE(lite->saved);
    EXPECT_EQ(lite->saved->first, "/v/My Song.mp4");
    EXPECT_EQ(lite->saved->second, lite->status);

    lite->video_request = request();
    lite->tick();
    // 0.4 s reads 0:00 and 3.6 s reads 4 s. The last flag adds the note that the software encoder
    // was used.
    maker->runs.at(1)->answer = video::Made{"/v/b.mp4", "", 0.4, 3.6, true};
    lite->tick();
    EXPECT_EQ(lite->status,
              "Saved the video /v/b.mp4 (0:00, made in 4 s). The graphics hardware's encoder failed, so the software "
              "encoder made it.");

    lite->video_request = request();
    lite->tick();
    // The kCancelled error gives the cancel message and clears the running video.
    maker->runs.at(2)->answer = Result<video::Made>(Error{std::string(video::kCancelled)});
    lite->tick();
    EXPECT_EQ(lite->status, "The video was cancelled. Nothing was saved.");
    EXPECT_EQ(lite->video, nullptr);
}

// Answers go to a real loopback socket with a 5 s receive timeout, so a missing answer fails the
// test rather than hanging it. The first tick answers one preset question and drops all ten render
// asks; the second tick answers the other question.
TEST_F(StandAlone, PresetQuestionsAreAnsweredOneATickAndRenderAsksDropped) {
    Result<osc::Socket> socket = osc::Socket::loopback(0);
    ASSERT_TRUE(socket) << socket.error();
    const timeval wait{5, 0};
    setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const osc::Peer asker = osc::Peer::loopback(*socket->port());
    link().presets.push_back(osc::PresetAsk{"builtin:default", 3, asker});
    link().presets.push_back(osc::PresetAsk{std::nullopt, 5, asker});
    for (int i = 0; i < 10; ++i) link().renders.push_back(osc::RenderAsk{"a.mid", "a.flac", 0, std::nullopt, asker});

    // Reads one datagram of up to 512 bytes and decodes it with osc::element. A timeout or error
    // gives an empty list.
    const auto answer = [&] {
        std::array<std::uint8_t, 512> bytes{};
        const ssize_t n = recv(socket->fd(), bytes.data(), bytes.size(), 0);
        std::vector<osc::Message> out;
        if (n > 0) osc::element(std::span(bytes.data(), static_cast<std::size_t>(n)), std::nullopt, out, 0);
        return out;
    };
    lite->tick();
    EXPECT_EQ(link().presets.size(), 1u);
    EXPECT_TRUE(link().renders.empty());
    std::vector<osc::Message> got = answer();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "/cv/preset_set");
    // The reply echoes the asked preset name and request number 3.
    EXPECT_EQ(got[0].args, (std::vector<osc::Arg>{"builtin:default", "Brivelle", 3}));
    lite->tick();
    got = answer();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "/cv/presets_list");
    EXPECT_EQ(got[0].args.at(1), osc::Arg(0));
}

// The first tick leaves a playing song alone. Once the player's state reports finished, the next
// tick stops playing and names the file in the status.
TEST_F(StandAlone, TheEndOfAPlayedSongIsSaid) {
    lite->song_path = kSong;
    lite->play_stop();
    ASSERT_TRUE(lite->playing);
    lite->tick();
    EXPECT_TRUE(lite->playing);
    lite->playing->first->state()->finished.store(true);
    lite->tick();
    EXPECT_FALSE(lite->playing);
    EXPECT_EQ(lite->status, "Played test-2-tracks-type-0.mid to its end.");
}

// A second open_midi while a box is pending opens no new box. A tick before the answer keeps
// open_answer. A chosen path becomes song_path. No choice leaves the old path and says that no
// file was chosen.
TEST_F(StandAlone, OpenMidiAsksOnceAndTakesTheAnswer) {
    lite->open_midi();
    lite->open_midi();
    EXPECT_EQ(desk.midi_boxes, 1);
    lite->tick();
    EXPECT_TRUE(lite->open_answer);
    desk.midi_answer->send(std::filesystem::path("/songs/Étude.mid"));
    lite->tick();
    EXPECT_FALSE(lite->open_answer);
    EXPECT_EQ(lite->song_path, std::filesystem::path("/songs/Étude.mid"));
    EXPECT_EQ(lite->status,
              "Opened Étude.mid. Play plays it; Render audio… writes it as audio; Make video… makes its song video.");
    lite->open_midi();
    desk.midi_answer->send(std::nullopt);
    lite->tick();
    EXPECT_EQ(lite->status, "No file chosen.");
    EXPECT_EQ(lite->song_path, std::filesystem::path("/songs/Étude.mid"));
}

// Progress is on a scale of 1000, so 345 shows as 34%. A failure's trailing dots are reduced to
// one in the status, a stop gives the stopped message, and a sender dropped without sending gives
// a plain failure.
TEST_F(StandAlone, RenderProgressAndEnds) {
    const auto rendering = [&](std::uint32_t progress) {
        auto [sender, receiver] = oneshot<RenderAnswer>();
        lite->rendering = Rendering{std::move(receiver), std::make_shared<std::atomic<std::uint32_t>>(progress),
                                    std::make_shared<std::atomic<bool>>(false)};
        return std::move(sender);
    };
    OneshotSender<RenderAnswer> sender = rendering(345);
    lite->tick();
    EXPECT_EQ(lite->status, "Rendering the song to audio: 34%.");
    sender.send(Error{"the disk is full..."});
    lite->tick();
    EXPECT_FALSE(lite->rendering);
    EXPECT_EQ(lite->status, "The render failed: the disk is full.");

    rendering(0).send(Error{std::string(kRenderStopped)});
    lite->tick();
    EXPECT_EQ(lite->status, "The render was stopped. Nothing was written.");

    { OneshotSender<RenderAnswer> gone = rendering(0); }
    lite->tick();
    EXPECT_FALSE(lite->rendering);
    EXPECT_EQ(lite->status, "The render failed.");

    // A finished render updates the status but keeps an overlay that is already open. With no
    // overlay open, it opens an AudioSaved box holding the path and the text.
    lite->overlay = Help{};
    rendering(1000).send(RenderDone{"Rendered a.flac.", "/r/a.flac"});
    lite->tick();
    EXPECT_TRUE(std::holds_alternative<Help>(*lite->overlay));
    EXPECT_EQ(lite->status, "Rendered a.flac.");
    lite->overlay.reset();
    rendering(1000).send(RenderDone{"Rendered b.flac.", "/r/b.flac"});
    lite->tick();
    ASSERT_TRUE(lite->overlay);
    const auto& box = std::get<AudioSaved>(*lite->overlay);
    EXPECT_EQ(box.path, "/r/b.flac");
    EXPECT_EQ(box.text, "Rendered b.flac.");
    EXPECT_FALSE(box.copied);
}

TEST_F(StandAlone, RenderAudioWritesTheSongUnderItsWordAndStops) {
    // With no song_path, the status asks for a MIDI file first and nothing starts.
    lite->render_audio();
    EXPECT_EQ(lite->status, "Open a MIDI file first: Open MIDI…");
    lite->song_path = dir / "My Song.mid";
    write_tiny_song(*lite->song_path);
    lite->render_audio();
    EXPECT_EQ(lite->status, "Rendering the song to audio. Press Stop render to stop it.");
    ASSERT_TRUE(lite->rendering);
    // Ticks every 10 ms for up to about a minute, until the render's answer has been taken.
    for (int i = 0; i < 6000 && lite->rendering; ++i) {
        std::this_thread::sleep_for(10ms);
        lite->tick();
    }
    ASSERT_TRUE(lite->overlay) << lite->status;
    // The file is named after the song's word, with the space made an underscore, and numbered 001
    // in user_dir/recordings.
    EXPECT_EQ(std::get<AudioSaved>(*lite->overlay).path, dir / "recordings" / "My_Song_Brivelle_001.flac");
    EXPECT_TRUE(std::filesystem::exists(dir / "recordings" / "My_Song_Brivelle_001.flac"));

    lite->overlay.reset();
    lite->render_audio();
    // The stop flag is kept so it can be checked after the second call, which stops the running
    // render rather than starting another.
    const std::shared_ptr<std::atomic<bool>> stop = lite->rendering->stop;
    lite->render_audio();
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(lite->status, "Stopping the render.");
}

// make_video needs a song and refuses a relative path with a status and no dialog. With a fit
// file, it opens the video box at its form stage. The made-with line and the end card are on even
// though the saved choices had them off. The title comes from the file stem, and no reply address
// or choices are attached.
TEST_F(StandAlone, MakeVideoOpensTheDialogForAFitFile) {
    lite->make_video();
    EXPECT_EQ(lite->status, "Open a MIDI file first: Open MIDI…");
    lite->song_path = "relative.mid";
    lite->status.clear();
    lite->make_video();
    EXPECT_FALSE(lite->overlay);
    EXPECT_FALSE(lite->status.empty());

    // Settings that had the made-with line and the end card off.
    video::Choices off;
    off.tag = false;
    off.card = false;
    // The choices are saved to the same video.json the controller was given in SetUp.
    off.keep(dir / "video.json");
    lite->song_path = kSong;
    lite->make_video();
    ASSERT_TRUE(lite->overlay);
    const video::VideoBox& box = *std::get<VideoOver>(*lite->overlay).box;
    EXPECT_TRUE(std::holds_alternative<video::stage::Form>(box.stage));
    EXPECT_TRUE(box.choices.tag);
    EXPECT_TRUE(box.choices.card);
    EXPECT_EQ(box.title, "test-2-tracks-type-0");
    EXPECT_FALSE(box.request.reply_to);
    EXPECT_FALSE(box.request.choices);
    EXPECT_TRUE(box.song_length);

    lite->overlay.reset();
    lite->video_request = request();
    lite->tick();
    // While a video request is being made, make_video opens nothing and says that a video is
    // already in progress.
    lite->make_video();
    EXPECT_FALSE(lite->overlay);
    EXPECT_EQ(lite->status, "A video is already being made: the message line shows how far it is.");
}
