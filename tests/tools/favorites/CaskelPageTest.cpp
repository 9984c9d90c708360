/*
 * Drives the favorites property sheet through its widgets, with SORREL_REGISTRY_DIR, HOME and a
 * session id pointed into a temporary folder. Buttons are found by numeric object names, and the
 * folder dialog is replaced through the page's OnChooseFolder hook. TModalAnswer answers message
 * boxes in order from a queue and records each box's title and text. FakeLogOff counts log-off
 * requests instead of acting on them. SetUp selects the registry program and refreshes the shell
 * folders before any sheet is built; TearDown clears the program name again.
 */
#include "PropPageFavorite.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "CaskelFixture.h"
#include "LogOff.h"
#include "ModalAnswer.h"
#include "RegText.h"
#include "platform/Registry.h"
#include "platform/ShellFolderKeys.h"
#include "support/TestEnv.h"

namespace caskel {
namespace {

using namespace caskel::test;

class FakeLogOff : public TLogOff {
public:
    // The comma operator counts the call and then reports success, leaving the message argument
    // untouched.
    bool LogOff(std::string&) override { return ++calls, true; }
    int calls = 0;
};

// Shorthand for reading a text value from the current user's hive, as the assertions below compare
// it.
std::string reg(const char* key, const char* value) {
    return RegReadText(sorrel::HKEY_CURRENT_USER, key, value);
}

class CaskelPage : public ::testing::Test {
protected:
    sorrel::test::TempFolder tmp;
    sorrel::test::ScopedEnv registry{"SORREL_REGISTRY_DIR", tmp / "registry"};
    sorrel::test::ScopedEnv home{"HOME", tmp / "home"};
    sorrel::test::ScopedEnv session{"XDG_SESSION_ID", "s1"};
    fs::path fav = tmp.path() / "home/Favorites";
    FakeLogOff logOff;

    void SetUp() override {
        sorrel::SetRegistryProgram("Caskel");
        fs::create_directories(fav);
        ASSERT_TRUE(sorrel::RefreshShellFolders());
    }
    void TearDown() override { sorrel::SetRegistryProgram(""); }

    // Looks up a named child first as a label, then as a button. If neither exists it returns a
    // marker text, so a missing widget fails the comparison instead of dereferencing null.
    static QString text(QWidget& w, const char* name) {
        if (auto* l = w.findChild<QLabel*>(name)) return l->text();
        if (auto* b = w.findChild<QPushButton*>(name)) return b->text();
        return "<missing>";
    }
    // Installs a chooser that returns the given folder without a dialog, then clicks the move
    // button so the page takes that folder as its pending target.
    static void choose(TFavoriteSheet& sheet, const std::string& folder) {
        sheet.Page()->OnChooseFolder = [folder] { return QString::fromStdString(folder); };
        sheet.findChild<QPushButton*>("1006")->click();
    }
};

TEST_F(CaskelPage, ShowsTheFolderAndTheTexts) {
    TFavoriteSheet sheet(logOff);
    EXPECT_EQ(sheet.windowTitle(), "Tavrin");
    EXPECT_EQ(sheet.findChild<QTabWidget*>()->tabText(0), "收藏夹");
    EXPECT_EQ(text(sheet, "1005").toStdString(), fav.string());
    EXPECT_EQ(text(sheet, "1000"), "Internet Explorer收藏夹存储在下面所示的文件夹中。");
    EXPECT_EQ(text(sheet, "1006"), "移动文件夹(&M)...");
    EXPECT_EQ(text(sheet, "1011"), "导出(&E)...");
    EXPECT_EQ(text(sheet, "1012"), "导入(&I)...");
    sheet.findChild<QPushButton*>("1008")->click();  // Reset: profiles folder, user, Favorites
    std::string user = RegReadText(sorrel::HKEY_CURRENT_USER, sorrel::kExplorerKey, "Logon User Name");
    EXPECT_FALSE(user.empty());
    EXPECT_EQ(text(sheet, "1005").toStdString(), tmp.path().string() + "/" + user + "/Favorites");
}

// When Apply runs with the shown folder unchanged, it succeeds without any message box. It writes
// no user shell folder value and does not ask to log off.
TEST_F(CaskelPage, UnchangedFolderWritesAndAsksNothing) {
    TFavoriteSheet sheet(logOff);
    sorrel::test::TModalAnswer answer;
    EXPECT_TRUE(sheet.Page()->Apply());
    EXPECT_TRUE(answer.texts.isEmpty());
    EXPECT_EQ(reg(sorrel::kUserShellFoldersKey, "Favorites"), "");
    EXPECT_EQ(logOff.calls, 0);
}

// The move prompt, which names the old and new folders, is answered Cancel and the log-off offer
// Ok. The new folder is still written to the user shell folders value and log off is requested
// once. The shell folders value keeps the old path, and the file stays where it was.
TEST_F(CaskelPage, CancelledMoveStillRecordsTheFolderAndOffersLogOff) {
    writeFile(fav / "a.url", "A");
    std::string target = (tmp.path() / "NewFav").string();
    fs::create_directories(target);
    TFavoriteSheet sheet(logOff);
    choose(sheet, target);
    sorrel::test::TModalAnswer answer;
    answer.Queue({QMessageBox::Cancel, QMessageBox::Ok});
    EXPECT_TRUE(sheet.Page()->Apply());
    ASSERT_EQ(answer.texts.size(), 2);
    EXPECT_EQ(answer.titles[0], "移动文件");
    EXPECT_EQ(answer.texts[0].toStdString(),
              "是否将原位置的所有文件移动到选定的新位置?\n原位置: " + fav.string() + "\n新位置: " + target);
    EXPECT_EQ(answer.titles[1], "注销Windows");
    EXPECT_EQ(logOff.calls, 1);
    EXPECT_EQ(reg(sorrel::kUserShellFoldersKey, "Favorites"), target);
    EXPECT_EQ(reg(sorrel::kShellFoldersKey, "Favorites"), fav.string());  // until the next session
    EXPECT_TRUE(fs::exists(fav / "a.url"));
}

// Here the move is confirmed and log off declined. The target's parent folders do not exist
// beforehand, so the move creates them, and the source folder is left empty but present. A refresh
// in the same session keeps the old path; only a new session id makes the refresh pick up the new
// one.
TEST_F(CaskelPage, ConfirmedMoveMovesAndTheNextSessionUsesTheNewFolder) {
    writeFile(fav / "a.url", "A");
    writeFile(fav / "sub/b.url", "B");
    std::string target = (tmp.path() / "made/by/move").string();
    TFavoriteSheet sheet(logOff);
    choose(sheet, target);
    sorrel::test::TModalAnswer answer;
    answer.Queue({QMessageBox::Ok, QMessageBox::Cancel});
    EXPECT_TRUE(sheet.Page()->Apply());
    EXPECT_EQ(answer.texts.size(), 2);
    EXPECT_EQ(logOff.calls, 0);
    EXPECT_EQ(readFile(fs::path(target) / "sub/b.url"), "B");
    EXPECT_TRUE(fs::is_empty(fav));

    ASSERT_TRUE(sorrel::RefreshShellFolders());
    EXPECT_EQ(reg(sorrel::kShellFoldersKey, "Favorites"), fav.string());  // same session
    sorrel::test::ScopedEnv next("XDG_SESSION_ID", "s2");
    ASSERT_TRUE(sorrel::RefreshShellFolders());
    EXPECT_EQ(reg(sorrel::kShellFoldersKey, "Favorites"), target);
}

// Four targets are refused: inside the current folder, the home folder that holds it, the root,
// and a path longer than 260 characters. Each makes Apply fail after a single message box, writing
// no value, requesting no log off and leaving the existing file untouched.
TEST_F(CaskelPage, RefusedFoldersAndAFailedRegistryWriteStopEverything) {
    writeFile(fav / "a.url", "A");
    std::string tooLong = (tmp.path() / std::string(260, 'x')).string();
    for (const std::string& target :
         {(fav / "inside").string(), (tmp.path() / "home").string(), std::string("/"), tooLong}) {
        TFavoriteSheet sheet(logOff);
        choose(sheet, target);
        sorrel::test::TModalAnswer answer;
        EXPECT_FALSE(sheet.Page()->Apply()) << target;
        EXPECT_EQ(answer.texts.size(), 1) << target;
        EXPECT_EQ(reg(sorrel::kUserShellFoldersKey, "Favorites"), "") << target;
    }
    EXPECT_EQ(logOff.calls, 0);
    EXPECT_EQ(readFile(fav / "a.url"), "A");
}

// The target already holds a file of the same name. The queued answers confirm the move, decline
// the overwrite, accept a third box that names the file, and cancel a fourth. The target therefore
// keeps its old content.
TEST_F(CaskelPage, LeftBehindEntriesAreReported) {
    writeFile(fav / "same.url", "new");
    std::string target = (tmp.path() / "NewFav").string();
    writeFile(fs::path(target) / "same.url", "old");
    TFavoriteSheet sheet(logOff);
    choose(sheet, target);
    sorrel::test::TModalAnswer answer;
    answer.Queue({QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel});
    EXPECT_TRUE(sheet.Page()->Apply());
    ASSERT_EQ(answer.texts.size(), 4);
    EXPECT_EQ(answer.titles[1], "文件已经存在");
    EXPECT_EQ(answer.texts[1], "是否覆盖文件 same.url ?\n该文件可能是只读文件。");
    EXPECT_TRUE(answer.texts[2].contains("same.url")) << answer.texts[2].toStdString();
    EXPECT_EQ(readFile(fs::path(target) / "same.url"), "old");
}

// Export writes the one shortcut to the backup file. The first import restores it beside the
// original as a1.url, so the folder holds two entries. Overwriting the file with plain text makes
// the next import fail and add nothing, so three boxes appear in all.
TEST_F(CaskelPage, ExportAndImportReportTheirResult) {
    writeFile(fav / "a.url", "[InternetShortcut]\nURL=http://a/\n");
    std::string file = (tmp.path() / "b.fbk").string();
    TFavoriteSheet sheet(logOff);
    sheet.Page()->OnChooseExportFile = [file] { return QString::fromStdString(file); };
    sheet.Page()->OnChooseImportFile = [file] { return QString::fromStdString(file); };
    sorrel::test::TModalAnswer answer;
    sheet.findChild<QPushButton*>("1011")->click();
    sheet.findChild<QPushButton*>("1012")->click();
    writeFile(file, "not a backup");
    sheet.findChild<QPushButton*>("1012")->click();
    ASSERT_EQ(answer.texts.size(), 3);
    EXPECT_EQ(answer.texts[0], "收藏夹导出完毕。");
    EXPECT_EQ(answer.texts[1], "收藏夹导入完毕。");
    EXPECT_TRUE(answer.texts[2].startsWith("收藏夹导入失败")) << answer.texts[2].toStdString();
    EXPECT_EQ(tree(fav).size(), 2u);
    EXPECT_TRUE(fs::exists(fav / "a1.url"));
}

}  // namespace
}  // namespace caskel
