// End to end: runs the built tool in a fresh directory and checks its console output, its
// exit status and what it leaves as map_index. --tool=PATH (or TARVOK_TOOL) names another
// build to run, a .exe being taken for a Windows console program; --emulator=PATH (or
// TARVOK_EMULATOR) a program to run it with.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string tool_path() { return from_env("TARVOK_TOOL", TARVOK_DEFAULT_TOOL); }
std::string emulator() { return from_env("TARVOK_EMULATOR", ""); }
bool is_windows_build() {
    const std::string tool = tool_path();
    return tool.size() > 4 && tool.compare(tool.size() - 4, 4, ".exe") == 0;
}

// What the console gets for `text`: a Windows console program's text mode ends lines in CR LF.
std::string console(const std::string& text) {
    if (!is_windows_build()) {
        return text;
    }
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t pos = 0; pos + 1 < hex.size(); pos += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(pos, 2), nullptr, 16));
    }
    return bytes;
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
    long long file_size_limit = -1;  // bytes any file may grow to, or -1
    bool as_nobody = false;          // drop root's rights first
    std::string tool;                // a copy of the tool to run instead, if not empty
};

struct run_result {
    int status;  // exit status, or 128 plus the signal that ended it
    std::string out;
    std::string err;
};

run_result run_tool(const std::string& dir, const std::vector<std::string>& args,
                    const run_options& options = {}) {
    std::vector<std::string> words;
    if (!emulator().empty()) {
        words.push_back(emulator());
    }
    words.push_back(options.tool.empty() ? tool_path() : options.tool);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        return {-1, "", "pipe failed"};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (options.file_size_limit >= 0) {
            // Past the limit a write fails with EFBIG instead of ending the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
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
    run_result result{-1, "", ""};
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int status = 0;
    bool exited = false;
    // Until the run has ended and its output is drained. Wine's helper processes inherit the
    // pipes and may hold them open long after the tool is gone, so end of file is no signal.
    for (;;) {
        const int ready = poll(fds, 2, exited ? 0 : 20);
        bool drained = true;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
                drained = false;
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (exited && drained) {
            break;
        }
        exited = exited || waitpid(child, &status, WNOHANG) == child;
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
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

TEST_F(Cli, DirectoryAsInput) {
    fs::create_directory(fs::path(dir_) / "lists");
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {"lists"});
    EXPECT_EQ(result.status, 1);
    // Windows refuses to open a directory as a file; POSIX opens it, and reading fails.
    const std::string error = is_windows_build() ? "Error cannot find or open file: lists\n"
                                                 : "Error cannot read file: lists\n";
    EXPECT_EQ(result.out, console(start_line("lists") + error));
    expect_quiet(result);
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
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
    const auto le32 = [](std::uint32_t value) {
        std::string field;
        for (int shift = 0; shift < 32; shift += 8) {
            field += static_cast<char>((value >> shift) & 0xFFu);
        }
        return field;
    };
    const int names = 400000;
    std::string list;
    std::string index = le32(names);
    std::string echo;
    for (int n = 0; n < names; ++n) {
        const std::string name = "map_" + std::to_string(n * 7919LL % 1000003) +
                                 std::string(static_cast<std::size_t>(n % 13), 'x');
        list += name + "\r\n";
        index += le32(static_cast<std::uint32_t>(name.size())) + name;
        echo += name + "\n";
    }
    put("big.txt", list);
    const run_result result = run_tool(dir_, {"big.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == console(start_line("big.txt") + counted(names) + echo))
        << "console output differs";
    expect_quiet(result);
    EXPECT_TRUE(get("map_index") == index) << "index differs";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Cli, ListTooLargeForA32BitProcess) {
    if (!is_windows_build()) {
        GTEST_SKIP() << "a 64-bit process has room for the largest list the format allows";
    }
    put("max.txt", "");
    fs::resize_file(fs::path(dir_) / "max.txt", 2147483647);
    put("map_index", "old index");
    const run_result result = run_tool(dir_, {"max.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              console(start_line("max.txt") + "Error not enough memory for file: max.txt\n"));
    EXPECT_EQ(get("map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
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

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        for (const char* flag : {"--tool=", "--emulator="}) {
            const std::string prefix = flag;
            if (word.rfind(prefix, 0) == 0) {
                const char* name = prefix == "--tool=" ? "TARVOK_TOOL" : "TARVOK_EMULATOR";
                setenv(name, word.c_str() + prefix.size(), 1);
            }
        }
    }
    return RUN_ALL_TESTS();
}
