#include "app/desktop/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvalune::desktop {
namespace {

using namespace std::chrono_literals;

std::string system_text(int errnum) { return std::generic_category().message(errnum); }

int exit_code(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// A file descriptor closed when its owner goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"no pipe could be made (" + system_text(errno) + ")"};
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// How the child's standard streams are connected: to one of our pipe ends,
// to /dev/null, or left as ours.
struct Stream {
    int fd = -1;          // dup2'd onto the stream when not -1
    bool null = false;    // opened on /dev/null otherwise
};

// Starts the command. Every descriptor above the three streams is closed in
// the child, so a dialog never holds on to a host's files or sockets, and the
// child begins with default signal handling and nothing blocked.
Result<pid_t> spawn(const Command& command, Stream in, Stream out, Stream err) {
    if (command.empty() || command.front().empty()) return Error{"no program was named"};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    const Stream streams[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        const Stream& s = streams[target];
        if (s.fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, s.fd, target);
        } else if (s.null) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return Error{command.front() + " could not be started (" + system_text(rc) + ")"};
    return pid;
}

// Keeps SIGPIPE from ending the process while this thread writes to a child
// that may have gone: blocked for the object's life, and a SIGPIPE raised
// meanwhile is taken off this thread before the old mask returns.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};

// Reads what is there now; closes the end at end of file or on an error.
void read_available(Fd& fd, std::string& into) {
    char buffer[4096];
    while (fd.open()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            fd.reset();
        }
    }
}

int wait_blocking(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code(wstatus);
}

// Whether the child has ended, without waiting; its exit code when it has.
std::optional<int> ended(pid_t pid) {
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r < 0) return -1;  // not ours to wait for any more
    return exit_code(wstatus);
}

class SystemRunner final : public Runner {
public:
    Result<Finished> run(const Command& command, std::string_view input) override {
        reap();
        auto in = make_pipe();
        if (!in) return Error{in.error()};
        auto out = make_pipe();
        if (!out) return Error{out.error()};
        auto err = make_pipe();
        if (!err) return Error{err.error()};

        const auto pid = spawn(command, {in->read.get()}, {out->write.get()}, {err->write.get()});
        if (!pid) return Error{pid.error()};
        in->read.reset();
        out->write.reset();
        err->write.reset();
        set_nonblocking(in->write.get());
        set_nonblocking(out->read.get());
        set_nonblocking(err->read.get());

        Finished finished;
        const NoSigpipe guard;
        std::size_t written = 0;
        if (input.empty()) in->write.reset();
        for (;;) {
            pollfd fds[3];
            nfds_t n = 0;
            if (in->write.open()) fds[n++] = {in->write.get(), POLLOUT, 0};
            if (out->read.open()) fds[n++] = {out->read.get(), POLLIN, 0};
            if (err->read.open()) fds[n++] = {err->read.get(), POLLIN, 0};
            if (n == 0) {
                finished.status = wait_blocking(*pid);
                return finished;
            }
            // A short timeout: the program's own end is the signal to stop,
            // even when a child it left behind keeps the pipes open.
            if (::poll(fds, n, 50) < 0 && errno != EINTR) {
                finished.status = wait_blocking(*pid);
                return finished;
            }
            if (in->write.open()) {
                while (written < input.size()) {
                    const ssize_t w = ::write(in->write.get(), input.data() + written, input.size() - written);
                    if (w > 0) {
                        written += static_cast<std::size_t>(w);
                    } else if (w < 0 && errno == EINTR) {
                        continue;
                    } else {
                        if (errno != EAGAIN && errno != EWOULDBLOCK) in->write.reset();
                        break;
                    }
                }
                if (written == input.size()) in->write.reset();
            }
            read_available(out->read, finished.out);
            read_available(err->read, finished.err);
            if (const auto code = ended(*pid)) {
                in->write.reset();
                read_available(out->read, finished.out);
                read_available(err->read, finished.err);
                finished.status = *code;
                return finished;
            }
        }
    }

    Result<std::optional<int>> start(const Command& command, std::chrono::milliseconds patience) override {
        reap();
        const auto pid = spawn(command, {-1, true}, {-1, true}, {});
        if (!pid) return Error{pid.error()};
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (const auto code = ended(*pid)) return std::optional<int>(*code);
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(5ms);
        }
        const std::lock_guard lock(mutex_);
        running_.push_back(*pid);
        return std::optional<int>();
    }

private:
    // Collects the programs started earlier that have ended since.
    void reap() {
        const std::lock_guard lock(mutex_);
        std::erase_if(running_, [](pid_t pid) { return ended(pid).has_value(); });
    }

    std::mutex mutex_;
    std::vector<pid_t> running_;
};

}  // namespace

Runner& programs() {
    // Never destroyed: threads that outlive main may still start programs.
    static Runner* const runner = new SystemRunner;
    return *runner;
}

}  // namespace corvalune::desktop
