/*
 * Runs the player window's controller: it creates the player and installs the piano engine, builds
 * room engines on a worker thread and installs the result, and plays or stops a MIDI file. Each
 * frame, frame() fits the scale, handles key commands, calls tick() to take in finished room
 * builds and decay the meters, draws the design rectangle, then any overlay, and finally asks for
 * the next repaint. Room choice is kept in room and room_build, where only the build for the
 * current room is installed. A song is played through a Transport held in playing until
 * stop_playing stops it and resets the player.
 */
#include "app/window/lite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/desktop/folders.hpp"
#include "app/files/input_file.hpp"
#include "app/window/args.hpp"
#include "app/window/gui.hpp"
#include "app/window/popup.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/midi.hpp"

namespace corvalune::live {

float window_scale(float width_pixels, float height_pixels) {
    const float by_width = width_pixels / kDesignWidth;
    const float by_height = height_pixels / kDesignHeight;
    // The height ratio is ignored only when it is NaN. For example, 3212 × 616 pixels gives 2,
    // while 800 × 308 gives about 0.498, which the clamp raises to 0.5.
    float wanted = std::isnan(by_height) ? by_width : std::min(by_width, by_height);
    if (std::isnan(wanted)) wanted = 1.0f;
    return std::clamp(wanted, 0.5f, 3.0f);
}

float decayed_meter(float meter, float peak) {
    const float old = 0.85f * meter;
    // If meter is NaN, the peak restarts the meter. Otherwise a meter of 1.0 with a peak of 0.5
    // becomes 0.85.
    if (std::isnan(old)) return peak;
    if (std::isnan(peak)) return old;
    return std::max(peak, old);
}

Result<std::unique_ptr<Lite>> Lite::make(std::uint32_t rate, const Opener& open, std::optional<app::Quality> quality) {
    const std::vector<std::string> words = {std::string(kProductLine)};
    // The product line is parsed as the only word, so sound takes the default seed and quality. A
    // refusal's text becomes the error.
    auto parsed = parse_window_cli(words);
    if (auto* refused = std::get_if<WindowCliText>(&parsed)) return Error{refused->text};
    const app::SoundArgs& sound = std::get<WindowCli>(parsed).live.sound;

    Result<std::unique_ptr<Player>> started =
        open ? open(0.01, kHostOutput, rate) : Player::for_host(std::make_unique<stream::LayerMix>(rate), 0.01, rate);
    if (!started) return Error{started.error()};

    std::unique_ptr<Lite> lite(new Lite);
    lite->player_ = std::move(started).value();
    lite->output_kind = kHostOutput;
    lite->output_rate = rate;
    lite->engine_spec = window_engine_spec(sound.seed, quality.value_or(sound.quality));
    lite->user_dir = desktop::user_folder();
    lite->outside.open = open;
    lite->next_midi_check = std::chrono::steady_clock::now();
    // The first piano is built synchronously, so a controller is never returned without an engine.
    if (Status s = lite->put_piano(); !s) return Error{s.error()};
    lite->set_volume(0.0f);
    return lite;
}

Lite::~Lite() {
    // The player goes first: its threads stop and are joined; then the MIDI
    // input, whose messages would find no player.
    player_.reset();
    midi_in.reset();
}

void Lite::install(std::unique_ptr<stream::Engine> engine) {
    stream::layers::Incoming in = stream::layers::incoming(std::move(engine));
    // The engine is moved into the command and set in slot 0 on the player's side.
    player_->commands.send(Cmd{Cmd::Run{Action([in = std::move(in)](stream::LayerMix& mix) mutable {
        mix.set(0, std::move(in), stream::LayerSettings{0.0f, 0.0f, 0xFFFF, 0});
    })}});
}

Status Lite::put_piano() {
    BuiltEngine built = engine_spec.build(lite::piano(room), player_->clock->rate);
    if (!built) return Error{built.error()};
    install(std::move(built).value());
    return {};
}

void Lite::choose_room(std::size_t r) {
    if (r >= kRooms.size()) return;
    // The same room is rebuilt only when a build is in flight, so the newest request replaces an
    // older one.
    if (r == room && !room_build) return;
    room = r;
    auto [sender, receiver] = oneshot<BuiltEngine>();
    start_room_build({engine_spec, lite::piano(r), player_->clock->rate, std::move(sender)});
    // Replacing room_build drops the older receiver, so any earlier build's result is never read.
    room_build.emplace(std::move(receiver), r);
}

void Lite::set_volume(float db) {
    const float clamped = clamp_volume(db);
    // A NaN volume keeps the previous value. The stored value is what the player reads.
    volume = std::isnan(clamped) ? volume : clamped;
    player_->stats->volume_db.store(volume);
}

void Lite::stop_playing() {
    if (!playing) return;
    // The transport is moved out of playing, so it outlives playing.reset() until the end of this
    // function.
    std::unique_ptr<Transport> transport = std::move(playing->first);
    playing.reset();
    Transport::State& state = *transport->state();
    if (state.stopped_at.load() == Transport::kNone) {
        // Records the frame where the song stopped: 2.5 at rate 48000 gives 120000. Values at or
        // past the largest uint64 value saturate, while zero, negative and NaN values leave 0.
        const double at = std::round(transport->position() * player_->clock->rate);
        std::uint64_t frames = 0;
        if (at >= 18446744073709551615.0) {
            frames = std::numeric_limits<std::uint64_t>::max();
        } else if (at > 0.0) {
            frames = static_cast<std::uint64_t>(at);
        }
        state.stopped_at.store(frames);
    }
    state.stop.store(true);
    player_->commands.send(Cmd{Cmd::Reset{}});
    // Dropping the transport waits for its thread, which ends at its next turn.
}

void Lite::play_stop() {
    if (playing) {
        stop_playing();
        status = "Stopped. Play plays the song again from its start.";
        return;
    }
    if (!song_path) {
        status = "Open a MIDI file first: Open MIDI…";
        return;
    }
    const std::string name = song_path->filename().string();
    std::string error;
    if (Result<std::string> bytes = app::read_file(*song_path); !bytes) {
        error = bytes.error();
    } else {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        Result<midi::Performance> song = midi::parse(std::span(data, bytes->size()));
        if (song) {
            playing.emplace(Transport::start(*player_, std::move(song).value()), name);
            status = "Playing " + name + ".";
            return;
        }
        error = song.error();
    }
    while (!error.empty() && error.back() == '.') error.pop_back();
    status = name + " can't be played: " + error + ".";
}

void Lite::tick() {
    if (room_build) {
        // try_receive does not wait, so a frame never blocks on a build.
        if (std::optional<BuiltEngine> arrived = room_build->first.try_receive()) {
            const std::size_t built_for = room_build->second;
            room_build.reset();
            // A failed build is reported even when it was for an earlier room; a finished build
            // for an earlier room is dropped.
            if (!*arrived) {
                status = arrived->error();
            } else if (built_for == room) {
                install(std::move(*arrived).value());
                status = "Room: " + std::string(kRooms[room]) + ".";
            }
        }
    }
    if (mode_) mode_->poll(*this);
    // Exchanging with 0 means each peak from the audio side is read once.
    const float left = player_->stats->peak_left.exchange(0.0f);
    const float right = player_->stats->peak_right.exchange(0.0f);
    meters[0] = decayed_meter(meters[0], left);
    meters[1] = decayed_meter(meters[1], right);
}

void Lite::frame(ImGuiContext* ctx, const gui::FrameKeys& keys) {
    const gui::Current current(ctx);
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();

    // 1. Scale to fit the design size.
    const float ppp = gui::pixels_per_point(ctx);
    const float wanted = window_scale(viewport.Size.x * ppp, viewport.Size.y * ppp);
    // The 0.002 tolerance avoids setting the scale again every frame because of small float
    // differences.
    if (std::fabs(wanted - ppp) > 0.002f) gui::set_pixels_per_point(ctx, wanted);

    // 2. Key commands.
    keys_ = keys;
    if (keys.pressed(gui::Key::escape)) {
        if (overlay) {
            // The make-video dialog takes Esc itself in this frame: in its
            // form it keeps the choices before it closes.
            if (!std::holds_alternative<VideoOver>(*overlay)) overlay.reset();
        } else {
            // With no overlay, Esc silences everything: the song stops and the player is reset
            // again, even if no song was playing.
            stop_playing();
            player_->commands.send(Cmd{Cmd::Reset{}});
            status = "All notes off.";
        }
    }
    // Volume, play and overlay keys work only while no overlay is open.
    if (!overlay) {
        if (keys.pressed(gui::Key::plus) || keys.pressed(gui::Key::equals)) set_volume(volume + 1.0f);
        if (keys.pressed(gui::Key::minus)) set_volume(volume - 1.0f);
        // In a host the host's transport plays; Space is the host's own key.
        if (keys.pressed(gui::Key::space) && !hosted) play_stop();
        if (keys.pressed(gui::Key::h) || keys.pressed(gui::Key::f1)) overlay = Help{};
        if (keys.pressed(gui::Key::a)) overlay = About{};
    }

    // 3. Poll.
    tick();
    const bool covered = overlay.has_value();

    // 5. The central panel and the design rectangle centred in it.
    ImGui::SetNextWindowPos(viewport.Pos);
    ImGui::SetNextWindowSize(viewport.Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::rgb_vec(gui::colour::panel));
    ImGui::Begin("##central panel", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 size(std::min(avail.x, kDesignWidth), std::min(avail.y, kDesignHeight));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The design rectangle is at most its design size and sits centred in the free space.
    const ImVec2 min(at.x + (avail.x - size.x) * 0.5f, at.y + (avail.y - size.y) * 0.5f);
    ImGui::SetCursorScreenPos(min);
    // While an overlay is open, the panel's widgets are disabled but still drawn.
    ImGui::BeginDisabled(covered);
    ImGui::BeginChild("##design", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    screen(min, ImVec2(min.x + size.x, min.y + size.y));
    ImGui::EndChild();
    ImGui::EndDisabled();
    ImGui::End();
    ImGui::PopStyleColor();
    // Three style variables were pushed above.
    ImGui::PopStyleVar(3);

    // 6. The overlay.
    if (covered) over_window(ctx);

    // 7. The next frame.
    const bool busy = player_->stats->sounding_voices.load(std::memory_order_relaxed) != 0 ||
                      meters[0] > 0.0001f || meters[1] > 0.0001f || room_build.has_value() ||
                      video != nullptr;
    gui::request_repaint(ctx, busy ? kBusyRepaint : kIdleRepaint);
}

void Lite::over_window(ImGuiContext* ctx) {
    const gui::Current current(ctx);
    if (!overlay) return;
    // The stand-alone mode draws its own overlays and returns true when it did; the Help and About
    // overlays come after.
    if (mode_ && mode_->overlay(*this, keys_)) return;
    if (std::holds_alternative<Help>(*overlay)) {
        help_window();
    } else if (std::holds_alternative<About>(*overlay)) {
        about_window();
    }
}

}  // namespace corvalune::live
