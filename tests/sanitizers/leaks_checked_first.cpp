// Linked into the programs of the address-sanitizer build only.
//
// The leak checker stops every thread of the process and reads the record
// the sanitizer keeps for each. A thread that has begun to exit, but that the
// system still lists, has already handed its record back: reading it crashes
// the checker ("Tracer caught signal 11"), and the program fails though it
// leaked nothing. At exit such threads are common: oneTBB lets its workers
// go without waiting for them; libraries loaded while the program ran (the
// plug-in module and what it needs, the GL driver) stop their threads from
// exit code that runs before ours; detached threads end when they will.
//
// So the check runs here, when the program's own static objects are gone but
// before the libraries set up before it run their exit code, and only once no
// other thread is on its way out: every thread the system lists besides this
// one has been asleep, and none has come or gone, over several looks in a
// row. A thread on its way out runs (or waits to run) until it is gone; one
// asleep at every look is parked in its wait, and once the checker holds
// its lock on the threads' records no thread can begin to hand its record
// back. The check at the very end then does nothing.
#include <dirent.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Each other thread of the process with its scheduling state ('S' asleep,
// 'R' running or ready, ...), as the system lists them.
std::vector<std::pair<long, char>> threads_now() {
    std::vector<std::pair<long, char>> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    const long self = ::gettid();
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const long tid = std::stol(entry->d_name);
        if (tid == self) continue;
        char state = '?';
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            // "tid (name) state ...": the name may hold spaces and brackets.
            char line[512];
            const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            line[n] = '\0';
            const std::string text(line, n);
            const std::size_t close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size()) state = text[close + 2];
        }
        // A thread gone between the listing and the read is left out.
        if (state != '?') out.emplace_back(tid, state);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool all_asleep(const std::vector<std::pair<long, char>>& threads) {
    for (const auto& [tid, state] : threads)
        if (state != 'S') return false;
    return true;
}

// Waits until the other threads have been asleep, the same ones, over
// looks a few milliseconds apart for 40 ms: longer than the naps of the
// threads that poll a flag, so that one told to end has woken, seen it and
// gone. A thread that never sleeps (a program's own spinning thread) cannot
// be on its way out either; after a while the check goes ahead regardless.
void wait_for_threads_at_rest() {
    constexpr int kCalmLooks = 8;
    constexpr auto kBetweenLooks = std::chrono::milliseconds(5);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::pair<long, char>> last = threads_now();
    int calm = 0;
    while (calm < kCalmLooks && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(kBetweenLooks);
        std::vector<std::pair<long, char>> now = threads_now();
        calm = now == last && all_asleep(now) ? calm + 1 : 0;
        last = std::move(now);
    }
}

struct LeaksCheckedFirst {
    ~LeaksCheckedFirst() {
        wait_for_threads_at_rest();
        __lsan_do_leak_check();
    }
};

const LeaksCheckedFirst checked_first;

}  // namespace
