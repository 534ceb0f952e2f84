// End to end: links, owners and permissions of map_index and its folder.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_runner.h"

namespace {

TEST_F(Cli, NewIndexGetsTheModeOfAnyNewFile) {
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

TEST_F(Cli, UnwritableDirectory) {
    SKIP_UNLESS(need::posix_host);
    // Root writes anywhere: run as nobody, which must reach the tool and the list.
    const run_options options = as_nobody_if_root();
    if (options.as_nobody) {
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
    expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n");
    expect_old_index_kept();
}

TEST_F(Cli, IndexThisUserMayNotWrite) {
    put("list.txt", "alpha\r\n");
    put("map_index", "old index");
    run_options options;
    if (emulator().empty()) {
        // Root may write any file: run as nobody in a folder that nobody may write into, so
        // that only the index's own mode says no.
        options = as_nobody_if_root();
    }
    if (options.as_nobody) {
        fs::permissions(dir_, fs::perms::all);
    }
    // Under Wine this is the read-only attribute.
    fs::permissions(fs::path(dir_) / "map_index",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const run_result result = run_tool(dir_, {"list.txt"}, options);
    if (result.status == 126) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    expect_refusal(result, start_line("list.txt") + "Error cannot create file: map_index\n");
    expect_old_index_kept();
}

// A map_index that is a symbolic link of this user's: the link stays, the file it leads to
// gets the new index.
class IndexLink : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        // POSIX links: Windows replaces map_index itself, as before.
        SKIP_UNLESS(need::native_build);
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
    SKIP_UNLESS(need::root);
    put("elsewhere/index", "old index");
    link("map_index", "elsewhere/index");
    ASSERT_EQ(lchown((fs::path(dir_) / "map_index").c_str(), 65534, 65534), 0);
    expect_run(1, refused);
    EXPECT_EQ(get("elsewhere/index"), "old index");
}

}  // namespace
