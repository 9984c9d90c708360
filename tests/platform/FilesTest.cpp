#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

// A dangling link is the case where the two differ: its name is taken, yet nothing is behind it.
TEST(PathExists, LinksCountAsNamesButOnlyTheirTargetsAsThere) {
    test::TempFolder dir;
    const std::string file = dir.write("file", "x");
    const std::string folder = dir.File("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(file.c_str(), dir.File("toFile").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);
    struct Case {
        std::string path;
        bool name, target;
    };
    const Case cases[] = {{file, true, true},
                          {folder, true, true},
                          {dir.File("toFile"), true, true},
                          {dir.File("dangling"), true, false},
                          {dir.File("gone"), false, false},
                          {dir.File("file/below"), false, false},
                          {"", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(PathExists(c.path), c.name) << c.path;
        EXPECT_EQ(PathTargetExists(c.path), c.target) << c.path;
    }
}

// FolderOf keeps the slash so a name can be appended; ContainingFolder is a path of its own.
TEST(FolderOf, BothFormsFromNamesRootAndBarePaths) {
    struct Case {
        std::string path, folderOf, containing;
    };
    const Case cases[] = {{"a/b/c", "a/b/", "a/b"}, {"/c", "/", "/"}, {"c", "", "."},       {"", "", "."},
                          {"a/b/", "a/b/", "a/b"},  {"/", "/", "/"},  {"a//c", "a//", "a/"}};
    for (const Case& c : cases) {
        EXPECT_EQ(FolderOf(c.path), c.folderOf) << c.path;
        EXPECT_EQ(ContainingFolder(c.path), c.containing) << c.path;
    }
}

}  // namespace
}  // namespace sorrel
