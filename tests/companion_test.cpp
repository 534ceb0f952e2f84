// The Windows companions' rules, which no run under Wine can show: how a double-click in
// Explorer is told from every other start, and what the list maker lists. (Windows only: the
// native build compiles nothing here.)
#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "windows/internal.h"

namespace {

struct start_case {
    const char* name;
    start_facts facts;
    bool through_batch_file;  // the list maker's question, not the tool's
    bool by_explorer;
};

// A failing row is named, not dumped.
void PrintTo(const start_case& row, std::ostream* out) { *out << row.name; }

class StartedByExplorer : public testing::TestWithParam<start_case> {};

TEST_P(StartedByExplorer, TellsADoubleClickFromEveryOtherStart) {
    const start_case& row = GetParam();
    EXPECT_EQ(started_by_explorer(row.facts, row.through_batch_file), row.by_explorer);
}

const wchar_t explorer[] = L"C:\\Windows\\explorer.exe";
const wchar_t cmd[] = L"C:\\Windows\\System32\\cmd.exe";

INSTANTIATE_TEST_SUITE_P(
    Rows, StartedByExplorer,
    testing::Values(
        start_case{"TheToolDoubleClicked", {true, true, 1, explorer, L""}, false, true},
        start_case{
            "ExplorerInAnyCase", {true, true, 1, L"C:\\WINDOWS\\EXPLORER.EXE", L""}, false, true},
        start_case{"TheBatchFileDoubleClicked", {true, true, 2, cmd, explorer}, true, true},
        // Under Wine a run from a terminal is alone on its console too.
        start_case{"AloneOnItsConsoleFromAShell",
                   {true, true, 1, L"Z:\\bin\\start.exe", L""},
                   false,
                   false},
        start_case{
            "FromAConsoleShell", {true, true, 2, cmd, L"C:\\Windows\\explorer2.exe"}, true, false},
        // The tool run by another double-clicked batch file: not the tool's own double-click.
        start_case{
            "TheToolFromADoubleClickedBatchFile", {true, true, 2, cmd, explorer}, false, false},
        start_case{"TheToolFromTheBatchFile", {true, true, 3, cmd, explorer}, false, false},
        start_case{"TheListMakerAloneOnItsConsole", {true, true, 1, explorer, L""}, true, false},
        start_case{"OutputRedirected", {true, false, 1, explorer, L""}, false, false},
        start_case{"InputRedirected", {false, true, 2, cmd, explorer}, true, false},
        start_case{"NoConsole", {false, false, 0, explorer, L""}, false, false},
        start_case{"ParentUnread", {true, true, 1, L"", L""}, false, false},
        start_case{
            "ExplorerTwoLevelsUpWithoutCmd", {true, true, 2, explorer, explorer}, true, false}),
    [](const testing::TestParamInfo<start_case>& row) { return std::string(row.param.name); });

TEST(StartedByExplorer, ParentsAreLookedUpOnlyWhereTheConsoleFactsPass) {
    EXPECT_TRUE(parents_needed({true, true, 1, L"", L""}, false));
    EXPECT_TRUE(parents_needed({true, true, 2, L"", L""}, true));
    EXPECT_FALSE(parents_needed({true, true, 2, L"", L""}, false));
    EXPECT_FALSE(parents_needed({true, true, 3, L"", L""}, true));
    EXPECT_FALSE(parents_needed({true, false, 1, L"", L""}, false));
    EXPECT_FALSE(parents_needed({false, true, 1, L"", L""}, false));
}

TEST(WaitForKey, EndsByItself) {
    // On a console that no key reaches (the end-to-end suite runs this on a terminal, where
    // Wine's console may also take the terminal's answers for keys), or on none: the wait is
    // over within its bound, never a hang.
    const auto started = std::chrono::steady_clock::now();
    wait_for_key(300);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

struct entry_case {
    const char* name;
    folder_entry entry;
    bool listed;
};

// A failing row is named, not dumped.
void PrintTo(const entry_case& row, std::ostream* out) { *out << row.name; }

class ListedEntries : public testing::TestWithParam<entry_case> {};

TEST_P(ListedEntries, AreTheMapsAlone) { EXPECT_EQ(listed(GetParam().entry), GetParam().listed); }

INSTANTIATE_TEST_SUITE_P(
    Rows, ListedEntries,
    testing::Values(
        entry_case{"AMap", {L"alpha.map", FILE_ATTRIBUTE_ARCHIVE, false, false}, true},
        entry_case{"ReadOnlyMap", {L"alpha.map", FILE_ATTRIBUTE_READONLY, false, false}, true},
        entry_case{"AFolder", {L"old maps", FILE_ATTRIBUTE_DIRECTORY, false, false}, false},
        entry_case{"DesktopIni",
                   {L"desktop.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, false, false},
                   false},
        entry_case{"Hidden", {L"Thumbs.db", FILE_ATTRIBUTE_HIDDEN, false, false}, false},
        entry_case{"System", {L"x.map", FILE_ATTRIBUTE_SYSTEM, false, false}, false},
        entry_case{"TheList", {L"maps.txt", FILE_ATTRIBUTE_ARCHIVE, true, false}, false},
        entry_case{"TheIndex", {L"map_index", FILE_ATTRIBUTE_ARCHIVE, false, false}, false},
        entry_case{"TheTool", {L"Tarvok.EXE", FILE_ATTRIBUTE_ARCHIVE, false, false}, false},
        entry_case{"TheBatchFile", {L"TARVOK.BAT", 0, false, false}, false},
        entry_case{"TheListMaker", {L"make-list.exe", 0, false, false}, false},
        entry_case{"ItsBatchFile", {L"make-list.bat", 0, false, false}, false},
        entry_case{"AReadmeAmongMaps", {L"README.txt", 0, false, false}, true},
        entry_case{"TheReadmeBesideTheCompanions", {L"README.txt", 0, false, true}, false},
        entry_case{"TheLicenceBesideTheCompanions", {L"LICENSE.txt", 0, false, true}, false},
        entry_case{"TheSampleBesideTheCompanions", {L"sample-maps.txt", 0, false, true}, false},
        entry_case{"AMapBesideTheCompanions", {L"beta.map", 0, false, true}, true},
        entry_case{"ANameThatOnlyStartsLikeTheIndex", {L"map_index.map", 0, false, false}, true}),
    [](const testing::TestParamInfo<entry_case>& row) { return std::string(row.param.name); });

struct spelling_case {
    const char* name;
    const wchar_t* text;
    UINT code_page;
    const char* bytes;
    bool spelled;
};

// A failing row is named, not dumped.
void PrintTo(const spelling_case& row, std::ostream* out) { *out << row.name; }

class CodePages : public testing::TestWithParam<spelling_case> {};

TEST_P(CodePages, SpellANameOrSaySo) {
    std::string bytes;
    EXPECT_EQ(in_code_page(GetParam().text, GetParam().code_page, bytes), GetParam().spelled);
    if (GetParam().bytes != nullptr) {
        EXPECT_EQ(bytes, GetParam().bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CodePages,
    testing::Values(spelling_case{"Ascii", L"alpha.map", 437, "alpha.map", true},
                    spelling_case{"ALetterTheCodePageHas", L"caf\u00e9.map", 437, "caf\x82.map",
                                  true},
                    // A look-alike (best fit) names no file: it is no spelling.
                    spelling_case{"ALookAlike", L"\u0142odz.map", 437, nullptr, false},
                    spelling_case{"NoSpellingAtAll", L"\u6771\u4eac.map", 437, nullptr, false},
                    spelling_case{"Utf8SpellsEverything", L"\u6771\u4eac.map", CP_UTF8,
                                  "\xe6\x9d\xb1\xe4\xba\xac.map", true},
                    spelling_case{"Empty", L"", 437, "", true}),
    [](const testing::TestParamInfo<spelling_case>& row) { return std::string(row.param.name); });

}  // namespace
#endif
