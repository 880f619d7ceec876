// The stand-alone overlays: the make-video dialog with the actions of its
// buttons and keys, and the box that reports a saved audio file; and the
// video requests that start a job, from the dialog or from the composing
// application.
//
// The toolkit in use has no second native window, so the dialog is drawn as
// a window of its own inside the player's, above the dimmed main panel, in
// the same frame.
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

#include "app/video/song.hpp"
#include "app/window/layout.hpp"
#include "app/window/lite.hpp"
#include "app/window/popup.hpp"
#include "app/window/saved_view.hpp"
#include "engine/util/utf8.hpp"

namespace corvalune::live {
namespace {

// The dialog's size when it first appears and its smallest size. Both are capped by the screen
// below, so a player window smaller than 660 by 760 still shows the whole dialog.
const ImVec2 kDialogSize(660.0f, 760.0f);
const ImVec2 kDialogSmallest(520.0f, 480.0f);

using video::VideoPress;

// Draws the dialog's window and its content; the action of this frame, from
// its buttons, its close button or the keys.
std::optional<VideoPress> dialog_window(video::VideoBox& box, const gui::FrameKeys& keys, const Outside& outside,
                                        const std::function<Status(std::string_view)>& copy) {
    const ImGuiViewport& screen = *ImGui::GetMainViewport();
    // Example: on a 1280 by 600 viewport the first size is 660 by 600 and the smallest is 520 by
    // 480. The largest allowed is always the viewport itself.
    const ImVec2 size(std::min(kDialogSize.x, screen.Size.x), std::min(kDialogSize.y, screen.Size.y));
    const ImVec2 least(std::min(kDialogSmallest.x, screen.Size.x), std::min(kDialogSmallest.y, screen.Size.y));
    // The window is centred on the viewport (pivot 0.5, 0.5) only in the frame it appears. After
    // that, the user's moves and resizes hold.
    ImGui::SetNextWindowPos(ImVec2(screen.Pos.x + screen.Size.x * 0.5f, screen.Pos.y + screen.Size.y * 0.5f),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(least, screen.Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f, 16.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::rgb_vec(gui::colour::panel));
    bool open = true;
    std::optional<VideoPress> answer;
    // The text after "###" alone is the window's identity. NoSavedSettings keeps its size and
    // place out of the toolkit's saved layout, so each opening starts centred again.
    if (ImGui::Begin("Make a song video###make a song video", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        // The dialog is raised in every frame so it stays above the main panel drawn in the same
        // frame.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        answer = video::hand::box_ui(box, keys, outside, copy);
    }
    // End and the pops run whether or not Begin returned true, because the toolkit needs End after
    // every Begin.
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();

    // A press from the content wins over the keys in the same frame.
    if (answer) return answer;
    const bool form = std::holds_alternative<video::stage::Form>(box.stage);
    // While the form shows, Escape or the close button mean Cancel, which keeps the choices. At
    // any other stage they mean Close. Enter makes the video only from the form.
    if (!open || keys.pressed(gui::Key::escape)) return form ? VideoPress::Cancel : VideoPress::Close;
    if (form && keys.pressed(gui::Key::enter)) return VideoPress::Make;
    return std::nullopt;
}

}  // namespace

// Answers a request from the composing application. A running job gets "busy". A refused MIDI
// file, refused choices or a refused folder each get "failed" with their sentence, which also
// becomes the status. Otherwise the job starts at once and no dialog is shown. Replies go out only
// when a video service exists.
void Lite::open_video(video::Request request) {
    const auto reply = [&](std::string_view word, std::string_view text) {
        if (outside.videos) outside.videos->reply(request.reply_to, word, 0, text);
    };
    if (video) {
        reply("busy", "");
        return;
    }
    if (std::optional<std::string> refused = video::make::midi_refused(request.midi, "the Player")) {
        reply("failed", *refused);
        status = *refused;
        return;
    }
    // An empty choices means the request gave none. A present one holding an error means one of
    // its words was refused.
    if (request.choices && !*request.choices) {
        status = request.choices->error();
        reply("failed", status);
        return;
    }
    if (!request.folder) {
        status = request.folder.error();
        reply("failed", status);
        return;
    }
    video::VideoBox box = video::VideoBox::make(std::move(request), true, outside.settings);
    // The tag and the end card are turned on whatever the request asked.
    box.choices.tag = true;
    box.choices.card = true;
    // When start_video fails, it has already set the status.
    if (start_video(box)) status = "Making a video for Ostrevik.";
}

// Builds a job from the box and hands it to the video service with the reply address. Returns
// false only when there is no video service. Otherwise the new job replaces the running one.
bool Lite::start_video(const video::VideoBox& box) {
    if (!outside.videos) {
        status = "This program can't make videos.";
        return false;
    }
    const Params params = lite::piano(room);
    const std::filesystem::path player_folder = user_dir / "videos";
    // A request without a valid folder, as from the dialog, saves into the player's own folder.
    const video::Folder choice = box.request.folder ? *box.request.folder : video::Folder::Player;
    video::Job job;
    job.midi = box.request.midi;
    job.folder = outside.videos->dir(choice, player_folder);
    // The spec and the room's params are captured by value now, so later changes to the room don't
    // reach a job that builds its engine at its own rate.
    job.engine = [spec = engine_spec, params](double rate) { return spec.build(params, rate); };
    job.look = box.look();
    job.hardware = true;
    std::unique_ptr<VideoRun> started = outside.videos->start(std::move(job), box.request.reply_to);
    // A job that ran before is dropped only now: it is cancelled and joined,
    // and tells its own requester.
    std::unique_ptr<VideoRun> before = std::exchange(video, std::move(started));
    before.reset();
    return true;
}

// Draws whichever stand-alone overlay is up and carries out its answer. Returns true whenever one
// of the two kinds was drawn.
bool Lite::stand_alone_overlay(const gui::FrameKeys& keys) {
    if (!overlay) return false;
    if (auto* saved_box = std::get_if<AudioSaved>(&*overlay)) {
        const std::filesystem::path path = saved_box->path;
        // show returns the pressed code and whether a click landed outside the box. The 600-point
        // dummy sets the box's width, and the wrap position matches it.
        const auto [code, outside_click] = gui::PopUp{"Render to audio"}.show([&]() -> std::optional<std::uint8_t> {
            ImGui::Dummy(ImVec2(600.0f, 0.0f));
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 600.0f);
            std::optional<std::uint8_t> answer;
            // The overlay is looked up again inside the callback. If it no longer holds the saved
            // box, nothing is drawn and no answer comes back.
            if (auto* still = std::get_if<AudioSaved>(&*overlay)) {
                answer = video::hand::saved_ui("Audio saved", still->path, still->text, still->copied, "Play", keys,
                                               shell.copy);
            }
            ImGui::PopTextWrapPos();
            return answer;
        });
        // If the overlay changed while the box drew, its answer is dropped. The path was copied
        // before show for this reason.
        if (!overlay || !std::holds_alternative<AudioSaved>(*overlay)) return true;
        if (code == video::hand::kSavedFirst || code == video::hand::kSavedShow) {
            const Status done = code == video::hand::kSavedFirst ? shell.open(utf8::lossy(path.string()))
                                                                 : outside.show_in_folder(path);
            // A failure is reported with its stops removed, followed by the file's full path so
            // the user can still find it.
            if (!done) status = without_stops(done.error()) + ". The file is " + utf8::lossy(path.string()) + ".";
        } else if (code == video::hand::kSavedClose || (!code && outside_click)) {
            overlay.reset();
        }
        return true;
    }

    auto* dialog = std::get_if<VideoOver>(&*overlay);
    if (!dialog) return false;
    // The overlay is empty while the dialog draws.
    std::shared_ptr<video::VideoBox> box = std::move(dialog->box);
    overlay.reset();
    const std::optional<VideoPress> code = dialog_window(*box, keys, outside, shell.copy);
    // b names the box object itself, which doesn't move when the shared pointer goes back into the
    // overlay. Cancel keeps the choices before reset, because the reset may free that object.
    video::VideoBox& b = *box;
    overlay = VideoOver{std::move(box)};
    if (!code) return true;

    const bool form = std::holds_alternative<video::stage::Form>(b.stage);
    switch (*code) {
        case VideoPress::Make:
            // Make and Cancel act only from the form; once the video is being made or is done,
            // they are ignored.
            if (!form) break;
            b.choices.keep(outside.settings);
            b.choices.tag = true;
            b.choices.card = true;
            // The stage moves to Making only when the job started. Otherwise the form stays and
            // the status says why.
            if (start_video(b)) {
                b.stage = video::stage::Making{};
                status = "Making the video.";
            }
            break;
        case VideoPress::Cancel:
            if (!form) break;
            b.choices.keep(outside.settings);
            overlay.reset();
            break;
        case VideoPress::CancelVideo:
            // This only raises the running job's cancel flag; the stage is left as it is here.
            if (std::holds_alternative<video::stage::Making>(b.stage) && video) video->watch().cancel.store(true);
            break;
        case VideoPress::Close:
            overlay.reset();
            break;
        case VideoPress::Open:
        case VideoPress::ShowInFolder:
            // Open and show-in-folder act only once the video is done. The path is copied before
            // the shell or file manager is called.
            if (const auto* done = std::get_if<video::stage::Done>(&b.stage)) {
                const std::filesystem::path path = done->path;
                const Status shown = *code == VideoPress::Open ? shell.open(utf8::lossy(path.string()))
                                                               : outside.show_in_folder(path);
                if (!shown) {
                    status = without_stops(shown.error()) + ". The video is " + utf8::lossy(path.string()) + ".";
                }
            }
            break;
    }
    return true;
}

}  // namespace corvalune::live
