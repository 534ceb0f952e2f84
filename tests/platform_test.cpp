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

TEST(Attributes, ANewFileIsGivenOnlyThoseACallerMaySet) {
    // The cloud files' bits, which this toolchain's headers do not name: recall on open,
    // pinned, unpinned, recall on data access.
    constexpr DWORD cloud_bits = 0x40000 | 0x80000 | 0x100000 | 0x400000;
    struct attributes_case {
        DWORD old;
        DWORD given;
    };
    for (const attributes_case row : {
             attributes_case{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
                             FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
             attributes_case{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM,
                             FILE_ATTRIBUTE_SYSTEM},
             attributes_case{FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
             attributes_case{FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
                                 FILE_ATTRIBUTE_REPARSE_POINT | cloud_bits,
                             0},
             attributes_case{
                 FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NORMAL,
                 FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY},
         }) {
        EXPECT_EQ(givable_attributes(row.old), row.given) << std::hex << row.old;
    }
}
TEST(TargetPath, TheNameWithinTheVolumeTellsWhetherALinkLedElsewhere) {
    struct name_case {
        const wchar_t* path;
        const wchar_t* name;
        bool agrees;
    };
    for (const name_case row : {
             name_case{L"\\\\?\\C:\\games\\map_index", L"\\games\\map_index", true},
             name_case{L"\\\\?\\C:\\games\\map_index", L"\\GAMES\\Map_Index", true},
             // A volume mounted in C:\mnt\volume names its files from its own root.
             name_case{L"\\\\?\\C:\\mnt\\volume\\games\\map_index", L"\\games\\map_index", true},
             name_case{L"\\\\?\\UNC\\server\\share\\games\\map_index", L"\\games\\map_index", true},
             name_case{L"\\\\?\\UNC\\server\\share\\games\\map_index",
                       L"\\server\\share\\games\\map_index", true},
             // A drive redirected to a share.
             name_case{L"\\\\?\\Z:\\games\\map_index", L"\\server\\share\\games\\map_index", true},
             // A link to another file, or to another folder's map_index.
             name_case{L"\\\\?\\C:\\games\\map_index", L"\\games\\real_index", false},
             name_case{L"\\\\?\\C:\\games\\map_index", L"\\other\\map_index", false},
             name_case{L"\\\\?\\C:\\games\\map_index", L"\\my_games\\map_index", false},
             name_case{L"\\\\?\\C:\\games\\map_index", L"\\ames\\map_index", false},
             name_case{L"\\\\?\\C:\\games\\map_index", L"", false},
         }) {
        EXPECT_EQ(named_within_volume(row.path, row.name), row.agrees)
            << utf8(row.path) << " as " << utf8(row.name);
    }
}

TEST(TargetPath, TheNewIndexGoesWhereTheOpenReachedOrNowhere) {
    struct path_case {
        target_path_facts facts;
        target_path path;
    };
    for (const path_case row : {
             path_case{{.final_read = true, .final_is_given = true, .no_link = false},
                       target_path::given},
             path_case{{.final_read = true, .final_is_given = false, .no_link = false},
                       target_path::final},
             // No final path (a long one, under some systems): the name as given where no
             // link is involved, else refused.
             path_case{{.final_read = false, .final_is_given = false, .no_link = true},
                       target_path::given},
             path_case{{.final_read = false, .final_is_given = false, .no_link = false},
                       target_path::none},
         }) {
        EXPECT_EQ(path_of_target(row.facts), row.path)
            << row.facts.final_read << row.facts.final_is_given << row.facts.no_link;
    }
}
#endif

}  // namespace
