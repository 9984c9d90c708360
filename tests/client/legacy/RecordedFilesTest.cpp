/*
 * Checks that RemoveRecordedFile deletes only a file or link named by an absolute path with no "."
 * or ".." parts. Relative, empty and folder paths are refused, and an absent path is reported as
 * Missing. The cases run in order against one shared temporary tree, so later rows depend on what
 * earlier rows removed.
 */
#include "client/legacy/RecordedFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

TEST(RecordedFiles, OnlyAPlainAbsolutePathToAFileIsRemovedAndALinkIsNeverFollowed) {
    test::TempFolder dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "down" / "folder");
    fs::create_directories(root / "elsewhere");
    const std::string kept = dir.write("elsewhere/kept.bin", "keep");
    dir.write("down/file.bin", "x");
    dir.write("down/folder/inner.bin", "x");
    // The link targets kept, outside down, so the check after the loop shows that removing the
    // link left its target in place.
    fs::create_symlink(kept, root / "down" / "link.bin");
    fs::create_directory_symlink(root / "elsewhere", root / "down" / "dirlink");
    const std::string down = (root / "down").string();
    const struct {
        std::string path;
        TRemoveResult result;
    } cases[] = {
        {down + "/file.bin", TRemoveResult::Removed},
        {down + "/file.bin", TRemoveResult::Missing},
        {down + "/nowhere/x.bin", TRemoveResult::Missing},
        {"down/folder/inner.bin", TRemoveResult::Refused},  // not absolute
        {"", TRemoveResult::Refused},
        {down + "/folder", TRemoveResult::Refused},   // a folder
        {down + "/folder/", TRemoveResult::Refused},  // names a folder
        {down + "/folder/../file.bin", TRemoveResult::Refused},
        {down + "/./folder/inner.bin", TRemoveResult::Refused},
        {down + "/link.bin", TRemoveResult::Removed},  // the link goes, not what it names
        {down + "/dirlink", TRemoveResult::Removed},
    };
    // The second file.bin row expects Missing only because the first row already removed that
    // file.
    for (const auto& c : cases)
        EXPECT_EQ(RemoveRecordedFile(c.path), c.result) << c.path;
    EXPECT_TRUE(fs::exists(kept));
    // inner.bin survives because both rows naming it were refused, one as relative and one for its
    // "." part.
    EXPECT_TRUE(fs::exists(root / "down" / "folder" / "inner.bin"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "down" / "link.bin")));
    // An empty name counts as nothing to remove and returns true; a refused folder path returns
    // false.
    EXPECT_TRUE(RemoveRecordedFileIfNamed(""));
    EXPECT_FALSE(RemoveRecordedFileIfNamed(down + "/folder"));
}

}  // namespace
}  // namespace sorrel
