/*
 * Drives the player's stand-alone window in a headless ImGui toolkit to test the video dialog and
 * the saved-audio box, with fake desk and video-maker objects recording every call. Each frame the
 * window records where it drew each named item. Tests look up those rectangles, click their
 * centres or press keys, and then inspect the dialog's stage, its choices, the saved settings file
 * and the desk's records. Because positions come from the previous frame, a dialog must be settled
 * for a few frames before it is clicked. Pure tests at the end pin down the crop-window and
 * eyedropper arithmetic, the copy-status line, and the length and look helpers.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/video/tests/pictures.hpp"
#include "app/window/headless.hpp"
#include "app/window/lite.hpp"
#include "app/window/picture_preview.hpp"
#include "app/window/saved_view.hpp"
#include "app/window/tests/fakes.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace corvalune::live::testing;
using namespace std::chrono_literals;
using gui::InputEvent;
using gui::Key;
using video::VideoPress;

namespace {

// This is a small two-track MIDI file from the fixtures folder, given as the song for every
// dialog.
const std::filesystem::path kSong = std::filesystem::path(CORVALUNE_FIXTURES) / "edge" / "test-2-tracks-type-0.mid";

// Where each named item was drawn in the last frame.
struct Seen {
    ImGuiContext* ctx = nullptr;
    // The map is owned by the toolkit's extras for the context and is refilled each frame. Its
    // transparent comparator allows lookups by any string type.
    const std::map<std::string, std::array<ImVec2, 2>, std::less<>>& record() const {
        return *gui::extras(ctx).placed;
    }
    // A missing name is reported as a test failure and yields an empty rectangle, so a click aimed
    // at it lands at the origin rather than crashing.
    ImRect rect(const std::string& name) const {
        const auto it = record().find(name);
        EXPECT_NE(it, record().end()) << name;
        return it == record().end() ? ImRect() : ImRect(it->second[0], it->second[1]);
    }
    ImVec2 centre(const std::string& name) const { return rect(name).GetCenter(); }
    bool has(const std::string& name) const { return record().contains(name); }
};

// A single click is three events: move the pointer, press button 0, release it.
std::vector<InputEvent> click_at(ImVec2 at) {
    return {InputEvent::moved(at), InputEvent::clicked(0, true), InputEvent::clicked(0, false)};
}

// The stand-alone window in a headless toolkit tall enough for the dialog.
struct Dialog : ::testing::Test {
    Desk desk;
    std::shared_ptr<FakeMaker> maker = std::make_shared<FakeMaker>();
    std::filesystem::path dir;
    std::unique_ptr<Lite> lite;
    gui::Headless gui{ImVec2(1606.0f, 1000.0f)};
    Seen seen;

    // The folder is named after the test and emptied first, so files from an earlier run cannot
    // leak in. The stand-alone window is given the fake desk and maker and told to keep its video
    // choices in video.json inside that folder.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("corvalune_video_dialog_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Result<std::unique_ptr<Lite>> made = Lite::make(48000, {}, app::Quality::Draft);
        ASSERT_TRUE(made) << made.error();
        lite = std::move(made).value();
        lite->user_dir = dir;
        lite->stand_alone(outside(desk, nullptr, nullptr, nullptr, maker, dir / "video.json"), 0);
        use_desk(*lite, desk);
        seen.ctx = gui.context();
    }
    void TearDown() override {
        // The window is destroyed before its folder is deleted.
        lite.reset();
        std::filesystem::remove_all(dir);
    }

    void frames(const std::vector<InputEvent>& events) {
        // Each frame produced by the toolkit calls the window's frame with that frame's keys.
        gui.frames(events, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    }
    // Every key is pressed and released within a single batch of frames.
    void keys(std::initializer_list<Key> pressed) {
        std::vector<InputEvent> events;
        for (const Key k : pressed) {
            events.push_back(InputEvent::pressed(k));
            events.push_back(InputEvent::released(k));
        }
        frames(events);
    }
    void click(const std::string& name) { frames(click_at(seen.centre(name))); }

    // This returns null unless an overlay is open and that overlay is the video dialog.
    video::VideoBox* box() {
        if (!lite->overlay) return nullptr;
        auto* d = std::get_if<VideoOver>(&*lite->overlay);
        return d ? d->box.get() : nullptr;
    }
    void open_dialog() {
        lite->song_path = kSong;
        lite->make_video();
        ASSERT_NE(box(), nullptr);
        settle();
    }
    // A new window and its table take a frame or two to lay themselves out.
    void settle() {
        for (int i = 0; i < 3; ++i) frames({});
    }
};

}  // namespace

// Esc in the form writes the current choices to video.json and closes without changing the status
// line.
TEST_F(Dialog, EscInTheFormKeepsTheChoicesAndCloses) {
    open_dialog();
    click("Wide, for YouTube");
    EXPECT_TRUE(box()->choices.landscape);
    click("Warm");
    EXPECT_EQ(box()->choices.theme, video::ThemeName::Warm);
    keys({Key::escape});
    EXPECT_FALSE(lite->overlay);
    const video::Choices kept = video::Choices::load(dir / "video.json");
    EXPECT_TRUE(kept.landscape);
    EXPECT_EQ(kept.theme, video::ThemeName::Warm);
    EXPECT_EQ(lite->status, "");  // Esc closed the dialog only
}

// Make writes video.json before the dialog moves to the Making stage, and starts exactly one job.
// That job has the tag, the card and the credit line turned on and renders into the videos
// subfolder.
TEST_F(Dialog, StagesFromFormToMakingToSavedWithCopies) {
    open_dialog();
    EXPECT_TRUE(seen.has("Make"));
    EXPECT_TRUE(seen.has("Choose picture…"));
    click("Make");
    ASSERT_EQ(maker->jobs.size(), 1u);
    EXPECT_TRUE(maker->jobs[0].look.tag);
    EXPECT_TRUE(maker->jobs[0].look.card);
    EXPECT_EQ(maker->jobs[0].look.made_with, "Made with Corvalune Player");
    EXPECT_EQ(maker->jobs[0].folder, dir / "videos");
    EXPECT_FALSE(maker->reply_tos[0]);
    EXPECT_TRUE(std::filesystem::exists(dir / "video.json"));
    ASSERT_NE(box(), nullptr);
    ASSERT_TRUE(std::holds_alternative<video::stage::Making>(box()->stage));

    // Progress reaches the dialog; Enter does nothing outside the form.
    maker->runs[0]->progress = {40, "0:30 left"};
    // Enter counts as Make only in the form; here the job count stays at one.
    keys({Key::enter});
    const auto& making = std::get<video::stage::Making>(box()->stage);
    EXPECT_EQ(making.percent, 40u);
    EXPECT_EQ(making.remark, "0:30 left");
    EXPECT_EQ(maker->jobs.size(), 1u);
    EXPECT_TRUE(seen.has("Cancel video"));
    // Cancel raises the running job's cancel flag but leaves the dialog open until the maker
    // answers.
    click("Cancel video");
    EXPECT_TRUE(maker->live_runs[0]->watching.cancel.load());
    EXPECT_NE(box(), nullptr);

    maker->runs[0]->answer = video::Made{dir / "videos" / "song.mp4", "", 10.0, 2.0, false};
    frames({});
    ASSERT_TRUE(std::holds_alternative<video::stage::Done>(box()->stage));
    settle();
    EXPECT_TRUE(seen.has("saved path"));
    click("saved path");
    ASSERT_EQ(desk.copied.size(), 1u);
    EXPECT_EQ(desk.copied[0], (dir / "videos" / "song.mp4").string());
    ASSERT_TRUE(box()->copied);
    EXPECT_TRUE(box()->copied->result);

    // Ctrl+C anywhere copies again; a failing clipboard says why.
    desk.copy_fails = "no clipboard program...";
    frames({InputEvent::moved(ImVec2(5, 5)), InputEvent::pressed(Key::c, {.ctrl = true}),
            InputEvent::released(Key::c, {.ctrl = true})});
    EXPECT_EQ(desk.copied.size(), 2u);
    EXPECT_EQ(video::hand::copy_line(box()->copied, std::chrono::steady_clock::now()),
              "The path couldn't be copied: no clipboard program.");

    click("Open");
    ASSERT_EQ(desk.opened.size(), 1u);
    EXPECT_EQ(desk.opened[0], (dir / "videos" / "song.mp4").string());
    // The failure text set for opening is also used for Show in Folder, whose status adds the
    // video's path.
    desk.open_fails = "the desktop could not open it.";
    click("Show in Folder");
    ASSERT_EQ(desk.shown.size(), 1u);
    EXPECT_EQ(lite->status, "the desktop could not open it. The video is " + (dir / "videos" / "song.mp4").string() + ".");
    EXPECT_NE(box(), nullptr);
    // Enter does nothing in the Done stage; only Close removes the overlay.
    keys({Key::enter});
    EXPECT_NE(box(), nullptr);
    click("Close");
    EXPECT_FALSE(lite->overlay);
}

TEST_F(Dialog, AFailedVideoShowsItsReasonAndEscClosesWithoutKeeping) {
    open_dialog();
    // Enter in the form starts the job just as Make does.
    keys({Key::enter});
    ASSERT_EQ(maker->jobs.size(), 1u);
    // The file is deleted so the test can prove that Esc on a failed video does not write the
    // choices again.
    std::filesystem::remove(dir / "video.json");
    maker->runs[0]->answer = Result<video::Made>(Error{"The disk is full."});
    frames({});
    ASSERT_NE(box(), nullptr);
    const auto* failed = std::get_if<video::stage::Failed>(&box()->stage);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "The disk is full.");
    keys({Key::escape});
    EXPECT_FALSE(lite->overlay);
    EXPECT_FALSE(std::filesystem::exists(dir / "video.json"));
}

TEST_F(Dialog, EscWhileMakingClosesWithoutCancelling) {
    open_dialog();
    keys({Key::enter});
    // Closing while a video is being made leaves the job running: the window still holds it and
    // its cancel flag stays down.
    keys({Key::escape});
    EXPECT_FALSE(lite->overlay);
    ASSERT_NE(lite->video, nullptr);
    EXPECT_FALSE(maker->live_runs[0]->watching.cancel.load());
    // CancelVideo without a running job leaves the dialog as it is.
    lite->video.reset();
    lite->make_video();
    ASSERT_NE(box(), nullptr);
    box()->stage = video::stage::Making{};
    settle();
    click("Cancel video");
    EXPECT_NE(box(), nullptr);
}

TEST_F(Dialog, TheAudioSavedBoxPlaysShowsAndCloses) {
    // The box holds the file path, the message and a copy state that starts empty.
    lite->overlay = AudioSaved{"/r/song_001.flac", "Rendered song_001.flac.", {}};
    settle();
    EXPECT_TRUE(seen.has("Play"));
    click("Play");
    EXPECT_EQ(desk.opened, (std::vector<std::string>{"/r/song_001.flac"}));
    desk.open_fails = "the desktop could not open /r/song_001.flac...";
    click("Show in Folder");
    // As with the video, the trailing dots of the failure collapse to one full stop before " The
    // file is <path>." is appended.
    EXPECT_EQ(lite->status, "the desktop could not open /r/song_001.flac. The file is /r/song_001.flac.");
    ASSERT_TRUE(lite->overlay);
    click("saved path");
    EXPECT_EQ(desk.copied, (std::vector<std::string>{"/r/song_001.flac"}));
    EXPECT_TRUE(std::get<AudioSaved>(*lite->overlay).copied);
    // Clicking outside the box, on the dimming layer, closes it.
    frames(click_at(ImVec2(5, 5)));  // the dimming layer
    EXPECT_FALSE(lite->overlay);
}

// A picture four times as wide as high: red on the left half, blue on the right.
struct Picture : Dialog {
    // The PNG is 400 by 100 pixels, with red in the left half and blue in the right.
    std::filesystem::path picture;
    void SetUp() override {
        Dialog::SetUp();
        picture = dir / "halves.png";
        video::test::write_file(picture, video::test::png(400, 100, video::test::rgb_of(400, 100, [](int x, int) {
                                                              return x < 200 ? video::Colour{255, 0, 0}
                                                                             : video::Colour{0, 0, 255};
                                                          }),
                                                          false));
    }
};

TEST_F(Picture, AChosenPictureShowsItsCropPositionRow) {
    open_dialog();
    click("Choose picture…");
    // The second click is ignored while the first chooser is still open.
    click("Choose picture…");
    EXPECT_EQ(desk.picture_kinds.size(), 1u);  // one dialog at a time
    EXPECT_EQ(desk.picture_kinds[0].title, "Choose a picture");
    ASSERT_TRUE(desk.picture_answer);
    desk.picture_answer->send(picture);
    settle();
    ASSERT_EQ(box()->choices.picture, picture);
    ASSERT_TRUE(box()->thumb);
    // A picture four times as wide as it is high is cropped sideways.
    EXPECT_EQ(video::crop_of(*box()->thumb), video::Crop::horizontal);
    const std::vector<std::string> names = gui.texture_names();
    // The preview uploads exactly one texture under that name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "video-picture"), 1);
    EXPECT_TRUE(seen.has("crop position"));
    EXPECT_TRUE(seen.has("Center"));

    // A click on the slider's left end takes the focus; the arrows, Home
    // and End move it.
    const ImRect slider = seen.rect("crop position");
    // Clicking near the slider's left end sets a position below 50 and gives the slider keyboard
    // focus.
    frames(click_at(ImVec2(slider.Min.x + 2.0f, slider.GetCenter().y)));
    const std::int64_t start = box()->choices.position_tall;
    EXPECT_LT(start, 50);
    const std::vector<InputEvent> three = {InputEvent::pressed(Key::right), InputEvent::pressed(Key::right),
                                           InputEvent::pressed(Key::right)};
    gui.pass(three, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    // Each Right press moves the position by 50, so three presses add 150.
    EXPECT_EQ(box()->choices.position_tall, start + 150);
    const std::vector<InputEvent> home_end = {InputEvent::released(Key::right), InputEvent::pressed(Key::end),
                                              InputEvent::pressed(Key::home)};
    gui.pass(home_end, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    EXPECT_EQ(box()->choices.position_tall, 1000);
    click("Center");
    // Center sets both the tall and the wide position to the middle of 0..1000.
    EXPECT_EQ(box()->choices.position_tall, 500);
    EXPECT_EQ(box()->choices.position_wide, 500);

    // The video's look frames the same part.
    EXPECT_EQ(box()->look().picture, picture);
    // The look's position is the chosen position divided by 1000, so 500 becomes 0.5.
    EXPECT_DOUBLE_EQ(box()->look().position, 0.5);
}

TEST_F(Picture, TheEyedropperTakesTheColourUnderThePointer) {
    open_dialog();
    box()->choices.picture = picture;
    settle();
    click("From the picture");
    ASSERT_TRUE(box()->choices.note);
    EXPECT_EQ(box()->choices.note->way, video::Way::Eyedropper);
    settle();
    ASSERT_TRUE(seen.has("eyedropper"));
    const ImRect image = seen.rect("eyedropper");
    const float y = image.GetCenter().y;
    // A point 10% across the image falls in the red half.
    frames(click_at(ImVec2(image.Min.x + image.GetWidth() * 0.1f, y)));
    EXPECT_EQ(box()->choices.note, (video::NoteColour{video::Way::Eyedropper, {255, 0, 0}}));

    // A drag takes the colour as it goes.
    frames({InputEvent::moved(ImVec2(image.Min.x + image.GetWidth() * 0.2f, y)), InputEvent::clicked(0, true)});
    // Dragging from 20% to 90% ends in the blue half, and the colour follows the pointer while the
    // button is held.
    frames({InputEvent::moved(ImVec2(image.Min.x + image.GetWidth() * 0.9f, y))});
    EXPECT_EQ(box()->choices.note, (video::NoteColour{video::Way::Eyedropper, {0, 0, 255}}));
    frames({InputEvent::clicked(0, false)});
    EXPECT_EQ(box()->look().note, (video::Colour{0, 0, 255}));
    // Remembered for the picture.
    EXPECT_EQ(box()->choices.colours.at(video::picture_key(picture)).colour, (video::Colour{0, 0, 255}));

    // "Choose color…" opens one chooser, whose answer becomes the colour.
    click("Choose color…");
    // A second click is again ignored, and the chooser opens with the current colour.
    click("Choose color…");
    ASSERT_EQ(desk.colour_starts.size(), 1u);
    EXPECT_EQ(desk.colour_starts[0], (browse::Rgb{0, 0, 255}));
    ASSERT_TRUE(desk.colour_answer);
    desk.colour_answer->send(browse::Rgb{1, 2, 3});
    frames({});
    // A colour from the chooser replaces the eyedropper's colour and is marked as picked.
    EXPECT_EQ(box()->choices.note, (video::NoteColour{video::Way::Picker, {1, 2, 3}}));
}

TEST_F(Picture, AnUnreadablePictureIsRefusedWithItsSentence) {
    open_dialog();
    const std::filesystem::path broken = dir / "broken.png";
    // Three arbitrary bytes are not a valid PNG.
    video::test::write_file(broken, {1, 2, 3});
    click("Choose picture…");
    ASSERT_TRUE(desk.picture_answer);
    desk.picture_answer->send(broken);
    frames({});
    EXPECT_FALSE(box()->choices.picture);
    ASSERT_TRUE(box()->problem);
    EXPECT_NE(box()->problem->find("broken.png"), std::string::npos);
    click("Choose picture…");
    desk.picture_answer->send(picture);
    settle();
    // A successful choice clears the earlier problem.
    EXPECT_FALSE(box()->problem);
    EXPECT_EQ(box()->choices.picture, picture);
    click("None");
    EXPECT_FALSE(box()->choices.picture);
}

// A 4000 x 3000 photo covering a 1080 x 1188 window scales by max(1080/4000, 1188/3000) = 0.396,
// giving 1584 x 1188.
TEST(PicturePreview, CropWindowAndEyedropperArithmetic) {
    // A 4000 x 3000 photo in the tall shape: covered 1584 x 1188, cropped
    // sideways; position 1000 frames the right 1080 columns.
    video::Thumb t;
    t.covered_w = 1584;
    t.covered_h = 1188;
    t.window_w = 1080;
    t.window_h = 1188;
    EXPECT_EQ(video::crop_of(t), video::Crop::horizontal);
    // Position 1000 shifts the window by the full 504 spare columns: x0 = 504/1584 and x1 = 1.
    const std::optional<video::Fractions> right = video::crop_window(t, 1000);
    ASSERT_TRUE(right);
    EXPECT_DOUBLE_EQ(right->x0, 504.0 / 1584.0);
    EXPECT_DOUBLE_EQ(right->x1, 1.0);
    EXPECT_DOUBLE_EQ(right->y0, 0.0);
    // A position below 0 is clamped to the left edge.
    EXPECT_DOUBLE_EQ(video::crop_window(t, -20)->x0, 0.0);
    t.covered_w = 1080;
    EXPECT_EQ(video::crop_of(t), video::Crop::none);
    // When the picture fits the window exactly there is nothing to move, so no window is returned.
    EXPECT_FALSE(video::crop_window(t, 300));
    t.covered_h = 1440;
    // Now the height has spare rows (1440 against 1188), so the crop is vertical.
    EXPECT_EQ(video::crop_of(t), video::Crop::vertical);

    // Sample pixels at half the covered size: the window is 3 x 3 pixels
    // (round(2.5)), kept inside at the corners.
    video::Thumb s;
    s.covered_w = 20;
    s.covered_h = 20;
    s.k = 0.5;
    s.sample_w = 10;
    s.sample_h = 10;
    s.sample.resize(10 * 10 * 3);
    for (int y = 0; y < 10; ++y) {
        // Only the red channel is set, and it equals ten times the column.
        for (int x = 0; x < 10; ++x) s.sample[static_cast<std::size_t>((y * 10 + x) * 3)] = static_cast<std::uint8_t>(x * 10);
    }
    // The three columns 0, 1 and 2 average (0 + 10 + 20) / 3 = 10. The corner pushes the window
    // inward instead of cutting it short.
    EXPECT_EQ(video::eyedrop(s, 0.0, 0.0).r, 10);   // columns 0..2
    EXPECT_EQ(video::eyedrop(s, 1.0, 1.0).r, 80);   // columns 7..9
    EXPECT_EQ(video::eyedrop(s, -3.0, 0.5).r, 10);  // outside: the edge
    // The result is the average (40 + 50 + 60) / 3 = 50.
    EXPECT_EQ(video::eyedrop(s, 0.5, 0.5).r, 50);   // covered x 10: centre 5, columns 4..6
}

TEST(SavedView, CopyLine) {
    const auto now = std::chrono::steady_clock::now();
    const std::string hint = "A click on the path, or Ctrl+C, copies it.";
    EXPECT_EQ(video::hand::copy_line(std::nullopt, now), hint);
    // "Copied." shows for less than two seconds after a copy; at two seconds the hint returns.
    EXPECT_EQ(video::hand::copy_line(video::Copy{now - 1s, {}}, now), "Copied.");
    EXPECT_EQ(video::hand::copy_line(video::Copy{now - 2s, {}}, now), hint);
    EXPECT_EQ(video::hand::copy_line(video::Copy{now + 1s, {}}, now), "Copied.");  // the clock went back
    // An error shows however long ago the copy was made, with its trailing dots reduced to one
    // full stop.
    EXPECT_EQ(video::hand::copy_line(video::Copy{now, Error{"xclip is missing..."}}, now + 10s),
              "The path couldn't be copied: xclip is missing.");
}

TEST(VideoBoxState, LengthAndLook) {
    // The flag lengthens the result: 61.4 s reads 1:03 without it and 1:05 with it. A negative
    // length reads 0:00, and an unknown length reads as the word "unknown".
    EXPECT_EQ(video::length_text(61.4, true), "1:05");
    EXPECT_EQ(video::length_text(61.4, false), "1:03");
    EXPECT_EQ(video::length_text(-10.0, false), "0:00");
    EXPECT_EQ(video::length_text(std::nullopt, true), "unknown");

    video::Request r;
    r.midi = kSong;
    r.title = "  Song  ";
    video::VideoBox box = video::VideoBox::make(r, true, std::nullopt);
    ASSERT_TRUE(box.song_length);
    box.choices.second = " me ";
    box.choices.note = video::NoteColour{video::Way::Picker, {1, 2, 3}};
    // The look trims the title and the second line, and ignores a note colour when no picture is
    // chosen.
    video::Look look = box.look();
    EXPECT_EQ(look.title, "Song");
    EXPECT_EQ(look.second, "me");
    EXPECT_FALSE(look.note);  // no picture: the theme's colours
    EXPECT_FALSE(look.picture);

    // A remembered picture that has gone is dropped with its sentence.
    video::Choices remembered;
    remembered.picture = std::filesystem::temp_directory_path() / "corvalune_no_such_picture.png";
    const std::filesystem::path settings = std::filesystem::temp_directory_path() / "corvalune_video_box.json";
    // The choices are saved to a settings file naming a picture that does not exist, so that make
    // loads them.
    remembered.keep(settings);
    box = video::VideoBox::make(r, true, settings);
    EXPECT_FALSE(box.choices.picture);
    ASSERT_TRUE(box.problem);
    EXPECT_NE(box.problem->find("corvalune_no_such_picture.png"), std::string::npos);
    std::filesystem::remove(settings);

    // Even with empty asker text the credit line still joins another name to the player's name.
    r.asker_text = "";
    EXPECT_EQ(video::VideoBox::make(r, true, std::nullopt).made_with(), "Ostrevik + Corvalune Player");
}
