#pragma once
// The shared output on the system's default device through RtAudio (JACK,
// PulseAudio or ALSA, whichever has devices first), playing f32 samples at
// the device's own rate beside other programs.
#include <string>
#include <string_view>

#include "app/devices/shared_out.hpp"
#include "engine/util/result.hpp"

namespace corvalune::devices {

// Opens and starts a stream on the default output device at `rate` (Hz),
// with the device's channel count; `data` is called for its sound and
// `error` set on a stream error. Ok holds the playing stream and the device
// name; Err the text of what failed.
Result<shared_out::Opened> open_shared(double rate, shared_out::DataCallback data, shared_out::ErrorFlag error);

// The default output device's own sample rate (Hz).
Result<double> default_shared_rate();

namespace shared_text {

// What failed, as RtAudio classifies it.
enum class Failure {
    device_gone,     // the device went away
    not_output,      // not an output device
    format_refused,  // the stream configuration was refused
    invalid_use,     // an argument the device cannot take
    other,           // anything else the system reports
};

// The text given to the user for a failure the library reported with its own
// message `detail`.
std::string library_text(Failure failure, std::string_view detail);

// The text of a failure to start playing.
std::string play_text(Failure failure, std::string_view detail);

// The text of a stream that could not be built on device `name`: another
// program holding the device is told as such, anything else passes as it is.
std::string build_text(std::string_view name, std::string_view text);

// "{name} plays at {device rate} Hz, not {rate}".
std::string rate_text(std::string_view name, double device_rate, double rate);

}  // namespace shared_text

}  // namespace corvalune::devices
