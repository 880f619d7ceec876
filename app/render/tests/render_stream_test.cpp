// The render road end to end on an engine made for the test: a few sine tones
// that sound while their keys are held. The files are decoded back and
// compared with the conversion rule; levelling, reports and failures are seen
// as a user would see them.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/files/samples.hpp"
#include "app/render/road.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

namespace fs = std::filesystem;

// Sine tones, one per held key, level by velocity; idle when no key is held.
class ToneEngine final : public stream::Engine {
public:
    explicit ToneEngine(double rate) : rate_(rate) {}

    void event(std::size_t offset, stream::EventKind kind) override {
        queue_.push_back({std::min(offset, stream::kBlock - 1), kind});
    }

    void process(std::span<float> left, std::span<float> right) override {
        std::stable_sort(queue_.begin(), queue_.end(), [](const Queued& a, const Queued& b) { return a.offset < b.offset; });
        std::size_t next = 0;
        for (std::size_t i = 0; i < stream::kBlock; ++i) {
            for (; next < queue_.size() && queue_[next].offset <= i; ++next) apply(queue_[next].kind);
            double s = 0.0;
            for (Tone& t : tones_) {
                s += t.amplitude * std::sin(t.phase);
                t.phase += t.step;
            }
            left[i] = static_cast<float>(s);
            right[i] = static_cast<float>(0.5 * s);
        }
        queue_.clear();
    }

    bool pieces() override { return false; }
    void process_piece(std::span<float>, std::span<float>) override { ADD_FAILURE() << "no piece mode"; }
    bool idle() const override { return tones_.empty(); }
    std::size_t active_voices() const override { return tones_.size(); }
    void prefetch(std::uint8_t, std::uint8_t) override {}
    stream::Parts take_parts() override { return {}; }
    stream::Parts last_piece() const override { return {}; }

private:
    struct Queued {
        std::size_t offset;
        stream::EventKind kind;
    };
    struct Tone {
        std::uint8_t key;
        double amplitude, phase, step;
    };

    void apply(stream::EventKind kind) {
        if (kind.kind == stream::Kind::NoteOn) {
            const double f = 440.0 * std::pow(2.0, (kind.key - 69) / 12.0);
            tones_.push_back({kind.key, 0.3 * kind.velocity / 127.0, 0.0, 2 * std::numbers::pi * f / rate_});
        } else if (kind.kind == stream::Kind::NoteOff) {
            std::erase_if(tones_, [&](const Tone& t) { return t.key == kind.key; });
        }
    }

    double rate_;
    std::vector<Queued> queue_;
    std::vector<Tone> tones_;
};

// C4 for half a second, E4 from 0.25 s to 1 s, G4 from 1 s to 1.5 s, at 120
// beats a minute and 480 ticks a beat.
const std::string kSong = [] {
    const std::string track =
        std::string("\x00\x90\x3C\x64", 4) + std::string("\x81\x70\x90\x40\x50", 5) +  // +240: E4 on
        std::string("\x81\x70\x80\x3C\x00", 5) +                                        // +240: C4 off
        std::string("\x83\x60\x80\x40\x00", 5) + std::string("\x00\x90\x43\x7F", 4) +   // +480: E4 off, G4 on
        std::string("\x83\x60\x80\x43\x00", 5) + std::string("\x00\xFF\x2F\x00", 4);    // +480: G4 off; end
    return std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0", 14) + "MTrk" +
           std::string{0, 0, 0, static_cast<char>(track.size())} + track;
}();

struct Decoded {
    int format = 0;
    int rate = 0;
    std::vector<float> left, right;
    std::vector<int> ints;  // interleaved, for integer files
};

Decoded decode(const fs::path& path) {
    Decoded d;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return d;
    }
    d.format = info.format;
    d.rate = info.samplerate;
    // Floats come back unchanged from a float file; integer files are also
    // read as integers, at the top of 32 bits.
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_float(file, frames.data(), info.frames);
    for (std::size_t k = 0; k < frames.size() / 2; ++k) {
        d.left.push_back(frames[2 * k]);
        d.right.push_back(frames[2 * k + 1]);
    }
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) {
        sf_seek(file, 0, SEEK_SET);
        d.ints.resize(frames.size());
        sf_readf_int(file, d.ints.data(), info.frames);
    }
    sf_close(file);
    return d;
}

// The peak of integer samples of `bits` read at the top of 32 bits, in dB of
// the conversion's full scale.
double peak_db(const std::vector<int>& ints, int bits) {
    double peak = 0;
    for (const int s : ints) peak = std::max(peak, std::fabs(static_cast<double>(s >> (32 - bits))));
    return 20 * std::log10(peak / full_scale(bits));
}

class RenderStream : public test_support::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        args_.input = dir_ / "song.mid";
        std::ofstream(args_.input, std::ios::binary) << kSong;
        args_.sound.space = "Studio";
    }

    // The road with the test's engine in place of the piano.
    Outcome road(std::ostream& err) { return render_with(args_, err, tones); }

    static Result<std::unique_ptr<stream::Engine>> tones(const RenderArgs& args, const Prepared&) {
        return std::unique_ptr<stream::Engine>(std::make_unique<ToneEngine>(args.rate));
    }

    // Every name under the scratch folder, sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            names.push_back(fs::relative(entry.path(), dir_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The render's three files at paths that take them, or one of them, by
    // its option, at the path given.
    RenderArgs writing(const std::string& option = "", const fs::path& path = {}) const {
        RenderArgs args = args_;
        args.output = option == "-o" ? path : dir_ / "out.flac";
        args.report = option == "--report" ? path : dir_ / "report.json";
        args.load_report = option == "--load-report" ? path : dir_ / "load.json";
        return args;
    }

    // The road as render_with runs it, counting the engines it builds.
    Outcome counted(const RenderArgs& args, std::ostream& err, int& built) {
        return render_with(args, err, [&built](const RenderArgs& a, const Prepared& p) {
            ++built;
            return tones(a, p);
        });
    }

    // A path that cannot take its file, given to each option in turn, is
    // refused with what a write to it says, before the MIDI file is read or
    // an engine built, and nothing is written.
    void expect_refused(const fs::path& path, const std::string& reason) {
        const std::vector<std::string> before = tree();
        const std::vector<std::pair<std::string, std::string>> options = {
            {"-o", "cannot write " + path.string() + ": "},
            {"--report", "cannot write report: "},
            {"--load-report", "cannot write load report: "},
        };
        for (const auto& [option, unwritten] : options) {
            RenderArgs args = writing(option, path);
            // Refused the same way when the input is not there: it is not read first.
            for (const fs::path& input : {args_.input, dir_ / "gone.mid"}) {
                SCOPED_TRACE(option + " " + path.string() + " on " + input.string());
                args.input = input;
                int built = 0;
                std::ostringstream err;
                const Outcome refused = counted(args, err, built);
                ASSERT_TRUE(refused);
                EXPECT_EQ(refused->status, 2);
                EXPECT_EQ(refused->message, unwritten + reason);
                EXPECT_EQ(built, 0);
                EXPECT_EQ(err.str(), "");
                EXPECT_EQ(tree(), before);
            }
        }
    }

    Rendered expected() {
        std::ostringstream err;
        Prepared prepared = prepare(args_, err).value();
        ToneEngine engine(args_.rate);
        Rendered rendered;
        EXPECT_FALSE(render_stream(args_, prepared, engine, rendered));
        return rendered;
    }

    RenderArgs args_;
};

}  // namespace

TEST_F(RenderStream, TheFinishedRender) {
    const Rendered r = expected();
    EXPECT_EQ(r.notes, 3u);
    EXPECT_EQ(r.oscillators, 0u);
    EXPECT_EQ(r.sample_rate, 48000u);
    // The tones stop with their keys: the render ends at the last event.
    EXPECT_EQ(r.left.size(), 72000u);
    EXPECT_EQ(r.duration_seconds, 1.5);
    EXPECT_GT(r.peak_dbfs, 20 * std::log10(0.3));
    EXPECT_LE(r.peak_dbfs, 20 * std::log10(0.3 * 100 / 127 + 0.3 * 80 / 127));

    // --max-tail below 0 renders as 0: still up to the last event.
    args_.max_tail = -5;
    EXPECT_EQ(expected().left.size(), 72000u);
}

TEST_F(RenderStream, FilesDecodeToTheConversionRule) {
    const Rendered r = expected();
    struct Case {
        std::string name;
        Format format;
        int type;
        int bits;  // 0: float
    };
    for (const Case& c : std::vector<Case>{{"out.flac", Format::F32, SF_FORMAT_FLAC, 24},
                                           {"out.FLAC", Format::S16, SF_FORMAT_FLAC, 16},
                                           {"out.wav", Format::F32, SF_FORMAT_WAV, 0},
                                           {"out", Format::S24, SF_FORMAT_WAV, 24},
                                           {"out16.wav", Format::S16, SF_FORMAT_WAV, 16}}) {
        SCOPED_TRACE(c.name);
        args_.output = dir_ / c.name;
        args_.format = c.format;
        std::ostringstream err;
        ASSERT_FALSE(road(err));
        EXPECT_EQ(err.str(), "");
        const Decoded d = decode(args_.output);
        EXPECT_EQ(d.format & SF_FORMAT_TYPEMASK, c.type);
        EXPECT_EQ(d.rate, 48000);
        ASSERT_EQ(d.left.size(), r.left.size());
        if (c.bits == 0) {
            EXPECT_EQ(std::memcmp(d.left.data(), r.left.data(), r.left.size() * 4), 0);
            EXPECT_EQ(std::memcmp(d.right.data(), r.right.data(), r.right.size() * 4), 0);
            continue;
        }
        const float scale = full_scale(c.bits);
        std::size_t differ = 0;
        for (std::size_t k = 0; k < r.left.size(); ++k) {
            differ += (d.ints[2 * k] >> (32 - c.bits)) != to_integer(r.left[k], scale);
            differ += (d.ints[2 * k + 1] >> (32 - c.bits)) != to_integer(r.right[k], scale);
        }
        EXPECT_EQ(differ, 0u);
    }
}

TEST_F(RenderStream, NormalizeAndLoudnessReachTheirTargets) {
    args_.output = dir_ / "peak.flac";
    args_.normalize = -1.0;
    std::ostringstream err;
    ASSERT_FALSE(road(err));
    const Decoded peak = decode(args_.output);
    EXPECT_NEAR(peak_db(peak.ints, 24), -1.0, 1e-5);

    args_.output = dir_ / "loud.wav";
    args_.normalize.reset();
    args_.loudness = -14.0;
    std::ostringstream says;
    ASSERT_FALSE(road(says));
    const Decoded loud = decode(args_.output);
    EXPECT_NEAR(loudness::integrated(loud.left, loud.right, 48000), -14.0, 0.06);
    EXPECT_LE(loudness::true_peak_db(loud.left, loud.right), -1.0 + 1e-6);
    EXPECT_EQ(says.str().rfind("-14.0 LUFS, true peak ", 0), 0u) << says.str();
}

TEST_F(RenderStream, TheLoadReport) {
    args_.output = dir_ / "out.flac";
    args_.load_report = dir_ / "load.json";
    std::ostringstream err;
    ASSERT_FALSE(road(err));
    std::ifstream in(*args_.load_report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact";
    const nlohmann::json report = nlohmann::json::parse(text);
    EXPECT_EQ(report["block_seconds"], 1024.0 / 48000.0);
    // At least every block up to the last event's.
    EXPECT_GE(report["blocks"].size(), 71u);
    unsigned note_ons = 0;
    for (const auto& block : report["blocks"]) {
        note_ons += block["note_ons"].get<unsigned>();
        EXPECT_LE(block["voices"].get<unsigned>(), 2u);
        EXPECT_TRUE(block["load"].is_number());
    }
    EXPECT_EQ(note_ons, 3u);
}

TEST_F(RenderStream, AMissingFolderOrAFolderForAFileIsRefusedBeforeTheRender) {
    expect_refused(dir_ / "missing" / "x", "No such file or directory");
    fs::create_directory(dir_ / "folder");
    expect_refused(dir_ / "folder", "Is a directory");

    // The same render with paths that take their files builds its engine
    // and writes all three, with no temporary file left.
    int built = 0;
    std::ostringstream err;
    ASSERT_FALSE(counted(writing(), err, built));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(tree(), (std::vector<std::string>{"folder", "load.json", "out.flac", "report.json", "song.mid"}));
}

TEST_F(RenderStream, APathUnderAReadOnlyFolderIsRefusedBeforeTheRender) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write in any folder";
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    expect_refused(locked / "x", "Permission denied");
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(RenderStream, AReportThatFailsLateFailsTheRenderAndKeepsTheAudioFile) {
    // A device that takes no bytes opens as any device does and fails at the
    // first write, as a full disk does. Whichever report it is, the render
    // ends the same way: status 2 with the report's message, the audio file
    // and the other report written, no temporary file left.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--load-report", "cannot write load report: No space left on device"},
        {"--report", "cannot write report: No space left on device"},
    };
    for (const auto& [option, message] : cases) {
        SCOPED_TRACE(option);
        fs::remove(dir_ / "out.flac");
        fs::remove(dir_ / "report.json");
        fs::remove(dir_ / "load.json");
        const RenderArgs args = writing(option, "/dev/full");
        std::ostringstream err;
        const Outcome failed = render_with(args, err, tones);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 2);
        EXPECT_EQ(failed->message, message);
        EXPECT_EQ(decode(args.output).left.size(), 72000u);
        const fs::path other = option == "--report" ? *args.load_report : *args.report;
        EXPECT_GT(fs::file_size(other), 0u) << other;
        EXPECT_EQ(tree().size(), 3u) << "the song, the audio file and the other report";
    }
}

TEST_F(RenderStream, TheRenderReport) {
    args_.output = dir_ / "out.wav";
    args_.report = dir_ / "report.json";
    args_.sound.sets = {"dynamics=30"};
    args_.sound.quality = Quality::Regular;
    std::ostringstream err;
    ASSERT_FALSE(road(err));
    std::ifstream in(*args_.report);
    const nlohmann::ordered_json report = nlohmann::ordered_json::parse(in);
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"input", "output", "preset", "quality", "sample_rate", "params", "stats",
                                              "render_seconds", "realtime_factor", "normalized_gain_db", "warnings"}));
    EXPECT_EQ(report["input"], args_.input.string());
    EXPECT_EQ(report["preset"], "default");
    EXPECT_EQ(report["quality"], "regular");
    EXPECT_EQ(report["sample_rate"], 48000);
    ASSERT_EQ(report["params"].size(), PARAMS.size());
    EXPECT_EQ(report["params"][117], nlohmann::ordered_json::array({"dynamics", 30.0}));
    EXPECT_EQ(report["stats"]["notes"], 3);
    EXPECT_EQ(report["stats"]["duration_seconds"], 1.5);
    const double seconds = report["render_seconds"].get<double>();
    EXPECT_GT(seconds, 0.0);
    EXPECT_EQ(report["realtime_factor"], 1.5 / seconds);
    EXPECT_TRUE(report["normalized_gain_db"].is_null());
    EXPECT_EQ(report["warnings"], nlohmann::ordered_json::array());
}
