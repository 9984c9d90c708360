/*
 * Tests the cache tool dialog against a fake browser cache under a temporary HOME, with the
 * registry kept in a temporary folder through an environment variable. The fixture creates three
 * cache files; its helpers start an action and wait for the signal that ends it, find widgets by
 * object name, find a row by path and select it. Message boxes are answered by TModalAnswer, and
 * file and folder choices by the dialog's hook functions, so no test waits for a user.
 */
#include "CacheToolDlg.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTimeEdit>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "CacheFileActions.h"
#include "CacheFileModel.h"
#include "ModalAnswer.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first; the mode is set after writing, so a 0755 file can sit in the
// cache with an executable bit.
void makeFile(const fs::path& p, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), mode);
}

// A missing file gives an empty string, so a save that did not happen shows up as size 0.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CacheToolDlg : public ::testing::Test {
protected:
    sorrel::test::TempFolder tmp;
    // Members are built in declaration order, so tmp exists before these variables point into it.
    sorrel::test::ScopedEnv registry{"SORREL_REGISTRY_DIR", tmp / "registry"};
    sorrel::test::ScopedEnv home{"HOME", tmp / "home"};
    // The tests expect the dialog to search this folder under the temporary HOME.
    fs::path cache = tmp.path() / "home/.cache/mozilla/firefox/abc.default/cache2";

    void SetUp() override {
        // The registry program name is set for each test and cleared in TearDown, so no test's
        // setting reaches the next.
        sorrel::SetRegistryProgram("Wendle");
        fs::create_directories(cache);
        // Two files named one.jpg in different folders make the ticked save meet a name clash;
        // two.flv has 2000 bytes.
        makeFile(cache / "entries/one.jpg", "\xFF\xD8\xFF\xE0 jpeg");
        makeFile(cache / "entries/two.flv", std::string(2000, 'f'));
        makeFile(cache / "other/one.jpg", "\xFF\xD8\xFF\xE0 other jpeg");
    }
    void TearDown() override { sorrel::SetRegistryProgram(""); }

    void setCacheFolder(const std::string& folder) {
        sorrel::RegKey key;
        // ASSERT in a void helper returns only from the helper, not from the test.
        ASSERT_TRUE(key.Create(sorrel::HKEY_CURRENT_USER, "Software\\Wendle", sorrel::KEY_ALL_ACCESS));
        ASSERT_TRUE(key.SetValue("CacheFolder", sorrel::REG_SZ, folder));
    }

    static void run(CCacheToolDlg& dlg, void (CCacheToolDlg::*action)(), void (CCacheToolDlg::*done)()) {
        // The spy exists before the action, so a signal emitted during the action itself is
        // counted and no wait is needed.
        QSignalSpy spy(&dlg, done);
        (dlg.*action)();
        if (spy.isEmpty()) {
            EXPECT_TRUE(spy.wait(20000));
        }
    }
    static void search(CCacheToolDlg& dlg) {
        run(dlg, &CCacheToolDlg::OnSearch, &CCacheToolDlg::SearchFinished);
    }
    static QPushButton* button(CCacheToolDlg& dlg, const char* id) { return dlg.findChild<QPushButton*>(id); }
    // Linear scan over the model; -1 when no row has that path.
    static int rowOf(CCacheToolDlg& dlg, const std::string& path) {
        for (int r = 0; r < dlg.Model()->rowCount(); ++r)
            if (dlg.Model()->File(r).path == path) return r;
        return -1;
    }
    static void select(CCacheToolDlg& dlg, int row) {
        auto* list = dlg.findChild<QTableView*>("1006");
        // ClearAndSelect with Rows replaces any selection with the whole row.
        list->selectionModel()->select(dlg.Model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
};

TEST_F(CacheToolDlg, StartsAsDescribed) {
    CCacheToolDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Wendle V2.1");
    auto* type = dlg.findChild<QComboBox*>("1000");
    EXPECT_EQ(type->currentText(), "*");
    EXPECT_EQ(type->count(), 8);
    EXPECT_EQ(type->itemText(7), "mid");
    for (const char* picker : {"1012", "1015", "1014", "1016"})
        EXPECT_FALSE(dlg.findChild<QWidget*>(picker)->isEnabled()) << picker;
    for (const char* id : {"1025", "1009", "1005", "1026"})
        EXPECT_FALSE(button(dlg, id)->isEnabled()) << id;
    EXPECT_EQ(dlg.StatusText(),
              "设置搜索条件，点击搜索就可以找到IE缓存中符合条件的文件。如果文件过多，可以先清理IE缓存。");
    EXPECT_EQ(dlg.Model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "文件大小");
}

TEST_F(CacheToolDlg, SearchesTheBrowserCacheByType) {
    CCacheToolDlg dlg;
    search(dlg);
    // All three fixture files match the default type "*".
    EXPECT_EQ(dlg.Model()->rowCount(), 3);
    EXPECT_EQ(dlg.StatusText(), "搜索完毕!  (共搜索到 3 个符合条件的文件)\r\n");
    EXPECT_EQ(button(dlg, "1001")->text(), "搜 索");
    dlg.findChild<QComboBox*>("1000")->setCurrentText("FLV");
    search(dlg);
    ASSERT_EQ(dlg.Model()->rowCount(), 1);
    // The 2000-byte file is listed as "2 KB".
    EXPECT_EQ(dlg.Model()->data(dlg.Model()->index(0, 2), Qt::DisplayRole).toString(), "2 KB");
    EXPECT_EQ(dlg.Model()->data(dlg.Model()->index(0, 1), Qt::DisplayRole).toString(), "flv");

    // A start later than the end is refused; the list stays.
    dlg.findChild<QRadioButton*>("1024")->click();
    dlg.findChild<QDateEdit*>("1012")->setDate(QDate(2030, 1, 1));
    // Created before OnSearch so its timer answers the box opened during the call.
    sorrel::test::TModalAnswer answer;
    dlg.OnSearch();
    ASSERT_EQ(answer.texts.size(), 1);
    EXPECT_EQ(answer.texts[0], "开始时间必须小于结束时间。");
    EXPECT_FALSE(dlg.Busy());
    EXPECT_EQ(dlg.Model()->rowCount(), 1);
}

TEST_F(CacheToolDlg, SecondPressCancels) {
    // 2000 extra files keep the search running long enough for the second press to land while it
    // is busy.
    for (int i = 0; i < 2000; ++i)
        makeFile(cache / ("bulk/" + std::to_string(i)), "x");
    CCacheToolDlg dlg;
    QSignalSpy spy(&dlg, &CCacheToolDlg::SearchFinished);
    dlg.OnSearch();
    EXPECT_EQ(button(dlg, "1001")->text(), "暂停搜索");
    // The label is back at once, before SearchFinished arrives.
    dlg.OnSearch();
    EXPECT_EQ(button(dlg, "1001")->text(), "搜 索");
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_TRUE(dlg.StatusText().startsWith("取消搜索!  (已经搜索到 ")) << dlg.StatusText().toStdString();
    // At most all 3 + 2000 files, because the cancel may take effect at any point.
    EXPECT_LE(dlg.Model()->rowCount(), 2003);
}

TEST_F(CacheToolDlg, TicksAndSelection) {
    CCacheToolDlg dlg;
    search(dlg);
    auto* all = dlg.findChild<QCheckBox*>("1019");
    auto* invert = dlg.findChild<QCheckBox*>("1021");
    auto* none = dlg.findChild<QCheckBox*>("1020");
    all->click();
    EXPECT_EQ(dlg.Model()->TickedCount(), 3);
    EXPECT_TRUE(button(dlg, "1009")->isEnabled());
    none->click();
    EXPECT_EQ(dlg.Model()->TickedCount(), 0);
    EXPECT_FALSE(all->isChecked());
    EXPECT_FALSE(button(dlg, "1009")->isEnabled());
    // Row 1 is ticked directly; invert then leaves 3 - 1 = 2, and a second invert brings back only
    // row 1.
    dlg.Model()->setData(dlg.Model()->index(1, 0), Qt::Checked, Qt::CheckStateRole);
    invert->click();
    EXPECT_EQ(dlg.Model()->TickedCount(), 2);
    EXPECT_FALSE(dlg.Model()->Checked(1));
    invert->click();
    EXPECT_TRUE(invert->isChecked());
    EXPECT_EQ(dlg.Model()->TickedCount(), 1);
    EXPECT_TRUE(dlg.Model()->Checked(1));
    // The first click ticks every row; the second only clears the check box and leaves the ticks.
    all->click();
    all->click();  // cleared by a click: the ticks stay
    EXPECT_EQ(dlg.Model()->TickedCount(), 3);

    select(dlg, 0);
    EXPECT_EQ(dlg.StatusText(), "当前选中: " + QString::fromStdString(dlg.Model()->File(0).path));
    EXPECT_TRUE(button(dlg, "1025")->isEnabled());
    dlg.findChild<QTableView*>("1006")->selectionModel()->clearSelection();
    EXPECT_EQ(dlg.StatusText(), "当前没有选中任何文件!");
    // With no selection, this button is disabled again.
    EXPECT_FALSE(button(dlg, "1026")->isEnabled());
}

TEST_F(CacheToolDlg, ViewingNeverRunsAProgram) {
    std::string elf = readFile("/bin/true");
    makeFile(cache / "run/script", "#!/bin/sh\necho hi\n");
    makeFile(cache / "run/launcher.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
    // A jpg name with the executable bit, next to a script, a desktop launcher and a copy of
    // /bin/true's bytes.
    makeFile(cache / "run/tool.jpg", "plain", 0755);
    makeFile(cache / "run/elf", elf);
    CCacheToolDlg dlg;
    QStringList opened;
    dlg.OnOpenFile = [&](const QString& p) { opened << p; };
    search(dlg);
    sorrel::test::TModalAnswer answer;
    for (const char* name :
         {"run/script", "run/launcher.desktop", "run/tool.jpg", "run/elf", "entries/one.jpg"}) {
        int row = rowOf(dlg, (cache / name).string());
        ASSERT_GE(row, 0) << name;
        select(dlg, row);
        button(dlg, "1025")->click();
    }
    // Four boxes, one for each refused file; only the plain jpg reaches OnOpenFile.
    EXPECT_EQ(answer.texts.size(), 4);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toStdString(), (cache / "entries/one.jpg").string());
}

TEST_F(CacheToolDlg, DeleteSaveAndSaveTicked) {
    CCacheToolDlg dlg;
    search(dlg);
    fs::path out = tmp.path() / "out";
    fs::create_directories(out / "two.flv");  // a folder in the way: that copy fails and is reported
    dlg.OnChooseFolder = [&] { return QString::fromStdString(out.string()); };
    // Ticks every row and saves them; the two one.jpg files become one.jpg and one (2).jpg, so
    // their sizes are compared as a sum because which source gets which name is not fixed.
    dlg.findChild<QCheckBox*>("1019")->click();
    sorrel::test::TModalAnswer answer;
    button(dlg, "1009")->click();
    EXPECT_EQ(readFile(out / "one.jpg").size() + readFile(out / "one (2).jpg").size(),
              readFile(cache / "entries/one.jpg").size() + readFile(cache / "other/one.jpg").size());
    ASSERT_EQ(answer.texts.size(), 1);
    EXPECT_TRUE(answer.texts[0].contains("two.flv")) << answer.texts[0].toStdString();

    // Save as with the filter "*": every ".*" leaves the chosen name.
    int row = rowOf(dlg, (cache / "entries/two.flv").string());
    select(dlg, row);
    // The hook returns "saved.*", and the test expects the file to arrive as "saved".
    dlg.OnChooseSaveFile = [&](const QString& ext, const QString& name) {
        EXPECT_EQ(ext, "*");
        EXPECT_EQ(name, "two.flv");
        return QString::fromStdString((out / "saved.*").string());
    };
    button(dlg, "1005")->click();
    EXPECT_EQ(readFile(out / "saved"), readFile(cache / "entries/two.flv"));

    // Deleting ends with a new search, so the spy waits for it and the list goes from 3 rows to 2.
    QSignalSpy searched(&dlg, &CCacheToolDlg::SearchFinished);
    button(dlg, "1026")->click();
    ASSERT_TRUE(searched.wait(20000));
    EXPECT_EQ(answer.texts.last(),
              "删除 " + QString::fromStdString((cache / "entries/two.flv").string()) + " 完毕");
    EXPECT_FALSE(fs::exists(cache / "entries/two.flv"));
    EXPECT_EQ(dlg.Model()->rowCount(), 2);
}

TEST_F(CacheToolDlg, CleanEmptiesTheCacheButNothingOutsideIt) {
    makeFile(tmp.path() / "outside/precious.jpg", "keep");
    // The link lies inside the cache but points outside; the count of 4 below is the three fixture
    // files plus the link, and the target must survive.
    fs::create_symlink(tmp.path() / "outside/precious.jpg", cache / "entries/link.jpg");
    CCacheToolDlg dlg;
    run(dlg, &CCacheToolDlg::OnClean, &CCacheToolDlg::CleanFinished);
    EXPECT_EQ(dlg.StatusText(), "IE缓存文件清理完毕!  (已经清理 4)\r\n");
    EXPECT_EQ(button(dlg, "1007")->text(), "清理IE缓存");
    EXPECT_EQ(dlg.Model()->rowCount(), 0);
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_EQ(readFile(tmp.path() / "outside/precious.jpg"), "keep");
}

TEST_F(CacheToolDlg, HomeOrRootIsNeverTheCache) {
    makeFile(tmp.path() / "home/document.jpg", "mine");
    for (const std::string& folder :
         {(tmp.path() / "home").string(), (tmp.path() / "home/.").string(), std::string("/")}) {
        setCacheFolder(folder);
        CCacheToolDlg dlg;
        sorrel::test::TModalAnswer answer;
        run(dlg, &CCacheToolDlg::OnClean, &CCacheToolDlg::CleanFinished);
        ASSERT_GE(answer.texts.size(), 1) << folder;
        EXPECT_TRUE(answer.texts[0].startsWith("获取IE缓存路径失败")) << answer.texts[0].toStdString();
        EXPECT_EQ(dlg.StatusText(), "IE缓存文件清理完毕!  (已经清理 0)\r\n");
    }
    EXPECT_EQ(readFile(tmp.path() / "home/document.jpg"), "mine");
    EXPECT_TRUE(fs::exists(cache / "entries/one.jpg"));
}

TEST(DistinctNames, SameNamesInOneSave) {
    // A repeated name gets " (n)" before its extension; a name without an extension, or one that
    // only starts with a dot, gets it at the end.
    EXPECT_EQ(DistinctNames({"a.jpg", "b", "a.jpg", "b", "a.jpg", ".hidden", ".hidden"}),
              (std::vector<std::string>{"a.jpg", "b", "a (2).jpg", "b (2)", "a (3).jpg", ".hidden",
                                        ".hidden (2)"}));
}

}  // namespace
}  // namespace wendle
