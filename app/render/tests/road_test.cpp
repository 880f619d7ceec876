// The render road's steps around the render: checks before it, levelling,
// the choice of file type, warnings, the summary and the reports after it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "app/files/samples.hpp"
#include "app/render/road.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/params/selections.hpp"
#include "engine/stream/layers.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

namespace fs = std::filesystem;

// A format-0 Standard MIDI File of one track at 480 ticks per quarter note;
// each event is (delta ticks, the message bytes).
std::string smf(const std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& events) {
    // Each delta is written as a MIDI variable-length quantity: seven bits per byte, with the high
    // bit set on every byte but the last; 960 becomes 0x87 0x40.
    std::string track;
    for (const auto& [delta, message] : events) {
        std::string vlq(1, static_cast<char>(delta & 0x7F));
        for (unsigned d = delta >> 7; d > 0; d >>= 7) vlq.insert(vlq.begin(), static_cast<char>(0x80 | (d & 0x7F)));
        track += vlq;
        track.append(message.begin(), message.end());
    }
    // Every track must end with the end-of-track meta event, placed here with a zero delta.
    track += std::string("\x00\xFF\x2F\x00", 4);
    // Chunk lengths in a MIDI file are big-endian 32-bit numbers.
    const auto be32 = [](std::size_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    // The header chunk has length 6, format 0, one track and a division of 0x01E0, which is 480
    // ticks per quarter note.
    return std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0", 14) + "MTrk" + be32(track.size()) + track;
}

// Builds a render from samples, taking the peak over both channels in dBFS, or -infinity when
// every sample is zero; std::max keeps the old peak when handed a NaN, so NaN samples do not count
// toward it.
Rendered rendered_of(std::vector<float> left, std::vector<float> right, std::uint32_t rate = 48000) {
    Rendered r;
    r.left = std::move(left);
    r.right = std::move(right);
    r.sample_rate = rate;
    r.duration_seconds = static_cast<double>(r.left.size()) / rate;
    double peak = 0;
    for (const auto* c : {&r.left, &r.right})
        for (const float s : *c) peak = std::max(peak, std::fabs(static_cast<double>(s)));
    r.peak_dbfs = peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity();
    return r;
}

// A 440 Hz tone of the given amplitude, two seconds, both channels.
Rendered tone(double amplitude, std::uint32_t rate = 48000) {
    // Two seconds at the given rate is 2 * rate frames; the same samples go to both channels.
    std::vector<float> s(2 * rate);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    return rendered_of(s, s, rate);
}

// Reads the whole file as bytes.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Road : public test_support::ScratchFolder {
protected:
    // Writes the given bytes as a file in the scratch folder and returns its path.
    fs::path midi(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The files of a render, opened as the road opens them before it renders.
    static Outputs opened(const RenderArgs& args) {
        // The test fails here if the outputs cannot be opened, before any writing is checked.
        Result<Outputs> files = open_outputs(args);
        EXPECT_TRUE(files.ok()) << files.error();
        return std::move(files).value();
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // The directory iterator has no set order, so the names are sorted before they are
        // compared.
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// Only the three listed rates pass, and the rejection text names the rate it was given.
TEST(RoadSteps, SampleRates) {
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) EXPECT_TRUE(check_rate(rate).ok()) << rate;
    for (const std::uint32_t rate : {0u, 22050u, 88200u, 192000u}) {
        EXPECT_EQ(check_rate(rate).error(),
                  "unsupported sample rate " + std::to_string(rate) + " (use 44100, 48000 or 96000)");
    }
}

// tail_seconds turns negative values, NaN and -infinity into zero and leaves +infinity as it is.
TEST(RoadSteps, Tail) {
    EXPECT_EQ(tail_seconds(15), 15.0);
    EXPECT_EQ(tail_seconds(0), 0.0);
    EXPECT_EQ(tail_seconds(-5), 0.0);
    EXPECT_EQ(tail_seconds(std::nan("")), 0.0);
    EXPECT_TRUE(std::isinf(tail_seconds(INFINITY)));
    EXPECT_EQ(tail_seconds(-INFINITY), 0.0);
}

// A missing file reports the path and the system error, and a file that does not parse is reported
// with an "invalid MIDI file: " prefix.
TEST_F(Road, ThePerformanceAndItsWarnings) {
    EXPECT_EQ(read_performance(dir_ / "none.mid", std::nullopt).error(),
              "cannot read " + (dir_ / "none.mid").string() + ": No such file or directory");
    EXPECT_EQ(read_performance(midi("bad.mid", "not a MIDI file"), std::nullopt).error().rfind("invalid MIDI file: ", 0),
              0u);

    // Notes on channels 1 and 10, three of them below the keyboard.
    const fs::path two = midi("two.mid", smf({{0, {0x90, 60, 100}},
                                              {0, {0x99, 15, 100}},
                                              {0, {0x99, 15, 90}},
                                              {0, {0x99, 15, 80}},
                                              {240, {0x99, 64, 70}},
                                              {480, {0x80, 60, 0}},
                                              {0, {0x89, 64, 0}}}));
    const midi::Performance all = read_performance(two, std::nullopt).value();
    EXPECT_EQ(note_ons(all), 2u);
    EXPECT_EQ(last_time(all), 0.75);
    EXPECT_EQ(performance_warnings(all), std::vector<std::string>{"3 notes outside A0-C8 were dropped"});
    // Channels here count from 1. Channel 10 keeps only note 64, yet it still reports the three
    // dropped notes, which are also on channel 10; channel 2 has nothing, so it reports no notes
    // and ends at time zero.
    const midi::Performance ten = read_performance(two, std::uint8_t{10}).value();
    EXPECT_EQ(note_ons(ten), 1u);
    EXPECT_EQ(performance_warnings(ten), std::vector<std::string>{"3 notes outside A0-C8 were dropped"});
    const midi::Performance two_only = read_performance(two, std::uint8_t{2}).value();
    EXPECT_EQ(performance_warnings(two_only), std::vector<std::string>{"no notes in input"});
    EXPECT_EQ(last_time(two_only), 0.0);

    // Note 110 is above C8 (note 108), so the file's only note is dropped, and both warnings
    // appear, the dropped count first.
    const fs::path both = midi("both.mid", smf({{0, {0x90, 110, 100}}}));
    EXPECT_EQ(performance_warnings(read_performance(both, std::nullopt).value()),
              (std::vector<std::string>{"1 notes outside A0-C8 were dropped", "no notes in input"}));
}

// The input file does not exist, so the rate error shows that the rate is checked before the file
// is read.
TEST_F(Road, PrepareChecksTheRateFirstAndCountsIgnoredEvents) {
    RenderArgs args;
    args.input = dir_ / "none.mid";
    args.rate = 22050;
    std::ostringstream err;
    EXPECT_EQ(prepare(args, err).error(), "unsupported sample rate 22050 (use 44100, 48000 or 96000)");

    // Controllers only: modulation, volume, two sustain changes, soft pedal.
    args.rate = 48000;
    // The second sustain change at 960 ticks falls at 1.0 s, which becomes the performance's last
    // time even though there are no notes.
    args.input = midi("pedals.mid", smf({{0, {0xB0, 1, 30}},
                                        {0, {0xB0, 7, 100}},
                                        {0, {0xB0, 64, 127}},
                                        {960, {0xB0, 64, 0}},
                                        {0, {0xB0, 67, 127}}}));
    // A negative max_tail comes out as a tail of zero.
    args.max_tail = -5;
    args.sound.space = "Studio";
    Result<Prepared> p = prepare(args, err);
    ASSERT_TRUE(p.ok()) << p.error();
    // When verbose is off, nothing is written to err.
    EXPECT_EQ(err.str(), "") << "the count of ignored events is for --verbose";
    EXPECT_EQ(p->warnings, std::vector<std::string>{"no notes in input"});
    EXPECT_EQ(p->tail, 0.0);
    EXPECT_EQ(last_time(p->performance), 1.0);

    // In verbose mode, two of the five controller events are counted as ignored.
    args.sound.verbose = true;
    ASSERT_TRUE(prepare(args, err).ok());
    EXPECT_EQ(err.str(), "ignored 2 non-piano MIDI events\n");

    // The report's parameters: the engine preset with the room applied.
    Params expected = params::preset("default").value();
    selections::SPACE_LIST.apply(*selections::SPACE_LIST.find("Studio"), expected);
    EXPECT_EQ(p->params, expected);
    // A failed override fails prepare with the same text that Params::apply_override gives for it.
    args.sound.sets = {"dynamics=loud"};
    EXPECT_EQ(prepare(args, err).error(), Params().apply_override("dynamics=loud").error());
}

// The sustain value comes from the first layer of the layered preset, and the gain override is
// applied after it.
TEST(RoadSteps, RenderParamsTakeTheFirstLayerOfAChosenPreset) {
    SoundArgs sound;
    sound.preset = "Long Shadows";
    sound.sets = {"gain=-1"};
    Params p = render_params(sound).value();
    EXPECT_EQ(p.get("sustain"), 0.788);
    EXPECT_EQ(p.get("gain"), -1.0);
    sound.preset = "no such preset";
    EXPECT_EQ(render_params(sound).error(), params::preset("no such preset").error());
}

TEST(RoadSteps, LayeredSlotsAndTheRoomSlot) {
    // The mask here has bits 1, 2 and 3 set, and the room slot is 3, which is D's bit. With no
    // layer marked as the room, the room slot is 0.
    const Layers layers =
        preset_layers(R"({"layers": [{"slot": "B"}, {"slot": "D"}, {}], "room": "D"})", "x", "default").value();
    EXPECT_EQ(slot_mask(layers), 0b1110);
    EXPECT_EQ(room_slot(layers), 3u);
    Layers none = layers;
    for (LayerPreset& l : none.layers) l.room = false;
    EXPECT_EQ(room_slot(none), 0u);
}

// The layer mix's shared mask and slot must match what slot_mask and room_slot give for the same
// preset, and every layer's slot must be filled.
TEST(RoadSteps, ALayeredPresetBuildsALayerMixOfAdjustedLayers) {
    RenderArgs args;
    args.sound.preset = "Long Shadows";
    args.sound.quality = Quality::Draft;
    Prepared prepared;
    auto engine = build_engine(args, prepared);
    ASSERT_TRUE(engine.ok()) << engine.error();
    stream::LayerMix* mix = (*engine)->layers();
    ASSERT_NE(mix, nullptr);
    const Layers layers = *args.sound.chosen().value();
    EXPECT_EQ(mix->share_mask, slot_mask(layers));
    EXPECT_EQ(mix->share_slot, room_slot(layers));
    for (const LayerPreset& l : layers.layers) EXPECT_TRUE(mix->slot(l.slot).has_value()) << l.slot;

    // A plain engine preset is one engine; an adjustment that fails on a
    // layer fails the build with its text.
    args.sound.preset = "default";
    // A preset that is not layered gives an engine with no layer mix.
    EXPECT_EQ((*build_engine(args, prepared))->layers(), nullptr);
    args.sound.preset = "Long Shadows";
    // The unknown knob is applied to each layer, and its error text must name the knob.
    args.sound.sets = {"no_such_knob=1"};
    auto failed = build_engine(args, prepared);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("no_such_knob"), std::string::npos) << failed.error();
}

TEST(RoadSteps, PeakNormalisation) {
    // a is the linear form of -7 dBFS, so reaching -1 dBFS needs a gain of 6 dB. Every sample,
    // including the NaN's neighbours, is scaled by g = 10^(-1/20) / a.
    const float a = static_cast<float>(std::pow(10.0, -7.0 / 20.0));
    Rendered r = rendered_of({0.1f, -a, std::nanf("")}, {a / 2, 0.0f, 0.25f});
    const std::optional<double> gain = normalize_peak(r, -1.0);
    ASSERT_TRUE(gain);
    EXPECT_NEAR(*gain, 6.0, 1e-5);
    EXPECT_EQ(r.peak_dbfs, -1.0);
    const double g = std::pow(10.0, -1.0 / 20.0) / static_cast<double>(a);
    EXPECT_NEAR(r.left[1], -std::pow(10.0, -1.0 / 20.0), 1e-7);
    EXPECT_FLOAT_EQ(r.left[0], static_cast<float>(0.1f * g));
    EXPECT_FLOAT_EQ(r.right[2], static_cast<float>(0.25f * g));

    // A silent render gives no gain and keeps its samples and its -infinity peak.
    Rendered silent = rendered_of({0.0f, 0.0f}, {0.0f, 0.0f});
    EXPECT_FALSE(normalize_peak(silent, -1.0));
    EXPECT_TRUE(std::isinf(silent.peak_dbfs));
    EXPECT_EQ(silent.left, (std::vector<float>{0.0f, 0.0f}));
}

// Silence gives a warning and no gain, and prints no loudness line.
TEST(RoadSteps, LoudnessLevelling) {
    std::vector<std::string> warnings;
    std::ostringstream err;
    Rendered silent = rendered_of(std::vector<float>(96000), std::vector<float>(96000));
    EXPECT_FALSE(level_loudness(silent, -16, warnings, err));
    EXPECT_EQ(warnings, std::vector<std::string>{"silence: no loudness to bring anywhere"});
    EXPECT_EQ(err.str(), "");

    warnings.clear();
    // A 0.05-amplitude tone is brought to -14 LUFS, within 0.06. The peak it reports is the true
    // peak, which must end at or below -1 dB.
    Rendered r = tone(0.05);
    const std::optional<double> gain = level_loudness(r, -14, warnings, err);
    ASSERT_TRUE(gain);
    EXPECT_TRUE(warnings.empty());
    EXPECT_NEAR(loudness::integrated(r.left, r.right, 48000), -14.0, 0.06);
    EXPECT_LE(r.peak_dbfs, -1.0 + 1e-9);
    EXPECT_EQ(r.peak_dbfs, loudness::true_peak_db(r.left, r.right));
    const std::string line = err.str();
    // Loudness levelling prints exactly one line, starting with the target loudness.
    EXPECT_EQ(line.rfind("-14.0 LUFS, true peak ", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Only the final extension counts, in any letter case. ".flac" on its own is a name with no
// extension, and a trailing slash leaves no file name at all.
TEST(RoadSteps, TheExtensionChoosesFlac) {
    for (const char* name : {"x.flac", "out.FLAC", "a/b.c/x.Flac", "..flac"}) EXPECT_TRUE(is_flac(name)) << name;
    for (const char* name : {"x.wav", "out.flac.wav", "out", ".flac", "flac", "x.flac/", "x.fla", "x.flacc"})
        EXPECT_FALSE(is_flac(name)) << name;
}

TEST(RoadSteps, ClipWarning) {
    const std::string clips = "output clips (peak +1.3 dBFS); consider --normalize -1";
    EXPECT_EQ(clip_warning(Format::F32, "x.flac", 1.3), clips);
    EXPECT_EQ(clip_warning(Format::S16, "x.wav", 1.3), clips);
    EXPECT_EQ(clip_warning(Format::S24, "x", 1.3), clips);
    EXPECT_FALSE(clip_warning(Format::F32, "x.wav", 6.0)) << "float samples keep what is above full scale";
    EXPECT_FALSE(clip_warning(Format::S16, "x.flac", 0.0));
    EXPECT_FALSE(clip_warning(Format::S16, "x.flac", -INFINITY));
    EXPECT_EQ(clip_warning(Format::S16, "x.flac", 0.04), "output clips (peak +0.0 dBFS); consider --normalize -1");
}

TEST_F(Road, TheAudioFileTypeAndWidth) {
    // The -1.5 sample lies above full scale, and the NaN checks how each format writes a
    // not-finite sample.
    const Rendered r = rendered_of({0.5f, -1.5f, 0.25f, std::nanf("")}, {-0.5f, 1.0f, -0.25f, 0.125f});
    struct Case {
        std::string name;
        Format format;
        int type;
        int subtype;
        int bits;
    };
    // FLAC gets 24-bit integers when float is asked for, and anything that does not end in .flac
    // is written as WAV in the asked format; bits 0 marks float output.
    const std::vector<Case> cases = {
        {"a.flac", Format::F32, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, 24},
        {"b.FLAC", Format::S16, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, 16},
        {"c.flac", Format::S24, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, 24},
        {"d.wav", Format::F32, SF_FORMAT_WAV, SF_FORMAT_FLOAT, 0},
        {"e", Format::S24, SF_FORMAT_WAV, SF_FORMAT_PCM_24, 24},
        {".flac", Format::S16, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 16},
        {"f.flac.wav", Format::S16, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        // An empty Outcome means the write succeeded.
        ASSERT_FALSE(write_audio(path, OutputFile::replace(path).value(), r, c.format));
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.type);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 48000);
        ASSERT_EQ(info.frames, 4);
        if (c.bits == 0) {
            std::vector<float> got(8);
            ASSERT_EQ(sf_readf_float(file, got.data(), 4), 4);
            for (std::size_t k = 0; k < 4; ++k) {
                // memcmp compares raw bits, so the NaN in the left channel must come back as the
                // same bits, which == could not check.
                EXPECT_EQ(std::memcmp(&got[2 * k], &r.left[k], 4), 0) << k;
                EXPECT_EQ(got[2 * k + 1], r.right[k]) << k;
            }
        } else {
            // libsndfile hands integers back at the top of 32 bits.
            std::vector<int> got(8);
            // Shifting right by 32 minus the bit width brings each sample back to its stored
            // width, which is then compared with the conversion of the same input sample.
            ASSERT_EQ(sf_readf_int(file, got.data(), 4), 4);
            const float scale = full_scale(c.bits);
            for (std::size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(got[2 * k] >> (32 - c.bits), to_integer(r.left[k], scale)) << k;
                EXPECT_EQ(got[2 * k + 1] >> (32 - c.bits), to_integer(r.right[k], scale)) << k;
            }
        }
        sf_close(file);
    }
    // A device that takes no bytes, as a full disk.
    const Outcome failed = write_audio("/dev/full", OutputFile::replace("/dev/full").value(), r, Format::F32);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 2);
    EXPECT_EQ(failed->message, "cannot write /dev/full: No space left on device");
}

TEST(RoadSteps, VerboseSummary) {
    // 60480 frames at 48000 Hz is 1.26 s, shown as 1.3s. Over 0.5 s of rendering that is 2.52x,
    // shown as 2.5x, and 0.5 full scale is -6.02 dBFS.
    Rendered r = rendered_of(std::vector<float>(60480, 0.5f), std::vector<float>(60480, 0.5f));
    r.notes = 3;
    r.oscillators = 0;
    EXPECT_EQ(verbose_summary(r, 0.5), "3 notes, 0 oscillators, 1.3s audio in 0.50s (2.5x realtime), peak -6.0 dBFS\n");
    Rendered silent = rendered_of({}, {});
    EXPECT_EQ(verbose_summary(silent, 0.0), "0 notes, 0 oscillators, 0.0s audio in 0.00s (0.0x realtime), peak -inf dBFS\n");
    // 2.0 / 0.0 comes out near 2e9, as if the rendering time were held at no less than 1e-9 s.
    EXPECT_NEAR(realtime_factor(2.0, 0.0), 2.0e9, 1.0);
}

// Normalising the 0.5 tone (-6.02 dBFS) to -1 dBFS needs about 5.0 dB of gain, and 2.0 s of audio
// in 0.5 s is 4.0x realtime. Warnings are printed before the summary line.
TEST_F(Road, DeliverWritesAudioThenWarningsThenTheSummaryThenTheReport) {
    RenderArgs args;
    args.output = dir_ / "out.flac";
    args.report = dir_ / "report.json";
    args.normalize = -1.0;
    args.sound.verbose = true;
    Prepared prepared;
    prepared.warnings = {"3 notes outside A0-C8 were dropped"};
    Rendered r = tone(0.5);
    r.notes = 3;
    std::ostringstream err;
    ASSERT_FALSE(deliver(args, prepared, opened(args), r, 0.5, err));
    EXPECT_EQ(err.str(),
              "warning: 3 notes outside A0-C8 were dropped\n"
              "3 notes, 0 oscillators, 2.0s audio in 0.50s (4.0x realtime), peak -1.0 dBFS\n");
    EXPECT_TRUE(fs::exists(args.output));
    const std::string report = read_text(*args.report);
    EXPECT_NE(report.find("\"peak_dbfs\": -1.0"), std::string::npos) << report;
    EXPECT_NE(report.find("\"normalized_gain_db\": 5.0"), std::string::npos) << report;
    EXPECT_NE(report.find("\"realtime_factor\": 4.0"), std::string::npos) << report;
    EXPECT_NE(report.find("\"output\": \"" + args.output.string() + "\""), std::string::npos) << report;

    // Clipping in a FLAC file, and a report that cannot be written (a device
    // that takes no bytes, as a full disk): the audio file stays.
    args.normalize.reset();
    args.sound.verbose = false;
    args.output = dir_ / "loud.flac";
    args.report = "/dev/full";
    Prepared again;
    std::ostringstream err2;
    const Outcome failed = deliver(args, again, opened(args), tone(1.2), 1.0, err2);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 2);
    EXPECT_EQ(failed->message, "cannot write report: No space left on device");
    EXPECT_TRUE(fs::exists(args.output));
    EXPECT_EQ(err2.str(), "warning: output clips (peak +1.6 dBFS); consider --normalize -1\n");

    // An audio file that cannot be written: no warnings, and the report's
    // file, opened beside it, is dropped unwritten.
    args.output = "/dev/full";
    args.report = dir_ / "r2.json";
    Prepared third;
    third.warnings = {"no notes in input"};
    std::ostringstream err3;
    const Outcome unwritten = deliver(args, third, opened(args), tone(0.1), 1.0, err3);
    ASSERT_TRUE(unwritten);
    EXPECT_EQ(unwritten->status, 2);
    EXPECT_EQ(unwritten->message, "cannot write /dev/full: No space left on device");
    EXPECT_EQ(err3.str(), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"loud.flac", "out.flac", "report.json"}));
}

// With no samples, the peak and the normalisation gain are both written as null, and the warnings
// list is empty.
TEST_F(Road, ASilentRenderReportsNoGainAndNoPeak) {
    RenderArgs args;
    args.output = dir_ / "silent.wav";
    args.report = dir_ / "report.json";
    args.normalize = -1.0;
    Prepared prepared;
    std::ostringstream err;
    ASSERT_FALSE(deliver(args, prepared, opened(args), rendered_of({}, {}), 0.1, err));
    const std::string report = read_text(*args.report);
    EXPECT_NE(report.find("\"peak_dbfs\": null"), std::string::npos) << report;
    EXPECT_NE(report.find("\"normalized_gain_db\": null"), std::string::npos) << report;
    EXPECT_NE(report.find("\"warnings\": []\n}"), std::string::npos) << report;
}

// In the normal mode, the load report is opened before the audio file, so its error comes first.
// The legacy mode opens no load report, so the audio file fails first; once that folder exists,
// the report fails next.
TEST_F(Road, OutputsOpenInTheOrderTheyAreWrittenAndTheOlderRendererHasNoLoadReport) {
    RenderArgs args;
    const fs::path none = dir_ / "none";
    args.output = none / "x.flac";
    args.report = none / "report.json";
    args.load_report = none / "load.json";
    const std::string missing = ": No such file or directory";
    EXPECT_EQ(open_outputs(args).error(), "cannot write load report" + missing);
    args.legacy = true;
    EXPECT_EQ(open_outputs(args).error(), "cannot write " + args.output.string() + missing);
    args.output = dir_ / "x.flac";
    EXPECT_EQ(open_outputs(args).error(), "cannot write report" + missing);

    // Until it is written, the audio file is a temporary beside its path;
    // dropped, it leaves nothing.
    args.report.reset();
    {
        // Each file is opened as "<name>.<pid>.part" beside its final path, and no report file is
        // created when no report path is given.
        const Outputs files = opened(args);
        EXPECT_FALSE(files.report);
        EXPECT_FALSE(files.load_report);
        EXPECT_EQ(names(), std::vector<std::string>{"x.flac." + std::to_string(::getpid()) + ".part"});
    }
    // When the Outputs go out of scope, their unwritten temporary files are removed.
    EXPECT_TRUE(names().empty());
}

TEST_F(Road, LoadReportFailures) {
    const std::vector<stream::BlockCost> blocks = {{0.5f, 1, 1}};
    // The written file holds exactly the text that load_report_text gives.
    EXPECT_FALSE(write_load_report(OutputFile::replace(dir_ / "load.json").value(), 48000, blocks));
    EXPECT_EQ(read_text(dir_ / "load.json"), load_report_text(48000, blocks));
    const Outcome failed = write_load_report(OutputFile::replace("/dev/full").value(), 48000, blocks);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 2);
    EXPECT_EQ(failed->message, "cannot write load report: No space left on device");
}
