/*
 * Tests CFavoriteBackup, which exports every .url shortcut below a favorites root into one archive
 * file and imports such a file back as shortcut files. Run returns ok, an error text, and the
 * counts of written and failed shortcuts. Each test starts from a fresh Favorites folder in a
 * temporary folder. run builds a new backup object per call, so nothing carries over between runs.
 * Exports are checked by reading the file back with LoadShortcuts, and imports by reading the tree
 * of written files.
 */
#include "FavoriteBackup.h"

#include <gtest/gtest.h>

#include "CaskelFixture.h"
#include "support/TestEnv.h"

namespace caskel {
namespace {

using namespace caskel::test;
using namespace std::string_literals;

class FavoriteBackup : public ::testing::Test {
protected:
    sorrel::test::TempFolder tmp;
    fs::path fav = tmp.path() / "Favorites";
    fs::path backup = tmp.path() / "backup.fbk";

    void SetUp() override { fs::create_directories(fav); }

    TBackupResult run(const fs::path& root, CFavoriteBackup::Mode mode, const fs::path& file) {
        return CFavoriteBackup(root.string(), file.string(), mode).Run();
    }
};

// An empty list is stored as its two-byte count of zero and nothing else.
TEST_F(FavoriteBackup, EmptyFolderExportsTwoZeroBytes) {
    TBackupResult r = run(fav, CFavoriteBackup::Export, backup);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readFile(backup), "\x00\x00"s);
}

// Reading is lenient about case in the extension, section and key, and about spaces around '='. A
// shortcut with no URL line is kept with an empty URL, other extensions and linked folders are
// skipped, and subfolders are recorded with backslashes. A 2000-character URL is cut to 1023
// characters. Only five of the six .url files reachable from the root are listed.
TEST_F(FavoriteBackup, ExportCollectsEveryShortcutBelowTheRoot) {
    writeFile(fav / "Top.url", "[InternetShortcut]\r\nURL=http://top/\r\n");
    writeFile(fav / "UPPER.URL", "[internetshortcut]\nurl = http://upper/\n");
    writeFile(fav / "NoUrl.url", "[InternetShortcut]\nIconIndex=0\n");
    writeFile(fav / "notes.txt", "skip me");
    writeFile(fav / "A/B/Deep.url", "[InternetShortcut]\nURL=http://deep/\n");
    writeFile(fav / "Long.url", "[InternetShortcut]\nURL=" + std::string(2000, 'x') + "\n");
    writeFile(tmp.path() / "outside/Out.url", "[InternetShortcut]\nURL=http://out/\n");
    fs::create_directory_symlink(tmp.path() / "outside", fav / "linked");
    ASSERT_TRUE(run(fav, CFavoriteBackup::Export, backup).ok);

    std::vector<CInetShortcut> list;
    std::string error;
    ASSERT_TRUE(LoadShortcuts(readFile(backup), list, error)) << error;
    std::map<std::string, CInetShortcut> byTitle;
    for (const CInetShortcut& s : list)
        byTitle[s.title] = s;
    ASSERT_EQ(byTitle.size(), 5u);
    EXPECT_EQ(byTitle["Top"].url, "http://top/");
    EXPECT_EQ(byTitle["Top"].folder, "");
    EXPECT_EQ(byTitle["UPPER"].url, "http://upper/");
    EXPECT_EQ(byTitle["NoUrl"].url, "");
    EXPECT_EQ(byTitle["Deep"].folder, "A\\B");
    EXPECT_EQ(byTitle["Long"].url.size(), 1023u);
    EXPECT_EQ(byTitle.count("Out"), 0u);  // a linked folder is not followed
}

// Import writes a DEFAULT section with BASEURL ahead of the shortcut section and recreates
// subfolders. A second import of the same file keeps the first files and appends 1 before the
// extension to find a free name, doubling the tree to four files.
TEST_F(FavoriteBackup, RoundTripAndASecondImportAddsNumberedCopies) {
    writeFile(fav / "新闻.url", "[InternetShortcut]\nURL=http://news/\n");
    writeFile(fav / "Work/Tools/Wiki.url", "[InternetShortcut]\nURL=http://wiki/\n");
    ASSERT_TRUE(run(fav, CFavoriteBackup::Export, backup).ok);

    fs::path other = tmp.path() / "Restored";
    fs::create_directories(other);
    TBackupResult r = run(other, CFavoriteBackup::Import, backup);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.failed, 0u);
    auto first = tree(other);
    EXPECT_EQ(first["新闻.url"], "[DEFAULT]\nBASEURL=http://news/\n[InternetShortcut]\nURL=http://news/\n");
    EXPECT_EQ(first["Work/Tools/Wiki.url"], ShortcutFileText("http://wiki/"));
    EXPECT_EQ(first.size(), 2u);

    ASSERT_TRUE(run(other, CFavoriteBackup::Import, backup).ok);
    auto second = tree(other);
    EXPECT_EQ(second.size(), 4u);
    EXPECT_EQ(second["新闻1.url"], first["新闻.url"]);
    EXPECT_EQ(second["Work/Tools/Wiki1.url"], first["Work/Tools/Wiki.url"]);
}

// Every failure leaves the favorites tree as it was. A malformed archive is rejected before any
// shortcut is written, and an export that cannot create or replace its file keeps the old file's
// content. The read-only folder export runs only for non-root users, but the content check holds
// either way.
TEST_F(FavoriteBackup, FailuresChangeNothing) {
    writeFile(fav / "keep.url", "[InternetShortcut]\nURL=http://keep/\n");
    auto before = tree(fav);
    // A hostile backup is refused before anything is written.
    std::string hostile = "\x02\x00\xFF\xFF\x01\x00\x0D\x00"s + "CInetShortcut" + "\x03\x00\x01"s + "a" +
                          "\x01u\x00"s + "\x01\x80\x03\x00\x02..\x01u\x00"s;
    writeFile(backup, hostile);
    TBackupResult r = run(fav, CFavoriteBackup::Import, backup);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(tree(fav), before);
    // Not a backup at all; a missing file.
    writeFile(backup, "plain text, not an archive");
    EXPECT_FALSE(run(fav, CFavoriteBackup::Import, backup).ok);
    EXPECT_FALSE(run(fav, CFavoriteBackup::Import, tmp.path() / "missing.fbk").ok);
    EXPECT_EQ(tree(fav), before);
    // An export that cannot write its file leaves an existing backup as it was.
    writeFile(backup, "old backup");
    EXPECT_FALSE(run(fav, CFavoriteBackup::Export, tmp.path() / "no/such/folder.fbk").ok);
    fs::create_directories(tmp.path() / "ro");
    writeFile(tmp.path() / "ro/b.fbk", "old backup");
    chmod((tmp.path() / "ro").c_str(), 0555);
    if (geteuid() != 0) {
        EXPECT_FALSE(run(fav, CFavoriteBackup::Export, tmp.path() / "ro/b.fbk").ok);
    }
    EXPECT_EQ(readFile(tmp.path() / "ro/b.fbk"), "old backup");
    // Gives write permission back so the temporary folder can be deleted.
    chmod((tmp.path() / "ro").c_str(), 0755);
}

// Calls WriteShortcuts directly with a hand-set list and the root with a trailing slash; it
// returns the number of shortcuts not written. The shortcut aimed into a linked folder fails and
// nothing appears outside. The name held by a dangling link counts as taken, so the second
// shortcut goes to Taken1.url.
TEST_F(FavoriteBackup, ImportNeverWritesThroughALink) {
    fs::create_directories(tmp.path() / "outside");
    fs::create_directory_symlink(tmp.path() / "outside", fav / "Linked");
    fs::create_symlink(tmp.path() / "outside/target.url", fav / "Taken.url");
    CFavoriteBackup backupObject(fav.string(), backup.string(), CFavoriteBackup::Import);
    backupObject.List() = {{"Inside", "http://a/", "Linked"}, {"Taken", "http://b/", ""}};
    size_t failed = backupObject.WriteShortcuts(fav.string() + "/");
    EXPECT_EQ(failed, 1u);  // the linked folder is not entered
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
    EXPECT_EQ(readFile(fav / "Taken1.url"),
              ShortcutFileText("http://b/"));  // a dangling link is not a free name
}

}  // namespace
}  // namespace caskel
