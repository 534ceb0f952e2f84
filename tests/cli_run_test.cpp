// End to end: the run sequence, its messages and statuses, and the index it leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace {

// The cases of this file, as one suite named after it.
using Runs = Cli;
// A case that needs a POSIX host's own means (a lease): registered for the native build alone.
using PosixRuns = Cli;

struct cli_case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> list = std::nullopt;       // list.txt, if the case has one
    std::optional<std::string> old_index = std::nullopt;  // map_index before the run, if any
    int status;
    std::string out;
    std::optional<std::string> index = std::nullopt;  // map_index afterwards; none: as before
    std::string reason{};          // a failed run's line on standard error (native build)
    std::string windows_reason{};  // the Windows build's, where it differs
};

// Names a failing row by its name, not by its bytes.
void PrintTo(const cli_case& row, std::ostream* out) { *out << row.name; }

class CliCases : public Cli, public testing::WithParamInterface<cli_case> {};

TEST_P(CliCases, ConsoleStatusAndIndex) {
    const cli_case& c = GetParam();
    if (c.list) {
        put("list.txt", *c.list);
    }
    if (c.old_index) {
        put("map_index", *c.old_index);
    }
    const run_result result = run_tool(dir_, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, console(c.out));
    if (c.status == 0) {
        expect_quiet(result);
    } else {
        expect_reason(
            result, is_windows_build() && !c.windows_reason.empty() ? c.windows_reason : c.reason);
    }
    EXPECT_EQ(get("map_index"), c.index ? c.index : c.old_index);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

const std::string one_argument = "tarvok: one argument is needed: the map list's path";
const std::string no_such_list = "tarvok: nosuch.txt: No such file or directory";
// The system's own message, as Wine words it (Windows: "The system cannot find the file
// specified").
const std::string windows_no_such_list = "tarvok: nosuch.txt: File not found";

const cli_case cli_cases[] = {
    {.name = "NoArgument",
     .args = {},
     .old_index = "old index",
     .status = 1,
     .out = usage,
     .reason = one_argument},
    {.name = "TwoArguments",
     .args = {"list.txt", "list.txt"},
     .list = "alpha\r\n",
     .status = 1,
     .out = usage,
     .reason = one_argument},
    {.name = "MissingInput",
     .args = {"nosuch.txt"},
     .status = 1,
     .out = start_line("nosuch.txt") + "Error cannot find or open file: nosuch.txt\n",
     .reason = no_such_list,
     .windows_reason = windows_no_such_list},
    {.name = "MissingInputKeepsOldIndex",
     .args = {"nosuch.txt"},
     .old_index = "old index",
     .status = 1,
     .out = start_line("nosuch.txt") + "Error cannot find or open file: nosuch.txt\n",
     .reason = no_such_list,
     .windows_reason = windows_no_such_list},
    // The reason line writes a name's control bytes escaped, so that it stays one line; the
    // messages on standard output keep the name as it is.
    {.name = "ControlBytesInTheListsNameStayOnOneLine",
     .args = {"no\nsuch\x01.txt"},
     .status = 1,
     .out = start_line("no\nsuch\x01.txt") + "Error cannot find or open file: no\nsuch\x01.txt\n",
     .reason = "tarvok: no\\nsuch\\x01.txt: No such file or directory",
     .windows_reason = "tarvok: no\\nsuch\\x01.txt: Invalid name"},
    {.name = "EmptyInput",
     .args = {"list.txt"},
     .list = "",
     .status = 0,
     .out = start_line("list.txt") + counted(0),
     .index = from_hex("00000000")},
    {.name = "WorkedExample",
     .args = {"list.txt"},
     .list = "alpha\r\nbeta\r\n",
     .status = 0,
     .out = start_line("list.txt") + counted(2) + "alpha\nbeta\n",
     .index = worked_example_index},
    {.name = "ReplacesOldIndex",
     .args = {"list.txt"},
     .list = "alpha\nbeta",
     .old_index = "old index",
     .status = 0,
     .out = start_line("list.txt") + counted(2) + "alpha\nbeta\n",
     .index = worked_example_index},
    {.name = "IndexAsItsOwnInput",
     .args = {"map_index"},
     .old_index = "alpha\r\nbeta\r\n",
     .status = 0,
     .out = start_line("map_index") + counted(2) + "alpha\nbeta\n",
     .index = worked_example_index},
    {.name = "BytesPassThrough",
     .args = {"list.txt"},
     .list = std::string("caf\xE9\r\nab\0cd\r\nx", 14),
     .status = 0,
     .out = start_line("list.txt") + counted(3) + "caf\xE9\nab\nx\n",
     .index = from_hex("03000000"
                       "04000000"
                       "636166e9"
                       "05000000"
                       "6162006364"
                       "01000000"
                       "78")},
};

INSTANTIATE_TEST_SUITE_P(Run, CliCases, testing::ValuesIn(cli_cases),
                         [](const testing::TestParamInfo<cli_case>& row) {
                             return std::string(row.param.name);
                         });

// A list that is no regular file: an open or a read error, the old index kept.
struct special_list_case {
    const char* name;
    const char* path;
    bool on_windows;  // whether the Windows build meets it as POSIX offers it
};

void PrintTo(const special_list_case& row, std::ostream* out) { *out << row.name; }

class ListThatIsNoRegularFile : public Cli,
                                public testing::WithParamInterface<special_list_case> {};

TEST_P(ListThatIsNoRegularFile, IsRefusedAndTheOldIndexKept) {
    const special_list_case& row = GetParam();
    if (is_windows_build() && !row.on_windows) {
        GTEST_SKIP() << "Windows has no FIFOs";
    }
    fs::create_directory(fs::path(dir_) / "lists");
    ASSERT_EQ(mkfifo((fs::path(dir_) / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((fs::path(dir_) / "fed").c_str(), 0600), 0);
    // A writer that stays for the run; a FIFO with none must not hold the run either.
    const int writer = open((fs::path(dir_) / "fed").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {row.path});
    close(writer);
    EXPECT_EQ(result.status, 1);
    const std::string path = row.path;
    // A folder is no list to open, on every system; the others open, and are no file to read.
    const bool folder = path == "lists";
    const std::string error = folder ? "Error cannot find or open file: lists\n"
                                     : "Error cannot read file: " + path + "\n";
    EXPECT_EQ(result.out, console(start_line(path) + error));
    expect_reason(result,
                  "tarvok: " + path + (folder ? ": is a folder" : ": is not a regular file"));
    expect_old_index_kept();
}

INSTANTIATE_TEST_SUITE_P(Rows, ListThatIsNoRegularFile,
                         testing::Values(special_list_case{"Folder", "lists", true},
                                         special_list_case{"NullDevice", "/dev/null", true},
                                         special_list_case{"ZeroDevice", "/dev/zero", true}),
                         [](const testing::TestParamInfo<special_list_case>& row) {
                             return row.param.name;
                         });
// Windows has no FIFOs: registered for the native build alone.
INSTANTIATE_TEST_SUITE_P(PosixRows, ListThatIsNoRegularFile,
                         testing::Values(special_list_case{"FifoWithoutAWriter", "fifo", false},
                                         special_list_case{"FifoWithAWriter", "fed", false}),
                         [](const testing::TestParamInfo<special_list_case>& row) {
                             return row.param.name;
                         });

TEST_F(PosixRuns, ListUnderAWriteLease) {
    // As a file server holds a list just written over a share: another process's write lease
    // makes an open wait until the holder lets go, a moment later. The run must wait too.
    SKIP_UNLESS(need::posix_host);
    put("list.txt", "alpha\r\nbeta\r\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Told of the break by SIGIO, taken here instead of ending this process.
        sigset_t lease_break;
        sigemptyset(&lease_break);
        sigaddset(&lease_break, SIGIO);
        sigprocmask(SIG_BLOCK, &lease_break, nullptr);
        const int fd = open((fs::path(dir_) / "list.txt").c_str(), O_RDWR);
        const char taken = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        (void)write(ready[1], &taken, 1);
        const timespec wait_for{10, 0};
        if (taken == 'y' && sigtimedwait(&lease_break, nullptr, &wait_for) == SIGIO) {
            usleep(200 * 1000);
            fcntl(fd, F_SETLEASE, F_UNLCK);
        }
        _exit(0);
    }
    close(ready[1]);
    char taken = 'n';
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    if (taken != 'y') {
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no write leases on this file system";
    }
    const run_result result = run_tool(dir_, {"list.txt"});
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n");
    EXPECT_EQ(get("map_index"), worked_example_index);
}

TEST_F(Runs, TheFirstFailingStepSpeaks) {
    // A list that opens but cannot be read, and a map_index that cannot be created: the index
    // is created before the list is read, so its message comes.
    if (is_windows_build()) {
        put("map_index", "old index");
        // The read-only attribute, under Wine.
        fs::permissions(fs::path(dir_) / "map_index",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else {
        fs::create_symlink("missing/index", fs::path(dir_) / "map_index");
    }
    const run_result result = run_tool(dir_, {"/dev/null"});
    expect_refusal(result, start_line("/dev/null") + "Error cannot create file: map_index\n",
                   is_windows_build() ? "tarvok: map_index: this user may not write it"
                                      : "tarvok: map_index: No such file or directory");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Runs, IntoOneFileTheMessageComesBeforeItsReason) {
    // Standard output and standard error into one pipe, as `2>&1` gives them: each failure's
    // message, then its reason line; the usage banner, then its line.
    struct merged_case {
        std::vector<std::string> args;
        std::string out;
        std::string reason;
    };
    for (const merged_case& row : {
             merged_case{{}, usage, "tarvok: one argument is needed: the map list's path"},
             merged_case{{"nosuch.txt"},
                         start_line("nosuch.txt") + "Error cannot find or open file: nosuch.txt\n",
                         is_windows_build() ? "tarvok: nosuch.txt: File not found"
                                            : "tarvok: nosuch.txt: No such file or directory"},
         }) {
        SCOPED_TRACE(row.out);
        run_options options;
        options.wrapper = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
        const run_result result = run_tool(dir_, row.args, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, console(row.out + row.reason + "\n"));
    }
}

TEST_F(Runs, FileLargerThanTheFormatAllows) {
    // Sparse: 3 GiB that take no room on disk.
    put("big.txt", "");
    fs::resize_file(fs::path(dir_) / "big.txt", 3ull << 30);
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {"big.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, console(start_line("big.txt") + "Error file too large: big.txt\n"));
    expect_reason(result, "tarvok: big.txt: 2 GiB or larger, more than the index can count");
    expect_old_index_kept();
}

TEST_F(Runs, ShortRead) {
    // A sysfs file claims a page of bytes and delivers a few: a read that falls short.
    // A Linux sysfs file, which the Windows build reads under Wine as any file.
    const std::string list = "/sys/devices/system/cpu/online";
    std::error_code error;
    const auto claimed = fs::file_size(list, error);
    std::ifstream in(list, std::ios::binary);
    const std::string delivered(std::istreambuf_iterator<char>(in), {});
    if (error || !fs::is_regular_file(list) || delivered.size() >= claimed) {
        GTEST_SKIP() << "no sysfs file that reads short here";
    }
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {list});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, console(start_line(list) +
                                  "Something went wrong! Couldn't read the whole file!...\n"
                                  "Expected size: " +
                                  std::to_string(claimed) +
                                  ", read: " + std::to_string(delivered.size()) + "\n"));
    expect_reason(result, "tarvok: " + list + ": its one read delivered fewer bytes than its size");
    expect_old_index_kept();
}

TEST_F(Runs, IndexNameTakenByADirectory) {
    // Refused before the list is read, as an open for writing refuses a directory.
    fs::create_directory(fs::path(dir_) / "map_index");
    put("list.txt", "alpha\r\nbeta\r\n");
    expect_refusal(run_tool(dir_, {"list.txt"}),
                   start_line("list.txt") + "Error cannot create file: map_index\n",
                   "tarvok: map_index: is a folder");
    EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "map_index"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Runs, ListOfSeveralMegabytes) {
    // Large enough for the whole-list paths: many output buffers, long regular stretches,
    // a list block big enough for huge pages where the system has them.
    const int names = 400000;
    const made_list made = make_list(names);
    put("big.txt", made.list);
    const run_result result = run_tool(dir_, {"big.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == console(start_line("big.txt") + counted(names) + made.echo))
        << "console output differs";
    expect_quiet(result);
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Runs, NoMemoryForTheList) {
    // The largest list the format allows, sparse. A 32-bit process has no room for it; a
    // 64-bit one gets an address space of 1 GiB.
    run_options options;
    if (!is_windows_build()) {
        options.address_space = 1LL << 30;
        put("small.txt", "alpha\r\n");
        if (run_tool(dir_, {"small.txt"}, options).status != 0) {
            GTEST_SKIP() << "this build of the tool cannot start in 1 GiB (a sanitized build)";
        }
    }
    put("max.txt", "");
    fs::resize_file(fs::path(dir_) / "max.txt", 2147483647);
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {"max.txt"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              console(start_line("max.txt") + "Error not enough memory for file: max.txt\n"));
    expect_old_index_kept();
}

TEST_F(Runs, PathOutsideAscii) {
    const std::string folder = "\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B \xE5\x9C\xB0\xE5\x9B\xBE";
    fs::create_directory(fs::path(dir_) / fs::u8path(folder));
    put(folder + "/list.txt", "alpha\r\nbeta\r\n");
    const run_result result = run_tool(dir_, {folder + "/list.txt"});
    EXPECT_EQ(result.status, 0);
    if (is_windows_build()) {
        // Windows shows the name in the console's code page, which may not spell it.
        const std::string tail = console(counted(2) + "alpha\nbeta\n");
        EXPECT_NE(result.out.find("/list.txt...Int size is 4 "), std::string::npos);
        EXPECT_EQ(result.out.substr(result.out.size() - std::min(tail.size(), result.out.size())),
                  tail);
    } else {
        // POSIX paths are bytes and come back as they went in.
        EXPECT_EQ(result.out, start_line(folder + "/list.txt") + counted(2) + "alpha\nbeta\n");
    }
    EXPECT_EQ(get("map_index"), worked_example_index);
}

}  // namespace
