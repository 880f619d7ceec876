// The render report and the load report against golden texts.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/render/reports.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

// Binary mode keeps the golden file's bytes, line endings included, so the comparison with the
// report text is exact.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(CORVALUNE_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The golden file pins the whole pretty-printed report, including how the backslash path, the tab
// and the UTF-8 character in the output name are written, and how the not-finite knob and the
// -infinity peak appear.
TEST(Reports, RenderReportMatchesItsGolden) {
    Params params;
    params.values[0] = std::nan("");  // a knob that is not finite is written as null
    ASSERT_TRUE(params.set("gain", -3.5).ok());
    Rendered rendered;
    rendered.notes = 12;
    rendered.duration_seconds = 1.5;
    rendered.peak_dbfs = -std::numeric_limits<double>::infinity();
    RenderReport r;
    r.input = "C:\\x\\y.mid";
    r.output = "out \xc3\xa9\t.flac";
    r.preset = "default";
    r.quality = "final";
    r.sample_rate = 48000;
    r.params = &params;
    r.rendered = &rendered;
    r.render_seconds = 0.25;
    r.realtime_factor = 6.0;
    EXPECT_EQ(render_report_text(r), golden("render_report.json"));
}

// "\xff" is not valid UTF-8 on its own, so this test checks what the report does with such bytes,
// together with escaped quotes in warnings and the stats block.
TEST(Reports, RenderReportWarningsGainAndPathsThatAreNotUtf8) {
    Params params;
    Rendered rendered;
    rendered.notes = 3;
    rendered.oscillators = 2;
    rendered.duration_seconds = 2.0;
    rendered.peak_dbfs = -1.0;
    RenderReport r;
    r.input = "in.mid";
    r.output = "\xff.wav";
    r.params = &params;
    r.rendered = &rendered;
    r.normalized_gain_db = 6.02;
    r.warnings = {"3 notes outside A0-C8 were dropped", "output \"clips\""};
    const std::string text = render_report_text(r);
    // The invalid byte comes out as EF BF BD, the UTF-8 form of U+FFFD, the replacement character.
    EXPECT_NE(text.find("\"output\": \"\xef\xbf\xbd.wav\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"normalized_gain_db\": 6.02,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"warnings\": [\n    \"3 notes outside A0-C8 were dropped\",\n    \"output \\\"clips\\\"\"\n  ]\n}"),
              std::string::npos)
        << text;
    // Whole-valued doubles keep a ".0" (2.0, -1.0), while counts are written as plain integers.
    EXPECT_NE(text.find("  \"stats\": {\n    \"notes\": 3,\n    \"oscillators\": 2,\n    \"duration_seconds\": 2.0,\n"
                        "    \"peak_dbfs\": -1.0\n  },"),
              std::string::npos)
        << text;
    // The pretty report ends at its closing brace, with no newline after it.
    EXPECT_NE(text.back(), '\n');
}

// The load report has no spaces or newlines, and each block is written with its load, note_ons and
// voices keys in that order; voices up to 65535 come back unchanged.
TEST(Reports, LoadReportIsCompact) {
    const std::vector<stream::BlockCost> blocks = {
        {0.5f, 3, 2}, {0.1f, 0, 65535}, {std::numeric_limits<float>::infinity(), 1, 0}, {std::nanf(""), 0, 0}};
    // The load is widened from single precision; what is not finite is null.
    EXPECT_EQ(load_report_text(48000, blocks),
              R"({"block_seconds":0.021333333333333333,"blocks":[{"load":0.5,"note_ons":3,"voices":2},)"
              R"({"load":0.10000000149011612,"note_ons":0,"voices":65535},{"load":null,"note_ons":1,"voices":0},)"
              R"({"load":null,"note_ons":0,"voices":0}]})");
    // block_seconds is 1024 frames over the rate: 1024 / 44100 = 0.023219954648526078, 1024 /
    // 48000 = 0.0213..., 1024 / 96000 = 0.0106...; no blocks gives an empty array.
    EXPECT_EQ(load_report_text(44100, {}), R"({"block_seconds":0.023219954648526078,"blocks":[]})");
    EXPECT_EQ(load_report_text(96000, {}), R"({"block_seconds":0.010666666666666666,"blocks":[]})");
}

// The fixture supplies a scratch folder, dir_, for the files the test writes.
class ReportFiles : public test_support::ScratchFolder {};

// A shorter second write must leave no tail of the longer first text, and a missing parent folder
// gives only the system's error text.
TEST_F(ReportFiles, WriteReportCreatesOrReplaces) {
    const auto path = dir_ / "r.json";
    ASSERT_TRUE(write_report(path, "first, longer text").ok());
    ASSERT_TRUE(write_report(path, "{}").ok());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{}");
    EXPECT_EQ(write_report(dir_ / "none" / "r.json", "{}").error(), "No such file or directory");
}
