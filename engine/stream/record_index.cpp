/*
 * Keeps a linear-probing hash table from a string's key bits to its position in the record list.
 * The table is always a power of two in size and at most half full, so every probe meets an empty
 * slot. Erasure shifts later entries back instead of leaving markers.
 */
#include "engine/stream/record_index.hpp"

#include <bit>

#include "engine/util/fatal.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {

namespace {
// A power of two, and grow doubles it, so the table size stays a power of two and the mask in home
// works.
constexpr std::size_t kFirstSize = 256;
}

std::size_t RecordIndex::home(const Key& key) const {
    // Rotating rate by 32 bits keeps equal freq and rate bits from cancelling in the XOR before
    // the finaliser mixes them.
    return static_cast<std::size_t>(splitmix_finalise(key.freq ^ std::rotl(key.rate, 32))) & (slots_.size() - 1);
}

std::size_t RecordIndex::probe(const Key& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(key);
    while (slots_[at].position != kEmpty && !(slots_[at].key == key)) at = (at + 1) & mask;
    return at;
}

std::optional<std::size_t> RecordIndex::find(const Key& key) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& s = slots_[probe(key)];
    if (s.position == kEmpty) return std::nullopt;
    return s.position;
}

void RecordIndex::insert(const Key& key, const std::size_t position) {
    // kEmpty marks an empty slot, so it and anything above it cannot be filed as a position.
    if (position >= kEmpty) fatal("strings bank: more strings than its index can file");
    // For example, at 256 slots the insert that would make 129 keys first doubles the table to
    // 512.
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& s = slots_[probe(key)];
    // A key that is already filed keeps its count and only takes the new position.
    if (s.position == kEmpty) ++count_;
    s = {key, static_cast<std::uint32_t>(position)};
}

void RecordIndex::erase(const Key& key) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = probe(key);
    if (slots_[hole].position == kEmpty) return;
    --count_;
    // Shift back every later slot of the run whose home lies at or before the
    // hole, so that no probe stops at the hole before its key.
    for (std::size_t at = (hole + 1) & mask; slots_[at].position != kEmpty; at = (at + 1) & mask) {
        const std::size_t h = home(slots_[at].key);
        // An entry may fill the hole only if its home is not strictly between the hole and it,
        // cyclically. For example, with 256 slots, hole 254 and an entry at 1, home 253 moves but
        // home 255 stays.
        const bool reaches = hole <= at ? (h <= hole || h > at) : (h <= hole && h > at);
        if (reaches) {
            slots_[hole] = slots_[at];
            hole = at;
        }
    }
    slots_[hole] = Slot{};
}

void RecordIndex::move(const Key& key, const std::size_t position) {
    // A key that is not filed leaves the table unchanged.
    Slot& s = slots_[probe(key)];
    if (s.position != kEmpty) s.position = static_cast<std::uint32_t>(position);
}

void RecordIndex::reserve(const std::size_t count) {
    while (slots_.size() < 2 * count) grow();
}

void RecordIndex::grow() {
    // The old table is moved out first, so probe inserts into the new, empty table.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSize : 2 * old.size(), Slot{});
    for (const Slot& s : old)
        if (s.position != kEmpty) slots_[probe(s.key)] = s;
}

}  // namespace corvalune::stream
