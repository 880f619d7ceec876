// The help and the About box: their texts, the user guide's choice, the
// details text, and what their buttons and links do through the headless
// window.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "app/window/about.hpp"
#include "app/window/gui.hpp"
#include "app/window/headless.hpp"
#include "app/window/help.hpp"
#include "app/window/links.hpp"
#include "app/window/lite.hpp"

using namespace corvalune;
using namespace corvalune::live;

TEST(HelpTexts, HostedAndStandAloneSentencesAndTheKeys) {
    const auto hosted = help::sentences(true);
    ASSERT_EQ(hosted.size(), 2u);
    EXPECT_EQ(hosted[0], "Corvalune Player plays Brivelle, Corvalune's piano, from your music program's track.");
    EXPECT_EQ(hosted[1],
              "Room sets where the piano is heard, and Volume how loud. Your music program keeps both with its project.");
    const auto alone = help::sentences(false);
    ASSERT_EQ(alone.size(), 4u);
    EXPECT_EQ(alone[0], "Corvalune Player plays Brivelle, Corvalune's piano, from a MIDI keyboard or from Ostrevik.");
    EXPECT_TRUE(alone[3].starts_with("Open MIDI\u2026 opens a song, and Play (or Space) plays it;"));

    ASSERT_EQ(help::kKeys.size(), 5u);
    EXPECT_EQ(help::kKeys[0].key, "+ and \u2212");
    EXPECT_EQ(help::kKeys[2].does, "Stop the song and let every note go, or close a box.");
    EXPECT_EQ(help::kKeys[4].key, "A");
    EXPECT_EQ(help::full_product_line(),
              "More pianos and every slider to shape them: Corvalune, at kelm-music-labs.example/corvalune");
}

namespace {

// An opener that records what it was given and fails with a text that ends
// in full stops when told to.
struct FakeOpener {
    std::vector<std::string> opened;
    bool fail = false;
    lite::PageOpener fn() {
        return [this](std::string_view target) -> Status {
            opened.emplace_back(target);
            if (fail) return Error{"no browser here.."};
            return {};
        };
    }
};

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "corvalune_guide_test";
    Folder() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path / "help");
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(HelpGuide, LocalCopyElseTheOnlineGuide) {
    const std::string online(links::kGuide);
    Folder folder;
    const std::filesystem::path program = folder.path / "corvalune-player";

    // No local guide: the online one, and the reason.
    FakeOpener o;
    EXPECT_EQ(lite::guide(o.fn(), program),
              "The user guide isn't installed beside Corvalune Player (no help/index.html in " + folder.path.string() +
                  "), so the online guide is opening: " + online);
    EXPECT_EQ(o.opened, (std::vector<std::string>{online}));

    // A folder named index.html is no guide.
    std::filesystem::create_directories(folder.path / "help" / "index.html");
    o.opened.clear();
    EXPECT_NE(lite::guide(o.fn(), program)->find("(no help/index.html in " + folder.path.string() + ")"),
              std::string::npos);
    std::filesystem::remove(folder.path / "help" / "index.html");

    // A local guide opens and leaves the status line alone.
    std::ofstream(folder.path / "help" / "index.html") << "<html></html>";
    o.opened.clear();
    EXPECT_EQ(lite::guide(o.fn(), program), std::nullopt);
    EXPECT_EQ(o.opened, (std::vector<std::string>{(folder.path / "help" / "index.html").string()}));

    // Failures lose the opener's full stops and say where the guide is.
    o.fail = true;
    EXPECT_EQ(lite::guide(o.fn(), program), "Can't open the user guide: no browser here. It's at " + online);
    EXPECT_EQ(lite::guide(o.fn(), std::nullopt), "Can't open the user guide: no browser here. It's at " + online);
    o.fail = false;
    EXPECT_EQ(lite::guide(o.fn(), std::filesystem::path("corvalune-player")),
              "The user guide isn't installed beside Corvalune Player (no installed Corvalune was found), so the online "
              "guide is opening: " +
                  online);
    EXPECT_TRUE(lite::running_program().has_value());
}

TEST(AboutDetails, EightLines) {
    Details d;
    d.system = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0";
    d.hosted = true;
    d.host_info = "Some Host 2.1";
    EXPECT_EQ(details_text(d),
              "Corvalune Player 1.0.8 (build 407406f)\n"
              "Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"
              "Inside Some Host 2.1\n"
              "MIDI in: none\n"
              "OSC: off\n"
              "Room: Studio\n"
              "Volume: +0 dB\n"
              "Since start: 0 dropouts, 0 late notes");

    d.hosted = false;
    d.output_kind = kSharedOutput;
    d.output_name = "Built-in Audio";
    d.rate = 48000.0;
    d.midi_in = "Keystation 49";
    d.osc_port = 9123;
    d.room = 3;
    d.volume = 2.4f;
    d.dropouts = 1;
    d.late_notes = 7;
    const std::string text = details_text(d);
    EXPECT_NE(text.find("\nOutput: Shared, Built-in Audio, 48000 Hz\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMIDI in: Keystation 49\nOSC: port 9123\nRoom: Concert Hall\nVolume: +2 dB\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("Since start: 1 dropouts, 7 late notes")) << text;
    EXPECT_EQ(output_kind_name(kExclusiveOutput), "Exclusive");
    EXPECT_EQ(output_kind_name(kSilentOutput), "Silent");
    EXPECT_EQ(output_kind_name(kHostOutput), "Host");
}

TEST(AboutCredits, OpeningAndHeadingStandAndLinksAreAddresses) {
    const auto list = gui::credits();
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0].text,
              "The piano is modeled, not recorded: Corvalune plays no samples. Its voicing was measured from "
              "recordings, among them these:");
    bool heading = false;
    for (const gui::Credit& c : list) {
        heading = heading || c.text == "Fonts carried in Corvalune:";
        if (!c.link.empty()) {
            EXPECT_TRUE(c.link.starts_with("https://")) << c.link;
        }
    }
    EXPECT_TRUE(heading);
    EXPECT_EQ(gui::credits_height(308.0f), 80.0f);
    EXPECT_EQ(gui::credits_height(600.0f), 220.0f);
    EXPECT_EQ(gui::credits_height(100.0f), 80.0f);
    EXPECT_EQ(gui::credits_height(400.0f), 132.0f);
}

namespace {

// A hosted controller in a headless window of the design size, its desktop
// calls recorded.
struct Boxes {
    std::unique_ptr<Lite> lite;
    gui::Headless gui;
    std::vector<std::string> opened;
    std::vector<std::string> copied;
    bool fail = false;

    Boxes() {
        auto made = Lite::make(44100, {}, app::Quality::Draft);
        if (!made) ADD_FAILURE() << made.error();
        lite = std::move(made).value();
        lite->shell.open = [this](std::string_view t) -> Status {
            opened.emplace_back(t);
            if (fail) return Error{"the desktop could not open " + std::string(t)};
            return {};
        };
        lite->shell.copy = [this](std::string_view t) -> Status {
            if (fail) return Error{"the clipboard: no clipboard program."};
            copied.emplace_back(t);
            return {};
        };
        lite->shell.system = [] { return std::string("Test Linux"); };
        lite->host_info = "Test Host 1.0";
        run({});
    }

    void run(const std::vector<gui::InputEvent>& events) {
        gui.frames(events, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    }

    void open(Over over) {
        lite->overlay = over;
        run({});
        run({});
    }

    // Clicks the widget drawn with this text in the last frame.
    void click(std::string_view text) {
        const std::optional<ImVec2> at = gui.where(text);
        ASSERT_TRUE(at) << text;
        run({gui::InputEvent::moved(*at), gui::InputEvent::clicked(0, true), gui::InputEvent::clicked(0, false)});
        // A box that grew settles at its new size and place a frame later.
        run({});
        run({});
    }
};

// The lines of text drawn in a box in the last frame, read back from the draw
// lists: each glyph's quad is known by its place in the font's atlas, and a
// line by its height in the box. Spaces draw nothing, so a line holds only
// its visible characters.
std::vector<std::string> drawn_lines(ImFont* font, std::pair<ImVec2, ImVec2> box) {
    std::map<std::pair<float, float>, unsigned int> glyphs;  // (U0, V0) to the character
    for (const ImFontGlyph& g : font->Glyphs) {
        if (g.Visible) glyphs[{g.U0, g.V0}] = g.Codepoint;
    }
    const float line_height = font->FontSize * font->Scale * ImGui::GetIO().FontGlobalScale;
    std::map<int, std::map<float, std::string>> lines;  // by line, then by left edge
    const ImDrawData& data = *ImGui::GetDrawData();
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data.CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 3 < v.Size; ++i) {
            // A glyph: corners top left, top right, bottom right, bottom left.
            const ImDrawVert* q = &v[i];
            if (q[0].pos.y != q[1].pos.y || q[1].pos.x != q[2].pos.x || q[2].pos.y != q[3].pos.y ||
                q[3].pos.x != q[0].pos.x) {
                continue;
            }
            const auto glyph = glyphs.find({q[0].uv.x, q[0].uv.y});
            if (glyph == glyphs.end()) continue;
            const ImVec2 middle((q[0].pos.x + q[2].pos.x) * 0.5f, (q[0].pos.y + q[2].pos.y) * 0.5f);
            if (middle.x < box.first.x || middle.x > box.second.x || middle.y < box.first.y ||
                middle.y > box.second.y) {
                continue;
            }
            char utf8[5];
            lines[static_cast<int>((middle.y - box.first.y) / line_height)][q[0].pos.x] =
                ImTextCharToUtf8(utf8, glyph->second);
            i += 3;
        }
    }
    std::vector<std::string> out;
    for (const auto& [row, glyphs_in_row] : lines) {
        out.emplace_back();
        for (const auto& [x, c] : glyphs_in_row) out.back() += c;
    }
    return out;
}

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

}  // namespace

TEST(HelpOverlay, AboutReplacesTheHelpAndCloseCloses) {
    Boxes b;
    b.lite->status = "kept";
    b.open(Help{});
    b.click("About");
    ASSERT_TRUE(b.lite->overlay);
    EXPECT_EQ(std::get<About>(*b.lite->overlay), (About{false, false}));
    EXPECT_EQ(b.lite->status, "kept");

    b.open(Help{});
    b.click("Close");
    EXPECT_FALSE(b.lite->overlay);
}

TEST(HelpOverlay, TheFullProductLineAndTheGuideOpenAndClose) {
    Boxes b;
    b.open(Help{});
    b.click(help::full_product_line());
    EXPECT_EQ(b.opened, (std::vector<std::string>{std::string(links::kFullProduct)}));
    EXPECT_FALSE(b.lite->overlay);

    b.fail = true;
    b.open(Help{});
    b.click(help::full_product_line());
    EXPECT_EQ(b.lite->status, "Can't open the web page: the desktop could not open " + std::string(links::kFullProduct) +
                                  ". It's at " + std::string(links::kFullProduct));
    EXPECT_FALSE(b.lite->overlay);

    // The test program has no guide beside it: the online guide is asked for.
    b.fail = false;
    b.open(Help{});
    b.click("User guide");
    EXPECT_EQ(b.opened.back(), links::kGuide);
    EXPECT_TRUE(b.lite->status.starts_with("The user guide isn't installed beside Corvalune Player (no help/index.html in "))
        << b.lite->status;
    EXPECT_FALSE(b.lite->overlay);
}

TEST(AboutOverlay, CopyDetailsCreditsAndClose) {
    Boxes b;
    b.open(About{});
    ASSERT_FALSE(b.gui.where("https://opensource.org/license/mit"));  // credits closed
    b.click("Credits");
    EXPECT_EQ(std::get<About>(*b.lite->overlay), (About{false, true}));
    EXPECT_TRUE(b.gui.where("https://opensource.org/license/mit"));

    b.click("Copy details");
    EXPECT_EQ(std::get<About>(*b.lite->overlay), (About{true, true}));
    ASSERT_EQ(b.copied.size(), 1u);
    EXPECT_EQ(b.copied[0], b.lite->details());
    EXPECT_TRUE(b.copied[0].starts_with("Corvalune Player 1.0.8 (build 407406f)\nTest Linux\nInside Test Host 1.0\n"))
        << b.copied[0];

    // Credits again closes the column; the Copied mark stays.
    b.click("Credits");
    EXPECT_EQ(std::get<About>(*b.lite->overlay), (About{true, false}));

    // A failed copy keeps the flags and says why.
    b.fail = true;
    b.click("Copy details");
    EXPECT_EQ(std::get<About>(*b.lite->overlay), (About{true, false}));
    EXPECT_EQ(b.lite->status, "The details could not be copied: the clipboard: no clipboard program.");

    b.click("Close");
    EXPECT_FALSE(b.lite->overlay);
}

TEST(AboutOverlay, LinksOpenAndReportFailures) {
    Boxes b;
    b.open(About{});
    b.click(links::kMaker);
    EXPECT_EQ(b.opened, (std::vector<std::string>{std::string(links::kMaker)}));
    EXPECT_TRUE(b.lite->overlay);

    const std::string first_line =
        "Corvalune Player is free, and you may share its installer: " + std::string(links::shown(links::kPlayer));
    b.click(first_line);
    EXPECT_EQ(b.opened.back(), links::kMaker);

    b.fail = true;
    b.click(first_line);
    EXPECT_EQ(b.lite->status, "Can't open the web page: the desktop could not open " + std::string(links::kMaker) +
                                  ". It's at " + std::string(links::kMaker));
    // The maker link's failure shows the opener's text as it is.
    b.click(links::kMaker);
    EXPECT_EQ(b.lite->status, "the desktop could not open " + std::string(links::kMaker));
    EXPECT_TRUE(b.lite->overlay);
}

TEST(AboutOverlay, TheIconRowAndTenPointsBeforeTheVersion) {
    Boxes b;
    b.open(About{});
    const auto icon = b.gui.box("about icon");
    const auto name = b.gui.box("Corvalune Player");
    const auto version = b.gui.box("Version 1.0.8");
    ASSERT_TRUE(icon && name && version);
    EXPECT_EQ(icon->second.y - icon->first.y, 64.0f);
    // The name is centred on the icon.
    EXPECT_NEAR((name->first.y + name->second.y) * 0.5f, (icon->first.y + icon->second.y) * 0.5f, 1.0f);
    // 10 points of space under the row, on top of the layout's own item
    // spacing, as every space between two items of the window.
    const gui::Current current(b.gui.context());
    EXPECT_NEAR(version->first.y - icon->second.y - ImGui::GetStyle().ItemSpacing.y, 10.0f, 0.5f);
}

TEST(AboutOverlay, TheLinkColumnMovesAnAddressWholeToTheNextLine) {
    Boxes b;
    b.open(About{});
    const gui::Current current(b.gui.context());
    ImFont* font = gui::font(gui::Family::proportional, 13.0f);
    const std::string player(links::shown(links::kPlayer));
    const std::string product(links::shown(links::kFullProduct));
    const std::string service(links::shown(links::kSongService));
    const std::pair<std::string, std::string> lines[] = {
        {"Corvalune Player is free, and you may share its installer: " + player, player},
        {"Corvalune \u2014 more pianos and every slider to shape them: " + product, product},
        {std::string(links::kSongServiceName) + " \u2014 songs made for you to play and share: " + service, service},
    };
    for (const auto& [line, address] : lines) {
        const auto box = b.gui.box(line);
        ASSERT_TRUE(box) << line;
        const std::vector<std::string> drawn = drawn_lines(font, *box);
        std::string all;
        for (const std::string& l : drawn) all += l;
        // Every character of the line was read back, in order.
        EXPECT_EQ(all, without_spaces(line));
        EXPECT_TRUE(std::ranges::any_of(drawn, [&](const std::string& l) { return l.ends_with(address); }))
            << line << " is drawn as: " << ::testing::PrintToString(drawn);
    }
}
