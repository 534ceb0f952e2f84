// End to end: whatever process the tool runs in, its descriptors, pipes, signals and
// standard output cost no index and no echo.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace {

// Whatever process the tool runs in: no descriptor, pipe or signal of it may cost an index.
TEST_F(Cli, ClosedStandardDescriptors) {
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

TEST_F(Cli, EchoReaderGoneStillGivesTheIndex) {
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

TEST_F(Cli, InterruptedWhileWriting) {
    // The echo fills a pipe that is not read, so the run waits inside the writing pass, its
    // temporary file open, when the signal comes.
    const made_list made = make_list(300000);
    put("big.txt", made.list);
    struct interrupt {
        const char* name;
        int signal_number;
        bool ignored;  // by whoever started the tool, as nohup does
    };
    for (const interrupt& row :
         {interrupt{"SIGINT", SIGINT, false}, interrupt{"SIGTERM", SIGTERM, false},
          interrupt{"SIGHUP", SIGHUP, false}, interrupt{"SIGHUP under nohup", SIGHUP, true}}) {
        SCOPED_TRACE(row.name);
        // Wine turns SIGINT into the console's Ctrl+C; the others have no Windows counterpart.
        if (is_windows_build() && row.signal_number != SIGINT) {
            std::printf("skipped %s: no such event on Windows\n", row.name);
            continue;
        }
        put("map_index", "old index");
        run_options options;
        if (row.ignored) {
            options.ignored_signals = {row.signal_number};
        }
        running run = start_tool(dir_, {"big.txt"}, options);
        pump(run, "Number of custom maps: ");
        ASSERT_EQ(leftovers().size(), 1u) << "not inside the writing pass";
        kill(run.pid, row.signal_number);
        pump(run);
        if (row.ignored) {
            EXPECT_EQ(run.result.status, 0);
            EXPECT_TRUE(get("map_index") == made.index) << "index differs";
        } else {
            // Windows ends a console program on Ctrl+C with 0xC000013A; Wine keeps its low byte.
            EXPECT_EQ(run.result.status, is_windows_build() ? 0x3A : 128 + row.signal_number);
            EXPECT_EQ(get("map_index"), "old index");
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// The echo reaches every kind of standard output whole and in large writes, whatever a C
// runtime would do with a console or the null device by itself.
TEST_F(Cli, EchoToATerminal) {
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

TEST_F(Cli, EchoToTheNullDeviceInLargeWrites) {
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
