// End to end, Windows only: what a Windows user runs around the tool.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace {

// The cases of this file, as one suite named after it.
using Windows = Cli;

// Cases that run the Windows helper programs beside the launcher.
class WindowsHelpers : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        SKIP_UNLESS(need::windows_build);
        if (launcher().empty()) {
            GTEST_SKIP() << "needs the Windows helpers (--launcher=)";
        }
    }
};

// The companions' program, built beside the Windows tool.
fs::path list_maker() { return fs::path(tool_path()).parent_path() / "make-list.exe"; }

// examples/make-list.bat with make-list.exe beside it, in the case's folder, run by Wine's cmd.
class ExampleBatchFile : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        SKIP_UNLESS(need::windows_build);
        fs::copy_file(fs::path(TARVOK_SOURCE_DIR) / "examples" / "make-list.bat",
                      fs::path(dir_) / "make-list.bat");
        fs::copy_file(list_maker(), fs::path(dir_) / "make-list.exe");
    }

    // cmd's attrib with `words` on a file of the case's folder.
    void attrib(const std::vector<std::string>& words) const {
        run_options options;
        options.tool = "cmd";
        std::vector<std::string> line = {"/c", "attrib"};
        line.insert(line.end(), words.begin(), words.end());
        ASSERT_EQ(run_tool(dir_, line, options).status, 0);
    }

    // The batch file run by cmd in `folder` (the case's own by default) with `words`.
    run_result make(const std::vector<std::string>& words, const std::string& folder = "") const {
        run_options options;
        options.tool = "cmd";
        std::vector<std::string> line = {"/c", "make-list.bat"};
        line.insert(line.end(), words.begin(), words.end());
        return run_tool(folder.empty() ? dir_ : folder, line, options);
    }
};

TEST_F(ExampleBatchFile, MakesTheListThatTheToolIndexes) {
    // A Windows batch file, run by cmd.
    fs::create_directories(fs::path(dir_) / "maps" / "folders are left out");
    put("maps/beta.map", "b");
    put("maps/alpha.map", "a");
    const run_result made = make({"maps", "list.txt"});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.out, console("2 maps listed in list.txt\n"));
    EXPECT_EQ(get("list.txt"), "alpha.map\r\nbeta.map\r\n");
    const run_result result = run_tool(dir_, {"list.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, console(start_line("list.txt") + counted(2) + "alpha.map\nbeta.map\n"));
    EXPECT_EQ(get("map_index"), from_hex("02000000"
                                         "09000000"
                                         "616c7068612e6d6170"
                                         "08000000"
                                         "626574612e6d6170"));
}

struct list_failure_case {
    const char* name;
    const char* folder;
    const char* list;
    const char* line;  // how the one line starts
};

void PrintTo(const list_failure_case& row, std::ostream* out) { *out << row.name; }

class ExampleBatchFileFailure : public ExampleBatchFile,
                                public testing::WithParamInterface<list_failure_case> {};

TEST_P(ExampleBatchFileFailure, IsOneLineAndKeepsTheOldList) {
    const list_failure_case& row = GetParam();
    fs::create_directories(fs::path(dir_) / "empty" / "folders are no files");
    fs::create_directories(fs::path(dir_) / "a folder");
    fs::create_directories(fs::path(dir_) / "maps");
    put("maps/alpha.map", "a");
    put("list.txt", "old list\r\n");
    const run_result made = make({row.folder, row.list});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.out.rfind(row.line, 0), 0u) << made.out;
    EXPECT_EQ(std::count(made.out.begin(), made.out.end(), '\n'), 1) << made.out;
    EXPECT_EQ(get("list.txt"), "old list\r\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExampleBatchFileFailure,
    testing::Values(list_failure_case{"NoSuchFolder", "nosuch", "list.txt",
                                      "Error: no such folder: nosuch"},
                    list_failure_case{"AFileAsTheFolder", "maps\\alpha.map", "list.txt",
                                      "Error: not a folder: maps\\alpha.map"},
                    list_failure_case{"AListInAMissingFolder", "maps", "nosuch\\list.txt",
                                      "Error: no such folder for the list: "},
                    list_failure_case{"AFolderAsTheList", "maps", "a folder",
                                      "Error: the list is a folder: a folder"},
                    list_failure_case{"AnEmptyFolder", "empty", "list.txt",
                                      "Error: the folder holds no files: empty"}),
    [](const testing::TestParamInfo<list_failure_case>& row) {
        return std::string(row.param.name);
    });

TEST_F(ExampleBatchFile, BesideTheMapsListsNeitherItselfNorTheList) {
    // Moved into the maps folder and run there, twice: the second run finds its own list.
    fs::create_directories(fs::path(dir_) / "maps");
    fs::rename(fs::path(dir_) / "make-list.bat", fs::path(dir_) / "maps" / "make-list.bat");
    fs::rename(fs::path(dir_) / "make-list.exe", fs::path(dir_) / "maps" / "make-list.exe");
    put("maps/beta & co!%x^.map", "b");
    put("maps/alpha.map", "a");
    for (int run = 0; run < 2; ++run) {
        const run_result made = make({".", "list.txt"}, dir_ + "/maps");
        EXPECT_EQ(made.status, 0);
        EXPECT_EQ(made.out, console("2 maps listed in list.txt\n"));
        EXPECT_EQ(get("maps/list.txt"), "alpha.map\r\nbeta & co!%x^.map\r\n");
    }
}

TEST_F(ExampleBatchFile, WarnsOfANameTheConsoleCannotShow) {
    // The console's code page has no l with a stroke, which becomes a look-alike, nor any
    // letter of Tokyo's name, which become question marks: neither names the file.
    fs::create_directories(fs::path(dir_) / "maps");
    put("maps/\xc5\x82odz.map", "a");
    put("maps/\xe6\x9d\xb1\xe4\xba\xac.map", "c");
    put("maps/plain.map", "b");
    const run_result made = make({"maps", "list.txt"});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.out.rfind("Warning: no file is named as listed: ", 0), 0u) << made.out;
    EXPECT_EQ(std::count(made.out.begin(), made.out.end(), '\n'), 3) << made.out;
    EXPECT_NE(made.out.find("\nWarning: no file is named as listed: "), std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find("3 maps listed in list.txt"), std::string::npos) << made.out;
    const std::optional<std::string> list = get("list.txt");
    ASSERT_TRUE(list.has_value());
    EXPECT_NE(list->find("plain.map\r\n"), std::string::npos);
}

TEST_F(ExampleBatchFile, ListsOnlyTheMapsInNameOrder) {
    fs::create_directories(fs::path(dir_) / "maps");
    for (const char* name : {"gamma.map", "Beta.map", "alpha.map", "desktop.ini", "Thumbs.db",
                             "hidden.map", "map_index", "tarvok.exe", "TARVOK.BAT", "make-list.exe",
                             "make-list.bat", "(1) & 100%.map"}) {
        put(std::string("maps/") + name, "x");
    }
    attrib({"+h", "+s", "maps\\desktop.ini"});
    attrib({"+h", "maps\\Thumbs.db"});
    attrib({"+h", "maps\\hidden.map"});
    const run_result made = make({"maps", "list.txt"});
    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(get("list.txt"), "(1) & 100%.map\r\nalpha.map\r\nBeta.map\r\ngamma.map\r\n");
}

TEST_F(ExampleBatchFile, AReadOnlyListOrAFullDiskKeepsTheOldList) {
    fs::create_directories(fs::path(dir_) / "maps");
    for (int map = 0; map < 300; ++map) {
        put("maps/map-number-" + std::to_string(map) + ".map", "x");
    }
    put("list.txt", "old list\r\n");
    attrib({"+r", "list.txt"});
    const run_result read_only = make({"maps", "list.txt"});
    EXPECT_EQ(read_only.status, 1);
    EXPECT_EQ(read_only.out,
              console("Error: cannot write the list: list.txt (this user may not write it)\n"));
    EXPECT_EQ(get("list.txt"), "old list\r\n");
    attrib({"-r", "list.txt"});
    // A file-size limit that the list passes stands for a full disk: the write falls short.
    // The Wine server runs already, so that the limit is the run's alone.
    run_options full;
    full.tool = "cmd";
    full.file_size_limit = 1024;
    full.ignored_signals = {SIGXFSZ};
    const run_result made = run_tool(dir_, {"/c", "make-list.bat", "maps", "list.txt"}, full);
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.out.rfind("Error: cannot write the list: list.txt (", 0), 0u) << made.out;
    EXPECT_EQ(std::count(made.out.begin(), made.out.end(), '\n'), 1) << made.out;
    EXPECT_EQ(get("list.txt"), "old list\r\n");
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// examples/tarvok.bat with the Windows tool and make-list.exe beside it in a game's folder
// whose path has a blank and letters that cmd takes for commands, run by Wine's cmd as
// Explorer runs it, from another folder, with a maps folder whose path has more of them.
class TarvokBatchFile : public WindowsHelpers {
protected:
    void SetUp() override {
        WindowsHelpers::SetUp();
        if (IsSkipped()) {
            return;
        }
        game_ = fs::path(dir_) / "My Game & (x86)";
        fs::create_directories(game_);
        fs::copy_file(fs::path(TARVOK_SOURCE_DIR) / "examples" / "tarvok.bat",
                      game_ / "tarvok.bat");
        fs::copy_file(list_maker(), game_ / "make-list.exe");
        fs::copy_file(tool_path(), game_ / "tarvok.exe");
        fs::create_directories(fs::path(dir_) / maps_);
        put(maps_ + "/beta.map", "b");
        put(maps_ + "/alpha.map", "a");
        put(maps_ + "/caf\xc3\xa9.map", "c");
    }

    // The Windows form of `path` below the case's folder, as Wine's cmd reaches it.
    static std::string windows_path(const fs::path& path) {
        std::string text = "Z:" + fs::canonical(path).string();
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }

    // The batch file run from the case's folder by cmd with the command line that Explorer
    // gives it (cmd /c ""BATCH" "WORD""), with `words`, and `input` for standard input.
    run_result run_batch(const std::vector<std::string>& words,
                         const std::string& input = "") const {
        run_options options;
        options.tool = (fs::path(launcher()).parent_path() / "launch_line.exe").string();
        if (!input.empty()) {
            put("input.txt", input);
            options.input = "input.txt";
        }
        std::string line = "cmd.exe /c \"\"" + windows_path(game_ / "tarvok.bat") + "\"";
        for (const std::string& word : words) {
            line += " \"" + word + "\"";
        }
        put("line.txt", line + "\"");
        return run_tool(dir_, {"line.txt"}, options);
    }

    // The maps folder as a drop onto the batch file gives it. Wine's cmd /c takes a lone % away
    // where Windows' keeps it: %% reaches the batch file as %.
    std::string dropped() const {
        std::string path = windows_path(fs::path(dir_) / maps_);
        path.replace(path.find('%'), 1, "%%");
        return path;
    }

    std::optional<std::string> in_game(const std::string& name) const {
        return get(fs::relative(game_ / name, dir_).string());
    }

    fs::path game_;
    const std::string maps_ = "My Maps ! ^ (1) & 100% caf\xc3\xa9";
};

TEST_F(TarvokBatchFile, ADroppedFolderGetsItsIndexInTheBatchFilesFolder) {
    const run_result result = run_batch({dropped()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string out = result.out;
    EXPECT_NE(out.find(console(counted(3))), std::string::npos) << out;
    const std::string last = console("map_index written: 3 maps, in " + windows_path(game_) + "\n");
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), last.size())), last) << out;
    const std::optional<std::string> index = in_game("map_index");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->substr(0, 4), from_hex("03000000"));
    EXPECT_NE(index->find("alpha.map"), std::string::npos);
    EXPECT_NE(in_game("map-list.txt"), std::nullopt);
    EXPECT_EQ(get("map_index"), std::nullopt);
}

TEST_F(TarvokBatchFile, WithoutAFolderItAsksForOne) {
    // Pasted as Explorer's "Copy as path" gives it, in quotes.
    const run_result result = run_batch({}, "\"" + windows_path(fs::path(dir_) / maps_) + "\"\r\n");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.rfind("Which folder holds your maps?", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("map_index written: 3 maps, in "), std::string::npos) << result.out;
    EXPECT_NE(in_game("map_index"), std::nullopt);
}

TEST_F(TarvokBatchFile, EveryFailureSaysSoAndLeavesTheListAndTheIndex) {
    put(fs::relative(game_ / "map-list.txt", dir_).string(), "old list\r\n");
    put(fs::relative(game_ / "map_index", dir_).string(), worked_example_index);
    fs::create_directories(fs::path(dir_) / "empty");
    struct failure_case {
        std::string folder;
        std::string input;
        std::string line;  // the first of the run's lines
        std::string last;  // how its last line starts
    };
    for (const failure_case& row : {
             failure_case{windows_path(dir_) + "\\nosuch", "",
                          "Error: no such folder: ", "No map_index was made"},
             failure_case{windows_path(fs::path(dir_) / "empty"), "",
                          "Error: the folder holds no files: ", "No map_index was made"},
             failure_case{"", "\r\n", "Which folder", "Error: no maps folder given"},
         }) {
        SCOPED_TRACE(row.folder);
        const run_result result = run_batch(
            row.folder.empty() ? std::vector<std::string>{} : std::vector{row.folder}, row.input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.rfind(row.line, 0), 0u) << result.out;
        const std::size_t last = result.out.rfind('\n', result.out.size() - 2) + 1;
        EXPECT_EQ(result.out.compare(last, row.last.size(), row.last), 0) << result.out;
        EXPECT_EQ(in_game("map-list.txt"), "old list\r\n");
        EXPECT_EQ(in_game("map_index"), worked_example_index);
    }
}

TEST_F(TarvokBatchFile, WithoutTheToolBesideItItSaysSoAndKeepsTheList) {
    put(fs::relative(game_ / "map-list.txt", dir_).string(), "old list\r\n");
    fs::remove(game_ / "tarvok.exe");
    const run_result result = run_batch({dropped()});
    EXPECT_EQ(result.status, 1);
    const std::size_t last = result.out.rfind('\n', result.out.size() - 2) + 1;
    EXPECT_EQ(result.out.compare(last, 35, "Error: tarvok.exe is not beside tar"), 0) << result.out;
    EXPECT_EQ(in_game("map-list.txt"), "old list\r\n");
    EXPECT_EQ(in_game("map_index"), std::nullopt);
}

TEST_F(TarvokBatchFile, AnIndexTheToolCannotWriteLeavesTheOldList) {
    put(fs::relative(game_ / "map-list.txt", dir_).string(), "old list\r\n");
    fs::create_directories(game_ / "map_index");
    const run_result result = run_batch({dropped()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find(console("Error cannot create file: map_index\n")), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, console("tarvok: map_index: is a folder\n"));
    const std::size_t last = result.out.rfind('\n', result.out.size() - 2) + 1;
    EXPECT_EQ(result.out.compare(last, 17, "No new map_index:"), 0) << result.out;
    EXPECT_EQ(in_game("map-list.txt"), "old list\r\n");
}

// The command line and the console's code page: no file is held, so these run side by side.
using WindowsCommandLine = WindowsHelpers;

// Windows: the replace among the processes that open files in a watched folder, as scanners,
// indexers and readers of map_index do, with a helper that holds a file.
class WindowsReplace : public WindowsHelpers {
protected:
    // A run on a list of 300,000 names over an old index, held inside its writing pass by an
    // echo that is not read: what a case does next meets the run there, however slowly the
    // machine starts programs.
    running start_held_in_the_pass() const {
        const made_list made = make_list(300000);
        put("big.txt", made.list);
        put("map_index", "old index");
        running run = start_tool(dir_, {"big.txt"});
        pump(run, "Number of custom maps: ");
        return run;
    }

    // The run refused with the create's message after its echo.
    static void expect_create_refused(const run_result& result) {
        EXPECT_EQ(result.status, 1);
        const std::string refused = console("Error cannot create file: map_index\n");
        const std::string& out = result.out;
        EXPECT_TRUE(out.size() > refused.size() &&
                    out.compare(out.size() - refused.size(), refused.size(), refused) == 0)
            << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
    }

    // Starts the holder of the first file matching `pattern`, for `ms` milliseconds, sharing
    // reading and writing, or only reading where `read_only`.
    running hold(const std::string& pattern, int ms, bool read_only = false) const {
        run_options options;
        options.tool = (fs::path(launcher()).parent_path() / "hold_file.exe").string();
        std::vector<std::string> words = {pattern, std::to_string(ms)};
        if (read_only) {
            words.emplace_back("read");
        }
        return start_tool(dir_, words, options);
    }
};

TEST_F(WindowsReplace, AScannerOnTheNewFile) {
    // It opens the new file without sharing deletion as soon as it appears: refused, or
    // waited out.
    const made_list made = make_list(300000);
    put("big.txt", made.list);
    put("map_index", "old index");
    running scanner = hold("map_index.*.tmp", 500);
    const run_result result = run_tool(dir_, {"big.txt"});
    pump(scanner);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WindowsReplace, APassingReaderOfTheIndex) {
    // A reader that shares reading and writing, not deletion, lets go half a second later:
    // the rename waits for it. One that stays past the wait gets the error, old index whole.
    put("list.txt", "alpha\r\nbeta\r\n");
    for (const int ms : {500, 6000}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        put("map_index", "old index");
        running reader = hold("map_index", ms);
        pump(reader, "held");
        const run_result result = run_tool(dir_, {"list.txt"});
        pump(reader);
        if (ms < 2000) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(get("map_index"), worked_example_index);
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        } else {
            expect_refusal(result,
                           start_line("list.txt") + counted(2) + "alpha\nbeta\n" +
                               "Error cannot create file: map_index\n",
                           "tarvok: map_index: held by another program");
            expect_old_index_kept();
        }
    }
}

TEST_F(WindowsReplace, AHolderPastTheWaitGetsTheErrorAfterAboutTwoSeconds) {
    // 3.5 s: longer than the wait of about two seconds, shorter than twice that. The run is
    // held inside its writing pass until the holder has the file, so that its wait starts as
    // the hold does.
    running run = start_held_in_the_pass();
    running reader = hold("map_index", 3500);
    pump(reader, "held");
    pump(run);
    pump(reader);
    expect_create_refused(run.result);
    expect_old_index_kept();
}

TEST_F(WindowsReplace, AFolderPutInPlaceOfTheIndexIsSaidSoAtOnce) {
    // Put there while the run is held in its writing pass (its echo not read): no holder to
    // wait out, but a folder, which no rename replaces.
    running run = start_held_in_the_pass();
    fs::remove(fs::path(dir_) / "map_index");
    fs::create_directory(fs::path(dir_) / "map_index");
    pump(run);
    expect_create_refused(run.result);
    EXPECT_EQ(run.result.err, console("tarvok: map_index: is a folder\n"));
    EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "map_index"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// On a file system that renames no open file (a helper refuses the rename by handle as such
// a file system does): the new file is unmarked, closed and renamed by name; a reader that
// holds the old index past the wait there is a holder, as at the rename by handle.
class WindowsReplaceByName : public WindowsReplace {
protected:
    running start_refusing_renames(const std::string& list) const {
        run_options options;
        options.tool =
            (fs::path(launcher()).parent_path() / "refuse_rename_by_handle.exe").string();
        std::string tool = "Z:" + fs::absolute(tool_path()).string();
        std::replace(tool.begin(), tool.end(), '/', '\\');
        return start_tool(dir_, {tool, list}, options);
    }
};

TEST_F(WindowsReplaceByName, TheNewIndexIsPutInPlace) {
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    running run = start_refusing_renames("list.txt");
    pump(run);
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out, console(start_line("list.txt") + counted(2) + "alpha\nbeta\n"));
    EXPECT_EQ(get("map_index"), worked_example_index);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WindowsReplaceByName, AHolderPastTheWaitIsSaidSo) {
    const made_list made = make_list(300000);
    put("big.txt", made.list);
    put("map_index", "old index");
    running run = start_refusing_renames("big.txt");
    pump(run, "Number of custom maps: ");
    running reader = hold("map_index", 3500);
    pump(reader, "held");
    pump(run);
    pump(reader);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, console("tarvok: map_index: held by another program\n"));
    expect_old_index_kept();
}

TEST_F(WindowsReplace, AnInterruptDuringEitherWaitEndsTheRunAtOnce) {
    // The rename's wait for a reader of the old index, and the in-place open's (the index has
    // another hard link) for a reader that shares no writing: the handler ends the run, with
    // nothing printed after what was printed before the wait.
    put("list.txt", "alpha\r\nbeta\r\n");
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "the in-place open's wait" : "the rename's wait");
        put("map_index", "old index");
        if (in_place) {
            fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mod_index");
        }
        running reader = hold("map_index", 6000, in_place);
        pump(reader, "held");
        running run = start_tool(dir_, {"list.txt"});
        pump(run, in_place ? "Int size is 4 " : "beta");
        // Inside the wait for the reader to let go.
        usleep(300000);
        const auto interrupted = std::chrono::steady_clock::now();
        kill(run.pid, SIGINT);
        pump(run);
        const auto took = std::chrono::steady_clock::now() - interrupted;
        pump(reader);
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the run went on waiting";
        // Windows ends a console program on Ctrl+C with 0xC000013A; Wine keeps its low byte.
        EXPECT_EQ(run.result.status, 0x3A);
        EXPECT_EQ(run.result.out,
                  console(in_place ? start_line("list.txt")
                                   : start_line("list.txt") + counted(2) + "alpha\nbeta\n"));
        EXPECT_EQ(get("map_index"), "old index");
        EXPECT_EQ(leftovers_after_an_interrupt(), std::vector<std::string>{});
    }
}

TEST_F(WindowsReplace, AProcessEndedFromOutsideWhileItWritesOrWaitsLeavesNoFile) {
    // The Wine process killed, as ending it from outside does: inside the writing pass (an
    // echo that is not read), and inside the wait for a reader of the old index.
    const made_list made = make_list(300000);
    put("big.txt", made.list);
    put("list.txt", "alpha\r\nbeta\r\n");
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting for a reader" : "writing");
        put("map_index", "old index");
        running reader;
        if (waiting) {
            reader = hold("map_index", 4000);
            pump(reader, "held");
        }
        running run = start_tool(dir_, {waiting ? "list.txt" : "big.txt"});
        pump(run, waiting ? "beta" : "Number of custom maps: ");
        usleep(300000);
        kill(run.pid, SIGKILL);
        pump(run);
        if (waiting) {
            pump(reader);
        }
        EXPECT_EQ(get("map_index"), "old index");
        EXPECT_EQ(leftovers_after_an_interrupt(), std::vector<std::string>{});
    }
}

// Console events other than Ctrl+C, delivered as Windows delivers them: the system's control
// routine, on a thread of its own in the process, while the run writes. A logoff, which
// Windows sends every console program when any user logs off, changes nothing; the others end
// the run as Ctrl+C does.
// A console event delivered as Windows delivers it while the run is held inside its writing
// pass by an echo that is not read, its new file made (whose name gives the process's id).
class ControlEventDelivery : public WindowsReplace {
protected:
    struct delivered {
        run_result sent;  // the sender's
        run_result run;   // the tool's
        made_list made;
    };

    delivered deliver_while_writing(int event) const {
        delivered result{{}, {}, make_list(300000)};
        put("big.txt", result.made.list);
        put("map_index", "old index");
        running run = start_tool(dir_, {"big.txt"});
        pump(run, "Number of custom maps: ");
        std::vector<std::string> made_files = leftovers();
        for (int waited = 0; made_files.size() != 1 && waited < 5000; waited += 10) {
            usleep(10000);
            made_files = leftovers();
        }
        EXPECT_EQ(made_files.size(), 1u) << "no new file while the run writes";
        if (made_files.size() != 1) {
            pump(run);
            result.run = run.result;
            return result;
        }
        const std::string pid = made_files[0].substr(std::strlen("map_index."));
        run_options sender;
        sender.tool = (fs::path(launcher()).parent_path() / "send_control_event.exe").string();
        result.sent = run_tool(dir_, {pid.substr(0, pid.find('-')), std::to_string(event)}, sender);
        pump(run);
        result.run = run.result;
        return result;
    }
};

struct control_event_case {
    const char* name;
    int event;  // CTRL_BREAK_EVENT 1, CTRL_CLOSE_EVENT 2, CTRL_LOGOFF_EVENT 5, ...
};

void PrintTo(const control_event_case& row, std::ostream* out) { *out << row.name; }

class WindowsReplaceEndingEvents : public ControlEventDelivery,
                                   public testing::WithParamInterface<control_event_case> {};

TEST_P(WindowsReplaceEndingEvents, EndTheRunAndLeaveTheOldIndex) {
    const delivered result = deliver_while_writing(GetParam().event);
    EXPECT_EQ(result.sent.status, 0) << result.sent.err;
    // Windows' status for an interrupted console program, 0xC000013A; Wine keeps its low byte.
    EXPECT_EQ(result.run.status, 0x3A);
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers_after_an_interrupt(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsReplaceEndingEvents,
                         testing::Values(control_event_case{"CtrlBreak", 1},
                                         control_event_case{"Close", 2},
                                         control_event_case{"Shutdown", 6}),
                         [](const testing::TestParamInfo<control_event_case>& row) {
                             return std::string(row.param.name);
                         });

class WindowsReplaceHarmlessEvents : public ControlEventDelivery,
                                     public testing::WithParamInterface<control_event_case> {};

TEST_P(WindowsReplaceHarmlessEvents, LetTheRunFinish) {
    const delivered result = deliver_while_writing(GetParam().event);
    EXPECT_EQ(result.sent.status, 0) << result.sent.err;
    EXPECT_EQ(result.sent.out, "sent\r\n");
    EXPECT_EQ(result.run.status, 0);
    EXPECT_TRUE(result.run.out ==
                console(start_line("big.txt") + counted(300000) + result.made.echo))
        << "the echo was cut short";
    EXPECT_TRUE(get("map_index") == result.made.index) << "index differs";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Another user's logoff reaches a service's run too: it goes on.
INSTANTIATE_TEST_SUITE_P(Rows, WindowsReplaceHarmlessEvents,
                         testing::Values(control_event_case{"Logoff", 5}),
                         [](const testing::TestParamInfo<control_event_case>& row) {
                             return std::string(row.param.name);
                         });

// A link or other hard links, with a reader that shares only reading (as a game reads its
// index) or none: the way is judged all the same, and the holder waited out. A link stays a
// link, and hard links stay together.
struct held_link_case {
    const char* name;
    bool hard_link;  // map_index and mod_index are one file; else map_index -> real_index
    bool reader;
};

void PrintTo(const held_link_case& row, std::ostream* out) { *out << row.name; }

class WindowsReplaceLinks : public WindowsReplace,
                            public testing::WithParamInterface<held_link_case> {};

TEST_P(WindowsReplaceLinks, StayWhatTheyWere) {
    const held_link_case& row = GetParam();
    put("list.txt", "alpha\r\nbeta\r\n");
    const std::string file = row.hard_link ? "map_index" : "real_index";
    const std::string other = row.hard_link ? "mod_index" : "map_index";
    put(file, "old index");
    if (row.hard_link) {
        fs::create_hard_link(fs::path(dir_) / file, fs::path(dir_) / other);
    } else {
        fs::create_symlink(file, fs::path(dir_) / other);
    }
    std::optional<running> reader;
    if (row.reader) {
        reader.emplace(hold(file, 500, true));
        pump(*reader, "held");
    }
    const run_result result = run_tool(dir_, {"list.txt"});
    if (reader) {
        pump(*reader);
    }
    EXPECT_EQ(result.status, 0);
    expect_quiet(result);
    EXPECT_EQ(get(file), worked_example_index);
    if (row.hard_link) {
        EXPECT_EQ(get(other), worked_example_index) << "the hard links were split";
    } else {
        EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / other)) << "the link was replaced";
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsReplaceLinks,
                         testing::Values(held_link_case{"LinkWithAReader", false, true},
                                         held_link_case{"LinkWithNone", false, false},
                                         held_link_case{"HardLinksWithAReader", true, true},
                                         held_link_case{"HardLinksWithNone", true, false}),
                         [](const testing::TestParamInfo<held_link_case>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(WindowsReplace, AFolderThatRefusesANewNameGetsTheIndexInPlaceOrNone) {
    // An immutable folder, which Wine's creates are denied in as a folder without the right to
    // add a file is on Windows: the old index is written in place; without one, refused.
    SKIP_UNLESS(need::root_to_flag);
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    fs::create_directory(fs::path(dir_) / "empty");
    put("empty/list.txt", "alpha\r\nbeta\r\n");
    const std::string locked = "chattr +i '" + dir_ + "' '" + dir_ + "/empty' 2>/dev/null";
    if (std::system(locked.c_str()) != 0) {
        GTEST_SKIP() << "no chattr +i here";
    }
    struct stat before {};
    ASSERT_EQ(stat((dir_ + "/map_index").c_str(), &before), 0);
    const run_result in_place = run_tool(dir_, {"list.txt"});
    const run_result none = run_tool(dir_ + "/empty", {"list.txt"});
    std::system(("chattr -i '" + dir_ + "' '" + dir_ + "/empty'").c_str());
    EXPECT_EQ(in_place.status, 0) << in_place.out;
    EXPECT_EQ(get("map_index"), worked_example_index);
    struct stat after {};
    ASSERT_EQ(stat((dir_ + "/map_index").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place";
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, console(start_line("list.txt") + "Error cannot create file: map_index\n"));
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "empty/map_index"));
}

TEST_F(WindowsReplace, TheOldIndexKeepsItsAttributes) {
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    run_options cmd;
    cmd.tool = "cmd";
    // Hidden and system, as a game's own files may be (one at a time: Wine's attrib takes
    // only the last of several).
    for (const char* attribute : {"+h", "+s"}) {
        ASSERT_EQ(run_tool(dir_, {"/c", "attrib", attribute, "map_index"}, cmd).status, 0);
    }
    const run_result result = run_tool(dir_, {"list.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("map_index"), worked_example_index);
    const run_result shown = run_tool(dir_, {"/c", "attrib", "map_index"}, cmd);
    const std::string flags = shown.out.substr(0, shown.out.find("map_index"));
    EXPECT_NE(flags.find('H'), std::string::npos) << "no longer hidden: " << shown.out;
    EXPECT_NE(flags.find('S'), std::string::npos) << "no longer a system file: " << shown.out;
}

TEST_F(WindowsReplace, AnIndexWhosePathTheSystemCannotNameIsReplaced) {
    // A working folder of about 250 characters: map_index's full path passes MAX_PATH, and
    // Wine gives no final path for it. No link is involved, so the name as given is the
    // target.
    fs::path deep = dir_;
    while (deep.string().size() < 249) {
        deep /= std::string(std::min<std::size_t>(249 - deep.string().size(), 120), 'd');
    }
    fs::create_directories(deep);
    const std::string folder = deep.string().substr(dir_.size() + 1);
    put(folder + "/list.txt", "alpha\r\nbeta\r\n");
    put(folder + "/map_index", "old index");
    const run_result result = run_tool(deep.string(), {"list.txt"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get(folder + "/map_index"), worked_example_index);
}

TEST_F(WindowsReplace, ALinkToAFileWhosePathNearsMaxPathGivesThatFileTheIndex) {
    // The target's full path just under MAX_PATH, which the system still names: its final
    // path in the \\?\ form (four more) and the new file's name beside it (more again) pass
    // MAX_PATH, each by a length of its own.
    if (dir_.size() > 150) {
        GTEST_SKIP() << "the temporary folder's path is too long for the target's";
    }
    const fs::path folder = fs::path(dir_) / std::string(200 - dir_.size(), 'd');
    fs::create_directory(folder);
    put("list.txt", "alpha\r\nbeta\r\n");
    for (const std::size_t length : {std::size_t{240}, std::size_t{256}, std::size_t{259}}) {
        SCOPED_TRACE("a target path of " + std::to_string(length) + " characters");
        // Z: and the POSIX path, as Wine names the file.
        const std::string name(length - 2 - folder.string().size() - 1, 'x');
        const fs::path target = folder / name;
        std::ofstream(target, std::ios::binary) << "old index";
        fs::remove(fs::path(dir_) / "map_index");
        fs::create_symlink(target, fs::path(dir_) / "map_index");
        const run_result result = run_tool(dir_, {"list.txt"});
        EXPECT_EQ(result.status, 0) << result.out;
        expect_quiet(result);
        EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index")) << "the link was replaced";
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), worked_example_index);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << "a file left beside the target";
        fs::remove(target);
    }
}

TEST_F(WindowsReplace, ALinkToAFileWhosePathTheSystemCannotNameIsRefused) {
    // Wine names no final path of MAX_PATH or more, and opens a POSIX link even when asked for
    // the link itself: the name the file has within its volume shows that a link led there.
    // Replacing map_index would cut the link from its file.
    if (dir_.size() > 150) {
        GTEST_SKIP() << "the temporary folder's path is too long for the target's";
    }
    const fs::path folder = fs::path(dir_) / std::string(200 - dir_.size(), 'd');
    fs::create_directory(folder);
    const fs::path target = folder / std::string(70, 'x');
    std::ofstream(target, std::ios::binary) << "old index";
    fs::create_symlink(target, fs::path(dir_) / "map_index");
    put("list.txt", "alpha\r\nbeta\r\n");
    const run_result result = run_tool(dir_, {"list.txt"});
    expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n",
                   "tarvok: map_index: a link whose target has no path the system can name");
    EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index")) << "the link was replaced";
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old index");
}

TEST_F(WindowsReplace, InPlaceOverALongerOldIndexTheTailIsCutAndTheFileFlushed) {
    // Hard links are written in place: the old index's bytes past the new one's end go.
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", std::string(100000, 'o'));
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mod_index");
    run_options options;
    ASSERT_TRUE(with_relay_trace(dir_, options));
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("map_index"), worked_example_index);
    EXPECT_EQ(get("mod_index"), worked_example_index);
    const std::vector<std::string> calls = lines_of(result.err);
    // The in-place open, CreateFileW(map_index, GENERIC_WRITE, ...), and the handle it gave:
    // the last write and the flush after it go to that handle.
    std::string thread;
    const std::size_t open_call = find_call(
        calls, 0,
        R"(^([0-9a-f]+):Call KERNEL32\.CreateFileW\([0-9a-f]+ L"[^"]*\\map_index",40000000,)",
        &thread);
    ASSERT_LT(open_call, calls.size()) << "no open of map_index for writing";
    std::string handle;
    const std::size_t opened =
        find_call(calls, open_call,
                  "^" + thread + R"(:Ret  KERNEL32\.CreateFileW\(\) retval=([0-9a-f]+))", &handle);
    ASSERT_LT(opened, calls.size());
    std::size_t written = calls.size();
    for (std::size_t at = opened;
         (at = find_call(calls, at + 1, R"(:Call KERNEL32\.WriteFile\()" + handle + ",")) <
         calls.size();) {
        written = at;
    }
    ASSERT_LT(written, calls.size()) << "nothing written to the opened file";
    EXPECT_LT(find_call(calls, written, R"(:Call KERNEL32\.FlushFileBuffers\()" + handle + R"(\))"),
              calls.size())
        << "the opened file not flushed to the disk after its last write";
}

TEST_F(WindowsReplace, ALinkToANameOutsideAsciiGivesThatFileTheIndex) {
    // The target's name as the file system has it, whatever the code page.
    const std::string target = "\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0_\xC3\xA9";  // "карта_é"
    put("list.txt", "alpha\r\nbeta\r\n");
    put(target, "old index");
    fs::create_symlink(fs::u8path(target), fs::path(dir_) / "map_index");
    const run_result result = run_tool(dir_, {"list.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index"));
    EXPECT_EQ(get(target), worked_example_index);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"list.txt", "map_index", target}));
}

TEST_F(WindowsCommandLine, TheArgumentsAreCountedFromTheWideCommandLine) {
    // Fullwidth quotes, which the ANSI command line maps to plain ones: two words, not one.
    // Windows' C runtime splits the ANSI line, which makes them one argument that names a file
    // never given; Wine's splits the wide line itself, so argv has the two words here too.
    put("list.txt x", "alpha\r\n");
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {"\xEF\xBC\x82list.txt", "x\xEF\xBC\x82"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, console(usage));
    EXPECT_EQ(get("map_index"), "old index");
}

TEST_F(WindowsCommandLine, TheArgumentsAreCountedAsTheCRuntimeCountsThem) {
    // Quotes doubled inside a quoted word: Wine's C runtime takes "a""b c" as one word, the
    // shell library's splitter as two. The tool counts as a program with a wide entry, built
    // alike, is told by the same C runtime.
    const fs::path helpers = fs::path(launcher()).parent_path();
    const auto windows_path = [](const std::string& path) {
        std::string text = "Z:" + path;
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    };
    run_options options;
    options.tool = (helpers / "launch_line.exe").string();
    const auto run_line = [&](const std::string& program) {
        put("line.txt", "\"" + windows_path(program) + "\" \"a\"\"b c\"");
        return run_tool(dir_, {"line.txt"}, options);
    };
    const run_result counted_words = run_line((helpers / "count_words.exe").string());
    ASSERT_EQ(counted_words.status, 0) << counted_words.err;
    const long words = std::strtol(counted_words.out.c_str(), nullptr, 10);
    ASSERT_TRUE(words == 2 || words == 3) << counted_words.out;
    const run_result result = run_line(fs::absolute(tool_path()).string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              console(words == 2 ? start_line("a\"b c") + "Error cannot find or open file: a\"b c\n"
                                 : usage))
        << "the C runtime counts " << words << " words";
}

TEST_F(WindowsCommandLine, TheWaitForAKeyEndsByItselfOnAConsole) {
    // On a terminal Wine gives standard input a console, which no key reaches here: the wait
    // that keeps a double-clicked tool's window ends by itself.
    run_options options;
    options.tool = (fs::path(launcher()).parent_path() / "platform_test.exe").string();
    options.on_a_terminal = true;
    const run_result result = run_tool(dir_, {"--gtest_filter=WaitForKey.*"}, options);
    EXPECT_EQ(result.status, 0) << result.out;
}

TEST_F(Windows, WildcardsInTheListsNameAreNeverExpanded) {
    // The C runtime may expand a word with * or ? into the names it matches: one list, not
    // the two files that the word would match.
    SKIP_UNLESS(need::windows_build);
    put("a.txt", "alpha\r\n");
    put("b.txt", "beta\r\n");
    for (const char* word : {"*.txt", "?.txt"}) {
        SCOPED_TRACE(word);
        const run_result result = run_tool(dir_, {word});
        expect_refusal(result, start_line(word) + "Error cannot find or open file: " + word + "\n");
        EXPECT_EQ(get("map_index"), std::nullopt);
    }
}

TEST_F(WindowsCommandLine, LettersTheConsoleLacksShowAsQuestionMarks) {
    // Never as look-alikes, which would name another file.
    put("\xC4\x80rvalsts.txt", "alpha\r\n");
    const run_result result = run_tool(dir_, {"\xC4\x80rvalsts.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("Arvalsts.txt"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("rvalsts.txt...Int size is 4"), std::string::npos) << result.out;
}

TEST_F(WindowsCommandLine, TheReasonLineShowsTheListAsTheStartLineDoes) {
    // A missing list whose name has a letter the console lacks: its reason line names it as
    // the start line does, in the console's code page, the letter as a question mark.
    const run_result result = run_tool(dir_, {"\xC4\x80rvalsts.txt"});
    EXPECT_EQ(result.status, 1);
    const std::string prefix = "Trying to process ";
    ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
    const std::string shown =
        result.out.substr(prefix.size(), result.out.find("...Int size") - prefix.size());
    EXPECT_EQ(shown.find("Arvalsts"), std::string::npos) << shown;
    EXPECT_EQ(result.err, console("tarvok: " + shown + ": File not found\n"));
}

TEST_F(Windows, TheWindowsProgramRunsAsItsUserWithRoomForAnyList) {
    // The built file: a manifest that asks for no elevation and no virtualised writes (a
    // standard user's writes into Program Files would go elsewhere), and the large-address
    // flag, which gives the 32-bit program 4 GiB on 64-bit Windows.
    SKIP_UNLESS(need::windows_build);
    std::ifstream in(tool_path(), std::ios::binary);
    const std::string program(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(program.size(), 0x40u);
    const auto header = static_cast<std::size_t>(static_cast<unsigned char>(program[0x3C]) |
                                                 static_cast<unsigned char>(program[0x3D]) << 8);
    ASSERT_EQ(program.compare(header, 4, std::string("PE\0\0", 4)), 0);
    const auto characteristics =
        static_cast<unsigned>(static_cast<unsigned char>(program[header + 22]) |
                              static_cast<unsigned char>(program[header + 23]) << 8);
    EXPECT_NE(characteristics & 0x20u, 0u) << "not large-address-aware";
    for (const char* wanted :
         {"requestedExecutionLevel level=\"asInvoker\"", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "<longPathAware"}) {
        EXPECT_NE(program.find(wanted), std::string::npos) << "the manifest lacks " << wanted;
    }
}

TEST_F(Windows, TheEchoReachesAConsoleInPiecesOlderWindowsTake) {
    // Before Windows 8 a console write of more than about 64 KiB fails: every write of the run's
    // own thread to the console, seen in Wine's relay trace, stays at 32 KiB or less.
    SKIP_UNLESS(need::windows_build);
    const made_list made = make_list(20000);
    put("list.txt", made.list);
    run_options options;
    ASSERT_TRUE(with_relay_trace(dir_, options));
    options.on_a_terminal = true;
    // Under a terminal the trace comes with the console's output.
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
    const std::vector<std::string> calls = lines_of(result.out);
    // The console draws between the trace's lines: a call need not start its line.
    std::string thread;
    const std::size_t created = find_call(
        calls, 0, R"(([0-9a-f]{4}):Call KERNEL32\.CreateFileW\([0-9a-f]+ L"[^"]*map_index\.)",
        &thread);
    ASSERT_LT(created, calls.size()) << "no temporary file created";
    std::string index_handle;
    find_call(calls, created, thread + R"(:Ret  KERNEL32\.CreateFileW\(\) retval=([0-9a-f]+))",
              &index_handle);
    // WriteConsoleW counts characters, WriteFile bytes: the echo is ASCII either way.
    const std::regex write(
        thread +
        R"(:Call KERNEL32\.Write(?:File|ConsoleA|ConsoleW)\(([0-9a-f]+),[0-9a-f]+,([0-9a-f]+),)");
    std::size_t console_bytes = 0;
    for (std::size_t i = created; i < calls.size(); ++i) {
        std::smatch match;
        if (std::regex_search(calls[i], match, write) && match[1] != index_handle) {
            const std::size_t size = std::stoul(match[2], nullptr, 16);
            EXPECT_LE(size, 32768u) << calls[i];
            console_bytes += size;
        }
    }
    EXPECT_GE(console_bytes, made.echo.size()) << "the echo did not reach the console";
}

TEST_F(Windows, WindowsAsksForTheAccessItNeedsBeforeWriting) {
    // Wine does not hold its files to their access lists, so a map_index that a list denies
    // this user writing, or a folder that grants writing but not deleting, cannot be made
    // here: the calls that find them out are what can be seen. The old index is opened for
    // writing its data, nothing created, before the new file; the new file is asked for
    // delete access, which a rename and a removal need.
    SKIP_UNLESS(need::windows_build);
    const std::vector<std::string> calls = traced_worked_example(dir_);
    // CreateFileW(name, access, sharing, security, disposition, ...)
    const std::string arguments = R"(([0-9a-f]{8}),([0-9a-f]{8}),[0-9a-f]{8},([0-9a-f]{8}),)";
    const std::regex old_index(R"(CreateFileW\([0-9a-f]+ L"[^"]*\\map_index",)" + arguments);
    const std::regex new_file(R"(CreateFileW\([0-9a-f]+ L"[^"]*\\map_index\.[0-9]+-0\.tmp",)" +
                              arguments);
    std::size_t facts = calls.size();
    std::size_t checked = calls.size();
    std::size_t created = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::smatch match;
        const bool old = std::regex_search(calls[i], match, old_index);
        const unsigned long access = old ? std::stoul(match[1], nullptr, 16) : 0;
        if (facts == calls.size() && old) {
            // The facts first, through a handle that no holder's sharing can refuse: for
            // attributes and the access list (FILE_READ_ATTRIBUTES, READ_CONTROL), which
            // sharing does not govern.
            EXPECT_EQ(access, 0x20080ul) << "not for attributes and access list only: " << calls[i];
            EXPECT_EQ(match[2], "00000007") << "not sharing everything: " << calls[i];
            facts = i;
        } else if (checked == calls.size() && old) {
            EXPECT_NE(access & 0x2ul, 0u) << "not opened for writing its data: " << calls[i];
            EXPECT_EQ(match[3], "00000003") << "not OPEN_EXISTING: " << calls[i];
            checked = i;
        }
        if (created == calls.size() && std::regex_search(calls[i], match, new_file)) {
            EXPECT_NE(std::stoul(match[1], nullptr, 16) & 0x10000ul, 0u)
                << "no delete access: " << calls[i];
            created = i;
        }
    }
    EXPECT_LT(facts, checked) << "the facts are not read first";
    EXPECT_LT(checked, created) << "the old index is not judged before the new file is made";
    EXPECT_LT(created, calls.size()) << "no new file";
}

TEST_F(Windows, EveryPathOfTheIndexIsInItsLongForm) {
    // Over an old index and where there is none: the facts, the write access asked, the new
    // file all by the full \\?\ path (Wine does not enforce MAX_PATH); the rename goes by
    // the new file's handle, to the target's path as the opens have it.
    SKIP_UNLESS(need::windows_build);
    for (const bool old_index : {true, false}) {
        SCOPED_TRACE(old_index ? "over an old index" : "no old index");
        fs::remove(fs::path(dir_) / "map_index");
        const std::vector<std::string> calls = traced_worked_example(dir_, old_index);
        int seen = 0;
        for (std::size_t at = 0;
             (at = find_call(calls, at,
                             R"(:Call KERNEL32\.(CreateFileW|MoveFileExW)\(.*map_index)")) <
             calls.size();
             ++at) {
            ++seen;
            EXPECT_NE(calls[at].find(R"(L"\\\\?\\)"), std::string::npos) << calls[at];
        }
        EXPECT_GE(seen, old_index ? 3 : 1);
    }
}

TEST_F(Windows, AnIndexWithTheAccessListANewFileGetsIsGivenNoneAnew) {
    // The everyday case: the new file has the old one's list already, and none is set.
    SKIP_UNLESS(need::windows_build);
    const std::vector<std::string> calls = traced_worked_example(dir_);
    // The control: the trace holds the new file's rename, so an absence in it means something.
    ASSERT_LT(
        find_call(calls, 0, R"(:Call KERNEL32\.SetFileInformationByHandle\([0-9a-f]+,00000003,)"),
        calls.size())
        << "the trace shows no rename: it shows nothing";
    EXPECT_EQ(find_call(calls, 0, R"(:Call ntdll\.NtSetSecurityObject\()"), calls.size());
}

TEST_F(Windows, TheNewIndexGetsTheOldOnesAccessListExactly) {
    // Under Wine an index that others may not read has an access list of its own making, not
    // protected from the folder's inheritance, which the new file is then given as it is: the
    // folder's inheritable entries (everyone may read) are not merged in anew. Wine keeps the
    // list as the file's mode (not bit for bit: the owner's and group's bits come back wider).
    SKIP_UNLESS(need::windows_build);
    // A folder that everyone may read, whose inheritable entries say so.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    put("map_index", "old index");
    fs::permissions(fs::path(dir_) / "map_index",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::ofstream(fs::path(dir_) / "list.txt", std::ios::binary) << "alpha\r\nbeta\r\n";
    run_options options;
    ASSERT_TRUE(with_relay_trace(dir_, options));
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("map_index"), worked_example_index);
    // Wine's mode for the list: others get nothing, as in the old one's.
    EXPECT_EQ(fs::status(fs::path(dir_) / "map_index").permissions() & fs::perms::others_all,
              fs::perms::none)
        << "the folder's inheritable entries merged in";
    const std::vector<std::string> calls = lines_of(result.err);
    std::string which;
    ASSERT_LT(
        find_call(calls, 0, R"(:Call ntdll\.NtSetSecurityObject\([0-9a-f]+,([0-9a-f]+),)", &which),
        calls.size())
        << "no access list set";
    EXPECT_EQ(which, "00000004") << "not the list alone (DACL_SECURITY_INFORMATION)";
}

TEST_F(Windows, AnOldAccessListThatDiffersInItsRightsOnlyIsGivenAnew) {
    // Wine's list for a file everyone may write has the entries, and the size, of the one a
    // new file gets (everyone may read), with other rights in one of them: it must be told
    // apart by its rights, not its shape.
    SKIP_UNLESS(need::windows_build);
    put("map_index", "old index");
    fs::permissions(fs::path(dir_) / "map_index",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    put("list.txt", "alpha\r\nbeta\r\n");
    // The new file made as everyone's to read only.
    const mode_t mask = umask(022);
    const run_result result = run_tool(dir_, {"list.txt"});
    umask(mask);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("map_index"), worked_example_index);
    // Wine's mode for the list: others may write (and, wider than the old mode, run it).
    EXPECT_NE(fs::status(fs::path(dir_) / "map_index").permissions() & fs::perms::others_write,
              fs::perms::none)
        << "the new file kept its own list";
}

TEST_F(Windows, AnOldIndexOfAnotherOwnerKeepsItsOwner) {
    // Another account's index that this user may write: no new file of this user's can have
    // that owner (Wine takes the owner given and keeps its own), so the old file is written in
    // place, as on POSIX, and keeps it.
    SKIP_UNLESS(need::windows_build);
    SKIP_UNLESS(need::root);
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    const std::string index = dir_ + "/map_index";
    ASSERT_EQ(chown(index.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(index.c_str(), 0666), 0);
    struct stat before {};
    ASSERT_EQ(stat(index.c_str(), &before), 0);
    const run_result result = run_tool(dir_, {"list.txt"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(get("map_index"), worked_example_index);
    struct stat after {};
    ASSERT_EQ(stat(index.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 65534u) << "replaced by a file of this user's";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Windows, AFullDiskIsSaidSo) {
    // A file-size limit that the index passes stands for a full disk: Wine's write falls short
    // without an error of the system's, which is then a full disk, not an error that an
    // earlier call left (the console check's "Invalid handle"). The Wine server runs already,
    // so that the limit is the run's alone.
    SKIP_UNLESS(need::windows_build);
    const made_list made = make_list(100000);
    put("list.txt", made.list);
    put("map_index", "old index");
    ASSERT_EQ(run_tool(dir_, {"nosuch.txt"}).status, 1);
    run_options options;
    options.file_size_limit = 256LL * 1024;
    options.ignored_signals = {SIGXFSZ};
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 1);
    const std::string error = console("Error cannot write file: map_index\n");
    EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), error.size())),
              error);
    EXPECT_EQ(result.err, console("tarvok: map_index: Disk full\n"));
    EXPECT_EQ(get("map_index"), "old index");
}

TEST_F(Windows, WindowsFlushesTheFileBeforeTheRename) {
    // The twin of the Linux order check: Wine's relay trace of the calls that matter.
    SKIP_UNLESS(need::windows_build);
    const std::vector<std::string> calls = traced_worked_example(dir_);
    std::string thread;
    const std::size_t created = find_call(
        calls, 0,
        R"(^([0-9a-f]+):Call KERNEL32\.CreateFileW\([0-9a-f]+ L"[^"]*map_index\.[0-9]+-0\.tmp")",
        &thread);
    ASSERT_LT(created, calls.size()) << "no temporary file created";
    // By its full \\?\ path, which no MAX_PATH limit applies to (Wine does not enforce the
    // limit, so the call is what can be seen).
    EXPECT_NE(calls[created].find(R"(L"\\\\?\\)"), std::string::npos) << calls[created];
    std::string handle;
    const std::size_t returned =
        find_call(calls, created,
                  "^" + thread + R"(:Ret  KERNEL32\.CreateFileW\(\) retval=([0-9a-f]+))", &handle);
    ASSERT_LT(returned, calls.size());
    // SetFileInformationByHandle(handle, class, ...): FileDispositionInfo 4, FileRenameInfo 3.
    const auto by_handle = [&](std::size_t from, const char* information) {
        return find_call(calls, from,
                         "^" + thread + R"(:Call KERNEL32\.SetFileInformationByHandle\()" + handle +
                             "," + information + ",");
    };
    const std::size_t marked = by_handle(returned, "00000004");
    const std::size_t flushed =
        find_call(calls, returned, "^" + thread + R"(:Call KERNEL32\.FlushFileBuffers\()" + handle);
    const std::size_t unmarked = by_handle(flushed, "00000004");
    const std::size_t renamed = by_handle(flushed, "00000003");
    ASSERT_LT(renamed, calls.size()) << "no rename by the new file's handle";
    EXPECT_LT(marked, flushed) << "not marked to go as it closes while it is written";
    EXPECT_LT(flushed, renamed) << "the file is not flushed before the rename";
    EXPECT_LT(unmarked, renamed) << "the mark is not taken off before the rename";
}

}  // namespace
