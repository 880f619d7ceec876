// Whole renders through the built program: a short scale from the fixtures
// becomes FLAC and WAV files that the libraries' own decoders read back, with
// the levels the options ask for and the exit codes of failed writes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/files/samples.hpp"
#include "app/files/tests/flac_decode.hpp"
#include "cli/tests/run_program.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/tests/smf_builder.hpp"
#include "engine/util/tests/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using corvalune::test_support::Ran;
using corvalune::test_support::run_program;
using Args = std::vector<std::string>;

// Every render in this file that does not use a crafted song reads this scale. CORVALUNE_FIXTURES
// is a macro holding the fixture folder's path.
const std::string kScale = std::string(CORVALUNE_FIXTURES) + "/edge/test-c-major-scale.mid";

// Builds "render <scale> -o <output> --quality draft" and adds the test's own options at the end.
// It then runs the built program and returns its exit code and both streams.
Ran render(const std::string& output, const Args& more = {}) {
    Args args = {"render", kScale, "-o", output, "--quality", "draft"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(CORVALUNE_CLI, args);
}

using corvalune::test_support::decode_flac;

// One huge delta time at the slowest tempo: the note-off lies thousands of
// years away.
fs::path write_far_song(const fs::path& mid) {
    using namespace corvalune::smf_builder;
    // With 1 tick per quarter note and a tempo of 0xFFFFFF microseconds (the largest the tempo
    // event holds), each tick lasts about 16.78 s. The delta 0x0FFFFFFF is the largest
    // variable-length quantity, so the note-off comes about 4.5e9 s in: over 2e14 frames at 48000
    // Hz.
    const Bytes crafted = smf(1, {Track()
                                      .tempo(0, 0xFFFFFF)
                                      .at(0, {0x90, 60, 100})
                                      .at(0x0FFFFFFF, {0x80, 60, 0})
                                      .end()});
    // The temporary stream closes, and so flushes, at the end of this statement, before the path
    // goes to the program.
    std::ofstream(mid, std::ios::binary).write(reinterpret_cast<const char*>(crafted.data()),
                                               static_cast<std::streamsize>(crafted.size()));
    return mid;
}

// A WAV file as libsndfile reports it: its format word, rate, channel count and the two channels
// split apart as floats.
struct Wav {
    int format = 0, rate = 0, channels = 0;
    std::vector<float> left, right;
};

// A failed open is recorded as a non-fatal test failure and gives an empty Wav. Callers then
// compare against zeros and empty vectors rather than crash.
Wav read_wav(const fs::path& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (!f) return w;
    w.format = info.format;
    w.rate = info.samplerate;
    w.channels = info.channels;
    // The buffer holds two samples per frame and the loop below splits even positions into left
    // and odd positions into right, so it expects a stereo file.
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    for (std::size_t k = 0; k < frames.size() / 2; ++k) {
        w.left.push_back(frames[2 * k]);
        w.right.push_back(frames[2 * k + 1]);
    }
    return w;
}

double peak_db(const Wav& w) {
    float peak = 0.0f;
    for (const auto* side : {&w.left, &w.right})
        for (float x : *side) peak = std::max(peak, std::fabs(x));
    return 20.0 * std::log10(static_cast<double>(peak));
}

// The events of a bundled performance before `seconds`, written as a format-0
// file at 2000 ticks a second (1000 a quarter note at the default tempo).
fs::path write_excerpt(const fs::path& mid, const std::string& name, double seconds) {
    using namespace corvalune;
    std::ifstream in(fs::path(CORVALUNE_FIXTURES) / "music" / name, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const Result<midi::Performance> performance = midi::parse(bytes);
    EXPECT_TRUE(performance.ok()) << name;
    smf_builder::Track track;
    std::uint32_t tick = 0;
    // The loop stops at the first event at or after `seconds`, so it relies on events arriving in
    // time order. A failed parse iterates an empty list, which gives an empty track.
    for (const stream::Event& e : performance.ok() ? performance->events : std::vector<stream::Event>{}) {
        if (e.time >= seconds) break;
        // Converts seconds to ticks at 2000 a second, rounded to nearest. For example, 0.00026 s
        // gives 0.52 + 0.5, which truncates to tick 1.
        const auto at = static_cast<std::uint32_t>(e.time * 2000.0 + 0.5);
        // Events carry absolute times, but the file needs each event's distance from the tick of
        // the event before it.
        const std::uint32_t delta = at - tick;
        tick = at;
        // Puts the message kind in the high nibble and the channel, masked to 0–15, in the low
        // one. A note-on on channel 3 becomes 0x93.
        const auto status = [&e](std::uint8_t kind) { return static_cast<std::uint8_t>(kind | (e.channel & 15)); };
        const stream::EventKind k = e.kind;
        switch (k.kind) {
            case stream::Kind::NoteOn: track.at(delta, {status(0x90), k.key, k.velocity}); break;
            case stream::Kind::NoteOff: track.at(delta, {status(0x80), k.key, 0}); break;
            // The three pedals become the standard MIDI controllers 64 (sustain), 66 (sostenuto)
            // and 67 (soft), carrying the event's value.
            case stream::Kind::Sustain: track.at(delta, {status(0xB0), 64, k.value()}); break;
            case stream::Kind::Sostenuto: track.at(delta, {status(0xB0), 66, k.value()}); break;
            case stream::Kind::Soft: track.at(delta, {status(0xB0), 67, k.value()}); break;
            case stream::Kind::Level: break;
        }
    }
    // Writes one track at 1000 ticks per quarter note; the trailing 0 selects format 0.
    const smf_builder::Bytes file = smf_builder::smf(1000, {track.end()}, 0);
    std::ofstream(mid, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                               static_cast<std::streamsize>(file.size()));
    return mid;
}

// The MD5 signature in the STREAMINFO block that opens a FLAC file, in hex:
// the MD5 of its decoded samples.
std::string flac_signature(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // The offset is 26 bytes. The 18 STREAMINFO bytes before the MD5 are the minimum and maximum
    // block sizes (2 + 2), the minimum and maximum frame sizes (3 + 3), and 8 bytes holding rate,
    // channels, bits and total samples.
    constexpr std::size_t kAt = 4 + 4 + 18;  // "fLaC", the block header, STREAMINFO up to its MD5
    std::string hex;
    // A short file stops the loop early. The result is then a shorter string that fails the
    // comparison, with no read past the end.
    for (std::size_t i = kAt; i < kAt + 16 && i < bytes.size(); ++i) {
        char two[3];
        // Each byte becomes two lowercase hex digits; the 3-byte buffer also holds the terminator.
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

// Each test gets a fresh folder, dir_, so failure cases can check that it stays empty.
class CliRender : public corvalune::test_support::ScratchFolder {};

}  // namespace

TEST_F(CliRender, TheExtensionChoosesTheFileAndTheSamplesFollowTheConversionRule) {
    const fs::path wav = dir_ / "scale.wav";
    const Ran ran = render(wav.string());
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    const Wav reference = read_wav(wav);
    // A .wav name with no --format gives 32-bit float samples at 48000 Hz.
    EXPECT_EQ(reference.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(reference.rate, 48000);
    // More than one second of audio, so the sample-by-sample comparison below covers real sound.
    ASSERT_GT(reference.left.size(), 48000u);

    // An upper-case extension also chooses FLAC.
    for (const char* name : {"scale.flac", "scale.FLAC"}) {
        const fs::path flac = dir_ / name;
        ASSERT_EQ(render(flac.string()).exit_code, 0) << name;
        const auto f = decode_flac(flac);
        EXPECT_FALSE(f.error);
        EXPECT_TRUE(f.md5_ok) << name;
        EXPECT_EQ(f.bits, 24u);
        EXPECT_EQ(f.rate, 48000u);
        // FLAC samples are decoded interleaved, so there are two per WAV frame.
        ASSERT_EQ(f.samples.size(), 2 * reference.left.size());
        // Every 24-bit FLAC sample must equal the app's own conversion of the matching WAV float.
        // That can only hold when the two renders produce identical floats.
        const float scale = corvalune::app::full_scale(24);
        for (std::size_t k = 0; k < reference.left.size(); ++k) {
            ASSERT_EQ(f.samples[2 * k], corvalune::app::to_integer(reference.left[k], scale)) << k;
            ASSERT_EQ(f.samples[2 * k + 1], corvalune::app::to_integer(reference.right[k], scale)) << k;
        }
    }
    // s16 into FLAC gives 16 bits; a name without an extension is a WAV file.
    const fs::path flac16 = dir_ / "scale16.flac";
    // --format s16 overrides the 24 bits that FLAC otherwise gets.
    ASSERT_EQ(render(flac16.string(), {"--format", "s16"}).exit_code, 0);
    EXPECT_EQ(decode_flac(flac16).bits, 16u);
    const fs::path bare = dir_ / "scale";
    // A name with no extension still gets a WAV file, here with 24-bit integer samples.
    ASSERT_EQ(render(bare.string(), {"--format", "s24"}).exit_code, 0);
    EXPECT_EQ(read_wav(bare).format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

TEST_F(CliRender, NormaliseAndLoudnessReachTheirTargets) {
    const fs::path peak = dir_ / "peak.wav";
    // The peak must reach the -1 dBFS target within 0.001 dB.
    ASSERT_EQ(render(peak.string(), {"--normalize", "-1"}).exit_code, 0);
    EXPECT_NEAR(peak_db(read_wav(peak)), -1.0, 1e-3);

    const fs::path loud = dir_ / "loud.wav";
    // A loudness target prints a summary on standard error that includes "LUFS, true peak".
    const Ran ran = render(loud.string(), {"--loudness", "-14"});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.err.find("LUFS, true peak"), std::string::npos) << ran.err;
    const Wav w = read_wav(loud);
    // The file is measured again with the engine's own integrated loudness at 48000 Hz and must
    // land within 0.1 LU of -14.
    EXPECT_NEAR(corvalune::loudness::integrated(w.left, w.right, 48000.0), -14.0, 0.1);
}

TEST_F(CliRender, AnUnwritablePathFailsWithTwoBeforeAnythingIsWritten) {
    // Every file is opened before the render: whichever option names a path
    // that cannot take its file, the program ends at once and writes nothing.
    const fs::path missing = dir_ / "missing";
    const std::string json = (missing / "r.json").string();
    const std::string flac = (missing / "c.flac").string();
    struct Case {
        std::string output;
        Args more;
        std::string line;
    };
    // The three cases put, in turn, the output, the --report file and the --load-report file in a
    // folder that does not exist. The output's message names its path, while each report is named
    // by its role.
    const std::vector<Case> cases = {
        {flac, {}, "error: cannot write " + flac + ": No such file or directory\n"},
        {(dir_ / "a.flac").string(), {"--report", json}, "error: cannot write report: No such file or directory\n"},
        {(dir_ / "b.flac").string(),
         {"--load-report", json},
         "error: cannot write load report: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const Ran ran = render(c.output, c.more);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ran.exit_code, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, c.line);
        // After every case the scratch folder must still be empty: no output and no partial file.
        EXPECT_TRUE(fs::is_empty(dir_));
    }
}

TEST_F(CliRender, AnEndlessTailPlaysOutAndAFileBeyondMemoryEndsInAnError) {
    // An endless tail renders until the piano is silent.
    const fs::path out = dir_ / "inf.wav";
    // "inf" is accepted as the --max-tail value; the render must still end, here with more than
    // one second of audio.
    Ran ran = render(out.string(), {"--max-tail", "inf"});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_GT(read_wav(out).left.size(), 48000u);

    // A note-off thousands of years away: the render is refused before
    // anything is allocated.
    const fs::path mid = write_far_song(dir_ / "far.mid");
    const fs::path far = dir_ / "far.flac";
    // The crafted song is rendered with no --max-tail, so only the far note-off sets the length.
    ran = run_program(CORVALUNE_CLI, {"render", mid.string(), "-o", far.string(), "--quality", "draft"});
    EXPECT_EQ(ran.exit_code, 1);
    // rfind from position 0 checks that the message begins with this prefix; the size that follows
    // is left unchecked.
    EXPECT_EQ(ran.err.rfind("error: the render would be ", 0), 0u) << ran.err;
    EXPECT_FALSE(fs::exists(far));
}

TEST_F(CliRender, TheLegacyRendererWritesTheSameFileOnAnyThreadCountAndRefusesAFileBeyondMemory) {
    const fs::path one = dir_ / "one.wav";
    // With --verbose, the legacy renderer prints a count line containing " notes, " on standard
    // error.
    Ran ran = render(one.string(), {"--legacy", "--threads", "1", "--verbose"});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.err.find(" notes, "), std::string::npos) << ran.err;
    const Wav reference = read_wav(one);
    ASSERT_GT(reference.left.size(), 48000u);
    // A peak above -30 dB shows that the render holds sound and not silence.
    EXPECT_GT(peak_db(reference), -30.0);

    const fs::path three = dir_ / "three.wav";
    ASSERT_EQ(render(three.string(), {"--legacy", "--threads", "3"}).exit_code, 0);
    const Wav other = read_wav(three);
    // Exact float equality: one thread and three threads must give the same samples.
    EXPECT_EQ(other.left, reference.left);
    EXPECT_EQ(other.right, reference.right);

    const fs::path mid = write_far_song(dir_ / "far.mid");
    const fs::path far = dir_ / "far.wav";
    // The same far song through the legacy path is refused with the same message and leaves no
    // file.
    ran = run_program(CORVALUNE_CLI, {"render", mid.string(), "-o", far.string(), "--legacy"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.err.rfind("error: the render would be ", 0), 0u) << ran.err;
    EXPECT_FALSE(fs::exists(far));
}

TEST_F(CliRender, TheStreamingRendererWritesTheSameSamplesOnAnyThreadCount) {
    // The opening of a fast, dense performance with its pedalling, in a room
    // of each kind. A change to a signature is a change to the sound: re-pin
    // it on purpose only.
    struct Case {
        const char* quality;
        const char* space;
        const char* md5;
    };
    // Each case pins the MD5 of the decoded samples. All three thread counts must match the same
    // value, so the count changes nothing in the sound.
    const Case cases[] = {
        {"draft", "Studio", "1a15643e9ac888078a8dd31a557c8e5e"},
        {"regular", "Studio", "f8721a76c6a3d634d8746192733e520c"},
        {"final", "Studio", "215c152a9261ba36ef0f5c6fcc436e12"},
        {"regular", "Concert Hall", "09fee8edf2493e30177832fb211044c2"},
    };
    // Uses the first 2.5 s of the bundled performance, with a 2000-per-second tick grid.
    const fs::path mid = write_excerpt(dir_ / "excerpt.mid", "wq296df7434.mid", 2.5);
    const fs::path out = dir_ / "out.flac";
    for (const Case& c : cases) {
        // Every run writes to the same output path, each render replacing the last.
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string(c.quality) + " in " + c.space + " on " + threads + " threads");
            const Ran ran = run_program(CORVALUNE_CLI, {"render", mid.string(), "-o", out.string(), "--quality",
                                                        c.quality, "--space", c.space, "--threads", threads});
            ASSERT_EQ(ran.exit_code, 0) << ran.err;
            const auto decoded = decode_flac(out);
            EXPECT_TRUE(decoded.md5_ok);
            // The decoded length must exceed 2 × 48000.
            EXPECT_GT(decoded.total, 2u * 48000u);
            // The signature is read straight from the header bytes. md5_ok above checks that it
            // matches the decoded samples.
            EXPECT_EQ(flac_signature(out), c.md5);
        }
    }
}
