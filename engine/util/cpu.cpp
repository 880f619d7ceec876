/*
 * Chooses at run time whether AVX2 kernels run: the processor is probed once, and a relaxed atomic
 * flag, seeded from CORVALUNE_PLAIN on first use, can force the plain path.
 */
#include "engine/util/cpu.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace corvalune::cpu {
namespace {

bool plain_from_environment() {
    const char* v = std::getenv("CORVALUNE_PLAIN");
    // Only the exact value "1" forces the plain path; "0", "true" or an empty value leave AVX2 in
    // use.
    return v != nullptr && std::strcmp(v, "1") == 0;
}

std::atomic<bool>& forced() {
    static std::atomic<bool> flag{plain_from_environment()};
    return flag;
}

}  // namespace

bool has_avx2() {
    static const bool detected = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return detected;
}

bool use_avx2() { return has_avx2() && !forced().load(std::memory_order_relaxed); }

void force_plain(bool on) { forced().store(on, std::memory_order_relaxed); }

}  // namespace corvalune::cpu
