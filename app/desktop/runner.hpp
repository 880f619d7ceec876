#pragma once
// Starts other programs (xdg-open, zenity, xclip, gdbus) from an argument
// vector: the first element names the program, found on PATH, and every
// element reaches it as one argument, untouched by any shell. Callers take the
// runner as a reference so that tests can record the exact vectors.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune::desktop {

using Command = std::vector<std::string>;

// What a program that ran to its end left behind.
struct Finished {
    int status = 0;   // its exit code; 128 + the signal's number when a signal ended it
    std::string out;  // its standard output
    std::string err;  // its standard error
};

class Runner {
public:
    virtual ~Runner() = default;

    // Runs the program to its end with `input` on its standard input and
    // collects what it prints. Programs that leave a child behind holding
    // their output (xclip, wl-copy) are not waited for past their own end.
    // Fails with a sentence when the program cannot be started.
    virtual Result<Finished> run(const Command& command, std::string_view input) = 0;

    // Starts the program (no input; its output is discarded, its errors go
    // to our standard error) and waits at most `patience` for it to end: its
    // exit status when it ended by then, none when it still runs (it is
    // reaped later). Fails with a sentence when it cannot be started.
    virtual Result<std::optional<int>> start(const Command& command, std::chrono::milliseconds patience) = 0;
};

// The runner that starts real processes. It lives as long as the process.
Runner& programs();

}  // namespace corvalune::desktop
