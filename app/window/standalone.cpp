// The stand-alone mode's places in the main panel: the controls row (the MIDI
// input and output pickers, Open MIDI…, Play or Stop, Render audio… or Stop
// render, Make video… and the opened song's name) with the output switch and
// the actions behind the buttons, and the status row's button; the players on
// the device outputs and the MIDI input; and the Mode through which the
// hosted controller reaches the stand-alone mode once it stands alone.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/desktop/shell.hpp"
#include "app/devices/library_messages.hpp"
#include "app/live/midi_thru.hpp"
#include "app/video/song.hpp"
#include "app/window/gui.hpp"
#include "app/window/widgets.hpp"
#include "app/window/lite.hpp"
#include "app/window/names.hpp"
#include "app/window/video_box.hpp"
#include "engine/stream/layers.hpp"
#include "engine/util/utf8.hpp"

namespace corvalune::live {
namespace {

constexpr const char* kAppName = "Corvalune Player";
constexpr std::uint32_t kNoKind = 0xFFFFFFFF;
constexpr const char* kNoFile = "Open a MIDI file first: Open MIDI…";
constexpr const char* kNoInput = "no MIDI input found: plug in the keyboard, then open this again";

const char* kind_word(std::uint32_t kind) {
    switch (kind) {
        case kExclusiveOutput:
            return "exclusive";
        case kSilentOutput:
            return "silent";
        case kHostOutput:
            return "host";
        default:
            return "shared";
    }
}

// A button of the row, a fixed box of the design rectangle.
bool row_button(const char* text, ImVec2 min, float width) {
    return gui::button_in(text, min, ImVec2(min.x + width, min.y + 26.0f), 13.5f, gui::colour::button).clicked;
}

// A label of the row, its middle at y.
void row_label(const char* text, float x, float y) {
    const gui::WithFont with(gui::Family::proportional, 12.5f);
    ImGui::SetCursorScreenPos(ImVec2(x, y - ImGui::GetTextLineHeight() * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, gui::rgb_vec(gui::colour::muted));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// An entry of an open drop-down.
bool entry(const std::string& text, bool selected) {
    const bool chosen = ImGui::Selectable(text.c_str(), selected);
    gui::placed_at(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    return chosen;
}

// The MIDI list's text when there is no port, inside the theme's padding as a
// hover text is: at its sides the list itself has only the face's narrower
// frame padding, which lines the entries up with the face's text.
void no_input_text(float list_width) {
    const ImVec2 padding = ImGuiStyle().WindowPadding;
    ImGui::SetCursorPosX(padding.x);
    ImGui::PushTextWrapPos(list_width - padding.x);
    ImGui::TextUnformatted(kNoInput);
    ImGui::PopTextWrapPos();
    gui::placed_at(kNoInput, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// Opens a drop-down of the row at a box of it; its face at 13.5 points.
// The caller holds the face's font (13.5 points) until the drop-down ends.
bool row_combo(const char* id, const std::string& face, ImVec2 min, float width) {
    ImGui::SetCursorScreenPos(min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, std::max((26.0f - ImGui::GetFontSize()) * 0.5f, 0.0f)));
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, face.c_str());
    gui::placed_at(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::PopStyleVar();
    return open;
}

}  // namespace

Result<std::unique_ptr<Player>> open_player(double delay, std::uint32_t kind, std::uint32_t rate) {
    // The status line says why a device did not open: the sound libraries'
    // own lines stay off the terminal from the first device on.
    devices::drop_library_messages();
    const Result<double> at = player::output_rate(kind, rate);
    if (!at) return Error{at.error()};
    auto mix = std::make_unique<stream::LayerMix>(*at);
    const double floor = kind == kExclusiveOutput ? 0.015 : kind == kHostOutput ? 0.0 : 0.02;
    const double raised = std::isnan(delay) ? floor : std::max(delay, floor);
    return Player::start(std::move(mix), raised, kind, rate);
}

namespace lite {

Result<Started> start(std::uint32_t kind, std::uint32_t rate, double delay, std::uint32_t fallback_kind,
                      std::uint32_t fallback_rate, const Opener& open) {
    Result<std::unique_ptr<Player>> first = open(delay, kind, rate);
    if (first) return Started{std::move(first).value(), kind, rate, std::nullopt};
    if (kind != kExclusiveOutput) return Error{first.error()};
    const std::string exclusive = first.error();
    if (fallback_kind != kExclusiveOutput && fallback_kind != kNoKind) {
        Result<std::unique_ptr<Player>> fallback = open(delay, fallback_kind, fallback_rate);
        if (fallback) return Started{std::move(fallback).value(), fallback_kind, fallback_rate, exclusive};
    }
    Result<std::unique_ptr<Player>> shared = open(delay, kSharedOutput, 0);
    if (shared) return Started{std::move(shared).value(), kSharedOutput, 0, exclusive};
    return Error{exclusive};
}

}  // namespace lite

// The stand-alone mode's share of a frame, as the hosted window reaches it.
class Lite::Alone final : public Lite::Mode {
public:
    void poll(Lite& lite) const override { lite.poll_stand_alone(); }
    void controls_row(Lite& lite, const Design& d,
                      const std::function<std::optional<std::size_t>()>& room_picker) const override {
        lite.controls_row_standalone(d, room_picker);
    }
    float status_button(Lite& lite, const Design& d) const override { return lite.status_button_standalone(d); }
    bool overlay(Lite& lite, const gui::FrameKeys& keys) const override { return lite.stand_alone_overlay(keys); }
};

void Lite::connect(std::string_view name, devices::midi::MidiSystem& system) {
    midi_in.reset();
    Result<devices::midi::MidiInput> input =
        player::connect_midi_thru(*player_, name, std::make_shared<devices::midi::ThruRecord>(), system);
    if (!input) {
        status = input.error();
        return;
    }
    status = "Listening to " + input->port_name + ".";
    midi_in = std::move(input).value();
    midi_wanted.reset();
}

devices::midi::MidiSystem& Lite::midi_system() const {
    return outside.midi ? *outside.midi : devices::midi::midi_system();
}

std::chrono::steady_clock::time_point Lite::now() const {
    return outside.now ? outside.now() : std::chrono::steady_clock::now();
}

void Lite::stand_alone(Outside parts, std::uint16_t port) {
    // The MIDI list looks for the sequencer and the JACK server each time it
    // opens; the status line says when neither is there.
    devices::drop_library_messages();
    static const Alone alone;
    mode_ = &alone;
    hosted = false;
    if (!parts.open) parts.open = std::move(outside.open);
    outside = std::move(parts);
    next_midi_check = now();
    osc_port = port;
    if (port == 0 || !outside.listen) return;
    Result<std::unique_ptr<Link>> link = outside.listen(port, *player_, kAppName);
    if (link) {
        osc = std::move(link).value();
    } else {
        osc_retry = now() + std::chrono::seconds(1);
        status = "OSC is off: " + without_stops(link.error()) + ". The Player takes the port as soon as it is free.";
    }
}

void Lite::choose_midi(const std::optional<std::string>& port) {
    midi_wanted.reset();
    if (port) {
        connect(*port, midi_system());
    } else {
        midi_in.reset();
        status = "MIDI in: none.";
    }
}

void Lite::list_midi_ports() {
    devices::midi::MidiSystem& system = midi_system();
    midi_listed = player::midi_ports(system);
    std::optional<std::string> fault = system.listing_fault();
    if (fault && fault != midi_fault) status = *fault;
    midi_fault = std::move(fault);
}

void Lite::switch_output(std::uint32_t kind) {
    if (kind == output_kind) return;
    std::optional<std::string> port;
    if (midi_in) port = midi_in->port_name;
    midi_in.reset();
    osc.reset();
    if (kind == kExclusiveOutput || output_kind == kExclusiveOutput) player_->close_outputs();

    const Opener& open = outside.open ? outside.open : Opener(open_player);
    Result<Started> started = lite::start(kind, output_rate, 0.0, output_kind, output_rate, open);
    if (started) {
        // An engine built for the old player's rate must not reach the new one.
        room_build.reset();
        player_ = std::move(started->player);
        output_kind = started->kind;
        output_rate = started->rate;
        if (started->note) {
            status = std::string("The output is still ") + kind_word(output_kind) + ": " +
                     without_stops(*started->note) + ".";
        } else {
            status = "Output: " + player_->output_name + ", " +
                     (output_kind == kExclusiveOutput ? "for the Player alone" : "shared with other programs") + ".";
        }
        if (Status built = put_piano(); !built) status = built.error();
        set_volume(volume);
    } else {
        status = started.error();
    }

    // The OSC link and the MIDI input come back on whichever player plays now.
    if (outside.listen) {
        Result<std::unique_ptr<Link>> link = outside.listen(osc_port, *player_, kAppName);
        if (link) {
            osc = std::move(link).value();
            osc_retry.reset();
        } else {
            osc_retry = now() + std::chrono::seconds(1);
            if (started) {
                status = "OSC is off: " + without_stops(link.error()) +
                         ". The Player takes the port as soon as it is free.";
            }
        }
    }
    if (port) {
        const std::string said = status;
        connect(*port, midi_system());
        status = said;
    }
}

void Lite::open_midi() {
    if (open_answer || !outside.midi_box) return;
    open_answer = outside.midi_box(song_path);
}

void Lite::render_audio() {
    if (rendering) {
        rendering->stop->store(true);
        status = "Stopping the render.";
        return;
    }
    if (!song_path) {
        status = kNoFile;
        return;
    }
    const std::string stem = utf8::lossy(song_path->stem().string());
    const std::string word = file_word(stem) + "_" + file_word("Brivelle");
    rendering = start_render(*song_path, lite::piano(room), user_dir / "recordings", word, engine_spec,
                             player_->clock->rate);
    status = "Rendering the song to audio. Press Stop render to stop it.";
}

void Lite::make_video() {
    if (video) {
        status = "A video is already being made: the message line shows how far it is.";
        return;
    }
    if (!song_path) {
        status = kNoFile;
        return;
    }
    video::Request request;
    request.midi = *song_path;
    request.title = video::song::title_of(*song_path);
    if (std::optional<std::string> refused = video::make::midi_refused(*song_path, "the Player")) {
        status = *refused;
        return;
    }
    auto box = std::make_unique<video::VideoBox>(video::VideoBox::make(std::move(request), true, outside.settings));
    box->choices.tag = true;
    box->choices.card = true;
    overlay = VideoOver{std::move(box)};
}

void Lite::controls_row_standalone(const Design& d, const std::function<std::optional<std::size_t>()>& room_picker) {
    const float x0 = d.x0;
    const float y0 = d.y0;
    const float top = y0 + 72.0f;

    // MIDI in.
    row_label("MIDI in", x0 + 12.0f, y0 + 62.0f);
    std::optional<std::optional<std::string>> midi_choice;
    const std::string midi_face = midi_in ? midi_in->port_name : "None";
    ImGui::PushFont(gui::font(gui::Family::proportional, 13.5f));
    // The list's top and bottom padding: the theme's, not the panel's, which
    // has none.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImGuiStyle().WindowPadding);
    const bool midi_open = row_combo("##midi in", midi_face, ImVec2(x0 + 12.0f, top), 240.0f);
    ImGui::PopStyleVar();
    if (midi_open) {
        // Listed as the list opens (its no-input text asks for it to be opened
        // again), not on every frame: each listing starts the back ends anew.
        if (ImGui::IsWindowAppearing()) list_midi_ports();
        const std::vector<std::string>& ports = midi_listed;
        if (ports.empty()) no_input_text(240.0f);
        for (const std::string& port : ports) {
            if (entry(port, port == midi_face)) midi_choice = port;
        }
        if (midi_in && entry("None", false)) midi_choice = std::optional<std::string>{};
        ImGui::EndCombo();
    }
    ImGui::PopFont();

    // Output.
    row_label("Output", x0 + 282.0f, y0 + 62.0f);
    std::optional<std::uint32_t> output_choice;
    const bool exclusive = output_kind == kExclusiveOutput;
    ImGui::PushFont(gui::font(gui::Family::proportional, 13.5f));
    if (row_combo("##output", exclusive ? "Exclusive" : "Shared", ImVec2(x0 + 282.0f, top), 190.0f)) {
        if (entry("Shared: with every other program's sound", !exclusive)) output_choice = kSharedOutput;
        if (entry("Exclusive: the sound card for the Player alone, heard sooner", exclusive)) {
            output_choice = kExclusiveOutput;
        }
        ImGui::EndCombo();
    }
    ImGui::PopFont();

    // Room (the main panel's picker).
    const std::optional<std::size_t> room_choice = room_picker ? room_picker() : std::nullopt;

    // The buttons.
    float x = x0 + 702.0f;
    const auto next = [&](const char* text, float width) {
        const bool clicked = row_button(text, ImVec2(x, top), width);
        x += width + 8.0f;
        return clicked;
    };
    const bool open_clicked = next("Open MIDI…", 110.0f);
    const bool play_clicked = next(playing ? "Stop" : "Play", 70.0f);
    const bool render_clicked = next(rendering ? "Stop render" : "Render audio…", 125.0f);
    const bool video_clicked = next("Make video…", 115.0f);

    if (song_path) {
        const std::string name = utf8::lossy(song_path->filename().string());
        const gui::WithFont with(gui::Family::proportional, 13.0f);
        const ImVec2 at(x + 4.0f, y0 + 85.0f - ImGui::GetTextLineHeight() * 0.5f);
        const ImRect clip(ImVec2(x + 4.0f, top), ImVec2(d.x1 - 12.0f, y0 + 98.0f));
        ImGui::PushStyleColor(ImGuiCol_Text, gui::rgb_vec(gui::colour::muted));
        ImGui::RenderTextClipped(at, clip.Max, name.c_str(), nullptr, nullptr, ImVec2(0.0f, 0.0f), &clip);
        ImGui::PopStyleColor();
    }

    if (midi_choice) choose_midi(*midi_choice);
    if (output_choice) switch_output(*output_choice);
    if (room_choice) choose_room(*room_choice);
    if (open_clicked) open_midi();
    if (play_clicked) play_stop();
    if (render_clicked) render_audio();
    if (video_clicked) make_video();
}

float Lite::status_button_standalone(const Design& d) {
    const ImVec2 top(d.x1, d.y0 + 274.0f);
    const float bottom = d.y0 + 298.0f;
    if (video) {
        if (gui::button_in("Stop the video", ImVec2(d.x1 - 132.0f, top.y), ImVec2(d.x1 - 12.0f, bottom), 13.0f,
                           gui::colour::button)
                .clicked) {
            video->watch().cancel.store(true);
        }
        return d.x1 - 140.0f;
    }
    if (saved && status == saved->second) {
        if (gui::button_in("Show in Folder", ImVec2(d.x1 - 182.0f, top.y), ImVec2(d.x1 - 12.0f, bottom), 13.0f,
                           gui::colour::button)
                .clicked) {
            const std::filesystem::path path = saved->first;
            if (Status shown = outside.show_in_folder ? outside.show_in_folder(path) : desktop::show_in_folder(path);
                !shown) {
                status = without_stops(shown.error()) + ". The video is " + utf8::lossy(path.string()) + ".";
            }
        }
        return d.x1 - 190.0f;
    }
    return d.x1 - 12.0f;
}

}  // namespace corvalune::live
