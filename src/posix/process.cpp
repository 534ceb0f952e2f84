// The process around a run on POSIX hosts: set-up, signal handlers, signals held.
#include "run_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "waiting.h"

namespace {

// What the handler calls: the one piece of state it needs, set once before any handler is.
bool (*remove_pending_file)() = nullptr;

extern "C" void end_on_signal(int signal_number) {
    if (remove_pending_file()) {
        // The new index is in place: the run is done, whatever comes now.
        _exit(0);
    }
    // Ends the process as the signal would have (a core where it dumps one), once this
    // handler returns and the signal is no longer blocked.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
}

// The signals whose default ends the process and that can be caught: built once.
const sigset_t& ending_signals() {
    static const sigset_t set = [] {
        sigset_t signals;
        sigemptyset(&signals);
        // Linux numbers its signals up to 64, as many as a hold records (held_interrupts).
        for (int signal_number = 1; signal_number <= SIGRTMAX && signal_number <= 64;
             ++signal_number) {
            if (effect_of(signal_number) == interrupt_effect::ends_run) {
                sigaddset(&signals, signal_number);
            }
        }
        return signals;
    }();
    return set;
}

}  // namespace

interrupt_effect effect_of(int event) {
    // All but the signals that cannot be caught and those that are ignored or stop.
    if (event < 1 || event > SIGRTMAX) {
        return interrupt_effect::usual;
    }
    switch (event) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return interrupt_effect::usual;
        default:
            return interrupt_effect::ends_run;
    }
}

const char* const null_device = "/dev/null";

bool prepare_process(bool (*remove_pending)(), failure& failed) {
    remove_pending_file = remove_pending;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free number, which is this one.
            if (open(null_device, O_RDWR) != fd) {
                failed = last_failure();
                return false;
            }
        }
    }
    // The echo is a courtesy: a reader that went away must not cost the index. A file-size
    // limit is a failed write like any other, reported as one.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    sigfillset(&action.sa_mask);
    const sigset_t& ending = ending_signals();
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored, and one it
        // blocks stays blocked and never comes.
        if (sigismember(&ending, signal_number) == 1 && sigismember(&blocked, signal_number) == 0 &&
            sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    return true;
}

command_line read_command_line(int argc, char** argv) { return {argc, argc > 1 ? argv[1] : ""}; }

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

bool pause_unless_interrupted(unsigned long ms) {
    // An interrupt that ends the run does so in its handler: the sleep goes on after any other.
    struct timespec pause {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return true;
}

held_interrupts hold_interrupts() {
    held_interrupts held{0};
    sigset_t before;
    // Where nothing was held, nothing is let go.
    if (sigprocmask(SIG_BLOCK, &ending_signals(), &before) == 0) {
        for (int signal_number = 1; signal_number <= 64; ++signal_number) {
            if (sigismember(&ending_signals(), signal_number) == 1 &&
                sigismember(&before, signal_number) == 0) {
                held.newly_held |= std::uint64_t{1} << (signal_number - 1);
            }
        }
    }
    return held;
}

void release_interrupts(const held_interrupts& held) {
    sigset_t held_here;
    sigemptyset(&held_here);
    for (int signal_number = 1; signal_number <= 64; ++signal_number) {
        if ((held.newly_held >> (signal_number - 1) & 1U) != 0) {
            sigaddset(&held_here, signal_number);
        }
    }
    sigprocmask(SIG_UNBLOCK, &held_here, nullptr);
}

void keep_window_after_a_double_click() {
    // No desktop here opens a console window of its own that closes with the tool.
}
