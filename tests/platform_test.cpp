// The platform's own choices that no run of the tool can show: which signals or console events
// end a run, removing its pending file. Wine cannot send Ctrl+Break or close a console, so on
// Windows the handler's choice of events is held here, by the function it asks.
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "platform.h"

namespace {

#if defined(_WIN32)
TEST(Interrupts, ConsoleEventsThatEndTheRun) {
    EXPECT_TRUE(interrupt_ends_the_run(CTRL_C_EVENT));
    EXPECT_TRUE(interrupt_ends_the_run(CTRL_BREAK_EVENT));
    EXPECT_TRUE(interrupt_ends_the_run(CTRL_CLOSE_EVENT));
    // Sent to services, not to a console program's own handler.
    EXPECT_FALSE(interrupt_ends_the_run(CTRL_LOGOFF_EVENT));
    EXPECT_FALSE(interrupt_ends_the_run(CTRL_SHUTDOWN_EVENT));
}
#else
TEST(Interrupts, SignalsThatEndTheRun) {
    // The end-to-end suite sends most of these; the rest cannot be told apart from outside.
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM, SIGSEGV,
                                    SIGPWR, SIGRTMIN, SIGRTMAX}) {
        EXPECT_TRUE(interrupt_ends_the_run(signal_number)) << signal_number;
    }
    // Cannot be caught, ignored by default, or stops the process.
    for (const int signal_number : {0, SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                                    SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMAX + 1}) {
        EXPECT_FALSE(interrupt_ends_the_run(signal_number)) << signal_number;
    }
}
#endif

}  // namespace
