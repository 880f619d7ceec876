// MIDI input ports through RtMidi, on the ALSA sequencer or JACK.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <mutex>
#include <optional>

#include "app/devices/midi_input.hpp"

namespace corvalune::devices::midi {

namespace {

constexpr const char* client_name = "Corvalune";

std::string api_name(RtMidi::Api api) {
    switch (api) {
    case RtMidi::LINUX_ALSA:
        return "ALSA sequencer";
    case RtMidi::UNIX_JACK:
        return "JACK";
    default:
        return RtMidi::getApiDisplayName(api);
    }
}

// What the library reports while it is asked. Its error callback, set on
// every client as soon as it is made, takes them all (warnings too): without
// one the library writes each to standard error, and a list that is looked at
// again and again would flood it.
struct Reported {
    std::optional<std::pair<RtMidiError::Type, std::string>> error;
    bool warned = false;
};

void on_error(RtMidiError::Type type, const std::string& text, void* user) {
    auto* reported = static_cast<Reported*>(user);
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
        reported->warned = true;
        return;
    }
    if (!reported->error) reported->error.emplace(type, text);
}

// Why a back end did not start, in the listing's sentence.
std::string down_phrase(RtMidi::Api api) {
    switch (api) {
    case RtMidi::LINUX_ALSA:
        return "the ALSA sequencer could not be opened";
    case RtMidi::UNIX_JACK:
        return "no JACK server is running";
    default:
        return RtMidi::getApiDisplayName(api) + " did not start";
    }
}

// The texts of a port that cannot be opened, with the library's words in the
// place of Windows MM's.
std::string open_text(RtMidi::Api api, RtMidiError::Type type, const std::string& text) {
    if (type == RtMidiError::INVALID_PARAMETER) return "invalid port";
    if (text.find("starting") != std::string::npos) return "could not start " + api_name(api) + " MIDI input port";
    return "could not create " + api_name(api) + " MIDI input port";
}

std::vector<std::string> names_of(RtMidiIn& in) {
    std::vector<std::string> names;
    const unsigned int count = in.getPortCount();
    for (unsigned int i = 0; i < count; ++i) names.push_back(in.getPortName(i));
    return names;
}

// Whether the back end answers now, asked of it the way RtMidi would ask.
// RtMidi writes its own text to standard error when it cannot make a client,
// before the client exists to take a callback, so a back end that is down
// must be found before RtMidi is asked. (What ALSA and JACK write themselves
// goes to the functions the program gives them, library_messages.hpp.)
bool answers(RtMidi::Api api) {
    switch (api) {
    case RtMidi::LINUX_ALSA: {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
        snd_seq_close(seq);
        return true;
    }
    case RtMidi::UNIX_JACK: {
        jack_client_t* client = jack_client_open(client_name, JackNoStartServer, nullptr);
        if (client == nullptr) return false;
        jack_client_close(client);
        return true;
    }
    default:
        return true;
    }
}

// The clients of each compiled API that starts here (the ALSA sequencer is
// missing on a machine without sound hardware, JACK without a server), each
// with its error callback set; `down` hears of a back end that does not
// answer or a client that cannot be made.
template <typename Visit, typename Down>
void each_client(Visit visit, Down down) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    for (const RtMidi::Api api : apis) {
        if (!answers(api)) {
            down(api);
            continue;
        }
        std::unique_ptr<RtMidiIn> in;
        try {
            in = std::make_unique<RtMidiIn>(api, client_name);
        } catch (const RtMidiError&) {
            down(api);
            continue;
        }
        // Outlives the client, unless the visit keeps both.
        auto reported = std::make_unique<Reported>();
        in->setErrorCallback(on_error, reported.get());
        if (visit(api, std::move(in), reported)) return;
    }
}

template <typename Visit>
void each_client(Visit visit) {
    each_client(visit, [](RtMidi::Api) {});
}

struct Receiver {
    std::function<void(std::span<const std::uint8_t>)> receive;
};

void on_message(double, std::vector<unsigned char>* message, void* user) {
    if (message == nullptr) return;
    static_cast<Receiver*>(user)->receive(std::span<const std::uint8_t>(message->data(), message->size()));
}

class RtConnection final : public MidiConnection {
public:
    RtConnection(std::unique_ptr<RtMidiIn> in, std::unique_ptr<Receiver> receiver, std::unique_ptr<Reported> reported)
        : in_(std::move(in)), receiver_(std::move(receiver)), reported_(std::move(reported)) {}
    ~RtConnection() override {
        in_->cancelCallback();
        in_->closePort();
    }

private:
    std::unique_ptr<RtMidiIn> in_;
    std::unique_ptr<Receiver> receiver_;
    std::unique_ptr<Reported> reported_;
};

class RtMidiSystem final : public MidiSystem {
public:
    std::vector<std::string> ports() override {
        // The first API with ports is the one whose ports are listed.
        std::vector<std::string> names;
        std::vector<RtMidi::Api> down;
        bool up = false;
        each_client(
            [&](RtMidi::Api api, std::unique_ptr<RtMidiIn> in, std::unique_ptr<Reported>& reported) {
                names = names_of(*in);
                if (names.empty() && (reported->error || reported->warned)) {
                    down.push_back(api);
                    return false;
                }
                up = true;
                return !names.empty();
            },
            [&](RtMidi::Api api) { down.push_back(api); });

        std::optional<std::string> fault;
        if (!up && !down.empty()) {
            std::string phrases;
            for (std::size_t i = 0; i < down.size(); ++i) {
                if (i > 0) phrases += i + 1 == down.size() ? " and " : ", ";
                phrases += down_phrase(down[i]);
            }
            fault = "No MIDI input can be listed: " + phrases + ".";
        }
        const std::lock_guard hold(lock_);
        fault_ = std::move(fault);
        return names;
    }

    std::optional<std::string> listing_fault() const override {
        const std::lock_guard hold(lock_);
        return fault_;
    }

    Result<std::unique_ptr<MidiConnection>> open(const std::string& name,
                                                 std::function<void(std::span<const std::uint8_t>)> receive) override {
        std::optional<Result<std::unique_ptr<MidiConnection>>> result;
        each_client([&](RtMidi::Api api, std::unique_ptr<RtMidiIn> in, std::unique_ptr<Reported>& reported) {
            const std::vector<std::string> names = names_of(*in);
            if (names.empty()) return false;
            // The port's current number: it may have gone since the listing.
            std::size_t index = 0;
            while (index < names.size() && names[index] != name) ++index;
            if (index == names.size()) {
                result.emplace(Error{"invalid port"});
                return true;
            }
            // Only what opening the port reports counts.
            reported->error.reset();
            auto receiver = std::make_unique<Receiver>(Receiver{std::move(receive)});
            in->setCallback(on_message, receiver.get());
            try {
                in->openPort(static_cast<unsigned int>(index), "input");
            } catch (const RtMidiError& e) {
                reported->error.emplace(e.getType(), e.getMessage());
            }
            if (reported->error || !in->isPortOpen()) {
                const auto [type, text] =
                    reported->error.value_or(std::pair{RtMidiError::DRIVER_ERROR, std::string()});
                result.emplace(Error{open_text(api, type, text)});
                return true;
            }
            result.emplace(std::make_unique<RtConnection>(std::move(in), std::move(receiver), std::move(reported)));
            return true;
        });
        if (!result) return Error{"invalid port"};
        return std::move(*result);
    }

private:
    mutable std::mutex lock_;
    std::optional<std::string> fault_;
};

}  // namespace

MidiSystem& midi_system() {
    static RtMidiSystem system;
    return system;
}

}  // namespace corvalune::devices::midi
