// The exclusive output's sound system on ALSA: the default card's hw: PCM,
// its hardware parameters, and its mixer for the endpoint volume.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>

#include "app/devices/exclusive.hpp"

namespace corvalune::devices::alsa {

namespace {

// Maps each sample format to ALSA's little-endian code: int24_in_32 is three bytes in a four-byte
// slot (S24_LE), and int24_packed is three bytes per sample (S24_3LE).
snd_pcm_format_t alsa_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::float32:
        return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::int32:
        return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::int24_in_32:
        return SND_PCM_FORMAT_S24_LE;
    case SampleFormat::int24_packed:
        return SND_PCM_FORMAT_S24_3LE;
    case SampleFormat::int16:
        return SND_PCM_FORMAT_S16_LE;
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

// Owns one hardware-parameter block for the length of a call; p stays null when the allocation
// fails, which restrict reports as -ENOMEM.
struct HwParams {
    snd_pcm_hw_params_t* p = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&p); }
    ~HwParams() { snd_pcm_hw_params_free(p); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
};

class AlsaPcm final : public Pcm {
public:
    // Takes ownership of an open PCM; the destructor drops any queued frames and then closes it.
    explicit AlsaPcm(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~AlsaPcm() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    AlsaPcm(const AlsaPcm&) = delete;
    AlsaPcm& operator=(const AlsaPcm&) = delete;

    // Only narrows a fresh parameter block and never installs it, so probing leaves the device's
    // settings as they were.
    bool takes(SampleFormat format, std::uint32_t rate) override {
        HwParams hw;
        return restrict(hw, format, rate) == 0;
    }

    // Returns the smallest period in frames for this format and rate, or a negative ALSA error.
    std::int64_t smallest_period(SampleFormat format, std::uint32_t rate) override {
        HwParams hw;
        if (const int e = restrict(hw, format, rate); e < 0) return e;
        snd_pcm_uframes_t frames = 0;
        int dir = 0;
        if (const int e = snd_pcm_hw_params_get_period_size_min(hw.p, &frames, &dir); e < 0) return e;
        // A minimum given as "just above" means the next whole frame.
        return static_cast<std::int64_t>(frames) + (dir > 0 ? 1 : 0);
    }

    // Installs the format and rate with a period near the one asked for; it returns the period
    // ALSA chose, which may differ from period, or a negative error.
    std::int64_t set_up(SampleFormat format, std::uint32_t rate, std::uint32_t period) override {
        HwParams hw;
        if (const int e = restrict(hw, format, rate); e < 0) return e;
        snd_pcm_uframes_t frames = period;
        int dir = 0;
        if (const int e = snd_pcm_hw_params_set_period_size_near(pcm_, hw.p, &frames, &dir); e < 0) return e;
        // Asks for two periods in the buffer; the near setter may settle on another count the
        // device supports.
        unsigned int periods = 2;
        if (const int e = snd_pcm_hw_params_set_periods_near(pcm_, hw.p, &periods, nullptr); e < 0) return e;
        if (const int e = snd_pcm_hw_params(pcm_, hw.p); e < 0) return e;
        snd_pcm_uframes_t buffer = 0;
        snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);

        snd_pcm_sw_params_t* sw = nullptr;
        if (const int e = snd_pcm_sw_params_malloc(&sw); e < 0) return e;
        // Starts from the software parameters now in force, so only avail_min and the start
        // threshold change.
        snd_pcm_sw_params_current(pcm_, sw);
        // Ready when one period has room; started by start() alone.
        snd_pcm_sw_params_set_avail_min(pcm_, sw, frames);
        snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer + 1);
        const int e = snd_pcm_sw_params(pcm_, sw);
        snd_pcm_sw_params_free(sw);
        if (e < 0) return e;
        return static_cast<std::int64_t>(frames);
    }

    // Blocks up to timeout_ms for avail_min frames of room; any positive result becomes 1, 0 means
    // the time ran out, and a negative value is an ALSA error.
    int wait(int timeout_ms) override {
        const int r = snd_pcm_wait(pcm_, timeout_ms);
        return r > 0 ? 1 : r;
    }

    // Blocking interleaved write; it returns the frames written or a negative error such as -EPIPE
    // on an underrun, which recover takes.
    std::int64_t write(std::span<const std::byte> bytes, std::uint32_t frames) override {
        return snd_pcm_writei(pcm_, bytes.data(), frames);
    }

    int start() override { return snd_pcm_start(pcm_); }

    // The silent flag 1 keeps alsa-lib from printing a message while it recovers; 0 means the
    // stream is usable again.
    int recover(int error) override { return snd_pcm_recover(pcm_, error, 1); }

private:
    // Stereo, interleaved, `format`, exactly `rate` with no resampling.
    int restrict(HwParams& hw, SampleFormat format, std::uint32_t rate) {
        // Each setter below narrows the configuration space, and the first one that fails returns
        // its negative error.
        if (hw.p == nullptr) return -ENOMEM;
        if (const int e = snd_pcm_hw_params_any(pcm_, hw.p); e < 0) return e;
        // With resampling off, set_rate accepts only rates the hardware runs itself.
        if (const int e = snd_pcm_hw_params_set_rate_resample(pcm_, hw.p, 0); e < 0) return e;
        if (const int e = snd_pcm_hw_params_set_access(pcm_, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0) return e;
        if (const int e = snd_pcm_hw_params_set_format(pcm_, hw.p, alsa_format(format)); e < 0) return e;
        if (const int e = snd_pcm_hw_params_set_channels(pcm_, hw.p, 2); e < 0) return e;
        return snd_pcm_hw_params_set_rate(pcm_, hw.p, rate, 0);
    }

    snd_pcm_t* pcm_;
};

// The card's playback element that stands for the endpoint volume: the
// first of the usual master names, else the first with a playback volume.
snd_mixer_elem_t* playback_element(snd_mixer_t* mixer) {
    // Each name is looked for over all the elements before the next is tried, so Master wins even
    // when PCM comes earlier on the card.
    for (const char* name : {"Master", "PCM", "Speaker", "Headphone"}) {
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
            if (snd_mixer_selem_has_playback_volume(e) && std::string_view(snd_mixer_selem_get_name(e)) == name) {
                return e;
            }
        }
    }
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
        if (snd_mixer_selem_has_playback_volume(e)) return e;
    }
    return nullptr;
}

class AlsaVolume final : public VolumeControl {
public:
    // Owns the mixer and closes it in the destructor; the element belongs to that mixer and lives
    // as long as it.
    AlsaVolume(snd_mixer_t* mixer, snd_mixer_elem_t* element) : mixer_(mixer), element_(element) {}
    ~AlsaVolume() override { snd_mixer_close(mixer_); }
    AlsaVolume(const AlsaVolume&) = delete;
    AlsaVolume& operator=(const AlsaVolume&) = delete;

    MixerReading read() override {
        // Takes in pending mixer events first, so the values read below are current.
        snd_mixer_handle_events(mixer_);
        MixerReading reading;
        // Only the front-left channel is read, and it stands for the whole element.
        const auto channel = SND_MIXER_SCHN_FRONT_LEFT;
        if (snd_mixer_selem_has_playback_switch(element_)) {
            int on = 1;
            if (snd_mixer_selem_get_playback_switch(element_, channel, &on) == 0) reading.mute = on == 0;
        }
        long lo = 0;
        long hi = 0;
        long value = 0;
        if (snd_mixer_selem_get_playback_volume_range(element_, &lo, &hi) == 0 && hi > lo &&
            snd_mixer_selem_get_playback_volume(element_, channel, &value) == 0) {
            // The raw step's place in the range: a range of 0..87 at step 58 gives about 0.67;
            // when hi is not above lo, scalar keeps its default.
            reading.scalar = static_cast<double>(value - lo) / static_cast<double>(hi - lo);
        }
        long centi_db = 0;
        if (snd_mixer_selem_get_playback_dB(element_, channel, &centi_db) == 0) {
            // ALSA gives hundredths of a decibel, so -1250 becomes -12.5.
            reading.db = static_cast<double>(centi_db) / 100.0;
        }
        return reading;
    }

private:
    snd_mixer_t* mixer_;
    snd_mixer_elem_t* element_;
};

// The card's mixer, attached and loaded; null when it cannot be had.
snd_mixer_t* open_mixer(const std::string& id) {
    snd_mixer_t* mixer = nullptr;
    // Opens, attaches the card, registers simple elements and loads them, in that order; a failure
    // in any later step closes the mixer made so far.
    if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
    if (snd_mixer_attach(mixer, id.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer) < 0) {
        snd_mixer_close(mixer);
        return nullptr;
    }
    return mixer;
}

// The default card's index: ALSA_PCM_CARD or ALSA_CARD, then the
// configuration's defaults.pcm.card, then the first card; -1 when none.
int default_card() {
    for (const char* variable : {"ALSA_PCM_CARD", "ALSA_CARD"}) {
        const char* value = std::getenv(variable);
        // An empty or unknown card name falls through to the next source.
        if (value != nullptr && *value != '\0') {
            const int card = snd_card_get_index(value);
            if (card >= 0) return card;
        }
    }
    if (snd_config_update() >= 0 && snd_config != nullptr) {
        snd_config_t* node = nullptr;
        if (snd_config_search(snd_config, "defaults.pcm.card", &node) >= 0) {
            long index = -1;
            const char* text = nullptr;
            // defaults.pcm.card may be a number or a card's name; a number counts only when
            // snd_card_load finds that card.
            if (snd_config_get_integer(node, &index) >= 0 && snd_card_load(static_cast<int>(index))) {
                return static_cast<int>(index);
            }
            if (snd_config_get_string(node, &text) >= 0 && text != nullptr) {
                const int card = snd_card_get_index(text);
                if (card >= 0) return card;
            }
        }
    }
    int card = -1;
    // Counting from -1, snd_card_next gives the first card's index, or leaves -1 when there is no
    // card.
    if (snd_card_next(&card) < 0) return -1;
    return card;
}

class AlsaSystem final : public System {
public:
    Result<Endpoint> default_device() override {
        const int card = default_card();
        if (card < 0) return Error{"no audio output device"};
        Endpoint endpoint;
        // The raw hw: device of the card, such as hw:0, which bypasses alsa-lib's plug and dmix
        // layers.
        endpoint.id = "hw:" + std::to_string(card);
        char* name = nullptr;
        if (snd_card_get_name(card, &name) == 0 && name != nullptr) {
            endpoint.name = name;
            // snd_card_get_name returns a malloc'd copy, so it is freed once it has been copied.
            std::free(name);
        }
        return endpoint;
    }

    std::unique_ptr<Pcm> open(const Endpoint& endpoint, int& error) override {
        // Opened without blocking, so that a device another program holds
        // answers EBUSY at once instead of waiting until it is free; the
        // stream itself then blocks in its writes as usual.
        snd_pcm_t* pcm = nullptr;
        error = snd_pcm_open(&pcm, endpoint.id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (error < 0) return nullptr;
        // Switches back to blocking mode right after the open; a failure closes the PCM and hands
        // the error back through error.
        error = snd_pcm_nonblock(pcm, 0);
        if (error < 0) {
            snd_pcm_close(pcm);
            return nullptr;
        }
        return std::make_unique<AlsaPcm>(pcm);
    }

    bool soft_volume(const Endpoint& endpoint) override {
        // A volume control made in software by alsa-lib (softvol) is a user
        // control: opening hw: bypasses it, so the program applies it. A
        // control of the card itself is hardware volume.
        snd_mixer_t* mixer = open_mixer(endpoint.id);
        if (mixer == nullptr) return false;
        bool user = false;
        if (snd_mixer_elem_t* element = playback_element(mixer)) {
            // A mixer element's name plus " Playback Volume" gives the control's name, so Master
            // becomes "Master Playback Volume".
            const std::string name = std::string(snd_mixer_selem_get_name(element)) + " Playback Volume";
            snd_ctl_t* ctl = nullptr;
            if (snd_ctl_open(&ctl, endpoint.id.c_str(), 0) >= 0) {
                snd_ctl_elem_info_t* info = nullptr;
                if (snd_ctl_elem_info_malloc(&info) >= 0) {
                    snd_ctl_elem_info_set_interface(info, SND_CTL_ELEM_IFACE_MIXER);
                    snd_ctl_elem_info_set_name(info, name.c_str());
                    // A control that cannot be looked up counts as hardware volume.
                    if (snd_ctl_elem_info(ctl, info) >= 0) user = snd_ctl_elem_info_is_user(info) != 0;
                    snd_ctl_elem_info_free(info);
                }
                snd_ctl_close(ctl);
            }
        }
        snd_mixer_close(mixer);
        return user;
    }

    std::unique_ptr<VolumeControl> volume(const Endpoint& endpoint) override {
        snd_mixer_t* mixer = open_mixer(endpoint.id);
        if (mixer == nullptr) return nullptr;
        snd_mixer_elem_t* element = playback_element(mixer);
        // Without an element that has a playback volume there is no control, and the mixer is
        // closed here.
        if (element == nullptr) {
            snd_mixer_close(mixer);
            return nullptr;
        }
        return std::make_unique<AlsaVolume>(mixer, element);
    }

    std::uint32_t mix_rate() override {
        // ALSA's own mixer (dmix) runs at defaults.pcm.dmix.rate, 48000 Hz
        // unless configured.
        snd_config_t* node = nullptr;
        long rate = 0;
        if (snd_config_update() >= 0 && snd_config != nullptr &&
            snd_config_search(snd_config, "defaults.pcm.dmix.rate", &node) >= 0 &&
            snd_config_get_integer(node, &rate) >= 0 && rate > 0 && rate <= 1000000) {
            return static_cast<std::uint32_t>(rate);
        }
        return 48000;
    }

    std::string error_text(int error) override {
        // ALSA errors are negative, so -16 becomes "Device or resource busy (error 16)".
        return std::string(snd_strerror(error)) + " (error " + std::to_string(-error) + ")";
    }
};

}  // namespace

System& system_alsa() {
    // One AlsaSystem for the process, built on the first call and kept until exit.
    static AlsaSystem system;
    return system;
}

}  // namespace corvalune::devices::alsa
