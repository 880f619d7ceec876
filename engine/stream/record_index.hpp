#pragma once
// Where each string of the strings bank sits in its record list, found by the
// string's (frequency, decay rate) bits. Open addressing with linear probing
// in one table that only grows, so that once the bank has held its most
// strings, adding and removing strings on the audio thread takes nothing
// from the heap (a node-based map takes a node for every string added).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvalune::stream {

class RecordIndex {
public:
    struct Key {
        std::uint64_t freq = 0;
        std::uint64_t rate = 0;
        bool operator==(const Key&) const = default;
    };

    // The position filed under key, or none.
    std::optional<std::size_t> find(const Key& key) const;
    // Files a key that is not filed yet under a position. Grows the table
    // when it would be more than half full.
    void insert(const Key& key, std::size_t position);
    // Removes a filed key.
    void erase(const Key& key);
    // Room for `count` keys before the table grows.
    void reserve(std::size_t count);
    // Files a filed key under another position.
    void move(const Key& key, std::size_t position);

    std::size_t size() const { return count_; }

private:
    struct Slot {
        Key key;
        std::uint32_t position = kEmpty;
    };
    static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

    std::size_t home(const Key& key) const;
    // The slot holding key, or the empty slot where it would go.
    std::size_t probe(const Key& key) const;
    void grow();

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace corvalune::stream
