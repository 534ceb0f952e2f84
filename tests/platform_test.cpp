// The platform's own choices that no run of the tool can show: Wine cannot send Ctrl+Break,
// close a console, log a user off or shut down, so on Windows the handler's choice of console
// events is held here, by the function it asks; nor has it network shares, or access lists
// protected from their folder's, so the path form and the access list's setting are held
// here too. (POSIX signals are sent by the end-to-end suite, `Signals/Interrupted.*`.)
#if defined(_WIN32)
#include <windows.h>
#endif

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "pending_file.h"
#include "run_process.h"
#if defined(_WIN32)
#include "windows/internal.h"
#endif

namespace {

struct temporary_case {
    const char* name;
    std::string target;
    int attempt;
    std::string folders;  // what the temporary name keeps of the target's folders
    std::string kept;     // what it keeps of the target's own name
};

void PrintTo(const temporary_case& row, std::ostream* out) { *out << row.name; }

class TemporaryName : public testing::TestWithParam<temporary_case> {};

TEST_P(TemporaryName, KeepsTheFoldersAndFitsTheName) {
    const temporary_case& row = GetParam();
    std::string suffix = ".";
    suffix += std::to_string(process_id());
    suffix += '-';
    suffix += std::to_string(row.attempt);
    suffix += ".tmp";
    EXPECT_EQ(temporary_name(row.target, row.attempt), row.folders + row.kept + suffix);
}

const std::string long_folder = std::string("\\\\?\\C:\\").append(300, 'f').append("\\");

INSTANTIATE_TEST_SUITE_P(
    Rows, TemporaryName,
    testing::Values(
        temporary_case{"AName", "map_index", 0, "", "map_index"},
        temporary_case{"SlashFolders", "games/mods/map_index", 3, "games/mods/", "map_index"},
        temporary_case{"BackslashFolders", "C:\\games\\map_index", 1, "C:\\games\\", "map_index"},
        // The name is cut, never the folders, however long they are.
        temporary_case{"LongBackslashFolders", long_folder + "map_index", 0, long_folder,
                       "map_index"},
        temporary_case{"LongNameCut", "mods/" + std::string(255, 'n'), 0, "mods/",
                       std::string(255 - (std::to_string(process_id()).size() + 7), 'n')}),
    [](const testing::TestParamInfo<temporary_case>& row) { return std::string(row.param.name); });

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

struct path_case {
    const char* name;
    const wchar_t* full;
    const wchar_t* long_form;
};

void PrintTo(const path_case& row, std::ostream* out) { *out << row.name; }

class LongForm : public testing::TestWithParam<path_case> {};

TEST_P(LongForm, OfEachKindOfFullPath) {
    EXPECT_EQ(long_path_form(GetParam().full), GetParam().long_form);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LongForm,
    testing::Values(path_case{"Drive", L"C:\\games\\mods\\map_index",
                              L"\\\\?\\C:\\games\\mods\\map_index"},
                    path_case{"Share", L"\\\\server\\share\\mods\\map_index",
                              L"\\\\?\\UNC\\server\\share\\mods\\map_index"},
                    path_case{"DriveInTheLongForm", L"\\\\?\\C:\\mods\\map_index",
                              L"\\\\?\\C:\\mods\\map_index"},
                    path_case{"ShareInTheLongForm", L"\\\\?\\UNC\\server\\share\\map_index",
                              L"\\\\?\\UNC\\server\\share\\map_index"}),
    [](const testing::TestParamInfo<path_case>& row) { return std::string(row.param.name); });

// The cloud files' bits, which this toolchain's headers do not name: recall on open, pinned,
// unpinned, recall on data access.
constexpr DWORD cloud_bits = 0x40000 | 0x80000 | 0x100000 | 0x400000;

struct attributes_case {
    const char* name;
    DWORD old;
    DWORD given;
};

void PrintTo(const attributes_case& row, std::ostream* out) { *out << row.name; }

class GivenAttributes : public testing::TestWithParam<attributes_case> {};

TEST_P(GivenAttributes, AreOnlyThoseACallerMaySet) {
    EXPECT_EQ(givable_attributes(GetParam().old), GetParam().given);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GivenAttributes,
    testing::Values(
        attributes_case{"HiddenAndArchive", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        attributes_case{"ReadOnlyLeftOut", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM,
                        FILE_ATTRIBUTE_SYSTEM},
        attributes_case{"CompressedLeftOut",
                        FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
        attributes_case{"WhatTheFileSystemKeeps",
                        FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
                            FILE_ATTRIBUTE_REPARSE_POINT | cloud_bits,
                        0},
        // An old index without any: the new one gets none either (the normal attribute).
        attributes_case{"NoneGivesNone", 0, 0},
        attributes_case{"OfflineAndTemporary",
                        FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NORMAL,
                        FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY}),
    [](const testing::TestParamInfo<attributes_case>& row) { return std::string(row.param.name); });

struct name_case {
    const char* name;
    const wchar_t* path;
    const wchar_t* within_volume;
    bool agrees;
};

void PrintTo(const name_case& row, std::ostream* out) { *out << row.name; }

class NameWithinTheVolume : public testing::TestWithParam<name_case> {};

TEST_P(NameWithinTheVolume, TellsWhetherALinkLedElsewhere) {
    EXPECT_EQ(named_within_volume(GetParam().path, GetParam().within_volume), GetParam().agrees);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NameWithinTheVolume,
    testing::Values(
        name_case{"Drive", L"\\\\?\\C:\\games\\map_index", L"\\games\\map_index", true},
        name_case{"DriveInOtherCase", L"\\\\?\\C:\\games\\map_index", L"\\GAMES\\Map_Index", true},
        // A volume mounted in C:\mnt\volume names its files from its own root.
        name_case{"MountedVolume", L"\\\\?\\C:\\mnt\\volume\\games\\map_index",
                  L"\\games\\map_index", true},
        name_case{"Share", L"\\\\?\\UNC\\server\\share\\games\\map_index", L"\\games\\map_index",
                  true},
        name_case{"ShareWithItsServer", L"\\\\?\\UNC\\server\\share\\games\\map_index",
                  L"\\server\\share\\games\\map_index", true},
        // A drive redirected to a share.
        name_case{"DriveRedirectedToAShare", L"\\\\?\\Z:\\games\\map_index",
                  L"\\server\\share\\games\\map_index", true},
        // A link to another file, or to another folder's map_index.
        name_case{"AnotherFile", L"\\\\?\\C:\\games\\map_index", L"\\games\\real_index", false},
        name_case{"AnotherFolder", L"\\\\?\\C:\\games\\map_index", L"\\other\\map_index", false},
        name_case{"AFolderEndingTheSame", L"\\\\?\\C:\\games\\map_index", L"\\my_games\\map_index",
                  false},
        name_case{"APartOfTheFolder", L"\\\\?\\C:\\games\\map_index", L"\\ames\\map_index", false},
        name_case{"NoName", L"\\\\?\\C:\\games\\map_index", L"", false}),
    [](const testing::TestParamInfo<name_case>& row) { return std::string(row.param.name); });

struct target_case {
    const char* name;
    target_path_facts facts;
    target_path path;
};

void PrintTo(const target_case& row, std::ostream* out) { *out << row.name; }

class TargetPath : public testing::TestWithParam<target_case> {};

TEST_P(TargetPath, IsWhereTheOpenReachedOrNowhere) {
    EXPECT_EQ(path_of_target(GetParam().facts), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TargetPath,
    testing::Values(target_case{"FinalIsTheGiven",
                                {.final_read = true, .final_is_given = true, .no_link = false},
                                target_path::given},
                    target_case{"FinalElsewhere",
                                {.final_read = true, .final_is_given = false, .no_link = false},
                                target_path::final},
                    // No final path (a long one, under some systems): the name as given where no
                    // link is involved, else refused.
                    target_case{"NoFinalNoLink",
                                {.final_read = false, .final_is_given = false, .no_link = true},
                                target_path::given},
                    target_case{"NoFinalMaybeALink",
                                {.final_read = false, .final_is_given = false, .no_link = false},
                                target_path::none}),
    [](const testing::TestParamInfo<target_case>& row) { return std::string(row.param.name); });

struct missing_case {
    const char* name;
    DWORD open_error;
    bool name_has_attributes;
    missing_target missing;
};

void PrintTo(const missing_case& row, std::ostream* out) { *out << row.name; }

class MissingTarget : public testing::TestWithParam<missing_case> {};

TEST_P(MissingTarget, IsANewIndexOrARefusal) {
    EXPECT_EQ(what_is_missing(GetParam().open_error, GetParam().name_has_attributes),
              GetParam().missing);
}

// Wine shows no link that leads nowhere: a dangling link is held here.
INSTANTIATE_TEST_SUITE_P(
    Rows, MissingTarget,
    testing::Values(missing_case{"NoFile", ERROR_FILE_NOT_FOUND, false, missing_target::no_index},
                    missing_case{"ALinkThatLeadsNowhere", ERROR_FILE_NOT_FOUND, true,
                                 missing_target::dangling_link},
                    missing_case{"NoFolder", ERROR_PATH_NOT_FOUND, false, missing_target::failed},
                    missing_case{"Denied", ERROR_ACCESS_DENIED, true, missing_target::failed}),
    [](const testing::TestParamInfo<missing_case>& row) { return std::string(row.param.name); });

struct deletion_case {
    const char* name;
    DWORD error;
    LONG status;
    bool waits;
};

void PrintTo(const deletion_case& row, std::ostream* out) { *out << row.name; }

class PendingDeletion : public testing::TestWithParam<deletion_case> {};

TEST_P(PendingDeletion, IsWaitedOutAndNothingElse) {
    EXPECT_EQ(waits_for_deletion(GetParam().error, GetParam().status), GetParam().waits);
}

// Wine keeps no file pending deletion: the wait for one is held here.
INSTANTIATE_TEST_SUITE_P(Rows, PendingDeletion,
                         testing::Values(deletion_case{"DeletePending", ERROR_ACCESS_DENIED,
                                                       static_cast<LONG>(0xC0000056L), true},
                                         deletion_case{"DeniedOtherwise", ERROR_ACCESS_DENIED,
                                                       static_cast<LONG>(0xC0000022L), false},
                                         deletion_case{"HeldByAReader", ERROR_SHARING_VIOLATION,
                                                       static_cast<LONG>(0xC0000043L), false}),
                         [](const testing::TestParamInfo<deletion_case>& row) {
                             return std::string(row.param.name);
                         });
#endif

}  // namespace
