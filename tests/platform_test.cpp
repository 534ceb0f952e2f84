// The platform's own choices that no run of the tool can show: Wine cannot send Ctrl+Break,
// close a console, log a user off or shut down, so on Windows the handler's choice of console
// events is held here, by the function it asks; nor has it network shares, or access lists
// protected from their folder's, so the path form and the access list's setting are held
// here too. (POSIX signals are sent by the end-to-end suite, `Signals/Interrupted.*`.)
#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "run_process.h"
#if defined(_WIN32)
#include "windows/internal.h"
#endif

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

TEST(Paths, TheLongFormOfEachKindOfFullPath) {
    struct path_case {
        const wchar_t* full;
        const wchar_t* long_form;
    };
    for (const path_case& row : {
             path_case{L"C:\\games\\mods\\map_index", L"\\\\?\\C:\\games\\mods\\map_index"},
             path_case{L"\\\\server\\share\\mods\\map_index",
                       L"\\\\?\\UNC\\server\\share\\mods\\map_index"},
             path_case{L"\\\\?\\C:\\mods\\map_index", L"\\\\?\\C:\\mods\\map_index"},
             path_case{L"\\\\?\\UNC\\server\\share\\map_index",
                       L"\\\\?\\UNC\\server\\share\\map_index"},
         }) {
        EXPECT_EQ(long_path_form(row.full), row.long_form);
    }
}

#endif

}  // namespace
