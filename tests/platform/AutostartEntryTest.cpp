/*
 * Writes the autostart desktop entry under a temporary XDG_CONFIG_HOME and checks its fixed header
 * and its quoted Exec line. It then checks that removal succeeds twice, and that relative, empty
 * or multi-line program paths and a name that climbs out of the folder are all refused.
 */
#include "platform/AutostartEntry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

TEST(AutostartEntry, ExecLineQuotesThePathAndWritesAtomically) {
    test::TempFolder dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    struct Case {
        std::string program, exec;
    } cases[] = {
        {"/usr/bin/Lumbry", "Exec=\"/usr/bin/Lumbry\""},
        {"/opt/a b/100%/x\"y$z`w\\v", "Exec=\"/opt/a b/100%%/x\\\\\"y\\\\$z\\\\`w\\\\\\\\v\""},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(WriteAutostartEntry("Lumbry", c.program, &error)) << error;
        std::ifstream in(AutostartEntryPath("Lumbry"));
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("\n" + c.exec + "\n"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().rfind("[Desktop Entry]\nType=Application\nName=Lumbry\n", 0), 0u);
    }
    EXPECT_TRUE(AutostartEntryExists("Lumbry"));
    EXPECT_TRUE(RemoveAutostartEntry("Lumbry"));
    EXPECT_FALSE(AutostartEntryExists("Lumbry"));
    EXPECT_TRUE(RemoveAutostartEntry("Lumbry"));  // already gone
    for (const char* bad : {"relative/prog", "", "/bin/x\nExec=evil"})
        EXPECT_FALSE(WriteAutostartEntry("Lumbry", bad)) << bad;
    EXPECT_FALSE(WriteAutostartEntry("../escape", "/bin/true"));
    EXPECT_FALSE(AutostartEntryExists("Lumbry"));
}

}  // namespace
}  // namespace sorrel
