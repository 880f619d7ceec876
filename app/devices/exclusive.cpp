#include "app/devices/exclusive.hpp"

#include <cerrno>
#include <vector>

#include "engine/util/dmath.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::devices::alsa {

namespace {

using std::chrono::milliseconds;

constexpr int event_timeout_ms = 500;
constexpr Nanos drain_sleep = milliseconds(10);
constexpr Nanos reopen_spacing = milliseconds(500);
constexpr Nanos watch_sleep = milliseconds(30);
// The first buffers of a stream go out while the device starts up; they are
// never counted late.
constexpr std::uint64_t unmeasured_buffers = 20;

}  // namespace

std::optional<SampleFormat> finest(Pcm& pcm, std::uint32_t rate) {
    for (const SampleFormat format : all_formats) {
        if (pcm.takes(format, rate)) return format;
    }
    return std::nullopt;
}

std::string open_error_text(System& system, std::string_view name, std::uint32_t rate, int error) {
    const std::string who(name);
    // The errno values that stand for the endpoint's own refusals:
    //   EINVAL         the format or rate was refused (unsupported format)
    //   EBUSY          another program holds the device (device in use)
    //   EACCES, EPERM  the device file may not be opened (exclusive mode not
    //                  allowed); its access rights take the place of Windows'
    //                  advanced settings
    switch (-error) {
    case EINVAL:
        return who + ": does not take " + std::to_string(rate) + " Hz in exclusive mode";
    case EBUSY:
        return who + ": in use by another program in exclusive mode";
    case EACCES:
    case EPERM:
        return who + ": the system does not let this program take this device for itself (its access rights)";
    default:
        return who + ": exclusive mode failed (" + system.error_text(error) + ")";
    }
}

Result<Stream> open(System& system, std::uint32_t rate) {
    Result<Endpoint> endpoint = system.default_device();
    if (!endpoint) return Error{endpoint.error()};
    const std::string& name = endpoint->name;
    int error = 0;
    std::unique_ptr<Pcm> pcm = system.open(*endpoint, error);
    if (!pcm) return Error{open_error_text(system, name, rate, error)};
    const std::optional<SampleFormat> format = finest(*pcm, rate);
    if (!format) return Error{open_error_text(system, name, rate, -EINVAL)};
    const std::int64_t smallest = pcm->smallest_period(*format, rate);
    if (smallest < 0) return Error{open_error_text(system, name, rate, static_cast<int>(smallest))};
    const std::int64_t period = pcm->set_up(*format, rate, static_cast<std::uint32_t>(smallest));
    if (period <= 0) return Error{open_error_text(system, name, rate, period < 0 ? static_cast<int>(period) : -EINVAL)};

    Stream stream;
    stream.soft_volume = system.soft_volume(*endpoint);
    stream.endpoint = std::move(*endpoint);
    stream.pcm = std::move(pcm);
    stream.frames = static_cast<std::uint32_t>(period);
    stream.format = *format;
    return stream;
}

Result<double> rate(System& system) {
    Result<Endpoint> endpoint = system.default_device();
    if (!endpoint) return Error{endpoint.error()};
    int error = 0;
    std::unique_ptr<Pcm> pcm = system.open(*endpoint, error);
    if (!pcm) return Error{open_error_text(system, endpoint->name, system.mix_rate(), error)};
    for (const std::uint32_t r : {system.mix_rate(), 48000u, 44100u, 96000u}) {
        if (finest(*pcm, r)) return static_cast<double>(r);
    }
    return Error{endpoint->name + ": no stereo format taken in exclusive mode"};
}

std::string description(const Stream& stream, std::uint32_t rate) {
    const double ms = static_cast<double>(stream.frames) * 1000.0 / static_cast<double>(rate);
    return stream.endpoint.name + " (exclusive: " + num::format_plain(ms) + " ms at a time, " +
           std::string(format_name(stream.format)) + ")";
}

float volume_from(const MixerReading& reading, float previous) {
    if (reading.mute && *reading.mute) return 0.0f;
    if (reading.scalar && *reading.scalar <= 0.0) return 0.0f;
    if (reading.db) return static_cast<float>(num::min(dm::pow(10.0, *reading.db / 20.0), 1.0));
    return previous;
}

void watch_volume(VolumeControl& control, const std::atomic<bool>& stop, std::atomic<float>& volume, Pace& pace) {
    while (!stop.load()) {
        volume.store(volume_from(control.read(), volume.load()));
        pace.sleep(watch_sleep);
    }
}

namespace {

// The thread's state across streams.
class Output {
public:
    Output(const std::atomic<bool>& stop, Source& feed, std::uint32_t rate, System& system, Pace& pace)
        : stop_(stop), feed_(feed), rate_(rate), system_(system), pace_(pace) {}

    void run(Stream first) {
        std::optional<Stream> stream(std::move(first));
        Nanos last_attempt = pace_.now();
        while (!stop_.load()) {
            if (stream) {
                play(*stream);
                stream.reset();
                last_attempt = pace_.now();
                continue;
            }
            // 10 ms of sound thrown away keep the ring moving and the clock going.
            scratch_.resize(2 * static_cast<std::size_t>(rate_ / 100));
            feed_.fill(scratch_, 2);
            pace_.sleep(drain_sleep);
            if (pace_.now() - last_attempt > reopen_spacing) {
                Result<Stream> again = open(system_, rate_);
                if (again) stream.emplace(std::move(*again));
                last_attempt = pace_.now();
            }
        }
    }

private:
    // Plays `stream` until it fails or the stop flag is set.
    void play(Stream& stream) {
        Pcm& pcm = *stream.pcm;
        const std::uint32_t frames = stream.frames;
        scratch_.resize(2 * static_cast<std::size_t>(frames));
        bytes_.assign(frame_bytes(stream.format) * frames, std::byte{0});

        // A card whose volume nothing applies gets it applied here, followed
        // by a watcher that lives exactly as long as this stream.
        std::atomic<float> volume{0.0f};
        std::atomic<bool> watcher_stop{false};
        std::unique_ptr<VolumeControl> control;
        std::thread watcher;
        if (stream.soft_volume) {
            control = system_.volume(stream.endpoint);
            if (control) {
                watcher = std::thread([&] { watch_volume(*control, watcher_stop, volume, real_pace()); });
            }
        } else {
            volume.store(1.0f);
        }
        struct Joiner {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Joiner() {
                stop.store(true);
                if (thread.joinable()) thread.join();
            }
        } joiner{watcher_stop, watcher};

        // A followed volume starts from silence and ramps to the first reading.
        float previous = stream.soft_volume ? 0.0f : 1.0f;
        const auto period = std::chrono::duration_cast<Nanos>(
            std::chrono::duration<double>(static_cast<double>(frames) / static_cast<double>(rate_)));

        // One period of silence goes out first, then the device starts.
        if (!restart(pcm, frames)) return;
        Nanos previous_wake = pace_.now();
        std::uint64_t delivered = 0;
        if (stop_.load()) return;
        for (;;) {
            const int ready = pcm.wait(event_timeout_ms);
            if (ready != 1 && !(ready < 0 && recovered(pcm, ready, frames))) return;
            const Nanos now = pace_.now();
            if (delivered > unmeasured_buffers && now - previous_wake > 2 * period && feed_.started()) {
                feed_.count_dropout();
            }
            feed_.fill(scratch_, 2);
            const float next = volume.load();
            const float step = (next - previous) / static_cast<float>(frames > 0 ? frames : 1);
            convert(scratch_, previous, step, stream.format, dither_, bytes_);
            const std::int64_t written = pcm.write(bytes_, frames);
            if (written < 0 && !recovered(pcm, static_cast<int>(written), frames)) return;
            ++delivered;
            previous = next;
            previous_wake = now;
            if (stop_.load()) return;
        }
    }

    // Writes one period of silence and starts the device.
    bool restart(Pcm& pcm, std::uint32_t frames) {
        silence_.assign(bytes_.size(), std::byte{0});
        return pcm.write(silence_, frames) >= 0 && pcm.start() >= 0;
    }

    // A device that ran dry (EPIPE) or was suspended (ESTRPIPE) is made ready
    // again and restarted, the way a Windows endpoint just plays on; any other
    // error closes the stream.
    bool recovered(Pcm& pcm, int error, std::uint32_t frames) {
        if (error != -EPIPE && error != -ESTRPIPE) return false;
        return pcm.recover(error) >= 0 && restart(pcm, frames);
    }

    const std::atomic<bool>& stop_;
    Source& feed_;
    const std::uint32_t rate_;
    System& system_;
    Pace& pace_;
    std::vector<float> scratch_;
    std::vector<std::byte> bytes_;
    std::vector<std::byte> silence_;
    Dither dither_;
};

}  // namespace

void start(Reply reply, const std::atomic<bool>& stop, std::unique_ptr<Source> feed, std::uint32_t rate,
           Raise raise, System& system, Pace& pace) {
    Result<Stream> first = open(system, rate);
    if (!first) {
        reply.set_value(Error{first.error()});
        return;
    }
    reply.set_value(description(*first, rate));
    if (raise != nullptr) raise();
    Output output(stop, *feed, rate, system, pace);
    output.run(std::move(*first));
}

Exclusive::Exclusive(std::unique_ptr<Source> feed, std::uint32_t rate, Reply reply, Raise raise, System& system,
                     Pace& pace)
    : stop_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = BackEndThread([stop = stop_, feed = std::move(feed), rate, reply = std::move(reply), raise, &system,
                             &pace]() mutable {
        // A thread that fails ends quietly; a first open it never reported
        // reaches the player as a broken reply.
        try {
            start(std::move(reply), *stop, std::move(feed), rate, raise, system, pace);
        } catch (...) {
        }
    });
}

// The thread is then ended as BackEndThread ends it.
Exclusive::~Exclusive() { stop_->store(true); }

}  // namespace corvalune::devices::alsa
