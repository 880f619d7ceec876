/*
 * Installs handlers that discard ALSA library errors and JACK errors and info messages, once per
 * process through a static once_flag, so repeated calls do nothing.
 */
#include "app/devices/library_messages.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

namespace corvalune::devices {
namespace {

void drop_alsa(const char*, int, const char*, int, const char*, ...) {}

void drop_jack(const char*) {}

}  // namespace

void drop_library_messages() {
    static std::once_flag set;
    std::call_once(set, [] {
        snd_lib_error_set_handler(drop_alsa);
        jack_set_error_function(drop_jack);
        jack_set_info_function(drop_jack);
    });
}

}  // namespace corvalune::devices
