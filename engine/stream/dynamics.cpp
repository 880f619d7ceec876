/*
 * Measures how loud a dry engine plays at each velocity and caches the resulting curve. Three keys
 * are rendered on their own threads, each playing one strike per test velocity. The loudest
 * K-weighted window after each strike is taken, and each key's levels are set relative to its top
 * velocity. These are averaged over the keys, made non-decreasing and interpolated to every
 * velocity. levels() is the entry point: it looks in a process-wide map, then in a disk file named
 * by a hash of the key and the running program, and only then measures, publishing the result to
 * both.
 */
#include "engine/stream/dynamics.hpp"

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "engine/dsp/loudness.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/util/disk_cache.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/siphash.hpp"

namespace corvalune::stream::dynamics {

namespace {

constexpr double kNoteSpacing = 0.8;  // s between strikes
constexpr double kNoteLength = 0.45;  // s from strike to release
constexpr double kTail = 0.6;         // s rendered at most after the last event
constexpr double kWindow = 0.4;       // s of a loudness window
constexpr double kStep = 0.01;        // s between windows
constexpr double kReach = 0.6;        // s after a strike that windows may cover
constexpr double kSilentDb = -300.0;

// The program version: a new build never reads an older build's files.
constexpr std::string_view kVersion = "1.2.0";
constexpr std::string_view kFolder = "corvalune-dynamics";
// Seconds from 1601-01-01 (where file times count from) to 1970-01-01.
constexpr std::int64_t kFileTimeEpoch = 11644473600;

// Power is floored at 1e-30, so a silent window reads -300 dB instead of minus infinity.
double db(double power) { return 10.0 * dm::log10(num::max(power, 1e-30)); }

// The program file's last write as a count of 100 ns since 1601.
std::uint64_t file_time(const struct timespec& t) {
    // The Unix seconds are shifted to the 1601 epoch and scaled to 100 ns ticks, and the
    // nanoseconds are added in 100 ns ticks.
    return static_cast<std::uint64_t>((static_cast<std::int64_t>(t.tv_sec) + kFileTimeEpoch) * 10'000'000 +
                                      static_cast<std::int64_t>(t.tv_nsec) / 100);
}

// The key of a set already reset.
std::string joined_key(const Params& set, double rate, QualityLevel quality, std::uint64_t seed) {
    // Fields are joined with '|'. The same text is the map key, the hashed name of the disk file
    // and the first line of that file.
    return set.text() + "|" + num::format_plain(rate) + "|" + std::string(quality_name(quality)) + "|" +
           std::to_string(seed);
}

}  // namespace

Params reset(const Params& params) {
    Params p = params;
    // Every knob in kResetKnobs goes back to its default, so parameter sets that differ only in
    // those knobs share one key and one curve. An unknown name or a rejected value stops the
    // program.
    for (const std::string_view name : kResetKnobs) {
        const std::optional<std::size_t> i = Params::index(name);
        if (!i) fatal("unknown param " + std::string(name));
        const Status s = p.set(name, PARAMS[*i].default_value);
        if (!s.ok()) fatal(s.error());
    }
    return p;
}

std::string key_text(const Params& params, const double rate, const QualityLevel quality, const std::uint64_t seed) {
    return joined_key(reset(params), rate, quality, seed);
}

std::vector<Event> test_sequence(const std::uint8_t key) {
    std::vector<Event> events;
    for (std::size_t i = 0; i < kVelocities.size(); ++i) {
        // Strike i sounds at i × 0.8 s and is released 0.45 s later, so each strike has its own
        // 0.8 s slot.
        const double on = static_cast<double>(i) * kNoteSpacing;
        events.push_back({EventKind::note_on(key, kVelocities[i]), on, 0});
        events.push_back({EventKind::note_off(key), on + kNoteLength, 0});
    }
    return events;
}

KeyLevels note_levels(std::span<const double> power, const double rate) {
    const std::size_t n = power.size();
    // Prefix sums make each window's mean two lookups: sums[a + window] - sums[a].
    std::vector<double> sums(n + 1, 0.0);
    for (std::size_t j = 0; j < n; ++j) sums[j + 1] = sums[j] + power[j];
    // At 48000 Hz: window 19200 samples, step 480 and reach 28800. Step is at least 1, so the scan
    // always advances.
    const auto window = num::saturate<std::size_t>(kWindow * rate);
    const auto step = std::max<std::size_t>(num::saturate<std::size_t>(kStep * rate), 1);
    const auto reach = num::saturate<std::size_t>(kReach * rate);
    const auto mean = [&](std::size_t a) { return (sums[a + window] - sums[a]) / static_cast<double>(window); };

    KeyLevels levels{};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto s = num::saturate<std::size_t>(static_cast<double>(i) * kNoteSpacing * rate);
        const std::size_t e = std::min(n, s + reach);
        // A strike whose reach runs past the rendered end, or leaves less than one full window,
        // counts as silent.
        if (window == 0 || s > e || e - s < window) {
            levels[i] = kSilentDb;
            continue;
        }
        // Windows start at s, s + step, … while they still end by e; the loudest mean wins, and
        // max with 0 keeps rounding from going negative.
        double m = num::max(0.0, mean(s));
        for (std::size_t a = s + step; a + window <= e; a += step) m = num::max(m, mean(a));
        levels[i] = db(m);
    }
    return levels;
}

KeyLevels measure_key(const Params& params, const double rate, const QualityLevel quality, const std::uint64_t seed,
                      const std::uint8_t key) {
    SynthEngine engine(params, rate, quality, seed);
    // Dry, and without the output gain, as any engine that gave its room up.
    (void)engine.take_room();
    const std::vector<Event> events = test_sequence(key);
    Result<Channels> out = render_offline_watched(engine, events, rate, kTail, nullptr, [](double) { return true; });
    if (!out) throw std::runtime_error(out.error());
    // Both channels are widened to double for the loudness measure.
    const std::vector<double> left(out->left.begin(), out->left.end());
    const std::vector<double> right(out->right.begin(), out->right.end());
    const std::vector<double> power = loudness::k_weighted_power(left, right, rate);
    return note_levels(power, rate);
}

std::array<KeyLevels, 3> each_key(const std::function<KeyLevels(std::uint8_t)>& measure_one) {
    std::array<KeyLevels, 3> found{};
    std::array<bool, 3> failed{};
    {
        // jthreads join when this block ends, so found and failed are complete before they are
        // read. Each thread writes only its own index.
        std::array<std::jthread, 3> threads;
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            threads[i] = std::jthread([&, i] {
                try {
                    found[i] = measure_one(kKeys[i]);
                } catch (const std::exception&) {
                    failed[i] = true;
                }
            });
    }
    // A failed key is not left out of the average; it stops the program.
    for (const bool f : failed)
        if (f) fatal("dynamics: a key's measurement");
    return found;
}

Levels curve(const std::array<KeyLevels, 3>& keys) {
    constexpr std::size_t kTop = kVelocities.size() - 1;
    KeyLevels rel{};
    for (std::size_t j = 0; j < rel.size(); ++j) {
        double sum = 0.0;
        // Subtracting the top velocity's level puts every key's top velocity at 0 dB before
        // averaging, so keys of different loudness weigh alike.
        for (const KeyLevels& k : keys) sum += k[j] - k[kTop];
        rel[j] = sum / static_cast<double>(keys.size());
    }
    // The curve never falls as the velocity rises.
    for (std::size_t j = kTop; j-- > 0;) rel[j] = num::min(rel[j], rel[j + 1]);

    Levels out{};
    out[0] = rel[0];
    for (std::size_t v = 1; v < out.size(); ++v) {
        std::size_t d = 0;
        while (d + 1 < kTop && v >= kVelocities[d + 1]) ++d;
        const double lo = kVelocities[d];
        const double hi = kVelocities[d + 1];
        out[v] = rel[d] + (rel[d + 1] - rel[d]) * (static_cast<double>(v) - lo) / (hi - lo);
    }
    return out;
}

Levels measure(const Params& params, const double rate, const QualityLevel quality, const std::uint64_t seed) {
    return curve(
        each_key([&](std::uint8_t key) { return measure_key(params, rate, quality, seed, key); }));
}

std::optional<std::filesystem::path> kept_file(std::string_view key) {
    struct stat program {};
    // Without a readable executable there is no disk file, and the curve is measured each time it
    // is missing from the map.
    if (::stat("/proc/self/exe", &program) != 0) return std::nullopt;
    // The hash covers the key, the program's size and last write time, and the version, with 0xff
    // bytes as separators. A rebuilt or replaced program therefore looks for a different file.
    SipHash13 h(0, 0);
    h.write(key);
    h.write_u8(0xff);
    h.write_u64(static_cast<std::uint64_t>(program.st_size));
    h.write_u64(file_time(program.st_mtim));
    h.write(kVersion);
    h.write_u8(0xff);
    const std::optional<std::filesystem::path> dir = cache::folder(kFolder);
    if (!dir) return std::nullopt;
    char name[32];
    // The name is the 64-bit hash as 16 hex digits.
    std::snprintf(name, sizeof name, "%016llx.levels", static_cast<unsigned long long>(h.finish()));
    return *dir / name;
}

// Layout: the key, a newline, then each level's bits as 8 bytes, least significant first.
std::vector<std::uint8_t> file_bytes(std::string_view key, const Levels& levels) {
    std::vector<std::uint8_t> bytes(key.begin(), key.end());
    bytes.push_back('\n');
    for (const double x : levels) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return bytes;
}

std::optional<Levels> from_file_bytes(std::span<const std::uint8_t> bytes, std::string_view key) {
    const std::size_t n = key.size();
    // Anything but the exact size is rejected before the bytes are parsed.
    if (bytes.size() != n + 1 + 8 * std::tuple_size_v<Levels>) return std::nullopt;
    const void* line_end = std::memchr(bytes.data(), '\n', bytes.size());
    // The first newline must fall right after the key; together with the compare below, this
    // rejects a file written for another key that happens to share its name.
    if (line_end != bytes.data() + n) return std::nullopt;
    if (!std::equal(key.begin(), key.end(), bytes.begin())) return std::nullopt;
    Levels levels{};
    const std::uint8_t* p = bytes.data() + n + 1;
    for (double& x : levels) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(*p++) << (8 * i);
        x = std::bit_cast<double>(bits);
        // A damaged file must not turn into gains that are not numbers.
        if (!std::isfinite(x)) return std::nullopt;
    }
    return levels;
}

std::shared_ptr<const Levels> Kept::find(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<const Levels> Kept::insert(const std::string& key, const Levels& levels) {
    auto shared = std::make_shared<const Levels>(levels);
    const std::lock_guard lock(mutex_);
    // When the map is full it is emptied entirely before the new entry goes in.
    if (map_.size() >= kMost) map_.clear();
    map_.insert_or_assign(key, shared);
    return shared;
}

std::size_t Kept::size() const {
    const std::lock_guard lock(mutex_);
    return map_.size();
}

Kept& Kept::process() {
    // Never destroyed: a detached worker (a room being built when a host
    // quits) may still use it while the process runs its exit handlers.
    static Kept& kept = *new Kept;
    return kept;
}

std::shared_ptr<const Levels> levels(const Params& params, const double rate, const QualityLevel quality,
                                     const std::uint64_t seed) {
    const Params set = reset(params);
    const std::string key = joined_key(set, rate, quality, seed);
    Kept& kept = Kept::process();
    // A hit skips the disk and the measurement.
    if (std::shared_ptr<const Levels> hit = kept.find(key)) return hit;

    const std::optional<std::filesystem::path> file = kept_file(key);
    std::optional<Levels> found;
    if (file)
        if (const auto bytes = cache::read_exact(*file, key.size() + 1 + 8 * std::tuple_size_v<Levels>))
            found = from_file_bytes(*bytes, key);
    if (!found) {
        found = measure(set, rate, quality, seed);
        // A failed publish is ignored; the measured curve is still kept in the map and returned.
        if (file) (void)cache::publish(*file, file_bytes(key, *found), "part");
    }
    return kept.insert(key, *found);
}

}  // namespace corvalune::stream::dynamics
