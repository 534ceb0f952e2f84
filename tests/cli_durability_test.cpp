// End to end: the replace of map_index: failed writes, the temporary file, and the order
// in which the new index reaches the disk.
#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace {

// The cases of this file, as one suite named after it.
using Durability = Cli;

TEST_F(Durability, TemporaryFileStepsOverALeftover) {
    // As a run killed with this process id left it, made before the tool starts: in its own
    // process before exec, or on Windows by a helper that starts it suspended.
    put("list.txt", "alpha\r\nbeta\r\n");
    run_options options;
    std::vector<std::string> args = {"list.txt"};
    if (is_windows_build()) {
        if (launcher().empty()) {
            GTEST_SKIP() << "needs the Windows helpers (--launcher=)";
        }
        options.tool = (fs::path(launcher()).parent_path() / "launch_with_leftover.exe").string();
        args.insert(args.begin(), {"map_index.PID-0.tmp", tool_path()});
    } else {
        options.before_exec = "map_index.PID-0.tmp";
    }
    const run_result result = run_tool(dir_, args, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("map_index"), worked_example_index);
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].substr(left[0].size() - 6), "-0.tmp");
    EXPECT_EQ(get(left[0]), "leftover");
}

// Every write of the index fails once the file reaches the limit: each run must say so, end
// with status 1 and leave the old index and no temporary file.
class WriteFailure : public Cli {
protected:
    void sweep(const std::string& list, int count, long long index_size,
               const std::vector<long long>& limits) {
        SKIP_UNLESS(need::posix_host);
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
            // The limit's error, from the write that met it, not from a later step.
            expect_reason(result, "tarvok: map_index: File too large");
            expect_old_index_kept();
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
    // 100000 names: an index of about 1.7 MB, over many output buffers.
    const made_list made = make_list(100000);
    const auto index_size = static_cast<long long>(made.index.size());
    std::vector<long long> limits = {0, 1, 3, 4, 5, 4095, 4096, 4097, 65535, 65536, 65537};
    for (long long limit = 100000; limit < index_size; limit += 123457) {
        limits.push_back(limit);
    }
    limits.push_back(index_size - 1);
    sweep(made.list, 100000, index_size, limits);
}

TEST_F(WriteFailure, EachWriteOfTheIndexFailsInTurn) {
    // As a disk that is full for a moment or a passing I/O error: one write(2) of the new
    // index fails and the writes after it succeed. Every such run must fail as a whole.
    SKIP_UNLESS(need::posix_host);
    SKIP_UNLESS(need::strace);
    // An index of about 6 MiB, which leaves in a few dozen writes, between the echo's.
    const made_list made = make_list(400000);
    put("list.txt", made.list);
    put("map_index", "old index");
    const auto traced = [this](const std::string& inject, bool reader_gone = false) {
        run_options options;
        options.reader_gone = reader_gone;
        options.wrapper = {"strace", "-qq", "-y", "-o", dir_ + "/trace", "-e", "trace=write"};
        if (!inject.empty()) {
            options.wrapper.insert(options.wrapper.end(), {"-e", inject});
        }
        return run_tool(dir_, {"list.txt"}, options);
    };
    ASSERT_EQ(traced("").status, 0);
    ASSERT_TRUE(get("map_index") == made.index) << "index differs";
    // The numbers of the writes that go to the new file, named or not yet, counted among all
    // writes.
    std::vector<int> index_writes;
    const std::vector<std::string> calls = traced_calls(dir_ + "/trace");
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].find(".tmp>, ") != std::string::npos ||
            calls[i].find(">(deleted), ") != std::string::npos) {
            index_writes.push_back(static_cast<int>(i) + 1);
        }
    }
    ASSERT_GE(index_writes.size(), 20u);
    const std::string head = start_line("list.txt") + counted(400000);
    const std::string error = "Error cannot write file: map_index\n";
    for (std::size_t n = 0; n < index_writes.size(); ++n) {
        const std::string failure = n % 2 == 0 ? "ENOSPC" : "EIO";
        const std::string inject =
            "inject=write:error=" + failure + ":when=" + std::to_string(index_writes[n]);
        SCOPED_TRACE(inject);
        put("map_index", "old index");
        const run_result result = traced(inject);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.substr(0, head.size()), head);
        EXPECT_GE(result.out.size(), head.size() + error.size());
        EXPECT_EQ(result.out.substr(result.out.size() - std::min(error.size(), result.out.size())),
                  error);
        expect_reason(result, "tarvok: map_index: " +
                                  std::string(std::strerror(failure == "EIO" ? EIO : ENOSPC)));
        expect_old_index_kept();
    }
    // The write's own error, whatever the echo's writes did after it: here they fail too, into
    // a pipe whose reader is gone.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}}) {
        const std::string inject =
            "inject=write:error=ENOSPC:when=" + std::to_string(index_writes[n]);
        SCOPED_TRACE(inject + ", the echo's reader gone");
        put("map_index", "old index");
        const run_result result = traced(inject, true);
        EXPECT_EQ(result.status, 1);
        expect_reason(result, "tarvok: map_index: " + std::string(std::strerror(ENOSPC)));
        expect_old_index_kept();
    }
}

// The durable replace, seen in the tool's system calls, on both ways of making the new file.
class Durable : public Cli, public testing::WithParamInterface<new_file_way> {
protected:
    void SetUp() override {
        Cli::SetUp();
        // strace on the tool's own process.
        SKIP_UNLESS(need::posix_host);
        SKIP_UNLESS(need::strace);
        put("list.txt", "alpha\r\nbeta\r\n");
        put("map_index", "old index");
    }

    // A traced run with the strace options `more`; where `leftover` is given, that file is made
    // first with the tool's own process id for PID (strace -D keeps the tool the process that
    // the runner started).
    run_result traced(const std::vector<std::string>& more,
                      const std::string& leftover = "") const {
        run_options options;
        options.before_exec = leftover;
        options.wrapper = {
            "strace", "-D",
            "-f",     "-qq",
            "-o",     dir_ + "/trace",
            "-e",     "trace=open,openat,fsync,fdatasync,linkat,rename,renameat,renameat2"};
        if (GetParam() == new_file_way::named) {
            // The one injection that makes the new file a named one.
            const std::vector<std::string> named =
                way_wrapper(dir_, {"list.txt"}, {}, new_file_way::named);
            if (named.empty()) {
                ADD_FAILURE() << "no unnamed files here";
                return {};
            }
            options.wrapper.insert(options.wrapper.end(), named.end() - 2, named.end());
        }
        options.wrapper.insert(options.wrapper.end(), more.begin(), more.end());
        return run_tool(dir_, {"list.txt"}, options);
    }

    // A run whose calls `failing` fail with EIO (strace's inject): refused with `error` after
    // the echo, the old index kept and no new file left.
    void expect_failed_step(const std::string& failing, const std::string& error) const {
        const run_result result = traced({"-e", "inject=" + failing + ":error=EIO"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n" + error);
        expect_old_index_kept();
    }
};

TEST_P(Durable, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
    // In the run's folder, and through a link in another folder, whose own folder must be
    // the one flushed. An unnamed new file gets its temporary name after the flush.
    for (const std::string target : {"map_index", "elsewhere/index"}) {
        SCOPED_TRACE(target);
        if (target != "map_index") {
            fs::remove(fs::path(dir_) / "map_index");
            fs::create_directory(fs::path(dir_) / "elsewhere");
            put(target, "old index");
            fs::create_symlink(target, fs::path(dir_) / "map_index");
        }
        const run_result result = traced({"-y"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n");
        EXPECT_EQ(get(target), worked_example_index);
        const std::vector<std::string> calls = traced_calls(dir_ + "/trace");
        const std::string name = fs::path(target).filename().string();
        const std::string folder = fs::canonical(fs::path(dir_) / target).parent_path().string();
        const std::string temporary = "\"" + name + R"(\.[0-9]+-0\.tmp")";
        const bool unnamed = GetParam() == new_file_way::unnamed;
        std::string fd;
        const std::size_t created =
            unnamed ? find_call(calls, 0, R"(openat\([^)]*O_TMPFILE[^)]*\) = ([0-9]+)<)", &fd)
                    : find_call(calls, 0, temporary + R"(, [^)]*O_EXCL[^)]*\) = ([0-9]+)<)", &fd);
        ASSERT_LT(created, calls.size()) << "no new file created this way";
        const std::size_t synced = find_call(
            calls, created, R"(\bf(data)?sync\()" + fd + R"(<[^>]*>(\(deleted\))?\) += 0)");
        // Linked under its temporary name after the flush, however the call names the file.
        const std::size_t linked =
            unnamed ? find_call(calls, synced, R"(linkat\(.*, )" + temporary + R"(, .*\) += 0)")
                    : synced;
        EXPECT_LT(linked, calls.size()) << "not linked after the flush";
        // The working folder by its own handle (AT_FDCWD), any other by the walk's.
        std::string renamed_in;
        const std::size_t renamed =
            find_call(calls, linked,
                      std::string(R"(rename(?:at2?)?\((?:AT_FDCWD|[0-9]+)<([^>]*)>, )")
                          .append(temporary)
                          .append(R"(, (?:AT_FDCWD|[0-9]+)<[^>]*>, ")")
                          .append(name)
                          .append(R"("(, 0)?\) += 0)"),
                      &renamed_in);
        EXPECT_EQ(renamed_in, folder) << "renamed in another folder";
        const std::size_t folder_synced = find_call(
            calls, renamed,
            R"(\bf(data)?sync\([0-9]+<)" +
                std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                R"(>\) += 0)");
        EXPECT_LT(synced, renamed) << "the file is not flushed before the rename";
        EXPECT_LT(renamed, calls.size()) << "no rename";
        EXPECT_LT(folder_synced, calls.size())
            << "the target's folder is not flushed after the rename";
    }
}

TEST_P(Durable, AFailedRenameOrLinkLeavesTheOldIndexAndNoNewFile) {
    // As a full journal or a passing I/O error on the folder: the new file goes, the old stays.
    // An unnamed file that gets no name goes with its descriptor.
    std::vector<std::string> steps = {"rename,renameat,renameat2"};
    if (GetParam() == new_file_way::unnamed) {
        steps.emplace_back("linkat");
    }
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        expect_failed_step(step, "Error cannot create file: map_index\n");
    }
}

TEST_P(Durable, AFailedRenameThroughALinkLeavesNoNewFileInTheLinksFolder) {
    // The new file lies beside the link's target: it is removed there, through the folder's
    // handle, which is let go only after.
    fs::create_directory(fs::path(dir_) / "mods");
    fs::rename(fs::path(dir_) / "map_index", fs::path(dir_) / "mods/map_index");
    fs::create_symlink("mods/map_index", fs::path(dir_) / "map_index");
    const run_result result = traced({"-e", "inject=rename,renameat,renameat2:error=EIO"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n" +
                              "Error cannot create file: map_index\n");
    EXPECT_EQ(get("mods/map_index"), "old index");
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(dir_) / "mods")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"map_index"});
}

TEST_P(Durable, AFailedRunRemovesOnlyTheFileItMade) {
    // A file that bears the run's first temporary name, as a killed run of the same process id
    // left it: the run steps over it, and its failed rename removes its own file, not that one.
    const run_result result =
        traced({"-e", "inject=rename,renameat,renameat2:error=EIO"}, "map_index.PID-0.tmp");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n" +
                              "Error cannot create file: map_index\n");
    EXPECT_EQ(get("map_index"), "old index");
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].substr(left[0].size() - 6), "-0.tmp");
    EXPECT_EQ(get(left[0]), "leftover");
}

// A run that fails between the new file's create and its rename leaves no new file, named or
// not: the list that is no regular file is found out after the create, the index's write
// fails under a file size limit.
TEST_P(Durable, AListThatIsNoFileLeavesNoNewFile) {
    run_options options;
    options.wrapper = way_wrapper(dir_, {"/dev/null"}, {}, GetParam());
    const run_result result = run_tool(dir_, {"/dev/null"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("/dev/null") + "Error cannot read file: /dev/null\n");
    expect_old_index_kept();
}

TEST_P(Durable, AFailedWriteLeavesNoNewFile) {
    run_options options;
    options.wrapper = way_wrapper(dir_, {"list.txt"}, {}, GetParam());
    options.file_size_limit = 4;
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n" +
                              "Error cannot write file: map_index\n");
    expect_old_index_kept();
}

TEST_P(Durable, AFailedFlushIsAWriteFailure) {
    expect_failed_step("fsync,fdatasync", "Error cannot write file: map_index\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, Durable, testing::Values(new_file_way::unnamed, new_file_way::named),
                         [](const testing::TestParamInfo<new_file_way>& way) {
                             return way_name(way.param);
                         });

}  // namespace
