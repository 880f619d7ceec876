#pragma once
// The player window's controller: it owns the live player and every piece of
// window state (overlay, room and volume, meters, status line, the room build
// in flight). One exists per plug-in instance; all of it is used on the
// thread that draws the window.
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/devices/midi_input.hpp"
#include "app/live/player.hpp"
#include "app/live/transport.hpp"
#include "app/sound/sound.hpp"
#include "app/window/input.hpp"
#include "app/window/keyboard.hpp"
#include "app/window/oneshot.hpp"
#include "app/window/outside.hpp"
#include "app/window/overlay.hpp"
#include "app/window/panel.hpp"
#include "app/window/render_file.hpp"
#include "app/window/room_build.hpp"
#include "app/window/state.hpp"
#include "engine/util/result.hpp"

namespace corvalune::live {

// Starts a player on an empty layer mix for the kind's rate, the delay raised
// to the kind's floor (0.015 s exclusive, 0 host, 0.02 s otherwise; not a
// number is the floor). With the stand-alone window (standalone.cpp), as it
// starts the device outputs.
Result<std::unique_ptr<Player>> open_player(double delay, std::uint32_t kind, std::uint32_t rate);

struct Started {
    std::unique_ptr<Player> player;
    std::uint32_t kind = 0;
    std::uint32_t rate = 0;
    // The exclusive output's error when a fallback output was started instead.
    std::optional<std::string> note;
};

namespace lite {

// Starts the kind; when exclusive output fails, the fallback kind (unless it
// is 1 or 0xFFFFFFFF) and then the shared output are tried, and the exclusive
// error is the result when all fail.
Result<Started> start(std::uint32_t kind, std::uint32_t rate, double delay, std::uint32_t fallback_kind,
                      std::uint32_t fallback_rate, const Opener& open = open_player);

}  // namespace lite

// The window's busy and idle frame delays, seconds.
inline constexpr double kBusyRepaint = 0.033;
inline constexpr double kIdleRepaint = 0.2;

// The window's design size in points.
inline constexpr float kDesignWidth = 1606.0f;
inline constexpr float kDesignHeight = 308.0f;

// The scale (pixels per point) that fits the design size into a window of
// the given size in pixels: the smaller ratio (the width's alone when the
// height's is not a number), within 0.5..3.
float window_scale(float width_pixels, float height_pixels);

// A meter after one frame: the new peak, or the old value decayed by 0.85,
// whichever is larger (a NaN gives way to the other).
float decayed_meter(float meter, float peak);

// The desktop calls the window makes, replaceable in tests: open a document
// or web address, put text on the clipboard, the running system's one-line
// description.
struct Shell {
    std::function<Status(std::string_view)> open;
    std::function<Status(std::string_view)> copy;
    std::function<std::string()> system;

    static Shell desktop();
};

// An error text without its trailing full stops, to be followed by more.
std::string without_stops(std::string text);

class Lite {
public:
    // A controller for a host at the given rate: the player on host output
    // with a 10 ms delay, the Studio engine installed, volume 0 dB. Without
    // an opener the player is made for the host alone (Player::for_host), and
    // no device output is linked. The piano is built at the window's default
    // quality unless one is given (a Draft piano builds several times faster,
    // for tests and benchmarks that do not listen to it).
    static Result<std::unique_ptr<Lite>> make(std::uint32_t rate, const Opener& open = {},
                                              std::optional<app::Quality> quality = std::nullopt);

    ~Lite();
    Lite(const Lite&) = delete;
    Lite& operator=(const Lite&) = delete;

    // Builds the current room's engine on this thread and hands it to the
    // player; on failure the player keeps its engine and nothing is sent.
    Status put_piano();

    // The room picker's choice: stores the room at once and builds its
    // engine on a worker thread; only the latest build is listened to.
    void choose_room(std::size_t room);

    // Sets the volume (clamped) and the player's shared volume.
    void set_volume(float db);

    // Stand-alone: drops the current MIDI input, then connects the first
    // input port whose name contains `name` (any case); reports on the status
    // line. A failure leaves no port connected.
    void connect(std::string_view name, devices::midi::MidiSystem& system = devices::midi::midi_system());

    // A key played (down) or let go with the mouse: a held mouse key is let
    // go first; the note-off and then the note-on go to the player at one
    // time, now plus the scheduling delay, on channel 0. Velocity 0 plays 1.
    void hold_key(bool down, std::uint8_t key, std::uint8_t velocity);

    // The About box's details for a fault report: version, system, output,
    // inputs, room, volume and the player's counters, one per line.
    std::string details() const;

    // Stops the song being played, if any, and resets the player.
    void stop_playing();

    // Plays the opened MIDI file from its start, or stops the song being
    // played (stand-alone); reports on the status line.
    void play_stop();

    // Once per frame: installs a finished room engine and decays the meters.
    void tick();

    // One toolkit pass over the window: scale, keys, tick, panel, overlay,
    // and the request for the next frame. Called between NewFrame and Render.
    void frame(ImGuiContext* ctx, const gui::FrameKeys& keys);

    // Draws the open overlay and carries out what was clicked in it.
    void over_window(ImGuiContext* ctx);

    Player& player() { return *player_; }

    std::optional<Over> overlay;
    std::uint32_t output_kind = kHostOutput;
    std::uint32_t output_rate = 0;
    app::EngineSpec engine_spec;
    std::size_t room = 0;
    // A room engine being built, with the room it is built for.
    std::optional<std::pair<OneshotReceiver<BuiltEngine>, std::size_t>> room_build;
    float volume = 0.0f;
    std::array<float, 2> meters{0.0f, 0.0f};
    std::string status;
    std::filesystem::path user_dir;
    std::string host_info;
    bool hosted = true;
    // Stand-alone: the MIDI file opened, and the song being played with its
    // file name.
    std::optional<std::filesystem::path> song_path;
    std::optional<std::pair<std::unique_ptr<Transport>, std::string>> playing;
    // Stand-alone: the connected MIDI input (dropping it closes the port), and
    // the name of a lost port to reconnect once it is listed again.
    std::optional<devices::midi::MidiInput> midi_in;
    std::optional<std::string> midi_wanted;
    // Stand-alone: the ports as listed when the MIDI in list last opened, and
    // the listing's fault last shown.
    std::vector<std::string> midi_listed;
    std::optional<std::string> midi_fault;

    // The on-screen keyboard: the key held with the mouse, the keys let go
    // whose note-off the display has not reached yet, and the pedal values
    // last sent from the bars (sustain, sostenuto, soft).
    std::optional<std::uint8_t> mouse_key;
    std::vector<keyboard::Released> released_keys;
    std::array<std::uint8_t, keyboard::kPedals> pedals_sent{0, 0, 0};
    Shell shell = Shell::desktop();

    // ---- The stand-alone mode (standalone.cpp, polling.cpp, video_dialog.cpp),
    // the library corvalune_window_alone. The hosted window reaches it only
    // through `Mode`, which stand_alone() sets, so that a plug-in links none
    // of it.

    // Turns the controller into the stand-alone window's: not hosted, the
    // outside parts given, the OSC link opened on a port (0: none).
    void stand_alone(Outside parts, std::uint16_t port);

    // The output switch: a new player on the chosen kind, the engine, volume,
    // OSC link and MIDI input carried over; the old one stays on failure.
    void switch_output(std::uint32_t kind);

    // The MIDI input choice: a port name, or none for "None".
    void choose_midi(const std::optional<std::string>& port);

    // Lists the MIDI input ports for the MIDI in list; when no back end could
    // be asked, says why on the status line, once for a run of equal faults.
    void list_midi_ports();

    // The row's buttons.
    void open_midi();
    void render_audio();
    void make_video();

    // A video request of the composing application: refused, answered busy,
    // or started at once without the dialog.
    void open_video(video::Request request);
    // Starts a video job from a dialog state; false (said on the status
    // line) when this program has no video maker.
    bool start_video(const video::VideoBox& box);

    // Steps 2 to 11 of the tick: the stand-alone polling.
    void poll_stand_alone();

    // The make-video dialog and the audio-saved box; false when the overlay
    // is neither.
    bool stand_alone_overlay(const gui::FrameKeys& keys);

    Outside outside;
    std::optional<browse::PathAnswer> open_answer;
    std::optional<Rendering> rendering;
    std::chrono::steady_clock::time_point next_midi_check;
    std::unique_ptr<Link> osc;
    std::uint16_t osc_port = 0;
    std::optional<std::chrono::steady_clock::time_point> osc_retry;
    std::optional<video::Request> video_request;
    std::unique_ptr<VideoRun> video;
    // The last saved video and the status text that announced it.
    std::optional<std::pair<std::filesystem::path, std::string>> saved;

private:
    // The stand-alone mode's share of a frame: the polling steps, the
    // controls row and status row buttons, and its two overlays.
    class Mode {
    public:
        virtual ~Mode() = default;
        virtual void poll(Lite& lite) const = 0;
        virtual void controls_row(Lite& lite, const Design& d,
                                  const std::function<std::optional<std::size_t>()>& room_picker) const = 0;
        virtual float status_button(Lite& lite, const Design& d) const = 0;
        virtual bool overlay(Lite& lite, const gui::FrameKeys& keys) const = 0;
    };
    class Alone;  // the stand-alone window's Mode

    Lite() = default;
    // Hands an engine to the player's layer slot 0; a closed channel is ignored.
    void install(std::unique_ptr<stream::Engine> engine);
    // The main panel inside the design rectangle: header, controls row,
    // volume row and meters, keyboard and pedals, status row.
    void screen(ImVec2 min, ImVec2 max);
    void header(const Design& d);
    void volume_row(const Design& d);
    void keys_and_pedals(const Design& d);
    void status_line(const Design& d);
    // Draws the Room picker at x and answers a room chosen in it.
    std::optional<std::size_t> room_picker(const Design& d, float x);
    // Opens a web address; on failure the status line says where it is.
    void open_page(std::string_view address);

    // The stand-alone additions to the panel (never drawn when hosted). The
    // controls row: the MIDI in and Output pickers, then the Room picker
    // (drawn by `room_picker`, its choice applied with choose_room after the
    // pickers' own choices), then the row's buttons and the song's name.
    void controls_row_standalone(const Design& d, const std::function<std::optional<std::size_t>()>& room_picker);
    // The status row's button (Stop the video, or Show in Folder for
    // the file the status line announces), drawn and handled; answers the
    // right limit left for the footer.
    float status_button_standalone(const Design& d);
    // The MIDI input port's name and the OSC link's port, when connected.
    std::optional<std::string> midi_in_name() const;
    std::optional<std::uint16_t> osc_listening() const;

    // The overlays' bodies, shown in the pop-up frame by over_window.
    void help_window();
    void about_window();

    std::unique_ptr<Player> player_;
    // None while hosted.
    const Mode* mode_ = nullptr;
    // The key events of the frame being drawn, for the overlays.
    gui::FrameKeys keys_;
    std::chrono::steady_clock::time_point now() const;
    // The MIDI ports in use: the outside part's, else the system's.
    devices::midi::MidiSystem& midi_system() const;
};

}  // namespace corvalune::live
