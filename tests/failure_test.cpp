// Every reason the tool can give in its own words stands in the README's table of them.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "failure.h"

namespace {

TEST(Reasons, EveryOneStandsInTheReadmesTable) {
    std::ifstream in(std::string(TARVOK_SOURCE_DIR) + "/README.md", std::ios::binary);
    ASSERT_TRUE(in) << "no README.md in the source folder";
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    // The system's own message is the system's; its kind without an error code is the tool's.
    EXPECT_NE(readme.find("| `" + failure_text({failure_kind::system, 0}) + "` |"),
              std::string::npos)
        << failure_text({failure_kind::system, 0});
    for (int kind = static_cast<int>(failure_kind::system) + 1;
         kind < static_cast<int>(failure_kind::none); ++kind) {
        const std::string text = failure_text({static_cast<failure_kind>(kind), 0});
        EXPECT_NE(readme.find("| `" + text + "` |"), std::string::npos)
            << "not in the README's table: " << text;
    }
}

}  // namespace
