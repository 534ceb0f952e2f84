// End to end: runs the built tool in a fresh directory and checks its console output, its
// exit status and what it leaves as map_index. --tool=PATH (or TARVOK_TOOL) names another
// build to run, a .exe being taken for a Windows console program; --emulator=PATH (or
// TARVOK_EMULATOR) a program to run it with.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crlf.h"

namespace fs = std::filesystem;

namespace {

std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string tool_path() { return from_env("TARVOK_TOOL", TARVOK_DEFAULT_TOOL); }
std::string emulator() { return from_env("TARVOK_EMULATOR", ""); }
// A Windows program that runs a command line with no standard handles at all.
std::string launcher() { return from_env("TARVOK_LAUNCHER", ""); }
bool is_windows_build() {
    const std::string tool = tool_path();
    return tool.size() > 4 && tool.compare(tool.size() - 4, 4, ".exe") == 0;
}

// What the console gets for `text`: a Windows console program's text mode ends lines in CR LF.
std::string console(const std::string& text) { return is_windows_build() ? crlf_of(text) : text; }

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t pos = 0; pos + 1 < hex.size(); pos += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(pos, 2), nullptr, 16));
    }
    return bytes;
}

std::string le32(std::uint32_t value) {
    std::string field;
    for (int shift = 0; shift < 32; shift += 8) {
        field += static_cast<char>((value >> shift) & 0xFFu);
    }
    return field;
}

// A list of `names` CR LF lines of 5 to 23 bytes, with the index and the echo it must give.
struct made_list {
    std::string list;
    std::string index;
    std::string echo;
};

made_list make_list(int names) {
    made_list made{"", le32(static_cast<std::uint32_t>(names)), ""};
    for (int n = 0; n < names; ++n) {
        const std::string name = "map_" + std::to_string(n * 7919LL % 1000003) +
                                 std::string(static_cast<std::size_t>(n % 13), 'x');
        made.list += name + "\r\n";
        made.index += le32(static_cast<std::uint32_t>(name.size())) + name;
        made.echo += name + "\n";
    }
    return made;
}

const std::string usage =
    "\n"
    "+---------------------------------+\n"
    "|    Quellbrandistomervaniuth     |\n"
    "+---------------------------------+\n"
    "\nUsage:\n"
    "% tarvok.exe [name]\n"
    "\nname\tname of intermediate file created by 'tarvok.bat'\n";

std::string start_line(const std::string& argument) {
    return "Trying to process " + argument + "...Int size is 4 \n";
}

std::string counted(int count) {
    return "Counting custom maps.....done!\nNumber of custom maps: " + std::to_string(count) + "\n";
}

const std::string worked_example_index = from_hex(
    "02000000"
    "05000000"
    "616c706861"
    "04000000"
    "62657461");

struct run_options {
    long long file_size_limit = -1;    // bytes any file may grow to, or -1
    bool as_nobody = false;            // drop root's rights first
    std::string tool;                  // a copy of the tool to run instead, if not empty
    std::vector<std::string> wrapper;  // a program and its words to run the tool with
    int closed_descriptors = 0;        // standard descriptors closed from 0 up: 2 closes in, out
    bool reader_gone = false;          // standard output a pipe that nobody reads from
    std::vector<int> ignored_signals;  // signals the tool starts with ignored
    long long address_space = -1;      // bytes of address space the tool may have, or -1
    int umask = -1;                    // the tool's umask, if not -1
    std::string before_exec;           // a file the child makes, its process id for PID
    bool out_to_null = false;          // standard output on the null device
    bool on_a_terminal = false;        // standard output a terminal, through script(1)
};

struct run_result {
    int status;  // exit status, or 128 plus the signal that ended it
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
                   const run_options& options = {}) {
    std::vector<std::string> words = options.wrapper;
    if (!emulator().empty()) {
        words.push_back(emulator());
    }
    words.push_back(options.tool.empty() ? tool_path() : options.tool);
    words.insert(words.end(), args.begin(), args.end());
    if (options.on_a_terminal) {
        std::string command;
        for (const std::string& word : words) {
            command += (command.empty() ? "'" : " '") + word + "'";
        }
        words = {"script", "-qec", command, "/dev/null"};
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    running run{
        -1,          {{-1, POLLIN, 0}, {-1, POLLIN, 0}}, std::chrono::steady_clock::now(), false, 0,
        {-1, "", ""}};
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        run.exited = true;
        run.result.err = "pipe failed";
        return run;
    }
    run.pid = fork();
    if (run.pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        for (int fd = 0; fd < options.closed_descriptors; ++fd) {
            close(fd);
        }
        if (options.out_to_null || options.on_a_terminal) {
            // script(1) reads its own standard input for the terminal: it gets none.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, options.out_to_null ? STDOUT_FILENO : STDIN_FILENO);
            close(null);
        }
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        // The tool meets the dispositions a shell gives it, whatever this process has.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
            signal(signal_number, SIG_DFL);
        }
        for (const int signal_number : options.ignored_signals) {
            signal(signal_number, SIG_IGN);
        }
        if (options.file_size_limit >= 0) {
            // Past the limit a write fails with EFBIG instead of ending the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.address_space >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.address_space),
                               static_cast<rlim_t>(options.address_space)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.umask >= 0) {
            umask(static_cast<mode_t>(options.umask));
        }
        if (!options.before_exec.empty()) {
            std::string name = options.before_exec;
            name.replace(name.find("PID"), 3, std::to_string(getpid()));
            std::ofstream(name, std::ios::binary) << "leftover";
        }
        if (!options.wrapper.empty()) {
            // LeakSanitizer cannot run under ptrace (strace): in a sanitized build it would end
            // the run at exit.
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS",
                   (std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0").c_str(), 1);
        }
        if (options.as_nobody &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.reader_gone) {
        close(out_pipe[0]);
    } else {
        run.fds[0].fd = out_pipe[0];
    }
    run.fds[1].fd = err_pipe[0];
    return run;
}

// Reads the run's output until `until` (if not empty) has appeared on its standard output, or
// else until the run has ended and its output is drained. A run still going after two minutes
// is killed, so that a hanging tool fails its test instead of stalling the suite.
void pump(running& run, const std::string& until = "") {
    std::string* sinks[2] = {&run.result.out, &run.result.err};
    // Wine's helper processes inherit the pipes and may hold them open long after the tool is
    // gone, so end of file is no signal.
    for (;;) {
        if (!until.empty() && run.result.out.find(until) != std::string::npos) {
            return;
        }
        const int ready = poll(run.fds, 2, run.exited ? 0 : 20);
        bool drained = true;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (run.fds[i].fd < 0 || run.fds[i].revents == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t got = read(run.fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
                drained = false;
            } else {
                close(run.fds[i].fd);
                run.fds[i].fd = -1;
            }
        }
        if (run.exited && drained) {
            break;
        }
        if (!run.exited &&
            std::chrono::steady_clock::now() - run.started > std::chrono::minutes(2)) {
            kill(run.pid, SIGKILL);
        }
        run.exited = run.exited || waitpid(run.pid, &run.wait_status, WNOHANG) == run.pid;
    }
    for (pollfd& fd : run.fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
            fd.fd = -1;
        }
    }
    const int status = run.wait_status;
    run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

run_result run_tool(const std::string& dir, const std::vector<std::string>& args,
                    const run_options& options = {}) {
    running run = start_tool(dir, args, options);
    pump(run);
    return run.result;
}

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

    // Native runs print nothing on standard error; an emulator may add its own lines.
    static void expect_quiet(const run_result& result) {
        if (emulator().empty()) {
            EXPECT_EQ(result.err, "");
        }
    }

    std::string dir_;
};

struct cli_case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> list;       // list.txt, if the case has one
    std::optional<std::string> old_index;  // map_index before the run, if any
    int status;
    std::string out;
    std::optional<std::string> index;  // map_index afterwards; none: as it was before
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
    expect_quiet(result);
    EXPECT_EQ(get("map_index"), c.index ? c.index : c.old_index);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

const cli_case cli_cases[] = {
    {"NoArgument", {}, std::nullopt, "old index", 1, usage, std::nullopt},
    {"TwoArguments", {"list.txt", "list.txt"}, "alpha\r\n", std::nullopt, 1, usage, std::nullopt},
    {"MissingInput",
     {"nosuch.txt"},
     std::nullopt,
     std::nullopt,
     1,
     start_line("nosuch.txt") + "Error cannot find or open file: nosuch.txt\n",
     std::nullopt},
    {"MissingInputKeepsOldIndex",
     {"nosuch.txt"},
     std::nullopt,
     "old index",
     1,
     start_line("nosuch.txt") + "Error cannot find or open file: nosuch.txt\n",
     std::nullopt},
    {"EmptyInput",
     {"list.txt"},
     "",
     std::nullopt,
     0,
     start_line("list.txt") + counted(0),
     from_hex("00000000")},
    {"WorkedExample",
     {"list.txt"},
     "alpha\r\nbeta\r\n",
     std::nullopt,
     0,
     start_line("list.txt") + counted(2) + "alpha\nbeta\n",
     worked_example_index},
    {"ReplacesOldIndex",
     {"list.txt"},
     "alpha\nbeta",
     "old index",
     0,
     start_line("list.txt") + counted(2) + "alpha\nbeta\n",
     worked_example_index},
    {"IndexAsItsOwnInput",
     {"map_index"},
     std::nullopt,
     "alpha\r\nbeta\r\n",
     0,
     start_line("map_index") + counted(2) + "alpha\nbeta\n",
     worked_example_index},
    {"BytesPassThrough",
     {"list.txt"},
     std::string("caf\xE9\r\nab\0cd\r\nx", 14),
     std::nullopt,
     0,
     start_line("list.txt") + counted(3) + "caf\xE9\nab\nx\n",
     from_hex("03000000"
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

TEST_F(Cli, ListThatIsNoRegularFile) {
    fs::create_directory(fs::path(dir_) / "lists");
    ASSERT_EQ(mkfifo((fs::path(dir_) / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((fs::path(dir_) / "fed").c_str(), 0600), 0);
    // A writer that stays for the run; a FIFO with none must not hold the run either.
    const int writer = open((fs::path(dir_) / "fed").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    struct special {
        const char* path;
        bool on_windows;  // whether the Windows build meets it as POSIX offers it
    };
    for (const special& row :
         {special{"lists", true}, special{"/dev/null", true}, special{"/dev/zero", true},
          special{"fifo", false}, special{"fed", false}}) {
        SCOPED_TRACE(row.path);
        if (is_windows_build() && !row.on_windows) {
            std::printf("skipped %s: Windows has no FIFOs\n", row.path);
            continue;
        }
        put("map_index", "old index");
        const run_result result = run_tool(dir_, {row.path});
        EXPECT_EQ(result.status, 1);
        const std::string path = row.path;
        // Windows refuses to open a directory as a file; POSIX opens it, and reading fails.
        const std::string error = is_windows_build() && path == "lists"
                                      ? "Error cannot find or open file: lists\n"
                                      : "Error cannot read file: " + path + "\n";
        EXPECT_EQ(result.out, console(start_line(path) + error));
        expect_quiet(result);
        EXPECT_EQ(get("map_index"), "old index");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    close(writer);
}

TEST_F(Cli, FileLargerThanTheFormatAllows) {
    // Sparse: 3 GiB that take no room on disk.
    put("big.txt", "");
    fs::resize_file(fs::path(dir_) / "big.txt", 3ull << 30);
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {"big.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, console(start_line("big.txt") + "Error file too large: big.txt\n"));
    expect_quiet(result);
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Cli, ShortRead) {
    // A sysfs file claims a page of bytes and delivers a few: a read that falls short.
    const std::string list = "/sys/devices/system/cpu/online";
    if (!emulator().empty()) {
        GTEST_SKIP() << "needs a Linux sysfs file";
    }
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
    EXPECT_EQ(result.out, start_line(list) +
                              "Something went wrong! Couldn't read the whole file!...\n"
                              "Expected size: " +
                              std::to_string(claimed) +
                              ", read: " + std::to_string(delivered.size()) + "\n");
    expect_quiet(result);
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Cli, IndexNameTakenByADirectory) {
    // The new index is complete, but cannot be renamed over a directory.
    fs::create_directory(fs::path(dir_) / "map_index");
    put("list.txt", "alpha\r\nbeta\r\n");
    const run_result result = run_tool(dir_, {"list.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, console(start_line("list.txt") + counted(2) + "alpha\nbeta\n" +
                                  "Error cannot create file: map_index\n"));
    expect_quiet(result);
    EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "map_index"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Cli, ListOfSeveralMegabytes) {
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

TEST_F(Cli, NoMemoryForTheList) {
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
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Cli, TemporaryFileStepsOverALeftover) {
    if (is_windows_build()) {
        GTEST_SKIP() << "the Windows process id is not the one fork gives";
    }
    // As a run killed with this process id left it, in the tool's own process before exec.
    put("list.txt", "alpha\r\nbeta\r\n");
    run_options options;
    options.before_exec = "map_index.PID-0.tmp";
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("map_index"), worked_example_index);
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].substr(left[0].size() - 6), "-0.tmp");
    EXPECT_EQ(get(left[0]), "leftover");
}

TEST_F(Cli, NewIndexGetsTheModeOfAnyNewFile) {
    if (is_windows_build()) {
        GTEST_SKIP() << "POSIX modes";
    }
    put("list.txt", "alpha\r\n");
    for (const int mask : {0, 022, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        fs::remove(fs::path(dir_) / "map_index");
        run_options options;
        options.umask = mask;
        EXPECT_EQ(run_tool(dir_, {"list.txt"}, options).status, 0);
        struct stat info {};
        ASSERT_EQ(stat((fs::path(dir_) / "map_index").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777u, 0666u & ~static_cast<unsigned>(mask));
    }
}

TEST_F(Cli, PathOutsideAscii) {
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

TEST_F(Cli, UnwritableDirectory) {
    if (!emulator().empty()) {
        GTEST_SKIP() << "needs POSIX permissions on the tool's own process";
    }
    run_options options;
    if (geteuid() == 0) {
        // Root writes anywhere: run as nobody, which must reach the tool and the list.
        options.as_nobody = true;
        fs::copy_file(tool_path(), fs::path(dir_) / "tarvok");
        options.tool = (fs::path(dir_) / "tarvok").string();
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    put("list.txt", "alpha\r\n");
    put("map_index", "old index");
    fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    if (!options.as_nobody && access(dir_.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "this user writes into a read-only directory";
    }
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    if (result.status == 126) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + "Error cannot create file: map_index\n");
    expect_quiet(result);
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Every write of the index fails once the file reaches the limit: each run must say so, end
// with status 1 and leave the old index and no temporary file.
class WriteFailure : public Cli {
protected:
    void sweep(const std::string& list, int count, long long index_size,
               const std::vector<long long>& limits) {
        if (!emulator().empty()) {
            GTEST_SKIP() << "needs a POSIX file size limit on the tool's own process";
        }
        put("list.txt", list);
        put("map_index", "old index");
        const std::string head = start_line("list.txt") + counted(count);
        const std::string error = "Error cannot write file: map_index\n";
        for (const long long limit : limits) {
            SCOPED_TRACE("index limited to " + std::to_string(limit) + " bytes");
            run_options options;
            options.file_size_limit = limit;
            const run_result result = run_tool(dir_, {"list.txt"}, options);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out.substr(0, head.size()), head);
            EXPECT_GE(result.out.size(), head.size() + error.size());
            EXPECT_EQ(result.out.substr(result.out.size() - error.size()), error);
            expect_quiet(result);
            EXPECT_EQ(get("map_index"), "old index");
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
        // The limit itself lets a whole index through.
        run_options options;
        options.file_size_limit = index_size;
        EXPECT_EQ(run_tool(dir_, {"list.txt"}, options).status, 0);
        EXPECT_EQ(get("map_index")->size(), static_cast<std::size_t>(index_size));
    }
};

TEST_F(WriteFailure, AtEveryByteOfASmallIndex) {
    std::vector<long long> limits;
    for (long long limit = 0; limit < static_cast<long long>(worked_example_index.size());
         ++limit) {
        limits.push_back(limit);
    }
    sweep("alpha\r\nbeta\r\n", 2, static_cast<long long>(worked_example_index.size()), limits);
}

TEST_F(WriteFailure, AtSampledBytesOfALargeIndex) {
    // 100000 names of 7 to 16 bytes: an index of about 1.5 MB, over many output buffers.
    std::string list;
    for (int n = 0; n < 100000; ++n) {
        list += "map_" + std::to_string(n * 7919 % 1000003) +
                std::string(static_cast<std::size_t>(n % 7), 'x') + "\r\n";
    }
    const auto index_size = static_cast<long long>(4 + list.size() + 100000 * (4 - 2));
    std::vector<long long> limits = {0, 1, 3, 4, 5, 4095, 4096, 4097, 65535, 65536, 65537};
    for (long long limit = 100000; limit < index_size; limit += 123457) {
        limits.push_back(limit);
    }
    limits.push_back(index_size - 1);
    sweep(list, 100000, index_size, limits);
}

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

// The durable replace, seen in the tool's system calls.
class Durable : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        if (!emulator().empty()) {
            GTEST_SKIP() << "needs strace on the tool's own process";
        }
        if (std::system("strace -V >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs strace (.ci/run installs it)";
        }
        put("list.txt", "alpha\r\nbeta\r\n");
        put("map_index", "old index");
    }

    run_result traced(const std::vector<std::string>& more) const {
        run_options options;
        options.wrapper = {"strace",
                           "-f",
                           "-qq",
                           "-o",
                           dir_ + "/trace",
                           "-e",
                           "trace=open,openat,fsync,fdatasync,rename,renameat,renameat2"};
        options.wrapper.insert(options.wrapper.end(), more.begin(), more.end());
        return run_tool(dir_, {"list.txt"}, options);
    }
};

TEST_F(Durable, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
    const run_result result = traced({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n");
    EXPECT_EQ(get("map_index"), worked_example_index);
    std::ifstream in(fs::path(dir_) / "trace");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    // The first call at or after `from` that matches `pattern`, and its first group.
    const auto find = [&calls](std::size_t from, const std::string& pattern, std::string* group) {
        const std::regex wanted(pattern);
        for (std::size_t i = from; i < calls.size(); ++i) {
            std::smatch match;
            if (std::regex_search(calls[i], match, wanted)) {
                if (group != nullptr) {
                    *group = match[1];
                }
                return i;
            }
        }
        return calls.size();
    };
    std::string fd;
    const std::size_t created =
        find(0, R"("map_index\.[0-9]+-0\.tmp", [^)]*O_EXCL[^)]*\) = ([0-9]+))", &fd);
    ASSERT_LT(created, calls.size()) << "no temporary file created";
    const std::size_t synced = find(created, R"(\bf(data)?sync\()" + fd + R"(\) += 0)", nullptr);
    const std::size_t renamed =
        find(created, R"(rename(at2?)?\(.*"map_index\.[0-9]+-0\.tmp", .*"map_index"(, 0)?\) += 0)",
             nullptr);
    std::string folder_fd;
    const std::size_t folder =
        find(renamed, R"(open(at)?\(.*"\.", O_RDONLY[^)]*O_DIRECTORY[^)]*\) = ([0-9]+))", nullptr);
    if (folder < calls.size()) {
        std::smatch match;
        std::regex_search(calls[folder], match, std::regex(R"(= ([0-9]+)$)"));
        folder_fd = match[1];
    }
    const std::size_t folder_synced =
        find(folder, R"(\bf(data)?sync\()" + folder_fd + R"(\) += 0)", nullptr);
    EXPECT_LT(synced, renamed) << "the file is not flushed before the rename";
    EXPECT_LT(renamed, calls.size()) << "no rename";
    EXPECT_LT(folder_synced, calls.size()) << "the folder is not flushed after the rename";
}

TEST_F(Durable, AFailedFlushIsAWriteFailure) {
    const run_result result = traced({"-e", "inject=fsync,fdatasync:error=EIO"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n" +
                              "Error cannot write file: map_index\n");
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Cli, IndexThisUserMayNotWrite) {
    put("list.txt", "alpha\r\n");
    put("map_index", "old index");
    run_options options;
    if (emulator().empty() && geteuid() == 0) {
        // Root may write any file: run as nobody in a folder that nobody may write into, so
        // that only the index's own mode says no.
        options.as_nobody = true;
        fs::copy_file(tool_path(), fs::path(dir_) / "tarvok");
        options.tool = (fs::path(dir_) / "tarvok").string();
        fs::permissions(dir_, fs::perms::all);
    }
    // Under Wine this is the read-only attribute.
    fs::permissions(fs::path(dir_) / "map_index",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    if (result.status == 126) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              console(start_line("list.txt") + "Error cannot create file: map_index\n"));
    expect_quiet(result);
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A map_index that is a symbolic link of this user's: the link stays, the file it leads to
// gets the new index.
class IndexLink : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        if (is_windows_build()) {
            GTEST_SKIP() << "POSIX links: Windows replaces map_index itself, as before";
        }
        fs::create_directory(fs::path(dir_) / "elsewhere");
        put("list.txt", "alpha\r\nbeta\r\n");
    }

    void link(const std::string& name, const std::string& to) const {
        fs::create_symlink(to, fs::path(dir_) / name);
    }

    // Temporary files left in either folder.
    std::vector<std::string> all_leftovers() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.path().extension() == ".tmp") {
                names.push_back(entry.path().string());
            }
        }
        return names;
    }

    void expect_run(int status, const std::string& out) const {
        const std::string before = fs::read_symlink(fs::path(dir_) / "map_index").string();
        const run_result result = run_tool(dir_, {"list.txt"});
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.out, start_line("list.txt") + out);
        expect_quiet(result);
        EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index"));
        EXPECT_EQ(fs::read_symlink(fs::path(dir_) / "map_index").string(), before);
        EXPECT_EQ(all_leftovers(), std::vector<std::string>{});
    }

    const std::string written = counted(2) + "alpha\nbeta\n";
    const std::string refused = "Error cannot create file: map_index\n";
};

TEST_F(IndexLink, ToAFileInAnotherFolder) {
    put("elsewhere/index", "old index");
    link("map_index", "elsewhere/index");
    expect_run(0, written);
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
}

TEST_F(IndexLink, DanglingLinkCreatesItsFile) {
    link("map_index", dir_ + "/elsewhere/index");  // absolute, too
    expect_run(0, written);
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
}

TEST_F(IndexLink, ChainOfLinksEachRelativeToItsFolder) {
    link("map_index", "elsewhere/next");
    link("elsewhere/next", "index");
    expect_run(0, written);
    EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "elsewhere/next"));
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
    EXPECT_EQ(get("index"), std::nullopt);
}

TEST_F(IndexLink, MissingFolderOrLoopIsRefused) {
    link("map_index", "missing/index");
    expect_run(1, refused);
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "missing"));
    fs::remove(fs::path(dir_) / "map_index");
    link("map_index", "map_index");
    expect_run(1, refused);
}

TEST_F(IndexLink, AnotherUsersLinkIsNeverFollowed) {
    // As root in a shared folder: writing where someone else points would be theirs to choose.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a link that another user owns";
    }
    put("elsewhere/index", "old index");
    link("map_index", "elsewhere/index");
    ASSERT_EQ(lchown((fs::path(dir_) / "map_index").c_str(), 65534, 65534), 0);
    expect_run(1, refused);
    EXPECT_EQ(get("elsewhere/index"), "old index");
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
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs strace (.ci/run installs it)";
    }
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

TEST_F(Cli, ListMadeByTheExampleBatchFile) {
    if (!is_windows_build()) {
        GTEST_SKIP() << "a Windows batch file, run by cmd";
    }
    fs::copy_file(fs::path(TARVOK_SOURCE_DIR) / "examples" / "make-list.bat",
                  fs::path(dir_) / "make-list.bat");
    fs::create_directories(fs::path(dir_) / "maps" / "folders are left out");
    put("maps/beta.map", "b");
    put("maps/alpha.map", "a");
    run_options options;
    options.tool = "cmd";
    const run_result made = run_tool(dir_, {"/c", "make-list.bat", "maps", "list.txt"}, options);
    EXPECT_EQ(made.status, 0);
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

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        for (const auto& [prefix, name] :
             {std::pair<std::string, const char*>{"--tool=", "TARVOK_TOOL"},
              {"--emulator=", "TARVOK_EMULATOR"},
              {"--launcher=", "TARVOK_LAUNCHER"}}) {
            if (word.rfind(prefix, 0) == 0) {
                setenv(name, word.c_str() + prefix.size(), 1);
            }
        }
    }
    return RUN_ALL_TESTS();
}
