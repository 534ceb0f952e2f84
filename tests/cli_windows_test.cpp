// End to end, Windows only: what a Windows user runs around the tool.
#include <string>

#include "cli_runner.h"

namespace {

TEST_F(Cli, ListMadeByTheExampleBatchFile) {
    // A Windows batch file, run by cmd.
    SKIP_UNLESS(need::windows_build);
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
