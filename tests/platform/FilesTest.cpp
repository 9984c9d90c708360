#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"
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

// More than a pipe holds, so the writes come back short and the loop has to carry on.
TEST(WriteAll, WholeBufferThroughShortWritesAndFailuresAsFalse) {
    const std::string big(1 << 20, 'z');
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    TUniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, size_t(n));
    });
    const bool written = WriteAll(writeEnd.Get(), big);
    writeEnd.Reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(received, big);

    // A non-blocking pipe nobody reads fills up: a short write, then EAGAIN, which is a failure.
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    TUniqueFd fullRead(ends[0]), fullWrite(ends[1]);
    EXPECT_FALSE(WriteAll(fullWrite.Get(), big));

    test::TempFolder dir;
    const std::string file = dir.File("out");
    TUniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    EXPECT_TRUE(WriteAll(out.Get(), "abc"));
    EXPECT_TRUE(WriteAll(out.Get(), ""));
    ASSERT_EQ(out.Close(), 0);
    std::stringstream content;
    content << std::ifstream(file).rdbuf();
    EXPECT_EQ(content.str(), "abc");

    EXPECT_FALSE(WriteAll(-1, "x"));
    TUniqueFd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(WriteAll(readOnly.Get(), "x"));
    EXPECT_TRUE(WriteAll(-1, "")) << "nothing to write is never an error";
}

}  // namespace
}  // namespace sorrel
