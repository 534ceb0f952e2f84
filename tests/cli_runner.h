// The end-to-end runner: starts the built tool (natively, or the .exe under an emulator) in a
// fresh directory with the process setup a case asks for, and the fixture and expectations
// that the end-to-end cases share. Defined in cli_runner.cpp.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_format.h"

namespace fs = std::filesystem;

// The tool under test (--tool=, TARVOK_TOOL), the program that runs it (--emulator=,
// TARVOK_EMULATOR), and a Windows program that runs a command line with no standard handles
// at all (--launcher=, TARVOK_LAUNCHER).
std::string tool_path();
std::string emulator();
std::string launcher();
bool is_windows_build();

// What the console gets for `text`: a Windows console program's text mode ends lines in CR LF.
std::string console(const std::string& text);

std::string from_hex(const std::string& hex);

// A list of `names` CR LF lines of 5 to 23 bytes, with the index and the echo it must give.
struct made_list {
    std::string list;
    std::string index;
    std::string echo;
};

made_list make_list(int names);

inline const std::string usage =
    "\n"
    "+---------------------------------+\n"
    "|    Quellbrandistomervaniuth     |\n"
    "+---------------------------------+\n"
    "\nUsage:\n"
    "% tarvok.exe [name]\n"
    "\nname\tname of intermediate file created by 'tarvok.bat'\n";

std::string start_line(const std::string& argument);
std::string counted(int count);

inline const std::string worked_example_index = from_hex(
    "02000000"
    "05000000"
    "616c706861"
    "04000000"
    "62657461");

struct run_options {
    long long file_size_limit = -1;    // bytes any file may grow to, or -1
    bool as_nobody = false;            // drop root's rights first
    std::vector<gid_t> groups;         // as nobody, these supplementary groups
    std::string tool;                  // a copy of the tool to run instead, if not empty
    std::vector<std::string> wrapper;  // a program and its words to run the tool with
    int closed_descriptors = 0;        // standard descriptors closed from 0 up: 2 closes in, out
    bool reader_gone = false;          // standard output a pipe that nobody reads from
    std::vector<int> ignored_signals;  // signals the tool starts with ignored
    std::vector<int> blocked_signals;  // signals the tool starts with blocked
    long long address_space = -1;      // bytes of address space the tool may have, or -1
    long long stack_size = -1;         // bytes of stack the tool may have, or -1
    long long open_files = -1;         // descriptors the tool may have open, or -1
    bool core_dumps = false;           // a signal that dumps a core may (none by default)
    int umask = -1;                    // the tool's umask, if not -1
    std::string before_exec;           // a file the child makes, its process id for PID
    bool out_to_null = false;          // standard output on the null device
    bool on_a_terminal = false;        // standard output a terminal, through script(1)
    std::string input;                 // a file in the run's folder for standard input, if set
    std::vector<std::string> environment;  // NAME=value settings for the tool's process
    // A process group of its own, which this process, its parent in another group, keeps from
    // being orphaned: the kernel discards SIGTSTP for an orphaned group, as a test runner's
    // may be.
    bool own_process_group = false;
};

struct run_result {
    int status;  // exit status, or 128 plus the signal that ended it
    bool core_dumped;
    std::string out;
    std::string err;
};

// A run of the tool under way, with its output so far.
struct running {
    pid_t pid;
    pollfd fds[2];  // its standard output and error; -1 once closed
    std::chrono::steady_clock::time_point started;
    bool exited;
    int wait_status;
    run_result result;
};

running start_tool(const std::string& dir, const std::vector<std::string>& args,
                   const run_options& options = {});

// Reads the run's output until `until` (if not empty) has appeared on its standard output, or
// else until the run has ended and its output is drained. A run still going after two minutes
// is killed, so that a hanging tool fails its test instead of stalling the suite.
void pump(running& run, const std::string& until = "");

run_result run_tool(const std::string& dir, const std::vector<std::string>& args,
                    const run_options& options = {});

// What a case may need of the build under test and of this host.
enum class need {
    posix_host,     // the tool's own process on a POSIX host: limits, users, signals, FIFOs
    native_build,   // the native tool, not the Windows build
    windows_build,  // the Windows build, under Wine
    strace,         // strace, installed
    root,           // root, to make files and links that another user owns
    root_to_mount,  // root, to mount file systems in a mount namespace of the case's own
    root_to_flag,   // root, to set a folder's chattr flags (append-only, immutable)
};

// Why this build or host lacks `what`, or "" when it has it.
std::string lacking(need what);

// Skips the case, saying why, unless this build and host have `what`.
#define SKIP_UNLESS(what)                          \
    do {                                           \
        const std::string why_not = lacking(what); \
        if (!why_not.empty()) {                    \
            GTEST_SKIP() << why_not;               \
        }                                          \
    } while (false)

// Skips the case where the run `result` could not switch to the unprivileged user it was to
// run as (its status 126).
#define SKIP_IF_NOT_SWITCHED(result)                                      \
    do {                                                                  \
        if ((result).status == 126) {                                     \
            GTEST_SKIP() << "cannot switch to an unprivileged user here"; \
        }                                                                 \
    } while (false)

// Skips the case where the folder's append-only flag `flag` (append_only_flag) could not be set.
#define SKIP_UNLESS_FLAG_SET(flag)               \
    do {                                         \
        if (!(flag).set) {                       \
            GTEST_SKIP() << "no chattr +a here"; \
        }                                        \
    } while (false)

// How the new index's file is made, where a case runs on both ways: without a name (Linux, where
// the file system makes such files), or under its temporary name, as on file systems without
// unnamed files.
enum class new_file_way { unnamed, named };

std::string way_name(new_file_way way);

// A failing row prints its way by name, not as bytes.
inline void PrintTo(new_file_way way, std::ostream* out) { *out << way_name(way); }

// The number, among the openat calls of a run of the tool in `dir` with `args` and the strace
// options `injections`, of the one that makes the new file without a name; 0 where the run
// makes a named one instead (this host makes no unnamed files), -1 where it makes none. The
// run is ended at its first flush to the disk, before anything visible changes.
int unnamed_create_call(const std::string& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& injections);

// The strace wrapper for a run of the tool in `dir` with `args` and the strace options
// `injections` ("-e", "inject=..." pairs; may be none), where the new file is made `way`: for
// `named`, EOPNOTSUPP for the call that would make it unnamed, found by a run of the same
// case that a kill ends at its first flush to the disk, which in the ways that replace is
// before anything visible changes. Empty where no wrapper is needed (`unnamed`, no
// injections) and for `named` where that run made a named file: this host makes no unnamed
// ones.
std::vector<std::string> way_wrapper(const std::string& dir, const std::vector<std::string>& args,
                                     const std::vector<std::string>& injections, new_file_way way);

// The folder `folder` append-only (chattr +a) while this lives: the flag goes again however the
// case ends, before its folder is removed. `set` is false where this host could not set it.
struct append_only_flag {
    explicit append_only_flag(std::string path);
    ~append_only_flag();
    append_only_flag(const append_only_flag&) = delete;
    append_only_flag& operator=(const append_only_flag&) = delete;
    std::string folder;
    bool set;
};

// The names in the folder `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder);

// The system calls of a traced run, one a line as strace wrote them.
std::vector<std::string> traced_calls(const std::string& trace_file);

// `text` cut into its lines.
std::vector<std::string> lines_of(const std::string& text);

// Options that run the tool under Wine's relay trace of the calls that the Windows cases look
// at (CreateFileW, WriteFile, WriteConsoleA/W, FlushFileBuffers, MoveFileExW,
// SetFileInformationByHandle, NtSetSecurityObject), which goes to the run's standard error. False
// if the trace cannot be set up.
bool with_relay_trace(const std::string& dir, run_options& options);

// The worked example in `dir` over an old index (or none, where not `old_index`), under the
// relay trace: the run's status and the new index checked; the traced calls, one a line.
std::vector<std::string> traced_worked_example(const std::string& dir, bool old_index = true);

// The first of `calls` at or after `from` that matches `pattern`, and in `group`, if not null,
// its first group; calls.size() when none does.
std::size_t find_call(const std::vector<std::string>& calls, std::size_t from,
                      const std::string& pattern, std::string* group = nullptr);

class Cli : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarvok-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }

    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(fs::path(dir_) / fs::u8path(name), std::ios::binary) << bytes;
    }

    std::optional<std::string> get(const std::string& name) const {
        std::ifstream in(fs::path(dir_) / name, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Temporary index files that a run left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("map_index.", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    // Whether the running tool `pid` has its new index's file: unnamed, open in the case's
    // folder (Linux), or there under a temporary name.
    bool has_new_file(pid_t pid) const {
        if (leftovers().size() == 1) {
            return true;
        }
        const std::string unnamed = fs::canonical(dir_).string() + "/#";
        std::error_code ignored;
        for (const fs::directory_entry& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
            if (fs::read_symlink(entry.path(), ignored).string().rfind(unnamed, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Temporary index files left once an interrupted run has ended. Under Wine the file that
    // the handler deleted while it was open goes when the server closes the ended process's
    // handles, a moment after the process is seen to end: waited for, up to two seconds.
    std::vector<std::string> leftovers_after_an_interrupt() const {
        std::vector<std::string> names = leftovers();
        for (int waited = 0; !names.empty() && is_windows_build() && waited < 2000; waited += 10) {
            usleep(10000);
            names = leftovers();
        }
        return names;
    }

    // The tool's own lines on standard error ("tarvok: ..."), without their line ends: an
    // emulator may add lines of its own.
    static std::vector<std::string> reasons_of(const run_result& result) {
        std::vector<std::string> reasons;
        for (std::string line : lines_of(result.err)) {
            if (line.rfind("tarvok: ", 0) == 0) {
                if (line.back() == '\r') {
                    line.pop_back();
                }
                reasons.push_back(line);
            }
        }
        return reasons;
    }

    // A run that did its work prints nothing on standard error.
    static void expect_quiet(const run_result& result) {
        EXPECT_EQ(reasons_of(result), std::vector<std::string>{});
        if (emulator().empty()) {
            EXPECT_EQ(result.err, "");
        }
    }

    // A failed run says why in one line on standard error, and nothing more: `reason` where
    // given ("tarvok: NAME: WHY").
    static void expect_reason(const run_result& result, const std::string& reason = "") {
        const std::vector<std::string> reasons = reasons_of(result);
        ASSERT_EQ(reasons.size(), 1u) << result.err;
        if (!reason.empty()) {
            EXPECT_EQ(reasons[0], reason);
        }
        if (emulator().empty()) {
            EXPECT_EQ(result.err, reasons[0] + "\n");
        }
    }

    // What every failed run must leave: the old index as it was, and no temporary file.
    void expect_old_index_kept(const std::string& old = "old index") const {
        EXPECT_EQ(get("map_index"), old);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // A run refused with status 1, exactly `out` on the console and one line on standard error
    // that says why: `reason` where given.
    static void expect_refusal(const run_result& result, const std::string& out,
                               const std::string& reason = "") {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, console(out));
        expect_reason(result, reason);
    }

    // Options that run the tool as user nobody when this is root (who may write anything), from
    // a copy in the case's folder that nobody can reach; the folder's mode is the caller's. A
    // run that could not switch users ends with status 126.
    run_options as_nobody_if_root() const {
        run_options options;
        if (geteuid() == 0) {
            options.as_nobody = true;
            fs::copy_file(tool_path(), fs::path(dir_) / "tarvok");
            options.tool = (fs::path(dir_) / "tarvok").string();
        }
        return options;
    }

    std::string dir_;
};
