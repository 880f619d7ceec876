#pragma once
// A JACK server of the tests' own: jackd on the dummy back end (no sound
// card), under a private server name, started and stopped by the test. The
// process's JACK clients (RtAudio's, RtMidi's) find it through
// JACK_DEFAULT_SERVER; none of them may start a server of its own.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/tests/eventually.hpp"

extern char** environ;

namespace corvalune::devices::testing {

class JackServer {
public:
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // The private name for this process's servers.
    static std::string name() { return "corvalune-test-" + std::to_string(getpid()); }

    // How the server runs its process cycles. On time, as JACK servers
    // usually do: a client that is not ready when its cycle comes is passed
    // over, and MIDI sent to it in that cycle is lost, which a loaded machine
    // makes happen. In step: each cycle waits for every client, so no client
    // misses one, but a client that hangs holds the whole server up (as a
    // stream whose stop hangs can).
    enum class Cycles { on_time, in_step };

    // Starts the server at `rate` with periods of 256 frames and two
    // playback channels; empty `why_not` when it answers.
    explicit JackServer(unsigned rate, std::string& why_not, Cycles cycles = Cycles::on_time) {
        // The waits below ask the server before it is up; libjack would print
        // each refusal.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const std::string server = name();
        setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        const std::string rate_text = std::to_string(rate);
        // A long client time-out: on a loaded machine a slow client must not
        // be thrown out of the graph.
        std::vector<std::string> args = {"jackd", "--no-realtime", "--timeout", "5000", "--name", server};
        if (cycles == Cycles::in_step) args.push_back("--sync");
        for (const char* a : {"-d", "dummy", "-r", rate_text.c_str(), "-p", "256", "-P", "2", "-C", "0"})
            args.emplace_back(a);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            why_not = "jackd could not be started (is the jackd2 package installed?)";
            return;
        }
        // A loaded machine may take long to start it: only a server that
        // never answers is given up.
        const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
        for (;;) {
            jack_status_t status{};
            if (jack_client_t* client = jack_client_open("probe", options(), &status, server.c_str())) {
                // Up once the dummy back end's playback ports are there too.
                const bool ready = jack_port_by_name(client, "system:playback_1") != nullptr;
                jack_client_close(client);
                if (ready) return;
            }
            int exit_status = 0;
            if (waitpid(pid_, &exit_status, WNOHANG) == pid_) {
                pid_ = -1;
                why_not = "jackd on the dummy back end ended at once";
                return;
            }
            if (std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why_not = "jackd on the dummy back end did not answer within " +
                  std::to_string(test_support::kHangGuard.count()) + " s";
    }

    // Waits until `port` ("client:port") on this process's server is
    // connected in the graph that the server's process cycles run. A
    // connection takes effect only at a later cycle, which a loaded machine
    // can be long in reaching, and what the port sends before then reaches
    // nobody.
    static bool connected(const std::string& port) {
        jack_status_t status{};
        jack_client_t* client = jack_client_open("watch", options(), &status, name().c_str());
        if (client == nullptr) return false;
        const bool linked = test_support::eventually([&] {
            const jack_port_t* p = jack_port_by_name(client, port.c_str());
            return p != nullptr && jack_port_connected(p) > 0;
        });
        jack_client_close(client);
        return linked;
    }

    ~JackServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }

private:
    static jack_options_t options() { return static_cast<jack_options_t>(JackNoStartServer | JackServerName); }

    pid_t pid_ = -1;
};

}  // namespace corvalune::devices::testing
