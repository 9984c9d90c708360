/*
 * Checks that folder paths follow the XDG base-directory variables and TMPDIR, with HOME pointed
 * at a temporary folder. Each variable is set or removed by a ScopedEnv that restores it when its
 * scope ends. Also checks how the program's own file and folder are found.
 */
#include "common/PathUnit.h"

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "platform/ShellFolders.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

TEST(PathUnit, FoldersFollowTheBaseDirectoryVariables) {
    test::TempFolder home;
    test::ScopedEnv homeEnv("HOME", home.path().string());
    test::ScopedEnv data("XDG_DATA_HOME", nullptr);
    // A relative XDG_CONFIG_HOME is ignored, so the default under HOME is used.
    test::ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
    test::ScopedEnv downloads("XDG_DOWNLOAD_DIR", nullptr);
    test::ScopedEnv tmp("TMPDIR", nullptr);

    EXPECT_EQ(XdgDataHome(), home / ".local/share");
    EXPECT_EQ(XdgConfigHome(), home / ".config");
    EXPECT_EQ(DownloadsDir(), home / "Downloads");
    // The default temp folder ends in '/', unlike the XDG and Downloads folders above.
    EXPECT_EQ(GetTempDir(), "/tmp/");
    EXPECT_EQ(GetAppDataDir(), home / ".local/share/");
    {
        test::ScopedEnv data2("XDG_DATA_HOME", "/srv/data/");
        test::ScopedEnv downloads2("XDG_DOWNLOAD_DIR", "/srv/dl");
        test::ScopedEnv tmp2("TMPDIR", "/var/tmp");
        EXPECT_EQ(GetAppDataDir(), "/srv/data/");
        // GetAppDataDir keeps the trailing slash that GetSpecialFolderDir(CSIDL_APPDATA) drops for
        // the same folder.
        EXPECT_EQ(GetSpecialFolderDir(CSIDL_APPDATA), "/srv/data");
        EXPECT_EQ(DownloadsDir(), "/srv/dl");
        // TMPDIR gains a trailing slash.
        EXPECT_EQ(GetTempDir(), "/var/tmp/");
    }
    // The inner variables are restored here; an unknown folder id gives empty text.
    EXPECT_EQ(GetSpecialFolderDir(CSIDL_PERSONAL), home / "Documents");
    EXPECT_EQ(GetSpecialFolderDir(CSIDL_DESKTOPDIRECTORY), home / "Desktop");
    EXPECT_EQ(GetSpecialFolderDir(0x7777), "");
}

TEST(PathUnit, ProgramAndSystemFolders) {
    const std::string program = ProgramFile();
    ASSERT_FALSE(program.empty());
    // GetProgramDir ends in a slash, so appending the binary name rebuilds ProgramFile.
    EXPECT_TRUE(program.ends_with("/common_PathUnitTest")) << program;
    EXPECT_EQ(GetProgramDir() + "common_PathUnitTest", program);
    EXPECT_EQ(SystemPaths().AppDir, GetProgramDir());
    EXPECT_EQ(GetWindowsDir(), "/usr");
    EXPECT_EQ(SystemPaths().TempDir.back(), '/');
}

}  // namespace
}  // namespace sorrel
