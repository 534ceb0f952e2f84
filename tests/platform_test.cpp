// The platform's own choices that no run of the tool can show: which signals or console events
// end a run, removing its pending file. Wine cannot send Ctrl+Break, close a console, log a
// user off or shut down, so on Windows the handler's choice of events is held here, by the
// function it asks.
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "platform.h"

namespace {

#if defined(_WIN32)
TEST(Interrupts, ConsoleEventsThatEndTheRun) {
    EXPECT_EQ(effect_of(CTRL_C_EVENT), interrupt_effect::ends_run);
    EXPECT_EQ(effect_of(CTRL_BREAK_EVENT), interrupt_effect::ends_run);
    EXPECT_EQ(effect_of(CTRL_CLOSE_EVENT), interrupt_effect::ends_run);
    // A shutdown ends a service's run as closing the console ends a user's.
    EXPECT_EQ(effect_of(CTRL_SHUTDOWN_EVENT), interrupt_effect::ends_run);
    // Any user's logoff reaches a service: its run goes on.
    EXPECT_EQ(effect_of(CTRL_LOGOFF_EVENT), interrupt_effect::goes_on);
    EXPECT_EQ(effect_of(7), interrupt_effect::usual);
}
#else
TEST(Interrupts, SignalsThatEndTheRun) {
    // The end-to-end suite sends most of these; the rest cannot be told apart from outside.
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM, SIGSEGV,
                                    SIGPWR, SIGRTMIN, SIGRTMAX}) {
        EXPECT_EQ(effect_of(signal_number), interrupt_effect::ends_run) << signal_number;
    }
    // Cannot be caught, ignored by default, or stops the process.
    for (const int signal_number : {0, SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                                    SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMAX + 1}) {
        EXPECT_EQ(effect_of(signal_number), interrupt_effect::usual) << signal_number;
    }
}
#endif

}  // namespace
