/*
 * Draws the Make a song video dialog with Dear ImGui and keeps its state in a VideoBox.
 * VideoBox::make builds the box from a request: it reads the MIDI file to learn the song's length,
 * takes the request's accepted choices or else remembered ones, and drops a picture that the
 * backdrop check refuses. On each frame, hand::box_ui first polls the colour and picture dialogs,
 * which answer outside the frame, then draws the part for the current stage (form, making, done or
 * failed) and returns the button pressed, if any. look() turns the box into the Look used for
 * rendering, clamping the position and passing a note colour only with a picture.
 */
#include "app/window/video_box.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>

#include "app/files/input_file.hpp"
#include "app/video/backdrop.hpp"
#include "app/video/song.hpp"
#include "app/window/gui.hpp"
#include "app/window/layout.hpp"
#include "app/window/picture_preview.hpp"
#include "app/window/saved_view.hpp"
#include "app/window/widgets.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace corvalune::video {
namespace {

// The content width in points; box_ui reserves it with a dummy item, and text wraps at its right
// edge.
constexpr float kWidth = 600.0f;
constexpr float kFieldWidth = 440.0f;

// A repaint soon while a dialog thread may answer, so the answer shows
// without other input.
constexpr double kWaitingRepaint = 0.1;

// Lossy UTF-8, so a file name with invalid bytes can still be shown.
std::string song_name(const std::filesystem::path& midi) {
    return utf8::lossy(midi.filename().string());
}

// InputText calls this when the text outgrows the buffer: resizing the string and handing back its
// new data pointer lets the field write straight into the std::string.
int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* text = static_cast<std::string*>(data->UserData);
        text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

// A one-line text field on a string, with a grey placeholder when given.
void text_field(const char* id, std::string& value, const char* placeholder) {
    const gui::WithFont with(gui::Family::proportional, 14.0f);
    ImGui::SetNextItemWidth(kFieldWidth);
    // The toolkit writes into the string's own buffer and asks for more room
    // through the callback.
    value.reserve(value.size() + 1);
    ImGui::InputTextWithHint(id, placeholder, value.data(), value.capacity() + 1,
                             ImGuiInputTextFlags_CallbackResize, resize_string, &value);
}

bool choice(const char* text, bool chosen) {
    return gui::act(text, chosen ? gui::colour::chosen : gui::colour::button).clicked;
}

// Kelm is shown as Dark, as on the colour buttons.
const char* theme_word(ThemeName theme) {
    switch (theme) {
        case ThemeName::Warm:
            return "Warm";
        case ThemeName::Light:
            return "Light";
        case ThemeName::Kelm:
            break;
    }
    return "Dark";
}

browse::Rgb rgb_of(Colour c) {
    return {c.r, c.g, c.b};
}

// Where the picture dialog starts: the current picture's folder, else the
// user's Pictures folder, else the dialog's own choice.
std::optional<std::filesystem::path> picture_folder(const Choices& choices) {
    // The error code keeps is_directory from throwing; an error counts as not a folder.
    std::error_code ec;
    if (choices.picture) {
        const std::filesystem::path folder = choices.picture->parent_path();
        if (!folder.empty() && std::filesystem::is_directory(folder, ec)) return folder;
    }
    // An unset or empty HOME skips the Pictures folder.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        const std::filesystem::path pictures = std::filesystem::path(home) / "Pictures";
        if (std::filesystem::is_directory(pictures, ec)) return pictures;
    }
    return std::nullopt;
}

// Each answer is an optional inside an optional: an empty outer one means no answer yet, so a
// repaint is requested; an empty inner one means the user cancelled, which leaves the choices as
// they were. The handle is reset once an answer arrives, so a new dialog may open.
void poll_dialogs(VideoBox& box) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (box.colouring) {
        if (std::optional<std::optional<browse::Rgb>> answer = box.colouring->try_receive()) {
            box.colouring.reset();
            if (*answer) {
                const browse::Rgb c = **answer;
                box.choices.note = NoteColour{Way::Picker, {c.red, c.green, c.blue}};
                box.choices.keep_for_picture();
            }
        } else {
            gui::request_repaint(ctx, kWaitingRepaint);
        }
    }
    if (box.picking) {
        if (std::optional<std::optional<std::filesystem::path>> answer = box.picking->try_receive()) {
            box.picking.reset();
            if (*answer) {
                const std::filesystem::path& chosen = **answer;
                // Opened only to test it; the pixels are read when the preview is made.
                if (Result<backdrop::Opened> opened = backdrop::open(chosen)) {
                    box.choices.picture = chosen;
                    box.problem.reset();
                    box.choices.bring_back();
                } else {
                    // A refused picture keeps the previous one, and the reason is shown under the
                    // form.
                    box.problem = opened.error();
                }
            }
        } else {
            gui::request_repaint(ctx, kWaitingRepaint);
        }
    }
}

// Starts a table row with the label in column 0 and leaves the cursor in column 1 for the
// controls; an empty label gives a row with controls only.
void grid_label(const char* text) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    if (*text != '\0') {
        ImGui::AlignTextToFramePadding();
        gui::label(text, gui::Family::proportional, 13.5f, gui::colour::text);
    }
    ImGui::TableSetColumnIndex(1);
}

// Draws the form for editing the choices and returns Make or Cancel when one is pressed.
std::optional<VideoPress> form(VideoBox& box, const gui::FrameKeys& keys, const live::Outside& outside) {
    Choices& c = box.choices;
    const std::string name = song_name(box.request.midi);
    gui::label(name + " · the whole song: the video is " + length_text(box.song_length, c.card) + " long",
               gui::Family::proportional, 13.0f, gui::colour::muted);
    gui::space(8.0f);

    // When the request carried choices at all, accepted or not, the background, position, note
    // colour and progress bar rows are hidden.
    const bool own = box.request.choices.has_value();
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 4.0f));
    if (ImGui::BeginTable("##video form", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(kWidth, 0.0f))) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("controls", ImGuiTableColumnFlags_WidthStretch);

        grid_label("Title");
        text_field("##title", box.title, "");
        grid_label("Under the title");
        text_field("##second", c.second, "Your name or channel (optional)");

        grid_label("Colors");
        if (choice("Dark", c.theme == ThemeName::Kelm)) c.theme = ThemeName::Kelm;
        ImGui::SameLine();
        if (choice("Warm", c.theme == ThemeName::Warm)) c.theme = ThemeName::Warm;
        ImGui::SameLine();
        if (choice("Light", c.theme == ThemeName::Light)) c.theme = ThemeName::Light;

        grid_label("Shape");
        if (choice("Tall, for phones", !c.landscape)) c.landscape = false;
        ImGui::SameLine();
        if (choice("Wide, for YouTube", c.landscape)) c.landscape = true;

        if (!own) {
            grid_label("Background");
            if (choice("None", !c.picture)) {
                c.picture.reset();
                box.problem.reset();
            }
            if (c.picture) {
                ImGui::SameLine();
                choice(backdrop::name_of(*c.picture).c_str(), true);
            }
            ImGui::SameLine();
            // A picture dialog opens only if none is pending and the host offers picture_box;
            // poll_dialogs collects its answer on later frames.
            if (choice("Choose picture…", false) && !box.picking && outside.picture_box) {
                box.picking = outside.picture_box(browse::picture(picture_folder(c)));
            }
            ImGui::PushTextWrapPos(0.0f);
            gui::hint(
                "A JPEG or PNG photo. It fills the space behind the falling notes; the title and the keyboard stay "
                "on the plain background.");
            ImGui::PopTextWrapPos();

            // The position and note colour rows appear only when hand::thumb gives a thumbnail.
            if (const Thumb* t = hand::thumb(box)) {
                const Crop direction = crop_of(*t);
                // The crop direction picks the slider's end labels: Top and Bottom when vertical,
                // else Left and Right.
                const bool vertical = direction == Crop::vertical;
                grid_label("Picture position");
                ImGui::PushID("position");
                const std::int64_t before = box.position();
                const std::int64_t after = hand::position_row(vertical ? "Top" : "Left", vertical ? "Bottom" : "Right",
                                                              before, direction, keys);
                ImGui::PopID();
                if (after != before) {
                    // The value is clamped to 0..1000 and stored only for the current shape, so
                    // the tall and wide shapes keep separate positions.
                    const std::int64_t clamped = std::clamp<std::int64_t>(after, 0, 1000);
                    (c.landscape ? c.position_wide : c.position_tall) = clamped;
                    c.keep_for_picture();
                }

                grid_label("Note color");
                const Way way = c.note ? c.note->way : Way::Theme;
                // With no note colour yet, the way is Theme and the colour is a default Colour.
                const Colour current = c.note ? c.note->colour : Colour{};
                std::optional<Way> pressed;
                if (choice("From the picture", way == Way::Eyedropper)) pressed = Way::Eyedropper;
                ImGui::SameLine();
                if (choice("Choose color…", way == Way::Picker)) {
                    pressed = Way::Picker;
                    // Picker also opens a colour dialog that starts from the current colour, if
                    // none is pending and the host offers colour_box.
                    if (!box.colouring && outside.colour_box) box.colouring = outside.colour_box(rgb_of(current));
                }
                ImGui::SameLine();
                if (choice("From Colors", way == Way::Theme)) pressed = Way::Theme;
                if (pressed) {
                    // The current colour is kept when the way changes, so a later Picker or
                    // Eyedropper starts from it.
                    c.note = NoteColour{*pressed, current};
                    c.keep_for_picture();
                }

                grid_label("");
                // Read again after the buttons, so a press in this frame changes the copy UI and
                // the hint at once.
                const Way now = c.note ? c.note->way : Way::Theme;
                hand::copy_ui(box, now == Way::Eyedropper);
                ImGui::PushTextWrapPos(0.0f);
                if (now == Way::Eyedropper) {
                    gui::hint("Click or drag over the picture to take a color from it.");
                } else if (now == Way::Theme) {
                    gui::hint(std::string("The notes in ") + theme_word(c.theme) +
                              "'s three colors, as without a picture.");
                }
                ImGui::PopTextWrapPos();
            }
        }

        grid_label("");
        ImGui::PushTextWrapPos(0.0f);
        if (!own) {
            const gui::WithFont with(gui::Family::proportional, 13.5f);
            ImGui::PushStyleColor(ImGuiCol_Text, gui::rgb_vec(gui::colour::text));
            ImGui::Checkbox("Show a progress bar at the top", &c.bar);
            ImGui::PopStyleColor();
            gui::hint("A line under the title that fills as the song plays. YouTube Shorts shows no timeline of its own.");
        }
        gui::wrapped("Every video from Corvalune Player ends with the Kelm Music Labs card and has its line along the "
                     "bottom.",
                     gui::Family::proportional, 13.5f, gui::colour::text);
        ImGui::PopTextWrapPos();
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();

    gui::space(4.0f);
    if (box.problem) gui::wrapped(*box.problem, gui::Family::proportional, 13.0f, gui::colour::status);
    gui::wrapped(c.landscape ? "Saved in the videos folder in Documents/Corvalune, as an .mp4 for YouTube and websites."
                             : "Saved in the videos folder in Documents/Corvalune, as an .mp4 for YouTube Shorts, "
                               "Instagram Reels and TikTok.",
                 gui::Family::proportional, 13.0f, gui::colour::muted);
    gui::space(8.0f);

    std::optional<VideoPress> answer;
    if (gui::act("Make", gui::colour::confirm).clicked) answer = VideoPress::Make;
    ImGui::SameLine();
    if (gui::act("Cancel", gui::colour::button).clicked) answer = VideoPress::Cancel;
    ImGui::SameLine();
    gui::centred_hint("Tab: next · Enter: make · Esc: cancel");
    return answer;
}

std::optional<VideoPress> making(const VideoBox& box, const stage::Making& m) {
    std::string line = "Making your video of " + song_name(box.request.midi) + "… " + std::to_string(m.percent) + "%";
    if (!m.remark.empty()) line += ", " + m.remark;
    gui::label(line, gui::Family::proportional, 14.0f, gui::colour::text);
    gui::space(8.0f);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, gui::rgb_vec(gui::colour::level));
    // A percent over 100 gives a full bar.
    ImGui::ProgressBar(std::min(static_cast<float>(m.percent) / 100.0f, 1.0f), ImVec2(560.0f, 0.0f), "");
    ImGui::PopStyleColor();
    gui::space(8.0f);
    std::optional<VideoPress> answer;
    if (gui::act("Cancel video", gui::colour::button).clicked) answer = VideoPress::CancelVideo;
    ImGui::SameLine();
    if (gui::act("Close", gui::colour::button).clicked) answer = VideoPress::Close;
    ImGui::SameLine();
    gui::centred_hint("Close: the video goes on, and Make video… shows how far it is");
    return answer;
}

std::optional<VideoPress> failed(const stage::Failed& f) {
    gui::label("The video wasn't made", gui::Family::proportional, 16.0f, gui::colour::text);
    gui::space(6.0f);
    gui::wrapped(f.message, gui::Family::proportional, 13.5f, gui::colour::status);
    gui::space(8.0f);
    std::optional<VideoPress> answer;
    if (gui::act("Close", gui::colour::button).clicked) answer = VideoPress::Close;
    ImGui::SameLine();
    gui::centred_hint("Esc: close");
    return answer;
}

}  // namespace

VideoBox VideoBox::make(Request request, bool player, const std::optional<std::filesystem::path>& settings) {
    VideoBox box;
    // An unreadable file or song leaves song_length empty, which length_text shows as unknown.
    if (Result<std::string> bytes = app::read_file(request.midi)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        if (Result<Song> song = Song::read(std::span(data, bytes->size()))) box.song_length = song->length;
    }
    if (request.choices && *request.choices) {
        box.choices = **request.choices;
    } else {
        // Remembered choices are used when the request has no choices or they were refused.
        box.choices = Choices::remembered(settings);
    }
    if (box.choices.picture) {
        // Whether sent or remembered, a picture the backdrop refuses is dropped, and its reason is
        // kept in problem.
        if (Status allowed = backdrop::allowed(*box.choices.picture); !allowed) {
            box.problem = allowed.error();
            box.choices.picture.reset();
        }
    }
    // The title is copied before the request is moved into the box.
    box.title = request.title;
    box.request = std::move(request);
    box.stage = stage::Form{};
    box.player = player;
    return box;
}

std::string VideoBox::made_with() const {
    // A request with asker text credits both programs.
    return request.asker_text ? "Ostrevik + Corvalune Player" : "Corvalune Player";
}

Look VideoBox::look() const {
    Look l;
    l.title = std::string(text::trim(title));
    l.second = std::string(text::trim(choices.second));
    l.made_with = "Made with " + made_with();
    l.picture = choices.picture;
    // Maps 0..1000 to 0..1: 250 gives 0.25.
    l.position = static_cast<double>(std::clamp<std::int64_t>(position(), 0, 1000)) / 1000.0;
    l.treatment = 0;
    // A note colour is passed only with a picture and only for Eyedropper or Picker; with Theme,
    // l.note is left unset.
    if (choices.picture && choices.note && (choices.note->way == Way::Eyedropper || choices.note->way == Way::Picker)) {
        l.note = choices.note->colour;
    }
    l.tag = choices.tag;
    l.card = choices.card;
    l.bar = choices.bar;
    l.landscape = choices.landscape;
    l.theme = choices.theme;
    return l;
}

std::string length_text(std::optional<double> song_length, bool card) {
    if (!song_length) return "unknown";
    // Adds 3.5 s with the card or 2 s without it, then rounds: a 100.2 s song with the card gives
    // 103.7, rounded to 104, shown as 1:44.
    const double rounded = std::round(*song_length + (card ? 3.5 : 2.0));
    // A negative total shows as 0:00.
    const auto s = rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
    const std::uint64_t seconds = s % 60;
    return std::to_string(s / 60) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

namespace hand {

std::optional<VideoPress> box_ui(VideoBox& box, const gui::FrameKeys& keys, const live::Outside& outside,
                                 const std::function<Status(std::string_view)>& copy) {
    gui::label("Make a song video", gui::Family::strong, 17.0f, gui::colour::text);
    gui::space(6.0f);
    // The content keeps to 600 points whatever the window's width.
    ImGui::Dummy(ImVec2(kWidth, 0.0f));
    // The right edge is the cursor after the dummy plus 600; all text in the box wraps there.
    const float right = ImGui::GetCursorPosX() + kWidth;
    ImGui::PushTextWrapPos(right);
    // Dialogs are polled before drawing, so an answer shows in this frame's form.
    poll_dialogs(box);

    std::optional<VideoPress> answer;
    if (std::holds_alternative<stage::Form>(box.stage)) {
        answer = form(box, keys, outside);
    } else if (const auto* m = std::get_if<stage::Making>(&box.stage)) {
        answer = making(box, *m);
    } else if (const auto* d = std::get_if<stage::Done>(&box.stage)) {
        const std::filesystem::path path = d->path;
        const std::optional<std::uint8_t> code =
            saved_ui("Video saved", path, std::nullopt, box.copied, "Open", keys, copy);
        // The code from saved_ui is cast to VideoPress by its number.
        if (code) answer = static_cast<VideoPress>(*code);
    } else if (const auto* f = std::get_if<stage::Failed>(&box.stage)) {
        answer = failed(*f);
    }
    ImGui::PopTextWrapPos();
    return answer;
}

}  // namespace hand

}  // namespace corvalune::video
