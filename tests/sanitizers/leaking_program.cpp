// A program that leaks one block on purpose, with oneTBB's workers alive at
// its exit as in most of the project's programs: the leak check at exit must
// still report the block and fail the program.
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdlib>

namespace {

void* volatile kept = nullptr;

// The block is lost when the only pointer to it is overwritten.
__attribute__((noinline)) void leak_a_block_on_purpose() {
    kept = std::malloc(4096);
    kept = nullptr;
}

}  // namespace

int main() {
    std::atomic<long> sum{0};
    tbb::parallel_for(0, 1000, [&](int i) { sum += i; });
    leak_a_block_on_purpose();
    return sum.load() == 499500 ? 0 : 2;
}
