#pragma once
// The exclusive output: the default card's hw: device opened directly (on
// Linux a hw: device is exclusive by nature: a second open is refused as
// busy), in the finest stereo format it takes at the player's rate, with its
// smallest period, fed period by period from the player's ring by one thread
// that converts, dithers, follows a software endpoint volume, counts late
// periods and reopens the device after any failure.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/devices/back_end_thread.hpp"
#include "app/devices/convert.hpp"
#include "app/devices/pace.hpp"
#include "app/devices/source.hpp"
#include "engine/util/result.hpp"

namespace corvalune::devices::alsa {

// What the thread asks of one opened hardware output. Errors are negative
// errno values, as ALSA gives them.
class Pcm {
public:
    virtual ~Pcm() = default;
    // Whether the device takes interleaved stereo in `format` at exactly `rate`.
    virtual bool takes(SampleFormat format, std::uint32_t rate) = 0;
    // The smallest period (frames) the device allows in that format and rate,
    // or a negative error.
    virtual std::int64_t smallest_period(SampleFormat format, std::uint32_t rate) = 0;
    // Sets the device up: stereo `format` at `rate`, a period as near `period`
    // frames as the device aligns it, two periods of buffer, started only by
    // start(). Gives the period the device took, or a negative error.
    virtual std::int64_t set_up(SampleFormat format, std::uint32_t rate, std::uint32_t period) = 0;
    // Waits at most `timeout_ms` for room for one period: 1 ready, 0 timed
    // out, or a negative error.
    virtual int wait(int timeout_ms) = 0;
    // Writes `frames` frames of converted samples; the frames written or a
    // negative error (-EPIPE: the device ran dry).
    virtual std::int64_t write(std::span<const std::byte> bytes, std::uint32_t frames) = 0;
    virtual int start() = 0;
    // Makes a device that ran dry (or was suspended) ready for writing again.
    virtual int recover(int error) = 0;
};

// The card's mixer as the volume watcher reads it: each part may fail alone.
struct MixerReading {
    std::optional<bool> mute;
    std::optional<double> scalar;  // 0..1
    std::optional<double> db;
};

class VolumeControl {
public:
    virtual ~VolumeControl() = default;
    virtual MixerReading read() = 0;
};

struct Endpoint {
    std::string name;  // empty when it cannot be had
    std::string id;    // the hw: name, e.g. "hw:0"
};

// The sound system: the real one on ALSA, or a test's.
class System {
public:
    virtual ~System() = default;
    // The default card, or Err "no audio output device".
    virtual Result<Endpoint> default_device() = 0;
    // Opens the endpoint's PCM for playback; null with `error` set (negative
    // errno) on failure.
    virtual std::unique_ptr<Pcm> open(const Endpoint& endpoint, int& error) = 0;
    // True when the card's playback volume is a software control that
    // nothing applies to a hw: device, so the program applies it itself.
    virtual bool soft_volume(const Endpoint& endpoint) = 0;
    // The card's playback volume and mute, or null when it has none.
    virtual std::unique_ptr<VolumeControl> volume(const Endpoint& endpoint) = 0;
    // The rate the system's own mixer runs at.
    virtual std::uint32_t mix_rate() = 0;
    // The system's text of an error number.
    virtual std::string error_text(int error) = 0;
};

// The ALSA sound system of this machine.
System& system_alsa();

// One open exclusive stream, set up but not started.
struct Stream {
    Endpoint endpoint;
    std::unique_ptr<Pcm> pcm;
    std::uint32_t frames = 0;  // one period
    bool soft_volume = false;
    SampleFormat format = SampleFormat::float32;
};

// The first format of the table that the device takes at `rate`.
std::optional<SampleFormat> finest(Pcm& pcm, std::uint32_t rate);

// Opens the default card at `rate` in its finest format and smallest period.
Result<Stream> open(System& system, std::uint32_t rate);

// The rate the exclusive output can run at: the system mixer's rate, else
// 48000, 44100 or 96000 Hz, the first at which the card takes a stereo format.
Result<double> rate(System& system);

// The text of a failure (negative errno) to open or set up device `name` at `rate`.
std::string open_error_text(System& system, std::string_view name, std::uint32_t rate, int error);

// "{name} (exclusive: {ms} ms at a time, {format name})".
std::string description(const Stream& stream, std::uint32_t rate);

// The endpoint volume from a mixer reading: 0 when muted or at the bottom,
// else the dB level as a gain of at most 1, else unchanged.
float volume_from(const MixerReading& reading, float previous);

// The volume watcher's body: every 30 ms until `stop`, the control's volume
// into `volume`.
void watch_volume(VolumeControl& control, const std::atomic<bool>& stop, std::atomic<float>& volume, Pace& pace);

// The first outcome of the exclusive thread: the description, or the error.
using Reply = std::promise<Result<std::string>>;

// Raises the calling thread's priority: the player's real-time raise for its
// sound threads, called once the stream is open.
using Raise = void (*)();

// The exclusive thread's body; returns when `stop` is set or the first open failed.
void start(Reply reply, const std::atomic<bool>& stop, std::unique_ptr<Source> feed, std::uint32_t rate,
           Raise raise = nullptr, System& system = system_alsa(), Pace& pace = real_pace());

// The player's handle on the exclusive thread: destroying it sets the stop
// flag and joins the thread (within one period, or about 10 ms while closed;
// a thread stuck in the system is let go after kBackEndStopWithin).
class Exclusive {
public:
    Exclusive(std::unique_ptr<Source> feed, std::uint32_t rate, Reply reply, Raise raise = nullptr,
              System& system = system_alsa(), Pace& pace = real_pace());
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    BackEndThread thread_;
};

}  // namespace corvalune::devices::alsa
