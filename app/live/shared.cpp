/*
 * Clock turns wall time into a frame position. advance records the frame count and the moment it
 * was reached, and position_at extrapolates from that moment at the rate, or returns the count
 * itself when hosted. Velocities maps note-on velocities through a table that starts as the
 * identity, and keeps the last mapping with a touch count.
 */
#include "app/live/shared.hpp"

#include "engine/util/numeric.hpp"

namespace corvalune::live {

std::uint64_t Clock::nanos_now() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::uint64_t Clock::position_at(const std::uint64_t nanos) const {
    if (hosted) return frames.load(std::memory_order_relaxed);
    const std::uint64_t base = frames_at.load(std::memory_order_relaxed);
    const std::uint64_t at = nanos_at.load(std::memory_order_relaxed);
    const std::uint64_t elapsed = nanos > at ? nanos - at : 0;
    // Worked case: base 48000 plus 10 ms elapsed at 48000 Hz gives 480 more, so 48480.
    const std::uint64_t ahead = num::saturate<std::uint64_t>(static_cast<double>(elapsed) * 1e-9 * rate);
    // base > ~ahead exactly when base + ahead would overflow, and the result then saturates at the
    // largest value.
    return base > ~ahead ? ~std::uint64_t{0} : base + ahead;
}

void Clock::advance(const std::uint64_t added, const std::uint64_t silence) {
    if (silence > 0) silent.fetch_add(silence, std::memory_order_relaxed);
    // fetch_add returns the old count, so adding added gives the new total.
    const std::uint64_t total = frames.fetch_add(added, std::memory_order_relaxed) + added;
    frames_at.store(total, std::memory_order_relaxed);
    nanos_at.store(nanos_now(), std::memory_order_relaxed);
}

Velocities::Velocities() {
    for (std::size_t v = 0; v < map.size(); ++v) map[v].store(static_cast<std::uint8_t>(v), std::memory_order_relaxed);
}

stream::EventKind Velocities::apply(stream::EventKind event) {
    // Note-offs, other events and note-ons with velocity 0 pass through unchanged and are not
    // counted.
    if (event.kind != stream::Kind::NoteOn || event.velocity == 0) return event;
    const std::uint8_t in = event.velocity;
    const std::uint8_t out = map[in % 128].load(std::memory_order_relaxed);
    // A plain read-modify-write: two threads mapping at once may lose a count,
    // which only the display of the last touch reads.
    const std::uint32_t before = last.load(std::memory_order_relaxed);
    const std::uint32_t count = (before >> 16) + 1;
    // The word packs the count from bit 16 up, the input velocity in bits 8 to 15 and the output
    // in bits 0 to 7: count 3, in 100 and out 90 pack as (3<<16)|(100<<8)|90.
    last.store(count << 16 | static_cast<std::uint32_t>(in % 256) << 8 | out, std::memory_order_relaxed);
    event.velocity = out;
    return event;
}

}  // namespace corvalune::live
