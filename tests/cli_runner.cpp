// The end-to-end runner and the entry of the end-to-end test program. --tool=PATH (or
// TARVOK_TOOL) names another build to run, a .exe being taken for a Windows console program;
// --emulator=PATH (or TARVOK_EMULATOR) a program to run it with.
#include "cli_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <utility>

#include "crlf.h"

namespace {

// An empty variable counts as unset, so "TARVOK_TOOL=" still runs the default tool.
std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

// Read anew at each call, so what main takes from the command line holds for the runs that follow;
// a value cached before that would miss it.
std::string tool_path() { return from_env("TARVOK_TOOL", TARVOK_DEFAULT_TOOL); }
std::string emulator() { return from_env("TARVOK_EMULATOR", ""); }
std::string launcher() { return from_env("TARVOK_LAUNCHER", ""); }
// Goes by the name alone: "tool.exe" counts, "tool.EXE" and a bare ".exe" do not. A tool named in
// run_options has no effect on it.
bool is_windows_build() {
    const std::string tool = tool_path();
    return tool.size() > 4 && tool.compare(tool.size() - 4, 4, ".exe") == 0;
}

std::string console(const std::string& text) { return is_windows_build() ? crlf_of(text) : text; }

// Takes two digits at a time: "0500" gives the bytes 05 and 00. A last odd digit is dropped, and a
// pair such as "zz" makes std::stoi throw.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t pos = 0; pos + 1 < hex.size(); pos += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(pos, 2), nullptr, 16));
    }
    return bytes;
}

// Builds the input and both expected results in one pass, so that they agree. For n = 1 the name
// is "map_7919x", so the index gets le32(9) and the name without its line end.
made_list make_list(int names) {
    made_list made{"", le32(static_cast<std::uint32_t>(names)), ""};
    for (int n = 0; n < names; ++n) {
        // LL widens the product before the remainder: 399999 * 7919 is 3167592081, too large for a
        // 32-bit int. As 1000003 is prime, no number repeats within that many names.
        const std::string name = "map_" + std::to_string(n * 7919LL % 1000003) +
                                 std::string(static_cast<std::size_t>(n % 13), 'x');
        made.list += name + "\r\n";
        made.index += le32(static_cast<std::uint32_t>(name.size())) + name;
        made.echo += name + "\n";
    }
    return made;
}

std::string start_line(const std::string& argument) {
    return "Trying to process " + argument + "...Int size is 4 \n";
}

std::string counted(int count) {
    return "Counting custom maps.....done!\nNumber of custom maps: " + std::to_string(count) + "\n";
}

// Returns while the tool may still be running: the caller has to hand the result to pump, which
// reads the pipes and reaps the process.
running start_tool(const std::string& dir, const std::vector<std::string>& args,
                   const run_options& options) {
    // The order is wrapper, emulator, tool, arguments, so a wrapper must end where a command may
    // follow.
    std::vector<std::string> words = options.wrapper;
    if (!emulator().empty()) {
        words.push_back(emulator());
    }
    words.push_back(options.tool.empty() ? tool_path() : options.tool);
    words.insert(words.end(), args.begin(), args.end());
    // script(1) takes the command as one string for a shell, so each word is put in single quotes
    // and must hold none itself. With -e it passes on the command's status.
    if (options.on_a_terminal) {
        std::string command;
        for (const std::string& word : words) {
            command += (command.empty() ? "'" : " '") + word + "'";
        }
        words = {"script", "-qec", command, "/dev/null"};
    }
    // The pointers lead into words, which must stay unchanged from here to execvp.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // poll skips a descriptor of -1, so both slots stay idle until the parent fills them in.
    running run{-1,
                {{-1, POLLIN, 0}, {-1, POLLIN, 0}},
                std::chrono::steady_clock::now(),
                false,
                0,
                {-1, false, "", ""}};
    int out_pipe[2];
    int err_pipe[2];
    // With exited set, pump neither waits for nor kills pid -1, which those calls would take as
    // any child and as every process in reach.
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        run.exited = true;
        run.result.err = "pipe failed";
        return run;
    }
    run.pid = fork();
    if (run.pid == 0) {
        if (options.own_process_group) {
            setpgid(0, 0);
        }
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The read end must go too: with reader_gone, a copy left in the child would keep the pipe
        // alive and the tool's writes would not fail.
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // 1 closes standard input, 3 all three standard descriptors. It has to follow the dup2
        // calls, which would open 1 and 2 again.
        for (int fd = 0; fd < options.closed_descriptors; ++fd) {
            close(fd);
        }
        if (options.out_to_null || options.on_a_terminal) {
            // script(1) reads its own standard input for the terminal: it gets none.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, options.out_to_null ? STDOUT_FILENO : STDIN_FILENO);
            close(null);
        }
        // From here relative paths start at dir, those of options.input and before_exec included.
        // 126 tells a failed preparation from the 127 of a failed execvp.
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (!options.input.empty()) {
            const int input = open(options.input.c_str(), O_RDONLY);
            dup2(input, STDIN_FILENO);
            close(input);
        }
        // The tool meets the dispositions a shell gives it, whatever this process has.
        sigset_t none;
        // Blocked and ignored signals outlive execvp, so both are cleared first and the case's own
        // added after; the other order would wipe them.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
            signal(signal_number, SIG_DFL);
        }
        for (const int signal_number : options.ignored_signals) {
            signal(signal_number, SIG_IGN);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal_number : options.blocked_signals) {
            sigaddset(&blocked, signal_number);
        }
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // For this limit and the next three, a negative number means inherit, and 0 is a real
        // limit. Soft and hard are set alike, so that the tool cannot raise them without
        // privilege.
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.address_space >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.address_space),
                               static_cast<rlim_t>(options.address_space)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.stack_size >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.stack_size),
                               static_cast<rlim_t>(options.stack_size)};
            setrlimit(RLIMIT_STACK, &limit);
        }
        if (options.open_files >= 0) {
            // Only the standard descriptors come along: the limit is the tool's own count.
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            // The limit caps the descriptor's number: 4 allows 0 to 3, which leaves one file
            // besides the standard three.
            const rlimit limit{static_cast<rlim_t>(options.open_files),
                               static_cast<rlim_t>(options.open_files)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // A core only where a case asks for one, in its own folder.
        const rlim_t core = options.core_dumps ? RLIM_INFINITY : 0;
        const rlimit core_limit{core, core};
        setrlimit(RLIMIT_CORE, &core_limit);
        if (options.umask >= 0) {
            umask(static_cast<mode_t>(options.umask));
        }
        // execvp keeps the process id, so the file carries the id of the program started below:
        // "x.PID" becomes "x.1234" in process 1234. The name must contain PID, or replace throws.
        if (!options.before_exec.empty()) {
            std::string name = options.before_exec;
            name.replace(name.find("PID"), 3, std::to_string(getpid()));
            std::ofstream(name, std::ios::binary) << "leftover";
        }
        if (!options.wrapper.empty()) {
            // LeakSanitizer cannot run under ptrace (strace): in a sanitized build it would end
            // the run at exit.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Appended after a colon: the last setting of an option wins, and the others already
            // there stay in force.
            setenv("ASAN_OPTIONS",
                   (std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0").c_str(), 1);
        }
        if (options.core_dumps) {
            // A sanitized build turns cores off by itself.
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS",
                   (std::string(asan == nullptr ? "" : asan) + ":disable_coredump=0").c_str(), 1);
        }
        for (const std::string& setting : options.environment) {
            // Split at the first equals sign, so "A=b=c" sets A to "b=c"; an entry needs one. An
            // entry for ASAN_OPTIONS replaces what the steps above put there.
            const std::size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        // setuid comes last, as after it the process may no longer change its groups. An empty
        // groups list drops the supplementary groups inherited from the test program.
        if (options.as_nobody && (setgroups(options.groups.size(), options.groups.data()) != 0 ||
                                  setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(126);
        }
        // execvp returns only on failure. _exit then skips the exit handlers and stdio buffers
        // copied from the test program, which are the parent's to run and flush.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // As long as the parent held a write end, read could not report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Slot 0 then stays -1, so pump passes over standard output and result.out stays empty.
    if (options.reader_gone) {
        close(out_pipe[0]);
    } else {
        run.fds[0].fd = out_pipe[0];
    }
    run.fds[1].fd = err_pipe[0];
    return run;
}

// Without until, it goes on until the tool has ended and its output is read, then sets the status.
// With until, it returns as soon as standard output contains that text, the status not yet set; a
// later call without it finishes the run.
void pump(running& run, const std::string& until) {
    std::string* sinks[2] = {&run.result.out, &run.result.err};
    // Wine's helper processes inherit the pipes and may hold them open long after the tool is
    // gone, so end of file is no signal.
    for (;;) {
        if (!until.empty() && run.result.out.find(until) != std::string::npos) {
            return;
        }
        // The 20 ms let waitpid have its turn while the tool is silent; after the exit, just what
        // already lies in the pipes is wanted.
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
                // End of file or an error. Left open, a hung-up pipe would report itself ready on
                // each round.
                close(run.fds[i].fd);
                run.fds[i].fd = -1;
            }
        }
        // The exit is noted at the end of a round, so at least one more round reads after it and
        // collects what the tool wrote last.
        if (run.exited && drained) {
            break;
        }
        // The two minutes count from start_tool. A run ended by this signal gets status 137, which
        // is 128 + 9.
        if (!run.exited &&
            std::chrono::steady_clock::now() - run.started > std::chrono::minutes(2)) {
            kill(run.pid, SIGKILL);
        }
        // Once reaped, the process id may pass to another process, so neither waitpid nor kill is
        // called after exited is set.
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
    run.result.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
}

// An empty string means the need is met; other text says why it is not.
std::string lacking(need what) {
    switch (what) {
        case need::posix_host:
            return emulator().empty() ? "" : "needs the tool's own process on a POSIX host";
        case need::native_build:
            return is_windows_build() ? "not on the Windows build" : "";
        case need::windows_build:
            return is_windows_build() ? "" : "only on the Windows build";
        case need::strace:
            return std::system("strace -V >/dev/null 2>&1") == 0
                       ? ""
                       : "needs strace (.ci/run installs it)";
        case need::root:
            return geteuid() == 0 ? "" : "needs root, to make what another user owns";
        case need::root_to_mount:
            return geteuid() == 0 ? "" : "needs root, to mount file systems";
        case need::root_to_flag:
            return geteuid() == 0 ? "" : "needs root, to set chattr's flags";
    }
    return "unknown need";
}

// "a\nb" and "a\nb\n" both give two lines, and empty text gives none. A carriage return stays at
// the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> traced_calls(const std::string& trace_file) {
    std::ifstream in(trace_file);
    return lines_of(std::string(std::istreambuf_iterator<char>(in), {}));
}

// set is worked out from folder, so folder must be declared first in the class. The path stands in
// single quotes for the shell and must hold none.
append_only_flag::append_only_flag(std::string path)
    : folder(std::move(path)),
      set(std::system(("chattr +a '" + folder + "' 2>/dev/null").c_str()) == 0) {}

// Under the flag, entries can be added but not removed, so it must be cleared before the folder
// can be emptied.
append_only_flag::~append_only_flag() {
    if (set) {
        (void)std::system(("chattr -a '" + folder + "'").c_str());
    }
}

// A directory is listed in no fixed order; sorting makes the result comparable.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string way_name(new_file_way way) {
    return way == new_file_way::unnamed ? "Unnamed" : "Named";
}

// Finds which openat call asks for an unnamed file, counted from 1, by tracing a trial run that is
// killed at its first fsync. Three other openat calls and then one with O_TMPFILE give 4. Without
// O_TMPFILE, the result is 0 if an openat had O_EXCL, else -1. The injections apply here too, so
// that the count fits the real run.
int unnamed_create_call(const std::string& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& injections) {
    run_options probe;
    probe.wrapper = {"strace", "-qq", "-o", dir + "/way-trace", "-e", "inject=fsync:signal=KILL"};
    probe.wrapper.insert(probe.wrapper.end(), injections.begin(), injections.end());
    (void)run_tool(dir, args, probe);
    int opens = 0;
    bool named_create = false;
    for (const std::string& call : traced_calls(dir + "/way-trace")) {
        if (call.rfind("openat(", 0) != 0) {
            continue;
        }
        ++opens;
        named_create = named_create || call.find("O_EXCL") != std::string::npos;
        if (call.find("O_TMPFILE") != std::string::npos) {
            fs::remove(dir + "/way-trace");
            return opens;
        }
    }
    fs::remove(dir + "/way-trace");
    return named_create ? 0 : -1;
}

std::vector<std::string> way_wrapper(const std::string& dir, const std::vector<std::string>& args,
                                     const std::vector<std::string>& injections, new_file_way way) {
    if (way == new_file_way::unnamed && injections.empty()) {
        return {};
    }
    std::vector<std::string> wrapper = {"strace", "-qq", "-o", "/dev/null"};
    wrapper.insert(wrapper.end(), injections.begin(), injections.end());
    if (way == new_file_way::unnamed) {
        return wrapper;
    }
    // The named way is forced by failing that one call with EOPNOTSUPP, as a file system without
    // O_TMPFILE does: a count of 4 gives "when=4".
    const int call = unnamed_create_call(dir, args, injections);
    if (call > 0) {
        wrapper.insert(wrapper.end(),
                       {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(call)});
        return wrapper;
    }
    // A run that makes no new file at all is the same on both ways.
    return call == 0 ? std::vector<std::string>{} : wrapper;
}

// The registry value narrows the trace to these functions, and WINEDEBUG turns it on. options gets
// the setting even when reg fails, so the result has to be checked.
bool with_relay_trace(const std::string& dir, run_options& options) {
    // One list for every case: the cases share one Wine prefix, and its registry, and may run
    // side by side (ctest -j), so that a case could otherwise meet another's list.
    const std::string functions =
        "KERNEL32.CreateFileW;KERNEL32.WriteFile;KERNEL32.WriteConsoleA;KERNEL32.WriteConsoleW;"
        "KERNEL32.FlushFileBuffers;KERNEL32.MoveFileExW;KERNEL32.SetFileInformationByHandle;"
        "ntdll.NtSetSecurityObject";
    run_options reg;
    reg.tool = "reg";
    const run_result set = run_tool(dir,
                                    {"add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude",
                                     "/t", "REG_SZ", "/d", functions, "/f"},
                                    reg);
    options.environment.push_back("WINEDEBUG=+relay");
    return set.status == 0;
}

// ASSERT needs a function returning void, so EXPECT is used and the lines come back even after a
// failed check. They are taken from standard error, where Wine writes its trace.
std::vector<std::string> traced_worked_example(const std::string& dir, bool old_index) {
    std::ofstream(fs::path(dir) / "list.txt", std::ios::binary) << "alpha\r\nbeta\r\n";
    if (old_index) {
        std::ofstream(fs::path(dir) / "map_index", std::ios::binary) << "old index";
    }
    run_options options;
    EXPECT_TRUE(with_relay_trace(dir, options)) << "the relay trace cannot be set up";
    const run_result result = run_tool(dir, {"list.txt"}, options);
    EXPECT_EQ(result.status, 0);
    std::ifstream in(fs::path(dir) / "map_index", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), worked_example_index);
    return lines_of(result.err);
}

// Returns calls.size() when nothing matches, also for a from past the end, so searches can be
// chained from the last hit plus 1. group gets the pattern's first capture and is left alone
// without a match.
std::size_t find_call(const std::vector<std::string>& calls, std::size_t from,
                      const std::string& pattern, std::string* group) {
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
}

run_result run_tool(const std::string& dir, const std::vector<std::string>& args,
                    const run_options& options) {
    running run = start_tool(dir, args, options);
    pump(run);
    return run.result;
}

int main(int argc, char** argv) {
    // Goes first, as it takes GoogleTest's own flags out of argv.
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        for (const auto& [prefix, name] :
             {std::pair<std::string, const char*>{"--tool=", "TARVOK_TOOL"},
              {"--emulator=", "TARVOK_EMULATOR"},
              {"--launcher=", "TARVOK_LAUNCHER"}}) {
            // "--tool=/x/y.exe" stores "/x/y.exe" over an inherited value; a bare "--tool=" stores
            // an empty one, which from_env turns into the default.
            if (word.rfind(prefix, 0) == 0) {
                setenv(name, word.c_str() + prefix.size(), 1);
            }
        }
    }
    return RUN_ALL_TESTS();
}
