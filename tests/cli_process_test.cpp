// End to end: whatever process the tool runs in, its descriptors, pipes, signals and
// standard output cost no index and no echo.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"

namespace {

// The cases of this file, as one suite named after it.
using Process = Cli;
// The cases that need the tool's own process on a POSIX host (limits, signals, job control):
// registered for the native build alone.
using PosixProcess = Cli;

// Whatever process the tool runs in: no descriptor, pipe or signal of it may cost an index.
TEST_F(Process, ClosedStandardDescriptors) {
    // As a scheduler or a daemon may start it: a file opened on 0 or 1 would get the messages.
    // On Windows, the same is a process started with no standard handles.
    if (is_windows_build() && launcher().empty()) {
        GTEST_SKIP() << "needs the Windows launcher (--launcher=)";
    }
    const made_list made = make_list(900);
    put("list.txt", made.list);
    // On Windows one run: a process there has all its standard handles or none.
    const std::vector<int> counts =
        is_windows_build() ? std::vector<int>{3} : std::vector<int>{2, 3};
    for (const int closed : counts) {
        SCOPED_TRACE(std::to_string(closed) + " standard descriptors closed");
        put("map_index", "old index");
        run_options options;
        std::vector<std::string> args = {"list.txt"};
        if (is_windows_build()) {
            // Wine itself cannot start without descriptors 0 and 1: its own files take them.
            options.tool = launcher();
            args.insert(args.begin(), tool_path());
        } else {
            options.closed_descriptors = closed;
        }
        const run_result result = run_tool(dir_, args, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(get("map_index") == made.index) << "index differs";
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(Process, EchoReaderGoneStillGivesTheIndex) {
    // As `tarvok big.txt | head -1`: the echo fails, the index does not.
    const made_list made = make_list(100000);
    put("big.txt", made.list);
    put("map_index", "old index");
    run_options options;
    options.reader_gone = true;
    const run_result result = run_tool(dir_, {"big.txt"}, options);
    EXPECT_EQ(result.status, 0);
    expect_quiet(result);
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Whether a signal's default core goes to a file in the folder the process runs in, where a
// run can see that it was dumped.
bool cores_are_files() {
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

// A signal while the writing pass waits: the echo fills a pipe that is not read, so the run
// waits inside the pass, its temporary file open, when the signal comes.
struct interrupt_case {
    const char* name;
    int signal_number;
    bool ends_the_run;     // by its default; else ignored, blocked, or harmless by default
    bool dumps_core;       // by default
    bool ignored = false;  // by whoever started the tool, as nohup does
    bool blocked = false;  // kept off by blocking it, not ignoring it
};

void PrintTo(const interrupt_case& row, std::ostream* out) { *out << row.name; }

// Runs the tool in `dir` on big.txt, made `way`, and sends `row`'s signal while the writing
// pass waits; the outcome checked against the row.
class Interrupted : public Cli {
protected:
    void interrupt_while_writing(const interrupt_case& row, new_file_way way) {
        const made_list made = make_list(300000);
        put("big.txt", made.list);
        put("map_index", "old index");
        run_options options;
        if (way == new_file_way::named) {
            // strace -D: the tool stays the process the signal is sent to.
            options.wrapper = way_wrapper(dir_, {"big.txt"}, {}, way);
            ASSERT_FALSE(options.wrapper.empty()) << "no unnamed files here";
            options.wrapper.insert(options.wrapper.begin() + 1, "-D");
        }
        if (row.ignored) {
            options.ignored_signals = {row.signal_number};
        }
        if (row.blocked) {
            options.blocked_signals = {row.signal_number};
        }
        options.core_dumps = row.dumps_core;
        running run = start_tool(dir_, {"big.txt"}, options);
        pump(run, "Number of custom maps: ");
        ASSERT_TRUE(has_new_file(run.pid)) << "not inside the writing pass";
        kill(run.pid, row.signal_number);
        pump(run);
        if (!row.ends_the_run) {
            EXPECT_EQ(run.result.status, 0);
            EXPECT_TRUE(get("map_index") == made.index) << "index differs";
        } else {
            // Windows ends a console program on Ctrl+C with 0xC000013A; Wine keeps its low byte.
            EXPECT_EQ(run.result.status, is_windows_build() ? 0x3A : 128 + row.signal_number);
            EXPECT_EQ(get("map_index"), "old index");
        }
        if (row.dumps_core && cores_are_files()) {
            EXPECT_TRUE(run.result.core_dumped) << "ended without the core it dumps by default";
        }
        // Nothing can remove a named file after a kill: the one thing a run leaves.
        const bool leaves_its_file = row.signal_number == SIGKILL && way == new_file_way::named;
        EXPECT_EQ(leftovers_after_an_interrupt().size(), leaves_its_file ? 1u : 0u);
    }
};

// Ctrl+C on the Windows build, which Wine makes of SIGINT: registered for it alone.
class InterruptedOnWindows : public Interrupted,
                             public testing::WithParamInterface<interrupt_case> {};

TEST_P(InterruptedOnWindows, WhileWriting) {
    interrupt_while_writing(GetParam(), new_file_way::unnamed);
}

INSTANTIATE_TEST_SUITE_P(WindowsSignals, InterruptedOnWindows,
                         testing::Values(interrupt_case{"SIGINT", SIGINT, true, false}),
                         [](const testing::TestParamInfo<interrupt_case>& row) {
                             return std::string(row.param.name);
                         });

// Every signal on POSIX hosts, on both ways of making the new file (a named one is what a
// handler removes): registered for the native build alone.
class InterruptedOnPosix
    : public Interrupted,
      public testing::WithParamInterface<std::tuple<interrupt_case, new_file_way>> {};

TEST_P(InterruptedOnPosix, WhileWriting) {
    const auto& [row, way] = GetParam();
    if (way == new_file_way::named) {
        SKIP_UNLESS(need::strace);
    }
    interrupt_while_writing(row, way);
}

INSTANTIATE_TEST_SUITE_P(
    PosixSignals, InterruptedOnPosix,
    testing::Combine(
        testing::Values(interrupt_case{"SIGINT", SIGINT, true, false},
                        interrupt_case{"SIGKILL", SIGKILL, true, false},
                        interrupt_case{"SIGTERM", SIGTERM, true, false},
                        interrupt_case{"SIGHUP", SIGHUP, true, false},
                        interrupt_case{"SIGHUPUnderNohup", SIGHUP, false, false, true},
                        interrupt_case{"SIGQUIT", SIGQUIT, true, true},
                        interrupt_case{"SIGUSR1", SIGUSR1, true, false},
                        interrupt_case{"SIGUSR2", SIGUSR2, true, false},
                        interrupt_case{"SIGALRM", SIGALRM, true, false},
                        interrupt_case{"SIGXCPU", SIGXCPU, true, true},
                        interrupt_case{"SIGVTALRM", SIGVTALRM, true, false},
                        interrupt_case{"SIGPROF", SIGPROF, true, false},
                        interrupt_case{"SIGPWR", SIGPWR, true, false},
                        interrupt_case{"SIGIO", SIGIO, true, false},
                        interrupt_case{"SIGSTKFLT", SIGSTKFLT, true, false},
                        interrupt_case{"SIGSYS", SIGSYS, true, true},
                        interrupt_case{"SIGTRAP", SIGTRAP, true, true},
                        interrupt_case{"SIGABRT", SIGABRT, true, true},
                        interrupt_case{"SIGBUS", SIGBUS, true, true},
                        interrupt_case{"SIGSEGV", SIGSEGV, true, true},
                        interrupt_case{"SIGFPE", SIGFPE, true, true},
                        interrupt_case{"SIGILL", SIGILL, true, true},
                        interrupt_case{"SIGUSR1Ignored", SIGUSR1, false, false, true},
                        interrupt_case{"SIGRTMIN", SIGRTMIN, true, false},
                        interrupt_case{"SIGRTMIN7", SIGRTMIN + 7, true, false},
                        interrupt_case{"SIGRTMAX", SIGRTMAX, true, false},
                        interrupt_case{"SIGUSR2Blocked", SIGUSR2, false, false, false, true},
                        // Their default ends no process: the run goes on to the whole index.
                        interrupt_case{"SIGWINCH", SIGWINCH, false, false},
                        interrupt_case{"SIGCHLD", SIGCHLD, false, false},
                        interrupt_case{"SIGURG", SIGURG, false, false}),
        testing::Values(new_file_way::unnamed, new_file_way::named)),
    [](const testing::TestParamInfo<std::tuple<interrupt_case, new_file_way>>& row) {
        return std::string(std::get<0>(row.param).name) + way_name(std::get<1>(row.param));
    });

// The process state letter of `pid` from /proc ('T' stopped), or 0 where it cannot be read.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0' : stat[name_end + 2];
}

// The first child of `pid` (the tool under a wrapper), or `pid` itself where it has none.
pid_t child_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    return in >> child ? child : pid;
}

TEST_F(PosixProcess, JobControlStopsTheRunAndItGoesOnToTheWholeIndex) {
    // Ctrl+Z in a shell (SIGTSTP) and `kill -STOP`, then `fg` (SIGCONT), inside the writing
    // pass: the run stops, goes on, and ends with status 0 and the new index. On both ways of
    // making the new file: a named one is what a handler that took them for an end would
    // remove.
    SKIP_UNLESS(need::native_build);
    SKIP_UNLESS(need::strace);
    const made_list made = make_list(300000);
    put("big.txt", made.list);
    for (const new_file_way way : {new_file_way::unnamed, new_file_way::named}) {
        run_options options;
        options.wrapper = way_wrapper(dir_, {"big.txt"}, {}, way);
        options.own_process_group = true;
        for (const int stop : {SIGTSTP, SIGSTOP}) {
            SCOPED_TRACE(way_name(way) + (stop == SIGTSTP ? ", SIGTSTP" : ", SIGSTOP"));
            put("map_index", "old index");
            running run = start_tool(dir_, {"big.txt"}, options);
            pump(run, "Number of custom maps: ");
            const pid_t tool = child_of(run.pid);
            ASSERT_TRUE(has_new_file(tool)) << "not inside the writing pass";
            kill(tool, stop);
            bool stopped = false;
            for (int waited = 0; waited < 2000 && !stopped; waited += 5) {
                // 't' under a tracer.
                const char state = process_state(tool);
                stopped = state == 'T' || state == 't';
                usleep(5000);
            }
            EXPECT_TRUE(stopped) << "the run did not stop";
            EXPECT_EQ(get("map_index"), "old index");
            kill(tool, SIGCONT);
            pump(run);
            EXPECT_EQ(run.result.status, 0);
            EXPECT_TRUE(run.result.out == start_line("big.txt") + counted(300000) + made.echo)
                << "the echo differs";
            EXPECT_TRUE(get("map_index") == made.index) << "index differs";
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(PosixProcess, SignalOnceTheIndexIsInPlace) {
    // The run is done once the new index is in place: a signal while the folder is flushed
    // must not turn it into a killed run. strace holds the folder's flush for a while.
    SKIP_UNLESS(need::posix_host);
    SKIP_UNLESS(need::strace);
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    run_options options;
    options.wrapper = {"strace", "-qq",         "-o", "/dev/null",
                       "-e",     "trace=fsync", "-e", "inject=fsync:delay_enter=3000000:when=2"};
    running run = start_tool(dir_, {"list.txt"}, options);
    const auto waited = std::chrono::steady_clock::now();
    while (get("map_index") != worked_example_index &&
           std::chrono::steady_clock::now() - waited < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(get("map_index"), worked_example_index) << "the index never came";
    // The tool is strace's child.
    std::ifstream children("/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) +
                           "/children");
    pid_t tool = 0;
    ASSERT_TRUE(children >> tool) << "no tool under strace";
    kill(tool, SIGTERM);
    pump(run);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PosixProcess, ANullDeviceThatWillNotOpenEndsTheRunSayingWhy) {
    // A closed standard input gets the null device in its place before any file is opened;
    // where it will not open, the run touches nothing, and its one line says why.
    SKIP_UNLESS(need::posix_host);
    SKIP_UNLESS(need::strace);
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    run_options options;
    options.closed_descriptors = 1;
    options.wrapper = {
        "strace",    "-qq", "-o",           "/dev/null", "-P",
        "/dev/null", "-e",  "trace=openat", "-e",        "inject=openat:error=EACCES"};
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    expect_refusal(result, "", "tarvok: /dev/null: Permission denied");
    expect_old_index_kept();
}

TEST_F(PosixProcess, SmallStack) {
    // As `ulimit -s 256` leaves a process: the writing pass keeps its buffers off the stack.
    SKIP_UNLESS(need::posix_host);
    const made_list made = make_list(20000);
    put("list.txt", made.list);
    run_options options;
    options.stack_size = 256LL * 1024;
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PosixProcess, FiveDescriptorsAreEnough) {
    // The standard three, the list and the index, as the original needed: with and without
    // an old index, and with an old index that has an access list and attributes to keep.
    SKIP_UNLESS(need::posix_host);
    put("list.txt", "alpha\r\nbeta\r\n");
    run_options options;
    options.open_files = 5;
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "over an old index" : "a new index");
        std::error_code ignored;
        fs::remove(fs::path(dir_) / "map_index", ignored);
        if (old) {
            put("map_index", "old index");
            setxattr((dir_ + "/map_index").c_str(), "user.origin", "x", 1, 0);
        }
        const run_result result = run_tool(dir_, {"list.txt"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, console(start_line("list.txt") + counted(2) + "alpha\nbeta\n"));
        EXPECT_EQ(get("map_index"), worked_example_index);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(PosixProcess, AddressSpaceJustAboveTheList) {
    // Under `ulimit -v`, from too little for the list up to enough for the whole run, every
    // limit gives either the whole index or the memory message, never a crash.
    SKIP_UNLESS(need::posix_host);
    // About 3.5 MiB: more than the window below, so that its lowest limits fail on the list.
    const made_list made = make_list(200000);
    put("list.txt", made.list);
    const auto run_in = [this](long long bytes) {
        run_options options;
        options.address_space = bytes;
        return run_tool(dir_, {"list.txt"}, options);
    };
    long long enough = 1LL << 30;
    if (run_in(enough).status != 0) {
        GTEST_SKIP() << "this build of the tool cannot start in 1 GiB (a sanitized build)";
    }
    // The least that is enough, to 4 KiB.
    long long too_little = 0;
    while (enough - too_little > 4096) {
        const long long middle = (too_little + enough) / 2;
        (run_in(middle).status == 0 ? enough : too_little) = middle;
    }
    const std::string refused =
        start_line("list.txt") + "Error not enough memory for file: list.txt\n";
    int refusals = 0;
    for (long long limit = enough - (3LL << 19); limit <= enough; limit += 16LL * 1024) {
        SCOPED_TRACE("address space " + std::to_string(limit));
        put("map_index", "old index");
        const run_result result = run_in(limit);
        if (result.status == 0) {
            EXPECT_TRUE(get("map_index") == made.index) << "index differs";
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, refused);
            expect_old_index_kept();
            ++refusals;
        }
    }
    EXPECT_GT(refusals, 0);
}

// The echo reaches every kind of standard output whole and in large writes, whatever a C
// runtime would do with a console or the null device by itself.
TEST_F(Process, EchoToATerminal) {
    const made_list made = make_list(3000);
    put("list.txt", made.list);
    run_options options;
    options.on_a_terminal = true;
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    // What the screen shows: no control sequences (Wine draws its console with them), and
    // line ends as the terminal's CR LF, or CR CR LF where the program wrote CR LF itself.
    std::string screen = std::regex_replace(result.out, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
    screen = std::regex_replace(screen, std::regex("\r+\n"), "\n");
    EXPECT_NE(screen.find("Trying to process list.txt...Int size is 4"), std::string::npos);
    const std::string tail = counted(3000) + made.echo;
    EXPECT_TRUE(screen.size() >= tail.size() &&
                screen.compare(screen.size() - tail.size(), tail.size(), tail) == 0)
        << "the terminal does not show the count and every name in order";
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
}

TEST_F(Process, EchoToTheNullDeviceInLargeWrites) {
    SKIP_UNLESS(need::strace);
    // About 1 MiB of echo.
    const made_list made = make_list(80000);
    ASSERT_GT(made.echo.size(), 1000000u);
    put("list.txt", made.list);
    run_options options;
    options.out_to_null = true;
    options.wrapper = {"strace", "-f", "-qq", "-y", "-o", dir_ + "/trace", "-e", "trace=write"};
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(get("map_index") == made.index) << "index differs";
    std::ifstream in(fs::path(dir_) / "trace");
    int writes = 0;
    for (std::string line; std::getline(in, line);) {
        writes += line.find("</dev/null>") != std::string::npos ? 1 : 0;
    }
    // 16 KiB a write on average at the least. Unbuffered, a C runtime makes a write a byte;
    // in text mode, pieces of a few KiB.
    EXPECT_GT(writes, 0);
    EXPECT_LE(writes, static_cast<int>(made.echo.size() / 16384) + 4);
}

}  // namespace
