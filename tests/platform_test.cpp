// The platform's own choices that no run of the tool can show: Wine cannot send Ctrl+Break,
// close a console, log a user off or shut down, so on Windows the handler's choice of console
// events is held here, by the function it asks. (POSIX signals are sent by the end-to-end
// suite, `Signals/Interrupted.*`.)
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
#endif

}  // namespace
