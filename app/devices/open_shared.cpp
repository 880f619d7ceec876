#include "app/devices/open_shared.hpp"

#include <rtaudio/RtAudio.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::devices {

namespace shared_text {

std::string library_text(Failure failure, std::string_view detail) {
    switch (failure) {
    case Failure::device_gone:
        return "The requested device is no longer available. For example, it has been unplugged.";
    case Failure::not_output:
        return "The requested stream type is not supported by the device.";
    case Failure::format_refused:
        return "The requested stream configuration is not supported by the device.";
    case Failure::invalid_use:
        return "The requested device does not support this capability (invalid argument)";
    case Failure::other:
        break;
    }
    return "A backend-specific error has occurred: " + std::string(detail);
}

std::string play_text(Failure failure, std::string_view detail) {
    if (failure == Failure::device_gone) return "the device associated with the stream is no longer available";
    return library_text(failure, detail);
}

std::string build_text(std::string_view name, std::string_view text) {
    // Windows names an endpoint held in exclusive mode by the code 8889000A;
    // here a device that another program holds is reported busy (EBUSY,
    // "Device or resource busy"), which the library passes on in its text.
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper.find("8889000A") != std::string::npos || upper.find("BUSY") != std::string::npos) {
        return std::string(name) + ": in use by another program in exclusive mode";
    }
    return std::string(text);
}

std::string rate_text(std::string_view name, double device_rate, double rate) {
    return std::string(name) + " plays at " + std::to_string(num::saturate<std::uint64_t>(device_rate)) +
           " Hz, not " + num::format_plain(rate);
}

}  // namespace shared_text

namespace {

using shared_text::Failure;

Failure failure_of(RtAudioError::Type type) {
    switch (type) {
    case RtAudioError::INVALID_DEVICE:
    case RtAudioError::NO_DEVICES_FOUND:
        return Failure::device_gone;
    case RtAudioError::INVALID_PARAMETER:
        return Failure::format_refused;
    case RtAudioError::INVALID_USE:
        return Failure::invalid_use;
    default:
        return Failure::other;
    }
}

struct Reported {
    Failure failure;
    std::string message;
};

struct CallbackState {
    shared_out::DataCallback data;
    std::size_t channels = 2;
    shared_out::ErrorFlag error;
};

// RtAudio's error callback carries no pointer of ours. Errors of opening and
// starting arrive on the opening thread, where they are kept for the caller.
// Errors of a playing stream arrive on the library's thread: when that is the
// thread that calls for data, it knows its stream and sets the stream's flag;
// either way the library stops the stream, which the keeper sees through
// stopped().
thread_local bool opening = false;
thread_local std::optional<Reported> reported;
thread_local CallbackState* playing = nullptr;

void on_error(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    if (opening) {
        if (!reported) reported = Reported{failure_of(type), text};
        return;
    }
    std::fprintf(stderr, "audio error: %s\n", text.c_str());
    if (playing != nullptr) playing->error->store(true);
}

struct Opening {
    Opening() {
        opening = true;
        reported.reset();
    }
    ~Opening() { opening = false; }
};

int on_data(void* out, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) {
    auto* state = static_cast<CallbackState*>(user);
    playing = state;
    state->data(std::span(static_cast<float*>(out), frames * state->channels), state->channels);
    return 0;
}

class RtStream final : public shared_out::Stream {
public:
    RtStream(std::unique_ptr<RtAudio> audio, std::unique_ptr<CallbackState> state)
        : audio_(std::move(audio)), state_(std::move(state)) {}
    ~RtStream() override {
        try {
            // Aborted, not stopped: what is still queued is not wanted, and
            // RtAudio's stop of a JACK stream waits for a last callback,
            // without a time-out and on a mutex it does not hold, which a
            // server that has stopped calling back never sends.
            if (audio_->isStreamRunning()) audio_->abortStream();
            if (audio_->isStreamOpen()) audio_->closeStream();
        } catch (const RtAudioError&) {
        }
    }
    bool stopped() const override { return !audio_->isStreamRunning(); }

private:
    std::unique_ptr<RtAudio> audio_;
    std::unique_ptr<CallbackState> state_;  // outlives the stream that calls it
};

struct DefaultDevice {
    std::unique_ptr<RtAudio> audio;
    unsigned int index = 0;
    RtAudio::DeviceInfo info;
};

Result<DefaultDevice> default_device() {
    DefaultDevice device;
    try {
        device.audio = std::make_unique<RtAudio>();
        if (device.audio->getDeviceCount() == 0) return Error{"no audio output device"};
        device.index = device.audio->getDefaultOutputDevice();
        device.info = device.audio->getDeviceInfo(device.index);
    } catch (const RtAudioError& e) {
        return Error{shared_text::library_text(failure_of(e.getType()), e.getMessage())};
    }
    if (!device.info.probed) return Error{shared_text::library_text(Failure::device_gone, {})};
    return device;
}

}  // namespace

Result<double> default_shared_rate() {
    Result<DefaultDevice> device = default_device();
    if (!device) return Error{device.error()};
    return static_cast<double>(device->info.preferredSampleRate);
}

Result<shared_out::Opened> open_shared(double rate, shared_out::DataCallback data, shared_out::ErrorFlag error) {
    Result<DefaultDevice> device = default_device();
    if (!device) return Error{device.error()};
    const RtAudio::DeviceInfo& info = device->info;
    const std::string& name = info.name;
    if (info.outputChannels == 0) return Error{shared_text::library_text(Failure::not_output, {})};
    // RtAudio converts f32 to whatever the device takes, so every device with
    // an output plays f32 here.
    const auto device_rate = static_cast<double>(info.preferredSampleRate);
    if (device_rate != rate) return Error{shared_text::rate_text(name, device_rate, rate)};

    auto state = std::make_unique<CallbackState>();
    state->data = std::move(data);
    state->channels = info.outputChannels;
    state->error = std::move(error);

    RtAudio& audio = *device->audio;
    RtAudio::StreamParameters out;
    out.deviceId = device->index;
    out.nChannels = info.outputChannels;
    out.firstChannel = 0;
    RtAudio::StreamOptions options;
    options.streamName = "Corvalune";
    // RtAudio has no buffer size of its own choosing; 10 ms is what a
    // system mixer usually runs at.
    unsigned int frames = num::saturate<unsigned int>(rate / 100.0);
    {
        const Opening guard;
        try {
            audio.openStream(&out, nullptr, RTAUDIO_FLOAT32, info.preferredSampleRate, &frames, on_data,
                             state.get(), &options, on_error);
        } catch (const RtAudioError& e) {
            reported = Reported{failure_of(e.getType()), e.getMessage()};
        }
        if (reported || !audio.isStreamOpen()) {
            const std::string text = reported ? shared_text::library_text(reported->failure, reported->message)
                                              : shared_text::library_text(Failure::other, "the stream did not open");
            return Error{shared_text::build_text(name, text)};
        }
        try {
            audio.startStream();
        } catch (const RtAudioError& e) {
            reported = Reported{failure_of(e.getType()), e.getMessage()};
        }
        if (reported || !audio.isStreamRunning()) {
            const std::string text = reported ? shared_text::play_text(reported->failure, reported->message)
                                              : shared_text::play_text(Failure::other, "the stream did not start");
            if (audio.isStreamOpen()) audio.closeStream();
            return Error{text};
        }
    }
    return shared_out::Opened{std::make_unique<RtStream>(std::move(device->audio), std::move(state)), name};
}

}  // namespace corvalune::devices
