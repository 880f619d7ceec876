/*
 * Hands out frames from a one-block buffer and refills it from the inner engine when the position
 * reaches kBlock.
 */
#include "app/live/in_blocks.hpp"

#include "engine/util/fatal.hpp"

namespace corvalune::live {

void InBlocks::process_piece(std::span<float> left, std::span<float> right) {
    if (right.size() < left.size()) fatal("a piece's right buffer is shorter than its left");
    for (std::size_t j = 0; j < left.size(); ++j) {
        // A new engine starts at kBlock, so its first frame renders a block.
        if (position_ == stream::kBlock) {
            inner_->process(left_, right_);
            position_ = 0;
        }
        left[j] = left_[position_];
        right[j] = right_[position_];
        ++position_;
    }
}

}  // namespace corvalune::live
