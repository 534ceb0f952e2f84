// End to end: links, owners and permissions of map_index and its folder.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"

namespace {

// The cases of this file, as one suite named after it.
using Permissions = Cli;
// The cases that need POSIX's own means (modes, another user's folder): registered for the
// native build alone.
using PosixPermissions = Cli;

TEST_F(PosixPermissions, NewIndexGetsTheModeOfAnyNewFile) {
    // POSIX modes.
    SKIP_UNLESS(need::native_build);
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

TEST_F(PosixPermissions, UnwritableDirectoryWithoutAnIndex) {
    // No index to write in place, and no new name: refused, nothing made. (With a writable
    // index there the run writes in place: InPlace.)
    SKIP_UNLESS(need::posix_host);
    // Root writes anywhere: run as nobody, which must reach the tool and the list.
    const run_options options = as_nobody_if_root();
    if (options.as_nobody) {
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    put("list.txt", "alpha\r\n");
    fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    if (!options.as_nobody && access(dir_.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "this user writes into a read-only directory";
    }
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    SKIP_IF_NOT_SWITCHED(result);
    expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n",
                   "tarvok: map_index: its folder takes no new file from this user");
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "map_index"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Permissions, IndexThisUserMayNotWrite) {
    // Another user's read-only index, and the runner's own: refused either way, as an open
    // for writing refuses, though a rename in the folder could replace it.
    put("list.txt", "alpha\r\n");
    run_options options;
    if (emulator().empty()) {
        // Root may write any file: run as nobody, in a folder that nobody may write too, so
        // that only the index's own mode says no.
        options = as_nobody_if_root();
    }
    if (options.as_nobody) {
        fs::permissions(dir_, fs::perms::all);
    }
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "the runner's own index" : "another user's index");
        if (own && !options.as_nobody) {
            continue;  // without root, the index is the runner's own already
        }
        put("map_index", "old index");
        if (own) {
            ASSERT_EQ(chown((fs::path(dir_) / "map_index").c_str(), 65534, 65534), 0);
        }
        // Under Wine this is the read-only attribute.
        fs::permissions(fs::path(dir_) / "map_index",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const run_result result = run_tool(dir_, {"list.txt"}, options);
        SKIP_IF_NOT_SWITCHED(result);
        expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n",
                       "tarvok: map_index: this user may not write it");
        expect_old_index_kept();
        fs::permissions(fs::path(dir_) / "map_index", fs::perms::owner_write,
                        fs::perm_options::add);
    }
}

TEST_F(Permissions, RunsWritingOneFileInPlaceTakeTurns) {
    // A scheduled job and a user write one hard-linked index at once. The first run is held
    // inside its writing pass by an echo that nobody reads; the second waits for it (on
    // Windows within its wait of about two seconds), then writes the whole of its own index.
    put("list.txt", "alpha\r\nbeta\r\n");
    put("map_index", "old index");
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mod_index");
    const made_list first = make_list(200000);
    put("first.txt", first.list);
    running held = start_tool(dir_, {"first.txt"});
    pump(held, "Number of custom maps: ");
    running second = start_tool(dir_, {"list.txt"});
    // Long enough for the second run to finish, were it not waiting.
    usleep(500000);
    pump(held);
    pump(second);
    EXPECT_EQ(held.result.status, 0);
    EXPECT_EQ(second.result.status, 0);
    EXPECT_EQ(second.result.out, console(start_line("list.txt") + counted(2) + "alpha\nbeta\n"));
    EXPECT_TRUE(get("map_index") == worked_example_index) << "the two runs' bytes are mixed";
    EXPECT_TRUE(get("mod_index") == worked_example_index);
}

// A map_index that is a symbolic link of this user's: the link stays, the file it leads to
// gets the new index.
class IndexLink : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        // POSIX links, but for the cases Windows shares (under Wine a unix link is what a file
        // link is on Windows); the other Windows links are in cli_windows_test.cpp.
        if (!on_both_builds()) {
            SKIP_UNLESS(need::native_build);
        }
        fs::create_directory(fs::path(dir_) / "elsewhere");
        put("list.txt", "alpha\r\nbeta\r\n");
    }

    virtual bool on_both_builds() const { return false; }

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

    // A run over the links: `status`, `out` after the start line, and for a failure `reason`
    // on standard error.
    void expect_run(int status, const std::string& out, const std::string& reason = "") const {
        const std::string before = fs::read_symlink(fs::path(dir_) / "map_index").string();
        const run_result result = run_tool(dir_, {"list.txt"});
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.out, console(start_line("list.txt") + out));
        if (status == 0) {
            expect_quiet(result);
        } else {
            expect_reason(result, reason);
        }
        EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index"));
        EXPECT_EQ(fs::read_symlink(fs::path(dir_) / "map_index").string(), before);
        EXPECT_EQ(all_leftovers(), std::vector<std::string>{});
    }

    const std::string written = counted(2) + "alpha\nbeta\n";
    const std::string refused = "Error cannot create file: map_index\n";
    const std::string loop = "tarvok: map_index: a loop of links";
    const std::string others_link =
        "tarvok: map_index: a link owned by another user is not followed";
};

// The cases of IndexLink that Windows shares.
class IndexLinkOnBothBuilds : public IndexLink {
protected:
    bool on_both_builds() const override { return true; }
};

TEST_F(IndexLinkOnBothBuilds, ToAFileInAnotherFolder) {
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
    expect_run(1, refused, "tarvok: map_index: No such file or directory");
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "missing"));
    fs::remove(fs::path(dir_) / "map_index");
    link("map_index", "map_index");
    expect_run(1, refused, loop);
}

TEST_F(IndexLink, AnotherUsersLinkIsNeverFollowed) {
    // As root in a shared folder: writing where someone else points would be theirs to choose.
    // Its group is no one's say: root's group on another user's link counts for nothing.
    SKIP_UNLESS(need::root);
    put("elsewhere/index", "old index");
    link("map_index", "elsewhere/index");
    for (const gid_t group : {gid_t{65534}, gid_t{0}}) {
        SCOPED_TRACE("group " + std::to_string(group));
        ASSERT_EQ(lchown((fs::path(dir_) / "map_index").c_str(), 65534, group), 0);
        expect_run(1, refused, others_link);
        EXPECT_EQ(get("elsewhere/index"), "old index");
    }
}

TEST_F(IndexLink, ChainWhoseLaterLinkIsAbsolute) {
    link("map_index", "elsewhere/next");
    link("elsewhere/next", dir_ + "/elsewhere/index");
    expect_run(0, written);
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere" + dir_));
}

TEST_F(IndexLink, ChainsAsLongAsTheKernelFollows) {
    // 40 links in a row is what the kernel follows; one more is a loop. Links to folders
    // count as links to files do: map_index -> chain/2/index, chain/2 -> 3, ... and the
    // last -> ../elsewhere.
    struct chain_case {
        const char* kind;
        const char* first;   // map_index's text
        const char* last;    // the last link's text
        const char* target;  // what gets the index
    };
    for (const chain_case& chain :
         {chain_case{"to a file", "chain/2", "index", "chain/index"},
          chain_case{"to a folder", "chain/2/index", "../elsewhere", "elsewhere/index"}}) {
        for (const int links : {40, 41}) {
            SCOPED_TRACE(std::to_string(links) + " links " + chain.kind);
            fs::remove_all(fs::path(dir_) / "chain");
            fs::remove(fs::path(dir_) / "map_index");
            fs::remove(fs::path(dir_) / "elsewhere/index");
            fs::create_directory(fs::path(dir_) / "chain");
            link("map_index", chain.first);
            for (int n = 2; n < links; ++n) {
                link("chain/" + std::to_string(n), std::to_string(n + 1));
            }
            link("chain/" + std::to_string(links), chain.last);
            expect_run(links <= 40 ? 0 : 1, links <= 40 ? written : refused, loop);
            EXPECT_EQ(get(chain.target),
                      links <= 40 ? std::optional(worked_example_index) : std::nullopt);
        }
    }
}

TEST_F(IndexLink, TextEndingInASlashLeadsOnlyToAFolder) {
    // As the kernel takes "index/": a folder, never the file "index", nor a new file.
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "a file of that name" : "no file of that name");
        fs::remove(fs::path(dir_) / "map_index");
        fs::remove(fs::path(dir_) / "elsewhere/index");
        if (exists) {
            put("elsewhere/index", "old index");
        }
        link("map_index", "elsewhere/index/");
        expect_run(1, refused,
                   exists ? "tarvok: map_index: Not a directory"
                          : "tarvok: map_index: No such file or directory");
        EXPECT_EQ(get("elsewhere/index"),
                  exists ? std::optional<std::string>("old index") : std::nullopt);
    }
}

TEST_F(IndexLink, RootsLinksAndTheRunnersOwnAreFollowedForAnotherUser) {
    // A run by nobody: map_index, nobody's link -> d/index, and d, root's link -> elsewhere.
    SKIP_UNLESS(need::root);
    const run_options options = as_nobody_if_root();
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    put("elsewhere/index", "old index");
    ASSERT_EQ(chown((fs::path(dir_) / "elsewhere").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((fs::path(dir_) / "elsewhere/index").c_str(), 65534, 65534), 0);
    link("d", "elsewhere");
    link("map_index", "d/index");
    ASSERT_EQ(lchown((fs::path(dir_) / "map_index").c_str(), 65534, 65534), 0);
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    SKIP_IF_NOT_SWITCHED(result);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, start_line("list.txt") + written);
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
    EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index"));
}

TEST_F(IndexLink, ChainLongerThanAPath) {
    // Short links that go out of a folder with a long name and back in: joined, their path
    // passes PATH_MAX, while the kernel follows each from the folder it lies in.
    const std::string folder(200, 'f');
    fs::create_directory(fs::path(dir_) / folder);
    link("map_index", folder + "/1");
    std::size_t joined = folder.size() + 2;
    for (int n = 1; n < 30; ++n) {
        const std::string text = "../" + folder + "/" + std::to_string(n + 1);
        link(folder + "/" + std::to_string(n), text);
        joined += text.size();
    }
    link(folder + "/30", "index");
    ASSERT_GT(joined, 4096u);
    expect_run(0, written);
    EXPECT_EQ(get(folder + "/index"), worked_example_index);
}

TEST_F(IndexLink, LinkToAFileWithTheLongestName) {
    // The temporary file's name must fit too, whatever the process id.
    for (const std::size_t length : {244u, 250u, 255u}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string name = "elsewhere/" + std::string(length, 'n');
        fs::remove(fs::path(dir_) / "map_index");
        put(name, "old index");
        link("map_index", name);
        expect_run(0, written);
        EXPECT_EQ(get(name), worked_example_index);
    }
}

TEST_F(IndexLink, FolderLinksAreCheckedToo) {
    // map_index -> shared/d/index, where shared/d is a link that another user made.
    SKIP_UNLESS(need::root);
    fs::create_directories(fs::path(dir_) / "shared");
    put("elsewhere/index", "old index");
    link("shared/d", "../elsewhere");
    link("map_index", "shared/d/index");
    ASSERT_EQ(lchown((fs::path(dir_) / "shared/d").c_str(), 65534, 65534), 0);
    expect_run(1, refused, others_link);
    EXPECT_EQ(get("elsewhere/index"), "old index");
    // Root's own folder links are followed for anyone.
    ASSERT_EQ(lchown((fs::path(dir_) / "shared/d").c_str(), 0, 0), 0);
    expect_run(0, written);
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
}

TEST_F(IndexLink, ALinkSwappedWhileTheWalkReadsItIsNotFollowed) {
    // Another user who may write the folder swaps the link between its check and the read
    // of its text: strace holds the read back 0.5 s, and the swap is done as the hold starts
    // (strace writes a call as it starts).
    SKIP_UNLESS(need::strace);
    put("elsewhere/index", "old index");
    put("elsewhere/victim", "precious");
    link("map_index", "elsewhere/index");
    link("swapped", "elsewhere/victim");
    run_options options;
    options.wrapper = {"strace", "-qq",
                       "-o",     dir_ + "/reads",
                       "-e",     "trace=readlink,readlinkat",
                       "-e",     "inject=readlink,readlinkat:delay_enter=500000"};
    running run = start_tool(dir_, {"list.txt"}, options);
    // The walk's read, not the C runtime's own of /proc/self/exe as the process starts.
    const auto walk_reads = [this] {
        return std::ranges::any_of(lines_of(get("reads").value_or("")),
                                   [](const std::string& call) {
                                       return call.find("readlink") != std::string::npos &&
                                              call.find("/proc/") == std::string::npos;
                                   });
    };
    for (int waited = 0; waited < 10000 && !walk_reads(); waited += 5) {
        usleep(5000);
    }
    fs::rename(fs::path(dir_) / "swapped", fs::path(dir_) / "map_index");
    pump(run);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(get("elsewhere/victim"), "precious") << "the swapped link was followed";
    EXPECT_EQ(get("elsewhere/index"), worked_example_index);
}

TEST_F(IndexLink, LongLinksUnderAnAddressSpaceLimit) {
    // 40 links whose texts each take nearly a whole path of names. From too little memory for
    // the run up to enough, every limit gives the whole index or a message with status 1,
    // never an abort.
    fs::create_directories(fs::path(dir_) / "chain/d");
    const auto text = [this](int n) {
        std::string padding;
        while (padding.size() < 3900 - dir_.size()) {
            padding += "d/../";
        }
        return dir_ + "/chain/" + padding + std::to_string(n);
    };
    link("map_index", text(1));
    for (int n = 1; n < 40; ++n) {
        link("chain/" + std::to_string(n), text(n + 1));
    }
    const auto run_in = [this](long long bytes) {
        put("chain/40", "old index");
        run_options options;
        options.address_space = bytes;
        return run_tool(dir_, {"list.txt"}, options);
    };
    if (run_in(1LL << 30).status != 0) {
        GTEST_SKIP() << "this build of the tool cannot start in 1 GiB (a sanitized build)";
    }
    int refusals = 0;
    for (long long limit = 3LL << 19; limit <= 6LL << 20; limit += 256LL * 1024) {
        SCOPED_TRACE("address space " + std::to_string(limit));
        const run_result result = run_in(limit);
        if (result.status == 0) {
            expect_quiet(result);
            EXPECT_EQ(get("chain/40"), worked_example_index);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        expect_reason(result);
        EXPECT_TRUE(
            result.out == start_line("list.txt") + "Error cannot create file: map_index\n" ||
            result.out == start_line("list.txt") + "Error not enough memory for file: list.txt\n")
            << result.out;
        EXPECT_EQ(get("chain/40"), "old index");
        ++refusals;
    }
    EXPECT_GT(refusals, 0) << "no limit was tight enough";
}

// What the replace keeps of the old index, and where it writes in place instead.
class OldIndex : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        if (!on_both_builds()) {
            SKIP_UNLESS(need::native_build);
        }
        put("list.txt", "alpha\r\nbeta\r\n");
        put("map_index", "old index");
    }

    // Whether the case runs against the Windows build too; most here are POSIX's own.
    virtual bool on_both_builds() const { return false; }

    // The folder `append` in the case's folder, with the worked example's list in it, for a
    // case that makes it append-only: its path.
    std::string append_folder_with_list() const {
        std::string folder = dir_ + "/append";
        fs::create_directory(folder);
        put("append/list.txt", "alpha\r\nbeta\r\n");
        return folder;
    }

    // A run through `script`, a shell script that mounts what the case needs in a mount
    // namespace of its own, whose mounts all go as the run ends, and then runs the tool ("$@")
    // on list.txt; its status 125 says that the mounts could not be made.
    run_result run_in_own_mounts(const std::string& script) const {
        run_options options;
        options.wrapper = {"unshare", "-m", "sh", "-c", script, "sh"};
        return run_tool(dir_, {"list.txt"}, options);
    }

    // A run in the folder that the shell commands `prepare` make, in a mount namespace of its
    // own, holding list.txt and map_index with a hard link `other` to it: the folder must count
    // as private, so that the index is written in place and both names get it. Skips, saying
    // `why_not`, where `prepare` fails.
    void expect_both_names_written_in(const std::string& prepare, const std::string& folder,
                                      const char* why_not) {
        const run_result result = run_in_own_mounts(
            prepare + " && cp list.txt map_index " + folder + "/ && ln " + folder + "/map_index " +
            folder + "/other && cd " + folder + " || exit 125; \"$@\"; " +
            "status=$?; cp map_index \"$OLDPWD/got\"; cp other \"$OLDPWD/other\"; exit $status");
        if (result.status == 125) {
            GTEST_SKIP() << why_not;
        }
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(get("got"), worked_example_index);
        EXPECT_EQ(get("other"), worked_example_index) << "the folder taken as shared";
    }

    struct stat stat_of(const std::string& name) const {
        struct stat info {};
        EXPECT_EQ(lstat((fs::path(dir_) / name).c_str(), &info), 0) << name;
        return info;
    }

    // A run in `folder` whose second open of map_index (the first reads the facts, the second
    // opens it to write) strace holds back 0.8 s, with `meanwhile` done as that hold starts,
    // as another process could act between the two. (strace names the path it
    // watches on standard error.)
    run_result run_acting_before_the_open(const std::string& folder,
                                          const std::function<void()>& meanwhile) const {
        const std::string trace = dir_ + "/opens";
        // A trace of an earlier run would seem to be this one's.
        fs::remove(trace);
        run_options options;
        options.wrapper = {
            "strace",    "-qq", "-o",           trace, "-P",
            "map_index", "-e",  "trace=openat", "-e",  "inject=openat:delay_enter=800000:when=2"};
        running run = start_tool(folder, {"list.txt"}, options);
        for (int waited = 0; waited < 10000; waited += 5) {
            // strace writes a call as it starts, before the hold: the second one has started.
            const std::string opens = get("opens").value_or("");
            if (opens.find("openat(", opens.find("openat(") + 1) != std::string::npos) {
                break;
            }
            usleep(5000);
        }
        meanwhile();
        pump(run);
        return run.result;
    }

    // A successful run whose index ends up in `name`.
    void expect_written(const run_result& result, const std::string& name = "map_index") const {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, console(start_line("list.txt") + counted(2) + "alpha\nbeta\n"));
        EXPECT_EQ(get(name), worked_example_index);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
};

// A POSIX access list as the kernel stores it: a header, then entries of tag, permissions and
// id, here the owner, one named user, the group, the mask and others.
std::string access_list() {
    std::string list = le32(2);
    const auto entry = [&list](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        list += static_cast<char>(tag & 0xFF);
        list += static_cast<char>(tag >> 8);
        list += static_cast<char>(perm & 0xFF);
        list += static_cast<char>(perm >> 8);
        list += le32(id);
    };
    entry(0x01, 6, 0xFFFFFFFF);  // owner rw
    entry(0x02, 6, 65534);       // user nobody rw
    entry(0x04, 4, 0xFFFFFFFF);  // group r
    entry(0x10, 6, 0xFFFFFFFF);  // mask rw
    entry(0x20, 0, 0xFFFFFFFF);  // others none
    return list;
}

std::optional<std::string> access_list_of(const std::string& path) {
    char entries[1024];
    const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", entries, sizeof entries);
    return size < 0
               ? std::nullopt
               : std::optional<std::string>(std::string(entries, static_cast<std::size_t>(size)));
}

// An old index's metadata, which the new one must have.
struct kept_metadata_case {
    const char* name;
    unsigned mode;
    bool another_owner;  // nobody's index, replaced by root
    bool group;          // the group `users`
    bool acl;
};

void PrintTo(const kept_metadata_case& row, std::ostream* out) { *out << row.name; }

class KeptMetadata
    : public OldIndex,
      public testing::WithParamInterface<std::tuple<kept_metadata_case, new_file_way>> {};

// Each row's name, and the way its new file is made.
template <typename Row>
std::string row_and_way(const testing::TestParamInfo<std::tuple<Row, new_file_way>>& info) {
    return std::string(std::get<0>(info.param).name) + way_name(std::get<1>(info.param));
}

TEST_P(KeptMetadata, TheNewIndexGetsTheOldOnesModeOwnerGroupAndAccessList) {
    const auto& [row, way] = GetParam();
    if ((row.another_owner || row.group) && geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give files to others";
    }
    const std::string index = (fs::path(dir_) / "map_index").string();
    if (row.another_owner || row.group) {
        ASSERT_EQ(chown(index.c_str(), row.another_owner ? 65534 : geteuid(),
                        row.group ? 100 : getegid()),
                  0);
    }
    // After the owner, which a change of clears the set-id bits.
    ASSERT_EQ(chmod(index.c_str(), row.mode), 0);
    ASSERT_EQ(stat_of("map_index").st_mode & 07777u, row.mode) << "the case's mode was not set";
    if (row.acl) {
        const std::string list = access_list();
        if (setxattr(index.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
            GTEST_SKIP() << "no access lists on this file system";
        }
    }
    run_options options;
    if (way == new_file_way::named) {
        SKIP_UNLESS(need::strace);
        options.wrapper = way_wrapper(dir_, {"list.txt"}, {}, way);
        if (options.wrapper.empty()) {
            GTEST_SKIP() << "no unnamed files here: every new file is a named one";
        }
    }
    const struct stat before = stat_of("map_index");
    const std::optional<std::string> acl_before = access_list_of(index);
    expect_written(run_tool(dir_, {"list.txt"}, options));
    const struct stat after = stat_of("map_index");
    // A write by a user without CAP_FSETID clears the set-user-id bit, and the set-group-id
    // bit where the group may execute: the kernel's rule, which the original's in-place write
    // met alike.
    const mode_t cleared =
        geteuid() == 0 ? 0 : S_ISUID | ((before.st_mode & S_IXGRP) != 0 ? S_ISGID : 0);
    EXPECT_EQ(after.st_mode, before.st_mode & ~cleared);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(access_list_of(index), acl_before);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeptMetadata,
    testing::Combine(
        testing::Values(kept_metadata_case{"Private", 0600, false, false, false},
                        kept_metadata_case{"GroupShared", 0664, false, true, false},
                        kept_metadata_case{"AnotherUsers", 0644, true, true, false},
                        kept_metadata_case{"AccessList", 0640, false, false, true},
                        kept_metadata_case{"SetIdAndStickyBits", 07755, false, false, false},
                        kept_metadata_case{"AnotherUsersWithSetIdBits", 06755, true, true, false}),
        testing::Values(new_file_way::unnamed, new_file_way::named)),
    row_and_way<kept_metadata_case>);

TEST_F(OldIndex, AFolderDefaultAccessListGivesTheNewIndexNoneTheOldHadNot) {
    // A new file in such a folder gets the folder's default list; the old index had none.
    const std::string list = access_list();
    fs::create_directory(fs::path(dir_) / "defaults");
    const std::string folder = dir_ + "/defaults";
    if (setxattr(folder.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0) {
        GTEST_SKIP() << "no access lists on this file system";
    }
    put("defaults/list.txt", "alpha\r\nbeta\r\n");
    put("defaults/map_index", "old index");
    const std::string index = folder + "/map_index";
    ASSERT_EQ(removexattr(index.c_str(), "system.posix_acl_access"), 0)
        << "the old index got none to remove";
    ASSERT_EQ(chmod(index.c_str(), 0640), 0);
    const run_result result = run_tool(folder, {"list.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("defaults/map_index"), worked_example_index);
    EXPECT_EQ(access_list_of(index), std::nullopt);
    EXPECT_EQ(stat_of("defaults/map_index").st_mode & 07777u, 0640u);
}

// Where a rename cannot keep the old index what it is: the same file (inode) gets the new
// index, and nothing is left beside it.
class InPlace : public OldIndex {
protected:
    void expect_in_place(const run_result& result, ino_t before,
                         const std::string& name = "map_index") const {
        expect_written(result, name);
        EXPECT_EQ(stat_of(name).st_ino, before) << "replaced, not written in place";
    }

    // A folder that only its owner, root, may write.
    void folder_only_root_writes() const {
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
};

// The cases of InPlace that Windows shares.
class InPlaceOnBothBuilds : public InPlace {
protected:
    bool on_both_builds() const override { return true; }
};

TEST_F(InPlaceOnBothBuilds, WhereTheIndexHasOtherHardLinks) {
    fs::create_directory(fs::path(dir_) / "mods");
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mods/map_index");
    const ino_t before = stat_of("map_index").st_ino;
    expect_in_place(run_tool(dir_, {"list.txt"}), before);
    EXPECT_EQ(get("mods/map_index"), worked_example_index);
}

// Any user who may read map_index may lock it: the run waits about two seconds for its turn
// (a holder that lets go within them is waited for), then gives up, the old index as it was,
// after about two seconds, not one and not four.
struct lock_holder_case {
    const char* name;
    const char* seconds;  // how long the holder keeps the lock
    bool waited_for;
};

void PrintTo(const lock_holder_case& row, std::ostream* out) { *out << row.name; }

class LockHolder : public InPlace, public testing::WithParamInterface<lock_holder_case> {};

TEST_P(LockHolder, IsWaitedForAboutTwoSeconds) {
    const lock_holder_case& row = GetParam();
    SKIP_UNLESS(need::posix_host);
    SKIP_UNLESS(need::native_build);
    if (std::system("command -v python3 >/dev/null") != 0) {
        GTEST_SKIP() << "needs python3, to hold a read lock";
    }
    fs::create_directory(fs::path(dir_) / "mods");
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mods/map_index");
    // The holder says its process id once it holds the lock.
    const std::string holder =
        "python3 -c 'import fcntl, os, time\n"
        "f = open(\"" +
        dir_ +
        "/map_index\")\n"
        "fcntl.lockf(f, fcntl.LOCK_SH)\n"
        "print(os.getpid(), flush=True)\n"
        "time.sleep(" +
        row.seconds + ")'";
    std::FILE* held = popen(holder.c_str(), "r");
    ASSERT_NE(held, nullptr);
    char pid[32] = {};
    ASSERT_NE(std::fgets(pid, sizeof pid, held), nullptr) << "no lock held";
    const auto started = std::chrono::steady_clock::now();
    const run_result result = run_tool(dir_, {"list.txt"});
    const auto took = std::chrono::steady_clock::now() - started;
    kill(static_cast<pid_t>(std::strtol(pid, nullptr, 10)), SIGKILL);
    pclose(held);
    if (row.waited_for) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(get("mods/map_index"), worked_example_index);
        return;
    }
    expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n",
                   "tarvok: map_index: held by another program");
    expect_old_index_kept();
    EXPECT_GT(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(4));
}

// POSIX's own: registered for the native build alone.
INSTANTIATE_TEST_SUITE_P(PosixRows, LockHolder,
                         testing::Values(lock_holder_case{"LetsGoWithinTheWait", "1.2", true},
                                         lock_holder_case{"Stays", "30", false}),
                         [](const testing::TestParamInfo<lock_holder_case>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(InPlace, OverALongerOldIndexTheTailIsCutAndTheFileFlushed) {
    SKIP_UNLESS(need::strace);
    put("map_index", std::string(100000, 'o'));
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "other_name");
    const ino_t before = stat_of("map_index").st_ino;
    const std::string trace = dir_ + "/trace";
    run_options options;
    options.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=ftruncate,fsync,fdatasync"};
    expect_in_place(run_tool(dir_, {"list.txt"}, options), before);
    const std::vector<std::string> calls = traced_calls(trace);
    // The cut and the flush of the index's own descriptor, not of any other file.
    std::string fd;
    const std::size_t cut = find_call(calls, 0, R"(^ftruncate\((\d+), 21\) += 0)", &fd);
    ASSERT_LT(cut, calls.size()) << "the tail was not cut";
    EXPECT_LT(find_call(calls, cut, R"(^f(data)?sync\()" + fd + R"(\) += 0)"), calls.size())
        << "not flushed to the disk after the cut";
}

// What is opened must be the file judged: here another file renamed over map_index, or a link
// to it put in its place; each is the swap the reason names.
struct swap_case {
    const char* name;
    bool by_link;
};

void PrintTo(const swap_case& row, std::ostream* out) { *out << row.name; }

class SwappedBeforeTheOpen : public InPlace, public testing::WithParamInterface<swap_case> {};

TEST_P(SwappedBeforeTheOpen, IsNotWritten) {
    const bool by_link = GetParam().by_link;
    SKIP_UNLESS(need::strace);
    fs::create_directory(fs::path(dir_) / "mods");
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mods/map_index");
    put("other", "precious");
    const run_result result = run_acting_before_the_open(dir_, [this, by_link] {
        if (by_link) {
            fs::remove(fs::path(dir_) / "map_index");
            fs::create_symlink("other", fs::path(dir_) / "map_index");
        } else {
            fs::rename(fs::path(dir_) / "other", fs::path(dir_) / "map_index");
        }
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + "Error cannot create file: map_index\n");
    // strace, which holds the run at its open, has lines of its own there.
    EXPECT_EQ(reasons_of(result),
              std::vector<std::string>{
                  "tarvok: map_index: another program replaced it while this run looked at it"});
    EXPECT_EQ(get(by_link ? "other" : "map_index"), "precious")
        << "the file swapped in was written";
    EXPECT_EQ(get("mods/map_index"), "old index");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// POSIX's own: registered for the native build alone.
INSTANTIATE_TEST_SUITE_P(PosixRows, SwappedBeforeTheOpen,
                         testing::Values(swap_case{"AnotherFileRenamedOverIt", false},
                                         swap_case{"ALinkPutInItsPlace", true}),
                         [](const testing::TestParamInfo<swap_case>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(InPlace, AReadersLeaseIsWaitedOutAsAHolder) {
    // Another program's read lease: the open does not wait the kernel's lease-break time (45 s
    // by default) for it, but tries again within the wait for a holder, then says so.
    fs::create_directory(fs::path(dir_) / "mods");
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mods/map_index");
    // The lease's holder is told of the break by SIGIO, whose default would end this process.
    const sighandler_t before = signal(SIGIO, SIG_IGN);
    const int reader = open((fs::path(dir_) / "map_index").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    if (fcntl(reader, F_SETLEASE, F_RDLCK) != 0) {
        close(reader);
        signal(SIGIO, before);
        GTEST_SKIP() << "no leases here (" << std::strerror(errno) << ")";
    }
    const auto started = std::chrono::steady_clock::now();
    const run_result result = run_tool(dir_, {"list.txt"});
    const auto took = std::chrono::steady_clock::now() - started;
    (void)fcntl(reader, F_SETLEASE, F_UNLCK);
    close(reader);
    signal(SIGIO, before);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + "Error cannot create file: map_index\n");
    expect_reason(result, "tarvok: map_index: held by another program");
    EXPECT_LT(took, std::chrono::seconds(20)) << "the run waited for the lease to break";
    EXPECT_EQ(get("map_index"), "old index");
}

TEST_F(InPlace, TheSystemsOwnStaleHandleIsNoSwap) {
    // A file server's ESTALE at the open is the system's word, not the tool's reason.
    SKIP_UNLESS(need::strace);
    fs::create_directory(fs::path(dir_) / "mods");
    fs::create_hard_link(fs::path(dir_) / "map_index", fs::path(dir_) / "mods/map_index");
    run_options options;
    options.wrapper = {
        "strace",    "-qq", "-o",           "/dev/null", "-P",
        "map_index", "-e",  "trace=openat", "-e",        "inject=openat:error=ESTALE:when=2"};
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, start_line("list.txt") + "Error cannot create file: map_index\n");
    EXPECT_EQ(reasons_of(result),
              std::vector<std::string>{"tarvok: map_index: " + std::string(std::strerror(ESTALE))});
    EXPECT_EQ(get("map_index"), "old index");
}

TEST_F(InPlace, ThroughALinkIntoAnAppendOnlyFolder) {
    // The folder a link leads into is judged, not the working one: its append-only flag takes
    // no rename, so the file there is written in place. A run that then fails leaves no file
    // in either folder.
    SKIP_UNLESS(need::root_to_flag);
    fs::create_directory(fs::path(dir_) / "append");
    fs::rename(fs::path(dir_) / "map_index", fs::path(dir_) / "append/index");
    fs::create_symlink("append/index", fs::path(dir_) / "map_index");
    const ino_t before = stat_of("append/index").st_ino;
    const append_only_flag flag(dir_ + "/append");
    SKIP_UNLESS_FLAG_SET(flag);
    expect_in_place(run_tool(dir_, {"list.txt"}), before, "append/index");
    put("big.txt", make_list(20000).list);
    run_options limited;
    limited.file_size_limit = 4096;
    const run_result failed = run_tool(dir_, {"big.txt"}, limited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(names_in(dir_ + "/append"), std::vector<std::string>{"index"});
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "map_index"));
}

TEST_F(InPlace, ASecondRunInAnAppendOnlyFolderWritesTheFirstRunsIndex) {
    // The first run makes the index under its own name; the second finds it there and, the
    // folder taking no rename, writes it in place.
    SKIP_UNLESS(need::root_to_flag);
    fs::remove(fs::path(dir_) / "map_index");
    const append_only_flag flag(dir_);
    SKIP_UNLESS_FLAG_SET(flag);
    EXPECT_EQ(run_tool(dir_, {"list.txt"}).status, 0);
    ASSERT_EQ(get("map_index"), worked_example_index);
    const ino_t before = stat_of("map_index").st_ino;
    put("two.txt", "gamma\r\n");
    const run_result second = run_tool(dir_, {"two.txt"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(get("map_index"), from_hex("01000000"
                                         "05000000"
                                         "67616d6d61"));
    EXPECT_EQ(stat_of("map_index").st_ino, before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The facts said the folder takes a new name; the create says no (EACCES or EPERM, as a
// security module or a network file system may): the way is chosen again, in place over the
// old index, refused without one.
struct refused_create_case {
    const char* name;
    const char* error;
    bool old_index;
};

void PrintTo(const refused_create_case& row, std::ostream* out) { *out << row.name; }

class RefusedCreate : public InPlace, public testing::WithParamInterface<refused_create_case> {};

TEST_P(RefusedCreate, InAFolderThatLookedWritable) {
    const refused_create_case& row = GetParam();
    SKIP_UNLESS(need::strace);
    const ino_t before = stat_of("map_index").st_ino;
    const bool old_index = row.old_index;
    if (!old_index) {
        fs::remove(fs::path(dir_) / "map_index");
    }
    // The unnamed create refused.
    const int call = unnamed_create_call(dir_, {"list.txt"}, {});
    if (call <= 0) {
        GTEST_SKIP() << "no unnamed files here";
    }
    run_options options;
    options.wrapper = {
        "strace",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "inject=openat:error=" + std::string(row.error) + ":when=" + std::to_string(call)};
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    if (old_index) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("map_index"), worked_example_index);
        EXPECT_EQ(stat_of("map_index").st_ino, before) << "not written in place";
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(reasons_of(result),
                  std::vector<std::string>{
                      "tarvok: map_index: its folder takes no new file from this user"});
        EXPECT_EQ(get("map_index"), std::nullopt);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// POSIX's own: registered for the native build alone.
INSTANTIATE_TEST_SUITE_P(
    PosixRows, RefusedCreate,
    testing::Values(refused_create_case{"EaccesOverAnOldIndex", "EACCES", true},
                    refused_create_case{"EpermOverAnOldIndex", "EPERM", true},
                    refused_create_case{"EaccesWithoutAnIndex", "EACCES", false},
                    refused_create_case{"EpermWithoutAnIndex", "EPERM", false}),
    [](const testing::TestParamInfo<refused_create_case>& row) {
        return std::string(row.param.name);
    });

TEST_F(InPlace, WhereThisUserMayNotWriteTheFolder) {
    SKIP_UNLESS(need::root);
    const run_options options = as_nobody_if_root();
    ASSERT_EQ(chown((fs::path(dir_) / "map_index").c_str(), 65534, 65534), 0);
    folder_only_root_writes();
    const ino_t before = stat_of("map_index").st_ino;
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    SKIP_IF_NOT_SWITCHED(result);
    expect_in_place(result, before);
}

TEST_F(InPlace, WhereTheGroupCannotBeGivenToANewFile) {
    // nobody's index of the group `users`, which nobody is not in, in nobody's own folder.
    SKIP_UNLESS(need::root);
    const run_options options = as_nobody_if_root();
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((fs::path(dir_) / "map_index").c_str(), 65534, 100), 0);
    const ino_t before = stat_of("map_index").st_ino;
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    SKIP_IF_NOT_SWITCHED(result);
    expect_in_place(result, before);
    EXPECT_EQ(stat_of("map_index").st_gid, 100u);
}

TEST_F(InPlace, WhereAFileIsBoundOntoTheName) {
    // As into a container: the bound file gets the index.
    SKIP_UNLESS(need::root_to_mount);
    put("bound", "old index");
    const std::string command =
        "mount --bind '" + dir_ + "/bound' '" + dir_ + "/map_index' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "mount refused here";
    }
    const run_result result = run_tool(dir_, {"list.txt"});
    std::system(("umount '" + dir_ + "/map_index'").c_str());
    expect_written(result, "bound");
    EXPECT_EQ(get("map_index"), "old index");
}

TEST_F(OldIndex, OnAnOverlayOfTwoFileSystemsTheIndexIsNoMountPoint) {
    // Live systems: a read-only layer under a writable one, here tmpfs under ext4, where each
    // file's device differs from its folder's though no mount lies between them.
    SKIP_UNLESS(need::root_to_mount);
    const std::string script =
        "mkdir low up merged && mount -t tmpfs tmpfs low && truncate -s 32M up.img && "
        "mkfs.ext4 -q up.img && mount -o loop up.img up && mkdir up/data up/work && "
        "mount -t overlay overlay -o lowerdir=low,upperdir=up/data,workdir=up/work merged || "
        "exit 125; cp list.txt map_index merged/ && cd merged && stat -c %i map_index > "
        "../before && \"$@\"; status=$?; stat -c %i map_index > ../after; cp map_index "
        "../got; exit $status";
    const run_result result = run_in_own_mounts(script);
    if (result.status == 125) {
        GTEST_SKIP() << "cannot mount tmpfs, an ext4 image and an overlay here";
    }
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("got"), worked_example_index);
    EXPECT_NE(get("after"), get("before")) << "written in place, not replaced";
}

TEST_F(OldIndex, WithoutProcAHardLinkedIndexThroughTheRunnersLinkStaysOneFile) {
    // The folder that the runner's own link leads into is judged through a handle of its own,
    // not through /proc: private, so its hard-linked index is written in place, not split.
    SKIP_UNLESS(need::root_to_mount);
    fs::create_directory(fs::path(dir_) / "mods");
    fs::remove(fs::path(dir_) / "map_index");
    put("mods/map_index", "old index");
    fs::create_hard_link(fs::path(dir_) / "mods/map_index", fs::path(dir_) / "mods/other");
    fs::create_symlink("mods/map_index", fs::path(dir_) / "map_index");
    // A run of its own first, in a folder of its own: a sanitized build's runtime cannot start
    // without /proc.
    const run_result result = run_in_own_mounts(
        "umount -l /proc || exit 125; mkdir probe && cp list.txt probe/ && "
        "(cd probe && \"$@\" >/dev/null 2>&1) || exit 124; \"$@\"");
    if (result.status == 125) {
        GTEST_SKIP() << "cannot unmount /proc in a mount namespace here";
    }
    if (result.status == 124) {
        GTEST_SKIP() << "this build of the tool cannot start without /proc (a sanitized build)";
    }
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("mods/map_index"), worked_example_index);
    EXPECT_EQ(get("mods/other"), worked_example_index) << "the hard links were split";
}

TEST_F(OldIndex, AFolderAccessListOfAnySizeIsRead) {
    // 1,100 users who may only read the folder: more than 8 KiB as the kernel keeps it (on
    // tmpfs; ext4 takes fewer), and still a private folder, whose hard-linked index is written
    // in place, not split.
    SKIP_UNLESS(need::root_to_mount);
    std::string entries;
    for (int user = 20000; user < 21100; ++user) {
        entries += (entries.empty() ? "u:" : ",u:") + std::to_string(user) + ":rx";
    }
    expect_both_names_written_in("mkdir t && mount -t tmpfs tmpfs t && mkdir t/d && setfacl -m '" +
                                     entries + "' t/d 2>/dev/null",
                                 "t/d",
                                 "cannot mount tmpfs, or no setfacl (the acl package), here");
}

TEST_F(OldIndex, OnAFileSystemWithoutAccessListsAPrivateFolderIsJudgedByItsMode) {
    // btrfs mounted without access lists: the folder has none to read, which is no reason to
    // take it as shared; root's own 0775 folder of root's private group is private, and its
    // hard-linked index is written in place.
    SKIP_UNLESS(need::root_to_mount);
    expect_both_names_written_in(
        "truncate -s 128M fs.img && mkfs.btrfs -q fs.img >/dev/null 2>&1 && mkdir fs && "
        "mount -o loop,noacl fs.img fs && mkdir fs/d && chmod 0775 fs/d",
        "fs/d", "cannot mount a btrfs image here (btrfs-progs, a loop device)");
}

TEST_F(OldIndex, OnBtrfsTheNamedFileIsFlushedAgainBeforeTheRename) {
    // btrfs keeps an unnamed file's flush without the file: once named, it is flushed again,
    // before the rename; where that flush fails, the write failed, and the old index stays.
    SKIP_UNLESS(need::root_to_mount);
    SKIP_UNLESS(need::strace);
    const std::string script =
        "truncate -s 128M fs.img && mkfs.btrfs -q fs.img >/dev/null 2>&1 && mkdir fs && "
        "mount -o loop fs.img fs && cp list.txt map_index fs/ && cd fs || exit 125; "
        "strace -qq -o ../trace -e trace=linkat,fsync,rename,renameat,renameat2 \"$@\" "
        ">/dev/null || exit 126; cp map_index ../got; echo old index > map_index; "
        "strace -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=2 \"$@\"; "
        "status=$?; cp map_index ../kept; ls > ../names; exit $status";
    const run_result result = run_in_own_mounts(script);
    if (result.status == 125) {
        GTEST_SKIP() << "cannot mount a btrfs image here (btrfs-progs, a loop device)";
    }
    ASSERT_NE(result.status, 126) << "the traced run failed";
    EXPECT_EQ(get("got"), worked_example_index);
    const std::vector<std::string> calls = traced_calls(dir_ + "/trace");
    const std::size_t named = find_call(calls, 0, R"(^linkat\()");
    ASSERT_LT(named, calls.size()) << "no unnamed file was named";
    const std::size_t flushed = find_call(calls, named, R"(^fsync\(\d+\) += 0)");
    EXPECT_LT(flushed, find_call(calls, named, R"(^rename)"))
        << "not flushed again before the rename";
    EXPECT_EQ(result.status, 1);
    const std::string error = "Error cannot write file: map_index\n";
    EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), error.size())),
              error);
    EXPECT_EQ(reasons_of(result),
              std::vector<std::string>{"tarvok: map_index: " + std::string(std::strerror(EIO))});
    EXPECT_EQ(get("kept"), "old index\n");
    EXPECT_EQ(get("names"), "list.txt\nmap_index\n");
}

TEST_F(OldIndex, TheOldAttributesFindTheRoomThatTheFoldersDefaultAccessListTookFromThem) {
    // ext4 with small inodes keeps a file's attributes in one block: the old index's fill it,
    // and a new file holds the folder's default access list (the old index has none) until
    // that is removed.
    SKIP_UNLESS(need::root_to_mount);
    const std::string script =
        "truncate -s 8M fs.img && mkfs.ext4 -q -b 1024 -I 128 fs.img 2>/dev/null && mkdir fs && "
        "mount -o loop fs.img fs && mkdir fs/d && cp list.txt map_index fs/d/ && cd fs/d && "
        "python3 -c 'import os\n"
        "n = 1024\n"
        "while n > 0:\n"
        "    try:\n"
        "        os.setxattr(\"map_index\", \"user.big\", b\"x\" * n); break\n"
        "    except OSError:\n"
        "        n -= 4' && setfacl -d -m u:65534:rwx . || exit 125; \"$@\"; status=$?; cp "
        "map_index ../../got; python3 -c 'import os; print(sorted(os.listxattr(\"map_index\")))' "
        "> ../../names; exit $status";
    const run_result result = run_in_own_mounts(script);
    if (result.status == 125) {
        GTEST_SKIP() << "cannot mount an ext4 image, or no setfacl (the acl package) or python3";
    }
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("got"), worked_example_index);
    EXPECT_EQ(get("names"), "['user.big']\n");
}

TEST_F(InPlace, InAnAppendOnlyFolder) {
    SKIP_UNLESS(need::root_to_flag);
    fs::create_directory(fs::path(dir_) / "append");
    put("append/map_index", "old index");
    put("append/list.txt", "alpha\r\nbeta\r\n");
    const append_only_flag flag(dir_ + "/append");
    SKIP_UNLESS_FLAG_SET(flag);
    const ino_t before = stat_of("append/map_index").st_ino;
    const run_result result = run_tool(dir_ + "/append", {"list.txt"});
    const std::vector<std::string> left = names_in(dir_ + "/append");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("append/map_index"), worked_example_index);
    EXPECT_EQ(stat_of("append/map_index").st_ino, before);
    EXPECT_EQ(left, (std::vector<std::string>{"list.txt", "map_index"}));
}

// A run by a user other than root (nobody, in a folder of nobody's): replaced where a new
// file can have the old one's owner and group, else written in place.
struct users_index_case {
    const char* name;
    uid_t owner;
    gid_t group;
    gid_t folder_group;         // the folder's group, set-group-id, or nobody's own
    std::vector<gid_t> groups;  // nobody's supplementary groups
    bool replaced;
};

void PrintTo(const users_index_case& row, std::ostream* out) { *out << row.name; }

class UsersIndex : public OldIndex, public testing::WithParamInterface<users_index_case> {};

TEST_P(UsersIndex, ReplacedOnlyWhereANewFileCanHaveItsOwnerAndGroup) {
    SKIP_UNLESS(need::root);
    const users_index_case& row = GetParam();
    run_options options = as_nobody_if_root();
    options.groups = row.groups;
    ASSERT_EQ(chown(dir_.c_str(), 65534, row.folder_group), 0);
    if (row.folder_group != 65534) {
        ASSERT_EQ(chmod(dir_.c_str(), 02700), 0);
    }
    const std::string index = dir_ + "/map_index";
    ASSERT_EQ(chown(index.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(chmod(index.c_str(), 0666), 0);
    const struct stat before = stat_of("map_index");
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    SKIP_IF_NOT_SWITCHED(result);
    expect_written(result);
    const struct stat after = stat_of("map_index");
    EXPECT_EQ(after.st_ino != before.st_ino, row.replaced)
        << (row.replaced ? "written in place" : "replaced");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UsersIndex,
    testing::Values(users_index_case{"OwnPrimaryGroup", 65534, 65534, 65534, {}, true},
                    users_index_case{"SetGroupIdFoldersGroup", 65534, 100, 100, {}, true},
                    users_index_case{"SupplementaryGroup", 65534, 100, 65534, {100}, true},
                    // root's, of nobody's own group: a new file could have all but the owner
                    users_index_case{"AnotherUsersWritableIndex", 0, 65534, 65534, {}, false}),
    [](const testing::TestParamInfo<users_index_case>& row) { return row.param.name; });

TEST_F(OldIndex, TheNewIndexKeepsTheOldOnesExtendedAttributes) {
    // As a mod manager marks the files it made.
    const std::string index = (fs::path(dir_) / "map_index").string();
    const std::string origin = "mod manager 2.1";
    if (setxattr(index.c_str(), "user.origin", origin.data(), origin.size(), 0) != 0) {
        GTEST_SKIP() << "no user extended attributes on this file system";
    }
    ASSERT_EQ(setxattr(index.c_str(), "user.empty", "", 0, 0), 0);
    const ino_t before = stat_of("map_index").st_ino;
    expect_written(run_tool(dir_, {"list.txt"}));
    EXPECT_NE(stat_of("map_index").st_ino, before) << "written in place, not replaced";
    char value[64];
    const ssize_t size = getxattr(index.c_str(), "user.origin", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0))), origin);
    EXPECT_EQ(getxattr(index.c_str(), "user.empty", value, sizeof value), 0);
}

TEST_F(OldIndex, TheNewIndexKeepsAnAccessListAndOtherAttributesInEitherOrder) {
    // The access list is one extended attribute among the others: whichever the file system
    // lists first, the new index gets all of them.
    const std::string list = access_list();
    const std::string origin = "mod manager 2.1";
    for (const bool list_first : {true, false}) {
        SCOPED_TRACE(list_first ? "access list set first" : "access list set last");
        put("map_index", "old index");
        const std::string index = (fs::path(dir_) / "map_index").string();
        const auto set_list = [&] {
            return setxattr(index.c_str(), "system.posix_acl_access", list.data(), list.size(),
                            0) == 0;
        };
        const auto set_origin = [&] {
            return setxattr(index.c_str(), "user.origin", origin.data(), origin.size(), 0) == 0;
        };
        if (!(list_first ? set_list() && set_origin() : set_origin() && set_list())) {
            GTEST_SKIP() << "no such extended attributes on this file system";
        }
        expect_written(run_tool(dir_, {"list.txt"}));
        std::string value(256, '\0');
        const ssize_t origin_size =
            getxattr(index.c_str(), "user.origin", value.data(), value.size());
        EXPECT_EQ(value.substr(0, static_cast<std::size_t>(std::max<ssize_t>(origin_size, 0))),
                  origin);
        const ssize_t list_size =
            getxattr(index.c_str(), "system.posix_acl_access", value.data(), value.size());
        EXPECT_EQ(value.substr(0, static_cast<std::size_t>(std::max<ssize_t>(list_size, 0))), list);
    }
}

// A failure while the new file gets the old one's metadata: only a refusal to give it (the
// owner, the group, the access list) makes the old file written in place; an attribute that
// only the system or a privileged user may set is not kept, and the old file replaced; any
// other failure fails the run, the old index kept and nothing left behind.
enum class metadata_outcome { replaced, in_place, refused };

struct metadata_failure_case {
    const char* name;
    const char* injected;  // strace's -e inject=...
    bool another_owner;    // the old index nobody's, so that root gives it its owner
    metadata_outcome then;
    bool acl = false;   // the old index's one extended attribute its access list
    unsigned mode = 0;  // the old index's mode where it must differ from a new file's
};

void PrintTo(const metadata_failure_case& row, std::ostream* out) { *out << row.name; }

class MetadataFailure
    : public OldIndex,
      public testing::WithParamInterface<std::tuple<metadata_failure_case, new_file_way>> {};

TEST_P(MetadataFailure, OnlyARefusalLeadsToWritingInPlace) {
    SKIP_UNLESS(need::strace);
    const auto& [row, way] = GetParam();
    const std::string index = (fs::path(dir_) / "map_index").string();
    const std::string list = access_list();
    if ((row.acl ? setxattr(index.c_str(), "system.posix_acl_access", list.data(), list.size(), 0)
                 : setxattr(index.c_str(), "user.origin", "x", 1, 0)) != 0) {
        GTEST_SKIP() << "no such extended attributes on this file system";
    }
    if (row.another_owner) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to give files to others";
        }
        ASSERT_EQ(chown(index.c_str(), 65534, 65534), 0);
    }
    if (row.mode != 0) {
        ASSERT_EQ(chmod(index.c_str(), row.mode), 0);
    }
    const ino_t before = stat_of("map_index").st_ino;
    run_options options;
    options.wrapper = way_wrapper(dir_, {"list.txt"}, {"-e", row.injected}, way);
    if (options.wrapper.empty()) {
        GTEST_SKIP() << "no unnamed files here: every new file is a named one";
    }
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    if (row.then == metadata_outcome::replaced) {
        expect_written(result);
        EXPECT_NE(stat_of("map_index").st_ino, before) << "written in place, not replaced";
    } else if (row.then == metadata_outcome::in_place) {
        expect_written(result);
        EXPECT_EQ(stat_of("map_index").st_ino, before) << "replaced, not written in place";
    } else {
        expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n");
        expect_old_index_kept();
        EXPECT_EQ(stat_of("map_index").st_ino, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MetadataFailure,
    testing::Combine(
        testing::Values(
            metadata_failure_case{"OwnerRefused", "inject=fchown:error=EPERM", true,
                                  metadata_outcome::in_place},
            metadata_failure_case{"FullDiskSettingAnAttribute", "inject=fsetxattr:error=ENOSPC",
                                  false, metadata_outcome::refused},
            metadata_failure_case{"ModeFailsWithEIO", "inject=fchmod:error=EIO", false,
                                  metadata_outcome::refused, false, 0600},
            // A file system without the call (FUSE FAT): in place where the mode differs, and
            // no call at all where the new file has the old one's mode already.
            metadata_failure_case{"ModeCallMissingWhereTheModeDiffers",
                                  "inject=fchmod:error=ENOSYS", false, metadata_outcome::in_place,
                                  false, 0600},
            metadata_failure_case{"ModeCallMissingWhereTheModeIsTheSame",
                                  "inject=fchmod:error=ENOSYS", false, metadata_outcome::replaced},
            // Ids that a user namespace does not map cannot be given.
            metadata_failure_case{"OwnerNotMappedInThisNamespace", "inject=fchown:error=EINVAL",
                                  true, metadata_outcome::in_place},
            metadata_failure_case{"AccessListIdNotMappedInThisNamespace",
                                  "inject=fsetxattr:error=EINVAL", false,
                                  metadata_outcome::in_place, true},
            // The old index's attributes that cannot be read are no reason to write in place,
            // where a failed run would leave half an index: refused. One that grew meanwhile is
            // read again.
            metadata_failure_case{"AttributesNotListed", "inject=listxattr,flistxattr:error=EIO",
                                  false, metadata_outcome::refused},
            metadata_failure_case{"AttributeNotRead", "inject=getxattr,fgetxattr:error=ENOMEM",
                                  false, metadata_outcome::refused},
            metadata_failure_case{"AttributeThatGrewIsReadAgain",
                                  "inject=getxattr,fgetxattr:error=ERANGE:when=2", false,
                                  metadata_outcome::replaced},
            metadata_failure_case{"AttributeListThatGrewIsReadAgain",
                                  "inject=listxattr,flistxattr:error=ERANGE:when=2", false,
                                  metadata_outcome::replaced},
            metadata_failure_case{"OwnerFailsWithEIO", "inject=fchown:error=EIO", true,
                                  metadata_outcome::refused},
            // A file system that keeps no extended attributes has none to give.
            metadata_failure_case{"AttributesNotKeptByTheFileSystem",
                                  "inject=listxattr,flistxattr:error=EOPNOTSUPP", false,
                                  metadata_outcome::replaced},
            metadata_failure_case{"FullDiskSettingTheAccessList", "inject=fsetxattr:error=ENOSPC",
                                  false, metadata_outcome::refused, true},
            // More entries than the file system takes for a file that is new.
            metadata_failure_case{"AccessListTooLargeForANewFile", "inject=fsetxattr:error=E2BIG",
                                  false, metadata_outcome::in_place, true},
            metadata_failure_case{"AccessListDenied", "inject=fsetxattr:error=EACCES", false,
                                  metadata_outcome::in_place, true},
            metadata_failure_case{"AttributeDenied", "inject=fsetxattr:error=EACCES", false,
                                  metadata_outcome::replaced},
            metadata_failure_case{"AttributeNotTaken", "inject=fsetxattr:error=EOPNOTSUPP", false,
                                  metadata_outcome::replaced},
            // The folder's default access list, which the new file never had here.
            metadata_failure_case{"NoAccessListsToRemove", "inject=fremovexattr:error=EOPNOTSUPP",
                                  false, metadata_outcome::replaced}),
        testing::Values(new_file_way::unnamed, new_file_way::named)),
    row_and_way<metadata_failure_case>);

// An append-only folder without an index: new names may be added there, none renamed or
// removed, so no temporary file could go. The folder is known as append-only whichever way its
// flags are read: root's own; root's 0733 folder run by nobody, whose flags come with its
// status, since no handle may read it; and root's run where the status gives none, which asks
// the flags' own call.
struct flags_case {
    const char* name;
    bool by_nobody;
    bool no_flags_in_the_status;
};

void PrintTo(const flags_case& row, std::ostream* out) { *out << row.name; }

class AppendOnlyFolder : public OldIndex, public testing::WithParamInterface<flags_case> {};

TEST_P(AppendOnlyFolder, WithoutAnIndexGetsOneUnderItsOwnName) {
    const flags_case& row = GetParam();
    SKIP_UNLESS(need::root_to_flag);
    SKIP_UNLESS(need::strace);
    const std::string folder = append_folder_with_list();
    run_options options;
    if (row.by_nobody) {
        options = as_nobody_if_root();
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0733), 0);
    } else if (row.no_flags_in_the_status) {
        options.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=statx:error=ENOSYS"};
    }
    const append_only_flag flag(folder);
    SKIP_UNLESS_FLAG_SET(flag);
    const run_result result = run_tool(folder, {"list.txt"}, options);
    const std::vector<std::string> left = names_in(folder);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("append/map_index"), worked_example_index);
    EXPECT_EQ(left, (std::vector<std::string>{"list.txt", "map_index"}));
}

// POSIX's own: registered for the native build alone.
INSTANTIATE_TEST_SUITE_P(PosixRows, AppendOnlyFolder,
                         testing::Values(flags_case{"RootsOwn", false, false},
                                         flags_case{"NobodysUnreadable", true, false},
                                         flags_case{"NoFlagsInTheStatus", false, true}),
                         [](const testing::TestParamInfo<flags_case>& row) {
                             return std::string(row.param.name);
                         });

// Between the facts and the create in an append-only folder, the name appears: judged anew.
class NameMadeBeforeTheCreate : public OldIndex {
protected:
    // A run in root's append-only folder of mode `mode`, with `make` done between its facts
    // and its create.
    run_result run_with(unsigned mode, const std::function<void()>& make) {
        const std::string folder = dir_ + "/append";
        fs::create_directory(folder);
        EXPECT_EQ(chmod(folder.c_str(), mode), 0);
        put("append/list.txt", "alpha\r\nbeta\r\n");
        put("precious", "precious");
        const append_only_flag flag(folder);
        if (!flag.set) {
            flag_missing = true;
            return {};
        }
        return run_acting_before_the_open(folder, make);
    }

    bool flag_missing = false;
};

TEST_F(NameMadeBeforeTheCreate, AnotherRunsIndexIsWrittenInPlace) {
    SKIP_UNLESS(need::root_to_flag);
    SKIP_UNLESS(need::strace);
    const run_result result =
        run_with(0755, [this] { put("append/map_index", "another run's index"); });
    if (flag_missing) {
        GTEST_SKIP() << "no chattr +a here";
    }
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("append/map_index"), worked_example_index);
}

TEST_F(NameMadeBeforeTheCreate, AHardLinkPlantedByAnotherUserIsNeverWrittenInto) {
    // In a folder that others may write.
    SKIP_UNLESS(need::root_to_flag);
    SKIP_UNLESS(need::strace);
    const run_result result = run_with(0777, [this] {
        fs::create_hard_link(fs::path(dir_) / "precious", fs::path(dir_) / "append/map_index");
    });
    if (flag_missing) {
        GTEST_SKIP() << "no chattr +a here";
    }
    EXPECT_EQ(get("precious"), "precious") << "the planted link was written into";
    // Made only once the list is counted: the count comes first.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              start_line("list.txt") + counted(2) + "Error cannot create file: map_index\n");
}

TEST_F(OldIndex, AnAppendOnlyFolderGetsNoIndexFromARunThatCannotWriteOne) {
    // A name made there stays for good: none is made for a list that cannot be read whole.
    SKIP_UNLESS(need::root_to_flag);
    const std::string folder = dir_ + "/append";
    fs::create_directory(folder);
    ASSERT_EQ(mkfifo((folder + "/fifo.txt").c_str(), 0600), 0);
    put("append/huge.txt", "");
    fs::resize_file(folder + "/huge.txt", std::uintmax_t{1} << 31);
    const append_only_flag flag(folder);
    SKIP_UNLESS_FLAG_SET(flag);
    const run_result as_fifo = run_tool(folder, {"fifo.txt"});
    const run_result too_large = run_tool(folder, {"huge.txt"});
    const bool made = fs::exists(folder + "/map_index");
    EXPECT_EQ(as_fifo.out, start_line("fifo.txt") + "Error cannot read file: fifo.txt\n");
    EXPECT_EQ(too_large.out, start_line("huge.txt") + "Error file too large: huge.txt\n");
    EXPECT_EQ(as_fifo.status, 1);
    EXPECT_EQ(too_large.status, 1);
    EXPECT_FALSE(made) << "an index that nobody can remove was left";
}

// An interrupt in an append-only folder leaves no index or a whole one: a name made there stays
// for good, so it is made only once the list is counted, and an interrupt from its create on
// waits for the whole index.
struct append_only_interrupt_case {
    const char* name;
    std::vector<std::string> injection;
    bool index_made;
};

void PrintTo(const append_only_interrupt_case& row, std::ostream* out) { *out << row.name; }

class AppendOnlyInterrupt : public OldIndex,
                            public testing::WithParamInterface<append_only_interrupt_case> {};

TEST_P(AppendOnlyInterrupt, LeavesNoIndexOrAWholeOne) {
    const append_only_interrupt_case& row = GetParam();
    SKIP_UNLESS(need::root_to_flag);
    SKIP_UNLESS(need::strace);
    const std::string folder = append_folder_with_list();
    const append_only_flag flag(folder);
    SKIP_UNLESS_FLAG_SET(flag);
    run_options options;
    options.wrapper = {"strace", "-qq", "-o", "/dev/null"};
    options.wrapper.insert(options.wrapper.end(), row.injection.begin(), row.injection.end());
    const run_result result = run_tool(folder, {"list.txt"}, options);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.out;
    if (row.index_made) {
        EXPECT_EQ(get("append/map_index"), worked_example_index);
    } else {
        EXPECT_FALSE(fs::exists(folder + "/map_index")) << "an index nobody can remove";
    }
}

// POSIX's own: registered for the native build alone.
INSTANTIATE_TEST_SUITE_P(
    PosixRows, AppendOnlyInterrupt,
    testing::Values(append_only_interrupt_case{"WhileTheListIsCounted",
                                               {"-e", "trace=write", "-e",
                                                "inject=write:signal=TERM:when=2"},
                                               false},
                    append_only_interrupt_case{"AsTheIndexIsMade",
                                               {"-P", "map_index", "-e", "trace=openat", "-e",
                                                "inject=openat:signal=TERM:when=2"},
                                               true}),
    [](const testing::TestParamInfo<append_only_interrupt_case>& row) {
        return std::string(row.param.name);
    });

TEST_F(OldIndex, AnAppendOnlyFoldersCreateThatFailsIsRefusedWithItsReason) {
    // Another failure than a name taken since the facts (a passing I/O error): refused, its
    // reason said, and no name made.
    SKIP_UNLESS(need::root_to_flag);
    SKIP_UNLESS(need::strace);
    const std::string folder = append_folder_with_list();
    const append_only_flag flag(folder);
    SKIP_UNLESS_FLAG_SET(flag);
    run_options options;
    options.wrapper = {
        "strace",    "-qq", "-o",           "/dev/null", "-P",
        "map_index", "-e",  "trace=openat", "-e",        "inject=openat:error=EIO:when=2"};
    const run_result result = run_tool(folder, {"list.txt"}, options);
    expect_refusal(result,
                   start_line("list.txt") + counted(2) + "Error cannot create file: map_index\n",
                   "tarvok: map_index: " + std::string(std::strerror(EIO)));
    EXPECT_FALSE(fs::exists(folder + "/map_index"));
}

// What is no regular file is never replaced by one: written into, or refused.
class NoRegularFile : public OldIndex {
protected:
    void SetUp() override {
        OldIndex::SetUp();
        fs::remove(fs::path(dir_) / "map_index");
    }

    void expect_refused_and_kept(const std::string& reason) const {
        expect_refusal(run_tool(dir_, {"list.txt"}),
                       start_line("list.txt") + "Error cannot create file: map_index\n",
                       "tarvok: map_index: " + reason);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
};

TEST_F(NoRegularFile, AFifoWithAReaderGetsTheIndex) {
    ASSERT_EQ(mkfifo((fs::path(dir_) / "map_index").c_str(), 0600), 0);
    const int reader = open((fs::path(dir_) / "map_index").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const run_result result = run_tool(dir_, {"list.txt"});
    std::string got(64, '\0');
    const ssize_t size = read(reader, got.data(), got.size());
    close(reader);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(got.substr(0, static_cast<std::size_t>(std::max<ssize_t>(size, 0))),
              worked_example_index);
    EXPECT_TRUE(S_ISFIFO(stat_of("map_index").st_mode));
}

TEST_F(NoRegularFile, AFifoReadSlowlyGetsAnIndexLargerThanAPipeHolds) {
    // A reader that takes a little at a time: the run waits for it, byte for byte.
    const made_list made = make_list(20000);
    ASSERT_GT(made.index.size(), 4u * 65536);
    put("list.txt", made.list);
    ASSERT_EQ(mkfifo((fs::path(dir_) / "map_index").c_str(), 0600), 0);
    const int reader = open((fs::path(dir_) / "map_index").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<bool> ended{false};
    std::string got;
    std::thread slow([&] {
        for (bool last = false; !last;) {
            last = ended;
            char chunk[4096];
            for (ssize_t size = 0; (size = read(reader, chunk, sizeof chunk)) > 0;) {
                got.append(chunk, static_cast<std::size_t>(size));
                usleep(1000);
            }
            usleep(1000);
        }
    });
    const run_result result = run_tool(dir_, {"list.txt"});
    ended = true;
    slow.join();
    close(reader);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(20000) + made.echo);
    EXPECT_TRUE(got == made.index) << got.size() << " bytes of " << made.index.size();
}

TEST_F(NoRegularFile, AFifoWithoutAReaderIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((fs::path(dir_) / "map_index").c_str(), 0600), 0);
    expect_refused_and_kept("No such device or address");
    EXPECT_TRUE(S_ISFIFO(stat_of("map_index").st_mode));
}

TEST_F(NoRegularFile, ASocketIsRefused) {
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/map_index";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    expect_refused_and_kept("is not a file, a FIFO or a device");
    close(server);
    EXPECT_TRUE(S_ISSOCK(stat_of("map_index").st_mode));
}

TEST_F(NoRegularFile, ADeviceThroughALinkGetsTheIndex) {
    // As `ln -s /dev/null map_index`, with a null device of the case's own.
    SKIP_UNLESS(need::root);
    ASSERT_EQ(mknod((fs::path(dir_) / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    fs::create_symlink("null", fs::path(dir_) / "map_index");
    const run_result result = run_tool(dir_, {"list.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, start_line("list.txt") + counted(2) + "alpha\nbeta\n");
    EXPECT_TRUE(S_ISCHR(stat_of("null").st_mode));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(NoRegularFile, ABlockDeviceIsNeverReplaced) {
    // A block device of no driver, which cannot be opened: refused, the node left as it is.
    SKIP_UNLESS(need::root);
    ASSERT_EQ(mknod((fs::path(dir_) / "map_index").c_str(), S_IFBLK | 0600, makedev(0, 0)), 0);
    expect_refused_and_kept("No such device or address");
    EXPECT_TRUE(S_ISBLK(stat_of("map_index").st_mode));
}

// Folders that another user may write, and what that user could have planted there for a run
// as root: nothing planted is written into, the kernel's protection rules at their strictest.
class SharedFolder : public OldIndex {
protected:
    void SetUp() override {
        OldIndex::SetUp();
        SKIP_UNLESS(need::root);
        shared = dir_ + "/shared";
        fs::create_directory(shared);
        put("shared/list.txt", "alpha\r\nbeta\r\n");
        // root's own file, which nobody else may read or write
        put("precious", "precious");
        ASSERT_EQ(chmod((dir_ + "/precious").c_str(), 0600), 0);
    }

    // Makes the folder "shared" of mode `mode`, and its map_index a hard link to `victim`.
    void plant_hard_link(unsigned mode, const std::string& victim = "precious") const {
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        fs::create_hard_link(fs::path(dir_) / victim, fs::path(shared) / "map_index");
    }

    // A run in `folder` that replaces its map_index, leaving `victim` as it was.
    void expect_replaced(const std::string& folder, const std::string& index,
                         const std::string& victim = "precious") const {
        const run_result result = run_tool(folder, {"list.txt"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get(victim), "precious") << "the planted link was written into";
        EXPECT_EQ(get(index), worked_example_index);
        EXPECT_EQ(stat_of(index).st_nlink, 1u);
    }

    std::string shared;
    const std::string refusal = start_line("list.txt") + "Error cannot create file: map_index\n";
    const std::string sticky_reason =
        "tarvok: map_index: another user's file in a sticky folder is not written";
};

TEST_F(SharedFolder, AnotherUsersIndexInAStickyFolderIsRefused) {
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    put("shared/map_index", "old index");
    ASSERT_EQ(chown((shared + "/map_index").c_str(), 65534, 65534), 0);
    expect_refusal(run_tool(shared, {"list.txt"}), refusal, sticky_reason);
    EXPECT_EQ(get("shared/map_index"), "old index");
}

// A hard link to the runner's own file, planted in a folder that others may write: replaced,
// the file keeping its bytes.
struct planted_folder_case {
    const char* name;
    unsigned mode;
    gid_t group;  // the folder's; root's own folder otherwise
};

void PrintTo(const planted_folder_case& row, std::ostream* out) { *out << row.name; }

class PlantedHardLink : public SharedFolder,
                        public testing::WithParamInterface<planted_folder_case> {};

TEST_P(PlantedHardLink, IsReplaced) {
    const planted_folder_case& row = GetParam();
    plant_hard_link(row.mode);
    ASSERT_EQ(chown(shared.c_str(), 0, row.group), 0);
    expect_replaced(shared, "shared/map_index");
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedHardLink,
                         testing::Values(planted_folder_case{"StickyFolder", 01777, 0},
                                         planted_folder_case{"WorldWritableFolder", 0777, 0},
                                         // nobody's own group, which nobody has as theirs.
                                         planted_folder_case{"FolderOfAGroupWithOtherMembers", 0770,
                                                             65534}),
                         [](const testing::TestParamInfo<planted_folder_case>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(SharedFolder, AnotherUsersHardLinkedFileIsReplacedKeepingItsOwner) {
    ASSERT_EQ(chown((dir_ + "/precious").c_str(), 65534, 65534), 0);
    plant_hard_link(0777);
    expect_replaced(shared, "shared/map_index");
    EXPECT_EQ(stat_of("shared/map_index").st_uid, 65534u);
    EXPECT_EQ(stat_of("shared/map_index").st_mode & 07777u, 0600u);
}

TEST_F(SharedFolder, TheRunnersOwnLinkIntoASharedFolder) {
    plant_hard_link(0777);
    fs::create_directory(fs::path(dir_) / "own");
    put("own/list.txt", "alpha\r\nbeta\r\n");
    fs::create_symlink("../shared/map_index", fs::path(dir_) / "own/map_index");
    expect_replaced(dir_ + "/own", "shared/map_index");
    EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "own/map_index"));
}

TEST_F(SharedFolder, APlantedHardLinkWhereNoRenameCanBeMadeIsRefused) {
    // An append-only folder takes no rename: refused, never written into.
    plant_hard_link(0777);
    const append_only_flag flag(shared);
    SKIP_UNLESS_FLAG_SET(flag);
    const run_result result = run_tool(shared, {"list.txt"});
    expect_refusal(result, refusal,
                   "tarvok: map_index: a file with other hard links, in a folder that other "
                   "users may write, is not written into");
    EXPECT_EQ(get("precious"), "precious");
}

// Whether the folder counts as one that others may write, seen through a hard link planted in
// it to root's own file: in a shared folder the link is replaced and root's file keeps its
// bytes; in a private one the file is written in place, as any file with other names is.
struct folder_case {
    const char* name;
    unsigned mode;
    unsigned owner;
    unsigned group;
    const char* access_list;  // setfacl -m's entries, or none
    bool shared;
    // /etc/group and /etc/passwd as the tool is to read them (bound over the real ones), or
    // the real ones
    const char* groups = nullptr;
    const char* users = nullptr;
    bool by_nobody = false;        // run by nobody, the planted link leading to nobody's own file
    bool few_descriptors = false;  // run with no more descriptors than it holds at once, and one
};

void PrintTo(const folder_case& row, std::ostream* out) { *out << row.name; }

// Group and user lines longer than any first buffer a lookup takes: a group that lists its
// one member many times over, a user with a long comment.
const std::string long_group_line = [] {
    std::string line = "root:x:0:root";
    for (int repeat = 0; repeat < 400; ++repeat) {
        line += ",root";
    }
    return line + "\n";
}();
const std::string long_user_line =
    "root:x:0:0:" + std::string(3000, 'c') + ":/root:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n";

class FolderOthersMayWrite : public SharedFolder,
                             public testing::WithParamInterface<folder_case> {};

TEST_P(FolderOthersMayWrite, DecidesWhetherAPlantedHardLinkIsWrittenInto) {
    const folder_case& row = GetParam();
    ASSERT_EQ(chown(shared.c_str(), row.owner, row.group), 0);
    if (row.by_nobody) {
        ASSERT_EQ(chown((dir_ + "/precious").c_str(), 65534, 65534), 0);
    }
    plant_hard_link(row.mode);
    if (row.access_list != nullptr && std::system(("setfacl -m '" + std::string(row.access_list) +
                                                   "' '" + shared + "' 2>/dev/null")
                                                      .c_str()) != 0) {
        GTEST_SKIP() << "no setfacl (the acl package), or no access lists here";
    }
    run_options options;
    if (row.by_nobody) {
        // The copy of the tool in the case's folder, which nobody may search but not write.
        options = as_nobody_if_root();
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    }
    if (row.groups != nullptr || row.users != nullptr) {
        // Each bound over the real one, which stands for itself where the row gives none.
        const auto bound = [this](const char* bytes, const std::string& name) {
            if (bytes == nullptr) {
                return "/etc/" + name;
            }
            put(name, bytes);
            return dir_ + "/" + name;
        };
        options.wrapper = {"unshare",
                           "-m",
                           "sh",
                           "-c",
                           std::string("mount --bind \"$1\" /etc/group && ") +
                               "mount --bind \"$2\" /etc/passwd && shift 2 && exec \"$@\"",
                           "sh",
                           bound(row.groups, "group"),
                           bound(row.users, "passwd")};
    }
    if (row.few_descriptors) {
        // The three standard ones and the list's are open while the folder is judged; any the
        // test runner left open below the limit are closed.
        options.wrapper = {"sh", "-c", "exec 3<&- 4<&- && ulimit -n 5 && exec \"$@\"", "sh"};
    }
    const run_result result = run_tool(shared, {"list.txt"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("shared/map_index"), worked_example_index);
    if (row.shared) {
        EXPECT_EQ(get("precious"), "precious") << "the planted link was written into";
    } else {
        EXPECT_EQ(get("precious"), worked_example_index) << "a private folder taken as shared";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FolderOthersMayWrite,
    testing::Values(
        // Its owner may add and swap its names, whatever its mode.
        folder_case{"OwnedByAnotherUser", 0755, 65534, 65534, nullptr, true},
        folder_case{"AccessListLetsAnotherUserWrite", 0755, 0, 0, "u:65534:rwx", true},
        folder_case{"AccessListLetsAnotherGroupWrite", 0755, 0, 0, "g:65534:rwx", true},
        folder_case{"GroupListingAnotherMember", 0775, 0, 0, nullptr, true,
                    "root:x:0:nobody\nnogroup:x:65534:\n"},
        folder_case{"GroupOfNoKnownName", 0775, 0, 4321, nullptr, true},
        folder_case{"GroupNamedOtherThanTheUser", 0775, 0, 0, nullptr, true, "wheel:x:0:\n"},
        folder_case{"GroupNamedAsTheUserButNotTheirPrimaryGroup", 0775, 0, 4321, nullptr, true,
                    "root:x:4321:\nroot:x:0:\n"},
        // Another account whose primary group is the runner's own: it may write there too.
        folder_case{"PrivateGroupThatIsAnotherAccountsPrimaryGroup", 0775, 0, 0, nullptr, true,
                    "root:x:0:\n", "root:x:0:0::/root:/bin/sh\nattacker:x:2001:0::/:/bin/sh\n"},
        // The member named as the runner is another account, found first by that name.
        folder_case{"PrivateGroupListingAnotherAccountOfTheRunnersName", 0775, 0, 0, nullptr, true,
                    "root:x:0:root\n", "root:x:2001:2001::/:/bin/sh\nroot:x:0:0::/root:/bin/sh\n"},
        // The near misses, which must count as private.
        folder_case{"RootsOwn", 0755, 0, 0, nullptr, false},
        folder_case{"RootsOwnWritableByItsPrivateGroup", 0775, 0, 0, nullptr, false},
        folder_case{"GroupOfNoKnownNameWithoutItsWriteBit", 0755, 0, 4321, nullptr, false},
        folder_case{"AnotherGroupsFolderWithoutItsWriteBit", 0755, 0, 65534, nullptr, false},
        folder_case{"PrivateGroupListingOnlyTheUser", 0775, 0, 0, nullptr, false,
                    "root:x:0:root\n"},
        folder_case{"PrivateGroupOfALongLine", 0775, 0, 0, nullptr, false, long_group_line.c_str()},
        folder_case{"PrivateGroupOfAUserOfALongLine", 0775, 0, 0, nullptr, false, "root:x:0:\n",
                    long_user_line.c_str()},
        // The owning group's access-list entry writes: shared unless that group is the
        // runner's own private group.
        folder_case{"AccessListOfAFolderWritableByASharedGroup", 0775, 0, 0, "u:65534:rx", true,
                    "root:x:0:nobody\n"},
        folder_case{"PrivateGroupAmongOtherAccountsGroups", 0775, 0, 0, nullptr, false,
                    "root:x:0:root\nusers:x:100:\n",
                    "root:x:0:0::/root:/bin/sh\nplayer:x:1000:100::/:/bin/sh\n"},
        // A line that only the C library's reading skips as a comment.
        folder_case{"PrivateGroupAfterACommentedLine", 0775, 0, 0, nullptr, false,
                    "#root:x:0:nobody\nroot:x:0:\n"},
        folder_case{"PrivateGroupWithFewDescriptorsLeft", 0775, 0, 0, nullptr, false, nullptr,
                    nullptr, false, true},
        folder_case{"AccessListGrantingOnlyReading", 0755, 0, 0, "u:65534:rx,m::rwx", false},
        folder_case{"AccessListEntryTheMaskTakesWritingFrom", 0755, 0, 0, "u:65534:rwx,m::rx",
                    false},
        folder_case{"AccessListEntryOfTheRunnersOwn", 0755, 0, 0, "u:0:rwx", false},
        folder_case{"AccessListOfAFolderWritableByItsPrivateGroup", 0775, 0, 0, "u:65534:rx",
                    false},
        // Root's folder, which root's links are trusted for too, for another runner.
        folder_case{"RootsOwnForAnotherRunner", 0755, 0, 0, "u:65534:rwx", false, nullptr, nullptr,
                    true}),
    [](const testing::TestParamInfo<folder_case>& row) { return row.param.name; });

TEST_F(SharedFolder, ANewIndexInAStickyFolderIsMade) {
    // Nothing of that name yet: nobody's name to protect, and the new file is this run's own.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const run_result result = run_tool(shared, {"list.txt"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(get("shared/map_index"), worked_example_index);
    EXPECT_EQ(names_in(shared), (std::vector<std::string>{"list.txt", "map_index"}));
}

TEST_F(SharedFolder, AnotherUsersFifoInAStickyFolderIsRefused) {
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string fifo = shared + "/map_index";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.c_str(), 65534, 65534), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const run_result result = run_tool(shared, {"list.txt"});
    char got[64];
    const ssize_t size = read(reader, got, sizeof got);
    close(reader);
    expect_refusal(result, refusal, sticky_reason);
    EXPECT_LE(size, 0) << "the FIFO got the index";
}

TEST_F(SharedFolder, AnotherUsersWritableIndexInAWorldWritableFolderIsWrittenInPlace) {
    // root's file, with no other name, run by nobody, who cannot give a new file root's
    // ownership: written into, as the original's open would.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const run_options options = as_nobody_if_root();
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    put("shared/map_index", "old index");
    ASSERT_EQ(chmod((shared + "/map_index").c_str(), 0666), 0);
    const ino_t before = stat_of("shared/map_index").st_ino;
    const run_result result = run_tool(shared, {"list.txt"}, options);
    SKIP_IF_NOT_SWITCHED(result);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("shared/map_index"), worked_example_index);
    EXPECT_EQ(stat_of("shared/map_index").st_ino, before) << "replaced, not written in place";
    EXPECT_EQ(stat_of("shared/map_index").st_uid, 0u);
}

}  // namespace
