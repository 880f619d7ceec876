#pragma once
// A stable sort by key that works in place: an insertion sort, which takes
// nothing from the heap (std::stable_sort asks for a buffer on every call) and
// is linear on the nearly ordered event lists of the audio thread.
#include <cstddef>
#include <span>
#include <utility>

namespace corvalune {

// Orders items by key(item), ascending; items with equal keys keep their order.
template <class T, class Key>
void stable_sort_in_place(std::span<T> items, Key key) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        T item = std::move(items[i]);
        const auto k = key(item);
        std::size_t j = i;
        for (; j > 0 && k < key(items[j - 1]); --j) items[j] = std::move(items[j - 1]);
        items[j] = std::move(item);
    }
}

}  // namespace corvalune
