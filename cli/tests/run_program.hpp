/*
 * Spawns the program with posix_spawn, sends its standard output and standard error into two
 * pipes, and reads both pipes with poll until each reaches end of file. It then waits for the
 * child and keeps its exit status. Ran carries the result. exit_code stays -1 if a pipe or the
 * spawn fails, or if the child did not exit normally.
 */
#pragma once
// Runs the built program as a child process with an argument list and
// collects its exit code and both output streams.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

extern char** environ;

namespace corvalune::test_support {

struct Ran {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

inline Ran run_program(const std::string& program, const std::vector<std::string>& args) {
    Ran ran;
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return ran;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // The child closes both ends of both pipes once the dup2 actions have run. It then holds only
    // its own standard streams, so each pipe reaches end of file when the child exits.
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        ::posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv needs non-const char pointers, so they point into the strings of `words`, which outlive
    // the spawn call.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Afterwards the parent closes its copies of the write ends. While the parent held a write end
    // open, the reads below would never see end of file.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned == 0) {
        // Both streams at once, so that neither pipe fills while the other is read.
        std::array<pollfd, 2> fds = {{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
        std::array<std::string*, 2> into = {&ran.out, &ran.err};
        int open = 2;
        while (open > 0) {
            // A poll failure leaves the loop and keeps whatever text was already collected; the
            // wait below still runs.
            if (::poll(fds.data(), fds.size(), -1) < 0) break;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // A read of 0 (end of file) or an error retires that stream. poll skips
                    // negative descriptors, so the other pipe is still read until it closes too.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        // Only a normal exit sets exit_code; a child killed by a signal leaves it at -1.
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return ran;
}

}  // namespace corvalune::test_support
