// The stand-alone steps of the window's tick: a waiting video request, one
// ask of the composing application, the video job's progress and end, the
// end of a played song, the Open MIDI… answer, the render's progress and
// end, one preset question, the render asks (dropped), the MIDI input watch
// and the OSC port retry. Every step looks without waiting.
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/live/midi_thru.hpp"
#include "app/window/layout.hpp"
#include "app/window/lite.hpp"
#include "app/window/video_request.hpp"
#include "engine/util/utf8.hpp"

namespace corvalune::live {
namespace {

// Interval for both the MIDI port check and the OSC listen retry.
constexpr auto kSecond = std::chrono::seconds(1);

// The same port: equal length, equal but for the case of ASCII letters.
bool same_port(std::string_view a, std::string_view b) {
    // Only ASCII A–Z are folded, so "Port A" matches "port a", while any other bytes, such as
    // those of UTF-8 letters, must match exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Answers the dialog's Making stage only while the overlay is the video dialog, it has a box, and
// that box is in Making. Otherwise it answers null, and progress or results then leave the dialog
// alone.
video::stage::Making* making(std::optional<Over>& overlay) {
    if (!overlay) return nullptr;
    auto* dialog = std::get_if<VideoOver>(&*overlay);
    if (!dialog || !dialog->box) return nullptr;
    return std::get_if<video::stage::Making>(&dialog->box->stage);
}

std::string saved_text(const video::Made& made) {
    // The length is rounded to whole seconds; negative values and NaN give 0, since the > test
    // fails for NaN. It is shown as m:ss, so 125.4 gives "2:05".
    const double rounded = std::round(made.length);
    const auto seconds = rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
    char took[32];
    std::snprintf(took, sizeof took, "%.0f", made.took);
    std::string text = "Saved the video " + utf8::lossy(made.path.string()) + " (" + std::to_string(seconds / 60) +
                       ":" + (seconds % 60 < 10 ? "0" : "") + std::to_string(seconds % 60) + ", made in " + took +
                       " s).";
    if (made.software) text += " The graphics hardware's encoder failed, so Windows' own encoder made it.";
    return text;
}

}  // namespace

void Lite::poll_stand_alone() {
    // 2. A waiting video request.
    if (video_request) {
        // The request is taken out and cleared before open_video runs, so it is handled exactly
        // once.
        video::Request request = std::move(*video_request);
        video_request.reset();
        open_video(std::move(request));
    }

    // 3. One ask of the composing application.
    if (osc) {
        if (std::optional<osc::VideoAsk> ask = osc->take_video()) {
            if (ask->cancel) {
                // A cancel only raises the job's flag; the job's end then arrives through poll in
                // step 4 on a later tick.
                if (video) video->watch().cancel.store(true);
            } else {
                open_video(read_video_ask(ask->args, ask->from));
            }
        }
    }

    // 4. The video job.
    if (video) {
        if (std::optional<Result<video::Made>> result = video->poll()) {
            // The job is dropped as soon as a result arrives. status is set either way, and the
            // dialog's stage is replaced only if it is still showing Making.
            video.reset();
            video::stage::Making* stage = making(overlay);
            if (*result) {
                const video::Made& made = result->value();
                status = saved_text(made);
                saved.emplace(made.path, status);
                if (stage) std::get<VideoOver>(*overlay).box->stage = video::stage::Done{made.path, status};
            } else {
                status = result->error();
                if (stage) std::get<VideoOver>(*overlay).box->stage = video::stage::Failed{status};
            }
        } else {
            const auto [percent, left] = video->progress();
            status = std::string("Making ") + (video->has_requester() ? "a video for Ostrevik" : "the video") + ": " +
                     std::to_string(percent) + "%" + (left.empty() ? "" : ", " + left) + ".";
            if (video::stage::Making* stage = making(overlay)) {
                stage->remark = left;
                // A negative percent is shown as 0 in the stage, whose field is unsigned.
                stage->percent = static_cast<std::uint32_t>(std::max(percent, 0));
            }
        }
    }

    // 5. The end of a played song.
    if (playing && playing->first->finished()) {
        status = "Played " + playing->second + " to its end.";
        playing.reset();
    }

    // 6. The Open MIDI… answer.
    if (open_answer) {
        // The outer optional is empty while no answer has arrived yet; the inner one is empty when
        // the dialog was dismissed without a file.
        if (std::optional<std::optional<std::filesystem::path>> answer = open_answer->try_receive()) {
            open_answer.reset();
            if (*answer) {
                // Whatever is playing is stopped before the new song path replaces the old one.
                stop_playing();
                status = "Opened " + utf8::lossy((*answer)->filename().string()) +
                         ". Play plays it; Render audio… writes it as audio; Make video… makes its song video.";
                song_path = **answer;
            } else {
                status = "No file chosen.";
            }
        }
    }

    // 7. The render to file.
    if (rendering) {
        // Three outcomes: an answer, a channel closed without an answer, or a render still running
        // whose per-mille progress is shown as a percent (537 shows 53%).
        if (std::optional<RenderAnswer> answer = rendering->result.try_receive()) {
            rendering.reset();
            if (!*answer) {
                const std::string& error = answer->error();
                // A stopped render's message is shown as it stands; any other error is wrapped,
                // with its stops removed.
                status = error.starts_with("The render was stopped")
                             ? error
                             : "The render failed: " + without_stops(error) + ".";
            } else {
                status = (*answer)->text;
                // The audio-saved box opens only when no other overlay is showing; the status text
                // is set either way.
                if (!overlay) overlay = AudioSaved{(*answer)->path, (*answer)->text, {}};
            }
        } else if (rendering->result.closed()) {
            rendering.reset();
            status = "The render failed.";
        } else {
            status = "Rendering the song to audio: " + std::to_string(rendering->progress->load() / 10) + "%.";
        }
    }

    // 8. One preset question; 9. render asks are dropped unanswered.
    if (osc) {
        // At most one preset question is answered per tick, while every waiting render ask is
        // drained and discarded.
        if (std::optional<osc::PresetAsk> ask = osc->take_preset()) osc::answer_preset(*ask);
        while (osc->take_render()) {
        }
    }

    // 10. The MIDI input watch.
    const auto t = now();
    // The port list is read at most once a second, and only while an input is open or one is
    // wanted.
    if ((midi_in || midi_wanted) && t >= next_midi_check) {
        next_midi_check = t + kSecond;
        const std::vector<std::string> ports = player::midi_ports(midi_system());
        const auto listed = [&](std::string_view name) {
            return std::any_of(ports.begin(), ports.end(), [&](const std::string& p) { return same_port(p, name); });
        };
        // A port that has vanished closes the input and is remembered as wanted. Once listed
        // again, connect is tried each check until midi_in is set.
        if (midi_in && !listed(midi_in->port_name)) {
            const std::string name = midi_in->port_name;
            midi_in.reset();
            status = "The MIDI port \u201C" + name + "\u201D is disconnected. The Player listens to it again as soon as it's back.";
            midi_wanted = name;
        } else if (midi_wanted && listed(*midi_wanted)) {
            const std::string wanted = *midi_wanted;
            connect(wanted, midi_system());
            if (midi_in) status = "Listening to " + wanted + " again.";
        }
    }

    // 11. The OSC port retry.
    if (!osc && osc_retry && t >= *osc_retry && outside.listen) {
        Result<std::unique_ptr<Link>> link = outside.listen(osc_port, *player_, "Corvalune Player");
        if (link) {
            osc = std::move(link).value();
            osc_retry.reset();
            status = "Listening for Ostrevik on port " + std::to_string(osc->port()) + ".";
        } else {
            osc_retry = t + kSecond;
        }
    }
}

}  // namespace corvalune::live
